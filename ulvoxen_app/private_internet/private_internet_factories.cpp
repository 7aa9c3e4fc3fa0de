/*
 * Fills a table of functions that build the private internet objects, and fits the protocol
 * library's cipher and gift wrap to the transport's interfaces through two port classes. Objects
 * depend on one another in order: the gift wrap needs a cipher port, and the agreements, the
 * gateway and the reminders need a route catalog. Each of these comes back as a transport
 * interface, so a cast recovers the concrete type, and an object of another type yields null
 * instead of a half-built result. A missing curve or feature store throws StateError at the moment
 * a function in the table needs it.
 */
#include "ulvoxen_app/private_internet/private_internet_factories.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/private_internet/nip44_v2.h"
#include "ulvox_protocol/private_internet/nostr_gift_wrap.h"
#include "ulvoxen_app/private_internet/private_internet_agreements.h"
#include "ulvoxen_app/private_internet/private_internet_event_store.h"
#include "ulvoxen_app/private_internet/private_internet_gateway.h"
#include "ulvoxen_app/private_internet/private_internet_packets.h"
#include "ulvoxen_app/private_internet/private_internet_reminders.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::private_internet {

namespace {

// Holds the protocol cipher behind the transport interface. The member is public because the
// giftWrap factory casts the port back and hands this same cipher to the gift wrap, so both share
// one instance.
class Nip44Port final : public transport::Nip44V2 {
public:
    explicit Nip44Port(std::shared_ptr<const PrivateInternetCurve> curve)
        : cipher(std::make_shared<const private_internet::Nip44V2>(std::move(curve))) {}
    std::size_t maximumEncodedLength() const override { return cipher->maximumEncodedLength(); }
    std::shared_ptr<const private_internet::Nip44V2> cipher;
};

using ProtocolGiftWrap = ::ulvox::private_internet::NostrGiftWrap;

// Lets the transport call the protocol's synchronous gift wrap as a task. The wrapper is public so
// that giftWrapOf() can return it to the gateway, which works with the protocol type directly.
class GiftWrapPort final : public transport::NostrGiftWrap {
public:
    explicit GiftWrapPort(std::shared_ptr<const ProtocolGiftWrap> wrap) : wrapper(std::move(wrap)) {}

    // Being a coroutine, it reports every failure, the missing secrets included, through the
    // returned task: the caller sees the exception when it awaits.
    QCoro::Task<NostrEvent> wrap(std::int64_t expiration, std::int64_t now, Bytes parcel,
                                 std::shared_ptr<const transport::NostrWrapSecrets> secrets, Bytes recipientKey,
                                 std::int64_t sealTime, std::int64_t wrapTime) override {
        if (!secrets) throw ArgumentError("Gift wrap needs its secrets");
        NostrParcelReservation reservation;
        // The secrets arrive shared and const, so the reservation is given copies of its own;
        // wiping it later leaves the caller's set usable, for instance to build the same wrap
        // again.
        reservation.wrapSecret = secrets->oneTimeKey.copy();
        reservation.sealAuxiliary = secrets->sealSignature.copy();
        reservation.rumorNonce = secrets->sealNonce.copy();
        reservation.wrapAuxiliary = secrets->wrapSignature.copy();
        reservation.sealNonce = secrets->wrapNonce.copy();
        // The failure is kept rather than thrown on at once, so that success and failure both pass
        // the wipe below.
        std::exception_ptr failure;
        std::optional<NostrEvent> event;
        try {
            event = wrapper->wrap(expiration, now, parcel, reservation, recipientKey, sealTime,
                                  secrets->authorKey.view(), wrapTime);
        } catch (...) {
            failure = std::current_exception();
        }
        // This has to come before the rethrow, or a failed wrap would leave the copied secrets
        // behind in memory.
        reservation.wipe();
        if (failure) std::rethrow_exception(failure);
        // The event is set here for certain, since the only way to leave it empty is an exception,
        // which was rethrown above.
        co_return std::move(*event);
    }

    std::shared_ptr<const ProtocolGiftWrap> wrapper;
};

// Both a null holder and a holder without a loaded curve are refused, so the objects built from
// the result can rely on a curve that is not null.
std::shared_ptr<const PrivateInternetCurve> curveOf(const std::shared_ptr<transport::NativeCurve>& curve) {
    if (!curve || !curve->curve()) throw StateError("Private curve is unavailable");
    return curve->curve();
}

// The lookup runs on each call. An unset function and a function that returns null end in the same
// StateError, and the reference is valid only as long as the history's store lives.
FeatureStore& storeOf(const PrivateInternetGround& ground) {
    FeatureStore* store = ground.store ? ground.store() : nullptr;
    if (store == nullptr) throw StateError("Private internet records unavailable");
    return *store;
}

}  // namespace

// A null port and a port of another class both give null, which the gateway factory turns into a
// null gateway.
std::shared_ptr<const NostrGiftWrap> giftWrapOf(const std::shared_ptr<transport::NostrGiftWrap>& port) {
    const auto wrap = std::dynamic_pointer_cast<GiftWrapPort>(port);
    return wrap ? wrap->wrapper : nullptr;
}

// The functions that need the ground each capture their own copy of it, so the table may outlive
// the argument. The timer factory is copied as a bare pointer, though, and has to outlive every
// gateway built from it.
transport::PrivateInternetFactories makePrivateInternetFactories(PrivateInternetGround ground) {
    transport::PrivateInternetFactories factories;
    factories.routeCatalog = [ground](transport::PrivateInternetCatalogSetup setup)
        -> std::shared_ptr<transport::PrivateInternetRouteCatalog> {
        PrivateInternetRouteCatalog::Setup own;
        own.account = setup.deviceId;
        own.defaultRelays = setup.defaultRelays;
        own.clock = setup.clock;
        own.configuredRelay = setup.configuredRelay;
        own.contactCurrent = setup.contactCurrent;
        own.curve = curveOf(setup.curve);
        // The store is resolved now, when the catalog is built, so the table itself can be made
        // before the history exists.
        own.store = &storeOf(ground);
        own.vault = setup.vault;
        own.vaultScope = setup.ownerId.value_or(std::string());
        own.random = ground.random;
        return std::make_shared<PrivateInternetRouteCatalog>(std::move(own));
    };
    factories.agreements = [](transport::PrivateInternetAgreementsSetup setup)
        -> std::shared_ptr<transport::PrivateInternetAgreements> {
        PrivateInternetAgreements::Setup own;
        own.defaultRelays = setup.defaultRelays;
        own.catalog = std::dynamic_pointer_cast<PrivateInternetRouteCatalog>(setup.catalog);
        own.changed = setup.changed;
        own.enabled = setup.switchedOn;
        own.warn = setup.warn;
        // Without a catalog of the concrete type there is nothing for the agreements to work on,
        // so the caller has to expect null here.
        if (!own.catalog) return nullptr;
        return std::make_shared<PrivateInternetAgreements>(std::move(own));
    };
    factories.nip44 = [](std::shared_ptr<transport::NativeCurve> curve) -> std::shared_ptr<transport::Nip44V2> {
        return std::make_shared<Nip44Port>(curveOf(curve));
    };
    factories.giftWrap = [](std::shared_ptr<transport::NativeCurve> curve, std::shared_ptr<transport::Nip44V2> nip44,
                            std::size_t parcelLimit) -> std::shared_ptr<transport::NostrGiftWrap> {
        const auto cipher = std::dynamic_pointer_cast<Nip44Port>(nip44);
        if (!cipher) return nullptr;
        return std::make_shared<GiftWrapPort>(
            std::make_shared<const NostrGiftWrap>(curveOf(curve), cipher->cipher, parcelLimit));
    };
    factories.eventStore = [ground](transport::PrivateInternetEventStoreSetup setup)
        -> std::shared_ptr<transport::PrivateInternetEventStore> {
        return std::make_shared<PrivateInternetEventStore>(storeOf(ground), setup.clock, setup.ownerId,
                                                           setup.maximumEncodedLength);
    };
    factories.gateway = [ground](transport::PrivateInternetGatewaySetup setup)
        -> std::shared_ptr<transport::PrivateInternetGateway> {
        PrivateInternetGateway::Setup own;
        own.deliver = setup.receiver;
        own.admitted = setup.admitted;
        own.catalog = std::dynamic_pointer_cast<PrivateInternetRouteCatalog>(setup.catalog);
        own.wrap = giftWrapOf(setup.giftWrap);
        // The limit is the cipher's own maximum, not a value from the setup, so relay content is
        // bounded by what the cipher can encode.
        own.contentLimit = private_internet::Nip44V2::kMaximumEncodedLength;
        // An empty function must stay empty: wrapped in the lambda it would look set, pass the
        // check in the gateway's constructor and fail only when the first relay is opened.
        if (setup.openSocket) {
            own.openSocket = [open = setup.openSocket](const std::string& address, std::function<bool()> current) {
                return open(address, std::move(current));
            };
        }
        own.guard = setup.connect;
        own.failed = setup.warn;
        own.timers = ground.timers;
        own.random = ground.random;
        // Only these two are answered with null. Missing timers, random source or sockets make the
        // gateway's constructor throw ArgumentError instead.
        if (!own.catalog || !own.wrap) return nullptr;
        return std::make_shared<PrivateInternetGateway>(std::move(own));
    };
    factories.reminders = [ground](transport::PrivateInternetRemindersSetup setup)
        -> std::shared_ptr<transport::PrivateInternetReminders> {
        const auto catalog = std::dynamic_pointer_cast<PrivateInternetRouteCatalog>(setup.catalog);
        if (!catalog) return nullptr;
        PrivateInternetReminders::Hooks hooks;
        hooks.schedule = setup.schedule;
        hooks.cancel = setup.cancel;
        hooks.pending = ground.pendingReminders;
        return std::make_shared<PrivateInternetReminders>(storeOf(ground), setup.deviceId, catalog, setup.warn,
                                                          std::move(hooks));
    };
    // Unlike the other entries this is a finished object, shared by everyone who uses the table.
    factories.packets = std::make_shared<PrivateInternetPackets>();
    return factories;
}

}  // namespace ulvox::private_internet

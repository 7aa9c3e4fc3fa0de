/*
 * Carries chat texts and their receipts to and from a contact through relays, as sealed packets
 * inside Nostr gift wraps. The constructor registers the sending path with the envelope sender.
 * Sending picks the contact's active route, fixes an expiration, has the event store prepare the
 * wrap and publishes it through the gateway. Receiving opens the packet, passes a text to the
 * deferred inbox or a receipt to the message service, and then finishes the parcel in the event
 * store. The route, contact and history can change while a coroutine is suspended, so both
 * directions build one check up front and run it again after awaits.
 */
#include "ulvoxen_app/transport_service/core/transport_private_internet_delivery.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvoxen_app/model/ack_message.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core/transport_private_internet.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"
#include "ulvoxen_app/transport_service/core/transport_fast_lanes.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"

namespace ulvox::transport {

namespace {

// Longest message id a receipt may name, counted in bytes: 128 passes and 129 is refused.
constexpr std::size_t kMaximumAcknowledgedId = 128;
// Size in bytes of the random wrap secrets, and the length the recipient's decoded key must have.
constexpr std::size_t kWrapValueSize = 32;

// Drops the fraction, so 12.9 s becomes 12. An expiry converted this way falls up to a second
// early rather than late.
std::int64_t wholeSeconds(ProtocolTime time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// The result is borrowed from the map and is valid only while that map is alive and not moved
// from. It is null when the key is absent.
const std::string* textAt(const ValueMap& map, const char* key) {
    const Value* value = map.find(key);
    return value == nullptr ? nullptr : value->text();
}

}  // namespace

TransportPrivateInternetDelivery::TransportPrivateInternetDelivery(Ports ports,
                                                                   TransportPrivateInternet& internet)
    : m_ports(ports), m_internet(internet) {
    // The envelope path offers a text to the relay first while private
    // internet is enabled.
    EnvelopeRelayRoute route;
    route.enabled = [this] { return m_internet.privateInternetEnabled(); };
    route.attempt = [this](std::string peer, std::string text, std::function<void()> onSizeLimit) {
        return sendPrivateInternetEnvelope(std::move(peer), std::move(text), std::move(onSizeLimit));
    };
    // Both callbacks capture this object, so the registration is kept as a member and must not
    // outlive it.
    m_route = m_ports.sendRoutes.addRelayRoute(std::move(route));
}

std::int64_t TransportPrivateInternetDelivery::nowSeconds() const { return wholeSeconds(m_ports.life.now()); }

// The capture is taken when this is called and the returned check is run later, so callers must
// call it before their first await for a later change of history to be noticed. Without a hook, or
// with an empty capture, the check always passes.
PrivateInternetCheck TransportPrivateInternetDelivery::historyCheck() const {
    PrivateInternetCheck capture = hooks.historyCapture ? hooks.historyCapture() : nullptr;
    if (!capture) return [] { return true; };
    return capture;
}

// A contact without an identity counts as unknown. The receiving path depends on this, because it
// dereferences the sender's identity without testing it again.
std::optional<PeerProfile> TransportPrivateInternetDelivery::knownContact(const std::string& peer) const {
    for (PeerProfile& contact : m_ports.contacts.contactBook().knownContacts()) {
        if (contact.id == peer && contact.identity) return std::move(contact);
    }
    return std::nullopt;
}

// True while the peer can be reached by a direct fast route or an open mesh Noise session. Sending
// gives up the relay whenever this holds, even when it becomes true halfway through.
bool TransportPrivateInternetDelivery::localNoiseCurrent(const std::string& peer) const {
    return m_ports.fastLanes.hasDirectFastRoute(peer) || m_ports.meshPrivate.meshNoiseOpen(peer);
}

// Uniform over 0 to the spread, from the injected secure random source.
std::int64_t TransportPrivateInternetDelivery::spread() {
    const auto& random = m_ports.dependencies.random;
    if (!random) throw StateError("Secure random source unavailable");
    constexpr std::uint64_t range = kPrivateInternetTimeSpread + 1;
    // Largest multiple of the range that fits, so that every remainder is equally likely. In eight
    // bits with a range of 10 the limit would be 250: values 250 to 255 are drawn again, as they
    // would otherwise favour the remainders 0 to 5.
    constexpr std::uint64_t limit = UINT64_MAX - UINT64_MAX % range;
    while (true) {
        std::array<std::uint8_t, 8> bytes{};
        random(bytes);
        std::uint64_t value = 0;
        for (std::uint8_t byte : bytes) value = value << 8 | byte;
        if (value < limit) return static_cast<std::int64_t>(value % range);
    }
}

// --- sending ---------------------------------------------------------------------------

QCoro::Task<bool> TransportPrivateInternetDelivery::sendPrivateInternetEnvelope(std::string peer, std::string text,
                                                                                std::function<void()> onSizeLimit) {
    // 1
    const std::shared_ptr<PrivateInternetGateway> gateway = m_internet.gateway();
    const std::shared_ptr<PrivateInternetRouteCatalog> catalog = m_internet.catalog();
    const std::shared_ptr<NostrGiftWrap> wrap = m_internet.giftWrap();
    const std::shared_ptr<PrivateInternetEventStore> events = m_internet.events();
    const std::optional<std::string> key = m_internet.contactKey(peer);
    // A route needs both the catalog and the contact's key, so a route that is not null also
    // proves that the key may be dereferenced below.
    const PrivateInternetRouteRef route = catalog && key ? catalog->active(*key) : nullptr;
    // False tells the caller that the relay did not take the envelope.
    if (!gateway || !catalog || !wrap || !events || !route) co_return false;
    // 2
    if (text.starts_with(kGroupPrefix)) co_return false;
    // 3
    const std::optional<PeerProfile> recipient = knownContact(peer);
    if (!recipient) co_return false;
    // 4, 5
    const std::uint64_t revision = m_ports.contacts.contactState().contactGeneration(peer);
    const PrivateInternetCheck history = historyCheck();
    // Holding the gateway and the catalog by shared pointer keeps them alive across the awaits.
    // Comparing the gateway with the current one stops a send that began before private internet
    // was closed or started again.
    const PrivateInternetCheck routeCheck = [this, gateway, history, catalog, route, peer, key = *key, revision] {
        return m_internet.gateway() == gateway && m_internet.privateInternetForeground() && history() &&
               catalog->owns(route) && m_internet.contactKey(peer) == key &&
               m_ports.contacts.contactState().contactGeneration(peer) == revision && !localNoiseCurrent(peer);
    };
    if (!routeCheck()) co_return false;
    // 6
    Value decoded;
    try {
        decoded = parseJson(text);
    } catch (const Error&) {
        co_return false;
    }
    const ValueMap* envelope = decoded.map();
    if (envelope == nullptr) co_return false;
    const std::string* type = textAt(*envelope, "type");
    const Value* payloadValue = envelope->find("payload");
    const ValueMap* payload = payloadValue == nullptr ? nullptr : payloadValue->map();
    if (type == nullptr || payload == nullptr) co_return false;
    Bytes packet;
    std::int64_t expiration = 0;
    std::string label;
    std::string uniqueId;
    const bool receipt = *type == "ack";
    if ((*type == "chat" || *type == "text") && DeferredPrekeyInbox::isPlainText(*payload)) {
        // 7
        const std::string* id = textAt(*payload, "uniqueId");
        if (id == nullptr || id->empty()) co_return false;
        uniqueId = *id;
        // The reservation gets its own test for a local session, since one may open while it is
        // being made. The route check after the await covers the same case once the reservation is
        // back.
        auto reserving =
            m_ports.deferredDelivery.reserveText(peer, text, [this, peer] { return localNoiseCurrent(peer); });
        const std::shared_ptr<DeferredTextReservation> reservation = co_await reserving;
        if (!reservation || !routeCheck()) co_return false;
        packet = reservation->reserved();
        // The earlier of the two ends wins: if the reservation runs to second 5000 and the route
        // to 4200, the parcel expires at 4200.
        expiration = std::min(wholeSeconds(reservation->expiresAt()),
                              wholeSeconds(route->establishedAt + kPrivateInternetRouteLifetime));
        label = "text:" + uniqueId;
    } else if (receipt) {
        // 8
        std::optional<AckMessage> ack;
        try {
            ack = AckMessage::fromJson(*payloadValue);
        } catch (const Error&) {
            co_return false;
        }
        // Only a receipt written by this device for this very peer may go out on the peer's route.
        if (ack->toDeviceId() != peer || ack->fromDeviceId() != m_ports.meshPrivate.profile().id) co_return false;
        // A receipt takes over the expiration stored for the message it acknowledges. If the store
        // has none for this route, the message did not arrive this way and the receipt is not sent
        // here.
        auto reading = events->receivedExpiration(route, ack->originalMessageId());
        const std::optional<std::int64_t> received = co_await reading;
        if (!received || !routeCheck()) co_return false;
        expiration = *received;
        packet = TransportEnvelopeSender::encodeApplication(text);
        // The receipt type is part of the label, so the receipts of different types for one
        // message stay separate entries, and neither collides with a label that starts with
        // "text:".
        label = "ack:" + std::string(ackTypeName(ack->ackType())) + ":" + ack->originalMessageId();
    } else {
        // 9
        co_return false;
    }
    // 10
    const PrivateInternetCheck deliveryCheck = [this, routeCheck, expiration] {
        return routeCheck() && nowSeconds() < expiration;
    };
    if (!deliveryCheck()) co_return false;
    try {
        // 11
        PrivateInternetEventStore::Prepare prepare = [this, catalog, wrap, route, recipient = *recipient, packet,
                                                      expiration, deliveryCheck] {
            // This lambda is not a coroutine itself. It passes copies of its captures as
            // arguments, which live in the new coroutine's frame, so the wrap can go on after the
            // lambda is gone.
            return preparePrivateInternetWrap(catalog, wrap, route, recipient, packet, expiration, deliveryCheck);
        };
        auto preparing = events->outgoing(deliveryCheck, expiration, std::move(prepare), label, route);
        const PrivateInternetOutgoing outgoing = co_await preparing;
        // 12
        if (!deliveryCheck()) co_return false;
        // A receipt already recorded as deposited is reported as sent without publishing it again.
        // A text has no such shortcut and goes to the gateway on every attempt.
        if (receipt && outgoing.deposited) co_return true;
        // 13
        auto publishing = gateway->publish(route, outgoing.event, deliveryCheck);
        const bool published = co_await publishing;
        if (!published || !deliveryCheck()) co_return false;
        // 14
        if (receipt) {
            // Recorded only after publishing succeeded, so a receipt the gateway did not publish
            // is not marked as deposited and can be tried again.
            auto recording = events->recordDeposit(route, label, outgoing.event, deliveryCheck);
            co_await recording;
        } else if (const auto& record = m_ports.dependencies.recordRelayAcceptance) {
            auto recording = record(uniqueId, 1);
            co_await recording;
        }
        // The check may lapse while the result is being recorded, so false here does not mean that
        // nothing was published.
        co_return deliveryCheck();
    } catch (const PrivateInternetParcelTooLarge&) {
        // 15
        if (!receipt && onSizeLimit && deliveryCheck()) onSizeLimit();
        co_return false;
    } catch (const FeatureAdmissionCancelled&) {
        co_return false;
    }
}

// Runs as the event store's prepare step and has no return value for failure, so a lapsed check or
// a missing object is thrown as FeatureAdmissionCancelled, which the sender turns into false. The
// parameters are taken by value because the coroutine needs them after its awaits.
QCoro::Task<NostrEvent> TransportPrivateInternetDelivery::preparePrivateInternetWrap(
    std::shared_ptr<PrivateInternetRouteCatalog> catalog, std::shared_ptr<NostrGiftWrap> wrap,
    PrivateInternetRouteRef route, PeerProfile recipient, Bytes packet, std::int64_t expiration,
    PrivateInternetCheck current) {
    const std::shared_ptr<PrivateInternetPackets> packets = m_internet.packets();
    if (!packets) throw FeatureAdmissionCancelled();
    // 1
    const std::string aliasId = m_ports.contacts.discoveryIdentity().keyring().current()->id();
    auto sealing = packets->seal(m_ports.meshPrivate.profile(), route->own.id, m_ports.contacts.identityState().identity(), std::move(packet),
                                 recipient, route->peer.id, aliasId);
    Bytes sealed = co_await sealing;
    // 2
    if (!current()) throw FeatureAdmissionCancelled();
    // The limit applies to the sealed bytes, not to the plain packet, so it can be tested only
    // now. Doing it before the key is borrowed means an oversized parcel touches no secrets.
    if (sealed.size() > kPrivateInternetParcelLimit) throw PrivateInternetParcelTooLarge();
    // 3 to 7: the secrets live only for this wrap and are wiped whatever
    // happens to it.
    auto secrets = std::make_shared<NostrWrapSecrets>();
    // The failure is kept instead of leaving at once, so that success and failure both pass
    // through the wipe below.
    std::exception_ptr failure;
    std::optional<NostrEvent> event;
    try {
        auto borrowing = catalog->borrowKey(route, current, false);
        std::optional<SecretBytes> borrowed = co_await borrowing;
        if (!borrowed) throw FeatureAdmissionCancelled();
        secrets->authorKey = std::move(*borrowed);
        const auto& random = m_ports.dependencies.random;
        if (!random) throw StateError("Secure random source unavailable");
        // Each of the five values gets its own 32 random bytes. None may be shared or reused
        // between the seal and the wrap.
        for (SecretBytes* value : {&secrets->oneTimeKey, &secrets->sealNonce, &secrets->sealSignature,
                                   &secrets->wrapNonce, &secrets->wrapSignature}) {
            *value = SecretBytes(kWrapValueSize);
            random(value->span());
        }
        const std::int64_t now = nowSeconds();
        // Two separate draws move the seal and the wrap into the past by different amounts, so
        // neither stamp gives the real time of sending. With now at 1000 and a draw of 300 the
        // stamp is 700; a draw larger than now gives 0 instead of a negative time.
        const std::int64_t sealTime = std::max<std::int64_t>(0, now - spread());
        const std::int64_t wrapTime = std::max<std::int64_t>(0, now - spread());
        if (!current()) throw FeatureAdmissionCancelled();
        // A key that is not valid hex for exactly 32 bytes cancels the wrap before any encryption
        // is done.
        const std::optional<Bytes> recipientKey = hexDecode(route->peer.receivingKey);
        if (!recipientKey || recipientKey->size() != kWrapValueSize) throw FeatureAdmissionCancelled();
        auto wrapping = wrap->wrap(expiration, now, std::move(sealed), secrets, *recipientKey, sealTime, wrapTime);
        event = co_await wrapping;
    } catch (...) {
        failure = std::current_exception();
    }
    // The wrap shares this object while it runs, so the wipe must wait until its await has ended.
    // The event is set whenever no failure was caught, which is why it can be dereferenced below.
    secrets->wipe();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*event);
}

// --- receiving ----------------------------------------------------------------------------

QCoro::Task<bool> TransportPrivateInternetDelivery::receivePrivateInternetParcel(PrivateInternetRouteRef route,
                                                                                 PrivateInternetParcel parcel,
                                                                                 PrivateInternetCheck current) {
    // 1
    TransportDeferredDelivery& deferred = m_ports.deferredDelivery;
    const std::shared_ptr<PrivateInternetEventStore> events = m_internet.events();
    const std::shared_ptr<DeferredPrekeyInbox> inbox = deferred.inbox();
    const std::shared_ptr<PrivateInternetRouteCatalog> catalog = m_internet.catalog();
    const std::shared_ptr<PrivateInternetPackets> packets = m_internet.packets();
    if (!events || !inbox || !catalog || !packets || !route) co_return false;
    // 2
    const std::optional<std::string> senderId = m_internet.peerOfKey(route->contactKey);
    const std::optional<PeerProfile> sender = senderId ? knownContact(*senderId) : std::nullopt;
    if (!sender) co_return false;
    // 3, 4
    const std::uint64_t revision = m_ports.contacts.contactState().contactGeneration(sender->id);
    const std::shared_ptr<TransportDeferredMessages> messages = m_ports.dependencies.deferredMessages;
    const PrivateInternetCheck history = historyCheck();
    // Unlike the check for sending, this one does not ask for the foreground or for the absence of
    // a local session: a parcel that has arrived is still accepted then. An empty check from the
    // caller counts as failed. The captured inbox stays alive, so the comparison cannot match a
    // new inbox at the same address.
    const PrivateInternetCheck check = [this, current, catalog, route, inbox, id = sender->id, revision, history] {
        return current && current() && catalog->owns(route) && m_ports.deferredDelivery.inbox() == inbox &&
               m_internet.contactKey(id) == route->contactKey &&
               m_ports.contacts.contactState().contactGeneration(id) == revision && history();
    };
    if (!check() || !messages) co_return false;
    // A parcel over the limit was never sealed by a sender of ours.
    if (parcel.packet.empty() || parcel.packet.size() > kPrivateInternetParcelLimit) co_return false;
    // 5
    Bytes packet;
    PrivateInternetPacketKind kind = PrivateInternetPacketKind::text;
    try {
        auto opening = packets->open(*sender, route->peer.id, m_ports.contacts.identityState().identity(), parcel.packet,
                                     m_ports.meshPrivate.profile().id, route->own.id);
        packet = co_await opening;
        // The kind is read from the opened packet, so the sender's authentication comes before any
        // choice of path.
        kind = packets->type(packet);
    } catch (const FormatError&) {
        co_return false;
    } catch (const AuthenticationError&) {
        co_return false;
    }
    // 6
    if (!check()) co_return false;
    if (kind == PrivateInternetPacketKind::receipt) {
        // 7
        auto receiving = receiveReceipt(route, *sender, std::move(packet), check);
        // A refused receipt returns here, before the parcel is finished in the event store.
        if (!co_await receiving) co_return false;
    } else {
        // 8
        const std::string senderKey = route->contactKey;
        // This lambda and the repeater below are coroutines, so their captures live in the closure
        // and not in the coroutine frame. Whoever holds the closure must keep it until the task it
        // returned has ended.
        DeferredPrekeyInbox::TextAcceptor accept = [this, messages, events, route, parcel, check, id = sender->id](
                                                       ValueMap map,
                                                       DeferredApplicationAdmission admission) -> QCoro::Task<void> {
            const ValueMap* payload = map.find("payload") ? map.find("payload")->map() : nullptr;
            const std::string* uniqueId = payload == nullptr ? nullptr : textAt(*payload, "uniqueId");
            const std::string staged = uniqueId == nullptr ? std::string() : *uniqueId;
            if (!check()) throw FeatureAdmissionCancelled();
            // The parcel is staged inside the text's own transaction, after
            // the admission's own step: a process killed after the commit
            // keeps both, one killed before keeps neither.
            const std::int64_t updated =
                std::chrono::floor<std::chrono::milliseconds>(m_ports.life.now().time_since_epoch()).count();
            // The admission's own commit is moved out first because the field is then replaced by
            // a function that calls it. An exception from either step leaves the combined commit.
            std::function<void(SqlTransaction&)> own = std::move(admission.commit);
            admission.commit = [own = std::move(own), events, route, parcel, staged,
                                updated](SqlTransaction& transaction) {
                if (own) own(transaction);
                events->stageIn(transaction, *route, parcel, staged, updated);
            };
            auto admitting = messages->onReceiveApplication(id, std::move(map), check, std::move(admission));
            co_await admitting;
            if (!check()) throw FeatureAdmissionCancelled();
        };
        DeferredPrekeyInbox::Repeater repeat = [messages, events, parcel, check,
                                                id = sender->id](std::string uniqueId) -> QCoro::Task<void> {
            // A repeated text gets its receipt again only if this same parcel was staged earlier.
            // Otherwise nothing is sent and the repeat ends quietly.
            auto asking = events->staged(parcel);
            const bool staged = co_await asking;
            if (!staged || !check()) co_return;
            auto repeating = messages->repeatDeferredTextReceipt(id, std::move(uniqueId), check);
            co_await repeating;
        };
        auto receiving =
            inbox->receiveText(std::move(packet), std::move(accept), check, std::move(repeat), *sender->identity);
        const std::optional<std::int64_t> batch = co_await receiving;
        // Looked up after the await and used with no further suspension, because a raw session
        // pointer fetched earlier could be stale by now.
        const auto* mesh = m_ports.mesh.meshPrivacy().meshNoise(sender->id);
        if (batch && mesh != nullptr && check())
            deferred.offerLot(*sender, mesh->session.get(), static_cast<std::int64_t>(revision), batch);
    }
    // 9
    if (!check()) co_return false;
    // Finishing comes last, after the text or receipt has been handled. Done earlier, a parcel
    // could count as finished although its content was lost on the way.
    auto finishing = events->finish(parcel, check);
    co_await finishing;
    co_return check();
}

// Narrows the receipt down step by step: shape and addresses, signature, publication on this
// route, then the stored message. True also covers a receipt that brings nothing new, so that the
// caller can finish its parcel.
QCoro::Task<bool> TransportPrivateInternetDelivery::receiveReceipt(PrivateInternetRouteRef route, PeerProfile sender,
                                                                   Bytes packet, PrivateInternetCheck check) {
    const std::shared_ptr<PrivateInternetEventStore> events = m_internet.events();
    const std::shared_ptr<TransportDeferredMessages> messages = m_ports.dependencies.deferredMessages;
    const std::string localId = m_ports.meshPrivate.profile().id;
    // 7.1
    ValueMap map;
    try {
        map = decodeApplicationFrame(packet);
    } catch (const Error&) {
        co_return false;
    }
    const Value* payloadValue = map.find("payload");
    const ValueMap* payload = payloadValue == nullptr ? nullptr : payloadValue->map();
    if (payload == nullptr) co_return false;
    const std::string* original = textAt(*payload, "originalMessageId");
    const std::string* ackType = textAt(*payload, "ackType");
    const std::string* from = textAt(*payload, "fromDeviceId");
    const std::string* to = textAt(*payload, "toDeviceId");
    if (original == nullptr || ackType == nullptr || (*ackType != "delivered" && *ackType != "read")) co_return false;
    // The ids inside the receipt must match the contact whose route delivered it and this device.
    // A contact therefore cannot pass on a receipt made by or for somebody else.
    if (from == nullptr || *from != sender.id || to == nullptr || *to != localId) co_return false;
    if (textAt(*payload, "timestamp") == nullptr || textAt(*payload, "signature") == nullptr) co_return false;
    // 7.2
    std::optional<AckMessage> ack;
    try {
        ack = AckMessage::fromJson(*payloadValue);
    } catch (const Error&) {
        co_return false;
    }
    if (!ack->verifySignature()) co_return false;
    // 7.3
    if (original->empty() || original->size() > kMaximumAcknowledgedId) co_return false;
    // 7.4
    auto asking = events->publishedMessage(route, *original);
    if (!co_await asking) co_return false;
    // 7.5
    if (!check() || !hooks.readMessage) co_return false;
    auto reading = hooks.readMessage(*original);
    const std::optional<SentMessage> message = co_await reading;
    // The receipt may change only a message that this device sent to this contact and that is not
    // kept merely as history.
    if (!message || message->historyOnly || !message->sentByThisDevice || message->recipient != sender.id) {
        co_return false;
    }
    if (!check()) co_return false;
    // 7.6
    const bool marked = ack->ackType() == AckType::read ? message->read : message->delivered;
    if (!marked) {
        // Moving the map ends the use of the payload and the text pointers taken from it, so
        // nothing below may read them.
        auto handing = messages->onReceiveApplication(sender.id, std::move(map), check, std::nullopt);
        co_await handing;
    }
    co_return true;
}

}  // namespace ulvox::transport

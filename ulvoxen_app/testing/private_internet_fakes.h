// In-memory stand-ins for private internet's own objects and the deferred
// stores it rides on: a route catalog whose routes the test places, logging
// agreements, an event store, a gateway that logs what it publishes and can
// carry parcels to another service, packets sealed as they are, a gift wrap
// that checks and keeps the secrets it was handed, and a fixture that starts
// private internet on them next to one mesh contact.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/testing/transport_private_test_support.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/service/transport/core/private_internet_ports.h"
#include "ulvoxen_app/service/transport/core/transport_deferred_delivery.h"
#include "ulvoxen_app/service/transport/core/transport_direct_links.h"
#include "ulvoxen_app/service/transport/core/transport_private_internet.h"
#include "ulvoxen_app/service/transport/core/transport_private_internet_delivery.h"

namespace ulvox::test {

using transport::NostrEvent;
using transport::PrivateInternetCheck;
using transport::PrivateInternetParcel;
using transport::PrivateInternetRoute;
using transport::PrivateInternetRouteRef;

// Starts private internet on in-memory objects and records what it asks of them. The fixture
// installs factories, and those that receive a setup worth keeping store the object they build in
// a member, so a test can reach it once the service has asked for it. Most fakes write to one
// shared log in call order, which lets a test check order across objects. Tests steer the answers
// through public tables and flags, many of which are read at each call. Entries are matched by
// prefix from their first character, so "withdraw:" does not count "catalog.withdraw:k".
struct InternetLog {
    std::vector<std::string> calls;
    void add(std::string call) { calls.push_back(std::move(call)); }
    int count(const std::string& prefix) const {
        return static_cast<int>(std::count_if(
            calls.begin(), calls.end(), [&prefix](const std::string& call) { return call.rfind(prefix, 0) == 0; }));
    }
};

class FakeRouteCatalog final : public transport::PrivateInternetRouteCatalog {
public:
    // Keeps the setup it was given, because offeredRelays() and owns() call back into it each time
    // they are asked.
    FakeRouteCatalog(InternetLog& log, transport::PrivateInternetCatalogSetup given)
        : m_log(log), setup(std::move(given)) {}
    QCoro::Task<void> restore() override {
        m_log.add("catalog.restore");
        co_return;
    }
    QCoro::Task<void> close() override {
        m_log.add("catalog.close");
        // The routes stay in the table, but active() and owns() stop finding them, so a closed
        // catalog behaves as an empty one for those two.
        open = false;
        co_return;
    }
    PrivateInternetRouteRef active(const std::string& contactKey) const override {
        const auto found = routes.find(contactKey);
        // Yields null both for a contact without a route and for any contact once the catalog is
        // closed.
        return found == routes.end() || !open ? nullptr : found->second;
    }
    bool owns(const PrivateInternetRouteRef& route) const override {
        // Compares the route object itself, not its contents: placing a new route for the same
        // contact makes a reference to the old one no longer owned. The contact must also still be
        // current according to the setup.
        return open && route && active(route->contactKey) == route && setup.contactCurrent(route->contactKey);
    }
    std::vector<std::string> offeredRelays() const override {
        // Default relays come first and the configured one last. Nothing removes duplicates, so a
        // configured relay that is also a default appears twice.
        std::vector<std::string> relays = setup.defaultRelays;
        if (const auto configured = setup.configuredRelay()) relays.push_back(*configured);
        return relays;
    }
    std::vector<std::string> contactsOffering(const std::string& relay) const override {
        std::vector<std::string> keys;
        for (const auto& [key, route] : routes) {
            // Looks at our own side of the route, not the peer's, so a relay that only the peer
            // listed does not match. Closing the catalog does not affect this answer.
            if (std::find(route->own.relays.begin(), route->own.relays.end(), relay) != route->own.relays.end())
                keys.push_back(key);
        }
        return keys;
    }
    QCoro::Task<void> withdraw(std::string contactKey) override {
        m_log.add("catalog.withdraw:" + contactKey);
        routes.erase(contactKey);
        co_return;
    }
    QCoro::Task<std::optional<SecretBytes>> borrowKey(PrivateInternetRouteRef, PrivateInternetCheck,
                                                      bool receiving) override {
        // Logged before the lendKeys check, so a refused loan is visible too. The receiving flag
        // changes the log entry, not the key.
        m_log.add(std::string("borrow:") + (receiving ? "receiving" : "author"));
        if (!lendKeys) co_return std::nullopt;
        // The same 32 nonzero bytes for every route and both roles, so the key passes the filled
        // check in FakeGiftWrap::wrap().
        co_return SecretBytes(Bytes(32, 0x42));
    }

    InternetLog& m_log;
    transport::PrivateInternetCatalogSetup setup;
    std::map<std::string, PrivateInternetRouteRef> routes;
    bool open = true;
    bool lendKeys = true;
};

class FakeAgreements final : public transport::PrivateInternetAgreements {
public:
    FakeAgreements(InternetLog& log, transport::PrivateInternetAgreementsSetup given)
        : m_log(log), setup(std::move(given)) {}
    transport::PrivateInternetRouteCatalog& catalog() const override { return *setup.catalog; }
    QCoro::Task<void> request(transport::PrivateInternetNoiseBinding binding, PrivateInternetCheck,
                              std::optional<std::string> proposalId) override {
        // A request without a proposal is logged as "request:k:none" for contact k. It does not
        // change requested, waiting or toReview, which a test fills itself.
        m_log.add("request:" + binding.contactKey + ":" + proposalId.value_or("none"));
        co_return;
    }
    QCoro::Task<void> withdraw(std::string contactKey) override {
        m_log.add("withdraw:" + contactKey);
        auto withdrawing = setup.catalog->withdraw(contactKey);
        // Awaited before changed() is called, so whoever reacts to the change already finds the
        // route gone. If the catalog fails, changed() is not called.
        co_await withdrawing;
        setup.changed();
    }
    QCoro::Task<void> sendWithdrawals(transport::PrivateInternetNoiseBinding binding) override {
        m_log.add("sendWithdrawals:" + binding.contactKey);
        co_return;
    }
    bool requestedByPeer(const std::string& key) const override { return requested.contains(key); }
    bool waitingForPeer(const std::string& key) const override { return waiting.contains(key); }
    std::optional<transport::PrivateInternetProposal> relayProposalToReview(const std::string& key) const override {
        const auto found = toReview.find(key);
        if (found == toReview.end()) return std::nullopt;
        return found->second;
    }
    QCoro::Task<void> receive(transport::PrivateInternetNoiseBinding binding, Bytes bytes) override {
        // Logs only the size, so a 12 byte message from contact k reads "receive:k:12" and its
        // contents are dropped.
        m_log.add("receive:" + binding.contactKey + ":" + std::to_string(bytes.size()));
        co_return;
    }
    void sessionClosed(const std::string& contactKey, const SecureSession&) override {
        m_log.add("sessionClosed:" + contactKey);
    }
    QCoro::Task<void> close() override {
        m_log.add("agreements.close");
        co_return;
    }

    InternetLog& m_log;
    transport::PrivateInternetAgreementsSetup setup;
    std::set<std::string> requested;
    std::set<std::string> waiting;
    std::map<std::string, transport::PrivateInternetProposal> toReview;
};

class FakeNip44 final : public transport::Nip44V2 {
public:
    std::size_t maximumEncodedLength() const override { return 65536; }
};

// Checks what each wrap is handed and keeps its secrets, so a test can look
// at them once the wrap is over.
class FakeGiftWrap final : public transport::NostrGiftWrap {
public:
    explicit FakeGiftWrap(InternetLog& log) : m_log(log) {}
    QCoro::Task<NostrEvent> wrap(std::int64_t expiration, std::int64_t now, Bytes parcel,
                                 std::shared_ptr<const transport::NostrWrapSecrets> secrets, Bytes recipientKey,
                                 std::int64_t sealTime, std::int64_t wrapTime) override {
        // Shares the caller's object instead of copying it, so a test that looks later sees
        // whatever has happened to the secrets since, such as a wipe.
        kept.push_back(secrets);
        // A secret counts as filled when it has exactly 32 bytes and at least one of them is not
        // zero. 31 nonzero bytes fail, and so do 32 zeros.
        const auto filled = [](const SecretBytes& secret) {
            const ByteView bytes = secret.view();
            return bytes.size() == 32 && std::any_of(bytes.begin(), bytes.end(), [](auto b) { return b != 0; });
        };
        // Evaluated now, while the wrap is running, because kept refers to the live object and
        // could give another answer later. One entry covers all six secrets, so a single empty one
        // makes it false.
        handedFilled.push_back(filled(secrets->oneTimeKey) && filled(secrets->sealNonce) &&
                               filled(secrets->sealSignature) && filled(secrets->wrapNonce) &&
                               filled(secrets->wrapSignature) && filled(secrets->authorKey));
        // kept, handedFilled and times each gain one entry per call, so the same index describes
        // the same wrap in all three.
        times.push_back({now, sealTime, wrapTime});
        m_log.add("wrap:" + std::to_string(parcel.size()));
        // Comes after the records and the log entry, so a failed wrap can still be inspected. It
        // comes before the counter, so the failure uses up no event id and leaves lastParcel as it
        // was.
        if (fail) throw FormatError("Nostr parcel exceeds its limit");
        NostrEvent event;
        // Ids count up from 1 within this object: the first successful wrap is "event-1", the
        // second "event-2".
        event.id = "event-" + std::to_string(++m_count);
        event.createdAt = wrapTime;
        // Not a real event but the two inputs a test may want to check: expiration 1000 and key
        // bytes 01 02 give "1000:0102".
        event.json = std::to_string(expiration) + ":" + hexEncode(recipientKey);
        // Moved only after the log line has read its size.
        lastParcel = std::move(parcel);
        co_return event;
    }

    InternetLog& m_log;
    std::vector<std::shared_ptr<const transport::NostrWrapSecrets>> kept;
    std::vector<bool> handedFilled;
    std::vector<std::array<std::int64_t, 3>> times;
    Bytes lastParcel;
    bool fail = false;

private:
    int m_count = 0;
};

class FakeEventStore final : public transport::PrivateInternetEventStore {
public:
    explicit FakeEventStore(InternetLog& log) : m_log(log) {}
    QCoro::Task<transport::PrivateInternetOutgoing> outgoing(PrivateInternetCheck, std::int64_t expiration,
                                                             Prepare prepare, std::string label,
                                                             PrivateInternetRouteRef) override {
        m_log.add("outgoing:" + label);
        // The label identifies a publication. The first call prepares an event and keeps it; later
        // calls with that label get the same event back without running prepare again, so a retry
        // does not wrap twice.
        auto found = publications.find(label);
        if (found != publications.end()) {
            // A label is bound to the expiration it was first stored with. Stored with 1000 and
            // asked for again with 2000, it is refused rather than answered with an event that
            // expires at another time.
            if (found->second.second != expiration) throw FeatureAdmissionCancelled();
            // The first field says whether recordDeposit() has already seen this label, so the
            // caller can tell a finished publication from one still to be sent.
            transport::PrivateInternetOutgoing answer{deposited.contains(label), found->second.first};
            co_return answer;
        }
        auto preparing = prepare();
        // If preparing throws, nothing has been stored yet, and the next call with this label
        // prepares again.
        NostrEvent event = co_await preparing;
        publications.emplace(label, std::make_pair(event, expiration));
        transport::PrivateInternetOutgoing answer{false, event};
        co_return answer;
    }
    QCoro::Task<std::optional<std::int64_t>> receivedExpiration(PrivateInternetRouteRef,
                                                                std::string messageId) override {
        const auto found = received.find(messageId);
        std::optional<std::int64_t> answer;
        // Empty unless the test placed the message id in received; stage() and finish() do not
        // fill that table.
        if (found != received.end()) answer = found->second;
        co_return answer;
    }
    QCoro::Task<void> recordDeposit(PrivateInternetRouteRef, std::string label, NostrEvent,
                                    PrivateInternetCheck) override {
        m_log.add("deposit:" + label);
        // From here on, outgoing() reports this label as deposited. The event itself is not
        // compared with the stored one.
        deposited.insert(label);
        co_return;
    }
    QCoro::Task<bool> publishedMessage(PrivateInternetRouteRef, std::string uniqueId) override {
        co_return published.contains(uniqueId);
    }
    QCoro::Task<bool> staged(PrivateInternetParcel parcel) override {
        // True only between stage() and finish(): a parcel not yet staged and a finished one both
        // answer false.
        co_return stagedParcels.contains(parcel.eventId) && !finished.contains(parcel.eventId);
    }
    QCoro::Task<void> stage(PrivateInternetRouteRef, PrivateInternetParcel parcel, std::string uniqueId,
                            PrivateInternetCheck) override {
        m_log.add("stage:" + parcel.eventId + ":" + uniqueId);
        stagedParcels.insert(parcel.eventId);
        co_return;
    }
    QCoro::Task<void> finish(PrivateInternetParcel parcel, PrivateInternetCheck) override {
        m_log.add("finish:" + parcel.eventId);
        // The call is logged even when the mark is held back, so a test can see that finishing was
        // attempted while staged() and admitted() still answer as before.
        if (!holdFinish) finished.insert(parcel.eventId);
        co_return;
    }
    // Differs from staged() for a parcel that was never seen: that one is admitted but not staged.
    bool admitted(const PrivateInternetParcel& parcel) const override { return !finished.contains(parcel.eventId); }
    QCoro::Task<void> close() override {
        m_log.add("events.close");
        co_return;
    }

    InternetLog& m_log;
    std::map<std::string, std::pair<NostrEvent, std::int64_t>> publications;
    std::set<std::string> deposited;
    std::map<std::string, std::int64_t> received;
    std::set<std::string> published;
    std::set<std::string> stagedParcels;
    std::set<std::string> finished;
    // Leaves parcels unfinished, as a crash before the mark would.
    bool holdFinish = false;
};

// Logs every publication; with a peer set, carries the parcel to it.
class FakeGateway final : public transport::PrivateInternetGateway {
public:
    FakeGateway(InternetLog& log, transport::PrivateInternetGatewaySetup given) : m_log(log), setup(std::move(given)) {}
    QCoro::Task<bool> publish(PrivateInternetRouteRef, NostrEvent event, PrivateInternetCheck current) override {
        // Logged before the checks, so the log counts attempts while published holds only the
        // events that went through.
        m_log.add("publish:" + event.id);
        // With accept off, the caller's check is not called at all. With it on, a check that no
        // longer holds gives the same false answer as a refusing gateway.
        if (!accept || !current()) co_return false;
        published.push_back(event);
        co_return true;
    }
    void cancelPublicationIfRetired() override { m_log.add("gateway.retire"); }
    void reconcile() override { m_log.add("gateway.reconcile"); }
    QCoro::Task<void> close() override {
        m_log.add("gateway.close");
        co_return;
    }

    InternetLog& m_log;
    transport::PrivateInternetGatewaySetup setup;
    std::vector<NostrEvent> published;
    bool accept = true;
};

class FakeReminders final : public transport::PrivateInternetReminders {
public:
    explicit FakeReminders(InternetLog& log) : m_log(log) {}
    void update() override { m_log.add("reminders.update"); }
    QCoro::Task<void> close() override {
        m_log.add("reminders.close");
        co_return;
    }
    InternetLog& m_log;
};

// Seals a packet as itself; a packet that begins with 0xff does not open.
class FakePackets final : public transport::PrivateInternetPackets {
public:
    QCoro::Task<Bytes> seal(PeerProfile, std::string, std::shared_ptr<const MeshIdentity>, Bytes packet, PeerProfile,
                            std::string, std::string) override {
        Bytes sealed = std::move(packet);
        // Appends zero bytes so a test can push a packet over a size limit: a 40 byte packet with
        // padding 10 is sealed as 50 bytes. open() does not strip them.
        sealed.resize(sealed.size() + padding, 0);
        co_return sealed;
    }
    QCoro::Task<Bytes> open(PeerProfile, std::string, std::shared_ptr<const MeshIdentity>, Bytes sealed, std::string,
                            std::string) override {
        // Lets a test produce a packet that fails to open by giving it this first byte. An empty
        // packet opens as empty; the first check keeps front() off an empty buffer.
        if (!sealed.empty() && sealed.front() == 0xff) throw AuthenticationError();
        co_return sealed;
    }
    transport::PrivateInternetPacketKind type(const Bytes& packet) const override {
        try {
            const ValueMap map = decodeApplicationFrame(packet);
            const std::string* kind = map.get("type").text();
            // Only a frame whose type is the text "ack" is a receipt. Any other type, a type that
            // is not text, and a frame that cannot be decoded all count as text.
            if (kind != nullptr && *kind == "ack") return transport::PrivateInternetPacketKind::receipt;
        } catch (const Error&) {
        }
        return transport::PrivateInternetPacketKind::text;
    }
    // Bytes the sealing adds.
    std::size_t padding = 0;
};

// Accepts secrets but keeps none, so reading one back yields nothing even right after storing it.
// The availability answer is the same on each call.
class MemoryVault final : public DeferredPrekeyStorage {
public:
    QCoro::Task<void> storeSecret(std::string, SecretBytes) override { co_return; }
    QCoro::Task<std::optional<SecretBytes>> readSecret(std::string) override { co_return std::nullopt; }
    QCoro::Task<void> remove(std::string) override { co_return; }
    QCoro::Task<std::string> verifyAvailability() override { co_return std::string("vault-1"); }
};

// Holds the expiry and bytes that InternetOutbox::reserve() chose, unchanged for as long as the
// reservation lives.
class SizedReservation final : public transport::DeferredTextReservation {
public:
    SizedReservation(ProtocolTime expires, Bytes bytes) : m_expires(expires), m_bytes(std::move(bytes)) {}
    ProtocolTime expiresAt() const override { return m_expires; }
    const Bytes& reserved() const override { return m_bytes; }

private:
    ProtocolTime m_expires;
    Bytes m_bytes;
};

// Reserves texts of a size the test sets (0: the text's own frame, as a
// sealed deferred text would open), valid for a day.
class InternetOutbox : public transport::DeferredTextOutbox {
public:
    explicit InternetOutbox(ProtocolClockFunction now) : m_now(std::move(now)) {}
    QCoro::Task<bool> hasAcceptedLot() override { co_return true; }
    QCoro::Task<void> acceptLot(Bytes, transport::DeferredCheck, ValueMap) override { co_return; }
    QCoro::Task<std::shared_ptr<transport::DeferredTextReservation>> reserve(transport::DeferredCheck,
                                                                             transport::DeferredCheck, ValueMap,
                                                                             std::string, Bytes frame) override {
        // With a size set, the frame's own content is ignored: the default of 100 gives 100 equal
        // bytes whatever the text was. A test that needs the receiving side to decode the packet
        // must set the size to 0.
        Bytes reserved = reservedSize == 0 ? std::move(frame) : Bytes(reservedSize, 0x54);
        std::shared_ptr<transport::DeferredTextReservation> reservation =
            std::make_shared<SizedReservation>(m_now() + std::chrono::hours(24), std::move(reserved));
        co_return reservation;
    }
    QCoro::Task<void> withdraw(std::optional<std::string>) override { co_return; }
    QCoro::Task<transport::DeferredCheck> captureTextLifetime(std::string) override {
        // The lifetime check holds forever, and expired() below agrees, so a text does not end
        // through this outbox however far the clock moves.
        co_return transport::DeferredCheck([] { return true; });
    }
    QCoro::Task<bool> expired(std::string) override { co_return false; }
    QCoro::Task<bool> fileExpired(std::string) override { co_return false; }
    QCoro::Task<void> discardExpired() override { co_return; }
    QCoro::Task<void> recoverFiles() override { co_return; }
    QCoro::Task<void> close() override { co_return; }

    std::size_t reservedSize = 100;

private:
    ProtocolClockFunction m_now;
};

// Opens a deferred text as the application map it carries; a packet seen
// before asks for its receipt again instead.
class InternetInbox final : public transport::DeferredPrekeyInbox {
public:
    std::shared_ptr<transport::DeferredFileInbox> fileInbox() const override { return nullptr; }
    QCoro::Task<void> maintain(std::function<bool(const std::string&)>) override { co_return; }
    QCoro::Task<std::optional<transport::DeferredIssuedLot>> issue(transport::DeferredCheck, ValueMap,
                                                                   std::optional<std::int64_t>) override {
        co_return std::nullopt;
    }
    QCoro::Task<void> confirm(transport::DeferredCheck, std::int64_t, std::string) override { co_return; }
    QCoro::Task<std::optional<std::int64_t>> receiveText(Bytes packet, TextAcceptor accept, transport::DeferredCheck,
                                                         Repeater repeat, ValueMap) override {
        ValueMap map = decodeApplicationFrame(packet);
        // Copied out of the map because the map is moved into accept() below while the id is still
        // needed. The packet must carry a payload map with a text uniqueId.
        const std::string uniqueId = *map.get("payload").map()->get("uniqueId").text();
        if (seen.contains(uniqueId)) {
            // A known id goes to the repeater alone; the text is not accepted a second time.
            auto repeating = repeat(uniqueId);
            co_await repeating;
        } else {
            // Marked before the acceptor runs, so the same packet arriving while accept is still
            // suspended takes the repeat branch. The mark also stays if accept throws.
            seen.insert(uniqueId);
            DeferredApplicationAdmission admission;
            admission.uniqueId = uniqueId;
            auto accepting = accept(std::move(map), std::move(admission));
            co_await accepting;
        }
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<std::int64_t>> receiveFileOffer(Bytes, OfferAcceptor, transport::DeferredCheck,
                                                              std::string, OfferRepeater, ValueMap,
                                                              std::string) override {
        co_return std::nullopt;
    }
    QCoro::Task<void> withdraw(std::string) override { co_return; }
    QCoro::Task<void> close(bool) override { co_return; }

    std::set<std::string> seen;
};

// The message service's deferred side, recording.
class InternetMessages final : public transport::TransportDeferredMessages {
public:
    QCoro::Task<void> onReceiveApplication(std::string peerId, ValueMap map, transport::DeferredCheck,
                                           std::optional<DeferredApplicationAdmission>) override {
        // received holds accepted messages and repeated holds requests to send a receipt again, so
        // delivering one packet twice through InternetInbox should leave one entry in each.
        received.emplace_back(std::move(peerId), std::move(map));
        co_return;
    }
    QCoro::Task<void> repeatDeferredTextReceipt(std::string peerId, std::string uniqueId,
                                                transport::DeferredCheck) override {
        repeated.emplace_back(std::move(peerId), std::move(uniqueId));
        co_return;
    }
    std::vector<std::pair<std::string, ValueMap>> received;
    std::vector<std::pair<std::string, std::string>> repeated;
};

// Makes the service see an attached user interface at all times, whatever else a test does.
class UiAttached final : public transport::TransportDiscoveryService {
public:
    bool userInterfaceAttached() const override { return true; }
};

// Private internet started over the fakes, next to one mesh contact (Bob).
class PrivateInternetFixture : public PrivateEnvelopeFixture {
protected:
    void SetUp() override {
        deferredVault = std::make_shared<MemoryVault>();
        internetCurve = std::make_shared<transport::NativeCurve>();
        // The vault, the curve and this hook are assigned before PrivateEnvelopeFixture::SetUp(),
        // so that they are in place for whatever that call builds. Factories replaced after it may
        // come too late for objects already made.
        tuneDependencies = [this](transport::TransportDependencies& dependencies) {
            dependencies.discovery = std::make_shared<UiAttached>();
            dependencies.deferredMessages = messages;
            dependencies.random = [this](std::span<std::uint8_t> bytes) {
                // Setting the lowest bit keeps every byte nonzero, also when the counter wraps to
                // 0, so generated secrets count as filled in FakeGiftWrap. The first bytes are 1,
                // 3, 3, 5, 5: predictable, but not unique.
                for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(++randomCounter | 1);
            };
            dependencies.deferredStores.textOutbox = [this](ProtocolClockFunction now, auto, auto) {
                // Made here because it needs the clock the service passes in; the member is null
                // until the service asks for its outbox.
                outbox = std::make_shared<InternetOutbox>(std::move(now));
                return outbox;
            };
            dependencies.deferredStores.prekeyInbox = [this](auto, auto, auto, auto&) { return inbox; };
            installFactories(dependencies.privateInternet);
        };
        PrivateEnvelopeFixture::SetUp();
        settle();
        service->setUiForeground(true);
        // Routes and log entries are keyed by this identity value, not by Bob's id. It can be read
        // only after the base SetUp() has made Bob a known contact.
        bobKey = *service->contactState().knownIdentities.value().find(bobId());
    }

    void installFactories(transport::PrivateInternetFactories& factories) {
        factories.routeCatalog = [this](transport::PrivateInternetCatalogSetup setup) {
            // Built with the setup the service supplies and kept so the test can place routes in
            // it. If the service asks again, the member points to the newest catalog.
            catalog = std::make_shared<FakeRouteCatalog>(log, std::move(setup));
            return catalog;
        };
        factories.agreements = [this](transport::PrivateInternetAgreementsSetup setup) {
            agreements = std::make_shared<FakeAgreements>(log, std::move(setup));
            return agreements;
        };
        factories.nip44 = [](std::shared_ptr<transport::NativeCurve>) { return std::make_shared<FakeNip44>(); };
        // Hands out the one object made with the fixture, so a test can set its fail flag before
        // private internet starts. The event store below works the same way.
        factories.giftWrap = [this](auto, auto, std::size_t) { return giftWrap; };
        factories.eventStore = [this](transport::PrivateInternetEventStoreSetup) { return events; };
        factories.gateway = [this](transport::PrivateInternetGatewaySetup setup) {
            // Read when the factory runs, so it must be set before the service asks for its
            // gateway. When it throws, the gateway member is left as it was, which is null on a
            // first start.
            if (gatewayFails) throw StateError("Relay gateway unavailable");
            gateway = std::make_shared<FakeGateway>(log, std::move(setup));
            return gateway;
        };
        factories.reminders = [this](transport::PrivateInternetRemindersSetup) {
            // Not kept in a member; its activity shows only as "reminders." entries in the log.
            return std::make_shared<FakeReminders>(log);
        };
        // An object rather than a factory: the service and the test share it, so padding can be
        // changed at any time.
        factories.packets = packets;
    }

    transport::TransportPrivateInternet& internet() { return service->privateInternet(); }
    transport::TransportPrivateInternetDelivery& delivery() { return service->privateInternetDelivery(); }

    // Leaves the switch alone, so a test can also start with private internet turned off;
    // startWithRoute() turns it on first.
    void start() {
        internet().startPrivateInternet();
        settle();
    }

    // Starts private internet with the switch on and a route to Bob
    // established at `at`.
    void startWithRoute(ProtocolTime at) {
        // Written to the store and then reloaded before the start, so the preference is already on
        // when private internet reads it.
        preferences->stored[transport::kPrivateInternetSwitchKey] = true;
        run(preferences->reload());
        start();
        // A failure here returns from this helper only, and the calling test runs on with no route
        // placed and bobRoute empty.
        ASSERT_TRUE(service->privateInternetEnabled());
        auto route = std::make_shared<PrivateInternetRoute>();
        // The key inside the route must equal the key it is stored under, because owns() looks the
        // route up by the former.
        route->contactKey = bobKey;
        route->own = {"own-1", {"wss://relay.damus.io"}, std::string(64, 'a'), std::string(64, 'b')};
        route->peer = {"peer-1", {"wss://relay.example.org"}, std::string(64, 'c'), std::string(64, 'd')};
        route->establishedAt = at;
        // Placed straight into the catalog, so no agreement is requested and nothing is logged for
        // it. This needs start() to have run, since the catalog is null before its factory is
        // called.
        catalog->routes[bobKey] = route;
        // Kept so a test can still pass the old route after a withdrawal has erased it from the
        // catalog, for example to check that it is no longer owned.
        bobRoute = route;
    }

    // Declared ahead of the fakes below that take a reference to it, so it is constructed before
    // them and destroyed after this fixture's own pointers to them.
    InternetLog log;
    std::shared_ptr<InternetMessages> messages = std::make_shared<InternetMessages>();
    std::shared_ptr<InternetOutbox> outbox;
    std::shared_ptr<InternetInbox> inbox = std::make_shared<InternetInbox>();
    std::shared_ptr<FakeRouteCatalog> catalog;
    std::shared_ptr<FakeAgreements> agreements;
    std::shared_ptr<FakeGiftWrap> giftWrap = std::make_shared<FakeGiftWrap>(log);
    std::shared_ptr<FakeEventStore> events = std::make_shared<FakeEventStore>(log);
    std::shared_ptr<FakeGateway> gateway;
    std::shared_ptr<FakePackets> packets = std::make_shared<FakePackets>();
    bool gatewayFails = false;
    std::uint8_t randomCounter = 0;
    std::string bobKey;
    PrivateInternetRouteRef bobRoute;
};

}  // namespace ulvox::test

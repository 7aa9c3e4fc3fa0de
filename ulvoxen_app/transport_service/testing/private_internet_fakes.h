// In-memory stand-ins for private internet's own objects and the deferred
// stores it rides on: a route catalog whose routes the test places, logging
// agreements, an event store, a gateway that logs what it publishes and can
// carry parcels to another service, packets sealed as they are, a gift wrap
// that checks and keeps the secrets it was handed, and a fixture that starts
// private internet on them next to one mesh contact. Compiled once in the
// testing library.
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

#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/core/private_internet_ports.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_private_internet.h"
#include "ulvoxen_app/transport_service/core/transport_private_internet_delivery.h"

namespace ulvox::test {

using transport::NostrEvent;
using transport::PrivateInternetCheck;
using transport::PrivateInternetParcel;
using transport::PrivateInternetRoute;
using transport::PrivateInternetRouteRef;

// One list shared by reference among the catalog, agreements, gift wrap, event store, gateway and
// reminders. Entries from different fakes therefore stand in one order, and a test can check that
// a deposit came before a publication, say; separate logs could not show that. The log must
// outlive each fake that refers to it.
struct InternetLog {
    std::vector<std::string> calls;
    void add(std::string call);
    int count(const std::string& prefix) const;
};

// The fields are public, so a test places a route or flips a switch directly, without running the
// exchange that would otherwise establish one.
class FakeRouteCatalog final : public transport::PrivateInternetRouteCatalog {
public:
    FakeRouteCatalog(InternetLog& log, transport::PrivateInternetCatalogSetup given);
    QCoro::Task<void> restore() override;
    QCoro::Task<void> close() override;
    PrivateInternetRouteRef active(const std::string& contactKey) const override;
    bool owns(const PrivateInternetRouteRef& route) const override;
    std::vector<std::string> offeredRelays() const override;
    std::vector<std::string> contactsOffering(const std::string& relay) const override;
    // Coroutines of these fakes take their arguments by value, so the coroutine's frame owns them
    // while it is suspended; a reference to a caller's temporary could dangle by the time it
    // resumes.
    QCoro::Task<void> withdraw(std::string contactKey) override;
    QCoro::Task<std::optional<SecretBytes>> borrowKey(PrivateInternetRouteRef, PrivateInternetCheck,
                                                      bool receiving) override;

    InternetLog& m_log;
    transport::PrivateInternetCatalogSetup setup;
    std::map<std::string, PrivateInternetRouteRef> routes;
    bool open = true;
    bool lendKeys = true;
};

class FakeAgreements final : public transport::PrivateInternetAgreements {
public:
    FakeAgreements(InternetLog& log, transport::PrivateInternetAgreementsSetup given);
    transport::PrivateInternetRouteCatalog& catalog() const override;
    QCoro::Task<void> request(transport::PrivateInternetNoiseBinding binding, PrivateInternetCheck,
                              std::optional<std::string> proposalId) override;
    QCoro::Task<void> withdraw(std::string contactKey) override;
    QCoro::Task<void> sendWithdrawals(transport::PrivateInternetNoiseBinding binding) override;
    bool requestedByPeer(const std::string& key) const override;
    bool waitingForPeer(const std::string& key) const override;
    std::optional<transport::PrivateInternetProposal> relayProposalToReview(const std::string& key) const override;
    QCoro::Task<void> receive(transport::PrivateInternetNoiseBinding binding, Bytes bytes) override;
    void sessionClosed(const std::string& contactKey, const SecureSession&) override;
    QCoro::Task<void> close() override;

    InternetLog& m_log;
    transport::PrivateInternetAgreementsSetup setup;
    // This set, waiting and toReview are open for a test to fill, so the peer's side of an
    // agreement can be posed without a message from any peer.
    std::set<std::string> requested;
    std::set<std::string> waiting;
    std::map<std::string, transport::PrivateInternetProposal> toReview;
};

class FakeNip44 final : public transport::Nip44V2 {
public:
    std::size_t maximumEncodedLength() const override;
};

// Checks what each wrap is handed and keeps its secrets, so a test can look
// at them once the wrap is over.
class FakeGiftWrap final : public transport::NostrGiftWrap {
public:
    explicit FakeGiftWrap(InternetLog& log);
    QCoro::Task<NostrEvent> wrap(std::int64_t expiration, std::int64_t now, Bytes parcel,
                                 std::shared_ptr<const transport::NostrWrapSecrets> secrets, Bytes recipientKey,
                                 std::int64_t sealTime, std::int64_t wrapTime) override;

    InternetLog& m_log;
    // Shares ownership of each secrets object instead of copying it, so a test sees the object as
    // it is now: if its owner wiped it after the wrap, the wiped state shows here.
    std::vector<std::shared_ptr<const transport::NostrWrapSecrets>> kept;
    // Noted apart from kept, which shows only the later state: a wipe would hide whether the
    // secrets were there when wrap was called.
    std::vector<bool> handedFilled;
    std::vector<std::array<std::int64_t, 3>> times;
    Bytes lastParcel;
    bool fail = false;

private:
    int m_count = 0;
};

class FakeEventStore final : public transport::PrivateInternetEventStore {
public:
    explicit FakeEventStore(InternetLog& log);
    QCoro::Task<transport::PrivateInternetOutgoing> outgoing(PrivateInternetCheck, std::int64_t expiration,
                                                             Prepare prepare, std::string label,
                                                             PrivateInternetRouteRef) override;
    QCoro::Task<std::optional<std::int64_t>> receivedExpiration(PrivateInternetRouteRef,
                                                                std::string messageId) override;
    QCoro::Task<void> recordDeposit(PrivateInternetRouteRef, std::string label, NostrEvent,
                                    PrivateInternetCheck) override;
    QCoro::Task<bool> publishedMessage(PrivateInternetRouteRef, std::string uniqueId) override;
    // Not a coroutine, since it works inside a transaction the caller holds open. It is const,
    // which is why the set of staged parcels is mutable. That set is plain memory: rolling back
    // the transaction does not by itself take a parcel out again.
    void stageIn(SqlTransaction&, const PrivateInternetRoute&, const PrivateInternetParcel& parcel,
                 const std::string& uniqueId, std::int64_t) const override;
    QCoro::Task<bool> staged(PrivateInternetParcel parcel) override;
    QCoro::Task<void> stage(PrivateInternetRouteRef, PrivateInternetParcel parcel, std::string uniqueId,
                            PrivateInternetCheck) override;
    QCoro::Task<void> finish(PrivateInternetParcel parcel, PrivateInternetCheck) override;
    QCoro::Task<bool> admitted(PrivateInternetParcel parcel) override;
    QCoro::Task<void> close() override;

    InternetLog& m_log;
    std::map<std::string, std::pair<NostrEvent, std::int64_t>> publications;
    // A set tells whether something happened, not how often: depositing the same label twice
    // leaves one entry. Look for repeats in the log instead. The same holds for published,
    // stagedParcels and finished.
    std::set<std::string> deposited;
    std::map<std::string, std::int64_t> received;
    std::set<std::string> published;
    // Staged inside a text's transaction too.
    mutable std::set<std::string> stagedParcels;
    std::set<std::string> finished;
    // Leaves parcels unfinished, as a crash before the mark would.
    bool holdFinish = false;
};

// Logs every publication; with a peer set, carries the parcel to it.
class FakeGateway final : public transport::PrivateInternetGateway {
public:
    FakeGateway(InternetLog& log, transport::PrivateInternetGatewaySetup given);
    QCoro::Task<bool> publish(PrivateInternetRouteRef, NostrEvent event, PrivateInternetCheck current) override;
    void cancelPublicationIfRetired() override;
    void reconcile() override;
    QCoro::Task<void> close() override;

    InternetLog& m_log;
    transport::PrivateInternetGatewaySetup setup;
    // A list, unlike the event store's set of the same name, so a repeated publication shows as a
    // second entry, in order.
    std::vector<NostrEvent> published;
    bool accept = true;
};

// Has no state besides the log, so a test can ask whether and when update was called, but not what
// it worked out.
class FakeReminders final : public transport::PrivateInternetReminders {
public:
    explicit FakeReminders(InternetLog& log);
    void update() override;
    QCoro::Task<void> close() override;
    InternetLog& m_log;
};

// Seals a packet as itself; a packet that begins with 0xff does not open.
class FakePackets final : public transport::PrivateInternetPackets {
public:
    // With padding at 0 a 100-byte packet seals to 100 bytes; with padding at 50 it seals to 150,
    // which lets a test reach a size limit without building a large packet. Since nothing is
    // encrypted, the sealed bytes do not show which identity or profile was used.
    QCoro::Task<Bytes> seal(PeerProfile, std::string, std::shared_ptr<const MeshIdentity>, Bytes packet, PeerProfile,
                            std::string, std::string) override;
    QCoro::Task<Bytes> open(PeerProfile, std::string, std::shared_ptr<const MeshIdentity>, Bytes sealed, std::string,
                            std::string) override;
    transport::PrivateInternetPacketKind type(const Bytes& packet) const override;
    // Bytes the sealing adds.
    std::size_t padding = 0;
};

// Declares no field of its own to hold a secret between storeSecret and readSecret, so do not
// build a test on reading a secret back without adding one.
class MemoryVault final : public DeferredPrekeyStorage {
public:
    QCoro::Task<void> storeSecret(std::string, SecretBytes) override;
    QCoro::Task<std::optional<SecretBytes>> readSecret(std::string) override;
    QCoro::Task<void> remove(std::string) override;
    QCoro::Task<std::string> verifyAvailability() override;
};

class SizedReservation final : public transport::DeferredTextReservation {
public:
    SizedReservation(ProtocolTime expires, Bytes bytes);
    ProtocolTime expiresAt() const override;
    // The reference points into the reservation, so whoever reads the bytes must keep the shared
    // pointer that reserve returned, or copy them first.
    const Bytes& reserved() const override;

private:
    ProtocolTime m_expires;
    Bytes m_bytes;
};

// Reserves texts of a size the test sets (0: the text's own frame, as a
// sealed deferred text would open), valid for a day.
class InternetOutbox : public transport::DeferredTextOutbox {
public:
    // Takes a clock and not a time, so each reservation's day counts from the moment it is made
    // and follows a test's virtual clock. One made at hour 5 expires at hour 29.
    explicit InternetOutbox(ProtocolClockFunction now);
    QCoro::Task<bool> hasAcceptedLot() override;
    QCoro::Task<void> acceptLot(Bytes, transport::DeferredCheck, ValueMap) override;
    // At the default reservedSize of 100 a text reserves 100 bytes whatever its length; at 0 a
    // 37-byte frame reserves those 37 bytes. Use 0 when the reserved bytes must be opened again,
    // since InternetInbox reads an application map out of them.
    QCoro::Task<std::shared_ptr<transport::DeferredTextReservation>> reserve(transport::DeferredCheck,
                                                                             transport::DeferredCheck, ValueMap,
                                                                             std::string, Bytes frame) override;
    QCoro::Task<void> withdraw(std::optional<std::string>) override;
    QCoro::Task<transport::DeferredCheck> captureTextLifetime(std::string) override;
    QCoro::Task<bool> expired(std::string) override;
    QCoro::Task<bool> fileExpired(std::string) override;
    QCoro::Task<void> discardExpired() override;
    QCoro::Task<void> recoverFiles() override;
    QCoro::Task<void> close() override;

    std::size_t reservedSize = 100;

private:
    ProtocolClockFunction m_now;
};

// Opens a deferred text as the application map it carries; a packet seen
// before asks for its receipt again instead.
class InternetInbox final : public transport::DeferredPrekeyInbox {
public:
    std::shared_ptr<transport::DeferredFileInbox> fileInbox() const override;
    QCoro::Task<void> maintain(std::function<bool(const std::string&)>) override;
    QCoro::Task<std::optional<transport::DeferredIssuedLot>> issue(transport::DeferredCheck, ValueMap,
                                                                   std::optional<std::int64_t>) override;
    QCoro::Task<void> confirm(transport::DeferredCheck, std::int64_t, std::string) override;
    // Packets A, B, A lead to accept, accept, repeat: the second A delivers no text, it only has
    // the receipt asked for once more.
    QCoro::Task<std::optional<std::int64_t>> receiveText(Bytes packet, TextAcceptor accept, transport::DeferredCheck,
                                                         Repeater repeat, ValueMap) override;
    QCoro::Task<std::optional<std::int64_t>> receiveFileOffer(Bytes, OfferAcceptor, transport::DeferredCheck,
                                                              std::string, OfferRepeater, ValueMap,
                                                              std::string) override;
    QCoro::Task<void> withdraw(std::string) override;
    QCoro::Task<void> close(bool) override;

    // Lasts as long as the inbox, so a test that wants a second text accepted must send different
    // bytes, clear the set or use a new inbox.
    std::set<std::string> seen;
};

// The message service's deferred side, recording.
class InternetMessages final : public transport::TransportDeferredMessages {
public:
    QCoro::Task<void> onReceiveApplication(std::string peerId, ValueMap map, transport::DeferredCheck,
                                           std::optional<DeferredApplicationAdmission>) override;
    QCoro::Task<void> repeatDeferredTextReceipt(std::string peerId, std::string uniqueId,
                                                transport::DeferredCheck) override;
    // Lists keep order and repeats: a text delivered twice shows as two entries here, while a
    // duplicate that only renews its receipt adds to repeated.
    std::vector<std::pair<std::string, ValueMap>> received;
    std::vector<std::pair<std::string, std::string>> repeated;
};

class UiAttached final : public transport::TransportDiscoveryService {
public:
    bool userInterfaceAttached() const override;
};

// Private internet started over the fakes, next to one mesh contact (Bob).
class PrivateInternetFixture : public PrivateEnvelopeFixture {
protected:
    void SetUp() override;

    // The catalog, agreements and gateway need a setup to be built, so the fixture cannot create
    // them up front as it does the gift wrap, event store and packets.
    void installFactories(transport::PrivateInternetFactories& factories);

    transport::TransportPrivateInternet& internet();
    transport::TransportPrivateInternetDelivery& delivery();

    void start();

    // Starts private internet with the switch on and a route to Bob
    // established at `at`.
    void startWithRoute(ProtocolTime at);

    // Must stay declared ahead of giftWrap and events, whose initializers bind to it. The service
    // belongs to a base fixture and is destroyed later than this log, so it has to be closed by
    // then: a fake it still held would write through a dangling reference.
    InternetLog log;
    std::shared_ptr<InternetMessages> messages = std::make_shared<InternetMessages>();
    std::shared_ptr<InternetOutbox> outbox;
    std::shared_ptr<InternetInbox> inbox = std::make_shared<InternetInbox>();
    // Starts out null, as do outbox, agreements and gateway, so a test may use them only after the
    // setup has filled them.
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

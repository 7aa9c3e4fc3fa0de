/*
 * These fakes replace the parts of private internet delivery, from the route catalog to the relay
 * gateway, and stand behind the real transport service. PrivateInternetFixture installs them
 * through factories before the service is built, and startWithRoute then switches the feature on
 * and plants a route to Bob. Most of them write to one shared InternetLog, so a test can check the
 * order of steps across parts. Their answers come from public tables and flags, which can be
 * changed between steps.
 */
#include "ulvoxen_app/transport_service/testing/private_internet_fakes.h"

#include <algorithm>
#include <chrono>
#include <span>

#include "ulvox_protocol/private_internet/nostr_gift_wrap.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::test {

void InternetLog::add(std::string call) { calls.push_back(std::move(call)); }

// rfind with position 0 matches only at the start of a call. So "withdraw:" counts the agreements'
// entries but not "catalog.withdraw:", and "borrow:" counts loans of both kinds.
int InternetLog::count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(
        calls.begin(), calls.end(), [&prefix](const std::string& call) { return call.rfind(prefix, 0) == 0; }));
}

FakeRouteCatalog::FakeRouteCatalog(InternetLog& log, transport::PrivateInternetCatalogSetup given)
    : m_log(log), setup(std::move(given)) {}

// Loads nothing: routes are there only once a test puts them into the table.
QCoro::Task<void> FakeRouteCatalog::restore() {
    m_log.add("catalog.restore");
    co_return;
}

QCoro::Task<void> FakeRouteCatalog::close() {
    m_log.add("catalog.close");
    // From here active() answers null and owns() false, though the table keeps its routes.
    open = false;
    co_return;
}

PrivateInternetRouteRef FakeRouteCatalog::active(const std::string& contactKey) const {
    const auto found = routes.find(contactKey);
    // The condition groups as "not found or closed", and either one gives null.
    return found == routes.end() || !open ? nullptr : found->second;
}

bool FakeRouteCatalog::owns(const PrivateInternetRouteRef& route) const {
    // Compares pointers, not contents: once a contact's route is replaced, the old object is no
    // longer owned even if its fields are equal. The null check has to precede the use of
    // contactKey, and the setup has the last word on whether the contact is current.
    return open && route && active(route->contactKey) == route && setup.contactCurrent(route->contactKey);
}

// The defaults come first and the configured relay last; a relay named in both appears twice.
std::vector<std::string> FakeRouteCatalog::offeredRelays() const {
    std::vector<std::string> relays = setup.defaultRelays;
    if (const auto configured = setup.configuredRelay()) relays.push_back(*configured);
    return relays;
}

std::vector<std::string> FakeRouteCatalog::contactsOffering(const std::string& relay) const {
    std::vector<std::string> keys;
    for (const auto& [key, route] : routes) {
        // Only this device's own relays count, not those of the peer's side.
        if (std::find(route->own.relays.begin(), route->own.relays.end(), relay) != route->own.relays.end())
            keys.push_back(key);
    }
    return keys;
}

QCoro::Task<void> FakeRouteCatalog::withdraw(std::string contactKey) {
    m_log.add("catalog.withdraw:" + contactKey);
    // An unknown contact is no error: the call is logged and nothing is erased.
    routes.erase(contactKey);
    co_return;
}

QCoro::Task<std::optional<SecretBytes>> FakeRouteCatalog::borrowKey(PrivateInternetRouteRef, PrivateInternetCheck,
                                                  bool receiving) {
    // Logged before the loan is decided, so a refused loan is counted too. The author's and the
    // receiving key are told apart only in the log, as the bytes are the same.
    m_log.add(std::string("borrow:") + (receiving ? "receiving" : "author"));
    if (!lendKeys) co_return std::nullopt;
    // 32 bytes that are not all zero, the form that FakeGiftWrap counts as a filled secret.
    co_return SecretBytes(Bytes(32, 0x42));
}

FakeAgreements::FakeAgreements(InternetLog& log, transport::PrivateInternetAgreementsSetup given)
    : m_log(log), setup(std::move(given)) {}

// The setup has to carry a catalog, since it is dereferenced without a check.
transport::PrivateInternetRouteCatalog& FakeAgreements::catalog() const { return *setup.catalog; }

QCoro::Task<void> FakeAgreements::request(transport::PrivateInternetNoiseBinding binding, PrivateInternetCheck,
                          std::optional<std::string> proposalId) {
    // A request without a proposal ends in "none", as in "request:k1:none".
    m_log.add("request:" + binding.contactKey + ":" + proposalId.value_or("none"));
    co_return;
}

// Leaves two entries, "withdraw:k1" and then "catalog.withdraw:k1".
QCoro::Task<void> FakeAgreements::withdraw(std::string contactKey) {
    m_log.add("withdraw:" + contactKey);
    auto withdrawing = setup.catalog->withdraw(contactKey);
    co_await withdrawing;
    // Called after the catalog has dropped the route, so whoever reacts to the change no longer
    // finds it active.
    setup.changed();
}

QCoro::Task<void> FakeAgreements::sendWithdrawals(transport::PrivateInternetNoiseBinding binding) {
    m_log.add("sendWithdrawals:" + binding.contactKey);
    co_return;
}

bool FakeAgreements::requestedByPeer(const std::string& key) const { return requested.contains(key); }

bool FakeAgreements::waitingForPeer(const std::string& key) const { return waiting.contains(key); }

std::optional<transport::PrivateInternetProposal> FakeAgreements::relayProposalToReview(const std::string& key) const {
    const auto found = toReview.find(key);
    if (found == toReview.end()) return std::nullopt;
    return found->second;
}

QCoro::Task<void> FakeAgreements::receive(transport::PrivateInternetNoiseBinding binding, Bytes bytes) {
    // Only the length of the bytes is logged, so "receive:k1:12" stands for a message of 12 bytes.
    m_log.add("receive:" + binding.contactKey + ":" + std::to_string(bytes.size()));
    co_return;
}

void FakeAgreements::sessionClosed(const std::string& contactKey, const SecureSession&) {
    m_log.add("sessionClosed:" + contactKey);
}

QCoro::Task<void> FakeAgreements::close() {
    m_log.add("agreements.close");
    co_return;
}

std::size_t FakeNip44::maximumEncodedLength() const { return 65536; }

FakeGiftWrap::FakeGiftWrap(InternetLog& log) : m_log(log) {}

QCoro::Task<NostrEvent> FakeGiftWrap::wrap(std::int64_t expiration, std::int64_t now, Bytes parcel,
                             std::shared_ptr<const transport::NostrWrapSecrets> secrets, Bytes recipientKey,
                             std::int64_t sealTime, std::int64_t wrapTime) {
    // Sharing ownership lets a test look at the secrets after the caller has let go of them, and
    // see what became of them.
    kept.push_back(secrets);
    // Filled means exactly 32 bytes with at least one that is not zero; a missing or cleared
    // secret fails this.
    const auto filled = [](const SecretBytes& secret) {
        const ByteView bytes = secret.view();
        return bytes.size() == 32 && std::any_of(bytes.begin(), bytes.end(), [](auto b) { return b != 0; });
    };
    // Judged now, at the time of the call, because the kept pointer shows only the later state of
    // the secrets.
    handedFilled.push_back(filled(secrets->oneTimeKey) && filled(secrets->sealNonce) &&
                           filled(secrets->sealSignature) && filled(secrets->wrapNonce) &&
                           filled(secrets->wrapSignature) && filled(secrets->authorKey));
    times.push_back({now, sealTime, wrapTime});
    m_log.add("wrap:" + std::to_string(parcel.size()));
    // The secrets, times and log entry of a failed wrap are already recorded, but lastParcel and
    // the count stay as they were.
    if (fail) throw FormatError("Nostr parcel exceeds its limit");
    // An unsigned kind 1059 event under a fixed one-time key, addressed and
    // timed as a wrap is; the count keeps every wrap's id its own.
    const Bytes oneTimePublic(32, 0x11);
    NostrEvent event = NostrEvent::unsignedEvent(
        oneTimePublic, "wrap-" + std::to_string(++m_count), wrapTime, private_internet::kGiftWrapKind,
        {{"p", hexEncode(recipientKey)}, {"expiration", std::to_string(expiration)}});
    // Moved only here, after the size has been logged.
    lastParcel = std::move(parcel);
    co_return event;
}

FakeEventStore::FakeEventStore(InternetLog& log) : m_log(log) {}

// One label keeps one event. With label "m1" and expiration 100, the first call prepares e1 and
// answers not deposited; a repeat gives e1 again without preparing, and says deposited once
// recordDeposit has run. A repeat with expiration 200 throws.
QCoro::Task<transport::PrivateInternetOutgoing> FakeEventStore::outgoing(PrivateInternetCheck, std::int64_t expiration,
                                                         Prepare prepare, std::string label,
                                                         PrivateInternetRouteRef) {
    m_log.add("outgoing:" + label);
    auto found = publications.find(label);
    if (found != publications.end()) {
        if (found->second.second != expiration) throw FeatureAdmissionCancelled();
        transport::PrivateInternetOutgoing answer{deposited.contains(label), found->second.first};
        co_return answer;
    }
    auto preparing = prepare();
    NostrEvent event = co_await preparing;
    // Stored only after the preparation succeeded, so a failed one leaves the label free for
    // another try.
    publications.emplace(label, std::make_pair(event, expiration));
    transport::PrivateInternetOutgoing answer{false, event};
    co_return answer;
}

QCoro::Task<std::optional<std::int64_t>> FakeEventStore::receivedExpiration(PrivateInternetRouteRef,
                                                            std::string messageId) {
    const auto found = received.find(messageId);
    std::optional<std::int64_t> answer;
    if (found != received.end()) answer = found->second;
    co_return answer;
}

// Marks the label only, and does not require that outgoing() knows it.
QCoro::Task<void> FakeEventStore::recordDeposit(PrivateInternetRouteRef, std::string label, NostrEvent,
                                PrivateInternetCheck) {
    m_log.add("deposit:" + label);
    deposited.insert(label);
    co_return;
}

QCoro::Task<bool> FakeEventStore::publishedMessage(PrivateInternetRouteRef, std::string uniqueId) {
    co_return published.contains(uniqueId);
}

QCoro::Task<bool> FakeEventStore::staged(PrivateInternetParcel parcel) {
    // A parcel counts as staged from stage() until finish(), so the two sets together give its
    // state.
    co_return stagedParcels.contains(parcel.eventId) && !finished.contains(parcel.eventId);
}

// The transaction is not used: the parcel goes into a set in memory and stays there even if the
// caller rolls back. The log entry has the same form as that of stage(), so a count covers both.
void FakeEventStore::stageIn(SqlTransaction&, const PrivateInternetRoute&, const PrivateInternetParcel& parcel,
                             const std::string& uniqueId, std::int64_t) const {
    m_log.add("stage:" + parcel.eventId + ":" + uniqueId);
    stagedParcels.insert(parcel.eventId);
}

QCoro::Task<void> FakeEventStore::stage(PrivateInternetRouteRef, PrivateInternetParcel parcel, std::string uniqueId,
                        PrivateInternetCheck) {
    m_log.add("stage:" + parcel.eventId + ":" + uniqueId);
    stagedParcels.insert(parcel.eventId);
    co_return;
}

QCoro::Task<void> FakeEventStore::finish(PrivateInternetParcel parcel, PrivateInternetCheck) {
    m_log.add("finish:" + parcel.eventId);
    // With holdFinish the call is logged, but the parcel stays staged and is not admitted, as if
    // the step had not taken effect.
    if (!holdFinish) finished.insert(parcel.eventId);
    co_return;
}

QCoro::Task<bool> FakeEventStore::admitted(PrivateInternetParcel parcel) { co_return finished.contains(parcel.eventId); }

QCoro::Task<void> FakeEventStore::close() {
    m_log.add("events.close");
    co_return;
}

FakeGateway::FakeGateway(InternetLog& log, transport::PrivateInternetGatewaySetup given) : m_log(log), setup(std::move(given)) {}

QCoro::Task<bool> FakeGateway::publish(PrivateInternetRouteRef, NostrEvent event, PrivateInternetCheck current) {
    m_log.add("publish:" + event.id());
    // Every attempt is logged, but only an accepted one enters `published`. The caller's check is
    // not asked when `accept` is false.
    if (!accept || !current()) co_return false;
    published.push_back(event);
    co_return true;
}

void FakeGateway::cancelPublicationIfRetired() { m_log.add("gateway.retire"); }

void FakeGateway::reconcile() { m_log.add("gateway.reconcile"); }

QCoro::Task<void> FakeGateway::close() {
    m_log.add("gateway.close");
    co_return;
}

FakeReminders::FakeReminders(InternetLog& log) : m_log(log) {}

void FakeReminders::update() { m_log.add("reminders.update"); }

QCoro::Task<void> FakeReminders::close() {
    m_log.add("reminders.close");
    co_return;
}

// Nothing is encrypted: the packet stays readable at the front and zeros follow. With padding 6, a
// packet of 10 bytes becomes 16, so sizes grow as a test chooses.
QCoro::Task<Bytes> FakePackets::seal(PeerProfile, std::string, std::shared_ptr<const MeshIdentity>, Bytes packet, PeerProfile,
                        std::string, std::string) {
    Bytes sealed = std::move(packet);
    sealed.resize(sealed.size() + padding, 0);
    co_return sealed;
}

QCoro::Task<Bytes> FakePackets::open(PeerProfile, std::string, std::shared_ptr<const MeshIdentity>, Bytes sealed, std::string,
                        std::string) {
    // A first byte of 0xff plays a packet that fails authentication. Anything else comes back as
    // it is, padding included, and an empty packet stays empty.
    if (!sealed.empty() && sealed.front() == 0xff) throw AuthenticationError();
    co_return sealed;
}

// Only a frame whose type is the text "ack" is a receipt. A frame without a type, or one that does
// not decode, counts as text and raises no error.
transport::PrivateInternetPacketKind FakePackets::type(const Bytes& packet) const {
    try {
        const ValueMap map = decodeApplicationFrame(packet);
        const std::string* kind = map.get("type").text();
        if (kind != nullptr && *kind == "ack") return transport::PrivateInternetPacketKind::receipt;
    } catch (const Error&) {
    }
    return transport::PrivateInternetPacketKind::text;
}

// Keeps nothing: a secret that was stored reads back as absent, while the availability check still
// succeeds.
QCoro::Task<void> MemoryVault::storeSecret(std::string, SecretBytes) { co_return; }

QCoro::Task<std::optional<SecretBytes>> MemoryVault::readSecret(std::string) { co_return std::nullopt; }

QCoro::Task<void> MemoryVault::remove(std::string) { co_return; }

QCoro::Task<std::string> MemoryVault::verifyAvailability() { co_return std::string("vault-1"); }

SizedReservation::SizedReservation(ProtocolTime expires, Bytes bytes) : m_expires(expires), m_bytes(std::move(bytes)) {}

ProtocolTime SizedReservation::expiresAt() const { return m_expires; }

const Bytes& SizedReservation::reserved() const { return m_bytes; }

InternetOutbox::InternetOutbox(ProtocolClockFunction now) : m_now(std::move(now)) {}

// There is always a lot to send from, so a test need not bring one in through acceptLot.
QCoro::Task<bool> InternetOutbox::hasAcceptedLot() { co_return true; }

QCoro::Task<void> InternetOutbox::acceptLot(Bytes, transport::DeferredCheck, ValueMap) { co_return; }

QCoro::Task<std::shared_ptr<transport::DeferredTextReservation>> InternetOutbox::reserve(transport::DeferredCheck,
                                                                         transport::DeferredCheck, ValueMap,
                                                                         std::string, Bytes frame) {
    // With reservedSize 0 the frame itself is reserved; any other value gives a block of that
    // size, so a test can try size limits without building a long message.
    Bytes reserved = reservedSize == 0 ? std::move(frame) : Bytes(reservedSize, 0x54);
    std::shared_ptr<transport::DeferredTextReservation> reservation =
        std::make_shared<SizedReservation>(m_now() + std::chrono::hours(24), std::move(reserved));
    co_return reservation;
}

QCoro::Task<void> InternetOutbox::withdraw(std::optional<std::string>) { co_return; }

QCoro::Task<transport::DeferredCheck> InternetOutbox::captureTextLifetime(std::string) {
    // The captured lifetime never ends, so a text is not dropped on its account.
    co_return transport::DeferredCheck([] { return true; });
}

QCoro::Task<bool> InternetOutbox::expired(std::string) { co_return false; }

QCoro::Task<bool> InternetOutbox::fileExpired(std::string) { co_return false; }

QCoro::Task<void> InternetOutbox::discardExpired() { co_return; }

QCoro::Task<void> InternetOutbox::recoverFiles() { co_return; }

QCoro::Task<void> InternetOutbox::close() { co_return; }

// There is no inbox for files, and callers get null.
std::shared_ptr<transport::DeferredFileInbox> InternetInbox::fileInbox() const { return nullptr; }

QCoro::Task<void> InternetInbox::maintain(std::function<bool(const std::string&)>) { co_return; }

QCoro::Task<std::optional<transport::DeferredIssuedLot>> InternetInbox::issue(transport::DeferredCheck, ValueMap,
                                                               std::optional<std::int64_t>) {
    co_return std::nullopt;
}

QCoro::Task<void> InternetInbox::confirm(transport::DeferredCheck, std::int64_t, std::string) { co_return; }

// The first packet with a given uniqueId goes to `accept`, a later one to `repeat`. The frame has
// to hold a payload map with a text uniqueId, as neither is checked. The id is copied out first
// because the map is moved into the acceptor.
QCoro::Task<std::optional<std::int64_t>> InternetInbox::receiveText(Bytes packet, TextAcceptor accept, transport::DeferredCheck,
                                                     Repeater repeat, ValueMap) {
    ValueMap map = decodeApplicationFrame(packet);
    const std::string uniqueId = *map.get("payload").map()->get("uniqueId").text();
    if (seen.contains(uniqueId)) {
        auto repeating = repeat(uniqueId);
        co_await repeating;
    } else {
        // Noted before the acceptor runs, so a packet whose acceptance failed is treated as a
        // repeat when it comes again.
        seen.insert(uniqueId);
        DeferredApplicationAdmission admission;
        admission.uniqueId = uniqueId;
        auto accepting = accept(std::move(map), std::move(admission));
        co_await accepting;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<std::int64_t>> InternetInbox::receiveFileOffer(Bytes, OfferAcceptor, transport::DeferredCheck,
                                                          std::string, OfferRepeater, ValueMap,
                                                          std::string) {
    co_return std::nullopt;
}

QCoro::Task<void> InternetInbox::withdraw(std::string) { co_return; }

QCoro::Task<void> InternetInbox::close(bool) { co_return; }

QCoro::Task<void> InternetMessages::onReceiveApplication(std::string peerId, ValueMap map, transport::DeferredCheck,
                                       std::optional<DeferredApplicationAdmission> admission) {
    // Recorded before the admission runs, so the message is listed even if the commit step throws.
    received.emplace_back(std::move(peerId), std::move(map));
    // The admission's steps run inside the stored text's transaction.
    if (admission && admission->commit) {
        // A database of its own in memory, just to give the admission a real transaction. It is
        // gone after the block, so the admission's effects show in the fakes and not in stored
        // rows.
        const std::unique_ptr<SqlDatabase> database = SqlDatabase::open(":memory:");
        SqlTransaction transaction(*database);
        admission->commit(transaction);
        transaction.commit();
    }
    co_return;
}

QCoro::Task<void> InternetMessages::repeatDeferredTextReceipt(std::string peerId, std::string uniqueId,
                                            transport::DeferredCheck) {
    repeated.emplace_back(std::move(peerId), std::move(uniqueId));
    co_return;
}

bool UiAttached::userInterfaceAttached() const { return true; }

// The hook has to be in place before the base SetUp builds the service, and the lookup of Bob's
// key can only come after it.
void PrivateInternetFixture::SetUp() {
    deferredVault = std::make_shared<MemoryVault>();
    internetCurve = std::make_shared<transport::NativeCurve>();
    tuneDependencies = [this](transport::TransportDependencies& dependencies) {
        dependencies.discovery = std::make_shared<UiAttached>();
        dependencies.deferredMessages = messages;
        dependencies.random = [this](std::span<std::uint8_t> bytes) {
            // Setting the lowest bit keeps every byte odd and so never zero, even when the counter
            // passes 255. The run is repeatable: 1, 3, 3, 5, 5, 7. Secrets drawn from it therefore
            // pass the filled check of FakeGiftWrap.
            for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(++randomCounter | 1);
        };
        dependencies.deferredStores.textOutbox = [this](ProtocolClockFunction now, auto, auto) {
            // Made anew on each call, with `outbox` naming the latest, whereas the inbox below is
            // the same object each time.
            outbox = std::make_shared<InternetOutbox>(std::move(now));
            return outbox;
        };
        dependencies.deferredStores.prekeyInbox = [this](auto, auto, auto, auto&) { return inbox; };
        installFactories(dependencies.privateInternet);
    };
    PrivateEnvelopeFixture::SetUp();
    settle();
    service->setUiForeground(true);
    // Needs Bob among the known identities already, since the result of find() is dereferenced
    // directly.
    bobKey = *service->contactState().knownIdentities.value().find(bobId());
}

// The catalog, agreements and gateway are made when the service asks, because they need the setup
// it passes, and the fixture's members then point to the latest ones. The gift wrap, event store
// and packets are the fixture's own objects, so a test can adjust them before start().
void PrivateInternetFixture::installFactories(transport::PrivateInternetFactories& factories) {
    factories.routeCatalog = [this](transport::PrivateInternetCatalogSetup setup) {
        catalog = std::make_shared<FakeRouteCatalog>(log, std::move(setup));
        return catalog;
    };
    factories.agreements = [this](transport::PrivateInternetAgreementsSetup setup) {
        agreements = std::make_shared<FakeAgreements>(log, std::move(setup));
        return agreements;
    };
    factories.nip44 = [](std::shared_ptr<transport::NativeCurve>) { return std::make_shared<FakeNip44>(); };
    factories.giftWrap = [this](auto, auto, std::size_t) { return giftWrap; };
    factories.eventStore = [this](transport::PrivateInternetEventStoreSetup) { return events; };
    factories.gateway = [this](transport::PrivateInternetGatewaySetup setup) {
        // Thrown before the assignment, so `gateway` keeps its earlier value when the creation
        // fails.
        if (gatewayFails) throw StateError("Relay gateway unavailable");
        gateway = std::make_shared<FakeGateway>(log, std::move(setup));
        return gateway;
    };
    factories.reminders = [this](transport::PrivateInternetRemindersSetup) {
        return std::make_shared<FakeReminders>(log);
    };
    factories.packets = packets;
}

transport::TransportPrivateInternet& PrivateInternetFixture::internet() { return service->privateInternet(); }

transport::TransportPrivateInternetDelivery& PrivateInternetFixture::delivery() { return service->privateInternetDelivery(); }

void PrivateInternetFixture::start() {
    internet().startPrivateInternet();
    settle();
}

// The switch is stored and reloaded before the start, so that the service finds it on. The route
// is planted directly in the catalog, without any agreement between the devices.
void PrivateInternetFixture::startWithRoute(ProtocolTime at) {
    preferences->stored[transport::kPrivateInternetSwitchKey] = true;
    run(preferences->reload());
    start();
    // Checked before the catalog is touched; on failure only this method returns, so bobRoute
    // stays unset.
    ASSERT_TRUE(service->privateInternetEnabled());
    auto route = std::make_shared<PrivateInternetRoute>();
    // Has to equal the key used in the table below, because owns() looks the route up again by its
    // contactKey.
    route->contactKey = bobKey;
    route->own = {"own-1", {"wss://relay.damus.io"}, std::string(64, 'a'), std::string(64, 'b')};
    route->peer = {"peer-1", {"wss://relay.example.org"}, std::string(64, 'c'), std::string(64, 'd')};
    route->establishedAt = at;
    catalog->routes[bobKey] = route;
    // The same object as in the catalog, so owns(bobRoute) holds until a test replaces or
    // withdraws the route.
    bobRoute = route;
}

}  // namespace ulvox::test

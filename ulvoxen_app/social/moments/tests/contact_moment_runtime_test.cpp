// The moment runtime of one account over the real sociable runtime and
// journal, with a transport that records what the runtime asks of it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/social/moments/contact_moment_reading.h"
#include "ulvoxen_app/social/moments/contact_moment_runtime.h"
#include "ulvoxen_app/social/moments/moment_audience_selection.h"
#include "ulvoxen_app/social/moments/moment_draft_text.h"
#include "ulvoxen_app/social/profile/testing/social_graph_fixture.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"
#include "ulvoxen_app/social/profile/social_profile_runtime.h"
#include "ulvoxen_app/social/profile/social_record_store.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::moments_test {

using test::awaitResult;
using test::expectTaskError;
using test::kSocialAccount;
using test::runTask;
using test::SocialGraphTest;
namespace {

using namespace std::chrono_literals;
using transport::ContactMomentAuthor;
using transport::ContactMomentPort;
using transport::ContactMomentReceipt;

// A peer as the fakes see it. The flags are independent: connected decides whether connectedPort()
// gives a port, preparable whether an author can be prepared and is still owned, and blocked is
// what the directory reports.
struct Contact {
    // The full identity and not just its public keys, so that a test can sign packets as this
    // contact.
    MeshIdentity identity = MeshIdentity::create();
    PeerProfile profile;
    bool connected = false;
    bool preparable = true;
    bool blocked = false;
};

// Records sends and wake-ups in memory and carries nothing. Its state is public: tests flip the
// flags or replace the hooks between steps, and the methods read them at the moment of the call.
class FakeMomentTransport final : public ContactMomentTransport {
public:
    std::function<QCoro::Task<void>()> attach(Endpoint attached) override {
        // One endpoint at a time. The returned function empties the slot, after which attach()
        // works again.
        if (endpoint) throw StateError(transport::kMomentEndpointUnavailable);
        endpoint = attached;
        // Holds a bare pointer to the transport, which must outlive the returned function.
        return [this]() -> QCoro::Task<void> {
            endpoint.reset();
            co_return;
        };
    }
    // An unknown or unconnected contact is an ordinary "none", not an error.
    std::optional<ContactMomentPort> connectedPort(const Endpoint&, const std::string& contactId) override {
        const auto found = contacts.find(contactId);
        if (found == contacts.end() || !found->second.connected) return std::nullopt;
        return portFor(contactId);
    }
    // Doesn't look at connected, so tests can take a port directly for a synchronisation or a
    // receipt. An unknown id throws std::out_of_range from at().
    ContactMomentPort portFor(const std::string& contactId) {
        ContactMomentPort port;
        port.contactId = contactId;
        port.localProfile = local;
        port.contactProfile = contacts.at(contactId).profile;
        // The port itself stays current, so a send is cancelled here only through its guard or its
        // lifetime.
        port.current = [] { return true; };
        // The address of this object is the port's identity; the number in it is not read.
        auto handle = std::make_shared<int>(0);
        owned.insert(handle.get());
        port.handle = handle;
        // Keeps the handle alive as long as the transport. If it were freed, a later handle could
        // get the same address and pass for an owned one.
        handles.push_back(handle);
        port.send = [this, contactId](SignedMoment moment, MomentSendLifetime::Lifetime lifetime,
                                      std::function<bool()> guard) -> QCoro::Task<void> {
            // Counted before the gate, so a test can tell that a send has begun while it is still
            // held.
            ++sending;
            if (sendGate) co_await *sendGate;
            // Asked after the gate and not before it: a send cancelled while it waited must throw
            // and leave nothing in sent.
            if (!guard() || lifetime() <= 0us) throw MomentOperationCancelled();
            sent.emplace_back(contactId, moment);
        };
        return port;
    }
    // Yields no port. It notes whom the runtime wanted to reach, and only if that is still wanted
    // when asked.
    QCoro::Task<std::optional<ContactMomentPort>> preparePort(Endpoint, std::string contactId,
                                                              std::function<bool()> stillWanted) override {
        if (stillWanted()) woken.push_back(contactId);
        co_return std::nullopt;
    }
    bool ownsPort(const Endpoint&, const ContactMomentPort& port) const override {
        return owned.contains(port.handle.get());
    }
    std::optional<ContactMomentAuthor> prepareAuthor(const Endpoint&, const std::string& contactId,
                                                     std::function<bool()> guard) override {
        // A refusing guard is a cancellation and throws, while a contact that can't be prepared is
        // answered with none.
        if (!guard()) throw MomentOperationCancelled();
        const auto found = contacts.find(contactId);
        if (found == contacts.end() || !found->second.preparable) return std::nullopt;
        ContactMomentAuthor author;
        author.contactId = contactId;
        author.localProfile = local;
        author.contactProfile = found->second.profile;
        author.current = [] { return true; };
        // Both closures take a copy of this audience, so an author signs for its one contact
        // whatever the caller passes.
        const auto audience = MomentAudience::contact(contactId);
        author.publish = [this, audience](std::string id, std::string text,
                                          std::function<bool()> check) -> QCoro::Task<SignedMoment> {
            ++signatures;
            auto signedMoment = SignedMoment::publish(audience, local, check, *identity, text, id);
            // Runs before the packet is handed back, which lets a test change the database between
            // signing and the caller's next step.
            if (afterSigning) afterSigning(audience.id, signedMoment);
            co_return signedMoment;
        };
        author.withdraw = [this, audience](SignedMoment moment,
                                           std::function<bool()> check) -> QCoro::Task<SignedMoment> {
            ++signatures;
            co_return SignedMoment::withdraw(audience, local, check, *identity, moment);
        };
        auto handle = std::make_shared<std::string>(contactId);
        // Only keeps the handle alive; ownsAuthor() goes by the contact's state and not by this
        // list.
        authorHandles.push_back(handle);
        author.handle = handle;
        return author;
    }
    // Reads preparable at the time of the call, so clearing the flag also revokes authors handed
    // out earlier.
    bool ownsAuthor(const Endpoint&, const ContactMomentAuthor& author) const override {
        const auto found = contacts.find(author.contactId);
        return found != contacts.end() && found->second.preparable;
    }
    // Uses the same set as ownsPort(), so a receipt counts as owned when it carries the handle of
    // a port from portFor().
    bool ownsReceipt(const ContactMomentReceipt& receipt) const override {
        return owned.contains(receipt.handle.get());
    }
    std::chrono::microseconds remaining(const ContactMomentReceipt&) const override { return receiptLifetime; }
    std::vector<std::string> connectedDevices() const override {
        std::vector<std::string> ids;
        for (const auto& [id, contact] : contacts) {
            if (contact.connected) ids.push_back(id);
        }
        return ids;
    }
    // Has room for one observer: a second registration replaces the first, and either returned
    // function clears the slot.
    std::function<void()> observeDeviceReady(std::function<void(const std::string&)> ready) override {
        deviceReady = std::move(ready);
        return [this] { deviceReady = {}; };
    }

    // Not owned. SetUp() points it at the fixture's identity before anything signs or asks for the
    // own id.
    const MeshIdentity* identity = nullptr;
    PeerProfile local;
    std::map<std::string, Contact> contacts;
    // Set by attach(). Tests call it the way a network event would.
    Endpoint endpoint;
    // Nothing is ever taken out, so a port's handle stays owned for the life of the transport.
    std::set<const void*> owned;
    std::vector<std::shared_ptr<int>> handles;
    std::vector<std::shared_ptr<std::string>> authorHandles;
    std::vector<std::pair<std::string, SignedMoment>> sent;
    std::vector<std::string> woken;
    // While this holds an unfinished result, each send waits on it after being counted.
    std::optional<SharedResult<void>> sendGate;
    std::function<void(const std::string&)> deviceReady;
    std::function<void(const std::string& contactId, const SignedMoment& moment)> afterSigning;
    std::chrono::microseconds receiptLifetime = 1h;
    // Publications and withdrawals together, counted when signing is asked for.
    int signatures = 0;
    // Sends begun, including those cancelled later; sent holds those that passed the guard.
    int sending = 0;
};

// Every known contact eligible unless the test blocks it.
class FakeDirectory final : public MomentContactDirectory {
public:
    // Looks into the transport's contacts on each call, so a flag or key changed by a test shows
    // at once.
    explicit FakeDirectory(FakeMomentTransport& transport) : m_transport(transport) {}
    std::vector<PeerProfile> knownContacts() const override {
        std::vector<PeerProfile> out;
        for (const auto& [id, contact] : m_transport.contacts) out.push_back(contact.profile);
        return out;
    }
    // Computed from the present keys, so giving a contact a new identity changes the answer.
    std::optional<std::string> identityFingerprint(const std::string& id) const override {
        return momentProfileFingerprint(m_transport.contacts.at(id).profile.identity);
    }
    // The same value for every contact at every time, so no test sees a change of access through
    // it.
    transport::FindingAccessRevision accessRevision(const std::string&) const override { return {}; }
    bool hasConversationConsent(const std::string&) const override { return true; }
    bool isBlocked(const std::string& id) const override { return m_transport.contacts.at(id).blocked; }
    bool showsProfile(const std::string&) const override { return true; }
    bool isHidden(const std::string&) const override { return false; }
    bool termsAccepted() const override { return true; }
    QCoro::Task<void> block(std::string id) override {
        // Set before the signal, so that listeners asking isBlocked() already get the new answer.
        m_transport.contacts.at(id).blocked = true;
        Q_EMIT changed();
        co_return;
    }
    std::string ownIdentityId() const override { return m_transport.identity->id(); }

private:
    FakeMomentTransport& m_transport;
};

// Builds the account, three contacts and the services a moment runtime needs, each on top of the
// one before. The contacts start unconnected, preparable and not blocked; a test changes what it
// needs.
class ContactMomentRuntimeTest : public SocialGraphTest {
protected:
    void SetUp() override {
        moments->identity = &own;
        moments->local.id = kSocialAccount.toStdString();
        moments->local.identity = own.publicKeys();
        for (const char* name : {"alice", "bob", "carol"}) {
            Contact contact;
            contact.profile.id = std::string(name) + "-device";
            contact.profile.name = name;
            contact.profile.identity = contact.identity.publicKeys();
            // emplace() takes both arguments by reference, and the pair builds its key first, so
            // the id is copied before the contact is moved from.
            moments->contacts.emplace(contact.profile.id, std::move(contact));
        }
        // A database in memory whose two clocks both read the fixture's clock, so time stands
        // still until a test moves it.
        database = services.registerService(std::make_shared<DatabaseService>(
            HistoryDatabaseOptions{.configure = {}, .path = ":memory:"}, [this] { return clock; },
            [this] { return clock; }));
        runTask(database->open());
        repository = services.registerService(std::make_shared<MessageRepository>(services));
        buildGraph(30);
        auto records = std::make_shared<FeatureSocialRecordStore>(std::make_shared<FeatureStore>(*database));
        const auto report = [this](const std::string& text) { errors.push_back(text); };
        profile = services.registerService(
            std::make_shared<SocialProfileRuntime>(access, login, report, nullptr, services, records, transport));
        // Each runtime is awaited before the next one is built on it.
        runTask(awaitResult(profile->ready()));
        sociable = services.registerService(
            std::make_shared<SociableRuntime>(access, login, report, profile, services, records));
        runTask(awaitResult(sociable->ready()));
        ASSERT_TRUE(runTask(awaitResult(sociable->mode()->setEnabled(true, action()))));
        // Gets the fake moment transport, while the profile runtime above uses the base fixture's
        // own transport.
        runtime = services.registerService(
            std::make_shared<ContactMomentRuntime>(repository, report, services, sociable, moments));
        run(runtime->ready());
    }

    // Builds a plan through a real selection. An id that is no candidate is left out silently, and
    // if nothing gets selected the result is null. The selection ends with this call, so the plan
    // has to hold without it.
    std::shared_ptr<MomentAudiencePlan> planFor(const std::vector<std::string>& ids) {
        MomentAudienceSelection selection(sociable, directory);
        for (const auto& choice : selection.candidates()) {
            if (std::find(ids.begin(), ids.end(), choice->audience().id) != ids.end()) selection.toggle(choice);
        }
        return selection.confirm();
    }
    // False means that the runtime refused to start; a publication that started and failed throws
    // instead.
    bool publish(const std::vector<std::string>& ids, const std::string& text = "Hello") {
        return run(runtime->publish(action(), planFor(ids), MomentDraftText::prepare(text)));
    }
    // Reads the first page only, at most 50 records, which is enough for tests that publish to
    // three contacts.
    std::vector<StoredMoment> outgoing() { return run(runtime->store()->outgoingPage(std::nullopt)).items; }
    void receiveFrom(const std::string& id, const std::string& text, int n) {
        auto& contact = moments->contacts.at(id);
        // Pads to 24 characters: 7 gives "received7" and fifteen x, 100 gives "received100" and
        // thirteen. An int adds at most 11 characters to the 8 of the prefix, so the subtraction
        // can't go below zero.
        std::string uid = "received" + std::to_string(n);
        uid += std::string(24 - uid.size(), 'x');
        // Signed with the contact's own identity and addressed to this account, so the runtime
        // gets a genuine packet.
        const auto packet = SignedMoment::publish(
            MomentAudience::contact(kSocialAccount.toStdString()), contact.profile, [] { return true; },
            contact.identity, text, uid);
        // Must come before the receipt: portFor() appends the handle that handles.back() picks up,
        // and ownsReceipt() looks for it.
        auto port = moments->portFor(id);
        ContactMomentReceipt receipt{port, packet, nullptr, nullptr, moments->handles.back(), {}};
        run(moments->endpoint->receive(receipt));
    }
    // Waits for the first load, so that items() can be read straight away.
    std::shared_ptr<ContactMomentReading> readingOf(const std::string& id) {
        auto reading = ContactMomentReading::create(runtime, directory, id);
        run(awaitResult(reading->ready()));
        return reading;
    }
    // Writes the record a publication would write for one contact, as if an
    // earlier attempt had landed it.
    void storeAsPublished(const std::string& contactId, const SignedMoment& packet, ProtocolTime deadline) {
        // Reads the signed packet back, so that audience, uid and digest in the record are those
        // of the packet itself.
        const auto content = packet.read(MomentAudience::contact(contactId), moments->local, [] { return true; });
        MomentRecord record;
        // The key is made with the author's fingerprint, and the recipient's goes into its own
        // field. A publication of the same packet therefore arrives at the same row id.
        record.id = momentRecordKey(moments->local.id, momentProfileFingerprint(moments->local.identity),
                                    content.audience, content.id);
        record.author = moments->local.id;
        record.keys = moments->local.identity;
        record.audience = content.audience;
        record.uid = content.id;
        record.digest = content.digest;
        record.firstSeen = clock;
        record.deadline = deadline;
        record.packet = packet;
        record.recipientFingerprint = momentProfileFingerprint(moments->contacts.at(contactId).profile.identity);
        // Goes straight to the table and past the store, so the store emits no change and isn't
        // told of the row.
        database->database()
            .prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, 0)")
            .bindAll(runtime->store()->nameSpace(), record.id, record.write())
            .run();
    }
    // Lets the pushes the runtime started run to their end.
    void drain() {
        // Every refresh runs the event loop and a pass of the store, which gives started pushes
        // their turns. The number of rounds is fixed; nothing here checks that the pushes have
        // ended.
        for (int i = 0; i < 20; ++i) run(runtime->store()->refresh());
    }

    // A fixed start, in microseconds. Tests add to it to let deadlines pass.
    ProtocolTime clock = ProtocolTime(std::chrono::microseconds(1'800'000'000'000'000));
    MeshIdentity own = MeshIdentity::create();
    std::shared_ptr<FakeMomentTransport> moments = std::make_shared<FakeMomentTransport>();
    std::shared_ptr<FakeDirectory> directory = std::make_shared<FakeDirectory>(*moments);
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<MessageRepository> repository;
    std::shared_ptr<SocialProfileRuntime> profile;
    std::shared_ptr<SociableRuntime> sociable;
    std::shared_ptr<ContactMomentRuntime> runtime;
};

TEST_F(ContactMomentRuntimeTest, ADeviceReadyWithNothingDeliverableOpensNoSession) {
    // Calling an empty std::function would throw, so the test stops here if the runtime has
    // registered no observer.
    ASSERT_TRUE(moments->deviceReady);
    moments->deviceReady("alice-device");
    drain();
    EXPECT_TRUE(moments->woken.empty());
    EXPECT_TRUE(moments->sent.empty());
}

TEST_F(ContactMomentRuntimeTest, APublicationReachesTheConnectedAndWakesTheOthers) {
    // Connected before publishing, while bob is not, so that one publication takes both ways: a
    // send and a wake-up.
    moments->contacts.at("alice-device").connected = true;
    ASSERT_TRUE(publish({"alice-device", "bob-device"}));
    drain();
    ASSERT_EQ(moments->sent.size(), 1u);
    EXPECT_EQ(moments->sent[0].first, "alice-device");
    EXPECT_EQ(moments->woken, std::vector<std::string>{"bob-device"});
    // One record per contact, whether or not its packet has gone out.
    EXPECT_EQ(outgoing().size(), 2u);

    // Bob connects: the ready event wakes him, and his port gets his own
    // packet only.
    moments->contacts.at("bob-device").connected = true;
    run(moments->endpoint->synchronize(moments->portFor("bob-device")));
    // Up by exactly one: bob got his packet and alice's was not sent again.
    ASSERT_EQ(moments->sent.size(), 2u);
    EXPECT_EQ(moments->sent[1].first, "bob-device");
    // Read with bob's audience, to show that he got the packet signed for him and not alice's
    // copy.
    const auto content =
        moments->sent[1].second.read(MomentAudience::contact("bob-device"), moments->local, [] { return true; });
    EXPECT_EQ(content.text, "Hello");
}

TEST_F(ContactMomentRuntimeTest, OneBlockedContactMidwayStoresAndSendsNothing) {
    auto plan = planFor({"alice-device", "bob-device", "carol-device"});
    ASSERT_TRUE(plan);
    // Changed after the plan was confirmed, so the failure comes while the authors are being
    // prepared. alice and bob could still be signed for, yet nothing may be stored for them
    // either.
    moments->contacts.at("carol-device").preparable = false;
    expectTaskError<MomentOperationCancelled>(runtime->publish(action(), plan, MomentDraftText::prepare("Hi")),
                                              MomentOperationCancelled::kMessage);
    drain();
    EXPECT_TRUE(outgoing().empty());
    EXPECT_TRUE(moments->sent.empty());
    // A failed publication must free the runtime for the next one.
    EXPECT_FALSE(runtime->busy());
}

TEST_F(ContactMomentRuntimeTest, AContactWhoseKeysChangedMatchesNothing) {
    ASSERT_TRUE(publish({"alice-device"}));
    drain();
    auto& alice = moments->contacts.at("alice-device");
    // The id stays the same and only the keys change. The stored record still carries the
    // fingerprint of the old keys, which the new ones no longer match.
    alice.identity = MeshIdentity::create();
    alice.profile.identity = alice.identity.publicKeys();
    alice.connected = true;
    // Publishing to the unconnected alice may already have woken her, so the count is compared
    // with this one and not with zero.
    const auto woken = moments->woken.size();
    // Tries both ways to a delivery: a synchronisation over a port, and the ready event.
    run(moments->endpoint->synchronize(moments->portFor("alice-device")));
    moments->deviceReady("alice-device");
    drain();
    EXPECT_TRUE(moments->sent.empty());
    EXPECT_EQ(moments->woken.size(), woken);
}

TEST_F(ContactMomentRuntimeTest, AnErasureCancelsARunningSynchronisationAndWaitsForIt) {
    // Published while alice is unconnected, so the record exists and nothing has been sent yet.
    ASSERT_TRUE(publish({"alice-device"}));
    drain();
    moments->contacts.at("alice-device").connected = true;
    SharedResult<void> gate;
    // The copy shares its state with gate, so gate.complete() below releases the waiting send.
    moments->sendGate = gate;
    // Started without being awaited. The loop that follows runs until the send has counted itself,
    // so the erasure meets a send that is really under way.
    auto syncing = SharedResult<void>::fromTask(moments->endpoint->synchronize(moments->portFor("alice-device")));
    while (moments->sending == 0) run(runtime->store()->refresh());
    auto erasing = SharedResult<void>::fromTask(
        repository->historyGuards().run(MessageHistoryScope::allHistory(), []() -> QCoro::Task<void> { co_return; }));
    settle();
    // The erasure has to wait for the held send; finishing here would mean it had overtaken a
    // running delivery.
    EXPECT_FALSE(erasing.isFinished());
    gate.complete();
    run(awaitResult(erasing));
    EXPECT_TRUE(syncing.isFinished());
    // The send was released, not stopped from outside: its guard, asked after the gate, must have
    // refused.
    EXPECT_TRUE(moments->sent.empty());
    EXPECT_TRUE(outgoing().empty()) << "the erasure reached the record";
}

TEST_F(ContactMomentRuntimeTest, AReceivedMomentIsAdmittedOnlyWhileItsReceiptIsOwned) {
    auto& alice = moments->contacts.at("alice-device");
    alice.connected = true;
    const auto packet = SignedMoment::publish(
        MomentAudience::contact(kSocialAccount.toStdString()), alice.profile, [] { return true; }, alice.identity,
        "From Alice", "aliceMomentIdentifier000");
    // Braces evaluate their parts from left to right, so portFor() has added its handle before
    // handles.back() reads it. Parentheses would not promise that order.
    ContactMomentReceipt receipt{moments->portFor("alice-device"), packet, nullptr, nullptr, moments->handles.back(), {}};
    run(moments->endpoint->receive(receipt));
    const auto page = run(runtime->store()->page(std::nullopt));
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].content.text, "From Alice");

    auto other = receipt;
    // A new packet with an id of its own, so the refusal can't come from the first moment being in
    // the journal already.
    other.moment = SignedMoment::publish(
        MomentAudience::contact(kSocialAccount.toStdString()), alice.profile, [] { return true; }, alice.identity,
        "Stale", "aliceMomentIdentifier001");
    // Made outside portFor(), so its address is not in the owned set. The port is unchanged, which
    // leaves the receipt's handle as the cause.
    other.handle = std::make_shared<int>(1);
    expectTaskError<MomentOperationCancelled>(moments->endpoint->receive(other), MomentOperationCancelled::kMessage);
}

TEST_F(ContactMomentRuntimeTest, AWithdrawalReplacesThePublicationAndASecondOneSignsNothing) {
    moments->contacts.at("alice-device").connected = true;
    ASSERT_TRUE(publish({"alice-device"}));
    drain();
    // Taken before the withdrawal and used again for the second one, which thus starts from an
    // outdated copy.
    const auto stored = outgoing().at(0);
    ASSERT_TRUE(run(runtime->withdraw(stored, action())));
    drain();
    // The first packet is the publication, the second its withdrawal.
    ASSERT_EQ(moments->sent.size(), 2u);
    const auto content =
        moments->sent[1].second.read(MomentAudience::contact("alice-device"), moments->local, [] { return true; });
    EXPECT_EQ(content.operation, MomentOperation::withdrawal);
    const int signatures = moments->signatures;
    // Still answers true, since the withdrawal is in place already, and the unchanged count shows
    // that no second one was signed.
    EXPECT_TRUE(run(runtime->withdraw(stored, action())));
    EXPECT_EQ(moments->signatures, signatures);
}

TEST_F(ContactMomentRuntimeTest, RefusalsChangeNothing) {
    EXPECT_FALSE(run(runtime->publish(action(), nullptr, MomentDraftText::prepare("x"))));
    auto used = action();
    // Claims the action beforehand, so the runtime finds it used up.
    ASSERT_TRUE(used->claim());
    EXPECT_FALSE(run(runtime->publish(used, planFor({"alice-device"}), MomentDraftText::prepare("x"))));
    // Nothing is pending here, so there is nothing to settle and the answer is false.
    EXPECT_FALSE(run(runtime->reconcilePublication(action())));
    EXPECT_FALSE(runtime->busy());
    EXPECT_FALSE(runtime->pending());
    // Every refusal came before the signing step.
    EXPECT_EQ(moments->signatures, 0);
}

TEST_F(ContactMomentRuntimeTest, ABlockedContactLeavesThePicksAndItsPlanRetiresOnce) {
    MomentAudienceSelection selection(sociable, directory);
    MomentAudienceSelection other(sociable, directory);
    // Choices belong to the selection that made them, even when another one lists the same
    // contacts.
    for (const auto& choice : other.candidates()) selection.toggle(choice);
    EXPECT_EQ(selection.selectedCount(), 0u) << "another selection's choices are ignored";
    for (const auto& choice : selection.candidates()) selection.toggle(choice);
    ASSERT_EQ(selection.selectedCount(), 3u);
    auto plan = selection.confirm();
    ASSERT_TRUE(plan && plan->current());
    int retirements = 0;
    // Counts the plan's signals, to tell one retirement from several.
    QObject::connect(plan.get(), &AppLifecycle::changed, [&retirements] { ++retirements; });
    run(directory->block("bob-device"));
    // block() has already emitted this signal once. The second one checks that a retired plan
    // doesn't announce itself again.
    Q_EMIT directory->changed();
    EXPECT_EQ(selection.selectedCount(), 2u);
    EXPECT_FALSE(selection.selected(MomentAudience::contact("bob-device")));
    EXPECT_EQ(selection.candidates().size(), 2u);
    EXPECT_FALSE(plan->current());
    EXPECT_EQ(retirements, 1);
    // A retired plan is refused with false, as a null one is, and not with an exception.
    EXPECT_FALSE(run(runtime->publish(action(), plan, MomentDraftText::prepare("x"))));
    EXPECT_FALSE(MomentAudienceSelection(sociable, directory).confirm()) << "nothing selected";
}

TEST_F(ContactMomentRuntimeTest, TheReadingShowsBothDirectionsAndSkipsOtherContactsPages) {
    // 60 moments are more than the 50 rows of a journal page, so bob's alone reach past one page.
    for (int n = 0; n < 60; ++n) receiveFrom("bob-device", "Bob " + std::to_string(n), n);
    // 100 lies outside the loop's range, so this uid differs from all of bob's.
    receiveFrom("alice-device", "From Alice", 100);
    ASSERT_TRUE(publish({"alice-device"}, "To Alice"));
    auto reading = readingOf("alice-device");
    EXPECT_FALSE(reading->hasPrevious());
    // The two may lie on different journal pages; bob's pages between them
    // are skipped.
    std::vector<std::shared_ptr<ContactMomentView>> items = reading->items();
    // Gathers the items of every page, since the two wanted ones need not come together.
    while (reading->hasNext()) {
        run(reading->nextPage());
        for (const auto& item : reading->items()) items.push_back(item);
    }
    // One received and one sent; none of bob's 60 may show up in alice's reading.
    ASSERT_EQ(items.size(), 2u);
    int outgoingCount = 0;
    for (const auto& item : items) outgoingCount += item->outgoing() ? 1 : 0;
    EXPECT_EQ(outgoingCount, 1);
    run(reading->onClose());
}

TEST_F(ContactMomentRuntimeTest, HidingIsUndoneOnceAndAPassedDeadlineLeavesTheItems) {
    // Set before the moment is received, because the runtime takes the remaining time from the
    // transport when it admits the receipt.
    moments->receiptLifetime = 10min;
    receiveFrom("alice-device", "Short", 1);
    auto reading = readingOf("alice-device");
    ASSERT_EQ(reading->items().size(), 1u);
    auto undo = run(reading->hide(reading->items().at(0), action(), false));
    ASSERT_TRUE(undo);
    run(reading->refresh());
    EXPECT_TRUE(reading->items().empty());
    EXPECT_TRUE(run(undo->call(action())));
    // A fresh action, so the refusal comes from the undo being used up and not from the action.
    EXPECT_FALSE(run(undo->call(action())));
    run(reading->refresh());
    ASSERT_EQ(reading->items().size(), 1u);
    // Moves the clock by the whole receipt lifetime and not a tick more, so a moment must be gone
    // at its deadline and not just after it.
    clock += 10min;
    EXPECT_TRUE(reading->items().empty()) << "no refresh needed";
    run(reading->onClose());
}

TEST_F(ContactMomentRuntimeTest, APendingPublicationBlocksPublishingUntilReconciled) {
    // Keeps the exact packets, so that the rows written by hand hold the same bytes as those the
    // runtime tried to store.
    std::map<std::string, SignedMoment> signedFor;
    // Relies on alice being signed before bob; in the other order at() would throw
    // std::out_of_range. The row is added at the last signature, just ahead of the transaction.
    moments->afterSigning = [&](const std::string& contactId, const SignedMoment& moment) {
        signedFor.emplace(contactId, moment);
        // Alice's record is already there when the transaction runs.
        if (contactId == "bob-device") storeAsPublished("alice-device", signedFor.at("alice-device"), clock + 24h);
    };
    // One of the two rows is there and the other is not, so the failed transaction leaves open
    // whether the publication landed.
    expectTaskError<MomentPublicationUncertain>(
        runtime->publish(action(), planFor({"alice-device", "bob-device"}), MomentDraftText::prepare("Hi")),
        MomentPublicationUncertain::kMessage);
    moments->afterSigning = {};
    // Pending and busy are separate: the operation has ended, but its outcome is still open.
    EXPECT_EQ(runtime->pending(), MomentPendingKind::publication);
    EXPECT_FALSE(runtime->busy());
    // Goes to a contact outside the doubtful publication, so the block covers every new
    // publication.
    EXPECT_FALSE(publish({"carol-device"}));
    EXPECT_FALSE(run(runtime->reconcileWithdrawal(action()))) << "another kind";
    // Still alice's row alone. Half of the records settles nothing, so the same error comes again
    // and the pending state stays.
    expectTaskError<MomentPublicationUncertain>(runtime->reconcilePublication(action()),
                                                MomentPublicationUncertain::kMessage);
    EXPECT_EQ(runtime->pending(), MomentPendingKind::publication) << "still in doubt";
    // Uses the packet signed earlier and the same deadline, as the clock has not moved. Now both
    // records are present and the publication counts as landed.
    storeAsPublished("bob-device", signedFor.at("bob-device"), clock + 24h);
    EXPECT_TRUE(run(runtime->reconcilePublication(action())));
    EXPECT_FALSE(runtime->pending());
    // With the doubt settled, the publication to carol that was refused above goes through.
    EXPECT_TRUE(publish({"carol-device"}));
}

}  // namespace
}  // namespace ulvox::moments_test

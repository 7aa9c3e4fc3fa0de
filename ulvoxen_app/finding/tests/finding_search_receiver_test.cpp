// The target's search receiver over the real permission repository and a
// native search double: tickets as challenges, acknowledgements per
// sequence, the newest search of a contact winning, probes only over a
// direct Bluetooth link after acceptance, stops, access changes, the clean-up
// of releases the native side does not confirm, and the limits.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_self_test_policy.h"
#include "ulvoxen_app/finding/search/finding_search_receiver.h"
#include "ulvoxen_app/finding/tests/finding_store_fixture.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::finding::receiver_cases {
namespace {

using namespace std::chrono_literals;
using namespace ulvox::finding::store_test;
using ulvox::test::awaitResult;
using ulvox::test::expectError;

// Runs a FindingSearchReceiver against a permission repository while a fake native search, fake
// roles and a vector of sent controls stand in for device and network. A test asks for a ticket
// through challenge and delivers a search that has the ticket as its id; the receiver then
// reserves a Native, prepares and renews it and sends an acknowledgement, which lands in sent.
// Time is a plain member that a test moves by hand. Renewals can be held open and releases left
// unconfirmed, which is how the tests reach the states between two steps.
class Reporter final : public FindingErrorReporter {
public:
    void report(std::exception_ptr error) noexcept override {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            messages.emplace_back(e.what());
        }
    }
    std::vector<std::string> messages;
};

// One list shared by all natives of a test, so the order of events can be checked across two
// operations and not just within one.
struct Log {
    std::vector<std::string> events;
};

class Native final : public FindingSearchNative {
public:
    Native(Log& log, int number) : m_log(log), m_number(number) {}
    bool current() override { return live && !retired; }
    SharedResult<void> prepare() override {
        m_log.events.push_back("prepare " + std::to_string(m_number));
        return SharedResult<void>::completed();
    }
    SharedResult<void> renew() override {
        // Counted before the hold is looked at, so a renewal that is still open already shows in
        // the count.
        ++renewals;
        if (hold) return *hold;
        return SharedResult<void>::completed();
    }
    // Retiring takes effect at once and gives no answer; whether the release went through is told
    // only by close().
    void retire() override {
        retired = true;
        m_log.events.push_back("retire " + std::to_string(m_number));
    }
    QCoro::Task<bool> close() override {
        ++closes;
        // False means an unconfirmed release: the receiver then keeps the operation and closes it
        // again on retryCleanup.
        co_return confirm;
    }

    bool live = true;
    bool retired = false;
    bool confirm = true;
    int renewals = 0;
    int closes = 0;
    std::optional<SharedResult<void>> hold;
    // The callback handed over at the reservation; a test calls it to play a search that ends on
    // the native side.
    std::function<void()> ended;

private:
    Log& m_log;
    int m_number;
};

class Radio final : public FindingSeekerRadio {
public:
    void close() override { closed = true; }
    bool closed = false;
};

// The receiver's view of the device. It reads access revisions from the same directory the
// repository uses, so one change in a test reaches both.
class Ports final : public FindingSearchReceiverPorts {
public:
    explicit Ports(SteeredDirectory& directory) : m_directory(directory) {}
    bool ownershipHeld() override { return owned; }
    bool canSearch() override { return searchable; }
    FindingAccessRevision accessRevision(const std::string& peer) override {
        // Stands for a directory that cannot be read; challenge answers it with no ticket instead
        // of passing the error on.
        if (unreadable) throw StateError("Finding verified directory unavailable");
        return m_directory.accessRevision(peer);
    }
    std::shared_ptr<FindingSearchNative> reserveSearch(std::shared_ptr<FindingSearchWork>,
                                                       std::function<void()> ended) override {
        // The size is read before the push, so the first native is number 1, as in "prepare 1" in
        // the log.
        natives.push_back(std::make_shared<Native>(log, static_cast<int>(natives.size()) + 1));
        // Copied at the reservation: changing confirmReleases later affects only natives made
        // after that, and an existing one is changed through its own confirm.
        natives.back()->confirm = confirmReleases;
        // A result made this way is still open, so the first renewal waits until the test
        // completes it.
        if (holdRenewals) natives.back()->hold = SharedResult<void>();
        natives.back()->ended = std::move(ended);
        return natives.back();
    }
    std::shared_ptr<FindingSeekerRadio> openRole(const FindingContactPort&, std::function<bool()>) override {
        roles.push_back(std::make_shared<Radio>());
        return roles.back();
    }

    bool owned = true;
    bool searchable = true;
    bool unreadable = false;
    bool confirmReleases = true;
    bool holdRenewals = false;
    Log log;
    std::vector<std::shared_ptr<Native>> natives;
    std::vector<std::shared_ptr<Radio>> roles;

private:
    SteeredDirectory& m_directory;
};

std::string numbered(const char* stem, int n) {
    std::string id = std::string(stem) + std::string(24 - std::string(stem).size(), '0');
    const std::string digits = std::to_string(n);
    id.replace(id.size() - digits.size(), digits.size(), digits);
    return id;
}

class FindingSearchReceiverTest : public FindingStoreTest {
protected:
    void SetUp() override {
        FindingStoreTest::SetUp();
        // The same key that contact() puts into its ports, so the contact the receiver sees is the
        // one the permission was given to.
        directory.standing["alice"] = fingerprint('b');
        runTask(awaitResult(repository.ready()));
        // Gives alice the permission that ticket() and control() read back; both dereference it
        // without a check.
        runTask(repository.setAllowed("alice", true, [] { return true; }));
    }
    void TearDown() override {
        for (const auto& native : ports.natives) {
            // Ends renewals a test left open, so that nothing under way keeps close() waiting. A
            // hold a test completed but left in place is completed a second time here.
            if (native->hold) native->hold->complete();
        }
        // The receiver goes first because it works on the repository.
        runTask(receiver.close());
        repository.close();
        runTask(awaitResult(repository.drained()));
        FindingStoreTest::TearDown();
    }

    // Without a medium the port has no ingress, as for a message that did not come over a direct
    // link; with one, the ingress belongs to the same peer and stays current.
    FindingContactPort contact(const std::string& peer = "alice",
                               std::optional<MeshLinkMedium> medium = std::nullopt) {
        auto out = port(peer, fingerprint('b'), &portAllowed);
        auto* into = &sent;
        out.send = [into](FindingControl control, FindingContactPort::Check current) -> QCoro::Task<void> {
            // Counts a control as sent only if it came with a check and that check still holds, so
            // a reply that became outdated before its sending does not show up in sent.
            if (current && current()) into->push_back(control);
            co_return;
        };
        if (medium) {
            MeshDirectIngress ingress;
            ingress.peer = peer;
            ingress.linkId = "link";
            ingress.medium = *medium;
            ingress.current = [] { return true; };
            out.ingress = ingress;
        }
        return out;
    }
    // Returns a token that serves as the id of the search. The query number decides the ticket:
    // the same number gives the same one again, so a test that wants a newer search has to pass
    // another.
    std::string ticket(int query = 1) {
        const auto permission = repository.permissionOf("alice");
        auto token = receiver.challenge(contact(), FindingControl(numbered("Query", query), FindingMethod::query, 0),
                                        *permission);
        EXPECT_TRUE(token);
        return token.value_or(std::string());
    }
    // Takes grant and revision from alice's permission at the moment of the call, whichever
    // contact the control is then delivered for. One built before a change of permission keeps the
    // old values.
    FindingControl control(FindingMethod method, const std::string& id, std::int64_t sequence,
                           std::optional<std::string> challenge = std::nullopt) {
        const auto permission = repository.permissionOf("alice");
        FindingControlFields fields;
        fields.sequence = sequence;
        fields.grant = permission->grant();
        fields.challenge = std::move(challenge);
        return FindingControl(id, method, permission->revision(), fields);
    }
    void deliver(const FindingControl& incoming, std::optional<MeshLinkMedium> medium = std::nullopt) {
        runTask(receiver.receive(contact("alice", medium), incoming));
        // The awaited receive does not cover the whole operation; this lets the renewal and the
        // acknowledgement that follow run as far as they can.
        settle();
    }
    std::vector<FindingControl> acks() const {
        std::vector<FindingControl> out;
        for (const auto& c : sent) {
            if (c.method() == FindingMethod::searchAck) out.push_back(c);
        }
        return out;
    }

    ProtocolTime now{std::chrono::seconds(1767225600)};
    bool portAllowed = true;
    std::vector<FindingControl> sent;
    Reporter reporter;
    Ports ports{directory};
    FindingPermissionRepository repository{directory, [this] { return accountCurrent; }, kOwner, store};
    // Declared after the ports, the repository, the clock and the reporter it refers to, and
    // therefore destroyed before them.
    FindingSearchReceiver receiver{ports, repository, [this] { return now; }, reporter};
};

TEST_F(FindingSearchReceiverTest, ASearchWithItsTicketIsPreparedRenewedAndAcknowledged) {
    const auto token = ticket();
    deliver(control(FindingMethod::search, token, 0));
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_EQ(acks()[0].state(), true);
    EXPECT_EQ(acks()[0].sequence(), 0u);
    EXPECT_EQ(acks()[0].id(), token);
    ASSERT_EQ(ports.natives.size(), 1u);
    // The first search already counts one renewal after its preparation, so the count runs one
    // ahead of the sequence: 1 at sequence 0, 2 at sequence 1.
    EXPECT_EQ(ports.natives[0]->renewals, 1);
    EXPECT_EQ(ports.roles.size(), 1u);
    EXPECT_EQ(receiver.activeSearches().size(), 1u);
    // A renewal with the next sequence renews the same operation.
    deliver(control(FindingMethod::search, token, 1));
    EXPECT_EQ(ports.natives.size(), 1u);
    EXPECT_EQ(ports.natives[0]->renewals, 2);
    EXPECT_EQ(acks().size(), 2u);
    EXPECT_EQ(acks()[1].sequence(), 1u);
}

TEST_F(FindingSearchReceiverTest, WhatASearchIsRefusedFor) {
    struct Case {
        const char* name;
        std::function<FindingControl()> search;
    };
    // The searches are built by functions because the steps have an order: the ticket is issued
    // first and only then is the access changed, all within the turn of that case.
    const std::vector<Case> cases{
        {"no ticket", [this] { return control(FindingMethod::search, numbered("Unknown", 1), 0); }},
        {"access changed since the ticket",
         [this] {
             const auto token = ticket();
             // The ticket was issued at revision 0 and the search arrives at 9, so the ticket no
             // longer fits although its token is genuine.
             directory.access["alice"] = 9;
             return control(FindingMethod::search, token, 0);
         }},
        {"another revision",
         [this] {
             const auto token = ticket();
             const auto permission = repository.permissionOf("alice");
             FindingControlFields fields;
             fields.grant = permission->grant();
             // Built by hand because control() would fill in the current revision. Ticket and
             // grant are right, so only the revision is left to refuse.
             return FindingControl(token, FindingMethod::search, permission->revision() + 1, fields);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        deliver(c.search());
        ASSERT_EQ(acks().size(), 1u);
        EXPECT_EQ(acks()[0].state(), false);
        // A refused search is answered, but it must not hold an operation or, as checked after the
        // loop, reserve a native.
        EXPECT_EQ(receiver.heldOperations(), 0u);
        // Takes back what the second case changed, so the cases do not depend on their order.
        directory.access["alice"] = 0;
    }
    EXPECT_TRUE(ports.natives.empty());
}

TEST_F(FindingSearchReceiverTest, AHigherSequenceDuringAPumpGivesOneMoreRenewalAndOneAcknowledgement) {
    const auto token = ticket();
    deliver(control(FindingMethod::search, token, 0));
    sent.clear();
    // Keeps the renewal for sequence 1 open, so that sequence 2 arrives in the middle of it.
    ports.natives[0]->hold = SharedResult<void>();
    deliver(control(FindingMethod::search, token, 1));
    EXPECT_EQ(ports.natives[0]->renewals, 2);
    deliver(control(FindingMethod::search, token, 2));
    // Sequence 2 is only noted: it starts no renewal beside the open one, and nothing is
    // acknowledged yet.
    EXPECT_TRUE(acks().empty());
    // The copy shares its state with the held result. The hold is removed before it is completed,
    // so the renewal that follows for sequence 2 finishes at once; left in place, a test could not
    // tell the two apart.
    auto hold = *ports.natives[0]->hold;
    ports.natives[0]->hold.reset();
    hold.complete();
    settle();
    EXPECT_EQ(ports.natives[0]->renewals, 3);
    ASSERT_EQ(acks().size(), 1u);
    // Three renewals for the sequences 0, 1 and 2, but 1 gets no acknowledgement of its own, since
    // the one for 2 covers it.
    EXPECT_EQ(acks()[0].sequence(), 2u);
}

TEST_F(FindingSearchReceiverTest, ANewerSearchRetiresTheOlderBeforeItIsPrepared) {
    deliver(control(FindingMethod::search, ticket(1), 0));
    deliver(control(FindingMethod::search, ticket(2), 0));
    ASSERT_EQ(ports.natives.size(), 2u);
    // The order is the point: "retire 1" stands before "prepare 2", so the contact does not have
    // two prepared searches at a time.
    EXPECT_EQ(ports.log.events, (std::vector<std::string>{"prepare 1", "retire 1", "prepare 2"}));
    EXPECT_EQ(receiver.heldOperations(), 1u);
    EXPECT_EQ(receiver.activeSearches().size(), 1u);
    EXPECT_TRUE(ports.roles[0]->closed);
}

TEST_F(FindingSearchReceiverTest, ProbesAreAnsweredOnlyOverBluetoothAfterAcceptance) {
    const auto token = ticket();
    // The same probe is delivered each time, so the outcome depends only on the state of the
    // search and the link it came over.
    const auto probe = control(FindingMethod::probe, token, 0, numbered("Probe", 1));
    // Before any search: no operation to answer for.
    deliver(probe, MeshLinkMedium::bluetooth);
    EXPECT_TRUE(sent.empty());
    deliver(control(FindingMethod::search, token, 0));
    sent.clear();
    // The local network gives an ingress but of the wrong medium, and the next delivery has none;
    // neither is answered.
    deliver(probe, MeshLinkMedium::localNetwork);
    deliver(probe);
    EXPECT_TRUE(sent.empty());
    deliver(probe, MeshLinkMedium::bluetooth);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method(), FindingMethod::probeReply);
    EXPECT_EQ(sent[0].challenge(), numbered("Probe", 1));
    // A probe of another sequence gets nothing.
    deliver(control(FindingMethod::probe, token, 5, numbered("Probe", 2)), MeshLinkMedium::bluetooth);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(FindingSearchReceiverTest, AProbeBeforeAcceptanceGetsNoReply) {
    const auto token = ticket();
    // The first renewal is held: the lease is not accepted yet.
    ports.holdRenewals = true;
    deliver(control(FindingMethod::search, token, 0));
    // The operation is reserved and prepared, but it counts as active only once its first renewal
    // has finished.
    EXPECT_TRUE(receiver.activeSearches().empty());
    deliver(control(FindingMethod::probe, token, 0, numbered("Probe", 1)), MeshLinkMedium::bluetooth);
    EXPECT_TRUE(sent.empty());
    ports.natives[0]->hold->complete();
    settle();
    EXPECT_EQ(acks().size(), 1u);
    EXPECT_EQ(receiver.activeSearches().size(), 1u);
}

TEST_F(FindingSearchReceiverTest, AStopRetiresAtOnceEvenWhenItsHandlingIsRefused) {
    const auto token = ticket();
    deliver(control(FindingMethod::search, token, 0));
    ASSERT_EQ(receiver.heldOperations(), 1u);
    // An older or foreign stop leaves it running.
    deliver(control(FindingMethod::stop, token, 0));
    deliver(control(FindingMethod::stop, numbered("Other", 1), 1));
    EXPECT_FALSE(ports.natives[0]->retired);
    // With the repository closed, the handling of the stop fails with an error. The search must
    // end all the same, so the receiver may not wait for the permissions before retiring it.
    repository.close();
    expectError<StateError>([&] { runTask(receiver.receive(contact(), control(FindingMethod::stop, token, 1))); },
                            kFindingPermissionsClosed);
    // Checked before settle(), which shows that retiring belongs to receive itself; only the
    // release is left to run afterwards.
    EXPECT_TRUE(ports.natives[0]->retired);
    settle();
    EXPECT_EQ(receiver.heldOperations(), 0u);
}

TEST_F(FindingSearchReceiverTest, TheNativeSideEndingASearchRetiresIt) {
    deliver(control(FindingMethod::search, ticket(), 0));
    ports.natives[0]->ended();
    settle();
    // The receiver retires the native even though the end came from that side, and then lets go of
    // the operation.
    EXPECT_TRUE(ports.natives[0]->retired);
    EXPECT_EQ(receiver.heldOperations(), 0u);
    EXPECT_TRUE(receiver.activeSearches().empty());
}

TEST_F(FindingSearchReceiverTest, AnUnconfirmedReleaseHoldsTheCleanupUntilRetried) {
    ports.confirmReleases = false;
    deliver(control(FindingMethod::search, ticket(), 0));
    ports.searchable = false;
    // Finds that searching is no longer possible and ends the operation. The close answers false,
    // so it stays held, counts as clean-up and is reported.
    receiver.maintain();
    settle();
    EXPECT_EQ(receiver.heldOperations(), 1u);
    EXPECT_EQ(receiver.cleanupCount(), 1u);
    EXPECT_EQ(reporter.messages, std::vector<std::string>{kFindingIndicationReleaseUnconfirmed});
    expectError<StateError>([&] { runTask(receiver.retryCleanup()); }, kFindingSearchCleanupRemainsOwned);
    // One close from maintain and one from the retry that failed; the retry below makes the third,
    // which is confirmed.
    EXPECT_EQ(ports.natives[0]->closes, 2);
    ports.natives[0]->confirm = true;
    runTask(receiver.retryCleanup());
    EXPECT_EQ(receiver.heldOperations(), 0u);
    EXPECT_EQ(ports.natives[0]->closes, 3);
}

TEST_F(FindingSearchReceiverTest, TicketsAreIssuedOnlyForTheHeldPermission) {
    const auto permission = *repository.permissionOf("alice");
    const auto query = FindingControl(numbered("Query", 1), FindingMethod::query, 0);
    EXPECT_TRUE(receiver.challenge(contact(), query, permission));
    // Asking again for the same query gives the same ticket and not a new one, so a repeated query
    // still leads to one search.
    EXPECT_EQ(receiver.challenge(contact(), query, permission), receiver.challenge(contact(), query, permission));
    ports.unreadable = true;
    EXPECT_FALSE(receiver.challenge(contact(), query, permission));
    ports.unreadable = false;
    ports.searchable = false;
    EXPECT_FALSE(receiver.challenge(contact(), query, permission));
    ports.searchable = true;
    // Revised meanwhile: the stored permission has another revision.
    runTask(repository.setAllowed("alice", false, [] { return true; }));
    // Off and on again leaves alice allowed, but under a new revision, so the copy of the
    // permission taken at the start no longer matches.
    runTask(repository.setAllowed("alice", true, [] { return true; }));
    EXPECT_FALSE(receiver.challenge(contact(), query, permission));
    expectError<ArgumentError>([&] { receiver.challenge(contact(), control(FindingMethod::search, numbered("Search", 1), 0), permission); },
                               kNotAFindingQuery);
}

TEST_F(FindingSearchReceiverTest, AdmissionsAndTheWorkLimitOfAContact) {
    expectError<ArgumentError>([&] { runTask(receiver.receive(contact(), FindingControl(numbered("Query", 1), FindingMethod::query, 0))); },
                               kNotAFindingSearchRequest);
    const auto token = ticket();
    // The two refusals come from different sides, first the contact's port and then the ownership
    // of this device. Each is put back before the next step, so the causes do not mix.
    portAllowed = false;
    EXPECT_THROW(runTask(receiver.receive(contact(), control(FindingMethod::search, token, 0))),
                 FeatureAdmissionCancelled);
    portAllowed = true;
    ports.owned = false;
    EXPECT_THROW(runTask(receiver.receive(contact(), control(FindingMethod::search, token, 0))),
                 FeatureAdmissionCancelled);
    ports.owned = true;
    // Releases that the native side never confirms keep every operation held.
    ports.confirmReleases = false;
    // The ticket book issues 100 tickets to a contact in 20 seconds.
    for (int i = 0; i < 100; ++i) {
        // The ticket from above counts too, so 100 more at one instant would make 101. Moving on
        // by 21 seconds halfway leaves 51 before the jump and 50 after it.
        if (i == 50) now += 21s;
        deliver(control(FindingMethod::search, ticket(i + 10), 0));
    }
    // Each search replaces the one before, whose release stays unconfirmed: 99 held for clean-up
    // and the running one make 100.
    EXPECT_EQ(receiver.heldOperations(), 100u);
    // Empties the ticket window again, so that the refusal below comes from the held work and not
    // from the ticket book.
    now += 21s;
    const auto last = ticket(200);
    expectError<StateError>([&] { runTask(receiver.receive(contact(), control(FindingMethod::search, last, 0))); },
                            kFindingSearchWorkFull);
}

}  // namespace
}  // namespace ulvox::finding::receiver_cases

namespace ulvox::finding::receiver_cases {
namespace {

TEST_F(FindingSearchReceiverTest, RepliesInFlightAreBoundedPerContact) {
    // Refused searches, each answered false, all before any reply goes out.
    std::vector<QCoro::Task<void>> receiving;
    for (int i = 0; i < 101; ++i) {
        receiving.push_back(receiver.receive(contact(), control(FindingMethod::search, numbered("Unknown", 1), i)));
    }
    // A task starts running at its call, so all 101 searches were refused before settle(). The
    // reply of the last finds 100 under way and is dropped without an error, hence 100
    // acknowledgements.
    EXPECT_EQ(receiver.repliesInFlight(), 100u);
    settle();
    EXPECT_EQ(acks().size(), 100u);
    EXPECT_EQ(receiver.repliesInFlight(), 0u);
}

TEST_F(FindingSearchReceiverTest, ReceivesWaitingForThePermissionsAreBoundedPerContact) {
    // A repository that has not loaded yet holds every receive at its wait.
    FindingPermissionRepository loading{directory, [] { return true; }, std::string(64, 'e'), store};
    // A receiver of its own, since the repository of the fixture was already loaded in SetUp and
    // would not make a receive wait.
    FindingSearchReceiver waiting{ports, loading, [this] { return now; }, reporter};
    std::vector<QCoro::Task<void>> receiving;
    for (int i = 0; i < 100; ++i) {
        receiving.push_back(waiting.receive(contact(), control(FindingMethod::search, numbered("Search", i), 0)));
    }
    EXPECT_EQ(waiting.receivesInFlight(), 100u);
    // Past the limit a receive fails with an error that the caller sees, whereas a reply past its
    // limit is dropped quietly.
    expectError<StateError>(
        [&] { runTask(waiting.receive(contact(), control(FindingMethod::search, numbered("Search", 100), 0))); },
        kFindingSearchAdmissionsFull);
    // Another contact is not locked out by this one.
    const auto other = contact("bob");
    auto admitted = waiting.receive(other, control(FindingMethod::search, numbered("Search", 101), 0));
    // The total passes 100 here, which shows that the limit applies to each contact and not to the
    // receiver as a whole.
    EXPECT_EQ(waiting.receivesInFlight(), 101u);
    // Waiting for the tasks lets the repository load, so the held receives go on and give back
    // their places.
    for (auto& task : receiving) runTask(std::move(task));
    runTask(std::move(admitted));
    EXPECT_EQ(waiting.receivesInFlight(), 0u);
    // TearDown knows only the fixture's own pair, so this receiver and then its repository are
    // closed here, before the locals go out of scope.
    runTask(waiting.close());
    loading.close();
    runTask(awaitResult(loading.drained()));
}

}  // namespace
}  // namespace ulvox::finding::receiver_cases

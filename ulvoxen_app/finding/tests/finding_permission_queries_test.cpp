// Permission queries and their responder: what a query is answered with
// (no permission, a revoked one, another fingerprint, a grant with its
// ticket and name), answers that lapse or change before they are sent,
// repetitions, contradicting answers, the 20-second life of a query, one
// send per contact at a time, and the limits of both sides.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/finding/finding_permission_queries.h"
#include "ulvoxen_app/finding/tests/finding_store_fixture.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::finding::query_cases {
namespace {

using namespace std::chrono_literals;
using ulvox::test::awaitResult;
using ulvox::test::expectError;
using ulvox::test::expectTaskError;
using ulvox::test::runTask;
using namespace ulvox::finding::store_test;

// Runs both halves of the exchange against fake ports that record what they send. The responder
// reads a repository over the fixture's store, prepares an answer and sends it through the asking
// contact's port; the query side sends a question and matches statuses to it. Both halves share
// one settable time, one wire and one reporter, so a test can hold the sends, move the time or
// revoke a grant, and then let the event loop go on. Numbered ids are 24 characters long, such as
// Query, seventeen zeros and 12, so equal numbers mean the same query.
std::string numbered(const char* stem, int n) {
    std::string id = std::string(stem) + std::string(24 - std::string(stem).size(), '0');
    const std::string digits = std::to_string(n);
    id.replace(id.size() - digits.size(), digits.size(), digits);
    return id;
}

FindingControl query(int n) { return FindingControl(numbered("Query", n), FindingMethod::query, 0); }

// Keeps the messages for comparison. report() is noexcept, so what it is given must derive from
// std::exception; anything else would pass the catch and end the process.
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

// Hands out one fixed ticket and counts the requests, so a test can tell that none was asked for
// without a grant. Resetting the token makes it offer none.
class Tickets final : public FindingChallengeProvider {
public:
    std::optional<std::string> challenge(const FindingContactPort&, const FindingControl&,
                                         const LocalFindingPermission&) override {
        ++asked;
        return token;
    }
    std::optional<std::string> token = std::string("TicketTicketTicketTicket");
    int asked = 0;
};

// Resetting the name makes the answer fall back on the beacon name in the permission.
class Names final : public FindingBeaconNameProvider {
public:
    std::optional<std::string> beaconName(const FindingContactPort&) override { return name; }
    std::optional<std::string> name = std::string("Kitchen phone");
};

// What the fake ports sent, and sends the test holds open.
struct Wire {
    std::vector<std::pair<std::string, FindingControl>> sent;
    // One result shared by the held sends: completing it lets them all go.
    std::optional<SharedResult<void>> hold;
    // Looked at after the hold, so a send that is already held can still be made to fail.
    bool fail = false;
};

class FindingQueriesTest : public FindingStoreTest {
protected:
    void SetUp() override {
        FindingStoreTest::SetUp();
        directory.standing["alice"] = fingerprint('b');
        directory.standing["bob"] = fingerprint('c');
    }
    // Held sends are let go first, so that closing the responder and the queries finds none still
    // waiting. Some tests have completed the hold already, so a second complete() has to be
    // accepted. The repository follows the responder because the responder reads from it.
    void TearDown() override {
        if (wire.hold) wire.hold->complete();
        runTask(responder.close());
        runTask(queries.close());
        repository.close();
        runTask(awaitResult(repository.drained()));
        FindingStoreTest::TearDown();
    }

    FindingContactPort contact(const std::string& peer, const std::string& key) {
        // The port gets the address of the flag, so clearing portAllowed later also closes ports
        // made earlier.
        auto out = port(peer, key, &portAllowed);
        Wire* into = &wire;
        out.send = [into, peer](FindingControl control, FindingContactPort::Check current) -> QCoro::Task<void> {
            if (into->hold) co_await *into->hold;
            if (into->fail) throw StateError("Finding route unavailable");
            // The check is asked after the hold, at the moment of sending. What lapses while it is
            // held is therefore dropped without an error.
            if (current && current()) into->sent.emplace_back(peer, control);
        };
        return out;
    }
    void grant(const std::string& peer) {
        runTask(awaitResult(repository.ready()));
        runTask(repository.setAllowed(peer, true, [] { return true; }));
    }
    // The answer the responder sent for one query, if any.
    std::optional<FindingControl> answerTo(const FindingContactPort& from, const FindingControl& asked) {
        // Cleared so that whatever is found afterwards answers this query. With a hold in place
        // nothing would arrive, and the result would be empty.
        wire.sent.clear();
        runTask(responder.receive(from, asked));
        settle();
        if (wire.sent.empty()) return std::nullopt;
        EXPECT_EQ(wire.sent.size(), 1U);
        return wire.sent.front().second;
    }

    // Moves only when a test adds to it, so the 20 seconds run out at an exact microsecond.
    ProtocolTime now{std::chrono::seconds(1767225600)};
    bool portAllowed = true;
    Wire wire;
    Reporter reporter;
    Tickets tickets;
    Names names;
    FindingPermissionRepository repository{directory, [this] { return accountCurrent; }, kOwner, store};
    // Members are built in this order and destroyed in reverse, so the responder has to stay below
    // the repository, the reporter and the two providers it is handed.
    FindingPermissionResponder responder{&names, &tickets, [this] { return now; }, reporter, repository};
    FindingPermissionQueries queries{directory, [] { return true; }, [this] { return now; }, reporter};
};

TEST_F(FindingQueriesTest, WhatAQueryIsAnsweredWith) {
    grant("alice");
    const auto alicePermission = repository.permissionOf("alice");
    grant("bob");
    const auto bobPermission = repository.permissionOf("bob");
    runTask(repository.withdraw(*bobPermission));
    const auto revoked = repository.permissionOf("bob");
    // Carol is a known contact who was never granted anything.
    directory.standing["carol"] = fingerprint('d');

    struct Case {
        const char* name;
        FindingContactPort from;
        bool state;
        std::optional<std::string> grant;
        std::uint32_t revision;
        std::optional<std::string> beaconName;
        std::optional<std::string> challenge;
    };
    // Another fingerprint gets the same answer as no permission at all, without the grant's id.
    // The revoked permission still names its grant, at revision 1 after its one withdrawal.
    const std::vector<Case> cases = {
        {"no permission", contact("carol", fingerprint('d')), false, std::nullopt, 0, std::nullopt, std::nullopt},
        {"a revoked one", contact("bob", fingerprint('c')), false, revoked->grant(), 1, std::nullopt, std::nullopt},
        {"another fingerprint", contact("alice", fingerprint('e')), false, std::nullopt, 0, std::nullopt,
         std::nullopt},
        {"a grant", contact("alice", fingerprint('b')), true, alicePermission->grant(), 0, "Kitchen phone",
         "TicketTicketTicketTicket"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto asked = query(++n);
        // The counter runs on through the whole table, so each case looks at its own increase.
        const int before = tickets.asked;
        const auto status = answerTo(c.from, asked);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->method(), FindingMethod::status);
        EXPECT_EQ(status->id(), asked.id());
        EXPECT_EQ(status->state(), c.state);
        EXPECT_EQ(status->grant(), c.grant);
        EXPECT_EQ(status->revision(), c.revision);
        EXPECT_EQ(status->beaconName(), c.beaconName);
        EXPECT_EQ(status->challenge(), c.challenge);
        EXPECT_EQ(tickets.asked - before, c.state ? 1 : 0) << "only a grant asks for a ticket";
    }
    EXPECT_EQ(responder.pending(), 0U);
}

TEST_F(FindingQueriesTest, WithoutANameOfItsOwnTheAnswerCarriesThePermissionsBeaconName) {
    const LocalFindingPermission named(true, fingerprint('b'), kOwner, "alice", 2, "R3JhbnRHcmFudEdyYW50R3Jh",
                                       "Alice's own name");
    const std::string ns = repository.nameSpace();
    // Written straight into the store before the test asks the repository for more than its
    // namespace, so the load finds the row as an earlier run would have left it.
    run(store.put(ns, "s:" + findingPeerDigest("alice"), named.toJsonText()));
    names.name.reset();
    // Without a ticket the answer still says true and only lacks the challenge.
    tickets.token.reset();
    const auto status = answerTo(contact("alice", fingerprint('b')), query(1));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->beaconName(), std::optional<std::string>("Alice's own name"));
    EXPECT_EQ(status->state(), std::optional<bool>(true));
    EXPECT_FALSE(status->challenge());
}

TEST_F(FindingQueriesTest, ARepeatedQueryIsAnsweredOnce) {
    grant("alice");
    const auto alice = contact("alice", fingerprint('b'));
    // Keeps the first answer unsent while the repetition arrives. receive() returns all the same,
    // so it waits for the preparation but not for the send.
    wire.hold.emplace();
    runTask(responder.receive(alice, query(1)));
    runTask(responder.receive(alice, query(1)));
    settle();
    EXPECT_EQ(responder.pending(), 1U);
    wire.hold->complete();
    settle();
    ASSERT_EQ(wire.sent.size(), 1U);
    EXPECT_EQ(responder.pending(), 0U);
}

TEST_F(FindingQueriesTest, AnAnswerWhosePermissionChangedBeforeItsSendIsDropped) {
    grant("alice");
    const auto alice = contact("alice", fingerprint('b'));
    // The answer is prepared here with the grant still standing, but it is not sent before
    // settle() lets the event loop run.
    runTask(responder.receive(alice, query(1)));
    // Revoked between the preparation and the send: nothing goes out.
    auto revoking = repository.withdraw(*repository.permissionOf("alice"));
    // The withdrawal already counts in memory although its task has not been awaited, so the check
    // made at the send refuses the answer.
    settle();
    EXPECT_TRUE(wire.sent.empty());
    runTask(std::move(revoking));
    // Revised before the answer: no challenge, no ticket.
    const int before = tickets.asked;
    const auto status = answerTo(alice, query(2));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state(), std::optional<bool>(false));
    EXPECT_FALSE(status->challenge());
    EXPECT_EQ(tickets.asked, before);
    // A port that is no longer allowed gets nothing at all.
    portAllowed = false;
    expectTaskError<FeatureAdmissionCancelled>(responder.receive(alice, query(3)), "FeatureAdmissionCancelled");
    // The port is still closed, yet the error is about the kind of control: that is checked first.
    expectTaskError<ArgumentError>(responder.receive(contact("alice", fingerprint('b')), FindingControl(
                                       numbered("Query", 4), FindingMethod::status, 0,
                                       FindingControlFields{.state = false})),
                                   kNotAFindingQuery);
}

TEST_F(FindingQueriesTest, AResponseThatLapsesBeforeItIsPreparedIsDropped) {
    // The permissions are still loading when the query arrives, and are
    // ready only once its 20 seconds have passed.
    auto answering = responder.receive(contact("alice", fingerprint('b')), query(1));
    EXPECT_EQ(responder.pending(), 1U);
    // Exactly 20 seconds is already too late; one microsecond less, as below, is not.
    now += 20s;
    expectTaskError<FeatureAdmissionCancelled>(std::move(answering), "FeatureAdmissionCancelled");
    settle();
    EXPECT_EQ(responder.pending(), 0U);
    EXPECT_TRUE(wire.sent.empty());
    // Just inside the 20 seconds it is answered.
    auto inTime = responder.receive(contact("alice", fingerprint('b')), query(2));
    now += 20s - 1us;
    runTask(std::move(inTime));
    settle();
    EXPECT_EQ(wire.sent.size(), 1U);
}

TEST_F(FindingQueriesTest, ResponderLimits) {
    grant("alice");
    wire.hold.emplace();
    const auto alice = contact("alice", fingerprint('b'));
    // With the sends held, each query keeps its place. Ids 0 to 99 fill Alice's share, and the
    // next is refused although only 100 of the 1000 places are taken.
    for (int n = 0; n < 100; ++n) runTask(responder.receive(alice, query(n)));
    expectTaskError<StateError>(responder.receive(alice, query(100)), kFindingResponsesFull);
    for (int peer = 0; peer < 9; ++peer) {
        const std::string name = "peer" + std::to_string(peer);
        directory.standing[name] = fingerprint('c');
        // Alice's 100 and nine times 100 make 1000. The ids repeat from contact to contact, so a
        // query counts as a repetition only for the same contact.
        for (int n = 0; n < 100; ++n) runTask(responder.receive(contact(name, fingerprint('c')), query(n)));
    }
    EXPECT_EQ(responder.pending(), 1000U);
    directory.standing["zed"] = fingerprint('d');
    // Zed has no response pending, so it is the total that refuses this one.
    expectTaskError<StateError>(responder.receive(contact("zed", fingerprint('d')), query(1)), kFindingResponsesFull);
    wire.hold->complete();
    settle();
    EXPECT_EQ(responder.pending(), 0U);
    // The two refused queries left nothing behind: just the 1000 accepted ones go out.
    EXPECT_EQ(wire.sent.size(), 1000U);
}

// Answers under the id that was asked, which is how the query is found again. An empty challenge
// means none; grant and revision stay fixed, so statuses for one query differ only in what the
// test varies.
FindingControl status(const FindingControl& asked, bool state, const std::string& challenge = {}) {
    FindingControlFields fields;
    fields.state = state;
    fields.grant = std::string("R3JhbnRHcmFudEdyYW50R3Jh");
    if (!challenge.empty()) fields.challenge = challenge;
    return FindingControl(asked.id(), FindingMethod::status, 2, fields);
}

TEST_F(FindingQueriesTest, AQueryTakesItsAnswerOnceAndEndsAtAContradiction) {
    const auto alice = contact("alice", fingerprint('b'));
    const auto asked = queries.start(alice, [] { return true; });
    settle();
    ASSERT_EQ(wire.sent.size(), 1U);
    EXPECT_EQ(wire.sent.front().second, asked->control());
    EXPECT_EQ(asked->control().method(), FindingMethod::query);
    EXPECT_TRUE(isToken(asked->control().id()));

    int changes = 0;
    QObject::connect(&queries, &FindingPermissionQueries::changed, [&] { ++changes; });
    EXPECT_FALSE(queries.receive(alice, status(query(99), true, "TicketTicketTicketTicket"))) << "another id";
    // The id is right, but the port has another fingerprint than the one that was asked.
    EXPECT_FALSE(queries.receive(contact("alice", fingerprint('e')), status(asked->control(), true, "TicketTicketTicketTicket")));
    EXPECT_TRUE(queries.receive(alice, status(asked->control(), true, "TicketTicketTicketTicket")));
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(queries.receive(alice, status(asked->control(), true, "TicketTicketTicketTicket")));
    EXPECT_EQ(changes, 1) << "a repetition changes nothing";
    EXPECT_EQ(asked->answer()->challenge(), std::optional<std::string>("TicketTicketTicketTicket"));
    // The same id and grant, now with state false and no challenge. The query does not choose
    // between two answers: it drops the one it had and ends, which is the second change.
    EXPECT_FALSE(queries.receive(alice, status(asked->control(), false)));
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(asked->current());
    EXPECT_FALSE(asked->answer());
    // A control of the wrong kind throws, while a status that merely does not fit returns false.
    expectError<ArgumentError>([&] { queries.receive(alice, query(1)); }, kNotAFindingStatus);
}

TEST_F(FindingQueriesTest, AnAnswerAfterTwentySecondsIsStale) {
    const auto alice = contact("alice", fingerprint('b'));
    const auto asked = queries.start(alice, [] { return true; });
    settle();
    now += 20s - 1us;
    EXPECT_TRUE(asked->current());
    now += 1us;
    // Id, contact and state all fit; only the time refuses the answer, one microsecond after the
    // query was still current.
    EXPECT_FALSE(queries.receive(alice, status(asked->control(), true, "TicketTicketTicketTicket")));
    EXPECT_FALSE(asked->answer());
    // Once refresh() has run, the expired query is no longer found under its contact.
    queries.refresh();
    EXPECT_FALSE(queries.queryOf("alice"));
    // Changed access ends a query as well.
    const auto next = queries.start(alice, [] { return true; });
    // The query is bound to the access value it started with, so another number ends it even
    // though the fingerprint and the caller's check are unchanged.
    directory.access["alice"] = 5;
    EXPECT_FALSE(next->current());
}

TEST_F(FindingQueriesTest, ASecondQueryRetiresTheFirstAndGoesOutAfterIt) {
    const auto alice = contact("alice", fingerprint('b'));
    // Stops the first send inside the port, before its check is asked.
    wire.hold.emplace();
    const auto first = queries.start(alice, [] { return true; });
    settle();
    const auto second = queries.start(alice, [] { return true; });
    EXPECT_FALSE(first->current());
    EXPECT_TRUE(second->current());
    // It has already replaced the first query but must wait until the held send is done.
    EXPECT_FALSE(second->sent());
    wire.hold->complete();
    // The second send has not begun yet. With the hold gone it passes straight through, and
    // TearDown has nothing left to complete.
    wire.hold.reset();
    settle();
    EXPECT_TRUE(second->sent());
    // The first send's own check refused it once it was retired.
    ASSERT_EQ(wire.sent.size(), 1U);
    EXPECT_EQ(wire.sent.front().second, second->control());
}

TEST_F(FindingQueriesTest, AFailedSendRetiresTheUnansweredQueryAndIsReported) {
    wire.fail = true;
    const auto asked = queries.start(contact("alice", fingerprint('b')), [] { return true; });
    settle();
    EXPECT_FALSE(asked->current());
    // start() returns the query and not a task, so the failure of its send goes to the reporter
    // instead of the caller.
    EXPECT_EQ(reporter.messages, std::vector<std::string>{"Finding route unavailable"});
}

TEST_F(FindingQueriesTest, AThousandContactsCanBeAskedNotOneMore) {
    // Holding the sends keeps the queries open while the limit is tested; TearDown lets them go.
    wire.hold.emplace();
    for (int n = 0; n < 1000; ++n) {
        const std::string peer = "peer" + std::to_string(n);
        queries.start(contact(peer, fingerprint('c')), [] { return true; });
    }
    expectError<StateError>([&] { queries.start(contact("zed", fingerprint('d')), [] { return true; }); },
                            kFindingQueriesFull);
    // Peer5 already has a query and the new one takes its place, so a full table does not matter.
    EXPECT_NO_THROW(queries.start(contact("peer5", fingerprint('c')), [] { return true; }));
    // Peer6 would have a place in the same way; here it is the caller's own check that refuses.
    expectError<FeatureAdmissionCancelled>(
        [&] { queries.start(contact("peer6", fingerprint('c')), [] { return false; }); }, "FeatureAdmissionCancelled");
}

}  // namespace
}  // namespace ulvox::finding::query_cases

// Lost mode on two devices over the native double, on virtual time: A starts
// lost mode for B through the runtime; the SOS sender is a recording fake
// that hands each batch to its targets, and the location source answers as
// the test says. Covers the start's refusals, the countdown and the one
// batch (with or without a point), renewals, the screen going away, the
// batch's loss, the erasure guard, resends, and the clean-up with its held
// failure and retry.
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
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/finding/lost/finding_lost_session.h"
#include "ulvoxen_app/finding/tests/finding_runtime_fixture.h"
#include "ulvoxen_app/history/message_history_guards.h"

namespace ulvox::finding::runtime_test {
namespace {

using namespace std::chrono_literals;
using ulvox::test::awaitResult;
using ulvox::test::runTask;

// Waits for the result and gives the error's text, or an empty string on success, so a test can
// compare the text or just ask whether there was a failure.
template <typename T>
std::string messageOf(const SharedResult<T>& result) {
    try {
        runTask(awaitResult(result));
        return "";
    } catch (const std::exception& error) {
        return error.what();
    }
}

// Records every batch and point; a batch reaches its targets' inboxes.
class Sender final : public FindingLostSender {
public:
    Sender(Device& device, ProtocolClockFunction clock) : m_device(device), m_clock(std::move(clock)) {}

    // The address serves as the identity of the transport. Returning the sender's own address
    // instead of the device's ports makes it a different transport, which the start has to refuse.
    const void* transport() const override { return otherTransport ? static_cast<const void*>(this) : &m_device.ports; }
    const DatabaseService* database() const override { return m_device.database.get(); }
    // Yields first, so the batch never appears within the caller's own call and admission is
    // judged a turn later, when the session may already have changed.
    QCoro::Task<SosBatch> dispatch(FindingSosDispatch request) override {
        co_await yieldToEventLoop();
        // Checked before anything is recorded: a refused dispatch leaves dispatches, batches and
        // inbox as they were.
        if (!admits(request.canAdmit)) throw FeatureAdmissionCancelled();
        SosBatch batch;
        batch.id = newToken();
        batch.text = request.text;
        batch.authorName = "alice";
        batch.created = m_clock();
        batch.location = request.location;
        batch.beacon = request.beacon;
        for (const auto& target : request.targets) {
            // The made-up message id is predictable on purpose: for bob it is "message-to-bob",
            // which the erasure rows use as a message of this batch.
            batch.references.emplace_back(target.id(), "message-to-" + target.id());
            ++inbox[target.id()];
        }
        dispatches.push_back(request);
        // The stored batch is separate from the returned one. Tests alter the stored one to play a
        // batch that was closed, aged or lost after it was sent.
        batches.push_back(batch);
        co_return batch;
    }
    QCoro::Task<void> appendPoint(FindingSosPoint request) override {
        co_await yieldToEventLoop();
        if (!admits(request.canAdmit)) throw FeatureAdmissionCancelled();
        points.push_back(request);
    }
    // Searches the stored batches at each call and returns a copy, or nothing for an unknown id,
    // so a change made by a test shows at the next lookup.
    std::optional<SosBatch> batch(const std::string& id) const override {
        for (const auto& batch : batches) {
            if (batch.id == id) return batch;
        }
        return std::nullopt;
    }

    std::vector<FindingSosDispatch> dispatches;
    std::vector<FindingSosPoint> points;
    std::vector<SosBatch> batches;
    std::map<std::string, int> inbox;
    bool otherTransport = false;

private:
    Device& m_device;
    ProtocolClockFunction m_clock;
};

// Counts how often access was asked for, apart from whether it was granted, so a test can tell a
// refusal from a question never put.
class Location final : public AuthorizedLocationSource {
public:
    QCoro::Task<bool> authorized() override {
        ++asked;
        co_return allowed;
    }
    bool allowed = true;
    int asked = 0;
};

class FindingLostTest : public FindingRuntimeTest {
protected:
    // Bob is allowed before each test because a target needs a permission; carol gets none and
    // serves as the contact that is refused.
    void SetUp() override {
        FindingRuntimeTest::SetUp();
        startBoth();
        allowBob();
    }
    // Cleans up after tests that leave a session open. Planned close failures are dropped first so
    // that this close can succeed, and an error here is swallowed so the rest of the teardown
    // still runs.
    void TearDown() override {
        if (session && !session->cleaned()) {
            a.native.failCloses(0);
            try {
                runTask(awaitResult(session->close()));
            } catch (...) {
            }
        }
        // The fixture lets go of the session before the runtime goes down, and the guards, which
        // the session was given by pointer, are closed last.
        session.reset();
        FindingRuntimeTest::TearDown();
        runTask(guards.close());
    }
    std::shared_ptr<FindingLostSession> startLost(std::set<std::string> contacts = {"bob"},
                                                  std::optional<std::string> beacon = std::nullopt) {
        // The first text goes out with the alert, the second with a point sent later on its own.
        // The check reads wanted at each call, so a test can withdraw consent by clearing it.
        return a.runtime->startLost("SOS\nI am lost", std::move(beacon), [this] { return wanted; }, &guards,
                                    location, "I am lost", std::move(contacts), sender);
    }
    // Opens the session and lets it prepare its participation.
    void open() {
        // Settling lets the preparation run as far as it can without time passing, so the tests
        // that follow start counting from the moment of opening.
        session = startLost();
        settle();
        ASSERT_TRUE(session->active());
    }
    std::size_t calls(const char* method) const { return a.native.count(method); }

    MessageHistoryGuards guards;
    std::shared_ptr<Location> location = std::make_shared<Location>();
    std::shared_ptr<Sender> sender = std::make_shared<Sender>(a, [this] { return clock.now(); });
    std::shared_ptr<FindingLostSession> session;
    bool wanted = true;
};

TEST_F(FindingLostTest, TheStartIsRefusedUnlessEveryConditionHolds) {
    std::set<std::string> many;
    for (int i = 0; i < 1001; ++i) many.insert("peer" + std::to_string(i));
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::set<std::string> contacts;
        std::optional<std::string> beacon;
    };
    // Each row spoils one condition or passes bad arguments; the loop below expects the same
    // refusal from all of them.
    const std::vector<Case> cases{
        {"no contact", [] {}, {}, std::nullopt},
        {"1001 contacts", [] {}, many, std::nullopt},
        {"a contact without a permission", [] {}, {"bob", "carol"}, std::nullopt},
        {"an invalid peer", [] {}, {std::string("bo\x01b")}, std::nullopt},
        {"a beacon identifier without the beacon radio", [] {}, {"bob"}, newToken()},
        {"the beacon radio without an identifier", [this] { a.ports.beaconRadio = true; }, {"bob"}, std::nullopt},
        {"the interface away", [this] { a.ports.ui = false; }, {"bob"}, std::nullopt},
        {"the caller's check false", [this] { wanted = false; }, {"bob"}, std::nullopt},
        {"a sender over another transport", [this] { sender->otherTransport = true; }, {"bob"}, std::nullopt},
        {"no lost support", [this] {
             // Changing the native state is not enough: the host learns of it through a refresh,
             // so the row waits for one before the start is tried.
             a.native.state.set("canLost", false);
             runTask(awaitResult(a.runtime->host()->refresh()));
         }, {"bob"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        EXPECT_THROW(startLost(c.contacts, c.beacon), FeatureAdmissionCancelled);
        EXPECT_EQ(a.runtime->lostSession(), nullptr);
        // Puts back everything a row may have spoiled, with another refresh for the host, so that
        // no row is refused because of the one before it.
        a.ports.beaconRadio = false;
        a.ports.ui = true;
        wanted = true;
        sender->otherTransport = false;
        a.native.state.set("canLost", true);
        runTask(awaitResult(a.runtime->host()->refresh()));
    }
    // The refusals are thrown by the start itself, before the native side is asked to prepare
    // anything.
    EXPECT_EQ(calls("prepareLost"), 0u);

    // One session at a time.
    open();
    // The same arguments were accepted a moment ago, so the refusal now comes from the open
    // session, which must stay the current one.
    EXPECT_FALSE(a.runtime->canStartLost());
    EXPECT_FALSE(a.runtime->canPrepareLost());
    EXPECT_THROW(startLost(), FeatureAdmissionCancelled);
    EXPECT_EQ(a.runtime->lostSession(), session);
}

TEST_F(FindingLostTest, APointBeforeTheCountdownEndsGoesWithTheBatch) {
    open();
    EXPECT_EQ(session->targets().front().name(), "bob");
    EXPECT_EQ(a.ports.presences.size(), 1u);
    EXPECT_GT(session->countdownRemaining(), 4s);
    // The fix came at once and is held in the session until the countdown ends, so that it can
    // travel with the alert.
    ASSERT_TRUE(session->pendingPoint());
    // Stops one second short of the five-second countdown to show that nothing leaves early, then
    // adds the last second.
    advance(4s);
    settle();
    EXPECT_TRUE(sender->dispatches.empty());
    advance(1s);
    settle();
    ASSERT_EQ(sender->dispatches.size(), 1u);
    const auto& sent = sender->dispatches.front();
    ASSERT_TRUE(sent.location);
    // Aged by the five seconds since the fix.
    EXPECT_EQ(sent.location->fixAgeSeconds(), 5);
    EXPECT_EQ(sent.location->latitudeE7(), 488584000);
    EXPECT_EQ(session->batch()->location, sent.location);
    // The text is built from the aged location and not from the first fix, so the words and the
    // location sent agree on the age.
    EXPECT_EQ(sent.text, sent.location->withFallback("SOS\nI am lost"));
    EXPECT_EQ(sent.targets.size(), 1u);
    EXPECT_EQ(sender->inbox["bob"], 1);
    EXPECT_EQ(session->countdownRemaining(), 0s);
    // The point was used up by the batch. Were it still pending, it could go out a second time as
    // a point of its own.
    EXPECT_FALSE(session->pendingPoint());
    EXPECT_TRUE(sender->points.empty());
    // The start's capture released itself: nothing is left to close.
    EXPECT_FALSE(session->hasPendingCapture());
    EXPECT_EQ(calls("closePoint"), 0u);

    // Renewed every 10 seconds, the deadline pushed 20 seconds ahead.
    const auto renewals = calls("renewLost");
    advance(10s);
    settle();
    EXPECT_EQ(calls("renewLost"), renewals + 1);
    // The batch went at 5 seconds and it is now 15. The renewal at 10 set the deadline to 30,
    // which leaves 15.
    EXPECT_EQ(session->remaining(), 15s);
    advance(10s);
    settle();
    EXPECT_EQ(calls("renewLost"), renewals + 2);
    EXPECT_TRUE(session->current());
}

TEST_F(FindingLostTest, WithoutAPointTheAlertGoesAloneAndThePointFollows) {
    // The native capture is held back, so the countdown ends with no fix to send.
    a.native.hold("capturePoint");
    open();
    advance(5s);
    settle();
    ASSERT_EQ(sender->dispatches.size(), 1u);
    EXPECT_FALSE(sender->dispatches.front().location);
    EXPECT_EQ(sender->dispatches.front().text, "SOS\nI am lost");
    EXPECT_TRUE(sender->points.empty());
    a.native.release("capturePoint");
    settle();
    ASSERT_EQ(sender->points.size(), 1u);
    const auto& point = sender->points.front();
    // This first point bears the session's own id; a resend gets a fresh one.
    EXPECT_EQ(point.pointId, session->id());
    EXPECT_EQ(point.batchId, session->batch()->id);
    // The point is dated to the opening of the session five seconds ago, although its fix is new
    // and has age 0.
    EXPECT_EQ(point.created, clock.now() - 5s);
    EXPECT_EQ(point.contactIds, std::vector<std::string>{"bob"});
    EXPECT_EQ(point.location.fixAgeSeconds(), 0);
    EXPECT_EQ(point.text, "I am lost");
}

TEST_F(FindingLostTest, WithoutLocationAccessNothingIsCaptured) {
    location->allowed = false;
    open();
    advance(5s);
    settle();
    // Access is asked for once and the refusal stands: the end of the countdown neither asks again
    // nor starts a capture.
    EXPECT_EQ(location->asked, 1);
    EXPECT_EQ(calls("capturePoint"), 0u);
    ASSERT_EQ(sender->dispatches.size(), 1u);
    EXPECT_FALSE(sender->dispatches.front().location);
    settle();
    EXPECT_TRUE(sender->points.empty());
    EXPECT_EQ(a.runtime->pointAcquisitions(), 0u);
}

TEST_F(FindingLostTest, TheScreenGoneBeforeTheBatchRetiresTheSession) {
    open();
    advance(2s);
    // The interface goes at 2 seconds, before the batch at 5. Nothing has been sent yet, so the
    // session gives up instead of alerting anyone.
    a.ports.ui = false;
    advance(3s);
    settle();
    EXPECT_TRUE(session->retired());
    EXPECT_TRUE(sender->dispatches.empty());
    quiesce();
    EXPECT_TRUE(session->cleaned());
    // Both the runtime and the native host must let go, since either one still holding the session
    // would stand in the way of a new start.
    EXPECT_EQ(a.runtime->lostSession(), nullptr);
    EXPECT_EQ(a.runtime->host()->lost(), nullptr);
    // Forgotten: a new session may start.
    a.ports.ui = true;
    EXPECT_TRUE(a.runtime->canStartLost());
}

TEST_F(FindingLostTest, TheScreenGoneAfterTheBatchKeepsTheSessionRenewing) {
    a.native.hold("capturePoint");
    open();
    advance(5s);
    settle();
    ASSERT_EQ(sender->dispatches.size(), 1u);
    // The same loss of the interface as in the test before, but after the batch: the contacts have
    // the alert, so the session has to live on and renew.
    a.ports.ui = false;
    const auto renewals = calls("renewLost");
    advance(10s);
    settle();
    EXPECT_TRUE(session->current());
    EXPECT_EQ(calls("renewLost"), renewals + 1);
    // The capture was stopped: its late fix is not sent.
    EXPECT_FALSE(session->hasPendingCapture());
    a.native.release("capturePoint");
    settle();
    EXPECT_TRUE(sender->points.empty());
}

TEST_F(FindingLostTest, AClosedOrOldBatchRetiresTheSession) {
    struct Case {
        const char* name;
        std::function<void(SosBatch&)> spoil;
    };
    const std::vector<Case> cases{
        {"closed", [](SosBatch& batch) { batch.closure = SosBatchClosure{}; }},
        {"24 hours old", [](SosBatch& batch) { batch.created -= 24h; }},
        {"from the future", [](SosBatch& batch) { batch.created += 1h; }},
        {"missing", [](SosBatch& batch) { batch.id = "gone"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        advance(5s);
        settle();
        ASSERT_EQ(sender->batches.size(), 1u);
        // Alters the sender's stored batch, which the session looks up by id. In the "missing" row
        // the id itself changes, so the lookup finds nothing.
        c.spoil(sender->batches.front());
        // Ten seconds cover one renewal, where the spoilt batch is noticed.
        advance(10s);
        settle();
        EXPECT_TRUE(session->retired());
        quiesce();
        EXPECT_TRUE(session->cleaned());
        // Emptied so that the next row again finds exactly one batch, and front() is the one it
        // has just sent.
        sender->batches.clear();
        sender->dispatches.clear();
    }
}

TEST_F(FindingLostTest, TheErasureGuardRows) {
    a.native.hold("capturePoint");
    open();
    const std::string self = a.ports.localDeviceId();
    struct Row {
        const char* name;
        MessageHistoryScope scope;
        bool beforeBatch;
        bool afterBatch;
    };
    // Before the batch its message ids are not known, so an erasure of any single message counts
    // as touching the session. Afterwards the ids can be compared, and "other" no longer matters.
    // Scopes by conversation give the same answer both times.
    const std::vector<Row> rows{
        {"all private history", MessageHistoryScope::allHistory(), true, true},
        {"public history", MessageHistoryScope::publicHistoryOnly(), false, false},
        {"the conversation with a target", MessageHistoryScope::privateConversation(self, "bob"), true, true},
        {"another conversation", MessageHistoryScope::privateConversation(self, "carol"), false, false},
        {"a message of the batch", MessageHistoryScope::message("message-to-bob"), true, true},
        {"another message", MessageHistoryScope::message("other"), true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(session->affectedBy(row.scope), row.beforeBatch);
    }
    advance(5s);
    settle();
    // The held capture is let through first, so the second pass looks at a session whose batch is
    // out and whose fix has arrived.
    a.native.release("capturePoint");
    settle();
    ASSERT_TRUE(session->batch());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(session->affectedBy(row.scope), row.afterBatch);
    }

    // An erasure that reaches the session closes it before going on.
    bool erasedWithSessionCleaned = false;
    // The flag is read inside the erasure's own work, which shows that the session was cleaned
    // before the erasure began and not merely by its end.
    runTask(guards.run(MessageHistoryScope::privateConversation(self, "bob"), [&]() -> QCoro::Task<void> {
        erasedWithSessionCleaned = session->cleaned();
        co_return;
    }));
    EXPECT_TRUE(erasedWithSessionCleaned);
    EXPECT_EQ(a.runtime->lostSession(), nullptr);
}

TEST_F(FindingLostTest, ResendPointRows) {
    open();
    // Before the batch: no active batch.
    EXPECT_THROW(session->resendPoint([] { return true; }), FeatureAdmissionCancelled);
    advance(5s);
    settle();
    ASSERT_EQ(sender->dispatches.size(), 1u);
    // There is an active batch now, so the refusal comes from the caller's check.
    EXPECT_THROW(session->resendPoint([] { return false; }), FeatureAdmissionCancelled);
    // Held only now: the fix of the start has already gone with the batch, and this holds the
    // capture of the resend.
    a.native.hold("capturePoint");
    const auto resending = session->resendPoint([] { return true; });
    settle();
    EXPECT_TRUE(session->hasPendingCapture());
    // A capture in progress.
    EXPECT_THROW(session->resendPoint([] { return true; }), FeatureAdmissionCancelled);
    // A resend and an own point share the one native capture, so either one in progress shuts out
    // the other.
    EXPECT_THROW(a.runtime->acquireOwnPoint([] { return true; }, location), FeatureAdmissionCancelled);
    a.native.release("capturePoint");
    runTask(awaitResult(resending));
    // One point in all, as the first fix travelled inside the batch and was not sent as a point.
    ASSERT_EQ(sender->points.size(), 1u);
    EXPECT_NE(sender->points.front().pointId, session->id());
    EXPECT_EQ(sender->points.front().created, clock.now());
}

TEST_F(FindingLostTest, ABeaconSessionCarriesItsScopeAndResendsNothing) {
    a.ports.beaconRadio = true;
    const std::string beacon = newToken();
    session = startLost({"bob"}, beacon);
    settle();
    advance(5s);
    settle();
    ASSERT_EQ(sender->dispatches.size(), 1u);
    const auto& scope = sender->dispatches.front().beacon;
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->beaconId, beacon);
    ASSERT_EQ(scope->recipients.size(), 1u);
    // Captures Bob's current permission as the reference: the scope has to carry that permission's
    // fingerprint, and its grant as the token.
    const auto held = a.runtime->permissions()->capture("bob");
    ASSERT_TRUE(held);
    EXPECT_EQ(scope->recipients.front().first, "bob");
    EXPECT_EQ(scope->recipients.front().second.fingerprint, held->permission().fingerprint());
    EXPECT_EQ(scope->recipients.front().second.token, held->permission().grant());
    // The batch is active and no capture is running, so it is the beacon that rules the resend
    // out.
    EXPECT_THROW(session->resendPoint([] { return true; }), FeatureAdmissionCancelled);
}

TEST_F(FindingLostTest, OwnPointAcquisitionsOneAtATime) {
    a.native.hold("capturePoint");
    const auto first = a.runtime->acquireOwnPoint([] { return true; }, location);
    settle();
    EXPECT_THROW(a.runtime->acquireOwnPoint([] { return true; }, location), FeatureAdmissionCancelled);
    a.native.release("capturePoint");
    const auto position = runTask(awaitResult(first->running()));
    ASSERT_TRUE(position);
    EXPECT_TRUE(first->cleaned());
    EXPECT_EQ(a.runtime->pointAcquisitions(), 0u);
    // Unlike resendPoint(), a false check does not throw here. The acquisition is made and
    // finishes without a position. That it could be made at all shows the first one was released.
    const auto second = a.runtime->acquireOwnPoint([] { return false; }, location);
    EXPECT_FALSE(runTask(awaitResult(second->running())));
}

TEST_F(FindingLostTest, AnAcquisitionsFailedCleanUpIsHeldUntilASecondClose) {
    // An unconfirmed capture leaves the native side holding it: only a close
    // call releases it, and that close fails once.
    a.native.withhold("capturePoint", 1);
    a.native.failCloses(1);
    const auto acquisition = a.runtime->acquireOwnPoint([] { return true; }, location);
    quiesce();
    // The run ends with no position even though its clean-up failed; the failure is kept for
    // close() and the acquisition stays counted.
    EXPECT_FALSE(runTask(awaitResult(acquisition->running())));
    EXPECT_FALSE(acquisition->cleaned());
    EXPECT_EQ(a.runtime->pointAcquisitions(), 1u);
    const auto attempts = calls("closePoint");
    ASSERT_GE(attempts, 1u);
    // The first close returns the held failure without asking again.
    EXPECT_FALSE(messageOf(acquisition->close()).empty());
    EXPECT_EQ(calls("closePoint"), attempts);
    EXPECT_FALSE(acquisition->cleaned());
    // A second close retries.
    runTask(awaitResult(acquisition->close()));
    EXPECT_EQ(calls("closePoint"), attempts + 1);
    EXPECT_TRUE(acquisition->cleaned());
    EXPECT_EQ(a.runtime->pointAcquisitions(), 0u);
    EXPECT_EQ(a.runtime->host()->pointCapture(), nullptr);
    // Cleaned: a later close makes no native call.
    runTask(awaitResult(acquisition->close()));
    EXPECT_EQ(calls("closePoint"), attempts + 1);
}

TEST_F(FindingLostTest, RetiringClosesThePresenceAtOnce) {
    open();
    ASSERT_EQ(a.ports.presences.size(), 1u);
    // Counted before retire(), to be compared with the count the ports noted when the presence
    // closed. Equal numbers mean no native call came in between.
    const auto before = a.native.calls().size();
    session->retire();
    // Checked without settling first, so the presence must close within the retire() call itself,
    // and the native fence must be sent there too.
    EXPECT_TRUE(a.ports.presences.front()->closed());
    // The presence went before the native side heard of the retirement.
    EXPECT_EQ(a.ports.nativeCallsAtPresenceClose, before);
    EXPECT_EQ(a.native.count("fenceLost"), 1u);
    quiesce();
    EXPECT_TRUE(session->cleaned());
}

TEST_F(FindingLostTest, OneCloseForTwoCallersAndAHeldFailureUntilARetry) {
    open();
    advance(5s);
    settle();
    int changes = 0;
    QObject::connect(session.get(), &FindingLostSession::changed, [&changes] { ++changes; });
    a.native.failCloses(1);
    const auto first = session->close();
    const auto second = session->close();
    // Both callers share one result, so a single native failure reaches them both and no second
    // close runs beside the first.
    EXPECT_TRUE(first.sameAs(second));
    quiesce();
    ASSERT_TRUE(first.isFailed());
    EXPECT_EQ(messageOf(first), kLostModeRemainsOwned);
    EXPECT_FALSE(session->cleaned());
    // After a failed close the runtime keeps the session, because the native side may still hold
    // its part. A new start stays barred until a retry succeeds.
    EXPECT_EQ(a.runtime->lostSession(), session);
    EXPECT_FALSE(a.runtime->canStartLost());
    const auto attempts = calls("closeLost");
    // The retry asks the native side again.
    runTask(awaitResult(session->close()));
    // One more native call and not two: the retry makes a single new attempt. The earlier failure
    // was already delivered to the first callers, so it is not returned again.
    EXPECT_EQ(calls("closeLost"), attempts + 1);
    EXPECT_TRUE(session->cleaned());
    EXPECT_EQ(a.runtime->lostSession(), nullptr);
    EXPECT_EQ(a.runtime->host()->lost(), nullptr);
    // Cleaned: the stream is closed and a close completes at once.
    const int seen = changes;
    // A refresh would normally be able to announce a change; on a cleaned session the count must
    // stand still.
    session->refresh();
    runTask(awaitResult(session->close()));
    EXPECT_EQ(changes, seen);
    EXPECT_TRUE(a.runtime->canStartLost());
}

TEST_F(FindingLostTest, ThePresenceRefusedFailsTheStart) {
    a.ports.presenceRefused = true;
    // The refusal comes after the start has returned, so the caller gets a session and no
    // exception. The session then retires, cleans up and reports the error without sending an
    // alert.
    session = startLost();
    quiesce();
    EXPECT_TRUE(session->retired());
    EXPECT_TRUE(session->cleaned());
    EXPECT_TRUE(sender->dispatches.empty());
    EXPECT_FALSE(a.reports.empty());
    EXPECT_EQ(a.runtime->host()->lost(), nullptr);
}

TEST_F(FindingLostTest, TheBeaconDrainClosesTheLostSession) {
    open();
    // No settling follows: the drain must not complete before the session is cleaned.
    runTask(a.runtime->drainBeaconWork());
    EXPECT_TRUE(session->cleaned());
    EXPECT_EQ(a.runtime->lostSession(), nullptr);
}

TEST_F(FindingLostTest, TheBedBGetsOneSosAndEveryLeaseIsReleasedAfterAFailedFirstClose) {
    open();
    advance(5s);
    settle();
    EXPECT_EQ(sender->inbox["alice"], 0);
    EXPECT_EQ(sender->inbox["bob"], 1);
    // Thirty more seconds bring several renewals, yet Bob's count stays at one: renewing never
    // sends the alert again.
    advance(30s);
    settle();
    EXPECT_EQ(sender->inbox["bob"], 1);
    a.native.failCloses(1);
    // The first close meets the one planned failure, the second succeeds. The checks after it
    // cover the separate holds: the native session, the point capture and the presence.
    EXPECT_EQ(messageOf(session->close()), kLostModeRemainsOwned);
    runTask(awaitResult(session->close()));
    EXPECT_TRUE(session->cleaned());
    EXPECT_EQ(a.runtime->host()->lost(), nullptr);
    EXPECT_EQ(a.runtime->host()->pointCapture(), nullptr);
    EXPECT_TRUE(a.ports.presences.front()->closed());
    EXPECT_TRUE(a.runtime->canStartLost());
}

}  // namespace
}  // namespace ulvox::finding::runtime_test

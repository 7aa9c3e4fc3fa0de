// Location updates of an open batch: the refusals of appendPoint, a repeat
// of the same action, rows already stored under a work uid (the same update
// or a conflicting one), the update waiting for its SOS, and its removal
// once done, too old or ended with the batch.
#include <gtest/gtest.h>

#include "test_support/expect_error.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/safety/sos/sender/tests/sos_sender_fixture.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Appends location updates to batches dispatched through the service and follows them from
// `appendPoint` through the stored batch's `pointUpdate` to the host's queue. The batch has to be
// dispatched first and still be open, since an update answers the SOS of a job. `point` builds a
// valid request, which tests then change. Setting `failQueues` holds back the SOS and with it the
// update, and `advance(30s)` lets the retry timer run. An update is over once `pointUpdate` is
// gone from the stored batch.
class SosPointTest : public SosSenderTest {
protected:
    void SetUp() override {
        host.addContact("a");
        host.addContact("b");
        host.addGroup("g");
    }
    // Each call makes a new point id and so a new action. To repeat an action, a test passes the
    // same request again.
    sos::SosPointRequest point(const SosBatch& batch, std::vector<std::string> contacts) {
        sos::SosPointRequest made;
        made.pointId = host.newToken();
        made.batchId = batch.id;
        made.canAdmit = [] { return true; };
        made.created = host.clock;
        made.location = SharedLocation(481'000'000, 115'000'000);
        made.contactIds = std::move(contacts);
        made.text = "Here now";
        return made;
    }
};

TEST_F(SosPointTest, AppendRefusals) {
    open();
    const SosBatch batch = dispatch({contact("a"), contact("b"), group("g")});
    const SosBatch ended = dispatch({contact("a")});
    run(service->closeBatch(ended.id, AuthorUpdateStatus::resolved, "safe"));
    settle();
    struct Case {
        const char* name;
        std::function<void(sos::SosPointRequest&)> edit;
        std::string message;
    };
    const std::vector<Case> table{
        {"an unknown batch", [this](auto& r) { r.batchId = host.newToken(); }, "SOS point unavailable"},
        {"an ended batch", [&](auto& r) { r.batchId = ended.id; }, "SOS point unavailable"},
        {"no contacts", [](auto& r) { r.contactIds.clear(); }, "SOS point unavailable"},
        {"a point id that is no token", [](auto& r) { r.pointId = "short"; }, "SOS point unavailable"},
        {"a point in the future", [this](auto& r) { r.created = host.clock + 1s; }, "SOS point unavailable"},
        {"a point a day old", [this](auto& r) { r.created = host.clock - 24h; }, "SOS point unavailable"},
        {"a contact without a job",
         [](auto& r) {
             // One contact without a job refuses the whole request, the valid a included. The
             // group in the next row does have a job, yet updates go to contacts.
             r.contactIds = {"a", "z"};
         },
         "SOS point audience unavailable"},
        {"a group id", [](auto& r) { r.contactIds = {"g"}; }, "SOS point audience unavailable"},
        {"a revoked contact", [this](auto&) { host.consented.erase("b"); }, "SOS point audience unavailable"},
    };
    for (const Case& row : table) {
        SCOPED_TRACE(row.name);
        // Each row starts from a valid request with both contacts consenting and breaks one thing,
        // so the message belongs to that change.
        host.consented.insert("b");
        auto made = point(batch, {"a", "b"});
        row.edit(made);
        expectTaskError<StateError>(service->appendPoint(made), row.message);
        EXPECT_FALSE(storedBatch(batch.id)->pointUpdate);
    }
    host.consented.insert("b");
    auto blank = point(batch, {"a"});
    blank.text = "";
    blank.location = SharedLocation(0, 0);
    host.communicate = false;
    expectTaskError<StateError>(service->appendPoint(point(batch, {"a"})), "SOS point unavailable");
    host.communicate = true;
    auto refused = point(batch, {"a"});
    refused.canAdmit = [] { return false; };
    expectTaskError<FeatureAdmissionCancelled>(service->appendPoint(refused), "FeatureAdmissionCancelled");
    EXPECT_FALSE(storedBatch(batch.id)->pointUpdate);
}

TEST_F(SosPointTest, AnUpdateReachesItsContactsOnceAndLeavesTheBatch) {
    open();
    const SosBatch batch = dispatch({contact("a"), contact("b"), group("g")});
    const std::size_t before = host.queued.size();
    // The contacts are given as b, a, but the tokens follow the order of the batch's jobs, so the
    // first belongs to a.
    auto made = point(batch, {"b", "a"});
    const SosBatchPoint pending = run(service->appendPoint(made));
    settle();
    ASSERT_EQ(pending.tokens.size(), 2u);
    EXPECT_EQ(pending.tokens[0].first, batch.jobs[0].id);
    EXPECT_EQ(pending.text, made.location.withFallback("Here now"));
    ASSERT_EQ(host.queued.size(), before + 2);
    const Message& sent = host.queued[before].message;
    // The uid is derived from sender, batch, point and job, so a repeat of the action comes to the
    // same uid and meets the row already stored.
    EXPECT_EQ(sent.uniqueId, sosPointUid("public-me", batch.id, made.pointId, batch.jobs[0].id));
    EXPECT_EQ(sent.sosUpdate->status, AuthorUpdateStatus::info);
    EXPECT_EQ(sent.sosUpdate->reference, batch.jobs[0].id);
    EXPECT_EQ(sent.location, made.location);
    EXPECT_TRUE(host.queued[before].sosUpdate);
    EXPECT_FALSE(storedBatch(batch.id)->pointUpdate);
    // The same action again finds its rows and stores nothing.
    const int commits = records.commits;
    const SosBatchPoint repeated = run(service->appendPoint(made));
    EXPECT_TRUE(repeated.done());
    EXPECT_EQ(records.commits, commits);
}

TEST_F(SosPointTest, ARepeatWhilePendingGivesTheStoredUpdateAndAnotherIsRefused) {
    open();
    host.failQueues = 1000;
    const SosBatch batch = dispatch({contact("a")});
    auto made = point(batch, {"a"});
    const SosBatchPoint first = run(service->appendPoint(made));
    settle();
    // The same point id gives back the stored update, whereas a fresh one is refused: a batch
    // holds one pending update at a time.
    EXPECT_EQ(run(service->appendPoint(made)), *storedBatch(batch.id)->pointUpdate);
    expectTaskError<StateError>(service->appendPoint(point(batch, {"a"})), "SOS point already pending");
    // Its SOS is not delivered yet: the update waits and the pass asks again.
    EXPECT_TRUE(service->retryNeeded());
    EXPECT_EQ(storedBatch(batch.id)->pointUpdate->id, first.id);
    host.failQueues = 0;
    // One turn of the timer is enough for both: the SOS is delivered, and the update that waited
    // for it follows.
    advance(30s);
    EXPECT_FALSE(storedBatch(batch.id)->pointUpdate);
    EXPECT_FALSE(service->retryNeeded());
}

TEST_F(SosPointTest, AConflictingRowKeepsTheUpdateUntilItIsErased) {
    open();
    const SosBatch batch = dispatch({contact("a")});
    auto made = point(batch, {"a"});
    const std::string uid = sosPointUid("public-me", batch.id, made.pointId, batch.jobs[0].id);
    Message other;
    other.uniqueId = uid;
    other.sent = true;
    other.message = "something else";
    host.history[uid] = other;
    // A row under the update's uid but with another text does not count as this update delivered,
    // so the action is refused and not reported as done.
    expectTaskError<StateError>(service->appendPoint(made), "Conflicting SOS point action");
    // An update stored by an earlier run whose row was then written with
    // another text.
    close();
    SosBatch stored = *storedBatch(batch.id);
    SosBatchPoint again;
    again.id = made.pointId;
    again.created = made.created;
    again.location = made.location;
    // Built as `appendPoint` would store it, so the row in the history is the one thing that
    // differs.
    again.text = made.location.withFallback(made.text);
    again.tokens.emplace_back(batch.jobs[0].id, uid);
    stored.pointUpdate = again;
    plantBatch(stored);
    open();
    EXPECT_TRUE(service->retryNeeded());
    EXPECT_TRUE(storedBatch(batch.id)->pointUpdate);
    // With the row gone the uid is free again, and the next pass can send the update and take it
    // off the batch.
    host.history.erase(uid);
    advance(30s);
    EXPECT_FALSE(service->retryNeeded());
    EXPECT_FALSE(storedBatch(batch.id)->pointUpdate);
}

TEST_F(SosPointTest, AnUpdateEndsWithItsBatchOrAfterADay) {
    open();
    host.failQueues = 1000;
    const SosBatch batch = dispatch({contact("a")});
    run(service->appendPoint(point(batch, {"a"})));
    run(service->closeBatch(batch.id, AuthorUpdateStatus::resolved, "safe"));
    // Ending the batch drops the waiting update in the same step, without a `settle()` in between.
    EXPECT_FALSE(storedBatch(batch.id)->pointUpdate);
    const SosBatch other = dispatch({contact("b")});
    run(service->appendPoint(point(other, {"b"})));
    // The queue still fails, so it is age and not delivery that removes this update.
    host.clock += 24h;
    advance(30s);
    EXPECT_FALSE(storedBatch(other.id)->pointUpdate);
}

}  // namespace
}  // namespace ulvox::test

// The SOS sender's beacon path: with a beacon delivery bound, each pass
// sends what is due for every recipient of the beacon's batches straight
// over the mesh, counts each attempt before it, and marks the work of a
// recipient whose lease no longer holds.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvoxen_app/safety/sos/sender/tests/sos_sender_fixture.h"

namespace ulvox::test {
namespace {

// A beacon delivery whose leases the test withdraws one by one.
class LeasedDelivery final : public sos::BeaconSosDelivery {
public:
    LeasedDelivery(std::string id, std::map<std::string, BeaconSosGrant> grants)
        : m_id(std::move(id)), m_grants(std::move(grants)) {}
    const std::string& beaconId() const override { return m_id; }
    const std::string& name() const override { return m_name; }
    bool current() const override { return !retired; }
    // One refused recipient is enough to refuse the whole scope. `permits` answers for a single
    // recipient, which lets the others go on when one lease ends.
    bool admits(const BeaconSosScope& scope) const override {
        if (scope.beaconId != m_id) return false;
        for (const auto& [recipient, grant] : scope.recipients) {
            if (!permits(recipient, grant)) return false;
        }
        return true;
    }
    // The grant must equal the one this delivery was built with, so a different grant for the same
    // recipient is refused too.
    bool permits(const std::string& recipient, const BeaconSosGrant& grant) const override {
        const auto found = m_grants.find(recipient);
        return !retired && found != m_grants.end() && found->second == grant && !withdrawn.contains(recipient);
    }
    // The flag is set before the retirement completes, so whoever is woken by it already finds
    // `current()` and `permits()` answering false.
    void retire() override {
        retired = true;
        m_retirement.complete();
    }
    SharedResult<void> retirement() const override { return m_retirement; }

    bool retired = false;
    std::set<std::string> withdrawn;

private:
    std::string m_id;
    std::string m_name = "Grandma's phone";
    std::map<std::string, BeaconSosGrant> m_grants;
    SharedResult<void> m_retirement;
};

class SosBeaconTest : public SosSenderTest {
protected:
    void SetUp() override {
        // Communication stays off in these tests although messages are expected: the beacon path
        // does not depend on that permission.
        host.communicate = false;
        host.addContact("a");
        host.addContact("b");
        beaconId = host.newToken();
        grants["a"] = BeaconSosGrant{std::string(64, 'a'), 1, host.newToken()};
        grants["b"] = BeaconSosGrant{std::string(64, 'b'), 1, host.newToken()};
    }

    // The scope takes its recipients from the same `grants` that `bind` gives the delivery, so the
    // delivery admits it until a test withdraws a lease or retires it.
    SosBatch beaconBatch() {
        SosBatch batch = makeBatch({contact("a"), contact("b")}, host.clock);
        batch.authorName = "Grandma's phone";
        BeaconSosScope scope;
        scope.beaconId = beaconId;
        for (const auto& [recipient, grant] : grants) scope.recipients.emplace_back(recipient, grant);
        batch.beacon = scope;
        return batch;
    }
    // Returns a reference into `batch`, which has to outlive it, and throws for a recipient
    // without a job so that the test stops there.
    const PendingSos& jobOf(const SosBatch& batch, const std::string& recipient) const {
        for (const PendingSos& job : batch.jobs) {
            if (job.target.id() == recipient) return job;
        }
        throw StateError("no such job");
    }
    // A uid without an entry counts as 0 attempts. An SOS is counted under its job id and a
    // closure under its token.
    std::int64_t attempts(const SosBatch& batch, const std::string& uid) const {
        for (const auto& [key, count] : batch.beaconAttempts) {
            if (key == uid) return count;
        }
        return 0;
    }
    // Binds before any route exists, so the binding's own pass reaches
    // nobody and the test's pass is the first to send.
    std::shared_ptr<LeasedDelivery> bind(const SosBatch& planted) {
        plantBatch(SosBatch::parse(planted.toJson()));
        open();
        auto delivery = std::make_shared<LeasedDelivery>(beaconId, grants);
        // The routes are taken out here and put back after `settle()`, once the binding's pass is
        // over; put back earlier, that pass could send and count an attempt.
        const std::set<std::string> routes = std::exchange(host.beaconRoutes, {});
        service->bindBeaconDelivery(delivery);
        settle();
        host.beaconRoutes = routes;
        return delivery;
    }

    std::string beaconId;
    std::map<std::string, BeaconSosGrant> grants;
};

// Waiting for a route costs nothing: if a pass without one were counted, a recipient out of reach
// would use up the 8 attempts before the first send.
TEST_F(SosBeaconTest, ARecipientWithoutARouteIsNotAttempted) {
    const SosBatch batch = beaconBatch();
    bind(batch);
    resume();
    EXPECT_TRUE(host.beaconSent.empty());
    EXPECT_TRUE(storedBatch(batch.id)->beaconAttempts.empty());
}

TEST_F(SosBeaconTest, TheNinthPassMarksTheSosFailedWithoutSending) {
    host.beaconRoutes = {"a"};
    SosBatch batch = beaconBatch();
    // Eight attempts are the most the SOS gets. The count is already 8, so the next pass marks the
    // job failed and sends nothing, though a route exists.
    batch.beaconAttempts.emplace_back(jobOf(batch, "a").id, 8);
    bind(batch);
    resume();
    EXPECT_TRUE(host.beaconSent.empty());
    EXPECT_TRUE(sos::contains(storedBatch(batch.id)->failed, jobOf(batch, "a").id));
}

TEST_F(SosBeaconTest, TheSosThenThePointThenTheClosureForEachRecipient) {
    host.beaconRoutes = {"a"};
    const SosBatch fresh = beaconBatch();
    const std::string job = jobOf(fresh, "a").id;
    // A point's uid is bound to this sender, batch, point and job; a
    // closure's is its token.
    const std::string pointId = host.newToken();
    const std::string pointToken = sosPointUid(host.publicId, fresh.id, pointId, job);
    const std::string closureToken = host.newToken();
    SosBatch pointed = fresh;
    // The SOS counts as delivered, which makes the point the next thing due; with `admitted` empty
    // the SOS itself would go first.
    pointed.admitted = {job};
    SosBatchPoint point;
    point.id = pointId;
    point.text = "SOS\ngeo:45.1,6.2";
    point.created = host.clock;
    // Degrees times ten million: 45.1 becomes 451000000 and 6.2 becomes 62000000, the same place
    // as in the text.
    point.location = SharedLocation{451000000, 62000000};
    point.tokens = {{job, pointToken}};
    pointed.pointUpdate = point;
    SosBatch closed = fresh;
    closed.admitted = {job};
    SosBatchClosure closure;
    closure.status = AuthorUpdateStatus::resolved;
    closure.text = "I am safe";
    closure.created = host.clock;
    // The end notice covers every job; only a has heard the SOS.
    closure.tokens = {{job, closureToken}, {jobOf(fresh, "b").id, host.newToken()}};
    closed.closure = closure;
    SosBatch closedUnheard = closed;
    closedUnheard.admitted.clear();

    const struct {
        const char* name;
        SosBatch batch;
        std::optional<std::string> uid;
    } cases[] = {
        {"the SOS", fresh, job},
        {"then the point", pointed, pointToken},
        {"then the closure", closed, closureToken},
        {"no closure to who never got the SOS", closedUnheard, std::nullopt},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        host.beaconSent.clear();
        // No service exists on the first turn. On later ones it is closed before the records under
        // it are replaced.
        if (service) close();
        records = MemorySosRecords();
        bind(entry.batch);
        // Matters most for the last case: a batch the service could not read would send nothing
        // either, and the empty list would then prove nothing.
        EXPECT_EQ(service->unreadableCount(), 0u);
        ASSERT_TRUE(storedBatch(entry.batch.id));
        EXPECT_EQ(service->batches().size(), 1u);
        resume();
        if (!entry.uid) {
            EXPECT_TRUE(host.beaconSent.empty());
            continue;
        }
        ASSERT_EQ(host.beaconSent.size(), 1u);
        const Message& sent = host.beaconSent[0];
        EXPECT_EQ(sent.uniqueId, *entry.uid);
        EXPECT_EQ(sent.toDeviceId, "a");
        EXPECT_EQ(sent.fromDisplayName, "Grandma's phone");
        const std::optional<SosBatch> stored = storedBatch(entry.batch.id);
        ASSERT_TRUE(stored);
        // A delivered point leaves no count behind, while the SOS and the closure keep theirs at
        // 1.
        EXPECT_EQ(attempts(*stored, *entry.uid), *entry.uid == pointToken ? 0 : 1);
        if (*entry.uid == job) {
            EXPECT_TRUE(sent.sos);
            EXPECT_TRUE(sos::contains(stored->admitted, job));
        } else if (*entry.uid == pointToken) {
            ASSERT_TRUE(sent.sosUpdate);
            EXPECT_EQ(sent.sosUpdate->status, AuthorUpdateStatus::info);
            EXPECT_TRUE(sent.location);
            // Every recipient of the point has it: the update leaves the batch.
            EXPECT_FALSE(stored->pointUpdate);
        } else {
            ASSERT_TRUE(sent.sosUpdate);
            EXPECT_EQ(sent.sosUpdate->status, AuthorUpdateStatus::resolved);
            EXPECT_FALSE(sent.location);
            EXPECT_TRUE(sos::contains(stored->closure->admitted, job));
        }
    }
}

TEST_F(SosBeaconTest, AWithdrawnPermissionFailsThatRecipientOnly) {
    host.beaconRoutes = {"a", "b"};
    const SosBatch batch = beaconBatch();
    auto delivery = bind(batch);
    // The scope as a whole is no longer admitted, but the pass goes by recipient: a still gets the
    // SOS, and the job of b is marked failed at once.
    delivery->withdrawn = {"b"};
    resume();
    ASSERT_EQ(host.beaconSent.size(), 1u);
    EXPECT_EQ(host.beaconSent[0].toDeviceId, "a");
    const std::optional<SosBatch> stored = storedBatch(batch.id);
    EXPECT_TRUE(sos::contains(stored->admitted, jobOf(batch, "a").id));
    EXPECT_TRUE(sos::contains(stored->failed, jobOf(batch, "b").id));
}

TEST_F(SosBeaconTest, NothingIsSentAfterTwentyFourHours) {
    host.beaconRoutes = {"a"};
    const SosBatch batch = beaconBatch();
    bind(batch);
    host.beaconSent.clear();
    // The batch was created at the old clock reading, so it is now exactly 24 hours old, which is
    // already too late.
    host.clock += std::chrono::hours(24);
    resume();
    EXPECT_TRUE(host.beaconSent.empty());
}

TEST_F(SosBeaconTest, RetiringTheDeliveryCancelsASendInFlight) {
    host.beaconRoutes = {"a"};
    host.holdBeaconSends = true;
    const SosBatch batch = beaconBatch();
    auto delivery = bind(batch);
    // Calls the service directly, since the pass is meant to hang. It runs up to the held send
    // before returning, so one send is already waiting on the next line.
    auto passing = service->resume();
    ASSERT_EQ(host.beaconSendsWaiting, 1);
    delivery->retire();
    settle();
    EXPECT_EQ(host.beaconSendsWaiting, 0);
    EXPECT_TRUE(passing.isFinished());
    EXPECT_TRUE(host.beaconSent.empty());
    const std::optional<SosBatch> stored = storedBatch(batch.id);
    EXPECT_FALSE(sos::contains(stored->admitted, jobOf(batch, "a").id));
    // The attempt was counted and stored before the send, so it stays at 1 although nothing
    // arrived.
    EXPECT_EQ(attempts(*stored, jobOf(batch, "a").id), 1);
}

}  // namespace
}  // namespace ulvox::test

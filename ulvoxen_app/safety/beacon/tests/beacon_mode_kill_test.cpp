// Kill safety of beacon mode on a real history database: a child process
// turns the mode on, or leaves it with the right code, and dies by SIGKILL
// at each step in turn (the hooks, before and after each commit, and once
// while the code is being derived). After the restart the stored record is
// either absent or whole, and the mode is a beacon or an ordinary phone,
// never in between; a try that was counted before the kill stays counted.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QTimer>

#include "test_support/async_test.h"
#include "ulvoxen_app/safety/beacon/beacon_mode.h"
#include "ulvoxen_app/safety/beacon/feature_beacon_records.h"
#include "ulvoxen_app/safety/beacon/tests/beacon_fixtures.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox::test {
namespace {

using safety::BeaconState;

constexpr const char* kExitCode = "482915";

// The feature records with a kill point before and after each commit.
class PointedRecords final : public safety::BeaconRecordStore {
public:
    explicit PointedRecords(FeatureStore store) : m_inner(store) {}

    QCoro::Task<std::optional<std::string>> read() override { return m_inner.read(); }
    QCoro::Task<void> save(std::string data, AdmissionCheck canCommit) override {
        KillPoints::pass();
        co_await m_inner.save(std::move(data), std::move(canCommit));
        KillPoints::pass();
    }
    QCoro::Task<void> remove(AdmissionCheck canCommit) override {
        KillPoints::pass();
        co_await m_inner.remove(std::move(canCommit));
        KillPoints::pass();
    }

private:
    safety::FeatureBeaconRecords m_inner;
};

QCoro::Task<void> passPoint() {
    KillPoints::pass();
    co_return;
}

class BeaconModeKillTest : public StorageTest {
protected:
    std::unique_ptr<safety::BeaconMode> openMode(safety::BeaconRecordStore& records) {
        auto mode = std::make_unique<safety::BeaconMode>(records, kOwner, [] { return true; });
        runTask(mode->load());
        return mode;
    }

    void activateUntilKilled() {
        auto database = openService();
        PointedRecords records{FeatureStore(*database)};
        auto mode = openMode(records);
        runTask(mode->activate(beaconConfiguration(), kExitCode, {}, passPoint));
        runTask(mode->onClose());
    }

    void exitUntilKilled() {
        auto database = openService();
        PointedRecords records{FeatureStore(*database)};
        auto mode = openMode(records);
        // One point while the code is derived: the count has landed, the
        // comparison has not ended.
        bool passedWhileDeriving = false;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (passedWhileDeriving || !mode->busy() || mode->state() != BeaconState::active) return;
            if (!mode->record() || mode->record()->attempts().failures() != 1) return;
            passedWhileDeriving = true;
            KillPoints::pass();
        });
        ticker.start(0);
        const bool left = runTask(mode->exitWithCode(kExitCode, {}, passPoint, []() -> QCoro::Task<safety::BeaconClockReading> {
            KillPoints::pass();
            co_return safety::BeaconClockReading{1, 1'000};
        }));
        EXPECT_TRUE(left);
        runTask(mode->onClose());
    }

    // What a restart finds: the mode's state after its load, and the
    // counted tries when it is a beacon.
    std::pair<BeaconState, int> restart() {
        auto database = openService();
        safety::FeatureBeaconRecords records{FeatureStore(*database)};
        auto mode = std::make_unique<safety::BeaconMode>(records, kOwner, [] { return true; });
        runTask(mode->load());
        const int failures = mode->record() ? mode->record()->attempts().failures() : -1;
        const BeaconState state = mode->state();
        runTask(mode->onClose());
        return {state, failures};
    }

    void clearRecord() {
        auto database = openService();
        runTask(FeatureStore(*database).clear(safety::kBeaconNamespace));
    }
};

TEST_F(BeaconModeKillTest, AKilledActivationLeavesNoRecordOrAWholeOne) {
    if (!inFreshKillProcess("BeaconModeKillTest.AKilledActivationLeavesNoRecordOrAWholeOne")) return;
    // Points: the ordinary work closed, before the commit, after it.
    for (std::int64_t point = 1; point <= 3; ++point) {
        SCOPED_TRACE("killed at point " + std::to_string(point));
        clearRecord();
        KillPointRun outcome;
        ASSERT_NO_FATAL_FAILURE(runToKillPoint(point, [this](int) { activateUntilKilled(); }, [](std::int64_t) {}, outcome));
        EXPECT_TRUE(outcome.killed);
        const auto [state, failures] = restart();
        EXPECT_EQ(state, point < 3 ? BeaconState::ordinary : BeaconState::active);
        if (state == BeaconState::active) {
            EXPECT_EQ(failures, 0);
        }
    }
}

TEST_F(BeaconModeKillTest, AKilledExitLeavesABeaconOrAnOrdinaryPhone) {
    if (!inFreshKillProcess("BeaconModeKillTest.AKilledExitLeavesABeaconOrAnOrdinaryPhone")) return;
    // Points: the clock read (1), around the count's commit (2, 3), while
    // deriving (4), the beacon stopped (5), around the deletion (6, 7).
    for (std::int64_t point = 1; point <= 7; ++point) {
        SCOPED_TRACE("killed at point " + std::to_string(point));
        clearRecord();
        {
            auto database = openService();
            safety::FeatureBeaconRecords records{FeatureStore(*database)};
            auto mode = openMode(records);
            runTask(mode->activate(beaconConfiguration(), kExitCode, {}, {}));
            runTask(mode->onClose());
        }
        KillPointRun outcome;
        ASSERT_NO_FATAL_FAILURE(runToKillPoint(point, [this](int) { exitUntilKilled(); }, [](std::int64_t) {}, outcome));
        EXPECT_TRUE(outcome.killed);
        const auto [state, failures] = restart();
        if (point < 7) {
            EXPECT_EQ(state, BeaconState::active);
            // Counted once its commit landed, whatever came after.
            EXPECT_EQ(failures, point < 3 ? 0 : 1);
        } else {
            EXPECT_EQ(state, BeaconState::ordinary);
        }
    }
}

}  // namespace
}  // namespace ulvox::test

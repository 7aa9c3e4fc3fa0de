// The self-test controller over a fake mesh router on virtual time: the
// local checks taken one at a time, corrections, the time limit of a check,
// the rounds of the mesh run it drives, and disposal with work under way.
#include "ulvoxen_app/diagnostics/self_test_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/mesh/mesh_self_test_session.h"
#include "ulvoxen_app/links/ble/ble_types.h"
#include "ulvoxen_app/transport_service/feature/transport_private_rooms.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::awaitResult;
using test::runTask;

// Stands in for the mesh: each send succeeds and is counted, so a test can tell from `probes` that
// a round went out. It reports no direct links, and its clock runs on the test's timers, so the
// run and the router share virtual time.
class CountingRouter final : public MeshSelfTestRouter {
public:
    explicit CountingRouter(TimerFactory& timers) : m_clock(makeProtocolClock(timers)) {}

    QCoro::Task<bool> sendSelfTest(int, SelfTestMedium, bool, std::uint32_t, std::string,
                                   std::optional<MeshSelfTestEvent>) override {
        ++probes;
        co_return true;
    }
    QCoro::Task<bool> replyToSelfTest(MeshSelfTestEvent, int) override { co_return true; }
    std::vector<std::string> directLinkIds(const std::string&) const override { return {}; }
    ProtocolTime now() const override { return m_clock.now(); }
    std::string identityId() const override { return "self"; }

    int probes = 0;

private:
    ProtocolClock m_clock;
};

// The screen's checks, answered at once or when the test settles them. A
// read given up on counts in `abandonedReads` as it ends.
class ScriptedSources final : public SelfTestCheckSources {
public:
    QCoro::Task<transport::SelfTestBluetoothCheck> bluetoothCheck(CancellationToken abandoned) override {
        ++bluetoothReads;
        if (bluetoothPending) {
            // The copy shares its outcome with the test's own handle, so completing that one wakes
            // this wait. Holding it in the coroutine keeps the wait independent of later changes
            // to `bluetoothPending`.
            const auto pending = *bluetoothPending;
            try {
                auto waiting = pending.wait(abandoned);
                co_return co_await waiting;
            } catch (const OperationCancelled&) {
                // Counted and then thrown on, so the reader still sees the cancellation; a read
                // that ends with an answer is not counted.
                ++abandonedReads;
                throw;
            }
        }
        co_return bluetooth;
    }
    bool lanVisible() const override { return true; }
    int lanLinkCount() const override { return links; }
    // The token goes unused because this answer never waits.
    QCoro::Task<std::optional<bool>> notificationsPermitted(CancellationToken) override { co_return permitted; }

    transport::SelfTestBluetoothCheck bluetooth{BleAvailability::ready, true};
    std::optional<SharedResult<transport::SelfTestBluetoothCheck>> bluetoothPending;
    int bluetoothReads = 0;
    int abandonedReads = 0;
    int links = 1;
    std::optional<bool> permitted = true;
};

class SelfTestControllerTest : public test::AsyncTest {
protected:
    SelfTestControllerTest() {
        auto run = std::make_unique<MeshSelfTestSession>(
            router, timers, [] { return 3; }, [] { return true; });
        // The pointer is taken before `run` is moved into the controller, which owns the session
        // from then on. `session` is valid as long as the controller lives.
        session = run.get();
        controller = std::make_unique<SelfTestController>(
            [this]() -> QCoro::Task<void> {
                // Counted before the throw, so a correction that fails still shows as having run.
                ++bluetoothStarts;
                if (correctionFails) throw StateError("Bluetooth could not start");
                co_return;
            },
            []() -> QCoro::Task<void> { co_return; },
            [this](CancellationToken token) { return gatherSelfTestLocalChecks(sources, timers, token); },
            std::move(run));
        QObject::connect(controller.get(), &SelfTestController::changed, [this] { ++notifications; });
    }
    // Disposal comes first, while the router, the sources and the counters the callbacks use still
    // exist. One test disposes by itself, so a second call has to be harmless.
    ~SelfTestControllerTest() override { controller->dispose(); }

    // The router and the sources are declared before the controller and so outlive it; the run and
    // the checks refer to both.
    CountingRouter router{timers};
    ScriptedSources sources;
    MeshSelfTestSession* session = nullptr;
    std::unique_ptr<SelfTestController> controller;
    int bluetoothStarts = 0;
    bool correctionFails = false;
    int notifications = 0;
};

TEST_F(SelfTestControllerTest, TheChecksReadWhatTheSourcesReport) {
    struct Case {
        const char* name;
        transport::SelfTestBluetoothCheck bluetooth;
        std::optional<bool> ready;
        std::optional<bool> permission;
    };
    // When Bluetooth is off, the permission is still known to be granted. When it is denied,
    // readiness cannot be known and stays empty instead of false. With nothing reported, both stay
    // empty.
    const Case cases[] = {
        {"ready", {BleAvailability::ready, true}, true, true},
        {"off", {BleAvailability::off, true}, false, true},
        {"denied", {BleAvailability::denied, true}, std::nullopt, false},
        {"not reported", {std::nullopt, false}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One controller takes all the cases in turn, so a value left from the case before would
        // show: "denied" has to clear the false that "off" set.
        sources.bluetooth = c.bluetooth;
        runTask(awaitResult(controller->refresh()));
        ASSERT_TRUE(controller->checks().has_value());
        EXPECT_EQ(controller->checks()->bluetoothReady, c.ready);
        EXPECT_EQ(controller->checks()->bluetoothPermission, c.permission);
        EXPECT_EQ(controller->checks()->bluetoothSupported, c.bluetooth.supported);
        EXPECT_TRUE(controller->checks()->lanVisible);
        EXPECT_TRUE(controller->checks()->lanLinksPresent);
        EXPECT_FALSE(controller->failed());
    }
}

TEST_F(SelfTestControllerTest, TheNotificationAnswerKeepsUnknownApartFromRefused) {
    // The unknown answer comes last, after a refusal, so an old false that was kept would be
    // caught. The optionals are compared whole, as an empty one differs from one holding false.
    for (const std::optional<bool> answer : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
        sources.permitted = answer;
        runTask(awaitResult(controller->refresh()));
        ASSERT_TRUE(controller->checks().has_value());
        EXPECT_EQ(controller->checks()->notificationsPermitted, answer);
    }
}

TEST_F(SelfTestControllerTest, ARefreshWhileOneRunsReturnsAtOnce) {
    SharedResult<transport::SelfTestBluetoothCheck> pending;
    sources.bluetoothPending = pending;
    auto first = controller->refresh();
    // Lets the first refresh reach its Bluetooth read and stay there, so the second call meets one
    // under way. It must not read the sources again, hence the single read counted below.
    settle();
    EXPECT_TRUE(controller->refreshing());
    auto second = controller->refresh();
    EXPECT_TRUE(second.isFinished());
    pending.complete(transport::SelfTestBluetoothCheck{BleAvailability::ready, true});
    runTask(awaitResult(first));
    EXPECT_EQ(sources.bluetoothReads, 1);
    EXPECT_FALSE(controller->refreshing());
    EXPECT_TRUE(controller->checks().has_value());
}

TEST_F(SelfTestControllerTest, ACheckThatTimesOutKeepsTheEarlierChecks) {
    runTask(awaitResult(controller->refresh()));
    const auto earlier = controller->checks();
    // This result is never completed, so only the time limit can end the read.
    sources.bluetoothPending = SharedResult<transport::SelfTestBluetoothCheck>();
    // The link count changes from 1 to 0, so a partly stored reading would differ from `earlier`
    // and be noticed.
    sources.links = 0;
    auto refreshing = controller->refresh();
    // One second short of kSelfTestCheckLimit the read must still be waiting; the next second
    // reaches the 10 and gives it up.
    advance(9s);
    EXPECT_TRUE(controller->refreshing());
    EXPECT_EQ(sources.abandonedReads, 0);
    advance(1s);
    runTask(awaitResult(refreshing));
    EXPECT_EQ(sources.abandonedReads, 1) << "the read that never answers is ended, not left suspended";
    EXPECT_TRUE(controller->failed());
    EXPECT_EQ(controller->checks(), earlier);
    EXPECT_FALSE(controller->refreshing());
}

TEST_F(SelfTestControllerTest, AFailedCorrectionFailsEvenWhenTheRefreshSucceeds) {
    correctionFails = true;
    // The correction throws, but the refresh after it still runs and succeeds. That success must
    // not wipe out the correction's failure; a later correction that works clears it.
    runTask(awaitResult(controller->correct(controller->startBluetoothCorrection())));
    EXPECT_EQ(bluetoothStarts, 1);
    EXPECT_TRUE(controller->checks().has_value()) << "the refresh after it ran";
    EXPECT_TRUE(controller->failed());
    EXPECT_FALSE(controller->correcting());
    correctionFails = false;
    runTask(awaitResult(controller->correct(controller->startBluetoothCorrection())));
    EXPECT_FALSE(controller->failed());
}

TEST_F(SelfTestControllerTest, StartNeedsChecksThenStartsAndAdvancesTheRun) {
    runTask(awaitResult(controller->start()));
    EXPECT_FALSE(session->startedAt().has_value()) << "no checks taken yet";
    runTask(awaitResult(controller->refresh()));
    runTask(awaitResult(controller->start()));
    settle();
    EXPECT_TRUE(session->startedAt().has_value());
    // The start already sends a first round, so the counts are taken again here and just below to
    // judge the next round by itself.
    const int afterStart = router.probes;
    EXPECT_GT(afterStart, 0);
    // Each change of the run notifies and takes the checks again.
    const int reads = sources.bluetoothReads;
    advance(MeshSelfTestSession::kRoundInterval);
    settle();
    EXPECT_GT(router.probes, afterStart);
    EXPECT_GT(sources.bluetoothReads, reads);
}

TEST_F(SelfTestControllerTest, DisposingDropsWhatArrivesLaterAndEndsTheRun) {
    runTask(awaitResult(controller->refresh()));
    const auto earlier = controller->checks();
    SharedResult<transport::SelfTestBluetoothCheck> pending;
    sources.bluetoothPending = pending;
    // As with the time-out, a changed link count makes a late result distinguishable from the
    // earlier checks.
    sources.links = 0;
    auto refreshing = controller->refresh();
    settle();
    ASSERT_TRUE(controller->refreshing());
    controller->dispose();
    EXPECT_TRUE(session->isClosed());
    // No settling comes between the disposal and this check, so the cancellation has to reach the
    // waiting read within dispose() itself.
    EXPECT_EQ(sources.abandonedReads, 1) << "the pending read ends with the controller";
    // Taken after the disposal, so a notification sent by dispose() itself does not matter; what
    // counts is that the late answer sends none.
    const int notified = notifications;
    pending.complete(transport::SelfTestBluetoothCheck{BleAvailability::off, true});
    settle();
    EXPECT_EQ(controller->checks(), earlier);
    EXPECT_EQ(notifications, notified);
    EXPECT_TRUE(controller->refresh().isFinished());
    EXPECT_TRUE(controller->correct(controller->notificationsCorrection()).isFinished());
    EXPECT_TRUE(controller->start().isFinished());
    // One read for the completed refresh and one for the abandoned one; the refresh asked for
    // after disposal added none.
    EXPECT_EQ(sources.bluetoothReads, 2);
    EXPECT_EQ(bluetoothStarts, 0);
}

}  // namespace
}  // namespace ulvox

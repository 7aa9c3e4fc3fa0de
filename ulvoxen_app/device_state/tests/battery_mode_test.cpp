// The battery mode over scripted battery sources on virtual time: readings
// to band, mode and the transport's schedule, the powered relay, eligibility
// generations, the one queued read, and the battery sources themselves.
#include "ulvoxen_app/device_state/battery/battery_mode_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QProperty>

#include "test_support/async_test.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/device_state/battery/battery_source.h"

namespace ulvox {
namespace {

using std::chrono::seconds;

// A source whose reads the test answers: at once with `reading`, or, while
// `pending` is set, when the test settles it.
class ScriptedBatterySource final : public BatterySource {
public:
    QCoro::Task<BatteryReading> read() override {
        ++reads;
        if (!pending) co_return reading;
        // The coroutine holds its own copy because a test may put another result in pending while
        // this read is suspended; it must still end with the result it started with. Copies of a
        // SharedResult share one outcome, so the test settles this read through its own handle.
        const auto answer = *pending;
        co_return co_await answer;
    }
    QCoro::Task<void> dispose() override {
        ++disposals;
        co_return;
    }
    void change() { Q_EMIT changes(); }
    void fail() { Q_EMIT changesFailed(); }

    BatteryReading reading;
    std::optional<SharedResult<BatteryReading>> pending;
    int reads = 0;
    int disposals = 0;
};

// What the transport acts on: the scan and the announcement interval.
bool batterySameHandOver(const PowerSchedule& handed, const PowerSchedule& expected) {
    // Compares two parts of a schedule only, so schedules that differ elsewhere count as the same
    // hand-over. Tests that need full equality compare PowerSchedule directly.
    return handed.sameScanAs(expected) && handed.announceInterval() == expected.announceInterval();
}

class BatteryModeTest : public test::AsyncTest {
protected:
    // Closes a service that a test left open, while the properties and the source it was given
    // still exist. The table test closes and resets its services itself, hence the null check.
    ~BatteryModeTest() override {
        if (m_service) test::runTask(m_service->onClose());
    }

    // Builds the service and lets its first read finish, so that on return the band, mode and
    // first hand-over already reflect m_source->reading. Whatever the start should see, such as
    // the reading, the links or the permission, must be set before this call.
    BatteryModeService& start(bool foreground = true) {
        // The service gets pointers to the fixture's properties, so a plain assignment such as
        // m_links = 3 reaches it as a change. Each schedule it hands over is appended to m_handed.
        BatteryModeService::Inputs inputs{&m_links, &m_allowed, foreground,
                                          [this](const PowerSchedule& schedule) { m_handed.push_back(schedule); },
                                          &m_relay, m_source};
        m_service = std::make_unique<BatteryModeService>(std::move(inputs), timers, m_lifecycle);
        m_service->onInit();
        settle();
        return *m_service;
    }

    QProperty<int> m_links{0};
    QProperty<bool> m_allowed{true};
    QProperty<RelayModeState> m_relay{RelayModeState::stopped};
    std::shared_ptr<ScriptedBatterySource> m_source = std::make_shared<ScriptedBatterySource>();
    AppLifecycleBinding& m_lifecycle = AppLifecycleBinding::instance();
    std::vector<PowerSchedule> m_handed;
    // Declared last so that it is destroyed first: it holds pointers to the properties above and a
    // callback that writes to m_handed.
    std::unique_ptr<BatteryModeService> m_service;
};

TEST_F(BatteryModeTest, ReadingsGiveBandModeAndTheTransportsSchedule) {
    struct Case {
        const char* name;
        BatteryReading reading;
        bool foreground;
        int links;
        BatteryBand band;
        RuntimePowerMode mode;
    };
    // Level and charging act together with the foreground flag. 15 % in the foreground gives
    // powerSaver on battery but performance while charging, yet 80 % charging in the background
    // gives powerSaver. A missing charging state does not hide the level: 5 % alone is still
    // critical and gives ultraLowPower.
    const std::vector<Case> cases = {
        {"nothing known", {}, true, 0, BatteryBand::unknown, RuntimePowerMode::balanced},
        {"15 % on battery", {15, false}, true, 0, BatteryBand::low, RuntimePowerMode::powerSaver},
        {"15 % charging", {15, true}, true, 0, BatteryBand::low, RuntimePowerMode::performance},
        {"8 % on battery", {8, false}, true, 1, BatteryBand::critical, RuntimePowerMode::ultraLowPower},
        {"80 % with a link", {80, false}, true, 2, BatteryBand::normal, RuntimePowerMode::balanced},
        {"80 % charging in the background", {80, true}, false, 0, BatteryBand::normal, RuntimePowerMode::powerSaver},
        {"a level without a state", {5, std::nullopt}, false, 0, BatteryBand::critical,
         RuntimePowerMode::ultraLowPower},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Emptied for each case, so that back() below cannot be a schedule left by the case
        // before.
        m_handed.clear();
        m_source->reading = testCase.reading;
        m_links = testCase.links;
        auto& service = start(testCase.foreground);
        EXPECT_EQ(service.band().value(), testCase.band);
        EXPECT_EQ(service.mode().value(), testCase.mode);
        ASSERT_FALSE(m_handed.empty());
        // The expected schedule is resolved from the case's own inputs. This checks that the
        // service passes on foreground, links and reading correctly, not which intervals they lead
        // to.
        EXPECT_TRUE(batterySameHandOver(m_handed.back(),
                                        PowerSchedule::resolve(testCase.foreground, testCase.links > 0,
                                                               {testCase.reading.percent, testCase.reading.charging})));
        // The next case uses the same source and properties, so this service has to stop following
        // them before another one starts.
        test::runTask(m_service->onClose());
        m_service.reset();
    }
}

TEST_F(BatteryModeTest, WithoutCommunicationNothingIsReadAndTheForegroundScheduleGoesOnce) {
    m_allowed = false;
    m_source->reading = {15, false};
    // The service starts in the background, and three links and a 15 % reading are on offer, so
    // each expected value below differs from what these inputs would give if they counted.
    auto& service = start(false);
    m_links = 3;
    m_source->change();
    advance(seconds(120));
    EXPECT_EQ(m_source->reads, 0);
    EXPECT_EQ(timers.activeTimerCount(), 0U);
    EXPECT_EQ(service.band().value(), BatteryBand::unknown);
    EXPECT_EQ(service.mode().value(), RuntimePowerMode::balanced);
    // Compares the whole list: one hand-over, resolved as foreground without links. The link
    // change, the source's event and the 120 seconds add nothing to it.
    EXPECT_EQ(m_handed, std::vector<PowerSchedule>{PowerSchedule::resolve(true, false)});

    // Allowed again: the source is read and followed.
    m_allowed = true;
    settle();
    EXPECT_EQ(m_source->reads, 1);
    EXPECT_EQ(service.band().value(), BatteryBand::low);
    // One interval gives one periodic read, which takes the count from 1 to 2.
    advance(BatteryModeService::kRefreshInterval);
    EXPECT_EQ(m_source->reads, 2) << "the periodic refresh";
    m_source->change();
    settle();
    EXPECT_EQ(m_source->reads, 3);
    // There is no settle after this, so the band has to be forgotten while the signal is being
    // delivered.
    m_source->fail();
    EXPECT_EQ(service.band().value(), BatteryBand::unknown) << "a broken stream of changes forgets the reading";
}

TEST_F(BatteryModeTest, ARelayOnExternalPowerShowsPerformanceButLeavesTheScheduleToTheBattery) {
    // At 80 % on battery, in the foreground and without links, the battery alone gives balanced.
    // The performance seen below can therefore come only from the active relay.
    m_source->reading = {80, false};
    m_relay = RelayModeState::active;
    auto& service = start();
    EXPECT_EQ(service.mode().value(), RuntimePowerMode::performance);
    const auto batteryOnly = PowerSchedule::resolve(true, false, {80, false});
    EXPECT_TRUE(batterySameHandOver(m_handed.back(), batteryOnly));
    // Guards the check above: with the third value set, the schedule really differs in scan or
    // interval, so a relay that leaked into the hand-over would be noticed.
    EXPECT_FALSE(batterySameHandOver(m_handed.back(), PowerSchedule::resolve(true, false, {80, false, true})));
    const auto handed = m_handed.size();
    m_relay = RelayModeState::stopped;
    EXPECT_EQ(service.mode().value(), RuntimePowerMode::balanced);
    EXPECT_EQ(m_handed.size(), handed) << "the scan did not change, so nothing new goes to the transport";
}

TEST_F(BatteryModeTest, ManyEventsDuringOneReadGiveOneMoreRead) {
    auto& service = start();
    SharedResult<BatteryReading> first;
    m_source->pending = first;
    service.refresh();
    // Counted after refresh() has begun its read, so before includes the read that is now waiting
    // on first.
    const int before = m_source->reads;
    // The five events fall into one open read. They must lead to before + 1 reads in the end, not
    // before + 5.
    for (int event = 0; event < 5; ++event) m_source->change();
    EXPECT_EQ(m_source->reads, before);
    SharedResult<BatteryReading> second;
    // Has to be in place before first completes, because the queued read picks up pending when it
    // starts, and that happens as soon as the open one ends.
    m_source->pending = second;
    first.complete(BatteryReading{50, false});
    settle();
    EXPECT_EQ(m_source->reads, before + 1);
    second.complete(BatteryReading{49, false});
    settle();
    // The queue is used up: the end of the second read starts no third.
    EXPECT_EQ(m_source->reads, before + 1);
    EXPECT_EQ(service.band().value(), BatteryBand::normal);
}

TEST_F(BatteryModeTest, AReadingThatArrivesAfterCommunicationEndedIsDropped) {
    auto& service = start();
    SharedResult<BatteryReading> late;
    m_source->pending = late;
    m_source->change();
    settle();
    // Permission goes while the read is still open. The 15 % that arrives next would give the low
    // band if it were applied, so unknown shows that it was dropped.
    m_allowed = false;
    late.complete(BatteryReading{15, false});
    settle();
    EXPECT_EQ(service.band().value(), BatteryBand::unknown);
    EXPECT_EQ(service.mode().value(), RuntimePowerMode::balanced);
    EXPECT_EQ(m_handed.back(), PowerSchedule::resolve(true, false));
}

TEST_F(BatteryModeTest, ResumingReadsAndClosingStopsEverything) {
    m_source->reading = {15, false};
    auto& service = start(false);
    const int before = m_source->reads;
    // Coming back to the foreground brings one read at once, without waiting for the periodic
    // refresh.
    m_lifecycle.setState(AppLifecycleState::resumed);
    settle();
    EXPECT_EQ(m_source->reads, before + 1);
    EXPECT_EQ(service.mode().value(), RuntimePowerMode::powerSaver);
    m_lifecycle.setState(AppLifecycleState::paused);
    // The binding is a single instance that other tests use too, so its state is put back here.
    // Neither the pause nor this reset causes a read, as the count of before + 1 further down
    // shows.
    m_lifecycle.reset();

    test::runTask(service.onClose());
    // Taken after closing, so that the comparison below covers only what the source, the
    // permission, the links and 600 seconds of time could still set off.
    const auto handed = m_handed.size();
    m_source->change();
    m_allowed = false;
    m_links = 4;
    advance(seconds(600));
    EXPECT_EQ(m_source->reads, before + 1);
    EXPECT_EQ(m_handed.size(), handed);
    EXPECT_EQ(timers.activeTimerCount(), 0U);
}

TEST_F(BatteryModeTest, TheSharedSourceReadsOnceForEveryoneWhoAsksMeanwhile) {
    auto inner = std::make_shared<ScriptedBatterySource>();
    SharedResult<BatteryReading> answer;
    inner->pending = answer;
    SharedBatterySource shared(inner);
    // All three reads begin before the inner source has answered, so they share its single open
    // read and get the same reading.
    auto first = SharedResult<BatteryReading>::fromTask(shared.read());
    auto second = SharedResult<BatteryReading>::fromTask(shared.read());
    auto third = SharedResult<BatteryReading>::fromTask(shared.read());
    answer.complete(BatteryReading{70, true});
    for (const auto& result : {first, second, third}) {
        EXPECT_EQ(test::runTask(test::awaitResult(result)), (BatteryReading{70, true}));
    }
    EXPECT_EQ(inner->reads, 1);

    // A read that ends after disposal gives the empty reading.
    SharedResult<BatteryReading> late;
    inner->pending = late;
    auto pending = SharedResult<BatteryReading>::fromTask(shared.read());
    // Disposal completes although a read is still open; it does not wait for the inner answer.
    test::runTask(shared.dispose());
    late.complete(BatteryReading{70, true});
    EXPECT_EQ(test::runTask(test::awaitResult(pending)), BatteryReading{});
    // The inner source would now answer 70 % at once, so the empty reading comes from the disposed
    // wrapper itself.
    EXPECT_EQ(test::runTask(shared.read()), BatteryReading{});
    // A second disposal must not reach the inner source, whose count stays at 1.
    test::runTask(shared.dispose());
    EXPECT_EQ(inner->disposals, 1);
}

// A facility that answers what the test set, or never.
class ScriptedFacility final : public BatteryFacility {
public:
    QCoro::Task<BatteryFacilityState> readState() override {
        // Thrown inside a coroutine, so the error reaches the caller at its co_await and not at
        // the call.
        if (fails) throw PlatformException("unavailable", "Battery state unavailable");
        if (silent) {
            const SharedResult<BatteryFacilityState> never = forever;
            co_return co_await never;
        }
        co_return state;
    }
    BatteryFacilityState state;
    bool fails = false;
    bool silent = false;
    SharedResult<BatteryFacilityState> forever;
};

TEST_F(BatteryModeTest, ThePluginSourceTrustsOnlyAClearAnswerWithinTwoSeconds) {
    struct Case {
        const char* name;
        BatteryFacilityState state;
        bool fails;
        BatteryReading reading;
    };
    // Levels are rounded to the nearest whole number: 42.4 gives 42 and 42.6 gives 43. A full
    // battery counts as charging, one that is connected but not charging does not. A level of 140
    // loses only the level and keeps the state, while an unknown state discards the level of 50 as
    // well. A failure ends as the empty reading, not as an error.
    const std::vector<Case> cases = {
        {"discharging", {42.4, BatteryChargeState::discharging}, false, {42, false}},
        {"charging", {42.6, BatteryChargeState::charging}, false, {43, true}},
        {"full", {100, BatteryChargeState::full}, false, {100, true}},
        {"plugged in, not charging", {90, BatteryChargeState::connectedNotCharging}, false, {90, false}},
        {"a level out of range", {140, BatteryChargeState::discharging}, false, {std::nullopt, false}},
        {"a state not known", {50, BatteryChargeState::unknown}, false, {}},
        {"a failure", {50, BatteryChargeState::charging}, true, {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto facility = std::make_shared<ScriptedFacility>();
        facility->state = testCase.state;
        facility->fails = testCase.fails;
        PluginBatterySource source(facility, timers);
        EXPECT_EQ(test::runTask(source.read()), testCase.reading);
    }

    auto facility = std::make_shared<ScriptedFacility>();
    facility->silent = true;
    PluginBatterySource source(facility, timers);
    int changes = 0;
    QObject::connect(&source, &BatterySource::changes, [&] { ++changes; });
    auto silent = SharedResult<BatteryReading>::fromTask(source.read());
    // Steps to one millisecond before the limit and then onto it, which pins the moment the read
    // gives up from both sides.
    advance(PluginBatterySource::kReadLimit - std::chrono::milliseconds(1));
    EXPECT_FALSE(silent.isFinished());
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(test::runTask(test::awaitResult(silent)), BatteryReading{}) << "silence ends as the empty reading";
    Q_EMIT facility->stateChanged();
    test::runTask(source.dispose());
    Q_EMIT facility->stateChanged();
    EXPECT_EQ(changes, 1) << "no events after dispose";
    // From here the facility would answer, with a valid 50 % while charging. The read still gives
    // the empty reading because the source has been disposed.
    facility->silent = false;
    facility->state = {50, BatteryChargeState::charging};
    EXPECT_EQ(test::runTask(source.read()), BatteryReading{});
    // The silent facility answers at last, so the read that lost to the limit runs to its end
    // instead of waiting in a suspended frame that nothing owns.
    EXPECT_TRUE(facility->forever.complete(BatteryFacilityState{50, BatteryChargeState::charging}));
    settle();
    EXPECT_EQ(changes, 1) << "a late answer is no event";
}

}  // namespace
}  // namespace ulvox

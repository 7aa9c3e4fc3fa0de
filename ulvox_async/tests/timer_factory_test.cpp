// Virtual time: timers fire in due order, the event loop runs between
// firings, long waits take no real time, and the protocol clock follows.
#include "ulvox_async/virtual_timer_factory.h"

#include <chrono>
#include <string>
#include <vector>

#include <QElapsedTimer>

#include "ulvox_async/timeouts.h"
#include "test_support/async_test.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// These tests pin down the timing rules that the other tests build on. They start timers or sleeps
// at virtual time zero, step the clock with advance(), and compare what fired, and when, with due
// times worked out by hand. The last test leaves virtual time and checks the system factory
// against the real event loop.
class VirtualTimeTest : public test::AsyncTest {};

TEST_F(VirtualTimeTest, FiresTimersInDueOrderAndStartOrderAmongEquals) {
    std::vector<std::string> fired;
    auto late = timers.createSingleShot(300ms);
    auto early = timers.createSingleShot(100ms);
    auto tieFirst = timers.createSingleShot(200ms);
    auto tieSecond = timers.createSingleShot(200ms);
    QObject::connect(late.get(), &Timer::fired, [&] { fired.push_back("late"); });
    QObject::connect(early.get(), &Timer::fired, [&] { fired.push_back("early"); });
    QObject::connect(tieFirst.get(), &Timer::fired, [&] { fired.push_back("tieFirst"); });
    QObject::connect(tieSecond.get(), &Timer::fired, [&] { fired.push_back("tieSecond"); });
    // Start order differs from due order, so the expected list can only come from sorting by due
    // time. The two 200 ms timers tie and fall back on start order.
    late->start();
    early->start();
    tieFirst->start();
    tieSecond->start();

    advance(250ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"early", "tieFirst", "tieSecond"}));
    // The clock stops at the requested 250 ms, not at the last firing at 200 ms.
    EXPECT_EQ(timers.now(), 250ms);
    EXPECT_TRUE(late->isActive());
    EXPECT_FALSE(early->isActive());

    // 250 ms + 50 ms lands exactly on the due time of the late timer; a timer due at the target
    // itself still fires.
    advance(50ms);
    EXPECT_EQ(fired.back(), "late");
    EXPECT_EQ(timers.activeTimerCount(), 0u);
}

TEST_F(VirtualTimeTest, PeriodicTimerFiresOncePerInterval) {
    int count = 0;
    auto timer = timers.createPeriodic(100ms);
    QObject::connect(timer.get(), &Timer::fired, [&] { ++count; });
    timer->start();
    // Firings fall at 100, 200 and 300 ms; the next would be at 400 ms.
    advance(350ms);
    EXPECT_EQ(count, 3);
    timer->stop();
    advance(1s);
    EXPECT_EQ(count, 3);
}

TEST_F(VirtualTimeTest, RestartCountsFromNow) {
    int count = 0;
    auto timer = timers.createSingleShot(100ms);
    QObject::connect(timer.get(), &Timer::fired, [&] { ++count; });
    timer->start();
    advance(60ms);
    // Restarting at 60 ms moves the due time from 100 to 160 ms. Nothing has fired at 120 ms, and
    // the last 40 ms reach 160 ms.
    timer->start();
    advance(60ms);
    EXPECT_EQ(count, 0);
    advance(40ms);
    EXPECT_EQ(count, 1);
}

// Records the virtual time seen after each wake-up, which shows whether the coroutine resumed at
// its due time or only after the clock had moved on.
QCoro::Task<void> sleepTwice(TimerFactory& timers, std::vector<std::string>* log) {
    co_await sleep(timers, 100ms);
    log->push_back("first wake at " + std::to_string(timers.now().count()));
    co_await sleep(timers, 50ms);
    log->push_back("second wake at " + std::to_string(timers.now().count()));
}

TEST_F(VirtualTimeTest, CoroutineWokenByOneFiringRunsBeforeTheNextFiring) {
    std::vector<std::string> log;
    auto other = timers.createSingleShot(200ms);
    QObject::connect(other.get(), &Timer::fired, [&] { log.push_back("other at " + std::to_string(timers.now().count())); });
    other->start();
    auto task = sleepTwice(timers, &log);

    // The second sleep is only created once the first wake has run; it is
    // due at 150 ms, before the other timer.
    advance(300ms);
    run(std::move(task));
    EXPECT_EQ(log, (std::vector<std::string>{"first wake at 100", "second wake at 150", "other at 200"}));
}

TEST_F(VirtualTimeTest, NinetySecondWaitTakesNoRealTime) {
    QElapsedTimer real;
    real.start();
    auto task = sleep(timers, 90s);
    advance(89s);
    EXPECT_EQ(timers.activeTimerCount(), 1u);
    advance(1s);
    run(std::move(task));
    EXPECT_EQ(timers.now(), 90s);
    EXPECT_EQ(timers.activeTimerCount(), 0u);
    // The limit is one real second, far below the 90 virtual ones yet loose enough for a slow
    // machine.
    EXPECT_LT(real.elapsed(), 1000);
}

TEST_F(VirtualTimeTest, ProtocolClockAdvancesWithVirtualTime) {
    const ProtocolTime wall{std::chrono::seconds(1'700'000'000)};
    // The wall clock source returns a constant, so any progress the clock shows must come from the
    // factory's stopwatch: 5 s, then 5 s + 1.5 s = 6.5 s.
    const auto clock = makeProtocolClock(timers, [wall] { return wall; });
    advance(5s);
    EXPECT_EQ(clock.now(), wall + 5s);
    advance(1500ms);
    EXPECT_EQ(clock.now(), wall + 6500ms);
}

TEST(SystemTimerFactoryTest, SleepsOnRealTimers) {
    SystemTimerFactory timers;
    const auto before = timers.now();
    test::runTask(sleep(timers, 20ms));
    // The margin below 20 ms leaves room for now() cutting to whole milliseconds and for QTimer's
    // coarse default accuracy.
    EXPECT_GE(timers.now() - before, 15ms);
}

}  // namespace
}  // namespace ulvox

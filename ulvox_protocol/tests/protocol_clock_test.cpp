#include "ulvox_protocol/protocol_clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// A device whose wall clock the user can set and whose monotonic stopwatch
// the test advances by hand.
class ProtocolClockTest : public ::testing::Test {
protected:
    struct Device {
        ProtocolTime wallClock;
        std::chrono::microseconds monotonic{0};
        int wallClockReads = 0;
        int stopwatchesMade = 0;
    };

    ProtocolClock makeClock() {
        return ProtocolClock(
            [device = m_device] {
                ++device->wallClockReads;
                return device->wallClock;
            },
            [device = m_device] {
                ++device->stopwatchesMade;
                const auto startedAt = device->monotonic;
                return ProtocolClock::ElapsedSource([device, startedAt] { return device->monotonic - startedAt; });
            });
    }

    static ProtocolTime at(std::chrono::sys_days day, std::chrono::seconds time) { return ProtocolTime(day) + time; }

    std::shared_ptr<Device> m_device = std::make_shared<Device>(Device{
        at(std::chrono::year{2024} / 3 / 9, 10h + 30min), std::chrono::microseconds{5'000'000}, 0, 0});
};

TEST_F(ProtocolClockTest, StartsAtTheWallClockReadOnceAtCreation) {
    const auto clock = makeClock();
    EXPECT_EQ(clock.now(), m_device->wallClock);
    EXPECT_EQ(m_device->wallClockReads, 1);
    EXPECT_EQ(m_device->stopwatchesMade, 1);
}

TEST_F(ProtocolClockTest, DeviceClockChangesDoNotMoveProtocolTime) {
    struct Case {
        const char* name;
        std::chrono::microseconds wallClockChange;
    };
    const Case cases[] = {
        {"set back an hour", -1h},
        {"set forward a day", 24h},
        {"unchanged", 0h},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto clock = makeClock();
        const auto first = clock.now();
        m_device->wallClock += c.wallClockChange;
        m_device->monotonic += 1s;
        const auto second = clock.now();
        EXPECT_EQ(second - first, 1s);
    }
    EXPECT_EQ(m_device->wallClockReads, 3);
}

TEST_F(ProtocolClockTest, AdvancesInWholeMicroseconds) {
    const auto clock = makeClock();
    m_device->monotonic += 1us;
    EXPECT_EQ(clock.now() - m_device->wallClock, 1us);
    m_device->monotonic += 90s;
    EXPECT_EQ(clock.now() - m_device->wallClock, 90s + 1us);
}

TEST_F(ProtocolClockTest, TwoClocksDifferByTheWallClockChangeBetweenTheirCreations) {
    const auto before = makeClock();
    m_device->wallClock -= 1h;
    const auto after = makeClock();
    m_device->monotonic += 10s;
    EXPECT_EQ(before.now() - after.now(), 1h);
}

TEST(ElapsedSource, StartsNearZeroAndNeverDecreases) {
    const auto elapsed = ProtocolClock::elapsedSource();
    auto previous = elapsed();
    EXPECT_GE(previous, 0us);
    EXPECT_LT(previous, 1s);
    for (int i = 0; i < 1000; ++i) {
        const auto reading = elapsed();
        ASSERT_GE(reading, previous);
        previous = reading;
    }
}

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) m_previous = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (m_previous) {
            ::setenv("TZ", m_previous->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> m_previous;
};

TEST(ProtocolClockTimeZone, NowIsUtcWhereTheLocalZoneIsNot) {
    // POSIX zone text, so no time zone database is needed: local = UTC+05:45.
    const ScopedTimeZone zone("ULV-05:45");
    const std::time_t reference = std::time(nullptr);
    std::tm local{};
    ASSERT_NE(::localtime_r(&reference, &local), nullptr);
    ASSERT_EQ(local.tm_gmtoff, 5 * 3600 + 45 * 60) << "the local zone did not take effect";

    const ProtocolClock clock;
    const auto elapsedSeconds = std::chrono::floor<std::chrono::seconds>(clock.now()).time_since_epoch().count();
    // time() counts seconds of UTC; a local-time reading would be 5:45 off.
    EXPECT_LE(std::abs(elapsedSeconds - static_cast<std::int64_t>(reference)), 2);
}

TEST(ProtocolClockSystem, FollowsTheMonotonicStopwatch) {
    const ProtocolClock clock;
    const auto first = clock.now();
    std::this_thread::sleep_for(20ms);
    const auto second = clock.now();
    EXPECT_GE(second - first, 20ms);
}

}  // namespace
}  // namespace ulvox

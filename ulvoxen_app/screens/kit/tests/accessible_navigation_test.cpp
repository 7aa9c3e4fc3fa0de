// Whether a screen reader drives the interface, read from the session's
// accessibility status on a bus of the test's own: what the launcher
// answers at the start (on, off, no property, no launcher, a value that is
// not a boolean), and the changes followed after it: a screen reader
// starting and stopping, a property named as changed without its value (a
// storm of them asking at most once more), the launcher going and a new one
// coming.
#include "ulvoxen_app/screens/kit/accessible_navigation.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <QDBusConnection>
#include <QStringList>
#include <QVariantMap>
#include <QSignalSpy>
#include <QVariant>

#include "test_support/private_session_bus.h"
#include "ulvoxen_app/screens/kit/tests/screen_reader_bus_fake.h"

namespace ulvox {
namespace {

// The status of a client on `daemon`'s bus, once it took its first answer.
std::unique_ptr<ScreenReaderStatus> screenReaderStatusOn(test::PrivateBusDaemon& daemon) {
    auto status = std::make_unique<ScreenReaderStatus>(daemon.connect(QStringLiteral("ulvox-a11y-client")));
    EXPECT_TRUE(test::spinBusUntil([&] { return status->answers() >= 1; })) << "no answer came";
    return status;
}

class ScreenReaderStatusTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(daemon.address().isEmpty()) << "dbus-daemon did not start"; }

    std::unique_ptr<ScreenReaderStatus> started() { return screenReaderStatusOn(daemon); }

    test::PrivateBusDaemon daemon;
};

TEST(ScreenReaderStatusStartTest, TheFirstAnswerIsTheLaunchersScreenReaderEnabled) {
    struct Case {
        const char* name;
        bool launcher;
        std::optional<QVariant> value;
        bool active;
    };
    const std::vector<Case> cases = {
        {"a screen reader runs", true, QVariant(true), true},
        {"no screen reader, the bus merely on", true, QVariant(false), false},
        {"a launcher without the property", true, std::nullopt, false},
        {"no launcher on the session", false, std::nullopt, false},
        {"a value that is not a boolean", true, QVariant(QStringLiteral("yes")), false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A bus each: the last case's launcher leaving is no news of this one's.
        test::PrivateBusDaemon daemon;
        ASSERT_FALSE(daemon.address().isEmpty()) << "dbus-daemon did not start";
        test::ScreenReaderBusFake launcher(daemon.address());
        launcher.value = testCase.value;
        if (testCase.launcher) ASSERT_TRUE(launcher.publish());
        const auto status = screenReaderStatusOn(daemon);
        EXPECT_EQ(status->active(), testCase.active);
        EXPECT_EQ(launcher.gets, testCase.launcher ? 1 : 0) << "asked once, and only of a running launcher";
    }
}

TEST_F(ScreenReaderStatusTest, AScreenReaderStartingAndStoppingIsFollowed) {
    test::ScreenReaderBusFake launcher(daemon.address());
    ASSERT_TRUE(launcher.publish());
    const auto status = started();
    ASSERT_FALSE(status->active());
    QSignalSpy changes(status.get(), &AccessibleNavigation::activeChanged);

    launcher.announce(true);
    ASSERT_TRUE(test::spinBusUntil([&] { return status->active(); })) << "Orca starting";
    launcher.announce(false);
    ASSERT_TRUE(test::spinBusUntil([&] { return !status->active(); })) << "Orca stopping";
    EXPECT_EQ(changes.count(), 2);
    // A signal names the property without its value: it is asked again.
    launcher.invalidate(true);
    ASSERT_TRUE(test::spinBusUntil([&] { return status->active(); }));
    EXPECT_EQ(launcher.gets, 2);
    EXPECT_EQ(status->answers(), 2);
    // Another interface's property of that name is not the status: it is
    // taken before the answer that the next signal's question brings, and
    // the status stays.
    launcher.sendSignal(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                        {QStringLiteral("org.a11y.Bus"),
                         QVariantMap{{QString::fromLatin1(ScreenReaderStatus::kProperty), false}}, QStringList()});
    launcher.invalidate(true);
    ASSERT_TRUE(test::spinBusUntil([&] { return status->answers() == 3; }));
    EXPECT_TRUE(status->active());
    EXPECT_EQ(changes.count(), 3);
    // A change to a value that is not a boolean is no screen reader.
    launcher.announce(QVariant(QStringLiteral("on")));
    ASSERT_TRUE(test::spinBusUntil([&] { return !status->active(); }));
    EXPECT_EQ(changes.count(), 4);
}

TEST_F(ScreenReaderStatusTest, ASignalStormAsksOnceMoreAfterTheQuestionInFlight) {
    test::ScreenReaderBusFake launcher(daemon.address());
    ASSERT_TRUE(launcher.publish());
    const auto status = started();
    // Fifty signals naming the property, all out before the launcher
    // hears the question the first of them raises.
    for (int i = 0; i < 50; ++i) launcher.invalidate(i % 2 == 1);
    ASSERT_TRUE(test::spinBusUntil([&] { return status->answers() == 2; }));
    EXPECT_TRUE(status->active()) << "the value after the last signal";
    EXPECT_EQ(launcher.gets, 3) << "the first question, the one in flight, and one more after it";
}

TEST_F(ScreenReaderStatusTest, TheLauncherGoingEndsTheScreenReaderAndANewOneIsAsked) {
    auto launcher = std::make_unique<test::ScreenReaderBusFake>(daemon.address());
    launcher->value = true;
    ASSERT_TRUE(launcher->publish());
    const auto status = started();
    ASSERT_TRUE(status->active());

    launcher->withdraw();
    ASSERT_TRUE(test::spinBusUntil([&] { return !status->active(); })) << "no launcher, no screen reader";
    launcher->value = true;
    ASSERT_TRUE(launcher->publish());
    ASSERT_TRUE(test::spinBusUntil([&] { return status->active(); })) << "the new launcher is asked";
    EXPECT_EQ(launcher->gets, 2);

    // A launcher that went away for good.
    launcher.reset();
    ASSERT_TRUE(test::spinBusUntil([&] { return !status->active(); }));
}

TEST(ScreenReaderStatusWithoutBus, AnswersNoScreenReader) {
    ScreenReaderStatus status(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                            QStringLiteral("ulvox-a11y-nowhere")));
    EXPECT_FALSE(status.active());
    EXPECT_EQ(status.answers(), 0) << "nothing asked without a bus";
    QDBusConnection::disconnectFromBus(QStringLiteral("ulvox-a11y-nowhere"));
}

}  // namespace
}  // namespace ulvox

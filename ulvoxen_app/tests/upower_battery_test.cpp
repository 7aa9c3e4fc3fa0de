// The Linux battery source against a fake UPower on a private session bus
// (dbus-run-session): the display device's readings, a machine without a
// battery, a missing UPower, and the change notifications. The outer test
// runs this executable again inside the session for the suite
// UpowerBatterySession only.
#include "ulvoxen_app/platform/upower/upower_battery_facility.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QCoroTask>
#include <QDBusConnection>
#include <QDBusMessage>

#include "test_support/async_test.h"
#include "test_support/private_session_bus.h"

namespace ulvox {
namespace {

// The runner gets this name and both guards ask for it, so one process runs either the outer test
// or the session suite, never both.
constexpr const char* kInsideBatterySession = "ULVOX_TEST_BATTERY_SESSION";

// The filter names the session suite alone, so the inner run does not reach this test again; the
// skip covers an inner run started without that filter.
TEST(UpowerBatteryTest, TheBatterySuitePassesInsideAPrivateSession) {
    if (test::insidePrivateSessionBus(kInsideBatterySession)) GTEST_SKIP() << "already inside the session";
    test::runInPrivateSessionBus(kInsideBatterySession, "UpowerBatterySession.*");
}

// UPower's display device: what GetAll of its device interface answers.
class UpowerFakeDisplayDevice final : public test::SessionBusFake {
public:
    // Name and path come from the facility's own constants, so the fake stays where the code under
    // test looks for it.
    UpowerFakeDisplayDevice()
        : SessionBusFake("ulvox-fake-upower-battery",
                         QString::fromUtf8(UpowerBatteryFacility::kDisplayDevicePath),
                         QString::fromUtf8(UpowerBatteryFacility::kService)) {}

    // Anything but Properties.GetAll is declined with false and not counted. A GetAll is counted
    // and answered, with the properties or with an error, and true says that the message is dealt
    // with.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QStringLiteral("org.freedesktop.DBus.Properties") ||
            message.member() != QStringLiteral("GetAll")) {
            return false;
        }
        ++calls;
        const auto arguments = message.arguments();
        // The properties go out only for the exact device interface as the one argument; a source
        // that asks for another interface gets InvalidArgs instead of a reading.
        if (arguments.size() == 1 && arguments[0].toString() == QString::fromUtf8(UpowerBatteryFacility::kDeviceInterface)) {
            connection.send(message.createReply(QVariant(properties)));
        } else {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                                     QStringLiteral("No such interface")));
        }
        return true;
    }

    // The signal carries 41 percent whatever interface is named, and leaves the properties below
    // as they are. A test that wants GetAll to agree with the signal has to set them itself.
    void announce(const QString& interfaceName) {
        sendSignal(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                   {interfaceName, QVariantMap{{QStringLiteral("Percentage"), 41.0}}, QStringList()});
    }

    // What the next GetAll answers; tests replace it between reads. Left empty, the device answers
    // with no properties at all.
    QVariantMap properties;
    int calls = 0;
};

// The C++ types matter here: Qt puts bool, double and uint on the bus as distinct D-Bus types, so
// an int in place of the uint would change what the source receives.
QVariantMap upowerDevice(bool present, double percentage, uint state) {
    return {{QStringLiteral("IsPresent"), present},
            {QStringLiteral("Percentage"), percentage},
            {QStringLiteral("State"), state},
            {QStringLiteral("Type"), 2U}};
}

class UpowerBatterySession : public test::AsyncTest {
protected:
    void SetUp() override {
        if (!test::insidePrivateSessionBus(kInsideBatterySession)) GTEST_SKIP() << "runs inside a private session bus";
    }
};

TEST_F(UpowerBatterySession, TheDisplayDeviceGivesTheReading) {
    UpowerFakeDisplayDevice device;
    ASSERT_TRUE(device.publish());
    const auto source = linuxBatterySource(timers, QDBusConnection::sessionBus());
    struct Case {
        const char* name;
        QVariantMap device;
        BatteryReading reading;
    };
    // 12.5 has to come out as 13, which rules out cutting off the fraction. States 1 and 4 give
    // true, 2 and 5 give false, and state 0 empties the reading although 80 percent is present.
    const std::vector<Case> cases = {
        {"discharging", upowerDevice(true, 57.0, 2), {57, false}},
        {"charging", upowerDevice(true, 12.5, 1), {13, true}},
        {"fully charged", upowerDevice(true, 100.0, 4), {100, true}},
        {"pending charge", upowerDevice(true, 80.0, 5), {80, false}},
        {"state unknown", upowerDevice(true, 80.0, 0), {}},
        {"no battery in the machine", upowerDevice(false, 0.0, 0), {}},
        {"a device without properties", {}, {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // No change is announced here, so a new value can reach the source only through a new
        // GetAll. Seven cases must therefore leave seven calls; an answer kept from an earlier
        // read would leave fewer.
        device.properties = testCase.device;
        EXPECT_EQ(test::runTask(source->read()), testCase.reading);
    }
    EXPECT_EQ(device.calls, static_cast<int>(cases.size())) << "every read crossed the bus";
}

// No fake is published in this test, and the source must still finish its read, with a default
// reading instead of an exception.
TEST_F(UpowerBatterySession, WithoutUpowerTheReadingIsEmpty) {
    const auto source = linuxBatterySource(timers, QDBusConnection::sessionBus());
    EXPECT_EQ(test::runTask(source->read()), BatteryReading{});
}

TEST_F(UpowerBatterySession, ADeviceChangeIsOneEventUntilDisposed) {
    UpowerFakeDisplayDevice device;
    ASSERT_TRUE(device.publish());
    const auto source = linuxBatterySource(timers, QDBusConnection::sessionBus());
    int changes = 0;
    QObject::connect(source.get(), &BatterySource::changes, [&] { ++changes; });
    device.announce(QString::fromUtf8(UpowerBatteryFacility::kDeviceInterface));
    ASSERT_TRUE(test::spinBusUntil([&] { return changes >= 1; }));
    // Another interface's change says nothing; after a round trip over the
    // bus the one change is still one.
    device.announce(QStringLiteral("org.freedesktop.UPower.KbdBacklight"));
    // Set by hand, since announcing does not alter what GetAll answers.
    device.properties = upowerDevice(true, 41.0, 2);
    EXPECT_EQ(test::runTask(source->read()), (BatteryReading{41, false}));
    EXPECT_EQ(changes, 1);

    test::runTask(source->dispose());
    device.announce(QString::fromUtf8(UpowerBatteryFacility::kDeviceInterface));
    // The fake would still answer 41 percent, so an empty reading shows that the source itself has
    // stopped; the count stays at 1 from the read before disposal.
    EXPECT_EQ(test::runTask(source->read()), BatteryReading{});
    EXPECT_EQ(device.calls, 1) << "a disposed source reads nothing";
    // A round trip behind the announcement, from the same fake.
    UpowerBatteryFacility probe(QDBusConnection::sessionBus());
    // The probe sends a GetAll of its own and so raises the count, which is why it runs after the
    // check on calls.
    EXPECT_EQ(test::runTask(probe.readState()).state, BatteryChargeState::discharging);
    EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace ulvox

/*
 * Reads the battery over D-Bus from UPower's display device and tells listeners when it may have
 * changed. The two paths are separate: a change signal carries no values onward and only prompts a
 * new read, while a read asks for all device properties at once and turns them into a level and a
 * charge state. Both use the connection named at construction. At the end of the file the facility
 * is wrapped in the sources that the rest of the application uses.
 */
#include "ulvoxen_app/platform/upower/upower_battery_facility.h"

#include <QCoroDBusPendingCall>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QCoroTask>

#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {

namespace {

const QString kUpowerPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// UPower's device states: 1 charging, 2 discharging, 3 empty, 4 fully
// charged, 5 pending charge, 6 pending discharge; 0 and others unknown.
BatteryChargeState upowerChargeState(uint state) {
    // Empty and pending discharge are folded into discharging. A State property that is absent
    // converts to 0 and so ends as unknown.
    switch (state) {
        case 1:
            return BatteryChargeState::charging;
        case 2:
        case 3:
        case 6:
            return BatteryChargeState::discharging;
        case 4:
            return BatteryChargeState::full;
        case 5:
            return BatteryChargeState::connectedNotCharging;
        default:
            return BatteryChargeState::unknown;
    }
}

// A map nested in a D-Bus reply usually arrives still marshalled and has to be streamed out; a
// plain map is taken as it is. Anything else gives an empty map, which the caller reads as level
// -1 and state unknown.
QVariantMap upowerProperties(const QVariant& argument) {
    if (argument.canConvert<QDBusArgument>()) {
        QVariantMap map;
        qvariant_cast<QDBusArgument>(argument) >> map;
        return map;
    }
    return argument.toMap();
}

}  // namespace

// A failed subscription is logged and not thrown, since reading works without it. The flag records
// the outcome so that the destructor disconnects only what was connected. The SLOT text must match
// the slot's declared signature, as Qt looks it up at run time.
UpowerBatteryFacility::UpowerBatteryFacility(const QDBusConnection& bus) : m_busName(bus.name()) {
    auto connection = QDBusConnection(m_busName);
    m_listening = connection.connect(QString::fromUtf8(kService), QString::fromUtf8(kDisplayDevicePath),
                                     kUpowerPropertiesInterface, QStringLiteral("PropertiesChanged"), this,
                                     SLOT(devicePropertiesChanged(QString, QVariantMap, QStringList)));
    if (!m_listening) qCDebug(lcPlatform) << "Battery changes cannot be followed:" << connection.lastError().message();
}

UpowerBatteryFacility::~UpowerBatteryFacility() {
    if (!m_listening) return;
    QDBusConnection(m_busName).disconnect(QString::fromUtf8(kService), QString::fromUtf8(kDisplayDevicePath),
                                          kUpowerPropertiesInterface, QStringLiteral("PropertiesChanged"), this,
                                          SLOT(devicePropertiesChanged(QString, QVariantMap, QStringList)));
}

void UpowerBatteryFacility::devicePropertiesChanged(const QString& interfaceName, const QVariantMap&,
                                                    const QStringList&) {
    // PropertiesChanged is sent for any interface of the object, so others are filtered out here.
    if (interfaceName == QString::fromUtf8(kDeviceInterface)) Q_EMIT stateChanged();
}

QCoro::Task<BatteryFacilityState> UpowerBatteryFacility::readState() {
    auto message = QDBusMessage::createMethodCall(QString::fromUtf8(kService), QString::fromUtf8(kDisplayDevicePath),
                                                  kUpowerPropertiesInterface, QStringLiteral("GetAll"));
    message << QString::fromUtf8(kDeviceInterface);
    auto bus = QDBusConnection(m_busName);
    QDBusPendingCall pending = bus.asyncCall(message);
    const QDBusMessage reply = co_await pending;
    // An error reply and a reply without arguments both end as an exception, so the code below can
    // rely on a first argument.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        throw PlatformException("battery", "Battery state unavailable: " + reply.errorMessage().toStdString());
    }
    const auto properties = upowerProperties(reply.arguments().constFirst());
    BatteryFacilityState state;
    bool numeric = false;
    state.level = properties.value(QStringLiteral("Percentage")).toDouble(&numeric);
    // A missing or non-numeric percentage gives -1, which keeps it apart from a battery that is
    // really at 0.
    if (!numeric) state.level = -1;
    const bool present = properties.value(QStringLiteral("IsPresent")).toBool();
    // Without a present battery the reported state is ignored: State 4 with IsPresent false gives
    // unknown, not full. A missing IsPresent counts as false.
    state.state = present ? upowerChargeState(properties.value(QStringLiteral("State")).toUInt())
                          : BatteryChargeState::unknown;
    co_return state;
}

std::shared_ptr<BatterySource> linuxBatterySource(TimerFactory& timers, const QDBusConnection& bus) {
    // Each layer holds the one beneath it through a shared pointer, so the facility lives as long
    // as the returned source needs it.
    auto facility = std::make_shared<UpowerBatteryFacility>(bus);
    return std::make_shared<SharedBatterySource>(std::make_shared<PluginBatterySource>(std::move(facility), timers));
}

}  // namespace ulvox

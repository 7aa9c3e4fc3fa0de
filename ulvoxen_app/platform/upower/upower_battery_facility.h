// The battery facility of a Linux device: UPower's display device, the one
// device that sums up the batteries powering the machine. A machine without
// a battery shows a display device that is not present, which reads as a
// state not known; without UPower every read fails. Both end as the empty
// reading of the battery source above.
#pragma once

#include <memory>

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "ulvoxen_app/device_state/battery/battery_source.h"

namespace ulvox {

class UpowerBatteryFacility final : public BatteryFacility {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.UPower";
    static constexpr const char* kDisplayDevicePath = "/org/freedesktop/UPower/devices/DisplayDevice";
    static constexpr const char* kDeviceInterface = "org.freedesktop.UPower.Device";

    // UPower lives on the system bus; tests give a private session bus.
    explicit UpowerBatteryFacility(const QDBusConnection& bus = QDBusConnection::systemBus());
    ~UpowerBatteryFacility() override;

    QCoro::Task<BatteryFacilityState> readState() override;

private Q_SLOTS:
    void devicePropertiesChanged(const QString& interfaceName, const QVariantMap& changed,
                                 const QStringList& invalidated);

private:
    QString m_busName;
    bool m_listening = false;
};

// The battery source of a Linux device: UPower, read within 2 seconds.
std::shared_ptr<BatterySource> linuxBatterySource(TimerFactory& timers,
                                                  const QDBusConnection& bus = QDBusConnection::systemBus());

}  // namespace ulvox

// Battery sources: where the battery mode reads the level and the charging
// state of the device, and hears when they may have changed.
//  - BatterySource: the interface;
//  - BatteryFacility and PluginBatterySource: the system battery facility
//    (UPower on Linux) read within 2 seconds, where any doubt, failure or
//    time-out gives the empty reading;
//  - SharedBatterySource: one read at a time over another source, shared by
//    every caller that asks while it runs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QObject>
#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"

namespace ulvox {

class TimerFactory;

struct BatteryReading {
    // 0 to 100.
    std::optional<int> percent{};
    std::optional<bool> charging{};

    bool isEmpty() const { return !percent && !charging; }
    bool operator==(const BatteryReading&) const = default;
};

class BatterySource : public QObject {
    Q_OBJECT
public:
    ~BatterySource() override;

    virtual QCoro::Task<BatteryReading> read() = 0;
    virtual QCoro::Task<void> dispose() = 0;

Q_SIGNALS:
    // The battery state may have changed.
    void changes();
    // The stream of changes broke.
    void changesFailed();
};

enum class BatteryChargeState : std::uint8_t { unknown, charging, discharging, full, connectedNotCharging };

struct BatteryFacilityState {
    // As the facility reports it, in percent.
    double level = 0;
    BatteryChargeState state = BatteryChargeState::unknown;
};

// The platform's battery facility.
class BatteryFacility : public QObject {
    Q_OBJECT
public:
    ~BatteryFacility() override;

    // The level and the state, read together.
    virtual QCoro::Task<BatteryFacilityState> readState() = 0;

Q_SIGNALS:
    void stateChanged();
};

class PluginBatterySource final : public BatterySource {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kReadLimit{2000};

    PluginBatterySource(std::shared_ptr<BatteryFacility> facility, TimerFactory& timers);
    ~PluginBatterySource() override;

    QCoro::Task<BatteryReading> read() override;
    QCoro::Task<void> dispose() override;

private:
    std::shared_ptr<BatteryFacility> m_facility;
    TimerFactory& m_timers;
    bool m_disposed = false;
    TaskOwner m_tasks;
};

class SharedBatterySource final : public BatterySource {
    Q_OBJECT
public:
    explicit SharedBatterySource(std::shared_ptr<BatterySource> source);
    ~SharedBatterySource() override;

    QCoro::Task<BatteryReading> read() override;
    QCoro::Task<void> dispose() override;

private:
    QCoro::Task<BatteryReading> readOnce();

    std::shared_ptr<BatterySource> m_source;
    bool m_disposed = false;
    std::optional<SharedResult<void>> m_disposal;
    SingleFlight<BatteryReading> m_read;
    TaskOwner m_tasks;
};

}  // namespace ulvox

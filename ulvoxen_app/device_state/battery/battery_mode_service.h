// BatteryModeService: turns the battery reading, the foreground state, the
// Bluetooth mesh links, the user's permission to communicate and a relay
// running on external power into the radios' power schedule, hands that
// schedule to the transport, and publishes the battery band and the power
// mode for the screens.
//
// Every change of eligibility starts a generation: readings, change events
// and subscriptions of an earlier generation change nothing. One read runs
// at a time, with at most one more queued behind it; subscription changes
// run one after another on their own chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QBindable>
#include <QMetaObject>
#include <QProperty>
#include <QCoroFwd>

#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/device_state/battery/battery_source.h"
#include "ulvoxen_app/device_state/relay/relay_mode_state.h"
#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/power_schedule.h"

namespace ulvox {

class Timer;
class TimerFactory;

class BatteryModeService : public AppLifecycle {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kRefreshInterval{60};

    struct Inputs {
        // Bluetooth mesh links that are up.
        QBindable<int> linkCount;
        QBindable<bool> communicationAllowed;
        bool foreground = false;
        // The transport's setPowerSchedule.
        std::function<void(const PowerSchedule&)> scheduleSink;
        QBindable<RelayModeState> relayState;
        std::shared_ptr<BatterySource> source;
    };

    BatteryModeService(Inputs inputs, TimerFactory& timers,
                       AppLifecycleBinding& lifecycle = AppLifecycleBinding::instance());
    ~BatteryModeService() override;

    void onInit() override;
    QCoro::Task<void> onClose() override;

    // Reads the battery; completes when that read is done.
    SharedResult<void> refresh();
    void didChangeAppLifecycleState(AppLifecycleState state);

    QBindable<BatteryBand> band() { return &m_band; }
    QBindable<RuntimePowerMode> mode() { return &m_mode; }

private:
    struct Refresh {
        std::uint64_t id;
        SharedResult<void> result;
    };

    bool allowed() const;
    bool validFor(std::uint64_t generation) const;
    void apply();
    void eligibilityChanged();
    QCoro::Task<void> resubscribe(std::uint64_t generation);
    void unsubscribe();
    QCoro::Task<void> readFor(std::uint64_t generation);
    void refreshEnded(std::uint64_t id);
    void dropReading();
    QCoro::Task<void> closeNow();

    Inputs m_inputs;
    TimerFactory& m_timers;
    AppLifecycleBinding& m_lifecycle;
    QProperty<BatteryBand> m_band{BatteryBand::unknown};
    QProperty<RuntimePowerMode> m_mode{RuntimePowerMode::balanced};
    BatteryReading m_reading;
    bool m_foreground;
    std::optional<PowerSchedule> m_handedOver;
    std::uint64_t m_generation = 0;
    std::vector<QMetaObject::Connection> m_subscription;
    std::unique_ptr<Timer> m_refreshTimer;
    std::optional<Refresh> m_inFlight;
    std::uint64_t m_refreshIds = 0;
    bool m_oneMore = false;
    std::vector<std::function<void()>> m_observers;
    QMetaObject::Connection m_lifecycleObserver;
    bool m_closed = false;
    std::optional<SharedResult<void>> m_closing;
    OperationChain m_subscriptionWork;
    TaskOwner m_tasks;
};

}  // namespace ulvox

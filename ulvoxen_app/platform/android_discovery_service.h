// AndroidDiscoveryService: the bridge to a native shell that keeps the
// runtime alive in the background and may start it without a user
// interface. It mirrors the shell's state in reactive cells, forwards the
// shell's requests to wake or sleep the runtime, and passes the
// application's requests (eligibility, notification texts, relay mode,
// settings shortcuts, data reset) to the shell over the channel
// "fr.korvaldi.ulvoxen/discovery".
//
// Only a supported service talks to the shell. An unsupported one (the
// Linux build creates it so) stays silent: ready() completes at once, the
// user interface counts as attached, the other cells keep their initial
// values and every operation completes at once with its unsupported answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QBindable>
#include <QCoroFwd>
#include <QObject>
#include <QProperty>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {

class AppLocalizations;
class TimerFactory;

// The catalogue texts the shell shows in its background notification.
struct DiscoveryNotificationTexts {
    std::string serviceTitle;
    std::string serviceBody;
    std::string stopLabel;
    std::string relayBody;
    std::string relayStopLabel;

    static DiscoveryNotificationTexts of(const AppLocalizations& texts);
};

class AndroidDiscoveryService : public QObject {
    Q_OBJECT
public:
    using WakeCallback = std::function<QCoro::Task<void>(bool showUi)>;
    using SleepCallback = std::function<QCoro::Task<void>()>;
    // Whether relay mode may be switched on now.
    using AdmissionCheck = std::function<QCoro::Task<bool>()>;

    static constexpr const char* kRelayUiUnavailable = "Relay UI unavailable";

    // `timers` bounds the battery reading; both must outlive the service.
    AndroidDiscoveryService(PlatformChannels& channels, TimerFactory& timers, bool supported = false);
    ~AndroidDiscoveryService() override;

    bool supported() const { return m_supported; }

    QBindable<bool> showUi() { return &m_showUi; }
    QBindable<std::optional<bool>> bluetooth() { return &m_bluetooth; }
    QBindable<std::optional<bool>> wifi() { return &m_wifi; }
    QBindable<std::optional<int>> batteryPercent() { return &m_batteryPercent; }
    QBindable<std::optional<bool>> charging() { return &m_charging; }
    QBindable<bool> backgroundAllowed() { return &m_backgroundAllowed; }
    QBindable<bool> relayEnabled() { return &m_relayEnabled; }
    QBindable<bool> relayActive() { return &m_relayActive; }
    QBindable<std::optional<bool>> externallyPowered() { return &m_externallyPowered; }
    QBindable<std::optional<bool>> batteryOptimized() { return &m_batteryOptimized; }
    QBindable<bool> wakeSupported() { return &m_wakeSupported; }
    bool uiAttached() const { return m_showUi.value(); }
    std::int64_t relayStopRevision() const { return m_relayStopRevision; }

    // Set by the application runtime; a call before they are set skips them.
    void setWakeCallback(WakeCallback callback) { m_wake = std::move(callback); }
    void setSleepCallback(SleepCallback callback) { m_sleep = std::move(callback); }

    // The first call installs the handler of the shell's calls and reads
    // the shell's state; every later call answers that same operation.
    SharedResult<void> ready();

    QCoro::Task<void> refresh();
    QCoro::Task<void> refreshBattery();
    QCoro::Task<void> runtimeReady(bool success);
    QCoro::Task<void> setEligibility(bool eligible);
    QCoro::Task<void> configure(DiscoveryNotificationTexts texts);
    QCoro::Task<bool> enableBluetooth();
    QCoro::Task<void> openBatterySettings();
    QCoro::Task<void> openWifiSettings();
    QCoro::Task<void> setBackgroundAllowed(bool enabled, DiscoveryNotificationTexts texts);
    QCoro::Task<void> setRelayEnabled(bool enabled, DiscoveryNotificationTexts texts, std::int64_t stopRevision,
                                      AdmissionCheck admissionCheck);
    QCoro::Task<void> eraseLocalState();

    // Answers one call of the shell; public for the shell's own tests.
    QCoro::Task<Value> handleShellCall(std::string method, Value arguments);

Q_SIGNALS:
    // The mirrored state changed; never emitted by an unsupported service.
    void changes();

private:
    QCoro::Task<void> initialize();
    void applyState(const ValueMap& state);
    void applyBattery(const ValueMap& state);
    QCoro::Task<void> callWake(bool showUi);

    TimerFactory& m_timers;
    MethodChannel m_channel;
    const bool m_supported;
    std::optional<SharedResult<void>> m_ready;
    WakeCallback m_wake;
    SleepCallback m_sleep;
    std::int64_t m_relayStopRevision = 0;

    QProperty<bool> m_showUi{true};
    QProperty<std::optional<bool>> m_bluetooth;
    QProperty<std::optional<bool>> m_wifi;
    QProperty<std::optional<int>> m_batteryPercent;
    QProperty<std::optional<bool>> m_charging;
    QProperty<bool> m_backgroundAllowed{true};
    QProperty<bool> m_relayEnabled{false};
    QProperty<bool> m_relayActive{false};
    QProperty<std::optional<bool>> m_externallyPowered;
    QProperty<std::optional<bool>> m_batteryOptimized;
    QProperty<bool> m_wakeSupported{false};
};

}  // namespace ulvox

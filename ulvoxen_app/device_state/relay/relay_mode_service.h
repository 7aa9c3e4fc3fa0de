// RelayModeService: relay mode, which keeps this device relaying mesh
// traffic for the people around it while it runs on external power. It
// owns the user's choice, applies it through the host bridge the system has
// (the discovery service where the host owns relay mode, else the desktop
// relay platform with the choice kept in "relay_mode_v1"), watches the host
// and the profile's right to communicate, and publishes one RelayModeState.
// On Linux it also withdraws background relaying ("linux_background_relay_v1"
// and the log-in entry) whenever the profile may no longer relay in the
// background; turning background relaying on is not offered.
//
// Refreshes, user changes and background removals run one after another on
// one chain; a newer user change supersedes an older one still waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QBindable>
#include <QMetaObject>
#include <QProperty>
#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/device_state/relay/relay_mode_state.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/platform/android_discovery_service.h"

namespace ulvox {

class AppLocalizations;
class PreferencesStore;
class RelayModeHost;
class RelayPlatform;

class RelayModeService : public AppLifecycle {
    Q_OBJECT
public:
    static constexpr const char* kRelayModeKey = "relay_mode_v1";
    static constexpr const char* kBackgroundRelayKey = "linux_background_relay_v1";
    static constexpr const char* kRelayUnavailable = "Relay unavailable";
    static constexpr const char* kRelayPreferenceUnavailable = "Relay preference unavailable";
    static constexpr const char* kBackgroundPreferenceUnavailable = "Background relay preference unavailable";
    static constexpr const char* kBackgroundRegistrationUnavailable = "Background relay registration unavailable";
    static constexpr bool kBackgroundSupportedHere =
#if defined(Q_OS_LINUX)
        true;
#else
        false;
#endif

    struct Inputs {
        std::shared_ptr<RelayModeHost> host;
        std::shared_ptr<AndroidDiscoveryService> discovery;
        // The login controller's permission to communicate.
        QBindable<bool> communicationAllowed;
        std::shared_ptr<RelayPlatform> relayPlatform;
        std::shared_ptr<PreferencesStore> preferences;
        bool backgroundSupported = kBackgroundSupportedHere;
    };

    explicit RelayModeService(Inputs inputs);
    ~RelayModeService() override;

    void onInit() override;
    QCoro::Task<void> onClose() override;

    // The start, run once on first use: the stored or hosted choice, the
    // subscriptions, the background check, a first refresh.
    SharedResult<void> ready();
    // The user turns relay mode on or off; the catalogue gives the host's
    // notification texts. Failures: "Relay unavailable" (turning on without
    // the right to communicate), "Relay preference unavailable".
    SharedResult<void> setEnabled(bool enabled, const AppLocalizations& texts);
    SharedResult<void> setEnabled(bool enabled, DiscoveryNotificationTexts texts);
    // Re-reads the host and recomputes the state, after earlier work.
    SharedResult<void> refresh();
    // Withdraws background relaying (where supported): the preference and
    // the log-in entry go, then the hidden launch is retired. Completes
    // with the removal ("Background relay preference unavailable" wins over
    // "Background relay registration unavailable"); at once when there was
    // nothing to remove.
    SharedResult<void> withdrawBackgroundRelay();

    QBindable<RelayModeState> state() { return &m_state; }
    QBindable<bool> enabled() { return &m_enabled; }
    QBindable<bool> requested() { return &m_requested; }
    QBindable<bool> busy() { return &m_busy; }
    QBindable<bool> backgroundRelay() { return &m_backgroundRelay; }
    QBindable<bool> backgroundStatus() { return &m_backgroundStatus; }
    QBindable<bool> backgroundAllowed() { return &m_backgroundAllowed; }
    // Whether either bridge is supported here; without one the settings
    // page shows no relay-mode entry.
    bool available() const { return bridged(); }

private:
    bool discoveryPath() const;
    bool platformPath() const;
    bool bridged() const { return discoveryPath() || platformPath(); }
    bool backgroundHandled() const;
    bool communicating() const { return m_inputs.communicationAllowed.value(); }
    void relayPerformance(bool on);

    QCoro::Task<void> initialize();
    QCoro::Task<void> refreshNow();
    QCoro::Task<void> stopRelay();
    QCoro::Task<void> storeChoice(bool enabled);
    QCoro::Task<void> change(bool enabled, DiscoveryNotificationTexts texts);
    QCoro::Task<void> applyChange(bool enabled, DiscoveryNotificationTexts texts, std::uint64_t revision,
                                  std::int64_t stopRevision);
    QCoro::Task<void> removeBackground();
    QCoro::Task<void> retireAfterRemoval(SharedResult<void> removal);
    void hostChanged();
    void permissionChanged(bool allowed);
    void refreshInBackground();
    QCoro::Task<void> closeNow();

    Inputs m_inputs;
    QProperty<bool> m_enabled{false};
    QProperty<bool> m_requested{false};
    QProperty<bool> m_busy{false};
    QProperty<RelayModeState> m_state{RelayModeState::stopped};
    QProperty<bool> m_backgroundRelay{false};
    QProperty<bool> m_backgroundStatus{false};
    // Cleared by a withdrawal; nothing in this build sets it.
    QProperty<bool> m_backgroundArmed{false};
    QProperty<bool> m_backgroundAllowed{false};

    bool m_closed = false;
    bool m_stopPending = false;
    bool m_backgroundIntent = false;
    bool m_backgroundEnablePending = false;
    std::uint64_t m_requestRevision = 0;
    std::uint64_t m_backgroundRevision = 0;
    std::optional<SharedResult<void>> m_ready;
    std::optional<SharedResult<void>> m_closing;
    OperationChain m_chain;
    QMetaObject::Connection m_hostChanges;
    std::vector<std::function<void()>> m_observers;
    TaskOwner m_tasks;
};

}  // namespace ulvox

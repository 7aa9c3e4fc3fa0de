/*
 * Turns signals from the lifecycle binding, the beacon mode and the application lock into one flag
 * on AppUi that says whether content is visible. Hiding goes through hideContent, which also
 * informs the notification controller; showing goes through restorePaintedContent, which checks
 * the lock, the beacon and the flag again before it sets anything. The lock's verdict is not kept,
 * so each handler asks for it when it runs. Resuming is a separate path that refreshes whichever
 * optional services the graph holds.
 */
#include "ulvoxen_app/screens/home/application_state.h"

#include <QCoroTask>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/platform/android_discovery_service.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/device_state/appearance/appearance_service.h"
#include "ulvoxen_app/lock/application_lock.h"
#include "ulvoxen_app/safety/beacon/beacon_participation.h"

namespace ulvox {

namespace {

// Asks contains before read, so an optional service becomes a null pointer that the callers test.
// AppUi is read without this step: the state cannot work without it.
template <typename T>
std::shared_ptr<T> registered(const AppServices& services) {
    return services.contains<T>() ? services.read<T>() : nullptr;
}

}  // namespace

ApplicationState::ApplicationState(AppServices& services, AppLifecycleBinding& binding, QObject* parent)
    : QObject(parent),
      m_services(services),
      m_binding(binding),
      m_ui(services.read<AppUi>()),
      m_notifications(registered<NotificationController>(services)),
      m_beacon(registered<safety::BeaconParticipation>(services)),
      m_tasks(std::make_unique<TaskOwner>()) {
    m_lifecycleConnection = connect(&binding, &AppLifecycleBinding::stateChanged, this,
                                    [this](AppLifecycleState state) { didChangeAppLifecycleState(state); });
    if (m_beacon != nullptr) {
        m_beaconConnection = connect(&m_beacon->mode(), &AppLifecycle::changed, this, [this] { beaconChanged(); });
        // Whatever shows the content while the beacon surface is up (the
        // lock surface after an unlock) is undone at once: the beacon home
        // is the only screen then.
        m_visibilityConnection = connect(m_ui.get(), &AppUi::contentVisibleChanged, this,
                                         [this](bool visible) { contentVisibilityChanged(visible); });
        // The signals report later changes only, so a beacon that is already active is picked up
        // here. Recording it keeps the next mode change from being announced as a new appearance.
        m_beaconShown = beaconSurface();
        if (m_beaconShown) hideContent();
    }
    m_lock = registered<ApplicationLock>(services);
    if (m_lock != nullptr) {
        m_lockConnection = connect(m_lock.get(), &AppLifecycle::changed, this, [this] { lockChanged(); });
        // Passed on after the connection is made and before the verdict is read, so lockChanged
        // judges by the current state. A binding without a state yet passes nothing.
        if (const auto state = binding.state()) m_lock->setLifecycle(*state);
        lockChanged();
    }
}

ApplicationState::~ApplicationState() {
    // QObject would drop these connections in its own destructor, after the members that the
    // handlers use are gone.
    disconnect(m_lifecycleConnection);
    disconnect(m_beaconConnection);
    disconnect(m_visibilityConnection);
    if (m_lock != nullptr) {
        disconnect(m_lockConnection);
        hideContent();
    }
}

void ApplicationState::hideContent() {
    m_ui->setContentVisibility(false);
    if (m_notifications != nullptr) m_notifications->uiUnavailable();
}

void ApplicationState::lockChanged() {
    if (m_lock->mayReveal()) return;
    if (m_ui->hasVisibleContent()) hideContent();
}

bool ApplicationState::beaconSurface() const { return m_beacon != nullptr && m_beacon->mode().holdsMarker(); }

void ApplicationState::beaconChanged() {
    const bool shown = beaconSurface();
    // Hides before the comparison and the signal, so listeners already find the content hidden. If
    // the record is held across two mode changes, this hides twice but beaconSurfaceChanged goes
    // out once.
    if (shown) hideContent();
    if (shown == m_beaconShown) return;
    m_beaconShown = shown;
    Q_EMIT beaconSurfaceChanged();
    if (shown) return;
    // The ordinary content returns as after an unlock: a lock keeps it for
    // its surface's painted frame; without one nothing else would bring it
    // back.
    if (m_lock != nullptr) {
        Q_EMIT contentRestoreRequested();
    } else {
        restorePaintedContent();
    }
}

void ApplicationState::contentVisibilityChanged(bool visible) {
    // Cannot loop: a nested signal caused by the hiding carries false and fails the first test.
    if (visible && beaconSurface()) hideContent();
}

void ApplicationState::restorePaintedContent() {
    if (m_lock != nullptr && !m_lock->mayReveal()) return;
    if (beaconSurface()) return;
    if (m_ui->hasVisibleContent()) return;
    m_ui->setContentVisibility(true);
    // Without a registered home nothing is sent here; HomeShellController sends its own uiReady
    // when it announces itself.
    if (m_ui->homeOwner() != nullptr && m_notifications != nullptr) m_notifications->uiReady();
}

bool ApplicationState::didPopRoute() const {
    if (beaconSurface()) return false;
    return !m_ui->hasVisibleContent();
}

void ApplicationState::didChangeAppLifecycleState(AppLifecycleState state) {
    if (state != AppLifecycleState::resumed) return;
    const auto appearance = registered<AppearanceService>(m_services);
    const auto ageGate = registered<AgeGateService>(m_services);
    const auto discovery = registered<AndroidDiscoveryService>(m_services);
    // Called in this order; none waits for the one before.
    if (appearance != nullptr) {
        m_tasks->start([appearance] { return appearance->refreshSystemContrast(); }, "contrast refresh");
    }
    if (ageGate != nullptr) ageGate->refresh();
    if (discovery != nullptr) m_tasks->start([discovery] { return discovery->refresh(); }, "discovery refresh");
}

}  // namespace ulvox

#include "ulvoxen_app/kernel/lifecycle_watcher.h"

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/app_log.h"

namespace ulvox {

LifecycleWatcher::LifecycleWatcher(AppServices& services, AppLifecycleBinding& binding) : m_services(services) {
    connect(&binding, &AppLifecycleBinding::stateChanged, this, &LifecycleWatcher::didChangeAppLifecycleState);
}

void LifecycleWatcher::didChangeAppLifecycleState(AppLifecycleState state) {
    const bool resumed = state == AppLifecycleState::resumed;
    if (m_services.contains<UiForegroundListener>()) m_services.read<UiForegroundListener>()->setUiForeground(resumed);
    try {
        const auto health = m_services.read<ConnectionHealthModes>();
        if (resumed) {
            health->enterPerformanceMode();
        } else if (state == AppLifecycleState::paused) {
            health->enterPowerSavingMode();
        }
        qCInfo(lcAppShell) << "Application life cycle:" << appLifecycleStateName(state);
    } catch (const std::exception& error) {
        qCWarning(lcAppShell).noquote() << u"ConnectionHealthManager not found: "_qs + QString::fromUtf8(error.what());
    }
}

}  // namespace ulvox

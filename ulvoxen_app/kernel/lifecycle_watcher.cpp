#include "ulvoxen_app/kernel/lifecycle_watcher.h"

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/app_log.h"

namespace ulvox {

UiForegroundRule platformUiForegroundRule() {
#if defined(Q_OS_ANDROID) || defined(Q_OS_IOS)
    return UiForegroundRule::phone;
#else
    return UiForegroundRule::desktop;
#endif
}

bool isUiForeground(AppLifecycleState state, UiForegroundRule rule) {
    switch (state) {
        case AppLifecycleState::resumed: return true;
        case AppLifecycleState::inactive: return rule == UiForegroundRule::desktop;
        case AppLifecycleState::detached:
        case AppLifecycleState::hidden:
        case AppLifecycleState::paused: return false;
    }
    return false;
}

LifecycleWatcher::LifecycleWatcher(AppServices& services, AppLifecycleBinding& binding)
    : LifecycleWatcher(services, binding, platformUiForegroundRule()) {}

LifecycleWatcher::LifecycleWatcher(AppServices& services, AppLifecycleBinding& binding, UiForegroundRule rule)
    : m_services(services), m_rule(rule) {
    connect(&binding, &AppLifecycleBinding::stateChanged, this, &LifecycleWatcher::didChangeAppLifecycleState);
}

void LifecycleWatcher::didChangeAppLifecycleState(AppLifecycleState state) {
    const bool resumed = state == AppLifecycleState::resumed;
    const bool foreground = isUiForeground(state, m_rule);
    if (m_services.contains<UiForegroundListener>()) {
        const auto listener = m_services.read<UiForegroundListener>();
        if (m_told.lock() != listener || m_toldForeground != foreground) {
            m_told = listener;
            m_toldForeground = foreground;
            listener->setUiForeground(foreground);
        }
    }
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

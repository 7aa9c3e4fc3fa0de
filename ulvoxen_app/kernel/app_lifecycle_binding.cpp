/*
 * Holds the single current state and announces only real changes, so a repeated report reaches no
 * listener.
 */
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

namespace ulvox {

const char* appLifecycleStateName(AppLifecycleState state) {
    switch (state) {
        case AppLifecycleState::detached: return "detached";
        case AppLifecycleState::resumed: return "resumed";
        case AppLifecycleState::inactive: return "inactive";
        case AppLifecycleState::hidden: return "hidden";
        case AppLifecycleState::paused: return "paused";
    }
    return "detached";
}

AppLifecycleBinding& AppLifecycleBinding::instance() {
    // Never deleted, so it stays usable even while other static objects are destroyed at exit.
    static AppLifecycleBinding* binding = new AppLifecycleBinding();
    return *binding;
}

void AppLifecycleBinding::setState(AppLifecycleState state) {
    if (m_state == state) return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

}  // namespace ulvox

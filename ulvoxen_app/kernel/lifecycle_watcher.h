// LifecycleWatcher: tells the transport service and the connection health
// manager of a service graph when the application enters or leaves the
// foreground. Both are read from the registry at each change, through the
// two narrow roles below under which they register.
#pragma once

#include <memory>

#include <QObject>

#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

namespace ulvox {

class AppServices;

// The transport service's foreground switch.
class UiForegroundListener {
public:
    virtual ~UiForegroundListener() = default;
    virtual void setUiForeground(bool foreground) = 0;
};

// The connection health manager's modes.
class ConnectionHealthModes {
public:
    virtual ~ConnectionHealthModes() = default;
    virtual void enterPerformanceMode() = 0;
    virtual void enterPowerSavingMode() = 0;
};

// Which life-cycle states leave the user interface in the foreground. On a
// phone, inactive means a system sheet covers the application or the user is
// switching away from it. On a desktop it only means another window has the
// focus while this one is still in view; only a hidden or minimised window
// (or the platform's hidden and suspended states) is in the background there.
enum class UiForegroundRule { phone, desktop };

// The rule of the platform the application is built for.
UiForegroundRule platformUiForegroundRule();

bool isUiForeground(AppLifecycleState state, UiForegroundRule rule);

class LifecycleWatcher : public QObject {
    Q_OBJECT
public:
    // Follows the binding's changes until destroyed.
    LifecycleWatcher(AppServices& services, AppLifecycleBinding& binding);
    LifecycleWatcher(AppServices& services, AppLifecycleBinding& binding, UiForegroundRule rule);

    void didChangeAppLifecycleState(AppLifecycleState state);

private:
    AppServices& m_services;
    UiForegroundRule m_rule;
    // What the registered listener was last told; a change of state that
    // leaves the foreground as it was (the focus moving between two windows)
    // tells it nothing. A listener registered since is told at the next change.
    std::weak_ptr<UiForegroundListener> m_told;
    bool m_toldForeground = false;
};

}  // namespace ulvox

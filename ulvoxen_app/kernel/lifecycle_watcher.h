// LifecycleWatcher: tells the transport service and the connection health
// manager of a service graph when the application enters or leaves the
// foreground. Both are read from the registry at each change, through the
// two narrow roles below under which they register.
#pragma once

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

class LifecycleWatcher : public QObject {
    Q_OBJECT
public:
    // Follows the binding's changes until destroyed.
    LifecycleWatcher(AppServices& services, AppLifecycleBinding& binding);

    void didChangeAppLifecycleState(AppLifecycleState state);

private:
    AppServices& m_services;
};

}  // namespace ulvox

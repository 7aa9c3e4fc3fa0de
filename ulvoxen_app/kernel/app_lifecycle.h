// AppLifecycle and AppComponent: the base of every long-lived service and
// controller of a service graph. The registry (AppServices) calls onInit when
// it registers the object and onClose when it closes the graph; the object
// is created, then initialized, then closed, and never reopens. changed() is
// its change notification; closing drops every listener, and update() after
// that notifies nobody. Subclasses check isClosed() after every wait and give
// up quietly once it is set.
#pragma once

#include <QObject>
#include <QCoroFwd>

namespace ulvox {

class AppServices;

class AppLifecycle : public QObject {
    Q_OBJECT
public:
    AppLifecycle();
    ~AppLifecycle() override;
    AppLifecycle(const AppLifecycle&) = delete;
    AppLifecycle& operator=(const AppLifecycle&) = delete;

    // Called once by the registry when it registers the object. Work that
    // starts here is started, never awaited by the registry.
    virtual void onInit();
    // Marks the object closed and drops the listeners of changed(); a second
    // call does nothing. Subclasses extend it (their own closing first, then
    // this) and may complete later.
    virtual QCoro::Task<void> onClose();

    bool isClosed() const { return m_closed; }
    // Emits changed() unless closed.
    void update();

Q_SIGNALS:
    void changed();

protected:
    // The base part of onClose, for subclasses that close without waiting.
    void closeLifecycle();

private:
    bool m_closed = false;
};

// A life-cycle object that keeps the registry of its graph, to read its
// collaborators from at the moment it uses them. The registry owns the
// component, so the reference never outlives it.
class AppComponent : public AppLifecycle {
    Q_OBJECT
public:
    explicit AppComponent(AppServices& services);
    ~AppComponent() override;

    AppServices& services() const { return m_services; }

private:
    AppServices& m_services;
};

}  // namespace ulvox

// ApplicationState: the application element's state over one mounted graph.
// It hides the content (and tells the notification controller the user
// interface is unavailable) while the application lock may not reveal it,
// shows it again only once the lock surface painted the protected content,
// swallows back actions while the content is hidden, and refreshes the
// contrast, the age gate and the discovery state whenever the application
// resumes.
#pragma once

#include <memory>

#include <QMetaObject>
#include <QObject>

#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

namespace ulvox {

class AppServices;
class AppUi;
class ApplicationLock;
class NotificationController;
class TaskOwner;

class ApplicationState : public QObject {
    Q_OBJECT
public:
    // The graph and the binding must outlive the state.
    ApplicationState(AppServices& services, AppLifecycleBinding& binding, QObject* parent = nullptr);
    ~ApplicationState() override;

    void didChangeAppLifecycleState(AppLifecycleState state);
    // A system back action or the start of a back gesture: true when it is
    // swallowed (the content is hidden), false to let the navigator pop.
    Q_INVOKABLE bool didPopRoute() const;
    bool handleStartBackGesture() const { return didPopRoute(); }
    // The lock surface painted the protected content again.
    Q_INVOKABLE void restorePaintedContent();

private:
    void lockChanged();
    void hideContent();

    AppServices& m_services;
    AppLifecycleBinding& m_binding;
    std::shared_ptr<AppUi> m_ui;
    std::shared_ptr<ApplicationLock> m_lock;
    std::shared_ptr<NotificationController> m_notifications;
    QMetaObject::Connection m_lifecycleConnection;
    QMetaObject::Connection m_lockConnection;
    // Last: destroyed first, so no refresh resumes into a destroyed state.
    std::unique_ptr<TaskOwner> m_tasks;
};

}  // namespace ulvox

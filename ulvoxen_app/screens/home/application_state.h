// ApplicationState: the application element's state over one mounted graph.
// It hides the content (and tells the notification controller the user
// interface is unavailable) while the application lock may not reveal it
// and while the beacon surface shows, shows it again only once the lock
// surface painted the protected content, swallows back actions while the
// content is hidden, and refreshes the contrast, the age gate and the
// discovery state whenever the application resumes.
//
// The beacon surface is the registered beacon participation while its mode
// holds a beacon record: then the beacon's home is the application's only
// screen, nothing of the ordinary content counts as shown (no notification
// opens a conversation behind it), and back actions are the beacon home's
// own. When the mode stops holding the record the ordinary content comes
// back the way it does after an unlock: through a painted frame of the lock
// surface when a lock is registered (contentRestoreRequested asks for one),
// at once when none is.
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

namespace safety {
class BeaconParticipation;
}

class ApplicationState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool beaconSurface READ beaconSurface NOTIFY beaconSurfaceChanged)
public:
    // The graph and the binding must outlive the state.
    ApplicationState(AppServices& services, AppLifecycleBinding& binding, QObject* parent = nullptr);
    ~ApplicationState() override;

    void didChangeAppLifecycleState(AppLifecycleState state);
    // A system back action or the start of a back gesture: true when it is
    // swallowed (the content is hidden), false to let the navigator pop. The
    // beacon surface handles its own: false while it shows.
    Q_INVOKABLE bool didPopRoute() const;
    bool handleStartBackGesture() const { return didPopRoute(); }
    // The lock surface painted the protected content again.
    Q_INVOKABLE void restorePaintedContent();
    // The registered beacon participation's mode holds a beacon record.
    bool beaconSurface() const;

Q_SIGNALS:
    void beaconSurfaceChanged();
    // The beacon surface went while a lock is registered: the lock surface
    // is asked for a painted frame, after which it restores the content.
    void contentRestoreRequested();

private:
    void lockChanged();
    void hideContent();
    void beaconChanged();
    void contentVisibilityChanged(bool visible);

    AppServices& m_services;
    AppLifecycleBinding& m_binding;
    std::shared_ptr<AppUi> m_ui;
    std::shared_ptr<ApplicationLock> m_lock;
    std::shared_ptr<NotificationController> m_notifications;
    std::shared_ptr<safety::BeaconParticipation> m_beacon;
    // Whether the beacon surface showed at the last change of the mode.
    bool m_beaconShown = false;
    QMetaObject::Connection m_lifecycleConnection;
    QMetaObject::Connection m_lockConnection;
    QMetaObject::Connection m_beaconConnection;
    QMetaObject::Connection m_visibilityConnection;
    // Last: destroyed first, so no refresh resumes into a destroyed state.
    std::unique_ptr<TaskOwner> m_tasks;
};

}  // namespace ulvox

// The browser monitor screen's state (BrowserMonitorPage.qml shows it): it
// reserves one BrowserMonitorRuntime when the user creates a code, shows the
// invitation code, then the comparison code and the start, then the
// session's status, and stops the session before its route may pop. The
// application going to the background while the start runs withdraws the
// session; an inactive state alone (a system dialog over the app) does not.
#pragma once

#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/monitor/browser_monitor_runtime.h"

namespace ulvox {

class AppServices;

inline constexpr const char* kBrowserMonitorPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Monitor/BrowserMonitorPage.qml";

// What a reserved runtime asks of the screen that reserved it.
class BrowserMonitorPageChecks {
public:
    virtual ~BrowserMonitorPageChecks() = default;
    virtual bool foreground() = 0;
    virtual bool routeCurrent() = 0;
};

// The operation the page is given: makes and registers the one browser
// monitor (reserveBrowserMonitor over the application's services).
class BrowserMonitorReserver {
public:
    virtual ~BrowserMonitorReserver() = default;
    virtual std::shared_ptr<BrowserMonitorRuntime> reserve(AppServices& services, bool video,
                                                           BabyMonitorIndicatorCopy copy,
                                                           std::shared_ptr<BrowserMonitorPageChecks> checks) = 0;
};

// What the screen asks of the navigation it is shown in.
class BrowserMonitorScreenHost {
public:
    virtual ~BrowserMonitorScreenHost() = default;
    virtual bool routeCurrent() const = 0;
    virtual bool hasForegroundFocus() const = 0;
    // Pops the screen's route after the current frame, when still current.
    virtual void popRoute() = 0;
};

class BrowserMonitorScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ with its reserver")
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    // "idle", "invitation", "comparison" or "status".
    Q_PROPERTY(QString view READ view NOTIFY changed)
    Q_PROPERTY(bool videoChoice READ videoChoice WRITE setVideoChoice NOTIFY changed)
    Q_PROPERTY(bool creating READ creating NOTIFY changed)
    Q_PROPERTY(bool leaving READ leaving NOTIFY changed)
    Q_PROPERTY(bool showsStopped READ showsStopped NOTIFY changed)
    Q_PROPERTY(QString invitationCode READ invitationCode NOTIFY changed)
    Q_PROPERTY(QString comparisonCode READ comparisonCode NOTIFY changed)
    Q_PROPERTY(bool canStart READ canStart NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
public:
    BrowserMonitorScreen(AppServices& services, BrowserMonitorReserver& reserver, BrowserMonitorScreenHost& host,
                         AppLocalizations texts, QObject* parent = nullptr);
    ~BrowserMonitorScreen() override;

    QVariantMap texts() const;
    QString view() const;
    bool videoChoice() const { return m_video; }
    void setVideoChoice(bool video);
    bool creating() const { return m_creating; }
    bool leaving() const { return m_leaving; }
    bool failed() const { return m_failed; }
    bool canPop() const { return m_mayPop; }
    bool showsStopped() const;
    QString invitationCode() const;
    QString comparisonCode() const;
    bool canStart() const;
    QString statusText() const;
    // Empty while there is no error to show.
    QString errorText() const;
    const std::shared_ptr<BrowserMonitorRuntime>& runtime() const { return m_runtime; }

    // Mounted, not leaving, and on the current route.
    bool routeCurrent() const;
    // Route current, resumed and the application focused.
    bool foreground() const;

    Q_INVOKABLE void create();
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    // Stops the session, then pops the route.
    Q_INVOKABLE void leave();
    void lifecycleChanged(AppLifecycleState state);
    // The navigation changed: a screen no longer current withdraws.
    void routeChanged();

    // The create, stop and leave steps, for callers that await them.
    QCoro::Task<void> createSteps();
    QCoro::Task<void> stopSteps();
    QCoro::Task<void> leaveSteps();
    QCoro::Task<void> dispose();

Q_SIGNALS:
    void changed();

private:
    void listen(std::shared_ptr<BrowserMonitorRuntime> runtime);
    void forget();
    bool registered() const;
    bool idle() const;
    BabyMonitorIndicatorCopy indicatorCopy() const;

    AppServices& m_services;
    BrowserMonitorReserver& m_reserver;
    BrowserMonitorScreenHost& m_host;
    AppLocalizations m_texts;
    std::shared_ptr<BrowserMonitorPageChecks> m_checks;
    std::shared_ptr<BrowserMonitorRuntime> m_runtime;
    QMetaObject::Connection m_listening;
    bool m_video = false;
    bool m_creating = false;
    bool m_failed = false;
    bool m_resumed = true;
    bool m_leaving = false;
    bool m_mayPop = false;
    bool m_disposed = false;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox

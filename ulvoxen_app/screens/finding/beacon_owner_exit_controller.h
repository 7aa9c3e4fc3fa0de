// Releasing a beacon from its owner's phone, next to it: the beacon's name
// and one button. The press asks the owner to confirm their identity where
// the device can, then runs the exit exchange with the beacon and shows its
// outcome. An attempt counts only while the screen is in front, the
// beacon's answer is still fresh and the runtime still allows the owner's
// recovery; a moment in the background or a covering screen drops its
// outcome, the system's identity dialog does not.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/safety/beacon/beacon_recovery.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"

namespace ulvox {

class AppServices;
class AppLocalizations;
class Navigator;

inline constexpr const char* kBeaconOwnerExitPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Finding/BeaconOwnerExitPage.qml";

// The owner's side of a beacon's exit as the screen needs it; the
// composition binds it to the finding runtime and the beacon recovery.
class BeaconOwnerExitPorts {
public:
    virtual ~BeaconOwnerExitPorts() = default;
    // The runtime still allows the owner's recovery for that answer.
    virtual bool allows(const transport::FindingContactPort& port, const FindingControl& answer) = 0;
    virtual QCoro::Task<safety::BeaconExitResult> request(transport::FindingContactPort port, FindingControl answer,
                                                          std::function<bool()> current) = 0;
};

// The device's confirmation of the user's identity for an action; the
// composition binds it to the application lock. No registered one: the
// exit goes on without.
class ActionIdentityConfirmation {
public:
    virtual ~ActionIdentityConfirmation() = default;
    // None when it cannot be told (the lock closed, the question failed).
    virtual QCoro::Task<std::optional<bool>> available() = 0;
    virtual QCoro::Task<bool> confirm(QString reason, std::function<bool()> admission) = 0;
};

class BeaconOwnerExitController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by showBeaconOwnerExit")
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool done READ done NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
public:
    BeaconOwnerExitController(AppServices& services, Navigator& navigator, transport::FindingContactPort port,
                              FindingControl answer, std::function<bool()> validity, QObject* parent = nullptr);
    ~BeaconOwnerExitController() override;

    QString name() const;
    bool busy() const { return m_busy; }
    bool done() const { return m_done; }
    QString message() const { return m_message; }
    bool authenticating() const { return m_authenticating; }
    QVariantMap texts() const;

    Q_INVOKABLE void confirm();
    // The screen goes: later outcomes are dropped.
    Q_INVOKABLE void closing();

    // The route the screen shows in; set once pushed.
    void setRoute(Navigator::RouteId route);
    // Another screen came over this one or went.
    void routeChanged();

Q_SIGNALS:
    void changed();

private:
    bool routeCurrent() const;
    AppLocalizations localizations() const;
    static QCoro::Task<void> run(QPointer<BeaconOwnerExitController> self);

    AppServices& m_services;
    QPointer<Navigator> m_navigator;
    std::optional<Navigator::RouteId> m_route;
    transport::FindingContactPort m_port;
    FindingControl m_answer;
    std::function<bool()> m_validity;
    AppLifecycleBinding* m_lifecycle = nullptr;
    QMetaObject::Connection m_lifecycleConnection;
    QString m_message;
    bool m_busy = false;
    bool m_authenticating = false;
    bool m_done = false;
    bool m_closed = false;
    std::uint64_t m_generation = 0;
    TaskOwner m_work;
};

// Opens the screen over the caller and waits until it closes; the search
// screen's way to it while the beacon's answer is fresh.
QCoro::Task<void> showBeaconOwnerExit(AppServices& services, Navigator& navigator, transport::FindingContactPort port,
                                      FindingControl answer, std::function<bool()> validity);

}  // namespace ulvox

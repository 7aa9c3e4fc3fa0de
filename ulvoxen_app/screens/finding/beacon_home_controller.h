// The beacon home screen: the only screen while the phone is a beacon. With
// a configuration and the participation up it is the beacon's lost alert;
// otherwise it waits while the mode restores or a retry runs, and else says
// why the beacon is down (storage after a failed load, else Bluetooth and
// notifications) with Retry and, with a configuration, the way out.
//
// While the mode holds its record the home keeps the frame to itself: a
// page pushed over it (a notification's conversation, another tab's entry)
// is taken off again at once; only its own exit screen may cover it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/screens/finding/finding_lost_controller.h"

namespace ulvox {

class AppServices;
class BeaconConfiguration;
class BeaconHomeController;
class Navigator;

namespace safety {
class BeaconParticipation;
}

// The beacon's lost alert inputs for one configuration: the contacts it
// names whose finding permission still allows them, the mode's active
// identifier, and validity while the participation is up under that very
// configuration.
class BeaconLostInputs final : public QObject, public FindingLostBeacon {
    Q_OBJECT
public:
    BeaconLostInputs(BeaconHomeController* home, std::shared_ptr<safety::BeaconParticipation> participation,
                     std::shared_ptr<const BeaconConfiguration> configuration, AppServices* services);
    ~BeaconLostInputs() override;

    std::set<std::string> recipients() override;
    std::optional<std::string> activeId() override;
    bool valid() override;
    void ownerExit() override;
    std::function<void()> watch(std::function<void()> changed) override;

    const std::shared_ptr<const BeaconConfiguration>& configuration() const { return m_configuration; }

private:
    QPointer<BeaconHomeController> m_home;
    std::shared_ptr<safety::BeaconParticipation> m_participation;
    std::shared_ptr<const BeaconConfiguration> m_configuration;
    AppServices* m_services;
};

class BeaconHomeController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // "missing" (no participation yet), "beacon", "waiting" or "unavailable".
    Q_PROPERTY(QString view READ view NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString body READ body NOTIFY changed)
    Q_PROPERTY(bool canLeave READ canLeave NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
    // While the beacon is up: its lost alert's inputs, made anew for each
    // configuration (the alert is built anew with them).
    Q_PROPERTY(QObject* lostInputs READ lostInputs NOTIFY lostInputsChanged)
public:
    explicit BeaconHomeController(QObject* parent = nullptr);
    ~BeaconHomeController() override;

    QString view() const;
    QString title() const;
    QString body() const;
    bool canLeave() const;
    QVariantMap texts() const;
    bool retrying() const { return m_retrying; }
    QObject* lostInputs() const { return m_lostInputs; }

    Q_INVOKABLE void retry();
    // Pushes the exit screen over the home.
    Q_INVOKABLE void openExit();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();
    void lostInputsChanged();

private:
    static QCoro::Task<void> runRetry(QPointer<BeaconHomeController> self,
                                      std::shared_ptr<safety::BeaconParticipation> participation);

    void follow();
    // Takes every page off the frame that is neither the home's nor its
    // exit screen, while the mode holds its record.
    void keepOnlyBeacon();

    std::shared_ptr<safety::BeaconParticipation> m_participation;
    QPointer<BeaconLostInputs> m_lostInputs;
    QPointer<Navigator> m_navigator;
    std::set<quint64> m_exitRoutes;
    std::vector<QMetaObject::Connection> m_connections;
    bool m_retrying = false;
    TaskOwner m_work;
};

}  // namespace ulvox

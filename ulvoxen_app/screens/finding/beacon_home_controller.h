// The beacon home screen: the only screen while the phone is a beacon. With
// a configuration and the participation up it is the beacon's lost alert;
// otherwise it waits while the mode restores or a retry runs, and else says
// why the beacon is down (storage after a failed load, else Bluetooth and
// notifications) with Retry and, with a configuration, the way out.
#pragma once

#include <memory>
#include <vector>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"

namespace ulvox {

namespace safety {
class BeaconParticipation;
}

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
public:
    explicit BeaconHomeController(QObject* parent = nullptr);
    ~BeaconHomeController() override;

    QString view() const;
    QString title() const;
    QString body() const;
    bool canLeave() const;
    QVariantMap texts() const;
    bool retrying() const { return m_retrying; }

    Q_INVOKABLE void retry();
    // Pushes the exit screen over the home.
    Q_INVOKABLE void openExit();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<void> runRetry(QPointer<BeaconHomeController> self,
                                      std::shared_ptr<safety::BeaconParticipation> participation);

    std::shared_ptr<safety::BeaconParticipation> m_participation;
    std::vector<QMetaObject::Connection> m_connections;
    bool m_retrying = false;
    TaskOwner m_work;
};

}  // namespace ulvox

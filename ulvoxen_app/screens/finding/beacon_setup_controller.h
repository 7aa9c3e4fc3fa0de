// Setting a phone up as a beacon: its name, the owner's phone among the
// contacts that may find this phone, other adults, and the six-digit exit
// code twice. Turning the mode on is the participation's activation; once
// the mode no longer allows ordinary use every screen above the root
// closes, and the root shows the beacon home.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"

namespace ulvox {

class AppServices;
class Navigator;

namespace safety {
class BeaconParticipation;
}

// The display names of the known contacts, in their order; the composition
// binds it to the transport's contact book.
class FindingContactNames {
public:
    virtual ~FindingContactNames() = default;
    virtual std::vector<std::pair<std::string, QString>> knownContacts() = 0;
};

inline constexpr const char* kBeaconSetupPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Finding/BeaconSetupPage.qml";

class BeaconSetupController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)
    // {peer, name, owner} per candidate, in the participation's order.
    Q_PROPERTY(QVariantList candidates READ candidates NOTIFY changed)
    // {peer, name, checked} per candidate but the owner; empty until an
    // owner is chosen, or with one candidate only.
    Q_PROPERTY(QVariantList others READ others NOTIFY changed)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(QString confirmation READ confirmation WRITE setConfirmation NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool canEnable READ canEnable NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
public:
    static constexpr int kNameCodeUnits = 40;

    explicit BeaconSetupController(QObject* parent = nullptr);
    ~BeaconSetupController() override;

    QObject* view() const { return m_view; }
    void setView(QObject* view);
    QVariantList candidates() const;
    QVariantList others() const;
    QString name() const { return m_name; }
    void setName(const QString& name);
    QString code() const { return m_code; }
    void setCode(const QString& code);
    QString confirmation() const { return m_confirmation; }
    void setConfirmation(const QString& confirmation);
    bool busy() const { return m_busy; }
    bool failed() const { return m_failed; }
    bool canEnable() const;
    QVariantMap texts() const;

    Q_INVOKABLE void chooseOwner(const QString& peer);
    Q_INVOKABLE void toggleOther(const QString& peer);
    Q_INVOKABLE void save();
    // "Who can find me", for a phone without candidates yet.
    Q_INVOKABLE void openAccess();
    Q_INVOKABLE void closing();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    struct Candidate {
        std::string peer;
        std::string fingerprint;
        QString name;
    };
    std::vector<Candidate> currentCandidates() const;
    std::optional<Candidate> candidate(const std::string& peer) const;
    std::string cleanName() const;
    bool routeCurrent() const;
    static QCoro::Task<void> activate(QPointer<BeaconSetupController> self);

    QPointer<QObject> m_view;
    AppServices* m_services = nullptr;
    Navigator* m_navigator = nullptr;
    std::shared_ptr<safety::BeaconParticipation> m_participation;
    std::vector<QMetaObject::Connection> m_connections;
    QString m_name;
    QString m_code;
    QString m_confirmation;
    std::optional<std::string> m_owner;
    std::vector<std::string> m_others;
    bool m_busy = false;
    bool m_failed = false;
    bool m_closed = false;
    TaskOwner m_work;
};

}  // namespace ulvox

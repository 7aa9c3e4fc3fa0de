// "Who can find me": one switch per trusted contact whom finding can reach,
// giving or taking back that contact's permission to look for this phone
// and make it ring, and, on a phone with ultra-wideband hardware, the
// precise-ranging choice. The runtime stores, sends and enforces the
// permissions; this controller only shows them and changes them.
//
// Every change runs under a check: the screen is in front (shown, on the
// current route, the runtime still the registry's and the profile's, the
// application resumed or inactive only for a dialog this screen opened)
// and none of its gestures was retired since. Leaving the screen retires
// them, so late results are dropped without a word. Taking a permission
// back never waits for notifications and stays possible while storage or
// the native revocation journal is unavailable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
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
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

namespace ulvox {

class AppServices;
class AppLocalizations;
class FindingScreenFront;
class Navigator;

namespace finding {
class FindingRuntime;
}

inline constexpr const char* kFindingAccessPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Finding/FindingAccessPage.qml";

class FindingAccessController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // The page showing the screen: its route must be the current one.
    Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)
    // {peer, name, allowed, pending, changeable} per listed contact.
    Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
    // Whether the phone offers the precise-ranging choice at all.
    Q_PROPERTY(bool hasPrecise READ hasPrecise NOTIFY changed)
    // {enabled, busy, changeable, cancellable}.
    Q_PROPERTY(QVariantMap precise READ precise NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)
    Q_PROPERTY(bool canAddContact READ canAddContact NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
public:
    explicit FindingAccessController(QObject* parent = nullptr);
    ~FindingAccessController() override;

    QObject* view() const;
    void setView(QObject* view);
    QVariantList entries() const;
    bool hasPrecise() const;
    QVariantMap precise() const;
    QString error() const;
    bool canRetry() const { return current() && !m_retrying; }
    bool canAddContact() const { return current(); }
    QVariantMap texts() const;

    Q_INVOKABLE void setContact(const QString& peer, bool allowed);
    Q_INVOKABLE void setPrecise(bool enabled);
    Q_INVOKABLE void retry();
    Q_INVOKABLE void addContact();
    // The screen goes: its gestures retire and later outcomes are dropped.
    Q_INVOKABLE void closing();

    // What the screen is waiting for, for the page's tests.
    bool retrying() const { return m_retrying; }
    bool pending(const std::string& peer) const { return m_pending.contains(peer); }
    int asking() const;

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    struct Entry {
        std::string peer;
        QString name;
        bool allowed = false;
    };
    bool current() const;
    bool editable() const;
    std::vector<Entry> listed() const;
    void retireGestures();
    void recheck();
    AppLocalizations localizations() const;
    std::function<bool()> gestureCheck() const;

    static QCoro::Task<void> changeContact(QPointer<FindingAccessController> self, std::string peer, bool allowed);
    static QCoro::Task<void> changePrecise(QPointer<FindingAccessController> self, bool enabled);
    static QCoro::Task<void> runRetry(QPointer<FindingAccessController> self);

    // Owned as a child: the route, the runtime and the lifecycle it follows.
    FindingScreenFront* m_front;
    std::vector<QMetaObject::Connection> m_connections;
    std::set<std::string> m_pending;
    std::optional<QString> m_error;
    std::shared_ptr<const std::function<bool()>> m_preciseGesture;
    std::uint64_t m_gestures = 0;
    std::uint64_t m_preciseChanges = 0;
    bool m_retrying = false;
    bool m_closed = false;
    TaskOwner m_work;
};

}  // namespace ulvox

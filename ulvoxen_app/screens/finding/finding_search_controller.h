// Searching for one trusted contact's phone: the screen first asks the
// contact's phone whether this user may look for it; with a granted answer
// it runs a proximity search showing the Bluetooth signal's band and trend
// (and the distance when both phones range over ultra-wideband), can make
// the contact's phone play a sound and stop it again, and can have this
// phone follow the signal with sound and vibration. An answer from a beacon
// this user owns offers to make it leave beacon mode.
//
// The work is the finding runtime's; this controller starts it, follows the
// runtime's change events and retires it whenever the screen stops being in
// front (covered, the application in the background apart from this
// screen's own permission dialogs, the runtime closed). Every operation
// that waits remembers the generation it started in and drops its result
// once a retirement moved it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/finding/ring/finding_ring_records.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

namespace ulvox {

class AppServices;
class AppLocalizations;
class FindingScreenFront;
class Navigator;

namespace finding {
class FindingFeedbackSelection;
class FindingPermissionQuery;
class FindingRuntime;
class FindingSeekerSession;
}  // namespace finding

inline constexpr const char* kFindingSearchPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Finding/FindingSearchPage.qml";
// How long "Stop sound" stays after the contact's phone took the ring.
inline constexpr std::chrono::seconds kFindingRingKept{120};
// How long a beacon's answer may still start its exit.
inline constexpr std::chrono::seconds kFindingBeaconAnswerValid{20};

class FindingSearchController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)
    Q_PROPERTY(QString peer READ peer WRITE setPeer NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName WRITE setDisplayName NOTIFY changed)
    // The beacon's own name while its answer stands, else the display name.
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)
    Q_PROPERTY(bool searching READ searching NOTIFY changed)
    Q_PROPERTY(bool signalShown READ signalShown NOTIFY changed)
    // The band's text, empty without a reading.
    Q_PROPERTY(QString band READ band NOTIFY changed)
    Q_PROPERTY(QString trend READ trend NOTIFY changed)
    // The distance's text, empty without a ranging reading.
    Q_PROPERTY(QString distance READ distance NOTIFY changed)
    Q_PROPERTY(bool canStart READ canStart NOTIFY changed)
    Q_PROPERTY(bool canStop READ canStop NOTIFY changed)
    Q_PROPERTY(bool ringShown READ ringShown NOTIFY changed)
    Q_PROPERTY(bool ringRemembered READ ringRemembered NOTIFY changed)
    Q_PROPERTY(bool canRing READ ready NOTIFY changed)
    Q_PROPERTY(bool feedbackEnabled READ feedbackEnabled NOTIFY changed)
    Q_PROPERTY(bool sound READ sound NOTIFY changed)
    Q_PROPERTY(bool haptic READ haptic NOTIFY changed)
    Q_PROPERTY(bool beacon READ beacon NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
public:
    explicit FindingSearchController(QObject* parent = nullptr);
    ~FindingSearchController() override;

    QObject* view() const;
    void setView(QObject* view);
    QString peer() const { return QString::fromStdString(m_peer); }
    void setPeer(const QString& peer);
    QString displayName() const { return m_displayName; }
    void setDisplayName(const QString& name);

    QString name() const;
    QString status() const;
    QString error() const;
    bool canRetry() const;
    bool searching() const { return m_searching; }
    bool signalShown() const;
    QString band() const;
    QString trend() const;
    QString distance() const;
    bool ready() const;
    bool canStart() const;
    bool canStop() const { return m_searching && current(); }
    bool ringShown() const { return ready() || m_ring.has_value(); }
    bool ringRemembered() const { return m_ring.has_value(); }
    bool feedbackEnabled() const;
    bool sound() const { return m_sound; }
    bool haptic() const { return m_haptic; }
    bool beacon() const;
    bool busy() const { return m_preparing || m_resolving; }
    QVariantMap texts() const;

    // "Search active users".
    Q_INVOKABLE void start();
    // "Stop" while searching.
    Q_INVOKABLE void stop();
    // "Play sound".
    Q_INVOKABLE void ring();
    // "Stop sound".
    Q_INVOKABLE void stopRing();
    Q_INVOKABLE void chooseSound(bool on);
    Q_INVOKABLE void chooseHaptic(bool on);
    Q_INVOKABLE void retry();
    // "Leave beacon mode".
    Q_INVOKABLE void openBeaconExit();
    Q_INVOKABLE void closing();

    const std::shared_ptr<finding::FindingSeekerSession>& session() const { return m_session; }
    const std::shared_ptr<finding::FindingPermissionQuery>& pendingQuery() const { return m_query; }
    bool ringExpiryArmed() const { return m_ringExpiry && m_ringExpiry->isActive(); }
    // The interval the ring expiry was last armed with.
    std::chrono::milliseconds ringExpiryInterval() const;

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    struct BeaconAnswer {
        std::shared_ptr<finding::FindingPermissionQuery> query;
        FindingControl answer;
        ProtocolTime at;
    };

    bool current() const;
    std::function<bool()> operationCheck() const;
    AppLocalizations localizations() const;
    bool runtimeAvailable() const;
    void recheck();
    void retire();
    void observe();
    void ask(bool ringing);
    void resolveQuery();
    void closeQuery(const std::shared_ptr<finding::FindingPermissionQuery>& query);
    void rememberRing(const finding::QueuedFindingRing& ring);
    void expireRingAfter(std::chrono::milliseconds after);
    void stopRingExpiry();
    void wakeAtQueryEnd();
    bool ringPending() const;
    void chooseFeedback(std::optional<bool> haptic, std::optional<bool> sound);
    void stopFeedback();
    bool beaconCurrent() const;
    ProtocolTime now() const;

    static QCoro::Task<void> runPrepareQuery(QPointer<FindingSearchController> self, std::function<bool()> check);
    static QCoro::Task<void> runResolve(QPointer<FindingSearchController> self,
                                        std::shared_ptr<finding::FindingPermissionQuery> query, FindingControl answer,
                                        bool ringing);
    static QCoro::Task<void> runKnownRing(QPointer<FindingSearchController> self);
    static QCoro::Task<void> runStopRing(QPointer<FindingSearchController> self);
    static QCoro::Task<void> runStopFeedback(QPointer<FindingSearchController> self,
                                            std::shared_ptr<finding::FindingFeedbackSelection> selection);
    static QCoro::Task<void> runRetry(QPointer<FindingSearchController> self);

    // Owned as a child: the route, the runtime and the lifecycle it follows.
    FindingScreenFront* m_front;
    std::string m_peer;
    std::string m_startPeer;
    QString m_displayName;
    std::vector<QMetaObject::Connection> m_connections;
    std::shared_ptr<finding::FindingPermissionQuery> m_query;
    std::optional<BeaconAnswer> m_beacon;
    std::shared_ptr<finding::FindingSeekerSession> m_session;
    std::shared_ptr<finding::FindingFeedbackSelection> m_selection;
    std::optional<finding::QueuedFindingRing> m_ring;
    std::unique_ptr<Timer> m_ringExpiry;
    // The runtime ends an unanswered query at its lifetime without an event
    // of its own; this wakes the screen then, so "No response" shows.
    std::unique_ptr<Timer> m_queryWake;
    bool m_ringRearmed = false;
    std::optional<QString> m_error;
    std::uint64_t m_generation = 0;
    bool m_preparing = false;
    bool m_resolving = false;
    bool m_ringWanted = false;
    bool m_searching = false;
    bool m_stopped = false;
    bool m_sound = false;
    bool m_haptic = false;
    bool m_started = false;
    bool m_closed = false;
    TaskOwner m_work;
};

}  // namespace ulvox

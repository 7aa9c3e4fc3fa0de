// "I am lost": the user chooses some of the trusted contacts allowed to find
// this phone and presses one button; after the lost session's countdown the
// phone sends them an SOS alert, lets them search for it, and keeps the
// alert's status on screen until the user stops, says they no longer need
// help, or leaves the screen. The session itself is the finding runtime's;
// this controller decides what shows in each phase and guards every step
// against a screen that is no longer in front: leaving the screen, or the
// application leaving the foreground (but for a dialog the screen opened),
// retires and closes the session.
//
// The same screen is the beacon home while the beacon is up: then the
// recipients are the beacon's fixed contacts, the alert goes out as a
// beacon SOS, the texts speak of the beacon, a failed round can be reset
// for a new attempt and a button leads to the owner's exit.
#pragma once

#include <cstdint>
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
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/area/author_update.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/safety/sos/sos_batch.h"

namespace ulvox {

class AppServices;
class AppLocalizations;
class MessageHistoryGuards;
class FindingScreenFront;
class Navigator;

namespace finding {
class AuthorizedLocationSource;
class FindingLostSender;
class FindingLostSession;
class FindingRuntime;
}  // namespace finding

inline constexpr const char* kFindingLostPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Finding/FindingLostPage.qml";
inline constexpr const char* kLostParticipationRemainsOwned = "Lost participation remains owned";

// What the lost alert reaches beyond finding; the composition binds it to
// the safety services' SOS sender, the message history and the SOS end.
class FindingLostServices {
public:
    virtual ~FindingLostServices() = default;
    // None while nothing can send the alert.
    virtual std::shared_ptr<finding::FindingLostSender> sender() = 0;
    // Completes once the SOS sender has loaded.
    virtual QCoro::Task<void> senderReady() = 0;
    virtual MessageHistoryGuards* guards() = 0;
    virtual std::shared_ptr<finding::AuthorizedLocationSource> location() = 0;
    // The batch of that id as the SOS sender holds it now.
    virtual std::optional<SosBatch> batch(const std::string& id) = 0;
    // Subscribes to changes of the SOS batches; the answer unsubscribes.
    virtual std::function<void()> watchBatches(std::function<void()> changed) = 0;
    // The SOS end's confirmation for the batch, asked while `shown` holds.
    virtual QCoro::Task<void> showSosEnd(std::string batchId, std::function<bool()> shown) = 0;
    // Ends the batch with the status and the closing text, admitted while
    // `canAdmit` holds (the beacon's "I no longer need help").
    virtual QCoro::Task<void> closeBatch(std::string batchId, AuthorUpdateStatus status, std::string text,
                                         std::function<bool()> canAdmit) = 0;
};

// What the beacon home gives its lost alert: made for one configuration,
// it is the alert's only source of recipients and stops being valid once
// the beacon is down or its configuration changed. A QObject that is one
// is handed to the controller's `beacon` property.
class FindingLostBeacon {
public:
    virtual ~FindingLostBeacon() = default;
    // The configuration's contacts whose own finding permission still
    // allows them under their fingerprint.
    virtual std::set<std::string> recipients() = 0;
    // The beacon's active identifier, the scope of its SOS.
    virtual std::optional<std::string> activeId() = 0;
    // The participation is active and the configuration still this one.
    virtual bool valid() = 0;
    virtual void ownerExit() = 0;
    // Calls `changed` whenever validity may have moved; the answer
    // unsubscribes.
    virtual std::function<void()> watch(std::function<void()> changed) = 0;
};

enum class FindingLostPhase { ready, countdown, active, stopped };

class FindingLostController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)
    // The beacon variant's inputs (a FindingLostBeacon), or none.
    Q_PROPERTY(QObject* beacon READ beacon WRITE setBeacon NOTIFY changed)
    Q_PROPERTY(bool beaconVariant READ beaconVariant NOTIFY changed)
    // "ready", "countdown", "active" or "stopped".
    Q_PROPERTY(QString phase READ phaseName NOTIFY changed)
    // {peer, name, selected} per candidate, in the contact book's order.
    Q_PROPERTY(QVariantList candidates READ candidates NOTIFY changed)
    // The session's targets' names, outside `ready`.
    Q_PROPERTY(QStringList targets READ targets NOTIFY changed)
    Q_PROPERTY(bool controlsEnabled READ controlsEnabled NOTIFY changed)
    Q_PROPERTY(bool canStart READ canStart NOTIFY changed)
    Q_PROPERTY(bool anySelected READ anySelected NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)
    Q_PROPERTY(bool canSafe READ canSafe NOTIFY changed)
    Q_PROPERTY(bool canResendPoint READ canResendPoint NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
public:
    explicit FindingLostController(QObject* parent = nullptr);
    ~FindingLostController() override;

    QObject* view() const;
    void setView(QObject* view);
    QObject* beacon() const { return m_beaconObject; }
    void setBeacon(QObject* beacon);
    bool beaconVariant() const { return m_beaconGiven; }
    FindingLostPhase phase() const;
    QString phaseName() const;
    QVariantList candidates() const;
    QStringList targets() const;
    bool controlsEnabled() const;
    bool canStart() const;
    bool anySelected() const;
    QString status() const;
    QString error() const;
    bool canRetry() const;
    bool canSafe() const;
    bool canResendPoint() const;
    bool busy() const { return m_busy; }
    QVariantMap texts() const;

    Q_INVOKABLE void toggle(const QString& peer);
    Q_INVOKABLE void start();
    // Cancel in the countdown, Stop once active.
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void safe();
    Q_INVOKABLE void resendPoint();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void openAccess();
    // Beacon variant: the owner's exit.
    Q_INVOKABLE void ownerExit();
    Q_INVOKABLE void closing();

    const std::shared_ptr<finding::FindingLostSession>& session() const { return m_session; }
    bool closingSession() const { return m_closing.has_value(); }
    const std::set<std::string>& chosen() const { return m_chosen; }

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    struct Candidate {
        std::string peer;
        QString name;
    };
    bool current() const;
    std::vector<Candidate> listed() const;
    std::optional<SosBatch> shownBatch() const;
    // Beacon variant: every job of the batch given up, or handed over.
    static bool allFailed(const SosBatch& batch);
    static bool allAdmitted(const SosBatch& batch);
    QString beaconStatus() const;
    std::set<std::string> recipients() const;
    bool canPrepareLost() const;
    void recheck();
    void retire();
    std::function<bool()> operationCheck() const;
    AppLocalizations localizations() const;
    SharedResult<void> closeSession();
    void stopWith(bool reset);
    void forgetSession();

    static QCoro::Task<void> runStart(QPointer<FindingLostController> self, std::set<std::string> recipients);
    static QCoro::Task<void> watchStart(QPointer<FindingLostController> self,
                                        std::shared_ptr<finding::FindingLostSession> session);
    static QCoro::Task<void> runClose(QPointer<FindingLostController> self,
                                      std::shared_ptr<finding::FindingLostSession> session, SharedResult<void> done);
    static QCoro::Task<void> runSafe(QPointer<FindingLostController> self);
    static QCoro::Task<void> runResend(QPointer<FindingLostController> self);
    static QCoro::Task<void> runRetry(QPointer<FindingLostController> self);

    // Owned as a child: the route, the runtime and the lifecycle it follows.
    FindingScreenFront* m_front;
    QPointer<QObject> m_beaconObject;
    FindingLostBeacon* m_beacon = nullptr;
    // Once given, the screen stays the beacon's.
    bool m_beaconGiven = false;
    std::function<void()> m_unwatchBeacon;
    QMetaObject::Connection m_beaconGone;
    std::shared_ptr<FindingLostServices> m_lost;
    std::vector<QMetaObject::Connection> m_connections;
    QMetaObject::Connection m_sessionConnection;
    std::function<void()> m_unwatchBatches;
    std::set<std::string> m_chosen;
    std::shared_ptr<finding::FindingLostSession> m_session;
    std::optional<SharedResult<void>> m_closing;
    QTimer m_ticker;
    std::optional<QString> m_error;
    std::uint64_t m_generation = 0;
    bool m_busy = false;
    bool m_retired = false;
    bool m_reset = false;
    bool m_closed = false;
    TaskOwner m_work;
};

}  // namespace ulvox

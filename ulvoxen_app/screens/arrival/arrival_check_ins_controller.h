// The arrival check-ins page's state: the user's own trip with its controls,
// the deliveries of the own check-ins, one card per check-in contacts
// entrusted to this device, the unavailable banner and the rules. The page
// holds no records: it reads the arrival sender's and inbox's cells through
// ArrivalCheckInsSource and rebuilds when they change, every 60 seconds
// while in front, and when the application comes back. Due and alert
// moments are read on the protocol clock; only the expected-arrival text
// uses the local wall clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/model/private_target.h"

namespace ulvox {

class Timer;
class TimerFactory;
enum class AppLifecycleState;

// A check-in entrusted to this device, as the page reads it.
struct ArrivalReceivedEntry {
    std::string id;
    ArrivalOrigin origin;
    ArrivalWatch watch;
};

// The cells the page reads at one moment.
struct ArrivalCheckInsFacts {
    std::optional<OutgoingArrival> plan;
    std::vector<ArrivalDelivery> deliveries;
    bool senderBusy = false;
    bool senderWorkFailed = false;
    std::int64_t senderUnreadable = 0;
    std::vector<ArrivalReceivedEntry> received;
    std::int64_t alarmFailures = 0;
    bool inboxWorkFailed = false;
    std::int64_t inboxUnreadable = 0;
    std::vector<std::shared_ptr<const PrivateGroup>> groups;
};

// What the page reads and changes: the arrival sender, the arrival inbox,
// the arrival runtime, the message history and the protocol clock, bound
// over the service graph by showArrivalCheckIns and faked by the tests.
class ArrivalCheckInsSource {
public:
    using TextFor = std::function<std::string(const ArrivalCheckIn&)>;

    virtual ~ArrivalCheckInsSource() = default;
    virtual ArrivalCheckInsFacts facts() const = 0;
    virtual ProtocolTime now() const = 0;
    virtual QDateTime localNow() const = 0;
    virtual std::optional<ArrivalDeliveryIssue> targetIssue(const PrivateTarget& target) const = 0;
    // Calls `changed` whenever a cell may have changed, until the answer is dropped.
    virtual std::shared_ptr<void> watch(std::function<void()> changed) = 0;
    // When the newest private message from the device was created; none without one.
    virtual QCoro::Task<std::optional<QDateTime>> latestReceivedAt(std::string author) = 0;

    virtual QCoro::Task<void> refresh() = 0;
    virtual QCoro::Task<void> finish(ArrivalState state, TextFor textFor) = 0;
    virtual QCoro::Task<void> extend(std::chrono::microseconds duration, TextFor textFor) = 0;
    virtual QCoro::Task<void> retry(std::string token) = 0;
    virtual QCoro::Task<void> abandon(std::string token) = 0;
    virtual QCoro::Task<void> remove(std::string id) = 0;
};

// What the page asks of the screens around it.
struct ArrivalCheckInsPorts {
    // The confirmation titled "Let my contacts know if I don't arrive" with
    // Cancel and Confirm: true only for Confirm.
    std::function<QCoro::Task<bool>(QString text)> confirm;
    // The short message at the bottom of the screen.
    std::function<void(QString text)> message;
    // Opens the creation dialog.
    std::function<void()> create;
};

// The moment `remaining` after `now` as the locale's time of day, with the
// short date before it when it falls on another day.
QString arrivalLocalTime(const QLocale& locale, const QDateTime& now, std::chrono::microseconds remaining);

// The received cards' order: overdue first, then active by the nearer
// alert, then the larger identifier.
std::vector<ArrivalReceivedEntry> sortedArrivals(std::vector<ArrivalReceivedEntry> received, ProtocolTime now);

// Whether the received section goes above the trip.
bool receivedGoesFirst(const std::vector<ArrivalReceivedEntry>& received, const std::optional<OutgoingArrival>& plan,
                       ProtocolTime now);

class ArrivalCheckInsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ by showArrivalCheckIns")
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool fallLine READ fallLine CONSTANT)
    Q_PROPERTY(bool fallNoteInRules READ fallNoteInRules CONSTANT)
    Q_PROPERTY(bool unavailable READ unavailable NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool receivedFirst READ receivedFirst NOTIFY changed)
    Q_PROPERTY(bool hasPlan READ hasPlan NOTIFY changed)
    Q_PROPERTY(QVariantMap trip READ trip NOTIFY changed)
    Q_PROPERTY(bool startAfterTrip READ startAfterTrip NOTIFY changed)
    Q_PROPERTY(QVariantList deliveries READ deliveries NOTIFY changed)
    Q_PROPERTY(QVariantList received READ received NOTIFY changed)
public:
    static constexpr std::chrono::seconds kTick{60};
    static constexpr std::chrono::seconds kMaxRemaining{86'400};
    static constexpr std::int64_t kExtensions[3] = {15, 30, 60};

    // `mobile`: an Android or iOS device, where fall detection is named first.
    ArrivalCheckInsController(std::shared_ptr<ArrivalCheckInsSource> source, ArrivalCheckInsPorts ports,
                              TimerFactory& timers, AppLocalizations texts, bool protection, bool mobile,
                              QObject* parent = nullptr);
    ~ArrivalCheckInsController() override;

    QVariantMap texts() const { return m_textMap; }
    QString title() const;
    bool fallLine() const { return m_protection && m_mobile; }
    bool fallNoteInRules() const { return m_protection && !m_mobile; }
    bool unavailable() const;
    bool busy() const { return m_facts.senderBusy; }
    bool receivedFirst() const;
    bool hasPlan() const { return m_facts.plan.has_value(); }
    QVariantMap trip() const;
    bool startAfterTrip() const;
    QVariantList deliveries() const;
    QVariantList received() const;
    bool ticking() const;

    // Reads the source again.
    void rebuild();
    void setLifecycle(AppLifecycleState state);

    Q_INVOKABLE void retry();
    Q_INVOKABLE void create();
    Q_INVOKABLE void confirmArrival();
    Q_INVOKABLE void extend(int minutes);
    Q_INVOKABLE void cancelTrip();
    Q_INVOKABLE void retryDelivery(const QString& token);
    Q_INVOKABLE void abandonDelivery(const QString& token);
    Q_INVOKABLE void removeReceived(const QString& id);

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    using Operation = std::function<QCoro::Task<void>()>;
    void act(Operation operation);
    void confirmThen(QString text, Operation operation);
    void startTimer();
    void askLastMessages();
    ArrivalCheckInsSource::TextFor textFor() const;

    std::shared_ptr<ArrivalCheckInsSource> m_source;
    ArrivalCheckInsPorts m_ports;
    TimerFactory& m_timers;
    AppLocalizations m_texts;
    QVariantMap m_textMap;
    bool m_protection;
    bool m_mobile;
    ArrivalCheckInsFacts m_facts;
    ProtocolTime m_now{};
    QDateTime m_localNow;
    // The newest message from each sender, once answered.
    std::map<std::string, std::optional<QDateTime>> m_lastMessages;
    std::unique_ptr<Timer> m_timer;
    std::shared_ptr<void> m_watch;
    TaskOwner m_tasks;
};

}  // namespace ulvox

// PlatformArrivalAlarm: local reminders by key, each for one revision of a
// check-in, that go off at a given moment: the overdue alert of a received
// check-in, and (a second instance) the traveller's own journey reminder.
//
// On the desktop the alarms are timers of this process. So that a restart
// or a suspend does not delay an alert by the time the application was
// away, each desktop alarm is also kept in a ledger with the profile: its
// moment on the protocol clock and on the boot clock (which counts suspended
// time and no clock change), with the boot it belongs to. After a restart
// the alarm is due at the earlier of the two its boot still allows, and its
// timer checks again at least once a minute, so a suspend in between is
// noticed within a minute. In native mode the shell keeps the alarms and is
// reached through a method channel; on other systems nothing is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_watch_records.h"

namespace ulvox {

class Timer;
class TimerFactory;

namespace arrival {

enum class AlarmPlatform : std::uint8_t { desktop, native, none };

// The native shell's side: "arrivalSchedule", "arrivalCancel",
// "arrivalRemaining" and "journeyReconcile" with a map of arguments.
class ArrivalAlarmChannel {
public:
    virtual ~ArrivalAlarmChannel() = default;
    virtual QCoro::Task<Value> invoke(std::string method, ValueMap arguments) = 0;
};

// Time since the machine booted, suspended time included, and which boot.
class BootClock {
public:
    virtual ~BootClock() = default;
    virtual std::string bootId() const = 0;
    virtual std::chrono::microseconds sinceBoot() const = 0;
};

// Linux: CLOCK_BOOTTIME and /proc/sys/kernel/random/boot_id (empty when
// unreadable, so that no stored moment is trusted across boots).
std::shared_ptr<BootClock> systemBootClock();

// Where the desktop alarms outlive the process.
class ArrivalAlarmLedger {
public:
    virtual ~ArrivalAlarmLedger() = default;
    virtual QCoro::Task<std::vector<StoredArrivalAlarm>> load() = 0;
    virtual QCoro::Task<void> put(StoredArrivalAlarm alarm) = 0;
    virtual QCoro::Task<void> remove(std::vector<std::string> keys) = 0;
};

class PlatformArrivalAlarm final : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kMaxAlarms = 1000;
    static constexpr std::chrono::seconds kRetryInterval{30};
    // A desktop timer looks again at least this often.
    static constexpr std::chrono::seconds kLongestWait{60};
    static constexpr const char* kCapacityReached = "Arrival notification capacity reached";
    static constexpr const char* kUnavailable = "Arrival notifications are unavailable";

    using Text = std::function<std::string()>;
    // The full notification description of a key, revision and time left;
    // may throw.
    using Presentation =
        std::function<Value(const std::string& key, std::int64_t revision, std::chrono::microseconds remaining)>;
    using Show = std::function<QCoro::Task<void>(std::optional<Value> presentation)>;

    struct Inputs {
        AlarmPlatform platform = AlarmPlatform::none;
        std::function<ProtocolTime()> now;
        Show show;
        Text owner;
        Text title;
        Text body;
        Text channelName;
        Text channelDescription;
        Presentation presentation;
        TimerFactory* timers = nullptr;
        // Native mode.
        std::shared_ptr<ArrivalAlarmChannel> channel;
        // Desktop mode: both or neither.
        std::shared_ptr<ArrivalAlarmLedger> ledger;
        std::shared_ptr<BootClock> bootClock;
        std::function<void(const std::string&)> warn;
    };

    explicit PlatformArrivalAlarm(Inputs inputs);
    ~PlatformArrivalAlarm() override;

    // Reads the ledger once; every operation waits for it. A failed read
    // leaves the alarms of the previous run to the inbox's next schedule.
    SharedResult<void> restored();

    QCoro::Task<void> schedule(std::string key, std::int64_t revision, std::chrono::microseconds remaining);
    QCoro::Task<void> cancel(std::string key);
    QCoro::Task<std::optional<std::chrono::microseconds>> remaining(std::string key, std::int64_t revision);
    // Keeps at most the alarm `keep` of this owner.
    QCoro::Task<void> reconcileJourneys(std::string owner, std::optional<std::string> keep);
    // Stops every desktop timer; the ledger keeps the alarms for the next run.
    void dispose();
    // dispose(), then waits for a reminder being shown.
    QCoro::Task<void> close();

    bool desktop() const { return m_inputs.platform == AlarmPlatform::desktop; }
    bool native() const { return m_inputs.platform == AlarmPlatform::native; }
    std::size_t heldAlarms() const { return m_local.size(); }
    std::size_t runningTimers() const;

private:
    struct LocalAlarm;

    QCoro::Task<void> restore();
    void arm(const std::string& key, const std::shared_ptr<LocalAlarm>& alarm, bool retry);
    QCoro::Task<void> fire(std::string key, std::shared_ptr<LocalAlarm> alarm);
    std::chrono::microseconds left(const LocalAlarm& alarm) const;
    void forget(const std::string& key);
    QCoro::Task<void> unledger(std::vector<std::string> keys);
    std::string text(const Text& source) const;
    void warn(const std::string& message) const;

    Inputs m_inputs;
    std::map<std::string, std::shared_ptr<LocalAlarm>> m_local;
    std::optional<SharedResult<void>> m_restored;
    bool m_closed = false;
    TaskOwner m_tasks{"Arrival alarm closed"};
};

}  // namespace arrival
}  // namespace ulvox

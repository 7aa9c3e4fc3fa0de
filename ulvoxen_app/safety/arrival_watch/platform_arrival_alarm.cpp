/*
 * Turns "remind me about this key in so much time" into either timers of this process with a
 * ledger behind them, or calls to the native shell. Schedule, cancel, remaining and
 * reconcileJourneys first await the one shared restore, so none of them acts on a half-filled
 * m_local. On the desktop an alarm goes from arm() to its timer, from there to fire(), and back to
 * arm() while time is left or showing it failed. Coroutines check m_closed again after an await,
 * because dispose() may have run meanwhile. An alarm's identity is its shared pointer, not its
 * key, since a newer revision can take over the key.
 */
#include "ulvoxen_app/safety/arrival_watch/platform_arrival_alarm.h"

#include <time.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include <QCoroTask>
#include <QtGlobal>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::arrival {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A boot id longer than this is no boot id this system writes.
constexpr std::size_t kLongestBootId = 64;

class LinuxBootClock final : public BootClock {
public:
    // The id is read once, as it cannot change while this process lives. On an unreadable file or
    // an overlong line it stays empty, and restore() then goes by the protocol clock alone.
    LinuxBootClock() {
        std::ifstream file("/proc/sys/kernel/random/boot_id");
        std::string id;
        if (file && std::getline(file, id) && id.size() <= kLongestBootId) m_bootId = id;
    }
    std::string bootId() const override { return m_bootId; }
    // CLOCK_BOOTTIME goes on counting through a suspend, which CLOCK_MONOTONIC does not do on
    // Linux. With the latter an alarm would come late by the time the machine slept.
    microseconds sinceBoot() const override {
        timespec value{};
        clock_gettime(CLOCK_BOOTTIME, &value);
        return std::chrono::seconds(value.tv_sec) +
               std::chrono::duration_cast<microseconds>(std::chrono::nanoseconds(value.tv_nsec));
    }

private:
    std::string m_bootId;
};

// Rounds up so that the shell is never told a shorter time than is left: 1 us gives 1 ms, 1000 us
// give 1 ms, 1001 us give 2 ms. A negative duration counts as 0.
std::int64_t ceilMilliseconds(microseconds duration) {
    const auto count = std::max<std::int64_t>(duration.count(), 0);
    return (count + 999) / 1000;
}

}  // namespace

std::shared_ptr<BootClock> systemBootClock() { return std::make_shared<LinuxBootClock>(); }

struct PlatformArrivalAlarm::LocalAlarm {
    // Together with the key this decides whether a schedule() is a repeat and whether remaining()
    // has an answer.
    std::int64_t revision = 0;
    ProtocolTime due;
    // On this boot's clock; none without one or for an alarm of another boot.
    std::optional<microseconds> bootDue;
    // Null when there is no timer factory. The alarm owns its timer, so dropping the last
    // reference to the alarm drops the timer too.
    std::unique_ptr<Timer> timer;
};

PlatformArrivalAlarm::PlatformArrivalAlarm(Inputs inputs) : m_inputs(std::move(inputs)) {
    // One without the other is treated as neither: the alarms then live only in this process and
    // are timed by the protocol clock alone.
    if (!m_inputs.ledger || !m_inputs.bootClock) {
        m_inputs.ledger.reset();
        m_inputs.bootClock.reset();
    }
}

PlatformArrivalAlarm::~PlatformArrivalAlarm() = default;

// An unset source gives an empty text, because calling an empty std::function would throw.
std::string PlatformArrivalAlarm::text(const Text& source) const { return source ? source() : std::string(); }

void PlatformArrivalAlarm::warn(const std::string& message) const {
    if (m_inputs.warn) {
        m_inputs.warn(message);
    } else {
        // The message goes in as an argument, not as the format, so a percent sign in an error
        // text is printed as it is.
        qWarning("%s", message.c_str());
    }
}

// Can be lower than heldAlarms(): an alarm that was shown stays in m_local with its timer run out.
std::size_t PlatformArrivalAlarm::runningTimers() const {
    return static_cast<std::size_t>(std::count_if(m_local.begin(), m_local.end(), [](const auto& entry) {
        return entry.second->timer && entry.second->timer->isActive();
    }));
}

SharedResult<void> PlatformArrivalAlarm::restored() {
    // The first caller starts the restore and later callers share its result, so the ledger is
    // loaded once even when several operations arrive together.
    if (!m_restored) m_restored = m_tasks.run([this] { return restore(); }, "arrival alarm restore");
    return *m_restored;
}

// A failed load is only warned about and ends normally, so the operations waiting for it go on
// with an empty m_local.
QCoro::Task<void> PlatformArrivalAlarm::restore() {
    if (!desktop() || !m_inputs.ledger) co_return;
    std::vector<StoredArrivalAlarm> stored;
    bool failed = false;
    try {
        stored = co_await m_inputs.ledger->load();
    } catch (const std::exception& error) {
        warn(std::string("Arrival alarms did not load: ") + error.what());
        failed = true;
    }
    // dispose() may have run during the load; going on would start timers after it had stopped
    // them all.
    if (failed || m_closed) co_return;
    const auto now = m_inputs.now();
    const auto bootId = m_inputs.bootClock->bootId();
    const auto bootNow = m_inputs.bootClock->sinceBoot();
    for (const auto& entry : stored) {
        // The first entry of a key wins. Entries beyond kMaxAlarms get no timer but are not
        // removed from the ledger here.
        if (m_local.count(entry.key) > 0 || m_local.size() >= kMaxAlarms) continue;
        auto alarm = std::make_shared<LocalAlarm>();
        alarm->revision = entry.revision;
        alarm->due = ProtocolTime(microseconds(entry.dueUs));
        // The boot clock of the same boot is blind to clock changes and
        // counts the time the application was away; the protocol clock is
        // all that is left after a reboot.
        if (entry.bootDueUs && !bootId.empty() && entry.bootId == bootId) {
            alarm->bootDue = microseconds(*entry.bootDueUs);
            // Example: due at 1800 s on the boot clock, which now reads 1200 s, gives now + 600 s.
            // A moment already past gives now itself.
            const auto byBoot = now + std::max(*alarm->bootDue - bootNow, microseconds(0));
            // A clock set back since must not make the alarm later.
            alarm->due = std::min(alarm->due, byBoot);
        }
        m_local.emplace(entry.key, alarm);
        // An alarm that came due while the process was gone has nothing left, so it gets a wait of
        // 0 and is shown as soon as its timer runs.
        arm(entry.key, alarm, false);
    }
}

// The earlier of the two clocks counts, and the result is never negative. With 900 s left by the
// protocol clock and 600 s by the boot clock the answer is 600 s.
microseconds PlatformArrivalAlarm::left(const LocalAlarm& alarm) const {
    auto remaining = std::max(alarm.due - m_inputs.now(), microseconds(0));
    if (alarm.bootDue && m_inputs.bootClock) {
        remaining = std::min(remaining, std::max(*alarm.bootDue - m_inputs.bootClock->sinceBoot(), microseconds(0)));
    }
    return remaining;
}

// Replaces the alarm's timer. A normal wait is the time left, at most kLongestWait, so an alarm
// 150 s away waits 60, 60 and 30 s; a retry waits kRetryInterval, as the time left is already 0.
void PlatformArrivalAlarm::arm(const std::string& key, const std::shared_ptr<LocalAlarm>& alarm, bool retry) {
    if (!m_inputs.timers) return;
    milliseconds wait = kRetryInterval;
    if (!retry) {
        const auto remaining = left(*alarm);
        // Rounded up, since 1500 us cut down to 1 ms would wake the timer before the alarm is due
        // and cost another round.
        wait = std::min<milliseconds>(std::chrono::ceil<milliseconds>(remaining), kLongestWait);
    }
    alarm->timer = m_inputs.timers->createSingleShot(wait);
    // The alarm owns the timer and the timer's connection owns this lambda; a shared pointer
    // captured here would close the circle and keep all of them alive.
    std::weak_ptr<LocalAlarm> weak = alarm;
    connect(alarm->timer.get(), &Timer::fired, this, [this, key, weak] {
        const auto alarm = weak.lock();
        if (!alarm || m_closed) return;
        const auto current = m_local.find(key);
        // The key may have been cancelled or given to a newer revision since; only the alarm still
        // held under it may go on.
        if (current == m_local.end() || current->second != alarm) return;
        // Not due yet: the wait was cut at kLongestWait or a clock was changed, so the time left
        // is worked out anew.
        if (left(*alarm) > microseconds(0)) {
            arm(key, alarm, false);
            return;
        }
        m_tasks.start([this, key, alarm] { return fire(key, alarm); }, "arrival alarm show");
    });
    alarm->timer->start();
}

// Takes key and alarm by value, as both must outlive the suspension while the reminder is shown.
// Success leaves the alarm in m_local, so a repeated schedule() of the same revision does not show
// it again.
QCoro::Task<void> PlatformArrivalAlarm::fire(std::string key, std::shared_ptr<LocalAlarm> alarm) {
    std::string failure;
    try {
        std::optional<Value> presentation;
        if (m_inputs.presentation) presentation = m_inputs.presentation(key, alarm->revision, microseconds(0));
        // Raised inside the try, so a missing show counts as a failure like any other and is
        // retried.
        if (!m_inputs.show) throw StateError(kUnavailable);
        co_await m_inputs.show(std::move(presentation));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure.empty() || m_closed) co_return;
    const auto current = m_local.find(key);
    // A reminder cancelled or replaced while it was being shown is not retried.
    if (current == m_local.end() || current->second != alarm) co_return;
    warn("Arrival reminder not shown, retrying: " + failure);
    arm(key, alarm, true);
}

void PlatformArrivalAlarm::forget(const std::string& key) {
    const auto found = m_local.find(key);
    if (found == m_local.end()) return;
    if (found->second->timer) found->second->timer->stop();
    m_local.erase(found);
}

QCoro::Task<void> PlatformArrivalAlarm::unledger(std::vector<std::string> keys) {
    if (!m_inputs.ledger || keys.empty()) co_return;
    co_await m_inputs.ledger->remove(std::move(keys));
}

QCoro::Task<void> PlatformArrivalAlarm::schedule(std::string key, std::int64_t revision, microseconds remaining) {
    if (m_closed) co_return;
    // Kept in a local variable so that the shared result lives through the await.
    auto ready = restored();
    co_await ready;
    if (m_closed) co_return;
    if (desktop()) {
        const auto found = m_local.find(key);
        // A repeat of the held revision changes nothing, and its new remaining time is ignored.
        // Any other revision, even a lower one, replaces the alarm.
        if (found != m_local.end() && found->second->revision == revision) co_return;
        forget(key);
        // Checked after forget(), so a new revision of a held key still fits when 1000 alarms are
        // held. The ledger may have an older entry of a refused key that restore() left out, and
        // that must not come back at the next start.
        if (m_local.size() >= kMaxAlarms) {
            co_await unledger({key});
            throw StateError(kCapacityReached);
        }
        auto alarm = std::make_shared<LocalAlarm>();
        alarm->revision = revision;
        remaining = std::max(remaining, microseconds(0));
        alarm->due = m_inputs.now() + remaining;
        StoredArrivalAlarm stored;
        if (m_inputs.bootClock) {
            alarm->bootDue = m_inputs.bootClock->sinceBoot() + remaining;
            stored.bootDueUs = alarm->bootDue->count();
            stored.bootId = m_inputs.bootClock->bootId();
        }
        stored.key = key;
        stored.revision = revision;
        stored.dueUs = alarm->due.time_since_epoch().count();
        // Held and armed before the ledger is awaited, so a cancel() that comes during the write
        // finds the alarm.
        m_local.emplace(key, alarm);
        arm(key, alarm, false);
        // The timer runs whether or not the ledger takes it; a failed write
        // only loses the alarm at a restart, and the caller hears of it.
        if (m_inputs.ledger) co_await m_inputs.ledger->put(std::move(stored));
        co_return;
    }
    if (native()) {
        if (!m_inputs.channel) throw StateError(kUnavailable);
        ValueMap arguments{{Value("key"), Value(key)},
                           {Value("revision"), Value(revision)},
                           {Value("owner"), Value(text(m_inputs.owner))},
                           {Value("remainingMs"), Value(ceilMilliseconds(remaining))},
                           {Value("title"), Value(text(m_inputs.title))},
                           {Value("body"), Value(text(m_inputs.body))},
                           {Value("channelName"), Value(text(m_inputs.channelName))},
                           {Value("channelDescription"), Value(text(m_inputs.channelDescription))}};
        arguments.append(Value("presentation"),
                         m_inputs.presentation ? m_inputs.presentation(key, revision, remaining) : Value());
        const Value answer = co_await m_inputs.channel->invoke("arrivalSchedule", std::move(arguments));
        // Only a plain true counts as scheduled; false, null or another type is reported to the
        // caller as unavailable.
        if (!answer.isBool() || !answer.asBool()) throw StateError(kUnavailable);
    }
}

QCoro::Task<void> PlatformArrivalAlarm::cancel(std::string key) {
    // Done before the first await, so that the timer cannot go off while the restore is still
    // running.
    forget(key);
    if (m_closed) co_return;
    auto ready = restored();
    co_await ready;
    // The ledger may hold it from the previous run even when no timer did.
    forget(key);
    if (m_closed) co_return;
    if (desktop()) co_await unledger({key});
    if (native() && m_inputs.channel) {
        co_await m_inputs.channel->invoke("arrivalCancel", ValueMap{{Value("key"), Value(key)}});
    }
}

// No value means that no such alarm is known, for a key not held or another revision; zero means
// that it is held and due.
QCoro::Task<std::optional<microseconds>> PlatformArrivalAlarm::remaining(std::string key, std::int64_t revision) {
    if (m_closed) co_return std::nullopt;
    auto ready = restored();
    co_await ready;
    if (m_closed) co_return std::nullopt;
    if (desktop()) {
        const auto found = m_local.find(key);
        if (found == m_local.end() || found->second->revision != revision) co_return std::nullopt;
        co_return left(*found->second);
    }
    if (native() && m_inputs.channel) {
        const Value answer = co_await m_inputs.channel->invoke(
            "arrivalRemaining", ValueMap{{Value("key"), Value(key)}, {Value("revision"), Value(revision)}});
        if (const auto* milliseconds = answer.integer()) co_return std::chrono::milliseconds(*milliseconds);
        co_return std::nullopt;
    }
    co_return std::nullopt;
}

QCoro::Task<void> PlatformArrivalAlarm::reconcileJourneys(std::string owner, std::optional<std::string> keep) {
    if (m_closed) co_return;
    auto ready = restored();
    co_await ready;
    if (m_closed) co_return;
    if (desktop()) {
        // The keys are collected first because forget() erases from m_local, which must not happen
        // while the loop walks it. Without a `keep` all of them go.
        std::vector<std::string> gone;
        for (const auto& [key, alarm] : m_local) {
            if (!keep || key != *keep) gone.push_back(key);
        }
        for (const auto& key : gone) forget(key);
        co_await unledger(std::move(gone));
    }
    if (native() && m_inputs.channel) {
        co_await m_inputs.channel->invoke(
            "journeyReconcile",
            ValueMap{{Value("owner"), Value(std::move(owner))}, {Value("keep"), keep ? Value(*keep) : Value()}});
    }
}

void PlatformArrivalAlarm::dispose() {
    // Set before anything is stopped: a fire() still waiting for its reminder sees it afterwards
    // and does not arm a retry.
    m_closed = true;
    for (auto& [key, alarm] : m_local) {
        if (alarm->timer) alarm->timer->stop();
    }
    m_local.clear();
}

QCoro::Task<void> PlatformArrivalAlarm::close() {
    // First, so that no timer can start another reminder while the running tasks are being waited
    // for.
    dispose();
    co_await m_tasks.close();
}

}  // namespace ulvox::arrival

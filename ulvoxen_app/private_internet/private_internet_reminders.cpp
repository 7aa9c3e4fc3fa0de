/*
 * Brings reminder records and scheduled notifications in line with the catalog's active routes.
 * update() compares the routes with m_watched and starts reconcile() when something changed or a
 * retry is due; during a run it just leaves m_dirty set, and ended() then starts the next one. A
 * record is written before its notification is scheduled and marked afterwards, so an interrupted
 * run leaves an id that a later one can reuse or cancel.
 */
#include "ulvoxen_app/private_internet/private_internet_reminders.h"

#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::private_internet {

namespace {

std::string reminderData(std::int64_t id, bool scheduled) {
    ValueMap data;
    data.append("id", id);
    data.append("scheduled", scheduled);
    return toJsonText(Value(std::move(data)));
}

// Six hexadecimal digits fill the low 24 bits: "0012ab" gives 0x4A0012AB and "ffffff" gives
// kLastReminderId. The proposal id must begin with six such digits, or stoll throws or reads
// fewer.
std::int64_t firstId(const std::string& proposalId) {
    const std::int64_t prefix = std::stoll(proposalId.substr(0, 6), nullptr, 16);
    return prefix | kFirstReminderId;
}

}  // namespace

// With 0x4AFFFFFF taken the search goes on at 0x4A000000; it needs one free id in the range to
// end.
std::int64_t PrivateInternetReminders::notificationId(const std::string& proposalId,
                                                      const std::set<std::int64_t>& inUse) {
    std::int64_t id = firstId(proposalId);
    while (inUse.contains(id)) id = id == kLastReminderId ? kFirstReminderId : id + 1;
    return id;
}

PrivateInternetReminders::PrivateInternetReminders(FeatureStore& store, std::string account,
                                                   std::shared_ptr<PrivateInternetRouteCatalog> catalog,
                                                   std::function<void(const std::string&)> warn, Hooks hooks)
    : m_store(store),
      m_nameSpace(kRemindersNamespacePrefix + account),
      m_catalog(std::move(catalog)),
      m_warn(std::move(warn)),
      m_hooks(std::move(hooks)) {}

void PrivateInternetReminders::update() {
    if (m_closed) return;
    std::map<std::string, RouteRef> watched;
    for (const RouteRef& route : m_catalog->activeRoutes()) watched[route->local().id()] = route;
    // The routes compare by pointer. A change drops the retry delay, so new routes do not wait out
    // an earlier failure.
    if (watched != m_watched) {
        m_watched = std::move(watched);
        m_dirty = true;
        m_retryAt.reset();
    }
    if (!m_dirty || m_running) return;
    if (m_retryAt && m_catalog->now() < *m_retryAt) return;
    m_dirty = false;
    SharedResult<void> running;
    // Set before the coroutine starts, since a QCoro task runs at once and could reach ended()
    // before this function goes on.
    m_running = running;
    // The lambda captures nothing and takes its state as parameters: those live in the coroutine
    // frame, while the lambda object is gone after this statement.
    [](PrivateInternetReminders* self, SharedResult<void> running) -> QCoro::Task<void> {
        bool failed = false;
        std::string why;
        try {
            auto reconciling = self->reconcile();
            co_await reconciling;
        } catch (...) {
            failed = true;
            why = describeException(std::current_exception());
        }
        self->ended(failed, why);
        running.complete();
    }(this, running);
}

void PrivateInternetReminders::ended(bool failed, const std::string& why) {
    if (failed) {
        m_dirty = true;
        m_retryAt = m_catalog->now() + kReminderRetry;
        if (m_warn) m_warn("Private internet reminders not brought up to date: " + why);
    }
    m_running.reset();
    // m_dirty without a retry time means that update() saw other routes during the run. With a
    // retry time set, a later update() call has to start the next run.
    if (m_dirty && !m_retryAt) update();
}

QCoro::Task<void> PrivateInternetReminders::reconcile() {
    const bool firstRun = std::exchange(m_firstRun, false);
    auto listing = m_store.list(m_nameSpace);
    const std::vector<FeatureRecord> records = co_await listing;
    struct Entry {
        std::int64_t id = 0;
        bool scheduled = false;
    };
    std::map<std::string, Entry> kept;
    std::vector<std::pair<std::string, Entry>> all;
    // Records are parsed in full before the first cancel or removal, so an invalid one fails the
    // run with nothing changed.
    for (const FeatureRecord& record : records) {
        Value data;
        try {
            data = parseJson(record.data);
        } catch (const FormatError&) {
            throw FormatError(kInvalidReminder);
        }
        const Value* id = data.isMap() ? data.map()->find("id") : nullptr;
        if (!id || !id->integer() || *id->integer() < kFirstReminderId || *id->integer() > kLastReminderId) {
            throw FormatError(kInvalidReminder);
        }
        const Value* scheduled = data.map()->find("scheduled");
        all.emplace_back(record.id, Entry{*id->integer(), scheduled && scheduled->boolean() && *scheduled->boolean()});
    }
    // A notification kept in the process did not outlive it.
    const std::set<std::int64_t> pending =
        firstRun && m_hooks.pending ? m_hooks.pending() : std::set<std::int64_t>{};
    for (auto& [recordId, entry] : all) {
        if (m_closed) co_return;
        if (!m_watched.contains(recordId)) {
            if (m_hooks.cancel) m_hooks.cancel(entry.id);
            auto deleting = m_store.remove(m_nameSpace, recordId);
            co_await deleting;
            continue;
        }
        // Without a pending hook the set is empty, so the first run schedules each watched record
        // again under its old id.
        if (firstRun && entry.scheduled && !pending.contains(entry.id)) entry.scheduled = false;
        kept[recordId] = entry;
    }
    std::set<std::int64_t> inUse;
    for (const auto& [recordId, entry] : kept) inUse.insert(entry.id);
    // update() may replace m_watched during a wait, so the loop walks a copy and current() asks
    // the live map.
    const std::map<std::string, RouteRef> snapshot = m_watched;
    for (const auto& entry : snapshot) {
        const std::string proposalId = entry.first;
        const RouteRef route = entry.second;
        if (m_closed) co_return;
        const auto current = [this, proposalId, route] {
            const auto found = m_watched.find(proposalId);
            return !m_closed && found != m_watched.end() && found->second == route && m_catalog->owns(route);
        };
        if (!current()) continue;
        const auto record = kept.find(proposalId);
        if (record != kept.end() && record->second.scheduled) continue;
        const ProtocolTime moment = reminderMoment(*route);
        // A route created at 0 expires after 604800 s, so its reminder is due at 432000 s; from
        // that moment on none is made.
        if (m_catalog->now() >= moment) continue;
        std::int64_t id = 0;
        if (record != kept.end()) {
            id = record->second.id;
        } else {
            id = notificationId(proposalId, inUse);
            inUse.insert(id);
            auto committing = m_store.commitVerified(m_nameSpace, proposalId, reminderData(id, false), current);
            co_await committing;
        }
        if (!current()) continue;
        bool scheduled = false;
        if (m_hooks.schedule) {
            auto scheduling = m_hooks.schedule(id, moment, current);
            scheduled = co_await scheduling;
        }
        // current() is false after close() too, so m_closed is tested apart: closing keeps the
        // notification and its record, a vanished route loses both.
        if (!m_closed && !current()) {
            if (m_hooks.cancel) m_hooks.cancel(id);
            auto deleting = m_store.remove(m_nameSpace, proposalId);
            co_await deleting;
        } else if (scheduled) {
            // The guard lets a closed instance through, so a notification scheduled just before
            // close() is still marked as such.
            auto committing = m_store.commitVerified(m_nameSpace, proposalId, reminderData(id, true),
                                                     [this, current] { return m_closed || current(); });
            co_await committing;
        } else {
            m_dirty = true;
            m_retryAt = m_catalog->now() + kReminderRetry;
        }
    }
}

QCoro::Task<void> PrivateInternetReminders::close() {
    m_closed = true;
    if (m_running) {
        // Copied because ended() resets m_running while this waits.
        const SharedResult<void> running = *m_running;
        co_await running;
    }
}

}  // namespace ulvox::private_internet

/*
 * Holds received check-ins in memory, mirrors them to the feature store and keeps a platform alarm
 * in step with them. Receiving, refreshing, removing and preparing an erasure go through ordered,
 * which waits for the first load and then runs one action at a time. An action usually writes the
 * store first, then the table, then publishes the visible subset, and syncs the alarm last. An
 * alarm that cannot be set does not fail the action; its id stays in m_alarmFailed until a later
 * sync succeeds.
 */
#include "ulvoxen_app/safety/arrival_watch/arrival_inbox_service.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <QCoroTask>
#include <QtGlobal>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_access_policy.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_watch_records.h"
#include "ulvoxen_app/safety/arrival_watch/platform_arrival_alarm.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::arrival {

namespace {

using std::chrono::microseconds;

bool active(const ArrivalWatch& watch) { return watch.update().state() == ArrivalState::active; }

// Has the form of a key made by recordKey: 64 lower-case hex digits. Ids of unreadable records
// need not have it.
bool isRecordKey(const std::string& id) {
    return id.size() == 64 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether an erasure of `messageId` takes the entry that came with this
// message or group post (a group message is also named "group:<id>:<post>").
bool carriedBy(const ArrivalOrigin& origin, const std::string& messageId) {
    // An entry without a content id cannot be matched to a message, so an erasure by message
    // leaves it. With group "g1" and content "p7", both "p7" and "group:g1:p7" match.
    if (!origin.contentId) return false;
    if (*origin.contentId == messageId) return true;
    return origin.groupId && "group:" + *origin.groupId + ":" + *origin.contentId == messageId;
}

}  // namespace

ArrivalInboxService::ArrivalInboxService(Inputs inputs) : m_inputs(std::move(inputs)) {}

ArrivalInboxService::~ArrivalInboxService() = default;

std::string ArrivalInboxService::recordKey(const ArrivalOrigin& origin, const std::string& checkInId) {
    return inboxRecordKey(origin, checkInId);
}

void ArrivalInboxService::warn(const std::string& text) const {
    if (m_inputs.warn) {
        m_inputs.warn(text);
    } else {
        qWarning("%s", text.c_str());
    }
}

// --- the table ---------------------------------------------------------------------

std::vector<ReceivedArrival> ArrivalInboxService::entries() const {
    std::vector<ReceivedArrival> values;
    values.reserve(m_order.size());
    for (const auto& id : m_order) values.push_back(m_table.at(id));
    return values;
}

// Replacing an entry keeps its place in m_order; a new id is appended. Both containers must hold
// the same ids, since entries and publish look up each ordered id with at().
void ArrivalInboxService::put(ReceivedArrival arrival) {
    const auto id = arrival.id;
    if (m_table.insert_or_assign(id, std::move(arrival)).second) m_order.push_back(id);
}

void ArrivalInboxService::erase(const std::string& id) {
    if (m_table.erase(id) == 0) return;
    m_order.erase(std::remove(m_order.begin(), m_order.end(), id), m_order.end());
}

std::size_t ArrivalInboxService::fromAuthor(const std::string& author) const {
    return static_cast<std::size_t>(std::count_if(m_table.begin(), m_table.end(), [&](const auto& entry) {
        return entry.second.origin.author == author;
    }));
}

// The policy is asked at this moment, so m_arrivals is a snapshot: a later change of permission
// shows at the next publish.
void ArrivalInboxService::publish() {
    std::vector<ReceivedArrival> shown;
    for (const auto& id : m_order) {
        const auto& arrival = m_table.at(id);
        if (!arrival.suppressed && m_inputs.policy->permits(arrival.origin)) shown.push_back(arrival);
    }
    m_arrivals = std::move(shown);
}

// --- ordered work and loading ------------------------------------------------------

template <typename Action>
SharedResult<detail::OperationResultT<Action>> ArrivalInboxService::ordered(Action action) {
    using R = detail::OperationResultT<Action>;
    return m_chain.run([this, action = std::move(action)]() mutable -> QCoro::Task<R> {
        // ready completes even when the load failed, so waiting for it does not prove that the
        // table is filled; m_loaded does.
        auto loaded = ready();
        co_await loaded;
        // Checked after the wait, because the service may have closed while this action was
        // queued.
        if (m_closed) throw StateError(kUnavailable);
        // A failed first load is tried again by the next action. If it fails once more, that
        // action fails with it and the table is not used.
        if (!m_loaded) co_await load();
        if constexpr (std::is_void_v<R>) {
            co_await action();
        } else {
            co_return co_await action();
        }
    });
}

SharedResult<void> ArrivalInboxService::ready() {
    // The shared result is kept for good, so later callers get the same first load and do not
    // start a second one.
    if (!m_ready) m_ready = m_tasks.run([this] { return firstLoad(); }, "arrival inbox load");
    return *m_ready;
}

QCoro::Task<void> ArrivalInboxService::firstLoad() {
    bool failed = false;
    try {
        co_await load();
    } catch (const std::exception& error) {
        warn(std::string("Arrival inbox did not load: ") + error.what());
        failed = true;
    }
    if (failed) m_workFailed = true;
}

QCoro::Task<void> ArrivalInboxService::load() {
    // The alarms kept from the previous run answer the countdowns below.
    auto restored = m_inputs.alarm->restored();
    co_await restored;
    auto records = co_await m_inputs.store->list(kNamespace);
    // A retry after a load that broke off midway must start empty, or the entries already read
    // would be taken for duplicates.
    m_order.clear();
    m_table.clear();
    m_alarmFailed.clear();
    std::int64_t unreadable = 0;
    for (const auto& record : records) {
        std::optional<ReceivedArrival> arrival;
        if (auto read = readInboxRecord(record.id, record.data, m_inputs.now())) {
            arrival = ReceivedArrival{record.id, std::move(read->origin), std::move(read->watch), read->suppressed};
        }
        // A duplicate id or a record beyond a limit is counted with the unreadable ones and stays
        // in the store. The count matters beyond display: while it is above zero,
        // prepareHistoryErasure refuses a partial erasure.
        if (!arrival || m_table.count(arrival->id) > 0 || m_table.size() >= kMaxEntries ||
            fromAuthor(arrival->origin.author) >= kMaxEntriesPerAuthor) {
            ++unreadable;
            continue;
        }
        if (active(arrival->watch)) {
            bool failed = false;
            std::optional<microseconds> platform;
            try {
                // A failure here does not fail the load. The entry keeps the times from its
                // record, and the sync at the end tries the alarm again.
                platform = co_await m_inputs.alarm->remaining(arrival->id, arrival->watch.update().revision());
            } catch (const std::exception&) {
                failed = true;
            }
            if (failed) {
                m_alarmFailed.insert(arrival->id);
            } else if (platform && *platform >= microseconds(0) &&
                       *platform < arrival->watch.alertRemaining(m_inputs.now())) {
                // The platform's alarm counted while this process did not run.
                const auto now = m_inputs.now();
                // The deadline lies kAlertDelay before the alert. A platform alarm with
                // kAlertDelay plus 2 minutes left puts the deadline 2 minutes ahead; with less
                // than kAlertDelay left, the deadline is now.
                const auto due = std::max(*platform - std::chrono::duration_cast<microseconds>(ArrivalWatch::kAlertDelay),
                                          microseconds(0));
                arrival->watch = ArrivalWatch(arrival->watch.update(), now + due, now + *platform,
                                              arrival->watch.alertRecorded());
            }
        }
        // Suppression is only added here: a stored flag stays set even if the policy would accept
        // the sender again.
        arrival->suppressed = arrival->suppressed || m_inputs.policy->revoked(arrival->origin);
        put(std::move(*arrival));
    }
    m_unreadableRecords = unreadable;
    m_loaded = true;
    m_workFailed = false;
    publish();
    // The alarms follow once the table is complete and published. The loop runs over a copy, so
    // the waits inside it cannot disturb the iteration.
    for (const auto& arrival : entries()) co_await syncAlarm(arrival);
}

// --- receiving ---------------------------------------------------------------------

QCoro::Task<void> ArrivalInboxService::receive(ArrivalOrigin origin, ArrivalCheckIn update) {
    auto work = ordered([this, origin = std::move(origin), update = std::move(update)]() mutable {
        return receiveNow(std::move(origin), std::move(update));
    });
    co_await work;
}

QCoro::Task<void> ArrivalInboxService::receiveNow(ArrivalOrigin origin, ArrivalCheckIn update) {
    // The two refusals end differently for the ingress. A revoked sender's check-in is dropped
    // with a normal return, so its ingress record is removed; one not permitted yet throws, so the
    // record is kept and offered again.
    if (!m_inputs.policy->permits(origin)) {
        if (m_inputs.policy->revoked(origin)) co_return;
        throw StateError(kNotYetPermitted);
    }
    // An origin that does not read back equal from its own JSON is refused before a key or record
    // is made from it.
    if (ArrivalOrigin::parse(origin.toJson()) != origin) throw ArgumentError(kInvalidOrigin);
    const auto key = recordKey(origin, update.id());
    const auto now = m_inputs.now();
    const auto existing = m_table.find(key);
    std::optional<ReceivedArrival> changed;
    if (existing == m_table.end()) {
        // The limits apply to new keys alone. With 100 entries from one author the next new
        // check-in is refused, while updates to those 100 still go through.
        if (m_table.size() >= kMaxEntries || fromAuthor(origin.author) >= kMaxEntriesPerAuthor) {
            throw StateError(kFull);
        }
        changed = ReceivedArrival{key, origin, ArrivalWatch::receive(update, now), false};
    } else {
        auto watch = existing->second.watch.apply(update, now);
        if (watch != existing->second.watch) {
            // Copying the whole entry carries its suppressed flag over, so an update does not
            // bring a suppressed entry back.
            changed = existing->second;
            changed->watch = std::move(watch);
        }
    }
    if (changed) {
        // Stored before the table changes: if the write fails, memory still matches the store and
        // the caller sees the exception.
        co_await persist(*changed);
        put(*changed);
        // An update that changed nothing ends here, unless the entry's alarm failed earlier; then
        // the repeat is used to try the alarm again.
        publish();
    } else if (m_alarmFailed.count(key) == 0) {
        co_return;
    }
    co_await syncAlarm(m_table.at(key));
}

QCoro::Task<void> ArrivalInboxService::persist(const ReceivedArrival& arrival) {
    const std::string data =
        inboxRecordData(InboxRecord{arrival.origin, arrival.watch, arrival.suppressed}, m_inputs.now());
    co_await m_inputs.store->put(kNamespace, arrival.id, data);
}

QCoro::Task<void> ArrivalInboxService::syncAlarm(ReceivedArrival arrival) {
    bool failed = false;
    try {
        // An alarm is held under the same conditions as showing the entry, plus an active watch.
        // In the other cases it is cancelled, even if none was set.
        if (!arrival.suppressed && m_inputs.policy->permits(arrival.origin) && active(arrival.watch)) {
            co_await m_inputs.alarm->schedule(arrival.id, arrival.watch.update().revision(),
                                              arrival.watch.alertRemaining(m_inputs.now()));
        } else {
            co_await m_inputs.alarm->cancel(arrival.id);
        }
    } catch (const std::exception& error) {
        warn("Arrival alarm of " + arrival.id + " not kept: " + error.what());
        failed = true;
    }
    if (failed) {
        m_alarmFailed.insert(arrival.id);
    } else {
        m_alarmFailed.erase(arrival.id);
    }
    // Counts entries, not attempts: two failures in a row for one id still give 1.
    m_alarmFailures = static_cast<std::int64_t>(m_alarmFailed.size());
}

// --- refresh, removal and erasure --------------------------------------------------

SharedResult<void> ArrivalInboxService::refresh() {
    // A refresh asked for while one runs shares it, and the shared one runs
    // once more: what changed meanwhile (a sender blocked halfway through
    // the pass) is judged before it completes, not at the next timer.
    m_refreshAgain = true;
    return m_refresh.run([this]() -> QCoro::Task<void> {
        while (m_refreshAgain && !m_closed) {
            m_refreshAgain = false;
            // Every pass is queued on the chain by itself, so other work already waiting there can
            // run between two passes.
            auto pass = ordered([this] { return refreshPass(); });
            co_await pass;
            ++m_refreshPasses;
        }
    });
}

QCoro::Task<void> ArrivalInboxService::refreshPass() {
    // One reading of the clock serves the whole pass for judging alerts; persist and syncAlarm
    // read it anew.
    const auto now = m_inputs.now();
    for (auto arrival : entries()) {
        if (!arrival.watch.alertRecorded() && arrival.watch.needsAlert(now)) {
            arrival.watch = arrival.watch.withAlertRecorded(true);
        }
        arrival.suppressed = arrival.suppressed || m_inputs.policy->revoked(arrival.origin);
        // For a suppressed entry the alarm goes first, so a failing write cannot keep it from
        // being cancelled. Otherwise the write goes first, so the alarm is set for a state that is
        // already stored.
        if (arrival.suppressed) co_await syncAlarm(arrival);
        co_await persist(arrival);
        put(arrival);
        if (!arrival.suppressed) co_await syncAlarm(arrival);
    }
    publish();
}

QCoro::Task<void> ArrivalInboxService::remove(std::string id) {
    auto work = ordered([this, id = std::move(id)]() -> QCoro::Task<void> {
        if (m_table.count(id) == 0) co_return;
        // The alarm is cancelled before the record goes. If cancelling throws, record and entry
        // both remain and the removal can be repeated.
        co_await m_inputs.alarm->cancel(id);
        co_await m_inputs.store->remove(kNamespace, id);
        erase(id);
        m_alarmFailed.erase(id);
        m_alarmFailures = static_cast<std::int64_t>(m_alarmFailed.size());
        publish();
    });
    co_await work;
}

QCoro::Task<ArrivalInboxService::Erasure> ArrivalInboxService::prepareHistoryErasure(
    std::optional<std::string> messageId, std::optional<std::string> peerId) {
    auto work = ordered([this, messageId = std::move(messageId),
                         peerId = std::move(peerId)]() -> QCoro::Task<Erasure> {
        // Selects entries without changing them yet. With neither argument everything goes; a
        // message id takes precedence over a peer id; a peer id takes that author's direct
        // check-ins and leaves those sent in groups.
        const bool full = !messageId && !peerId;
        std::vector<std::string> ids;
        for (const auto& id : m_order) {
            const auto& origin = m_table.at(id).origin;
            const bool matches = full || (messageId ? carriedBy(origin, *messageId)
                                                    : !origin.groupId && origin.author == *peerId);
            if (matches) ids.push_back(id);
        }
        if (full) {
            // Unreadable records go too.
            for (const auto& record : co_await m_inputs.store->list(kNamespace)) {
                if (std::find(ids.begin(), ids.end(), record.id) == ids.end()) ids.push_back(record.id);
            }
        } else if (m_unreadableRecords.value() > 0) {
            // An unreadable record might belong to the message or peer being erased, which cannot
            // be told, so a partial erasure is refused.
            throw StateError(kNeedsRecovery);
        }
        Erasure erasure;
        // The ids are fixed by now: a check-in received after this point is not part of the
        // erasure. This step touches the database alone; the table follows in complete.
        erasure.plan.apply = [ids](SqlTransaction& transaction) {
            for (const auto& id : ids) FeatureStore::removeInJob(transaction.database(), kNamespace, id);
        };
        erasure.plan.complete = [this, ids, full] {
            for (const auto& id : ids) {
                erase(id);
                m_alarmFailed.erase(id);
            }
            if (full) m_unreadableRecords = 0;
            m_alarmFailures = static_cast<std::int64_t>(m_alarmFailed.size());
            publish();
        };
        // The coroutine reads its captures from this function object, so the Erasure must stay
        // alive until the returned task has finished.
        erasure.prepare = [this, ids]() -> QCoro::Task<void> {
            for (const auto& id : ids) {
                // A full erasure may list ids that recordKey did not make; they are skipped here,
                // though apply still removes their records.
                if (isRecordKey(id)) co_await m_inputs.alarm->cancel(id);
            }
        };
        co_return erasure;
    });
    co_return co_await work;
}

// --- life --------------------------------------------------------------------------

void ArrivalInboxService::onInit() {
    if (m_initialized) return;
    m_initialized = true;
    if (m_inputs.timers) {
        m_timer = m_inputs.timers->createPeriodic(kRefreshInterval);
        connect(m_timer.get(), &Timer::fired, this, [this] {
            if (m_closed) return;
            m_tasks.start(
                [this]() -> QCoro::Task<void> {
                    auto pass = refresh();
                    try {
                        co_await pass;
                    } catch (const std::exception& error) {
                        m_workFailed = true;
                        warn(std::string("Arrival inbox refresh failed: ") + error.what());
                    }
                },
                "arrival inbox refresh");
        });
        m_timer->start();
    }
    ready();
}

QCoro::Task<void> ArrivalInboxService::onClose() {
    if (m_timer) m_timer->stop();
    std::exception_ptr error;
    try {
        auto loaded = ready();
        co_await loaded;
        // The last refresh must come before m_closed is set, because ordered work throws from then
        // on. It is skipped when the load failed.
        if (m_loaded && !m_closed) {
            auto last = refresh();
            co_await last;
        }
    } catch (...) {
        error = std::current_exception();
    }
    m_closed = true;
    // An empty step at the end of the chain: when it completes, the work queued before it has
    // ended too.
    auto tail = m_chain.run([]() -> QCoro::Task<void> { co_return; });
    try {
        co_await tail;
    } catch (...) {
    }
    m_chain.close(kUnavailable);
    co_await m_tasks.close();
    // Closed after the chain and the tasks, since both still use the alarm.
    co_await m_inputs.alarm->close();
    co_await AppLifecycle::onClose();
    // An error from the last refresh is held back until here, so that it does not cut the shutdown
    // short.
    if (error) std::rethrow_exception(error);
}

}  // namespace ulvox::arrival

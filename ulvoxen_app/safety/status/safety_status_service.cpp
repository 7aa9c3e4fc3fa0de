/*
 * Stores one status as a request, posts it group by group and takes each settled group out of the
 * stored request. User sends and timed resumes both pass through runAction(), which keeps the
 * running action in m_inFlight, and end in dispatch(). Storage is written before the matching
 * member or cell, so a failed write leaves memory as it was. Every co_await may let a close or a
 * clear in, which is why isClosed(), m_clearing and m_request are checked again after waits.
 */
#include "ulvoxen_app/safety/status/safety_status_service.h"

#include <algorithm>
#include <set>

#include <QCoroTask>
#include <QString>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox::safety {

namespace {

// Qt trims Unicode white space at both ends, so a text made only of no-break spaces comes out
// empty and is refused as a status.
std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

}  // namespace

SafetyStatusService::SafetyStatusService(PreferencesStore& preferences, SafetyStatusRecords& records,
                                         SafetyStatusHost& host, TimerFactory& timers)
    : m_preferences(preferences), m_records(records), m_host(host), m_timers(timers) {}

SafetyStatusService::~SafetyStatusService() = default;

template <typename T, typename V>
void SafetyStatusService::setCell(QProperty<T>& cell, V value) {
    // An equal value stops here, so update() runs only for a real change.
    if (cell.value() == value) return;
    cell = std::move(value);
    update();
}

void SafetyStatusService::onInit() {
    m_timer = m_timers.createPeriodic(kResumePeriod);
    connect(m_timer.get(), &Timer::fired, this, [this] { tick(); });
    m_timer->start();
    ready();
}

void SafetyStatusService::tick() {
    // A running action will settle the request itself, and a clear in progress is about to remove
    // it, so the tick leaves both alone.
    if (m_inFlight || isClosed() || m_clearing > 0) return;
    if (!m_loaded) {
        // A first load that failed (the history unreadable for a moment)
        // would otherwise leave a stored request unsent until the user acts.
        m_tasks.start([this]() -> QCoro::Task<void> {
            try {
                auto loading = loadIfNeeded();
                co_await loading;
            } catch (const std::exception&) {
            }
        });
        return;
    }
    if (!m_request) return;
    // A pass that fails leaves the request for the next tick.
    m_tasks.start([result = resume()]() -> QCoro::Task<void> {
        try {
            co_await result;
        } catch (const std::exception&) {
        }
    });
}

// The order matters. The timer stops first so that no tick starts new work, then closing the
// lifecycle makes a running pass end at its next isClosed() check. Only after that pass has ended
// are the notices drained and closed, since the pass may still add one, and the task owner goes
// last because the passes run in it.
QCoro::Task<void> SafetyStatusService::onClose() {
    if (m_timer) m_timer->stop();
    m_timer.reset();
    closeLifecycle();
    if (m_inFlight) {
        try {
            // A copy is awaited because the watcher in runAction() resets m_inFlight when the
            // action ends.
            auto action = *m_inFlight;
            co_await action;
        } catch (const std::exception&) {
        }
    }
    auto notices = m_notices.drained();
    co_await notices;
    m_notices.close(kServiceUnavailable);
    auto closing = m_tasks.close();
    co_await closing;
}

SharedResult<void> SafetyStatusService::ready() {
    // The first call starts the load and later calls share its result, so the load is not run
    // twice at start.
    if (!m_ready) {
        auto loading = m_tasks.run([this] { return load(); }, "safety status load");
        // The first load's failure is ignored: a later use loads again.
        m_ready = m_tasks.run([loading]() -> QCoro::Task<void> {
            try {
                co_await loading;
            } catch (const std::exception&) {
            }
        });
    }
    return *m_ready;
}

QCoro::Task<void> SafetyStatusService::loadIfNeeded() {
    auto waiting = ready();
    co_await waiting;
    // The first load has ended but may have failed. This second try lets its error through to the
    // caller.
    if (!m_loaded) {
        auto loading = load();
        co_await loading;
    }
}

// m_loaded is set only where the pending record has been dealt with. A read that throws therefore
// leaves it false, and the next tick or user action loads again.
QCoro::Task<void> SafetyStatusService::load() {
    std::vector<std::string> selection;
    for (const std::string& id : m_preferences.getStringList(kSelectionPreference).value_or(std::vector<std::string>{})) {
        if (selection.size() == kMaxGroups) break;
        if (std::find(selection.begin(), selection.end(), id) == selection.end()) selection.push_back(id);
    }
    setCell(m_selection, std::move(selection));

    auto readingNotice = m_records.read(kNoticeRecord);
    if (const auto stored = co_await readingNotice) {
        try {
            setCell(m_notice, std::optional<SafetyNotice>(parseSafetyNotice(*stored)));
        } catch (const FormatError&) {
            // Something was stored for the user to look at: say so, nameless.
            setCell(m_notice, std::optional<SafetyNotice>(SafetyNotice{{""}, false}));
        }
    }
    if (isClosed()) co_return;

    auto readingPending = m_records.read(kPendingRecord);
    const auto stored = co_await readingPending;
    if (isClosed()) co_return;
    if (!stored) {
        m_loaded = true;
        co_return;
    }
    std::optional<SafetyRequest> request;
    try {
        request = parseSafetyRequest(*stored);
        // A request stored under another device id is not sent from this one: it is treated like
        // an unreadable record and removed below.
        if (request->owner != m_host.localDeviceId()) request.reset();
    } catch (const FormatError&) {
        request.reset();
    }
    if (!request) {
        auto removing = m_records.remove(kPendingRecord);
        co_await removing;
        m_loaded = true;
        co_return;
    }
    m_request = std::move(request);
    setCell(m_hasPending, true);
    m_loaded = true;
    // The resume is started but not awaited. A send that is waiting for this load is already the
    // action in flight, so resume() would return that very send, and awaiting it here would leave
    // the two waiting for each other.
    m_tasks.start([result = resume()]() -> QCoro::Task<void> {
        try {
            co_await result;
        } catch (const std::exception&) {
        }
    });
}

std::vector<SafetyGroupView> SafetyStatusService::availableGroups() const {
    std::vector<SafetyGroupView> available;
    for (SafetyGroupView& group : m_host.groups()) {
        if (group.permitted && group.accepted && !group.declined && group.rosterHasLocal && group.joinedByLocal &&
            group.otherJoined) {
            available.push_back(std::move(group));
        }
    }
    return available;
}

template <typename Action>
SharedResult<int> SafetyStatusService::runAction(Action action) {
    setCell(m_sending, true);
    // The number ties the watcher below to its own action: if a newer action has taken over, the
    // old watcher leaves m_inFlight and the sending cell to it.
    const std::uint64_t serial = ++m_actionSerial;
    auto result = m_tasks.run(std::move(action), "safety status action");
    m_inFlight = result;
    // The watcher starts after m_inFlight is set, so an action that has already finished is still
    // cleared instead of blocking every later send.
    m_tasks.start([this, result, serial]() -> QCoro::Task<void> {
        try {
            co_await result;
        } catch (const std::exception&) {
        }
        if (serial != m_actionSerial) co_return;
        m_inFlight.reset();
        if (!isClosed()) setCell(m_sending, false);
    });
    return result;
}

SharedResult<int> SafetyStatusService::send(std::string text) {
    if (m_inFlight) return *m_inFlight;
    return runAction([this, text = std::move(text)] { return sendPass(text); });
}

SharedResult<int> SafetyStatusService::resume() {
    // While a clear is running, resuming counts as a pass that reached no group.
    if (m_clearing > 0) return SharedResult<int>::completed(0);
    if (m_inFlight) return *m_inFlight;
    return runAction([this] { return dispatch(); });
}

QCoro::Task<int> SafetyStatusService::sendPass(std::string text) {
    auto loading = loadIfNeeded();
    co_await loading;
    if (isClosed() || m_clearing > 0) throw StateError(kServiceUnavailable);
    // A request already pending goes first: this call then only dispatches it again, and the new
    // text is not used.
    if (!m_request) {
        const std::vector<std::string> chosen = m_selection.value();
        std::vector<SafetyGroupView> targets;
        for (SafetyGroupView& group : availableGroups()) {
            if (targets.size() == kMaxGroups) break;
            // Targets come in the host's order, not the order of choosing, and a chosen group that
            // is no longer available is left out.
            if (std::find(chosen.begin(), chosen.end(), group.id) != chosen.end()) targets.push_back(std::move(group));
        }
        if (targets.empty()) throw StateError(kNoGroupsSelected);
        const std::string status = trimmed(text);
        // The limit counts the bytes as passed in, outer spaces included: 2048 letters and one
        // trailing space are 2049 and are refused.
        if (status.empty() || text.size() > kMaxTextBytes) throw ArgumentError(kInvalidText);
        SafetyRequest request;
        request.owner = m_host.localDeviceId();
        request.token = m_host.newToken();
        request.created = m_host.now();
        request.text = status;
        for (const SafetyGroupView& group : targets) {
            request.targets.push_back({group.id, group.epoch});
            request.names.emplace_back(group.id, group.name);
        }
        // The request is stored before anything is posted, so a restart in the middle of the pass
        // finds it and carries on.
        auto writing = m_records.put(kPendingRecord, safetyRequestJson(request));
        co_await writing;
        m_request = std::move(request);
        setCell(m_hasPending, true);
    }
    auto dispatching = dispatch();
    co_return co_await dispatching;
}

QCoro::Task<void> SafetyStatusService::dropRequest() {
    // If the removal fails, the request stays in memory too and a later tick comes back to it.
    auto removing = m_records.remove(kPendingRecord);
    co_await removing;
    m_request.reset();
    setCell(m_hasPending, false);
}

QCoro::Task<int> SafetyStatusService::dispatch() {
    if (!m_request || isClosed() || m_clearing > 0) co_return 0;
    const ProtocolTime now = m_host.now();
    // A creation time in the future, as after the clock is set back, also counts as expired. The
    // day's end is exclusive: a request made at noon is still tried at 11:59:59 the next day and
    // expires at noon.
    if (m_request->created > now || now - m_request->created >= kRequestLifetime) {
        // The notice is written before the request is dropped. Stopped in between, the next run
        // expires the request again and finds the notice already there.
        auto noting = recordNotice(true, std::nullopt);
        co_await noting;
        auto dropping = dropRequest();
        co_await dropping;
        co_return 0;
    }
    int count = 0;
    // The loop walks a copy because m_request is replaced after each settled group.
    const std::vector<SafetyTarget> targets = m_request->targets;
    for (const SafetyTarget& target : targets) {
        if (isClosed() || m_clearing > 0 || !m_request) break;
        try {
            const std::string token = safetyGroupToken(m_request->token, target.groupId);
            bool permanent = false;
            // Looking for the post first covers a stop between posting and storing: the group is
            // then settled and counted without a second post, even if it could no longer be
            // reached.
            if (!m_host.holdsSafetyPost(target.groupId, token, m_request->text)) {
                if (permanentTarget(target.groupId, target.epoch)) {
                    permanent = true;
                    std::optional<std::string> name = m_request->nameOf(target.groupId);
                    if (!name) {
                        const auto group = m_host.group(target.groupId);
                        // An empty name still records that some group was missed.
                        name = group ? group->name : std::string();
                    }
                    auto noting = recordNotice(false, std::move(name));
                    co_await noting;
                } else {
                    auto posting = m_host.postSafety(target.groupId, m_request->text, target.epoch, token);
                    co_await posting;
                }
            }
            if (!m_request) break;
            SafetyRequest next = *m_request;
            std::erase_if(next.targets, [&](const SafetyTarget& t) { return t.groupId == target.groupId; });
            std::erase_if(next.names, [&](const auto& entry) { return entry.first == target.groupId; });
            // If this write fails, the group stays in the request, and the next pass finds its
            // post by the token.
            auto writing = m_records.put(kPendingRecord, safetyRequestJson(next));
            co_await writing;
            if (m_request) m_request = std::move(next);
            // With one group posted, one found posted and one out of reach, the pass returns 2.
            if (!permanent) ++count;
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            // The group stays for the next pass.
        }
    }
    if (m_request && m_request->targets.empty()) {
        auto dropping = dropRequest();
        co_await dropping;
    }
    co_return count;
}

bool SafetyStatusService::permanentTarget(const std::string& groupId, std::int64_t epoch) const {
    // Before the groups have started, or while this one is quarantined, its state proves nothing,
    // so the group is tried rather than given up.
    if (!m_host.groupsStarted() || m_host.groupQuarantined(groupId)) return false;
    const auto group = m_host.group(groupId);
    if (!group || !group->accepted || group->declined) return true;
    if (!group->rosterHasLocal) return true;
    // A request made at epoch 4 is sent only while the group is at 4; once it is at 5, the group
    // is out of reach for this request.
    if (group->joinedByLocal && group->epoch == epoch) return false;
    return true;
}

SharedResult<void> SafetyStatusService::recordNotice(bool expired, std::optional<std::string> group) {
    // Each write reads the current notice only when its turn in the chain comes, so two groups
    // noted close together both end up in it.
    return m_notices.run([this, expired, group = std::move(group)] { return writeNotice(expired, group); });
}

QCoro::Task<void> SafetyStatusService::writeNotice(bool expired, std::optional<std::string> group) {
    const std::optional<SafetyNotice> current = m_notice.value();
    SafetyNotice next;
    if (current) next.groups = current->groups;
    if (group && std::find(next.groups.begin(), next.groups.end(), *group) == next.groups.end()) {
        next.groups.push_back(*group);
    }
    // The first 32 names win. A 33rd is cut off again here, the comparison below then sees no
    // change, and nothing is written unless the expired mark is new.
    if (next.groups.size() > kMaxGroups) next.groups.resize(kMaxGroups);
    // Once set, the expired mark stays until the notice is dismissed.
    next.expired = expired || (current && current->expired);
    if (current && current->expired == next.expired &&
        std::set<std::string>(current->groups.begin(), current->groups.end()) ==
            std::set<std::string>(next.groups.begin(), next.groups.end())) {
        co_return;
    }
    auto writing = m_records.put(kNoticeRecord, safetyNoticeJson(next));
    co_await writing;
    setCell(m_notice, std::optional<SafetyNotice>(std::move(next)));
}

QCoro::Task<void> SafetyStatusService::select(std::vector<std::string> groupIds) {
    auto loading = loadIfNeeded();
    co_await loading;
    // A pending request keeps its own list of targets, so the choice is locked until it is settled
    // or cleared.
    if (m_request || isClosed()) throw StateError(kRequestPending);
    const std::vector<SafetyGroupView> available = availableGroups();
    std::vector<std::string> kept;
    for (const std::string& id : groupIds) {
        if (kept.size() == kMaxGroups) break;
        const bool offered = std::any_of(available.begin(), available.end(),
                                         [&](const SafetyGroupView& group) { return group.id == id; });
        if (offered && std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(id);
    }
    auto writing = m_preferences.setStringList(kSelectionPreference, kept);
    if (!co_await writing) throw StateError(kSelectionNotSaved);
    if (isClosed()) co_return;
    setCell(m_selection, std::move(kept));
}

QCoro::Task<void> SafetyStatusService::clearPending() {
    // This is a count, not a flag: with two clears overlapping, the first to end leaves it at 1
    // and sending stays blocked. The guard lowers it even when the removal throws.
    ++m_clearing;
    struct Unflag {
        SafetyStatusService& service;
        ~Unflag() { --service.m_clearing; }
    } unflag{*this};
    // Both waits come before the removal, because a load could still set the request and a running
    // pass could write its record back.
    auto waiting = ready();
    co_await waiting;
    if (m_inFlight) {
        try {
            auto action = *m_inFlight;
            co_await action;
        } catch (const std::exception&) {
        }
    }
    auto dropping = dropRequest();
    co_await dropping;
}

QCoro::Task<void> SafetyStatusService::dismissNotice(SafetyNotice shown) {
    auto dismissing = m_notices.run([this, shown = std::move(shown)]() -> QCoro::Task<void> {
        // Only the notice the user was shown is removed. If it listed A and B was added since, the
        // two differ and the notice stays.
        if (m_notice.value() != std::optional<SafetyNotice>(shown)) co_return;
        auto removing = m_records.remove(kNoticeRecord);
        co_await removing;
        setCell(m_notice, std::optional<SafetyNotice>());
    });
    co_await dismissing;
}

}  // namespace ulvox::safety

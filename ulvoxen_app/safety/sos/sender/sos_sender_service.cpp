/*
 * Runs the SOS sender's operations as steps of one ordered chain over a shared store. Calls such
 * as dispatch, closeBatch and appendPoint queue a step through ordered(), which waits for the
 * first load and reloads doubtful state, and then start a resumption that does the delivering; a
 * timer starts the same resumption periodically. A resumption takes the beacon path while a bound
 * delivery is current and ordinaryPass otherwise. Flags in the state link these parts: erasures
 * holds passes back, loaded forces a reload, retryNeeded tells of unfinished work and closed turns
 * steps away.
 */
#include "ulvoxen_app/safety/sos/sender/sos_sender_service.h"

#include <set>
#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/sos/sos_selection.h"

namespace ulvox::sos {

namespace {

Q_LOGGING_CATEGORY(lcSos, "ulvox.sos")

void ignored(const char* what, const std::exception_ptr& error) {
    // Logged at debug level only, because callers have another way on: a failed load is repeated
    // by the next step, a failed resumption by the next timer tick.
    qCDebug(lcSos, "%s failed: %s", what, describeException(error).c_str());
}

}  // namespace

// The coordinators keep references to m_store, and the beacon path reaches the chain only through
// the callback given here.
SosSenderService::SosSenderService(SosSenderHost& host, SosRecordStore& records, TimerFactory& timers)
    : m_host(host),
      m_records(records),
      m_timers(timers),
      m_store(host, records, [this] { update(); }),
      m_points(m_store),
      m_batches(m_store, m_points),
      m_beacon(m_store, m_batches,
               [this](SosBeaconCoordinator::Step step) { return orderedStep(std::move(step)); }),
      m_tasks(kSenderClosed) {}

SosSenderService::~SosSenderService() = default;

// Queues the action in the chain and returns its shared result. If the first load failed, or a
// failed save cleared loaded, the step loads again first; when that load throws, the step fails
// with it and the action never sees doubtful state.
template <typename Action>
auto SosSenderService::ordered(Action action) {
    using R = detail::OperationResultT<Action>;
    return m_chain.run([this, action = std::move(action)]() mutable -> QCoro::Task<R> {
        co_await ready();
        if (m_store.state().closed) throw StateError(kSenderClosed);
        if (!m_store.state().loaded) {
            auto loading = m_store.load();
            co_await loading;
        }
        // Tested a second time because onClose may have run while the load was waiting.
        if (m_store.state().closed) throw StateError(kSenderClosed);
        if constexpr (std::is_void_v<R>) {
            auto running = action();
            co_await running;
        } else {
            auto running = action();
            co_return co_await running;
        }
    });
}

// A plain function type for the beacon coordinator, which cannot hold the ordered() template.
SharedResult<void> SosSenderService::orderedStep(SosBeaconCoordinator::Step step) {
    return ordered([step = std::move(step)]() { return step(); });
}

// The first caller starts the load and later callers share its result, so it runs once. Further
// attempts are left to ordered().
SharedResult<void> SosSenderService::ready() {
    if (!m_ready) {
        m_ready = m_tasks.run([this]() -> QCoro::Task<void> { co_await firstLoad(); }, "sos first load");
    }
    return *m_ready;
}

// Swallows the failure so that ready() still completes and steps can try the load themselves.
// Until a later pass succeeds, retryNeeded also makes selectionUnreadable() true, so no initial
// targets are offered.
QCoro::Task<void> SosSenderService::firstLoad() {
    try {
        auto loading = m_store.load();
        co_await loading;
    } catch (...) {
        ignored("SOS load", std::current_exception());
        m_store.state().loaded = false;
        m_store.state().retryNeeded = true;
        update();
    }
}

void SosSenderService::onInit() {
    m_timer = m_timers.createPeriodic(kResumePeriod);
    QObject::connect(m_timer.get(), &Timer::fired, this, [this] {
        if (!m_store.state().closed) startResume();
    });
    m_timer->start();
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            // Starts the first pass as soon as loading is over, without waiting a whole
            // kResumePeriod for the timer.
            co_await ready();
            if (!m_store.state().closed) startResume();
        },
        "sos start");
}

void SosSenderService::clearFeedback() {
    if (!m_store.state().feedback) return;
    m_store.state().feedback.reset();
    update();
}

// The order matters. Retiring the delivery stops a beacon send in flight, and closed is set before
// the chain closes so that running steps see it at their next check. The tasks are closed last,
// since a draining step may still wait on ready(), which runs among them.
QCoro::Task<void> SosSenderService::onClose() {
    if (m_timer) m_timer->stop();
    if (auto delivery = m_store.state().beaconDelivery) delivery->retire();
    m_store.state().feedback.reset();
    m_store.state().closed = true;
    m_chain.close(kSenderClosed);
    closeLifecycle();
    auto draining = m_chain.drained();
    co_await draining;
    auto closing = m_tasks.close();
    co_await closing;
}

void SosSenderService::startResume() {
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            try {
                co_await resume();
            } catch (...) {
                ignored("SOS resumption", std::current_exception());
            }
        },
        "sos resume");
}

SharedResult<void> SosSenderService::resume() {
    // While a bound beacon delivery is current, the beacon path replaces
    // the ordinary one, which leaves beacon batches alone.
    if (m_beacon.deliveryCurrent()) return m_beacon.resumeBeacon();
    // A pass that is still queued or running is shared, so timer ticks and calls do not pile up
    // passes.
    if (m_ordinaryPass && !m_ordinaryPass->isFinished()) return *m_ordinaryPass;
    m_ordinaryPass = ordered([this] { return ordinaryPass(); });
    return *m_ordinaryPass;
}

QCoro::Task<void> SosSenderService::ordinaryPass() {
    SosSenderState& state = m_store.state();
    // Returns before touching retryNeeded, which keeps its earlier value for the next pass.
    if (state.erasures > 0 || !m_host.canCommunicate()) co_return;
    bool retry = false;
    // The two halves are guarded separately, so a failure in the pending work does not hold up the
    // batches.
    try {
        auto pending = resumePendingWork();
        retry = co_await pending;
    } catch (...) {
        retry = true;
    }
    try {
        auto batches = m_batches.resumeBatches();
        if (co_await batches) retry = true;
    } catch (...) {
        retry = true;
    }
    // Overwritten, not merged: a pass without trouble clears an earlier failure.
    state.retryNeeded = retry;
    m_store.publish();
}

QCoro::Task<bool> SosSenderService::resumePendingWork() {
    SosSenderState& state = m_store.state();
    bool retry = false;
    // A copy, because finished items are erased from state.work inside the loop.
    const std::vector<PendingSos> snapshot = state.work;
    for (const PendingSos& work : snapshot) {
        if (!m_store.mayGoOn()) break;
        // Failed work stays listed but is not sent again by a pass.
        if (work.failed) continue;
        bool handedOver = true;
        try {
            // Work that is too old or whose target is revoked is not sent; it is saved as failed
            // instead.
            if (withinWindow(m_host.now(), work.created, kWorkWindow) && !m_store.revoked(work.target)) {
                if (work.target.isGroup()) {
                    SosGroupPost post;
                    post.groupId = work.target.id();
                    post.text = work.text;
                    post.actionTime = work.created;
                    post.sos = true;
                    // The stored id goes out on each attempt, here and as uniqueId below, so a
                    // repeat after a cut-off carries the same id as the first try.
                    post.sosToken = work.id;
                    post.location = work.location;
                    auto posting = m_host.postGroup(std::move(post));
                    co_await posting;
                } else {
                    SosControlMessage control;
                    control.message.sent = true;
                    control.message.fromDeviceId = m_host.localDeviceId();
                    control.message.fromDisplayName = work.authorName;
                    control.message.toDeviceId = work.target.id();
                    control.message.toDisplayName = work.target.name();
                    control.message.messageType = MessageType::text;
                    control.message.dateTime = work.created;
                    control.message.uniqueId = work.id;
                    control.message.message = work.text;
                    control.message.sos = true;
                    control.message.location = work.location;
                    control.sos = true;
                    auto queueing = m_host.queueControl(std::move(control));
                    co_await queueing;
                }
                // Deleted only after the handover. A cut between the two sends the SOS again under
                // the same id, while deleting first could lose it.
                auto deleting = m_records.commit(kPendingNamespace, {}, {work.id});
                co_await deleting;
                std::erase_if(state.work, [&](const PendingSos& item) { return item.id == work.id; });
            } else {
                PendingSos failed = work;
                failed.failed = true;
                auto saving = m_store.saveWork(std::move(failed));
                co_await saving;
            }
        } catch (...) {
            // Also reached when the handover worked but deleting its record failed; the work then
            // stays pending.
            handedOver = false;
        }
        if (handedOver) continue;
        // Only the outbox's own verdict turns contact work into failed work.
        bool marked = false;
        // For a contact, a stored message with status failed settles the work as failed and needs
        // no retry; a missing row or another status leaves it pending. Group work is not looked up
        // and is simply retried until its window ends.
        if (!work.target.isGroup()) {
            try {
                auto reading = m_host.readPrivateMessage(work.id);
                const std::optional<Message> message = co_await reading;
                if (message && message->status == MessageStatus::failed) {
                    PendingSos failed = work;
                    failed.failed = true;
                    auto saving = m_store.saveWork(std::move(failed));
                    co_await saving;
                    marked = true;
                }
            } catch (...) {
                // A verdict that cannot be read or saved counts as none, which leads to a retry.
                marked = false;
            }
        }
        if (!marked) retry = true;
    }
    co_return retry;
}

// Contacts need conversation consent. A group must be permitted, accepted and not declined, must
// list this device both as joined and in the roster, and needs another joined member, since
// otherwise the SOS would reach nobody.
std::vector<PrivateTarget> SosSenderService::availableTargets() const {
    std::vector<PrivateTarget> targets;
    for (const PrivateTarget& contact : m_host.knownContacts()) {
        if (m_host.hasConversationConsent(contact.id())) targets.push_back(contact);
    }
    for (const SosGroupView& group : m_host.groups()) {
        if (group.permitted && group.accepted && !group.declined && group.selfJoined && group.selfInRoster &&
            group.otherJoined > 0) {
            targets.emplace_back(group.id, group.name, group.epoch);
        }
    }
    return targets;
}

// retryNeeded counts as well, because the selection in memory may then differ from the stored one.
bool SosSenderService::selectionUnreadable() const {
    return m_store.state().retryNeeded || m_store.state().unreadableWork.contains(kSelectionId);
}

// A remembered selection is filtered through the targets available now: with a and g remembered
// and g no longer available, only a is returned. A remembered but empty selection yields no
// targets. The defaults, verified contacts and safety groups, apply only when nothing has been
// remembered.
std::vector<PrivateTarget> SosSenderService::initialTargets() const {
    if (selectionUnreadable()) return {};
    const SosSenderState& state = m_store.state();
    std::vector<PrivateTarget> chosen;
    const std::vector<std::string> safety = m_host.safetyGroups();
    const std::set<std::string> safetyGroups(safety.begin(), safety.end());
    const std::set<std::string> keys(state.selectionKeys.begin(), state.selectionKeys.end());
    for (const PrivateTarget& target : availableTargets()) {
        const bool take = state.selectionRemembered ? keys.contains(target.key())
                                                    : (target.isGroup() ? safetyGroups.contains(target.id())
                                                                        : m_host.hasVerifiedIdentity(target.id()));
        if (take) chosen.push_back(target);
    }
    return chosen;
}

QCoro::Task<void> SosSenderService::rememberSelection(bool nearby, std::vector<PrivateTarget> targets) {
    auto step = ordered([this, nearby, targets = std::move(targets)]() -> QCoro::Task<void> {
        std::set<std::string> keys;
        // Keeps the caller's order, which the set loses. Inside this step the name hides the
        // member function ordered().
        std::vector<std::string> ordered;
        for (const PrivateTarget& target : targets) {
            if (m_store.revoked(target)) throw StateError(kSelectionUnavailable);
            keys.insert(target.key());
            ordered.push_back(target.key());
        }
        // Duplicates show as a smaller set: three targets with two equal keys give 2 against 3.
        // The selection is refused whole and nothing is written.
        if (targets.size() > kMaxPendingRecords || keys.size() != targets.size()) {
            throw StateError(kSelectionUnavailable);
        }
        // Restricted contacts turn nearby off before it is stored, so the record and the state in
        // memory agree.
        const bool storedNearby = nearby && !m_host.contactsRestricted();
        const SosSelection selection{ordered, storedNearby};
        const std::string data = toJsonText(selection.toJson(m_host.localDeviceId()));
        auto writing = m_records.commit(kPendingNamespace, {{kSelectionId, data}}, {});
        co_await writing;
        // Memory follows the write, so a failed commit leaves the previous selection in force.
        SosSenderState& state = m_store.state();
        state.selectionKeys = std::move(ordered);
        state.rememberedNearby = storedNearby;
        state.selectionRemembered = true;
        // The record has just been overwritten with a readable one.
        state.unreadableWork.erase(kSelectionId);
        m_store.publish();
    });
    co_await step;
}

// The same id is used for batches and for pending work, and both are cleared within one step.
QCoro::Task<void> SosSenderService::abandon(std::string id) {
    auto step = ordered([this, id]() -> QCoro::Task<void> {
        auto erasing = m_batches.eraseBatches(id, std::nullopt);
        co_await erasing;
        auto deleting = m_records.commit(kPendingNamespace, {}, {id});
        co_await deleting;
        std::erase_if(m_store.state().work, [&](const PendingSos& item) { return item.id == id; });
        m_store.publish();
    });
    co_await step;
}

QCoro::Task<void> SosSenderService::duringHistoryErasure(ErasureBody body, std::optional<std::string> contactId,
                                                         std::optional<std::string> messageId) {
    SosSenderState& state = m_store.state();
    // Raised before the step is queued, so that a pass already running can notice it and stop, and
    // new dispatches are refused as busy. It is a count because erasures may overlap.
    ++state.erasures;
    state.feedback.reset();
    update();
    std::exception_ptr failure;
    try {
        auto step = ordered([this, body, contactId, messageId]() -> QCoro::Task<void> {
            SosSenderState& now = m_store.state();
            auto erasing = m_batches.eraseBatches(messageId, contactId);
            co_await erasing;
            std::vector<std::string> ids;
            for (const PendingSos& work : now.work) {
                // A message id takes precedence over a contact. With a message id only that work
                // matches; with a contact only its private work does, never group work; with
                // neither, all work matches.
                if (messageId ? work.id == *messageId
                              : (!contactId || (!work.target.isGroup() && work.target.id() == *contactId))) {
                    ids.push_back(work.id);
                }
            }
            // Unreadable records cannot be tied to a contact or message, so they go only when
            // everything is erased, an unreadable selection among them.
            if (!messageId && !contactId) ids.insert(ids.end(), now.unreadableWork.begin(), now.unreadableWork.end());
            if (!ids.empty()) {
                auto deleting = m_records.commit(kPendingNamespace, {}, ids);
                co_await deleting;
            }
            const std::set<std::string> gone(ids.begin(), ids.end());
            std::erase_if(now.work, [&](const PendingSos& item) { return gone.contains(item.id); });
            for (const std::string& id : gone) now.unreadableWork.erase(id);
            m_store.publish();
            // The caller's erasure runs inside the same step, after the SOS records are gone. If
            // removing those failed, it does not run.
            auto running = body();
            co_await running;
        });
        co_await step;
    } catch (...) {
        failure = std::current_exception();
    }
    // Lowered on failure too, which is why the exception is held back; a count left raised would
    // block further passes and dispatches.
    --state.erasures;
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<SosBatch> SosSenderService::dispatch(SosDispatchRequest request) {
    SosSenderState& state = m_store.state();
    // A second dispatch is refused rather than queued. The flag is set before the first wait, so
    // two callers cannot both get past this test.
    if (state.erasures > 0 || state.dispatching) throw StateError(kSenderBusy);
    state.dispatching = true;
    update();
    std::optional<SosBatch> batch;
    std::exception_ptr failure;
    try {
        auto step = ordered([this, request = std::move(request)]() { return m_batches.dispatchStep(request); });
        batch = co_await step;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) startResume();
    // Once closed, the flag is left alone and no further update is signalled.
    if (!state.closed) {
        state.dispatching = false;
        update();
    }
    if (failure) std::rethrow_exception(failure);
    co_return *batch;
}

// Returning means that the closing step has run. Delivery is left to the resumption started
// afterwards, which is skipped if the step throws.
QCoro::Task<void> SosSenderService::closeBatch(std::string id, AuthorUpdateStatus status, std::string text,
                                               AdmissionCheck canAdmit) {
    auto step =
        ordered([this, id, status, text, canAdmit]() { return m_batches.closeStep(id, status, text, canAdmit); });
    co_await step;
    startResume();
}

QCoro::Task<SosBatchPoint> SosSenderService::appendPoint(SosPointRequest request) {
    auto step = ordered([this, request = std::move(request)]() { return m_points.appendStep(request); });
    // The returned point shows the progress at the time of the step, before the resumption below
    // has handed anything over.
    SosBatchPoint point = co_await step;
    startResume();
    co_return point;
}

void SosSenderService::bindBeaconDelivery(std::shared_ptr<BeaconSosDelivery> delivery) {
    SosSenderState& state = m_store.state();
    // One delivery at a time: even a retired one blocks a new binding until endBeaconDelivery has
    // released it.
    if (state.closed || state.beaconDelivery) throw StateError(kBeaconOwnerRemains);
    state.beaconDelivery = std::move(delivery);
    startResume();
}

QCoro::Task<void> SosSenderService::endBeaconDelivery(std::optional<std::string> eraseMode) {
    SosSenderState& state = m_store.state();
    const std::shared_ptr<BeaconSosDelivery> retired = state.beaconDelivery;
    // Done outside the chain, so a send in flight stops at once and does not delay the erasing
    // step queued below.
    if (retired) retired->retire();
    std::exception_ptr failure;
    if (eraseMode) {
        try {
            // eraseMode carries the id of the beacon whose batches are deleted. Without it the
            // batches stay stored.
            auto step = ordered([this, beaconId = *eraseMode]() -> QCoro::Task<void> {
                std::vector<std::string> ids;
                for (const SosBatch& batch : m_store.state().batchMap) {
                    if (batch.beacon && batch.beacon->beaconId == beaconId) ids.push_back(batch.id);
                }
                auto deleting = m_store.deleteBatches(std::move(ids));
                co_await deleting;
                m_store.publish();
            });
            co_await step;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Another call may have released this delivery and a new one been bound during the wait; the
    // comparison keeps that newer one. The release happens even when erasing failed, and the error
    // follows after it.
    if (state.beaconDelivery == retired) state.beaconDelivery.reset();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox::sos

/*
 * Adds a location update to a stored SOS batch and hands it to the chosen contacts, job by job.
 * appendStep checks a request and saves it in the batch's single pointUpdate slot;
 * resumeBatchPoint later works from that slot, queues a message for a job, saves the progress and
 * finally clears the slot. Message ids are derived rather than random, so both methods can look
 * for a row left by an earlier attempt and let samePoint decide whether it is the same update.
 * Batches are worked on as copies and looked up again by id, because the store may replace them
 * while a coroutine waits.
 */
#include "ulvoxen_app/safety/sos/sender/sos_point_coordinator.h"

#include <algorithm>
#include <set>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_store.h"

namespace ulvox::sos {

namespace {

// The result points into batch.jobs, so it is valid only while that batch lives unchanged; null
// means that no job has the id.
const PendingSos* jobOf(const SosBatch& batch, const std::string& id) {
    const auto found =
        std::find_if(batch.jobs.begin(), batch.jobs.end(), [&](const PendingSos& job) { return job.id == id; });
    return found == batch.jobs.end() ? nullptr : &*found;
}

}  // namespace

bool SosPointCoordinator::permitted(const SosBatch& batch) const {
    const SosSenderState& state = m_store.state();
    // A beacon batch depends on the bound delivery alone: it must be current and admit the batch's
    // scope. canCommunicate is not asked for such a batch.
    if (batch.beacon)
        return state.beaconDelivery && state.beaconDelivery->current() && state.beaconDelivery->admits(*batch.beacon);
    return m_store.host().canCommunicate();
}

// The job must have a token in the point, as the lookup below is dereferenced unchecked.
// resumeBatchPoint meets this by walking the point's own tokens.
Message SosPointCoordinator::pointMessage(const SosBatch& batch, const PendingSos& job,
                                          const SosBatchPoint& point) const {
    Message message;
    message.sent = true;
    message.fromDeviceId = m_store.host().localDeviceId();
    message.fromDisplayName = batch.authorName;
    message.toDeviceId = job.target.id();
    message.toDisplayName = job.target.name();
    message.messageType = MessageType::text;
    message.dateTime = point.created;
    message.uniqueId = *find(point.tokens, job.id);
    message.message = point.text;
    message.location = point.location;
    // The update refers to the SOS by the batch's reference for this job, or by the job id when
    // none is recorded.
    const std::string* reference = find(batch.references, job.id);
    message.sosUpdate = AuthorUpdate{reference ? *reference : job.id, AuthorUpdateStatus::info};
    return message;
}

// Compares what pointMessage fills in, except the two display names, so a contact renamed since
// the send does not turn the stored row into a conflict. Locations are compared as JSON text.
bool SosPointCoordinator::samePoint(const Message& message, const SosBatch& batch, const PendingSos& job,
                                    const SosBatchPoint& point) const {
    const std::string* token = find(point.tokens, job.id);
    const std::string* reference = find(batch.references, job.id);
    if (token == nullptr || reference == nullptr) return false;
    return message.sent && message.fromDeviceId == m_store.host().localDeviceId() &&
           message.toDeviceId == job.target.id() && message.uniqueId == *token &&
           message.messageType == MessageType::text && !message.sos && !message.arrival && !message.express &&
           message.message == point.text && message.dateTime == point.created && message.sosUpdate &&
           message.sosUpdate->reference == *reference && message.sosUpdate->status == AuthorUpdateStatus::info &&
           message.location && toJsonText(message.location->toJson()) == toJsonText(point.location.toJson());
}

QCoro::Task<SosBatchPoint> SosPointCoordinator::appendStep(SosPointRequest request) {
    SosSenderState& state = m_store.state();
    const SosBatch* found = state.findBatch(request.batchId);
    const ProtocolTime now = m_store.host().now();
    const std::set<std::string> contacts(request.contactIds.begin(), request.contactIds.end());
    // The null test comes first because later tests dereference found. Both the update and the
    // batch must lie within kWorkWindow of now, so a fresh update cannot extend an old SOS.
    if (found == nullptr || found->closure || state.erasures > 0 || !permitted(*found) || contacts.empty() ||
        !isToken(request.pointId) || !withinWindow(now, request.created, kWorkWindow) ||
        !withinWindow(now, found->created, kWorkWindow)) {
        throw StateError(kPointUnavailable);
    }
    // A copy, since the waits below may let the stored batch change; selected keeps pointers into
    // the jobs of this copy.
    const SosBatch batch = *found;
    std::vector<const PendingSos*> selected;
    for (const PendingSos& job : batch.jobs) {
        if (!job.target.isGroup() && contacts.contains(job.target.id())) selected.push_back(&job);
    }
    const bool anyRevoked = !batch.beacon && std::any_of(selected.begin(), selected.end(), [&](const PendingSos* job) {
        return m_store.revoked(job->target);
    });
    // The audience is taken whole or refused. With contacts a, b and c but jobs only for a and b,
    // selected has 2 entries against 3 and the request fails. A contact listed twice counts once,
    // as the set has merged it.
    if (selected.size() != contacts.size() || anyRevoked) throw StateError(kPointAudienceUnavailable);

    SosBatchPoint point;
    point.id = request.pointId;
    point.created = request.created;
    point.text = request.location.withFallback(request.text);
    point.location = request.location;
    const std::string owner = m_store.host().ownPublicId();
    for (const PendingSos* job : selected) {
        // Built only from the account, batch, update and job ids, so repeating the request yields
        // the same tokens and finds the rows of the first try.
        point.tokens.emplace_back(job->id, sosPointUid(owner, batch.id, point.id, job->id));
    }
    // Passing the point through its own JSON gives it the form of one read back from storage, so
    // the text comparison below sets like against like.
    point = SosBatchPoint::parse(point.toJson());

    if (batch.pointUpdate) {
        SosBatchPoint stored = *batch.pointUpdate;
        // Progress is left out of the comparison, because the new point has none. A repeated
        // request thus gets the stored point back with its progress, while a different one is
        // refused until the slot is free.
        stored.admitted.clear();
        stored.unavailable.clear();
        if (toJsonText(stored.toJson()) == toJsonText(point.toJson())) co_return *batch.pointUpdate;
        throw StateError(kPointAlreadyPending);
    }
    // The slot is also empty after an update has been finished and cleared. A repeat then finds
    // its rows here, and if that makes the point done, nothing is saved again.
    for (const PendingSos* job : selected) {
        auto reading = m_store.host().readPrivateMessage(*find(point.tokens, job->id));
        const std::optional<Message> message = co_await reading;
        if (!message) continue;
        if (!samePoint(*message, batch, *job, point)) throw StateError(kConflictingPointAction);
        addId(point.admitted, job->id);
    }
    if (point.done()) co_return point;

    SosBatch updated = batch;
    updated.pointUpdate = point;
    const std::string batchId = batch.id;
    // Evaluated around the write, when the checks above may be out of date, so it finds the batch
    // anew by id. An empty canAdmit counts as a refusal.
    AdmissionCheck guard = [this, batchId, canAdmit = request.canAdmit] {
        const SosSenderState& current = m_store.state();
        const SosBatch* stored = current.findBatch(batchId);
        return !current.closed && current.erasures == 0 && stored != nullptr && permitted(*stored) && canAdmit &&
               canAdmit();
    };
    try {
        auto saving = m_store.saveBatch(std::move(updated), std::move(guard));
        co_await saving;
    } catch (const FeatureAdmissionCancelled&) {
        // A cancelled commit leaves nothing behind, so the state in memory still matches the
        // records and needs no reload.
        throw;
    } catch (...) {
        // After other errors it is unclear whether the write took effect. Clearing loaded makes
        // the next ordered step read the records again before it acts.
        state.loaded = false;
        state.retryNeeded = true;
        throw;
    }
    m_store.publish();
    co_return point;
}

QCoro::Task<bool> SosPointCoordinator::resumeBatchPoint(std::string batchId) {
    SosSenderState& state = m_store.state();
    SosSenderHost& host = m_store.host();
    const SosBatch* stored = state.findBatch(batchId);
    if (stored == nullptr || !stored->pointUpdate) co_return false;
    bool retry = false;
    const ProtocolTime now = host.now();
    // A closed batch or an update past its window skips the handover and goes straight to clearing
    // the slot.
    if (!stored->closure && withinWindow(now, stored->pointUpdate->created, kWorkWindow)) {
        const SosBatchPoint initial = *stored->pointUpdate;
        for (const auto& binding : initial.tokens) {
            const std::string jobId = binding.first;
            const std::string token = binding.second;
            if (!m_store.mayGoOn()) co_return retry;
            // Looked up for each job because the previous round saved a new version; building on
            // an older copy would undo the progress it recorded.
            const SosBatch* currentBatch = state.findBatch(batchId);
            if (currentBatch == nullptr || !currentBatch->pointUpdate) co_return retry;
            const SosBatch batch = *currentBatch;
            SosBatchPoint point = *batch.pointUpdate;
            if (contains(point.admitted, jobId) || contains(point.unavailable, jobId)) continue;
            const PendingSos* job = jobOf(batch, jobId);
            try {
                // Thrown to reach the catch below, which notes a retry and lets the other jobs go
                // on.
                if (job == nullptr) throw StateError(kPointHandoffIncomplete);
                auto readingPoint = host.readPrivateMessage(token);
                const std::optional<Message> row = co_await readingPoint;
                // An erasure or a close can begin during the wait. Leaving here keeps the pass
                // from saving the batch again after that.
                if (state.closed || state.erasures > 0) co_return retry;
                // An earlier pass queued this message but was cut off before saving; only the
                // progress is missing, so nothing is sent.
                if (row) {
                    if (!samePoint(*row, batch, *job, point)) throw StateError(kConflictingPointRow);
                    addId(point.admitted, jobId);
                } else {
                    const std::string* reference = find(batch.references, jobId);
                    auto readingSos = host.readPrivateMessage(reference ? *reference : jobId);
                    const std::optional<Message> sosMessage = co_await readingSos;
                    if (state.closed || state.erasures > 0) co_return retry;
                    if (!sosMessage) {
                        // Without an SOS row, a job neither admitted nor failed is still waiting
                        // for its SOS and is tried later. Otherwise there is no SOS left for the
                        // update to refer to, and the job becomes unavailable.
                        if (!contains(batch.admitted, jobId) && !contains(batch.failed, jobId)) {
                            retry = true;
                            continue;
                        }
                        addId(point.unavailable, jobId);
                    } else if ((sosMessage->sosFinalStatus &&
                                *sosMessage->sosFinalStatus != AuthorUpdateStatus::info) ||
                               m_store.revoked(job->target)) {
                        addId(point.unavailable, jobId);
                    } else {
                        const std::string pointId = point.id;
                        const std::string workUid = token;
                        SosControlMessage control;
                        control.message = pointMessage(batch, *job, point);
                        control.sosUpdate = true;
                        // Holds ids instead of pointers, as the batch may be replaced before this
                        // runs. The slot must still hold the same update with the same token for
                        // the job.
                        control.canAdmit = [this, batchId, pointId, jobId, workUid] {
                            if (!m_store.mayGoOn()) return false;
                            const SosBatch* now = m_store.state().findBatch(batchId);
                            if (now == nullptr || !now->pointUpdate || now->pointUpdate->id != pointId) return false;
                            const std::string* bound = find(now->pointUpdate->tokens, jobId);
                            return bound != nullptr && *bound == workUid;
                        };
                        auto queueing = host.queueControl(std::move(control));
                        co_await queueing;
                        addId(point.admitted, jobId);
                    }
                }
                // Saved after queueing, not before: a cut between the two is mended by the row
                // check above, whereas the reverse order could mark an update admitted that was
                // never queued.
                SosBatch updated = batch;
                updated.pointUpdate = point;
                auto saving = m_store.saveBatch(std::move(updated));
                co_await saving;
            } catch (const std::exception&) {
                retry = true;
            }
        }
        const SosBatch* after = state.findBatch(batchId);
        if (after == nullptr || !after->pointUpdate) co_return retry;
        // An unfinished update keeps its slot. If a retry was noted, the method leaves by
        // exception instead of returning true, so a caller must treat both as work left over.
        if (!after->pointUpdate->done()) {
            if (!retry) co_return false;
            throw StateError(kPointHandoffIncomplete);
        }
    }
    const SosBatch* last = state.findBatch(batchId);
    if (last == nullptr || !last->pointUpdate) co_return retry;
    SosBatch cleared = *last;
    // Gathered before the reset below destroys them; they pick out the beacon attempt counts that
    // belong to this update.
    const TextSet tokens = [&] {
        TextSet values;
        for (const auto& entry : cleared.pointUpdate->tokens) values.push_back(entry.second);
        return values;
    }();
    std::erase_if(cleared.beaconAttempts, [&](const auto& attempt) { return contains(tokens, attempt.first); });
    // Frees the slot, after which appendStep accepts a different update for the batch.
    cleared.pointUpdate.reset();
    auto saving = m_store.saveBatch(std::move(cleared));
    co_await saving;
    co_return retry;
}

}  // namespace ulvox::sos

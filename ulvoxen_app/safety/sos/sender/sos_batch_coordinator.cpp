/*
 * Creates, ends, erases and resumes SOS batches held in the sender's store. A dispatch only saves
 * a batch; sending happens in a later resumption pass, which settles jobs one at a time and saves
 * after each. Changes are made on a copy that goes to the store's save, and batches are looked up
 * again by id after a suspension because a save may have replaced them. Batches tied to a beacon
 * are created and ended here, but the resumption pass leaves them out.
 */
#include "ulvoxen_app/safety/sos/sender/sos_batch_coordinator.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/unicode_text.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/safety/sos/sender/sos_point_coordinator.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_store.h"

namespace ulvox::sos {

namespace {

// Keeps the order of the set, so a reduced batch lists its remaining ids as before.
TextSet keptOnly(const TextSet& set, const std::set<std::string>& kept) {
    TextSet result;
    for (const std::string& id : set) {
        if (kept.contains(id)) result.push_back(id);
    }
    return result;
}

TextMap keptOnly(const TextMap& map, const std::set<std::string>& kept) {
    TextMap result;
    for (const auto& entry : map) {
        if (kept.contains(entry.first)) result.push_back(entry);
    }
    return result;
}

// True when each job id is in one of the two sets. The size test is a cheap way out: with three
// jobs, one admitted and one failed, 2 < 3 answers false before a hash set is built. A batch
// without jobs counts as settled. The views point into the two arguments, which outlive the call.
bool allIn(const SosBatch& batch, const TextSet& first, const TextSet& second) {
    if (first.size() + second.size() < batch.jobs.size()) return false;
    std::unordered_set<std::string_view> settled(first.begin(), first.end());
    settled.insert(second.begin(), second.end());
    return std::all_of(batch.jobs.begin(), batch.jobs.end(),
                       [&](const PendingSos& job) { return settled.contains(job.id); });
}

// Fills what an SOS and its end notice have in common. The caller must still set the time, unique
// id, text and the SOS or update marks.
Message privateMessage(const SosSenderStore& store, const SosBatch& batch, const PendingSos& job) {
    Message message;
    message.sent = true;
    message.fromDeviceId = store.host().localDeviceId();
    message.fromDisplayName = batch.authorName;
    message.toDeviceId = job.target.id();
    message.toDisplayName = job.target.name();
    message.messageType = MessageType::text;
    return message;
}

}  // namespace

// Age counts from the end once there is one, so ending a batch starts a new window. Created Monday
// 10:00 and ended Tuesday 09:00, it is kept until Wednesday 09:00. At exactly the window's length
// it may go.
bool sosBatchPrunable(const SosBatch& batch, ProtocolTime now) {
    const ProtocolTime from = batch.closure ? batch.closure->created : batch.created;
    if (now - from < kWorkWindow) return false;
    // A beacon batch goes by age alone, with jobs still open or not.
    if (batch.beacon) return true;
    if (batch.closure) return allIn(batch, batch.closure->admitted, batch.closure->unavailable);
    // A job that failed can never go again once the day is over: such a
    // batch is settled too, or it would hold a place among the stored
    // batches for good and in time refuse every new SOS.
    return !batch.pointUpdate && allIn(batch, batch.admitted, batch.failed);
}

// An ordinary dispatch needs only a host that can communicate; its canAdmit, if given, is asked in
// the save's guard instead. A beacon dispatch may have no public copy and needs a current delivery
// that admits the scope, plus a canAdmit that is present and answers true.
bool SosBatchCoordinator::dispatchPermitted(const SosDispatchRequest& request) const {
    const SosSenderState& state = m_store.state();
    if (!request.beacon) return m_store.host().canCommunicate();
    return !request.nearby && state.beaconDelivery && state.beaconDelivery->current() &&
           state.beaconDelivery->admits(*request.beacon) && request.canAdmit && request.canAdmit();
}

QCoro::Task<SosBatch> SosBatchCoordinator::dispatchStep(SosDispatchRequest request) {
    // Pruning comes first so that batches past their time don't count against the limits tested
    // below.
    auto pruning = pruneBatches();
    co_await pruning;
    SosSenderState& state = m_store.state();
    SosSenderHost& host = m_store.host();
    // Two targets with the same key would give one recipient two jobs, so a set smaller than the
    // list refuses the whole request.
    std::set<std::string> keys;
    for (const PrivateTarget& target : request.targets) keys.insert(target.key());
    const bool distinct = keys.size() == request.targets.size();
    // Records that could not be read still take up room, so they count towards both limits. A
    // request with no targets is accepted only when it asks for a public copy.
    if (!dispatchPermitted(request) || state.erasures > 0 || (request.targets.empty() && !request.nearby) ||
        !distinct || state.batchMap.size() + state.unreadableBatches.size() >= kMaxBatches ||
        state.pending.size() + state.unreadableWork.size() + request.targets.size() > kMaxPendingRecords) {
        throw StateError(kAudienceUnavailable);
    }
    const ProtocolTime created = host.now();
    const std::string authorName =
        request.beacon && state.beaconDelivery ? state.beaconDelivery->name() : host.authorName();
    // Counts the stand-alone pending records per target, not the jobs of stored batches. A target
    // with 99 such records passes, one with 100 refuses the whole dispatch before anything is
    // saved.
    std::map<std::string, std::size_t> perTarget;
    for (const PendingSos& pending : state.pending) ++perTarget[pending.target.key()];
    for (const PrivateTarget& target : request.targets) {
        if (perTarget[target.key()] >= kMaxPendingPerTarget) throw StateError(kRecipientQueueFull);
    }
    const std::string text(trimWhiteSpace(request.text));
    SosBatch batch;
    for (const PrivateTarget& target : request.targets) {
        // The token made here is the job's identity for good: it becomes the unique id of the
        // private message or the token of the group post, so a repeated send carries the same one.
        // The jobs share one creation time, and so one window.
        batch.jobs.push_back(PendingSos{host.newToken(), text, authorName, target, created, request.location});
    }
    batch.id = host.newToken();
    const std::string digest = batch.jobs.empty() ? std::string() : host.groupSigningDigest();
    for (const PendingSos& job : batch.jobs) {
        // A group post is referred to by signing digest and token, a private message by its token
        // alone. With digest "ab12", job "j7" gets "ab12:j7" for a group and "j7" for a contact.
        // End notices and batchForReference use this value.
        batch.references.emplace_back(job.id, job.target.isGroup() ? digest + ":" + job.id : job.id);
        // A revoked target is settled as failed from the start, so the resumption pass skips it
        // while the other jobs go out.
        if (!request.beacon && m_store.revoked(job.target)) batch.failed.push_back(job.id);
    }
    if (request.nearby) {
        batch.publicId = host.newToken();
        batch.alias = host.publicSosAlias();
    }
    batch.text = text;
    batch.authorName = authorName;
    batch.created = created;
    batch.location = request.location;
    batch.beacon = request.beacon;
    // The round trip through JSON puts the batch through its parser before it is stored; a batch
    // the parser rejects raises here, with nothing saved.
    batch = SosBatch::parse(batch.toJson());

    AdmissionCheck guard;
    if (request.canAdmit) {
        // State can change while the save is under way, so the guard asks everything again: not
        // closed, no erasure running, dispatch still permitted. It captures the request by value
        // and so does not depend on this coroutine's frame. Without a canAdmit the guard stays
        // empty.
        guard = [this, request] {
            const SosSenderState& now = m_store.state();
            return !now.closed && now.erasures == 0 && dispatchPermitted(request) && request.canAdmit();
        };
    }
    try {
        auto saving = m_store.saveBatch(batch, std::move(guard));
        co_await saving;
    } catch (const FeatureAdmissionCancelled&) {
        // A cancelled admission leaves the loaded state as it was. Any other failure clears the
        // loaded flag and asks for a retry before the error goes on to the caller.
        throw;
    } catch (...) {
        state.loaded = false;
        state.retryNeeded = true;
        throw;
    }
    state.feedback = batchFeedback(batch);
    m_store.publish();
    co_return batch;
}

// Records the end of a batch; the notices go out in a later pass. Permission is tested before an
// existing end is looked at, so even a repeated call needs it. The status info is refused, since
// it marks a location update and not an end.
QCoro::Task<void> SosBatchCoordinator::closeStep(std::string id, AuthorUpdateStatus status, std::string text,
                                                 AdmissionCheck canAdmit) {
    SosSenderState& state = m_store.state();
    const SosBatch* found = state.findBatch(id);
    // Finds the batch anew by id on each call instead of keeping the pointer, because it also runs
    // inside the save's guard, when the batch may have been replaced or removed.
    auto permitted = [this, id, canAdmit] {
        const SosSenderState& now = m_store.state();
        const SosBatch* batch = now.findBatch(id);
        if (batch == nullptr) return false;
        if (!batch->beacon) return m_store.host().canCommunicate();
        return now.beaconDelivery && now.beaconDelivery->current() && now.beaconDelivery->admits(*batch->beacon) &&
               canAdmit && canAdmit();
    };
    if (state.erasures > 0 || found == nullptr || !permitted() || status == AuthorUpdateStatus::info) {
        throw StateError(kClosureUnavailable);
    }
    const std::string trimmed(trimWhiteSpace(text));
    // Ending twice with the same status and trimmed text succeeds without a change, so a caller
    // may repeat the call: " ok " after "ok" is the same end. A different status or text is
    // refused.
    if (found->closure) {
        if (found->closure->status == status && found->closure->text == trimmed) co_return;
        throw StateError(kAlreadyEnded);
    }
    SosBatch batch = *found;
    SosBatchClosure closure;
    closure.status = status;
    closure.text = trimmed;
    closure.created = m_store.host().now();
    // The end notice is a message of its own, so each job gets a second token besides its id.
    // These are fixed now and stored, so a later retry reuses them.
    for (const PendingSos& job : batch.jobs) closure.tokens.emplace_back(job.id, m_store.host().newToken());
    if (batch.publicId) closure.publicId = m_store.host().newToken();
    closure = SosBatchClosure::parse(closure.toJson());
    // The end replaces a location update still under way. Its tokens are collected before the
    // update is dropped, because they are the keys of the attempt counts to remove; the counts of
    // the SOS itself stay.
    TextSet pointTokens;
    if (batch.pointUpdate) {
        for (const auto& entry : batch.pointUpdate->tokens) pointTokens.push_back(entry.second);
    }
    std::erase_if(batch.beaconAttempts, [&](const auto& attempt) { return contains(pointTokens, attempt.first); });
    batch.pointUpdate.reset();
    batch.closure = std::move(closure);
    AdmissionCheck guard;
    // An ordinary batch is saved with an empty guard.
    if (batch.beacon) {
        guard = [this, permitted] { return !m_store.state().closed && m_store.state().erasures == 0 && permitted(); };
    }
    auto saving = m_store.saveBatch(batch, std::move(guard));
    co_await saving;
    m_store.refreshFeedback(batch);
    m_store.publish();
}

// Returns a copy, so the result stays valid after the batch is replaced. A batch without a public
// id can't match on it, as an empty optional equals no string. Location update and end tokens are
// not searched.
std::optional<SosBatch> SosBatchCoordinator::batchForReference(const std::string& reference) const {
    for (const SosBatch& batch : m_store.state().batchMap) {
        if (batch.publicId == reference) return batch;
        for (const auto& entry : batch.references) {
            if (entry.second == reference) return batch;
        }
    }
    return std::nullopt;
}

QCoro::Task<void> SosBatchCoordinator::pruneBatches() {
    const ProtocolTime now = m_store.host().now();
    // The ids are gathered first, so nothing is removed from the list while it is being walked.
    std::vector<std::string> gone;
    for (const SosBatch& batch : m_store.state().batchMap) {
        if (sosBatchPrunable(batch, now)) gone.push_back(batch.id);
    }
    auto deleting = m_store.deleteBatches(std::move(gone));
    co_await deleting;
}

// With a message id, removes the jobs that message belongs to and ignores the contact id; with
// only a contact id, the private jobs to that contact; with neither, all batches. Batches are
// rewritten one by one, so an error part way leaves the earlier ones already reduced.
QCoro::Task<void> SosBatchCoordinator::eraseBatches(std::optional<std::string> messageId,
                                                    std::optional<std::string> contactId) {
    SosSenderState& state = m_store.state();
    if (!messageId && !contactId) {
        std::vector<std::string> ids;
        for (const SosBatch& batch : state.batchMap) ids.push_back(batch.id);
        // Erasing everything needs no look inside the records, so unreadable ones can be deleted
        // by id. State is cleared only after the commit succeeds.
        ids.insert(ids.end(), state.unreadableBatches.begin(), state.unreadableBatches.end());
        if (!ids.empty()) {
            auto deleting = m_store.records().commit(kBatchNamespace, {}, ids);
            co_await deleting;
        }
        state.batchMap.clear();
        state.unreadableBatches.clear();
        state.feedback.reset();
        co_return;
    }
    // An unreadable record can't be matched to a message or contact. The partial erasure refuses
    // instead of reporting success while such a record may still hold the data.
    if (!state.unreadableBatches.empty()) throw StateError(kUnreadableScope);
    // Saving and deleting below change the stored list across suspensions, so the loop walks a
    // copy.
    const std::vector<SosBatch> snapshot = state.batchMap;
    for (const SosBatch& batch : snapshot) {
        auto inScope = [&](const PendingSos& job) {
            if (!messageId) return !job.target.isGroup() && job.target.id() == *contactId;
            const std::string* reference = find(batch.references, job.id);
            const std::string* endToken = batch.closure ? find(batch.closure->tokens, job.id) : nullptr;
            // A message may be named by its job id, its reference, a longer id ending in the
            // reference, or its end token. For reference "ab12:j7", the id "g1:ab12:j7" matches
            // too; the colon in the suffix keeps "xab12:j7" from matching.
            return *messageId == job.id ||
                   (reference && (*messageId == *reference || messageId->ends_with(":" + *reference))) ||
                   (endToken && *messageId == *endToken);
        };
        std::set<std::string> kept;
        for (const PendingSos& job : batch.jobs) {
            if (!inScope(job)) kept.insert(job.id);
        }
        TextMap pointTokens;
        if (batch.pointUpdate) {
            for (const auto& entry : batch.pointUpdate->tokens) {
                // A location update has its own token. Erasing just that message drops the token
                // but keeps the job, while a dropped job takes its update token with it.
                if (kept.contains(entry.first) && (!messageId || entry.second != *messageId)) {
                    pointTokens.push_back(entry);
                }
            }
        }
        const bool jobsChanged = kept.size() != batch.jobs.size();
        const bool pointChanged = batch.pointUpdate && pointTokens.size() != batch.pointUpdate->tokens.size();
        if (!jobsChanged && !pointChanged) continue;
        // A batch whose last job goes is deleted, unless it has a public id: then it stays with no
        // jobs, because the public copy and its end still depend on it.
        if (kept.empty() && !batch.publicId) {
            auto deleting = m_store.deleteBatches({batch.id});
            co_await deleting;
            continue;
        }
        SosBatch reduced = batch;
        std::erase_if(reduced.jobs, [&](const PendingSos& job) { return !kept.contains(job.id); });
        // The lists keyed by job id must shrink with the jobs, or they would name jobs the batch
        // no longer has, and allIn would count those ids in its size test.
        reduced.references = keptOnly(batch.references, kept);
        reduced.admitted = keptOnly(batch.admitted, kept);
        reduced.failed = keptOnly(batch.failed, kept);
        if (reduced.closure) {
            reduced.closure->tokens = keptOnly(batch.closure->tokens, kept);
            reduced.closure->admitted = keptOnly(batch.closure->admitted, kept);
            reduced.closure->unavailable = keptOnly(batch.closure->unavailable, kept);
        }
        if (batch.pointUpdate) {
            if (pointTokens.empty()) {
                reduced.pointUpdate.reset();
            } else {
                // The update's settled ids are filtered by the jobs that still hold an update
                // token, not by the kept jobs: a job can stay after its update message was erased.
                std::set<std::string> pointJobs;
                for (const auto& entry : pointTokens) pointJobs.insert(entry.first);
                reduced.pointUpdate->tokens = pointTokens;
                reduced.pointUpdate->admitted = keptOnly(batch.pointUpdate->admitted, pointJobs);
                reduced.pointUpdate->unavailable = keptOnly(batch.pointUpdate->unavailable, pointJobs);
            }
        }
        auto saving = m_store.saveBatch(std::move(reduced));
        co_await saving;
    }
}

// A chosen audience loses a job only when its target is revoked. An automatic audience is tested
// against the present rules, so a target that no longer qualifies is dropped although it did when
// the batch was made.
bool SosBatchCoordinator::jobAllowed(const SosBatch& batch, const PendingSos& job) const {
    if (!batch.automaticAudience) return !m_store.revoked(job.target);
    return m_store.automaticTargetPermitted(job.target,
                                            *batch.automaticAudience == SosAutomaticAudience::verifiedContacts);
}

QCoro::Task<bool> SosBatchCoordinator::resumeBatches() {
    auto pruning = pruneBatches();
    co_await pruning;
    bool retry = false;
    // Ids are copied because each resumed batch is saved again, which may move or replace the
    // stored objects.
    std::vector<std::string> ids;
    for (const SosBatch& batch : m_store.state().batchMap) ids.push_back(batch.id);
    for (const std::string& id : ids) {
        if (!m_store.mayGoOn()) co_return retry;
        const SosBatch* batch = m_store.state().findBatch(id);
        // Beacon batches are sent by the beacon coordinator's pass, so they are skipped here.
        if (batch == nullptr || batch->beacon) continue;
        auto resuming = resumeBatch(id);
        if (co_await resuming) retry = true;
    }
    co_return retry;
}

// Runs the open jobs, then the public copy or its end, then the location update. A failure is
// turned into a true result and does not stop the steps after it; what wasn't saved as settled is
// still open for the next pass.
QCoro::Task<bool> SosBatchCoordinator::resumeBatch(std::string id) {
    SosSenderState& state = m_store.state();
    SosSenderHost& host = m_store.host();
    bool retry = false;
    const SosBatch* initial = state.findBatch(id);
    if (initial == nullptr) co_return false;
    // What is settled already is skipped without copying the batch: a pass
    // over many large settled batches touches each job once. Steps run one
    // at a time, so the jobs and their order stay as they are during it.
    std::unordered_set<std::string> settled;
    // Once a batch has ended, the end's own lists decide what is settled. A job admitted for the
    // SOS is open again until its end notice is settled.
    if (initial->closure) {
        settled.insert(initial->closure->admitted.begin(), initial->closure->admitted.end());
        settled.insert(initial->closure->unavailable.begin(), initial->closure->unavailable.end());
    } else {
        settled.insert(initial->admitted.begin(), initial->admitted.end());
        settled.insert(initial->failed.begin(), initial->failed.end());
    }
    std::vector<std::string> jobIds;
    for (const PendingSos& job : initial->jobs) {
        if (!settled.contains(job.id)) jobIds.push_back(job.id);
    }

    for (const std::string& jobId : jobIds) {
        if (!m_store.mayGoOn()) break;
        const SosBatch* stored = state.findBatch(id);
        if (stored == nullptr) co_return retry;
        // Each job works on a fresh copy, so results saved for earlier jobs are kept and a failure
        // half way leaves the stored batch untouched.
        SosBatch batch = *stored;
        const auto jobAt =
            std::find_if(batch.jobs.begin(), batch.jobs.end(), [&](const PendingSos& job) { return job.id == jobId; });
        if (jobAt == batch.jobs.end()) continue;
        const PendingSos job = *jobAt;
        const ProtocolTime reference = batch.closure ? batch.closure->created : batch.created;
        const bool inWindow = withinWindow(host.now(), reference, kWorkWindow);
        try {
            // Too late or no longer allowed settles the job without sending, so it isn't tried
            // again. For an ended batch the window runs from the end: an SOS from 10:00 ended at
            // 22:00 may still send its end notice the next morning.
            if (!inWindow || !jobAllowed(batch, job)) {
                addId(batch.closure ? batch.closure->unavailable : batch.failed, jobId);
            } else if (!batch.closure) {
                if (job.target.isGroup()) {
                    SosGroupPost post;
                    post.groupId = job.target.id();
                    post.text = batch.text;
                    post.actionTime = batch.created;
                    post.sos = true;
                    post.sosToken = jobId;
                    post.location = batch.location;
                    auto posting = host.postGroup(std::move(post));
                    co_await posting;
                } else {
                    // If recording the activity throws, nothing is queued and the whole job is
                    // repeated in the next pass.
                    auto recording = host.recordActivity(job.target.id(), batch.created);
                    co_await recording;
                    SosControlMessage control;
                    control.message = privateMessage(m_store, batch, job);
                    control.message.dateTime = batch.created;
                    control.message.uniqueId = jobId;
                    control.message.message = batch.text;
                    control.message.sos = true;
                    control.message.location = batch.location;
                    control.sos = true;
                    // An automatic audience can change between queueing and admission, so the
                    // check looks up the batch and job again when it is called. A batch or job
                    // erased meanwhile answers false.
                    if (batch.automaticAudience) {
                        control.canAdmit = [this, id, jobId] {
                            if (!m_store.mayGoOn()) return false;
                            const SosBatch* now = m_store.state().findBatch(id);
                            if (now == nullptr) return false;
                            for (const PendingSos& candidate : now->jobs) {
                                if (candidate.id == jobId) return jobAllowed(*now, candidate);
                            }
                            return false;
                        };
                    }
                    auto queueing = host.queueControl(std::move(control));
                    co_await queueing;
                }
                // Reached only when posting or queueing did not throw, so a failed send leaves the
                // job open.
                addId(batch.admitted, jobId);
            } else {
                const SosBatchClosure& closure = *batch.closure;
                const std::string* ref = find(batch.references, jobId);
                const std::string sosReference = ref ? *ref : jobId;
                const std::string* tokenAt = find(closure.tokens, jobId);
                // The throw is caught below, so the job stays open and the pass asks for a retry.
                if (tokenAt == nullptr) throw StateError(kClosureUnavailable);
                const std::string endToken = *tokenAt;
                const AuthorUpdate update{sosReference, closure.status};
                if (job.target.isGroup()) {
                    // Groups being unavailable is treated as temporary: it throws and leads to a
                    // retry, whereas a group that doesn't hold the post settles the job as
                    // unavailable.
                    if (!host.groupsAvailable()) throw StateError(kGroupUnavailable);
                    if (host.groupHoldsPost(job.target.id(), sosReference)) {
                        SosGroupPost post;
                        post.groupId = job.target.id();
                        post.text = closure.text;
                        post.actionTime = closure.created;
                        post.sosUpdate = update;
                        post.sosUpdateToken = endToken;
                        auto posting = host.postGroup(std::move(post));
                        co_await posting;
                        addId(batch.closure->admitted, jobId);
                    } else {
                        addId(batch.closure->unavailable, jobId);
                    }
                } else {
                    auto reading = host.readPrivateMessage(sosReference);
                    const std::optional<Message> sosMessage = co_await reading;
                    // No SOS message found under the reference means there is nothing to end for
                    // this contact, so no notice is queued.
                    if (!sosMessage) {
                        addId(batch.closure->unavailable, jobId);
                    } else {
                        auto recording = host.recordActivity(job.target.id(), closure.created);
                        co_await recording;
                        SosControlMessage control;
                        control.message = privateMessage(m_store, batch, job);
                        control.message.dateTime = closure.created;
                        control.message.uniqueId = endToken;
                        control.message.message = closure.text;
                        control.message.sosUpdate = update;
                        control.sosUpdate = true;
                        auto queueing = host.queueControl(std::move(control));
                        co_await queueing;
                        addId(batch.closure->admitted, jobId);
                    }
                }
            }
            // Saving after each job keeps finished work when a later one fails. Should this save
            // itself fail, the job runs again under the same token.
            auto saving = m_store.saveBatch(std::move(batch));
            co_await saving;
        } catch (const std::exception&) {
            retry = true;
        }
    }

    // The public copy, and then its end.
    if (const SosBatch* stored = state.findBatch(id); stored != nullptr && stored->publicId && m_store.mayGoOn()) {
        SosBatch batch = *stored;
        try {
            bool changed = false;
            if (!batch.closure) {
                // Either flag settles the public copy for good. It has its own window, and once
                // that is over the copy is marked failed instead of published late. A batch ended
                // before this point takes the other branch, so its copy is no longer published.
                if (!batch.publicAdmitted && !batch.publicFailed) {
                    if (withinWindow(host.now(), batch.created, kPublicWindow)) {
                        SosPublicCopy copy{batch.text,       batch.alias.value_or(std::string()),
                                           batch.created,    *batch.publicId,
                                           batch.authorName, batch.location};
                        auto publishing = host.publishSos(std::move(copy));
                        co_await publishing;
                        batch.publicAdmitted = true;
                    } else {
                        batch.publicFailed = true;
                    }
                    changed = true;
                }
            } else if (!batch.closure->publicAdmitted && !batch.closure->publicUnavailable) {
                // The end is published only for an area post the host still holds; otherwise it is
                // settled as unavailable.
                if (!host.holdsOwnAreaPost(*batch.publicId)) {
                    batch.closure->publicUnavailable = true;
                } else {
                    auto publishing =
                        host.publishAreaUpdate(*batch.publicId, batch.closure->text, batch.closure->status,
                                               batch.closure->publicId.value_or(std::string()));
                    co_await publishing;
                    batch.closure->publicAdmitted = true;
                }
                changed = true;
            }
            if (changed) {
                auto saving = m_store.saveBatch(std::move(batch));
                co_await saving;
            }
        } catch (const std::exception&) {
            retry = true;
        }
    }
    // The batch is looked up once more, since the saves above may have replaced it.
    if (const SosBatch* stored = state.findBatch(id)) m_store.refreshFeedback(*stored);
    if (const SosBatch* stored = state.findBatch(id); stored != nullptr && stored->pointUpdate) {
        try {
            auto resuming = m_points.resumeBatchPoint(id);
            if (co_await resuming) retry = true;
        } catch (const std::exception&) {
            retry = true;
        }
    }
    co_return retry;
}

}  // namespace ulvox::sos

/*
 * Sends the SOS batches of a beacon directly to its reachable recipients. A pass collects the
 * batches of the current delivery and starts one send per reachable job. Each send picks the work
 * due, counts the attempt in the stored batch, sends, and then records success. State is read and
 * changed in ordered steps, but the sending itself runs outside them, so the conditions are
 * checked again before its result is stored.
 */
#include "ulvoxen_app/safety/sos/sender/sos_beacon_coordinator.h"

#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/safety/sos/beacon_sos_scope.h"

namespace ulvox::sos {

namespace {

constexpr std::int64_t kMaxAttempts = SosBatch::kMaxBeaconAttempts;

// Counts are kept per work uid, so an SOS, its location update and its end notice each have their
// own number of attempts.
std::int64_t attemptsOf(const SosBatch& batch, const std::string& uid) {
    for (const auto& [key, count] : batch.beaconAttempts) {
        if (key == uid) return count;
    }
    return 0;
}

void countAttempt(SosBatch& batch, const std::string& uid) {
    for (auto& [key, count] : batch.beaconAttempts) {
        if (key == uid) {
            count = std::min<std::int64_t>(count + 1, kMaxAttempts);
            return;
        }
    }
    batch.beaconAttempts.emplace_back(uid, 1);
}

// The pointer leads into the scope, so it is valid only while the batch holding that scope is not
// replaced.
const BeaconSosGrant* grantOf(const BeaconSosScope& scope, const std::string& recipient) {
    for (const auto& [id, grant] : scope.recipients) {
        if (id == recipient) return &grant;
    }
    return nullptr;
}

std::string referenceOf(const SosBatch& batch, const PendingSos& job) {
    const std::string* reference = find(batch.references, job.id);
    return reference ? *reference : job.id;
}

}  // namespace

// Neither the delivery nor the host may throw into a pass.
bool SosBeaconCoordinator::deliveryCurrent() const {
    const auto& delivery = m_store.state().beaconDelivery;
    try {
        return delivery && delivery->current();
    } catch (...) {
        return false;
    }
}

// Chooses the one thing a job is due, or nothing. While the batch is open, that is the SOS until
// it is admitted, then a location update not yet settled for this job. Once it has ended, only the
// end notice is left: an SOS not yet admitted no longer goes out.
std::optional<BeaconSosWork> SosBeaconCoordinator::selectWork(const SosBatch& batch, const PendingSos& job) {
    if (!batch.closure) {
        if (contains(batch.admitted, job.id)) {
            const std::optional<SosBatchPoint>& point = batch.pointUpdate;
            if (!point) return std::nullopt;
            const std::string* token = find(point->tokens, job.id);
            if (token == nullptr || contains(point->admitted, job.id) || contains(point->unavailable, job.id)) {
                return std::nullopt;
            }
            return BeaconSosWork{point->created, point->location, point->text, *token,
                                 AuthorUpdate{referenceOf(batch, job), AuthorUpdateStatus::info}};
        }
        if (contains(batch.failed, job.id)) return std::nullopt;
        // The SOS uses the job id as its uid; updates and ends use their own tokens. finishWork
        // relies on this difference to tell them apart.
        return BeaconSosWork{job.created, job.location, job.text, job.id, std::nullopt};
    }
    const SosBatchClosure& closure = *batch.closure;
    // Only who got the SOS hears that it ended.
    if (!contains(batch.admitted, job.id) || contains(closure.admitted, job.id) ||
        contains(closure.unavailable, job.id)) {
        return std::nullopt;
    }
    const std::string* token = find(closure.tokens, job.id);
    if (token == nullptr) return std::nullopt;
    return BeaconSosWork{closure.created, std::nullopt, closure.text, *token,
                         AuthorUpdate{referenceOf(batch, job), closure.status}};
}

// Works on its own copy and returns it, leaving the save to the caller. A uid equal to the job id
// settles the SOS; any other belongs to the location update while the batch is open, or to the end
// once it has ended.
SosBatch SosBeaconCoordinator::finishWork(SosBatch batch, const PendingSos& job, const BeaconSosWork& work,
                                          bool success) {
    if (work.uid == job.id) {
        addId(success ? batch.admitted : batch.failed, job.id);
        return batch;
    }
    if (!batch.closure && batch.pointUpdate) {
        SosBatchPoint::Changes changes;
        if (success) {
            TextSet admitted = batch.pointUpdate->admitted;
            addId(admitted, job.id);
            changes.admitted = std::move(admitted);
        } else {
            TextSet unavailable = batch.pointUpdate->unavailable;
            addId(unavailable, job.id);
            changes.unavailable = std::move(unavailable);
        }
        SosBatchPoint point = batch.pointUpdate->copy(std::move(changes));
        if (point.done()) {
            // The update is over: it leaves the batch with its attempt counts.
            std::erase_if(batch.beaconAttempts, [&](const auto& attempt) {
                for (const auto& [jobId, token] : point.tokens) {
                    if (token == attempt.first) return true;
                }
                return false;
            });
            batch.pointUpdate.reset();
        } else {
            batch.pointUpdate = std::move(point);
        }
        return batch;
    }
    if (batch.closure) {
        SosBatchClosure::Changes changes;
        if (success) {
            TextSet admitted = batch.closure->admitted;
            addId(admitted, job.id);
            changes.admitted = std::move(admitted);
        } else {
            TextSet unavailable = batch.closure->unavailable;
            addId(unavailable, job.id);
            changes.unavailable = std::move(unavailable);
        }
        batch.closure = batch.closure->copy(std::move(changes));
    }
    return batch;
}

// Callers during a running pass share its result, so two passes don't send the same work side by
// side. Without a current delivery the result is already complete.
SharedResult<void> SosBeaconCoordinator::resumeBeacon() {
    if (m_pass && !m_pass->isFinished()) return *m_pass;
    if (!deliveryCurrent()) return SharedResult<void>::completed();
    m_pass = SharedResult<void>::fromTask(pass(m_store.state().beaconDelivery));
    return *m_pass;
}

QCoro::Task<void> SosBeaconCoordinator::pass(std::shared_ptr<BeaconSosDelivery> delivery) {
    std::vector<std::pair<std::string, std::vector<PendingSos>>> collected;
    // The lambda fills a local of this coroutine by reference, which holds because the step is
    // awaited right below. Ids and job copies are taken, so later saves can't invalidate them.
    const SharedResult<void> collecting = m_ordered([this, delivery, &collected]() -> QCoro::Task<void> {
        auto pruning = m_batches.pruneBatches();
        co_await pruning;
        for (const SosBatch& batch : m_store.state().batchMap) {
            if (batch.beacon && batch.beacon->beaconId == delivery->beaconId()) collected.emplace_back(batch.id, batch.jobs);
        }
    });
    co_await collecting;
    for (const auto& [batchId, jobs] : collected) {
        if (!delivery->current()) break;
        std::vector<QCoro::Task<void>> sends;
        for (const PendingSos& job : jobs) {
            bool reachable = false;
            try {
                // A throw from the host counts as unreachable and costs no attempt; the job is
                // looked at again in the next pass.
                reachable = m_store.host().beaconReachable(job.target.id());
            } catch (...) {
                reachable = false;
            }
            if (reachable) sends.push_back(send(delivery, batchId, job));
        }
        // QCoro tasks start when called, so the sends of one batch overlap; the next batch begins
        // after they have finished. send catches its own errors, so one failed recipient doesn't
        // stop the rest.
        for (QCoro::Task<void>& sending : sends) co_await sending;
    }
}

QCoro::Task<void> SosBeaconCoordinator::send(std::shared_ptr<BeaconSosDelivery> delivery, std::string batchId,
                                             PendingSos job) {
    try {
        struct Prepared {
            ProtocolTime expiry;
            BeaconSosGrant grant;
            std::string name;
            BeaconSosWork work;
        };
        std::optional<Prepared> prepared;
        const std::string recipient = job.target.id();
        const SharedResult<void> preparing = m_ordered([&]() -> QCoro::Task<void> {
            SosSenderState& state = m_store.state();
            const SosBatch* batch = state.findBatch(batchId);
            if (batch == nullptr || !batch->beacon || batch->beacon->beaconId != delivery->beaconId()) co_return;
            const BeaconSosGrant* grant = grantOf(*batch->beacon, recipient);
            const std::optional<BeaconSosWork> work = selectWork(*batch, job);
            // The limit runs from the batch's creation, also for an end notice: for an SOS made at
            // 10:00 and ended at 09:00 the next day, one hour is left.
            const ProtocolTime expiry = batch->created + kWorkWindow;
            if (grant == nullptr || !work || !(expiry > m_store.host().now()) || !delivery->current()) co_return;
            const std::int64_t attempts = attemptsOf(*batch, work->uid);
            // With no attempts left, or the grant no longer permitted, the work is settled as
            // failed. A delivery that has stopped being current may be why permits said no, so in
            // that case nothing is settled.
            if (attempts >= kMaxAttempts || !delivery->permits(recipient, *grant)) {
                if (!delivery->current()) co_return;
                auto saving = m_store.saveBatch(finishWork(*batch, job, *work, false), [this] {
                    return !m_store.state().closed && m_store.state().erasures == 0;
                });
                co_await saving;
                m_store.publish();
                co_return;
            }
            // Copies: saving replaces the batch these point into.
            const BeaconSosGrant held = *grant;
            const std::string name = batch->authorName;
            const AdmissionCheck mayCount = [this, delivery, recipient, held] {
                const SosSenderState& now = m_store.state();
                return !now.closed && now.erasures == 0 && delivery->permits(recipient, held);
            };
            if (!mayCount()) co_return;
            // The attempt is counted and saved before sending, so one that is interrupted still
            // counts. prepared is set only after this save, and without it nothing is sent.
            SosBatch counted = *batch;
            countAttempt(counted, work->uid);
            auto saving = m_store.saveBatch(std::move(counted), mayCount);
            co_await saving;
            prepared = Prepared{expiry, held, name, *work};
        });
        co_await preparing;
        if (!prepared) co_return;

        Message message;
        message.sent = true;
        message.fromDeviceId = m_store.host().localDeviceId();
        message.fromDisplayName = prepared->name;
        message.toDeviceId = recipient;
        message.toDisplayName = job.target.name();
        message.messageType = MessageType::text;
        message.dateTime = prepared->work.created;
        message.uniqueId = prepared->work.uid;
        message.message = prepared->work.text;
        message.location = prepared->work.location;
        if (prepared->work.update) {
            message.sosUpdate = prepared->work.update;
        } else {
            message.sos = true;
        }
        const std::string uid = prepared->work.uid;
        const BeaconSosGrant grant = prepared->grant;
        const ProtocolTime expiry = prepared->expiry;
        // Asked during sending and again when storing the result. Besides permission and time, the
        // same uid must still be due: if the batch ends while its location update is under way,
        // selectWork yields the end token, the uids differ and the check fails.
        const AdmissionCheck current = [this, delivery, batchId, job, recipient, grant, expiry, uid] {
            const SosSenderState& now = m_store.state();
            if (now.closed || now.erasures > 0 || !delivery->permits(recipient, grant)) return false;
            if (!(expiry > m_store.host().now())) return false;
            const SosBatch* batch = now.findBatch(batchId);
            if (batch == nullptr || !batch->beacon || batch->beacon->beaconId != delivery->beaconId()) return false;
            const std::optional<BeaconSosWork> due = selectWork(*batch, job);
            return due && due->uid == uid;
        };
        auto sending = m_store.host().sendBeaconSos(std::move(message), delivery->retirement(), current, expiry,
                                                    grant.fingerprint);
        co_await sending;
        const BeaconSosWork work = prepared->work;
        const SharedResult<void> finishing = m_ordered([this, batchId, job, work, current]() -> QCoro::Task<void> {
            if (!current()) co_return;
            // The batch is read again because it may have changed during the send, for instance
            // through another recipient's result; saving the earlier copy would undo that.
            const SosBatch* batch = m_store.state().findBatch(batchId);
            if (batch == nullptr) co_return;
            auto saving = m_store.saveBatch(finishWork(*batch, job, work, true), current);
            co_await saving;
            m_store.publish();
        });
        co_await finishing;
    } catch (...) {
        // The attempt stays counted; the next pass tries again.
    }
}

}  // namespace ulvox::sos

namespace ulvox::sos {

// A host without beacon support reports no one reachable, so a pass starts no sends for it.
bool SosSenderHost::beaconReachable(const std::string&) const { return false; }

QCoro::Task<void> SosSenderHost::sendBeaconSos(Message, SharedResult<void>, AdmissionCheck, ProtocolTime, std::string) {
    throw MessageAdmissionCancelled();
    // Never reached, but it makes this function a coroutine, so the exception arrives when the
    // task is awaited and not at the call.
    co_return;
}

}  // namespace ulvox::sos

/*
 * Takes in deferred files through nested layers: each receiving method hands its work to
 * ownIncoming(), which enters the sender's history gate, which queues a coroutine on the file's
 * own chain through serializeFile(). Because state can change at every suspension, the innermost
 * coroutine reads the inbox record and the stored message itself and asks its `live` check again
 * after waiting. An offer must be staged, stored as a message and activated, in that order, before
 * parts can match it. Refusals leave as exceptions: StateError for an absent inbox or unusable
 * record, MessageAdmissionCancelled when the work no longer applies. recover() uses the file chain
 * alone and settles whatever records remain.
 */
#include "ulvoxen_app/messaging/files/deferred_incoming_files.h"

#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/deferred_packets.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/deferred/deferred_file_inbox.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/messaging/files/incoming_portable_files.h"
#include "ulvoxen_app/messaging/files/private_files.h"
#include "ulvoxen_app/messaging/files/protected_file_part.h"
#include "ulvoxen_app/messaging/incoming_message_check.h"
#include "ulvoxen_app/messaging/files/private_file_frame.h"
#include "ulvoxen_app/messaging/private_texts.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"
#include "ulvoxen_app/files/transfer/incoming/incoming_file_message_cache.h"
#include "ulvoxen_app/files/transfer/incoming/large_file_inbox.h"

namespace ulvox {

namespace {

constexpr const char* kInboxUnavailable = "Deferred storage unavailable";

// An empty check counts as a refusal, so a caller that passes no function gets "no" rather than a
// bad_function_call exception.
bool answers(const transport::DeferredCheck& check) { return check && check(); }

}  // namespace

DeferredIncomingFiles::DeferredIncomingFiles(PrivateFiles& files) : m_files(files) {}

std::string DeferredIncomingFiles::ownDeviceId() const { return m_files.service().texts().ownDeviceId(); }

bool DeferredIncomingFiles::sameDeferredFile(const Message& message, const std::string& sender,
                                             const DeferredIncomingFile& file, const std::string& ownDeviceId) {
    // The message's size and hash are optionals; an absent one compares unequal to the record's
    // value, so a message without them does not match.
    return !message.sent && message.messageType == MessageType::file && message.fromDeviceId == sender &&
           message.toDeviceId == ownDeviceId && message.fileSize == file.size && message.fileHash == file.hash;
}

QCoro::Task<void> DeferredIncomingFiles::sendDeliveredAgain(const Message& message) {
    auto acknowledging = m_files.service().texts().hooks().sendDeliveredAck(message);
    co_await std::move(acknowledging);
}

// --- offers -------------------------------------------------------------------------

QCoro::Task<void> DeferredIncomingFiles::receiveOffer(std::string sender, transport::DeferredFileOfferAdmission& offer,
                                                      transport::DeferredCheck fileCurrent,
                                                      std::shared_ptr<DeferredFileInbox> inbox,
                                                      std::string senderPublicId) {
    // Refused before any work is queued, so nothing has been staged or stored when this throws.
    if (!inbox) throw StateError(kInboxUnavailable);
    auto& service = m_files.service();
    // The offer lives with the caller until this completes; the work holds
    // it by reference only for that long.
    auto receive = [&service, &offer, sender, fileCurrent, inbox, senderPublicId]() {
        auto apply = [&service, &offer, sender, fileCurrent, inbox, senderPublicId](FileHistoryOperation& operation) -> QCoro::Task<void> {
            const ValueMap* payload = offer.map.get("payload").map();
            // A missing payload, or one that is not a map, ends the offer before the inbox or the
            // repository is touched.
            if (payload == nullptr) throw FormatError(ProtectedFilePart::kInvalidPart);
            Message message = incomingMessage(*payload, true);
            const std::string uniqueId = offer.metadata.uniqueId;
            // Built once but evaluated at each call, so it reports closing, cancellation or a
            // withdrawn offer that happened while the coroutine was suspended. It refers to the
            // gate's operation and must not be kept beyond this work.
            AdmissionCheck live = [&service, &operation, fileCurrent] {
                return !service.isClosed() && !operation.cancelled() && answers(fileCurrent);
            };
            auto run = [&service, &offer, sender, inbox, senderPublicId, message, uniqueId,
                        live]() -> QCoro::Task<void> {
                const auto& repository = service.dependencies().repository;
                if (!repository) throw StateError("Message history unavailable");
                std::optional<Message> stored;
                {
                    auto reading = repository->getMessageByUniqueId(uniqueId);
                    stored = co_await std::move(reading);
                }
                std::optional<DeferredIncomingFile> bound;
                {
                    auto binding = inbox->boundTo(uniqueId);
                    bound = co_await std::move(binding);
                }
                if (!live()) throw MessageAdmissionCancelled();
                // An existing message may be met again only by the offer that created it. With no
                // stored message the offer goes on. With one stored, the inbox must bind the
                // unique id to this same digest: a record with fileId "aa" against an offer digest
                // "bb" is cancelled, as is a message with no record at all. Otherwise a new offer
                // could attach itself to an unrelated message that happens to use the same id.
                if (stored && (!bound || bound->fileId != offer.offerDigest)) throw MessageAdmissionCancelled();
                {
                    // A file stopped earlier for this sender stays stopped; this has to be asked
                    // before staging, or the offer would create a new record for it.
                    auto stopped = service.incomingFiles().wasStopped(uniqueId, sender);
                    if (co_await std::move(stopped)) throw MessageAdmissionCancelled();
                }
                DeferredIncomingFile file;
                {
                    // Staging comes before the message because the commit step below is built from
                    // the staged record. The key is copied, leaving the caller's offer with its
                    // own.
                    auto staging = inbox->stage(live, offer.transferKey.copy(), offer.metadata, offer.offerDigest,
                                                senderPublicId);
                    file = co_await std::move(staging);
                }
                DeferredApplicationAdmission admission;
                admission.uniqueId = uniqueId;
                admission.file = true;
                // Both steps receive the same transaction, the offer's record first and then the
                // proof. The step and the proof are held by value, so the closure does not reach
                // back into the offer. An offer without a proof writes its record step alone.
                admission.commit = [offerStep = inbox->offerStep(file),
                                    proof = offer.admission.commit](SqlTransaction& transaction) {
                    offerStep(transaction);
                    if (proof) proof(transaction);
                };
                admission.afterCommit = offer.admission.afterCommit;
                {
                    auto applying = service.incomingFiles().applyFileMetadata(sender, message, live, admission);
                    co_await std::move(applying);
                }
                // Activation waits until the message is applied. If an earlier step throws, the
                // record has not been activated here, and recover() can keep a staged record even
                // when it has no message.
                auto activating = inbox->activate(file, live);
                co_await std::move(activating);
            };
            // The gate is entered by sender, while this chain is keyed by unique id, the same key
            // that applyPart(), repeatOffer() and recover() use. That shared key is what orders an
            // offer against the parts and the recovery of the same file.
            auto queued = service.incomingFiles().serializeFile(uniqueId, std::move(run));
            co_await std::move(queued);
        };
        return service.fileHistoryGate().run(sender, std::move(apply));
    };
    auto receiving = service.ownIncoming(std::move(receive));
    co_await receiving;
}

// Nothing is staged here: a repeat must find the record and message that the first offer left, and
// both must agree with the sender, the unique id, the size and the hash. It then completes a
// pending finish or, if the file has not arrived, prepares it to be received again.
QCoro::Task<void> DeferredIncomingFiles::repeatOffer(std::string sender, std::string uniqueId, std::string fileId,
                                                     transport::DeferredCheck fileCurrent,
                                                     std::shared_ptr<DeferredFileInbox> inbox,
                                                     std::string senderPublicId) {
    if (!inbox) throw StateError(kInboxUnavailable);
    auto& service = m_files.service();
    auto repeat = [this, &service, sender, uniqueId, fileId, fileCurrent, inbox, senderPublicId]() {
        auto apply = [this, &service, sender, uniqueId, fileId, fileCurrent, inbox,
                      senderPublicId](FileHistoryOperation& operation) -> QCoro::Task<void> {
            const auto running = [&service, &operation] {
                if (service.isClosed() || operation.cancelled()) throw MessageAdmissionCancelled();
            };
            AdmissionCheck live = [&service, &operation, fileCurrent] {
                return !service.isClosed() && !operation.cancelled() && answers(fileCurrent);
            };
            auto run = [this, &service, sender, uniqueId, fileId, inbox, senderPublicId, running,
                        live]() -> QCoro::Task<void> {
                std::optional<DeferredIncomingFile> file;
                {
                    auto finding = inbox->find(fileId);
                    file = co_await std::move(finding);
                }
                const auto& repository = service.dependencies().repository;
                if (!repository) throw StateError("Message history unavailable");
                std::optional<Message> stored;
                {
                    auto reading = repository->getMessageByUniqueId(uniqueId);
                    stored = co_await std::move(reading);
                }
                running();
                // The null tests stand before the dereferences that rely on them. A staged record
                // is refused because its offer has not been completed, and a stopping or stopped
                // one because a repeat must not revive it. Finishing and finished records pass and
                // are handled below.
                if (!live() || !file || file->peer != senderPublicId || file->uid != uniqueId || !stored ||
                    !sameDeferredFile(*stored, sender, *file, ownDeviceId()) ||
                    file->state == IncomingFileState::staged || file->state == IncomingFileState::stopping ||
                    file->state == IncomingFileState::stopped || stored->status == MessageStatus::cancelled) {
                    throw MessageAdmissionCancelled();
                }
                if (file->state == IncomingFileState::finishing) {
                    auto finishing = inbox->finish(*file);
                    co_await std::move(finishing);
                }
                // No path means the file has not arrived yet, and an empty path is treated the
                // same way. A message that has its path skips this block, so a completed file is
                // not opened for receiving again.
                if (!stored->filePath || stored->filePath->empty()) {
                    {
                        auto confirming = inbox->confirmStored(*file);
                        co_await std::move(confirming);
                    }
                    {
                        Message again = *stored;
                        again.filePath.reset();
                        // The path is cleared first, which turns an empty string into an absent
                        // value. No admission is passed this time, unlike in receiveOffer(), so
                        // this call carries no offer step or prekey proof to commit.
                        auto applying = service.incomingFiles().applyFileMetadata(sender, again, live);
                        co_await std::move(applying);
                    }
                    auto activating = inbox->activate(*file, live);
                    co_await std::move(activating);
                }
                running();
                // Asked once more after the last wait, so a normal return means the repeat was
                // still wanted at the end.
                if (!live()) throw MessageAdmissionCancelled();
            };
            auto queued = service.incomingFiles().serializeFile(uniqueId, std::move(run));
            co_await std::move(queued);
        };
        return service.fileHistoryGate().run(sender, std::move(apply));
    };
    auto repeating = service.ownIncoming(std::move(repeat));
    co_await repeating;
}

// --- parts ----------------------------------------------------------------------------

QCoro::Task<void> DeferredIncomingFiles::receivePart(std::string sender, Bytes packet, std::string digest,
                                                     transport::DeferredCheck fileCurrent, bool direct,
                                                     transport::DeferredCheck fast,
                                                     std::shared_ptr<DeferredFileInbox> inbox, OpenStep open,
                                                     std::string senderPublicId) {
    if (!inbox) throw StateError(kInboxUnavailable);
    auto& service = m_files.service();
    auto receive = [this, &service, sender, packet = std::move(packet), digest = std::move(digest), fileCurrent, direct,
                    fast, inbox, open = std::move(open), senderPublicId]() {
        auto apply = [this, sender, packet, digest, fileCurrent, direct, fast, inbox, open,
                      senderPublicId](FileHistoryOperation& operation) {
            // applyPart() takes its arguments by value, so its coroutine frame holds its own
            // copies and does not depend on this closure. The operation is the exception: it stays
            // a reference for as long as the gate runs the work.
            return applyPart(sender, packet, digest, fileCurrent, direct, fast, inbox, open, senderPublicId,
                             operation);
        };
        return service.fileHistoryGate().run(sender, std::move(apply));
    };
    auto receiving = service.ownIncoming(std::move(receive));
    co_await receiving;
}

// Looks the record up twice. The packet names the file by transfer id alone, but the chain is
// keyed by unique id, so a first lookup outside the chain supplies that key and a second one
// inside it supplies the state to act on.
QCoro::Task<void> DeferredIncomingFiles::applyPart(std::string sender, Bytes packet, std::string digest,
                                                   transport::DeferredCheck fileCurrent, bool direct,
                                                   transport::DeferredCheck fast,
                                                   std::shared_ptr<DeferredFileInbox> inbox, OpenStep open,
                                                   std::string senderPublicId, FileHistoryOperation& operation) {
    auto& service = m_files.service();
    const DeferredMediaPacket media = DeferredMediaPacket::read(packet, direct);
    const std::string fileId = hexEncode(media.transferId());
    std::optional<DeferredIncomingFile> first;
    {
        auto finding = inbox->find(fileId);
        first = co_await std::move(finding);
    }
    if (!first || first->peer != senderPublicId) throw StateError(kOfferUnavailable);

    // The closure refers to `media` and `open` in this frame. That holds because the queued work
    // is awaited at the end of this method, which keeps the frame alive until then.
    auto run = [this, &service, &operation, sender, &media, digest, fileCurrent, direct, fast, inbox, &open,
                senderPublicId, fileId, uid = first->uid]() -> QCoro::Task<void> {
        std::optional<DeferredIncomingFile> found;
        {
            auto finding = inbox->find(fileId);
            found = co_await std::move(finding);
        }
        // The record may have gone or changed while this part waited its turn, so the values of
        // the first lookup are compared and then no longer used.
        if (!found || found->peer != senderPublicId || found->uid != uid) throw StateError(kOfferChanged);
        const DeferredIncomingFile file = *found;
        const bool large = file.size > kLargeFileBytes;
        // The size decides which routes are allowed. A file of 262,144 bytes needs no fast route,
        // while one of 262,145 needs `fast` to answer yes. At 33,554,432 bytes that is still
        // enough; at 33,554,433 the part must also have come directly. `fast` is asked again at
        // each call, so losing the lane midway stops the part.
        AdmissionCheck live = [&service, &operation, fileCurrent, fast, large, direct, size = file.size] {
            return !service.isClosed() && !operation.cancelled() && answers(fileCurrent) &&
                   (size <= kFastFileBytes || answers(fast)) && (!large || direct);
        };
        auto& incoming = service.incomingFiles();
        std::optional<Message> message;
        {
            auto reading = incoming.diskMessages().readMessage(uid);
            message = co_await std::move(reading);
        }
        if (!live() || !message || !sameDeferredFile(*message, sender, file, ownDeviceId()) ||
            message->status == MessageStatus::cancelled) {
            throw MessageAdmissionCancelled();
        }
        const bool finishing = media.part() == DeferredMediaPart::finish;
        if (message->filePath && !message->filePath->empty()) {
            // The file is complete: only its own finish may come again, to
            // have the delivery acknowledged once more.
            if (!finishing || !file.finalDigest || *file.finalDigest != digest) throw StateError(kFinishRequired);
            {
                auto finishingFile = inbox->finish(file);
                co_await std::move(finishingFile);
            }
            // Finishing may have suspended, so the check is repeated to avoid acknowledging after
            // the service closed or the history was erased.
            if (!live()) throw MessageAdmissionCancelled();
            auto acknowledging = sendDeliveredAgain(*message);
            co_await std::move(acknowledging);
            co_return;
        }
        // Files above the large limit go through this acceptance step before their key is used;
        // smaller ones skip it.
        if (large) {
            auto accepting = incoming.largeInbox().requireAcceptance(*message);
            co_await std::move(accepting);
        }
        if (!live()) throw MessageAdmissionCancelled();
        Bytes plain;
        {
            DeferredFileInbox::KeyAction action = [&live, &open](const SecretBytes& key) -> QCoro::Task<Bytes> {
                // withKey() may wait before it runs the action, so the check is made again right
                // before the packet is opened.
                if (!live()) throw MessageAdmissionCancelled();
                co_return open(key);
            };
            auto opening = inbox->withKey(file, std::move(action));
            plain = co_await std::move(opening);
        }
        if (!live()) throw MessageAdmissionCancelled();

        // The identity, size and hash come from the record rather than from the packet, so the
        // opened part is read against what the offer announced.
        ValueMap payload = ProtectedFilePart{uid, file.size, file.hash}.read(plain, finishing, media.index());

        auto protectedFile = std::make_shared<ProtectedIncomingFile>();
        // Only the finish part carries a final digest and the step that records it. Leaving both
        // unset on ordinary parts keeps them from marking the file as complete.
        if (finishing) {
            protectedFile->finalDigest = digest;
            protectedFile->writeFinish = inbox->finishStep(file, digest);
        }
        // Holds the inbox and the record by value, because the incoming file code may call this
        // after the present coroutine has moved on.
        protectedFile->finish = [inbox, file]() -> QCoro::Task<void> {
            auto finishingFile = inbox->finish(file);
            co_await std::move(finishingFile);
        };
        auto applying = incoming.applyPortableChunk(sender, std::move(payload), live, std::move(protectedFile));
        co_await std::move(applying);
    };
    auto queued = service.incomingFiles().serializeFile(first->uid, std::move(run));
    co_await std::move(queued);
}

// --- recovery ---------------------------------------------------------------------------

QCoro::Task<void> DeferredIncomingFiles::recover(std::shared_ptr<DeferredFileInbox> inbox,
                                                 std::function<bool(const std::string&)> permitted, bool erase) {
    // Without an inbox there is nothing to recover, so this ends quietly, whereas the receiving
    // methods throw.
    if (!inbox) co_return;
    auto& service = m_files.service();
    std::vector<DeferredIncomingFile> all;
    {
        auto listing = inbox->files();
        all = co_await std::move(listing);
    }
    // The list is a snapshot. Each file is looked up again on its own chain, since a part or a
    // repeated offer may have moved it on before its turn came.
    for (const DeferredIncomingFile& listed : all) {
        auto run = [&service, inbox, permitted, erase, listed]() -> QCoro::Task<void> {
            std::optional<DeferredIncomingFile> file;
            {
                auto finding = inbox->find(listed.fileId);
                file = co_await std::move(finding);
            }
            if (!file || file->state == IncomingFileState::finished || file->state == IncomingFileState::stopped) {
                co_return;
            }
            // This stands before the keep test on purpose: a finishing file is completed even with
            // `erase` set or with a sender who is no longer permitted.
            if (file->state == IncomingFileState::finishing) {
                auto finishing = inbox->finish(*file);
                co_await std::move(finishing);
                co_return;
            }
            std::optional<Message> message;
            if (const auto& repository = service.dependencies().repository) {
                auto reading = repository->getMessageByUniqueId(file->uid);
                message = co_await std::move(reading);
            }
            // Every condition must hold, and an empty `permitted` keeps nothing. A staged record
            // may lack a message, because receiveOffer() stages before it stores; in a later state
            // a missing message means the file has nothing to belong to. So a valid staged record
            // from a permitted sender is kept without a message, while the same record once
            // activated is stopped. If no repository is available, `message` stays empty and the
            // same rule applies.
            const bool kept = !erase && permitted && permitted(file->peer) && inbox->validAt(*file) &&
                              file->state != IncomingFileState::stopping &&
                              (!message || message->status != MessageStatus::cancelled) &&
                              (file->state == IncomingFileState::staged || message.has_value());
            if (kept) co_return;
            // A record already in the stopping state also arrives here, so a stop that was left
            // incomplete is run again.
            auto stopping = inbox->stop(*file);
            co_await std::move(stopping);
        };
        auto queued = service.incomingFiles().serializeFile(listed.uid, std::move(run));
        co_await std::move(queued);
    }
}

}  // namespace ulvox

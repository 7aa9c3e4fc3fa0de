/*
 * Sends an undelivered file message again as a newly admitted file, built from the stored message
 * and the attachment still on disk. resendExpiredFile() lets one resend per unique id run at a
 * time and takes the work through the peer's history gate to resend(). That method checks the
 * message, its outbox record and the file's content, retires the old transfer, checks the message
 * again and then admits a fresh draft. A check that fails ends the resend quietly, without an
 * exception.
 */
#include "ulvoxen_app/messaging/files/expired_file_resend.h"

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/files/attachments/owned_attachment_source.h"
#include "ulvoxen_app/messaging/files/file_outbox_keys.h"
#include "ulvoxen_app/messaging/files/portable_file_admission.h"
#include "ulvoxen_app/messaging/files/portable_file_sending.h"
#include "ulvoxen_app/messaging/files/private_file_frame.h"
#include "ulvoxen_app/messaging/private_texts.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"

namespace ulvox {

namespace {

// Releases the unique id when the resend ends, also on failure.
class ResendMark {
public:
    // Shares ownership of the set, so the destructor still has a set to erase from if the resender
    // is destroyed first. The caller must have checked that the id is absent, or this mark would
    // later release another resend's entry.
    ResendMark(std::shared_ptr<std::set<std::string>> marks, std::string uniqueId)
        : m_marks(std::move(marks)), m_uniqueId(std::move(uniqueId)) {
        m_marks->insert(m_uniqueId);
    }
    ~ResendMark() { m_marks->erase(m_uniqueId); }
    ResendMark(const ResendMark&) = delete;
    ResendMark& operator=(const ResendMark&) = delete;

private:
    std::shared_ptr<std::set<std::string>> m_marks;
    std::string m_uniqueId;
};

bool delivered(const Message& message) {
    return message.isDelivered || message.status == MessageStatus::delivered || message.status == MessageStatus::read;
}

// Guards the unchecked dereferences of path, size and hash in source() and in the replay options.
bool hasFile(const Message& message) {
    return message.filePath.has_value() && message.fileSize.has_value() && message.fileHash.has_value();
}

}  // namespace

QCoro::Task<void> ExpiredFileResend::resendExpiredFile(Message message) {
    // No suspension lies between this test and the mark, so a second call for the same id on this
    // thread finds it taken and returns.
    if (m_resending->contains(message.uniqueId) || m_sending.closed()) co_return;
    ResendMark mark(m_resending, message.uniqueId);
    const std::string peer = message.toDeviceId;
    auto work = [this, message, peer]() -> QCoro::Task<void> {
        auto run = [this, message](FileHistoryOperation& operation) { return resend(message, operation); };
        auto running = m_sending.service().fileHistoryGate().run(peer, std::move(run));
        co_await std::move(running);
    };
    auto owned = m_sending.service().ownIncoming(std::move(work));
    co_await owned;
}

QCoro::Task<void> ExpiredFileResend::resend(Message message, FileHistoryOperation& operation) {
    PrivateTexts& texts = m_sending.texts();
    const std::string own = texts.ownDeviceId();
    const std::string peer = message.toDeviceId;
    const auto retry = m_sending.transport().borrowDeferredFileRetry(peer);
    // A missing retry permit makes this false from the start. The device id is compared with the
    // one read at the beginning, so a change of identity during a wait ends the resend.
    const std::function<bool()> live = [this, &operation, &texts, own, retry] {
        return !operation.cancelled() && !m_sending.closed() && retry && (*retry)() && texts.ownDeviceId() == own;
    };
    const auto sameFileMessage = [&](const std::optional<Message>& stored) {
        return live() && stored && !stored->historyOnly && stored->sent && !delivered(*stored) &&
               stored->status != MessageStatus::cancelled && stored->fromDeviceId == own &&
               stored->toDeviceId == peer && hasFile(*stored);
    };

    // The caller's copy may be stale, so it supplies just the id and the peer; the remaining facts
    // come from the repository.
    auto reading = texts.repository().getMessageByUniqueId(message.uniqueId);
    auto stored = co_await std::move(reading);
    if (!sameFileMessage(stored)) co_return;
    const std::string fileName = stored->fileName.value_or("file");

    auto recording = texts.outbox().record(message.uniqueId);
    const auto record = co_await std::move(recording);
    // The outbox record must have been prepared for the same content as the stored message;
    // otherwise its video flag would describe another file.
    if (!record || !live() || file_keys::text(*record, file_keys::kPreparedFileHash) != stored->fileHash) co_return;
    const std::optional<bool> videoSafe(file_keys::flag(*record, file_keys::kPreparedVideoSafe));

    // Loaded before the old transfer is retired, so a missing or altered attachment leaves that
    // transfer in place.
    auto finding = source(*stored);
    const auto file = co_await std::move(finding);
    if (!file) co_return;

    if (!live()) co_return;
    auto retiring = m_sending.transport().retireOutgoingProtectedFile(message.uniqueId);
    co_await std::move(retiring);

    auto rereading = texts.repository().getMessageByUniqueId(message.uniqueId);
    const auto again = co_await std::move(rereading);
    // Delivery or cancellation may have arrived while retiring. The path and hash must also be
    // unchanged, since `file` was loaded for exactly those.
    if (!live() || !again || again->historyOnly || delivered(*again) || again->status == MessageStatus::cancelled ||
        again->filePath != stored->filePath || again->fileHash != stored->fileHash) {
        co_return;
    }

    // The draft takes the current time and starts as pending. The old unique id is not copied into
    // it.
    Message draft;
    draft.dateTime = texts.collaborators().wallNow();
    draft.fromDeviceId = own;
    draft.fromDisplayName = stored->fromDisplayName;
    draft.sent = true;
    draft.toDeviceId = stored->toDeviceId;
    draft.toDisplayName = stored->toDisplayName;
    draft.messageType = MessageType::file;
    draft.fileName = fileName;
    draft.fileSize = stored->fileSize;
    draft.ptt = stored->ptt;
    draft.status = MessageStatus::pending;

    PortableFileOptions options;
    // The admission gets the same live check, which refers to `operation` and `texts`; both
    // outlast it because it is awaited here.
    options.canAdmit = live;
    options.draft = Message::create(std::move(draft));
    options.replay = PortableFileReplay{*stored->fileHash, *stored->fileSize, videoSafe};
    auto admitting = m_sending.admission().admitPortableFile(operation, file, stored->toDeviceId, stored->toDisplayName,
                                                             std::move(options));
    co_await std::move(admitting);
}

QCoro::Task<std::shared_ptr<const AttachmentSource>> ExpiredFileResend::source(const Message& stored) {
    const std::string name = stored.fileName.value_or("file");
    const std::int64_t size = *stored.fileSize;
    auto& store = m_sending.attachments();
    // A file above the limit is inspected in the store and then passed on by path, without loading
    // it whole; one exactly at the limit is read into memory. Either way, a size or hash that
    // differs from the message yields a null source, on which resend() stops.
    if (size > kWholeReadLimit) {
        auto inspecting = store.inspect(*stored.filePath);
        const auto found = co_await std::move(inspecting);
        if (found.fileSize != size || found.fileHash != *stored.fileHash)
            co_return std::shared_ptr<const AttachmentSource>();
        co_return std::make_shared<OwnedAttachmentSource>(m_sending.collaborators().attachments, size, name,
                                                          *stored.filePath);
    }
    auto reading = store.read(*stored.filePath);
    Bytes bytes = co_await std::move(reading);
    // The size is compared first, so bytes of the wrong length are rejected without being hashed.
    if (static_cast<std::int64_t>(bytes.size()) != size || hexEncode(crypto::sha256(bytes)) != *stored.fileHash) {
        co_return std::shared_ptr<const AttachmentSource>();
    }
    co_return std::make_shared<NamedMemoryFile>(std::move(bytes), name);
}

}  // namespace ulvox

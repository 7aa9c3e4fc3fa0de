/*
 * Answers whether a file may travel to a peer, and runs the network, hashing and failure steps
 * that sending it needs. Sends and inventory requests follow one path: a step is built from copies
 * of its arguments, wrapped in fileControl and handed to the operation's network call, which the
 * coroutine then awaits. Stored state is reached through the outbox and the repository, while the
 * board and the two prompt maps hold what is kept per file id. The routines keep no state of their
 * own beyond the reference to their owner, which must outlive them.
 */
#include "ulvoxen_app/messaging/files/portable_file_routines.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/files/file_outbox_keys.h"
#include "ulvoxen_app/messaging/files/portable_file_sending.h"
#include "ulvoxen_app/messaging/files/private_file_frame.h"
#include "ulvoxen_app/messaging/private_text_sender.h"
#include "ulvoxen_app/messaging/private_texts.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"

namespace ulvox {

namespace {

std::string digestOf(const Bytes& bytes) { return hexEncode(crypto::sha256(bytes)); }

// The future is taken by value, so it lives in the coroutine frame for as long as the wait lasts.
QCoro::Task<std::string> awaitDigest(QFuture<std::string> future) { co_return co_await future; }

}  // namespace

bool PortableFileRoutines::hasFileRoute(const std::string& peer, std::int64_t size) const {
    const auto& transport = m_sending.transport();
    // The limit itself still counts as small: 33,554,432 bytes need a fast route, 33,554,433 bytes
    // a direct one.
    return size <= kLargeFileThreshold ? transport.hasFastRoute(peer) : transport.hasDirectFastRoute(peer);
}

bool PortableFileRoutines::filePeerAllowed(const std::string& peer) const {
    const auto& transport = m_sending.transport();
    if (!transport.isOpen() || !transport.hasConversationConsent(peer) || m_sending.service().isBlacklisted()(peer)) {
        return false;
    }
    // Under restriction the contact check comes on top of the consent and blacklist checks above
    // and replaces neither.
    if (m_sending.contactsRestricted()) return transport.verifiedAuthorizedContact(peer);
    return true;
}

std::string PortableFileRoutines::metadataEnvelope(const Message& message, const std::string& digest) {
    const Value json = message.toJson();
    ValueMap members = json.isMap() ? json.asMap() : ValueMap{};
    // The path is a local one, so it is nulled before the envelope is built. The edit works on a
    // separate map and leaves the message as it was.
    members.set(Value("filePath"), Value(nullptr));
    members.set(Value("fileHash"), Value(digest));
    MessageEnvelope envelope;
    envelope.type = MessageType::file;
    envelope.payload = std::move(members);
    return envelope.toJson();
}

std::function<bool()> PortableFileRoutines::stillWanted(FileHistoryOperation& operation) const {
    return [life = m_sending.life(), done = operation.done(), handle = &operation] {
        // The order matters: the handle is a raw pointer that may outlive its operation, so it is
        // read only after the done future shows that the operation has not finished. The owner is
        // likewise tested for null before it is asked whether it closed.
        return life->owner != nullptr && !life->owner->closed() && !done.isFinished() && !handle->cancelled();
    };
}

QCoro::Task<void> PortableFileRoutines::fileSend(FileHistoryOperation& operation, std::string peer,
                                                 std::string envelope, FileSendFlags flags) {
    auto transport = m_sending.transport();
    auto wanted = stillWanted(operation);
    // A lambda coroutine finds its captures in the closure, not in its frame, so the closure must
    // live until the task ends; it is therefore moved into the network call. The captures are
    // values, so the step does not lean on this function's parameters.
    auto step = [transport, peer, envelope, flags, wanted]() -> QCoro::Task<void> {
        auto send = [&]() {
            // An offer carries the wanted check and ignores the bulk flag; an envelope carries the
            // bulk flag and has no such check.
            return flags.offer ? transport.sendFileOffer(peer, envelope, wanted, flags.large)
                               : transport.sendEnvelope(peer, envelope, flags.bulk, flags.large);
        };
        auto controlled = fileControl<void>(send);
        co_await std::move(controlled);
    };
    auto sending = operation.network(std::move(step));
    co_await std::move(sending);
}

QCoro::Task<std::optional<FileChunkInventory>> PortableFileRoutines::fileInventory(FileHistoryOperation& operation,
                                                                                   std::string peer,
                                                                                   std::string uniqueId,
                                                                                   std::int64_t size,
                                                                                   std::string preparedHash) {
    auto transport = m_sending.transport();
    auto step = [transport, peer, uniqueId, size, preparedHash]() -> QCoro::Task<std::optional<FileChunkInventory>> {
        auto ask = [&]() { return transport.requestFileInventory(peer, uniqueId, size, preparedHash); };
        auto controlled = fileControl<std::optional<FileChunkInventory>>(ask);
        co_return co_await std::move(controlled);
    };
    auto asking = operation.network(std::move(step));
    co_return co_await std::move(asking);
}

QCoro::Task<Message> PortableFileRoutines::integrityFailure(Message message) {
    auto& outbox = m_sending.texts().outbox();
    auto reading = outbox.record(message.uniqueId);
    const auto record = co_await std::move(reading);
    // Without a record there is nothing to mark, yet the board is still updated and the message
    // still fails.
    if (record) {
        auto marked = file_keys::edited(
            *record, [](ValueMap& members) { members.set(Value(file_keys::kFileIntegrityFailed), Value(true)); });
        auto writing = outbox.write(message.uniqueId, std::move(marked));
        co_await std::move(writing);
    }
    m_sending.files().board().setIntegrityFailed(message.uniqueId, true);
    m_sending.files().board().setAwaitingAcceptance(message.uniqueId, false);
    // The message is moved away here, so the uses of its id have to come before this line.
    auto failing = m_sending.texts().sender().failOutgoing(std::move(message));
    co_return co_await std::move(failing);
}

QCoro::Task<std::string> PortableFileRoutines::attachmentDigest(Bytes bytes) {
    // Up to and including 262,144 bytes the hash is computed in place; from 262,145 bytes on it
    // goes to a worker thread, so that a large file does not hold up the calling thread.
    if (static_cast<std::int64_t>(bytes.size()) <= kSlowRouteLimit) co_return digestOf(bytes);
    // The bytes are moved into the closure, so the worker owns them and the file is not copied
    // again.
    auto hashing = QtConcurrent::run([copy = std::move(bytes)] { return digestOf(copy); });
    co_return co_await awaitDigest(std::move(hashing));
}

QCoro::Task<Message> PortableFileRoutines::latestFile(Message message) {
    auto reading = m_sending.texts().repository().getMessageByUniqueId(message.uniqueId);
    auto stored = co_await std::move(reading);
    if (stored) co_return *stored;
    // A message that is not in the repository comes back as it was given, so the caller always has
    // one to go on with.
    co_return message;
}

void PortableFileRoutines::rememberFilePrompt(const std::string& uniqueId, ProtocolTime now) {
    const ProtocolTime until = now + kFilePromptWindow;
    auto& files = m_sending.files();
    // A repeated gesture replaces both entries: one at second 0 ends at 120, another at second 100
    // moves the end to 220 and brings a new prompt id. Both maps get the same end, so they expire
    // together.
    files.networkPrompts().insert_or_assign(uniqueId,
                                            FileNetworkPrompt{m_sending.collaborators().newPromptId(), until});
    files.gestureDeadlines().insert_or_assign(uniqueId, until);
}

void PortableFileRoutines::pruneFilePrompts(ProtocolTime now) {
    auto& files = m_sending.files();
    // The end is exclusive: a window remembered at second 0 is kept at 119 and dropped at 120.
    std::erase_if(files.gestureDeadlines(), [now](const auto& entry) { return entry.second <= now; });
    std::erase_if(files.networkPrompts(), [now](const auto& entry) { return entry.second.until <= now; });
}

}  // namespace ulvox

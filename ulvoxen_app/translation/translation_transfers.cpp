/*
 * Lets contacts ask each other for language packs, send them and install them through private
 * messages. Incoming messages are matched with the runtime's catalogue, and canExchange() decides
 * whether a pack may pass between this device and the peer. The messaging service carries the
 * messages, while the runtime supplies the file to send and installs the one received; callbacks
 * join the two. Conditions are tested again through the checks handed along, because they may
 * change while a coroutine waits.
 */
#include "ulvoxen_app/translation/translation_transfers.h"

#include <QCoroTask>

#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/translation/translation_errors.h"
#include "ulvoxen_app/translation/translation_messaging.h"
#include "ulvoxen_app/translation/translation_runtime.h"

namespace ulvox {

namespace {

bool isLiveReceivedFile(const Message& message) {
    // The attachment methods dereference fileName right after this test and rely on it being
    // present.
    return !message.sent && message.messageType == MessageType::file && message.status != MessageStatus::cancelled &&
           message.filePath && message.fileName;
}

bool accepted(const std::optional<Message>& message) {
    // No message and a failed one both count as refused. Any other status is enough, so true does
    // not mean delivered.
    return message && message->status != MessageStatus::failed;
}

}  // namespace

TranslationTransfers::TranslationTransfers(std::shared_ptr<TranslationRuntime> runtime,
                                           std::shared_ptr<TranslationMessaging> messaging)
    : m_runtime(std::move(runtime)), m_messaging(std::move(messaging)) {}

bool TranslationTransfers::canExchange(const std::string& deviceId, const TranslationPack& pack) const {
    // The pointers are tested before they are used, and the messaging service is asked about the
    // peer only after the pack itself has passed.
    return m_runtime && m_messaging && m_runtime->catalogue().holds(pack) && fitsAttachmentLimit(pack) &&
           m_messaging->canExchangeTranslationPack(deviceId);
}

std::optional<TranslationPack> TranslationTransfers::knownRequest(const Message& message) const {
    if (message.sent || !m_runtime) return std::nullopt;
    const auto request = message.translationRequest();
    if (!request) return std::nullopt;
    // The message names only languages and a version; the pack returned is the catalogue's own
    // entry, so its size and hash do not come from the peer.
    auto pack = m_runtime->catalogue().pack({request->source, request->target}, request->version);
    if (!pack || !canExchange(message.fromDeviceId, *pack)) return std::nullopt;
    return pack;
}

std::optional<TranslationPack> TranslationTransfers::knownAttachment(const Message& message) const {
    // Size and hash must both be present, since they are dereferenced for the lookup below.
    if (!m_runtime || !isLiveReceivedFile(message) || !message.fileSize || !message.fileHash) return std::nullopt;
    auto pack = m_runtime->catalogue().forAttachment(*message.fileName, *message.fileSize, *message.fileHash);
    if (!pack || !canExchange(message.fromDeviceId, *pack)) return std::nullopt;
    return pack;
}

bool TranslationTransfers::isMismatchedAttachment(const Message& message) const {
    if (!m_runtime || !isLiveReceivedFile(message)) return false;
    const auto pack = m_runtime->catalogue().packNamed(*message.fileName);
    if (!pack || !canExchange(message.fromDeviceId, *pack)) return false;
    // For a pack of 1000 bytes, a file of 999 is a mismatch at once, and one of 1000 only if its
    // hash differs. An absent size or hash equals no value, so it counts as a mismatch too.
    if (message.fileSize == pack->data.bytes()) return message.fileHash != pack->data.sha256();
    return true;
}

QCoro::Task<bool> TranslationTransfers::request(TranslationPack pack, std::string deviceName, std::string text,
                                                Check isCurrent, std::string deviceId) {
    if (!isCurrent() || !canExchange(deviceId, pack)) throw TranslationWorkWithdrawn();
    // Repeats the tests above whenever the messaging service asks, as the answer may change before
    // the message leaves. It captures `this`, so the object must outlive the sending.
    const Check admit = [this, isCurrent, deviceId, pack] { return isCurrent() && canExchange(deviceId, pack); };
    auto sending = m_messaging->sendTranslationRequest(
        std::move(text), deviceId, std::move(deviceName),
        TranslationRequest{pack.direction.source, pack.direction.target, pack.version}, admit);
    const auto sent = co_await sending;
    co_return accepted(sent);
}

QCoro::Task<bool> TranslationTransfers::share(TranslationPack pack, std::string requesterName, Check isCurrent,
                                              std::string requesterDevice, std::optional<Message> originalRequest) {
    if (!m_runtime || !m_messaging) throw TranslationWorkWithdrawn();
    std::optional<Message> answered;
    if (originalRequest) {
        // Only the id is taken from the caller's copy; the stored message is read again and judged
        // as it is now.
        auto reading = m_messaging->storedPrivateMessage(requesterDevice, originalRequest->uniqueId);
        answered = co_await reading;
        const auto asked = answered && m_messaging->showsPrivateMessage(*answered) ? knownRequest(*answered)
                                                                                    : std::nullopt;
        // Tested after the wait: the request must still be shown, resolve to exactly the offered
        // pack and come from the device that is to receive it. A request for another version of
        // the pack ends here.
        if (!asked || *asked != pack || answered->fromDeviceId != requesterDevice || !isCurrent()) {
            throw TranslationWorkWithdrawn();
        }
    }
    auto messaging = m_messaging;
    const Check caller = [this, isCurrent, requesterDevice, pack, answered, messaging] {
        // Without an original request the last condition is skipped, and the pack goes out as an
        // unasked offer.
        return isCurrent() && canExchange(requesterDevice, pack) &&
               (!answered || messaging->showsPrivateMessage(*answered));
    };
    // The runtime calls this with the file and its own check, which is passed on to the messaging
    // service. The coroutine reads its captures through the closure object, which therefore has to
    // live until the sending ends.
    const TranslationRuntime::Send send = [messaging, pack, requesterDevice,
                                           requesterName](std::string file, Check current) -> QCoro::Task<bool> {
        auto sending = messaging->sendPackFile(std::move(file), pack.fileName(), requesterDevice, requesterName,
                                               std::move(current));
        const auto sent = co_await sending;
        co_return accepted(sent);
    };
    auto sharing = m_runtime->share(pack, caller, send);
    const bool sent = co_await sharing;
    co_return sent;
}

QCoro::Task<void> TranslationTransfers::install(Message message, Check isCurrent) {
    // In this class a pack found here means canExchange() held, which needs both services, so they
    // are used below without null tests.
    const auto pack = knownAttachment(message);
    if (!pack) throw TranslationDataMismatch();
    auto runtime = m_runtime;
    // Runs while the messaging service holds the received file open as a stream; its mayRead check
    // goes on to the runtime, so the installation follows the reader's conditions.
    const TranslationMessaging::Consumer consume = [runtime, pack](ByteStream& chunks,
                                                                  Check mayRead) -> QCoro::Task<void> {
        auto installing = runtime->install(*pack, chunks, std::move(mayRead));
        co_await installing;
    };
    auto reading = m_messaging->withReceivedTranslationPack(std::move(message), std::move(isCurrent), consume);
    co_await reading;
}

}  // namespace ulvox

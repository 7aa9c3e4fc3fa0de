/*
 * Answers the private messaging calls without a message engine behind them. The cleanup and
 * revocation calls complete at once, a text yields no message, and a file send ends in a
 * StateError. The constructor's attachments and hooks are kept but not consulted here. An erasure
 * body is still run, so a caller that clears history through this service gets its work done.
 */
#include "ulvoxen_app/service/standin/messaging_standins.h"

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

StandinMessageService::StandinMessageService(std::shared_ptr<AttachmentStore> attachments, MessageServiceHooks hooks,
                                             MessageDependencies dependencies)
    : m_attachments(std::move(attachments)), m_hooks(std::move(hooks)), m_dependencies(std::move(dependencies)) {}

QCoro::Task<void> StandinMessageService::ready() { co_return; }

void StandinMessageService::runOrphanFileCleanup() {}

QCoro::Task<void> StandinMessageService::revokeIncomingFiles(std::string contactId) {
    (void)contactId;
    co_return;
}

QCoro::Task<void> StandinMessageService::cancelIncomingFile(std::string senderId, std::string uniqueId) {
    (void)senderId;
    (void)uniqueId;
    co_return;
}

QCoro::Task<void> StandinMessageService::duringFileHistoryErasure(ErasureBody body) {
    // No gate is held around the body; its task is awaited directly, so its failure reaches the
    // caller.
    auto running = body();
    co_await running;
}

QCoro::Task<std::optional<Message>> StandinMessageService::sendMessage(std::string text, std::string addressee,
                                                                       std::string addresseeName,
                                                                       PrivateTextSend options) {
    (void)text;
    (void)addressee;
    (void)addresseeName;
    (void)options;
    co_return std::nullopt;
}

QCoro::Task<void> StandinMessageService::sendPortableFile(std::shared_ptr<const AttachmentSource> source,
                                                          std::string addressee, std::string addresseeName,
                                                          PortableFileSend options) {
    (void)source;
    (void)addressee;
    (void)addresseeName;
    // The source is released before the refusal, since no transfer will do it later. If releasing
    // fails, that failure comes out instead of the StateError.
    if (options.releaseSource) {
        auto releasing = options.releaseSource();
        co_await releasing;
    }
    throw StateError("Messaging is closed");
}

}  // namespace ulvox

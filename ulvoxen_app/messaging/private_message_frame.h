// PrivateMessageFrame: what the private message service's companions reach
// of the service that builds them: whether it has closed, its record of
// work in flight, the file history gate, the chain of stores, its
// collaborators and the announcing of new and changed messages. The
// service implements it and hands it to the companions it builds, so no
// companion holds the service itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <QCoroFwd>

class QObject;

#include "ulvox_async/operation_chain.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/messaging/message_work_tracker.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"

namespace ulvox {

class AckServiceStreams;
class ConnectionHealthManager;
class ConnectionService;
class EncryptionLifecycleService;
class ErrorHandlerService;
class LoggingService;
class LoginController;
class MessageRepository;
class MessageTransportEntries;
class WebCryptoEncryptionService;

// Every collaborator of the service besides its construction inputs; each
// may be missing where a test does not need it.
struct PrivateMessageCollaborators {
    std::shared_ptr<AckServiceStreams> ackService;
    std::shared_ptr<LoggingService> logging;
    std::shared_ptr<ErrorHandlerService> errorHandler;
    std::shared_ptr<LoginController> loginController;
    std::shared_ptr<MessageRepository> repository;
    std::shared_ptr<ConnectionService> connectionService;
    std::shared_ptr<ConnectionHealthManager> healthManager;
    std::shared_ptr<EncryptionLifecycleService> encryptionLifecycle;
    std::shared_ptr<WebCryptoEncryptionService> encryption;
    // Read at the moment of use, never kept.
    std::function<std::shared_ptr<MessageTransportEntries>()> transport;
    // Writes a message's status; by default the repository's write.
    std::function<QCoro::Task<void>(std::string uniqueId, MessageStatus status)> updateMessageStatus;
};

class PrivateMessageFrame {
public:
    virtual ~PrivateMessageFrame() = default;

    virtual bool isClosed() const = 0;
    virtual MessageWorkTracker& work() = 0;
    virtual FileHistoryGate& fileHistoryGate() = 0;
    virtual OperationChain& storeChain() = 0;
    virtual const PrivateMessageCollaborators& dependencies() const = 0;
    virtual const std::function<bool(const std::string&)>& isBlacklisted() const = 0;
    virtual void notifyMessageUpdated(const Message& message) = 0;
    virtual void publishIncoming(const Message& message) = 0;
    // The object whose end ends the connections the companions make to
    // other objects' signals: the service itself.
    virtual QObject& connectionContext() = 0;

    // Runs `job` () -> QCoro::Task<R> as tracked incoming work; fails with
    // StateError "Messaging is closed" after closing began.
    template <typename Work>
    auto ownIncoming(Work job) {
        return work().ownIncoming(std::move(job));
    }
};

}  // namespace ulvox

// Stand-in for the private message service until private messaging and
// offline delivery land. It sends nothing, stores nothing and holds no
// files; the message digest is the one real answer, since stored rows carry
// it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/app/app_lifecycle.h"
#include "ulvoxen_app/app/service_graph_bundles.h"
#include "ulvoxen_app/service/ports/private_message_stream.h"
#include "ulvoxen_app/service/ports/private_messaging_ports.h"

namespace ulvox {

class AttachmentStore;

// What the message service is built with besides its dependency bundle.
struct MessageServiceHooks {
    std::function<bool(const std::string& deviceId)> canPrepareFileFastLane;
    std::function<bool(const std::string& deviceId)> isBlacklisted;
    std::function<bool()> fastLaneBusy;
    std::function<QCoro::Task<bool>(std::string deviceId)> openFileFastLane;
    std::function<QCoro::Task<void>(std::string deviceId, std::string messageId)> requestFileInventory;
};

// FIXME: stand-in until private messaging brings the message service. It
// sends nothing: texts answer none, files fail as a closed service does.
class StandinMessageService final : public AppLifecycle, public MessageService {
    Q_OBJECT
public:
    StandinMessageService(std::shared_ptr<AttachmentStore> attachments, MessageServiceHooks hooks,
                          MessageDependencies dependencies);

    // Restores the large incoming files once; there are none.
    QCoro::Task<void> ready();
    void runOrphanFileCleanup();
    QCoro::Task<void> revokeIncomingFiles(std::string contactId);
    QCoro::Task<void> cancelIncomingFile(std::string senderId, std::string uniqueId);

    QCoro::Task<void> duringFileHistoryErasure(ErasureBody body) override;
    QCoro::Task<std::optional<Message>> sendMessage(std::string text, std::string addressee, std::string addresseeName,
                                                    PrivateTextSend options) override;
    QCoro::Task<void> sendPortableFile(std::shared_ptr<const AttachmentSource> source, std::string addressee,
                                       std::string addresseeName, PortableFileSend options) override;
    PrivateMessageStream& incomingMessages() override { return m_incoming; }
    PrivateMessageStream& updatedMessages() override { return m_updated; }

    const MessageDependencies& dependencies() const { return m_dependencies; }

private:
    std::shared_ptr<AttachmentStore> m_attachments;
    MessageServiceHooks m_hooks;
    MessageDependencies m_dependencies;
    PrivateMessageStream m_incoming;
    PrivateMessageStream m_updated;
};

}  // namespace ulvox

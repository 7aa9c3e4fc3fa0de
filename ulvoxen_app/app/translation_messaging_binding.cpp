/*
 * Adapts the private message service and the message repository to one messaging interface for
 * exchanging translation packs. The factory at the end wraps both shared pointers in a single
 * object, which keeps them alive as long as a caller holds it. Sending, receiving and message
 * lookup go to the service, while the question of what history shows goes to the repository. The
 * class keeps no state of its own beyond those two pointers.
 */
#include "ulvoxen_app/app/translation_messaging_binding.h"

#include <QCoroTask>

#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/messaging/files/portable_file_admission.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"

namespace ulvox {

namespace {

class PrivateTranslationMessaging final : public TranslationMessaging {
public:
    PrivateTranslationMessaging(std::shared_ptr<PrivateMessageService> messages,
                                std::shared_ptr<MessageRepository> repository)
        : m_messages(std::move(messages)), m_repository(std::move(repository)) {}

    bool canExchangeTranslationPack(const std::string& peer) const override {
        // Answers false when no message service was supplied, so a caller can ask this before
        // starting an exchange.
        return m_messages && m_messages->canExchangeTranslationPack(peer);
    }

    QCoro::Task<std::optional<Message>> sendTranslationRequest(std::string text, std::string peer,
                                                               std::string peerName, TranslationRequest request,
                                                               Check canAdmit) override {
        PrivateSendOptions options;
        // The admission check travels inside the options, so the service decides when to call it;
        // nothing here evaluates it.
        options.canAdmit = std::move(canAdmit);
        options.translationRequest = std::move(request);
        auto sending = m_messages->sendMessage(std::move(text), std::move(peer), std::move(peerName),
                                               std::move(options));
        auto sent = co_await sending;
        co_return sent;
    }

    QCoro::Task<std::optional<Message>> sendPackFile(std::string path, std::string fileName, std::string peer,
                                                     std::string peerName, Check canAdmit) override {
        PortableFileOptions options;
        options.canAdmit = std::move(canAdmit);
        // The service is told not to wait for transmission, so a returned message does not show
        // that the file has gone out.
        options.waitForTransmission = false;
        const std::shared_ptr<const AttachmentSource> file =
            std::make_shared<NamedPathFile>(std::move(path), std::move(fileName));
        auto sending = m_messages->sendPortableFile(file, std::move(peer), std::move(peerName), std::move(options));
        Message sent = co_await sending;
        // The optional always holds a message here; a failed send reaches the caller as an
        // exception from the await above, not as an empty result.
        co_return std::optional<Message>(std::move(sent));
    }

    QCoro::Task<void> withReceivedTranslationPack(Message message, Check canAdmit, Consumer consume) override {
        return m_messages->withReceivedTranslationPack(std::move(message), std::move(canAdmit), std::move(consume));
    }

    QCoro::Task<std::optional<Message>> storedPrivateMessage(std::string peer, std::string uniqueId) override {
        return m_messages->getPrivateQuoteTarget(std::move(peer), std::move(uniqueId));
    }

    bool showsPrivateMessage(const Message& message) const override {
        // Visibility is judged against the device the message came from. Without a repository
        // nothing counts as shown.
        return m_repository && m_repository->showsPrivateMessage(message, message.fromDeviceId);
    }

private:
    std::shared_ptr<PrivateMessageService> m_messages;
    std::shared_ptr<MessageRepository> m_repository;
};

}  // namespace

std::shared_ptr<TranslationMessaging> privateTranslationMessaging(std::shared_ptr<PrivateMessageService> messages,
                                                                  std::shared_ptr<MessageRepository> repository) {
    return std::make_shared<PrivateTranslationMessaging>(std::move(messages), std::move(repository));
}

}  // namespace ulvox

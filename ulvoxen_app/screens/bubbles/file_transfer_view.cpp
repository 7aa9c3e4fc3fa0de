/*
 * Adapts the private message service to the interface a file bubble watches, so the bubble needs
 * no knowledge of the service. Changes flow from the service's transfer board as one signal
 * without details, after which the bubble reads the facts again by unique id. Requests go the
 * other way, each awaiting the service's own task.
 */
#include "ulvoxen_app/screens/bubbles/file_transfer_view.h"

#include <QCoroTask>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/private_text_sender.h"
#include "ulvoxen_app/messaging/private_texts.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"

namespace ulvox {
namespace {

class PrivateMessageTransferView final : public FileTransferView {
public:
    // The service must not be null, as its board is used at once. Three separate board signals are
    // merged into one.
    explicit PrivateMessageTransferView(std::shared_ptr<PrivateMessageService> service)
        : m_service(std::move(service)) {
        auto& board = m_service->files().board();
        connect(&board, &FileTransferBoard::transferStatesChanged, this, &FileTransferView::changed);
        connect(&board, &FileTransferBoard::integrityFailuresChanged, this, &FileTransferView::changed);
        connect(&board, &FileTransferBoard::awaitingAcceptanceChanged, this, &FileTransferView::changed);
    }

    // Builds a snapshot: the transfer state is copied, so the result does not point into the
    // board. For acceptance, an entry stored as false counts the same as no entry.
    FileTransferFacts facts(const std::string& uniqueId) const override {
        auto& files = m_service->files();
        FileTransferFacts facts;
        if (const auto* state = files.board().find(uniqueId)) facts.transfer = *state;
        facts.integrityFailed = files.board().integrityFailed(uniqueId);
        facts.awaitingAcceptance = files.board().awaitingAcceptance(uniqueId);
        const auto accepted = files.acceptedLargeFiles().find(uniqueId);
        facts.acceptedLarge = accepted != files.acceptedLargeFiles().end() && accepted->second;
        return facts;
    }
    QCoro::Task<void> cancelFile(std::string uniqueId) override {
        auto cancelling = m_service->cancelFile(std::move(uniqueId));
        co_await cancelling;
    }
    QCoro::Task<void> retryMessage(Message message, bool resendExpired) override {
        PrivateRetryOptions options;
        // Set on each call, so this path must serve only retries the user asked for.
        options.userInitiated = true;
        options.resendExpired = resendExpired;
        auto retrying = m_service->retryMessage(std::move(message), options);
        co_await retrying;
    }
    QCoro::Task<bool> isDeferredTextExpired(Message message) override {
        auto asking = m_service->texts().sender().isDeferredTextExpired(std::move(message));
        co_return co_await asking;
    }
    QCoro::Task<void> acceptLargeFile(std::string uniqueId) override {
        auto accepting = m_service->acceptLargeFile(std::move(uniqueId));
        co_await accepting;
    }

private:
    std::shared_ptr<PrivateMessageService> m_service;
};

}  // namespace

// A registered view wins over the service. The adapter is not registered here, so each call that
// reaches the last line creates a new one; callers must handle null when neither role exists.
std::shared_ptr<FileTransferView> fileTransferViewOf(AppServices& services) {
    if (services.contains<FileTransferView>()) return services.read<FileTransferView>();
    if (!services.contains<PrivateMessageService>()) return nullptr;
    return std::make_shared<PrivateMessageTransferView>(services.read<PrivateMessageService>());
}

}  // namespace ulvox

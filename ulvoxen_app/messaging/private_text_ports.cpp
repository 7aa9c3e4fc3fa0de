// The inert defaults of what sending and receiving texts reach beyond the
// service.
#include "ulvoxen_app/messaging/private_text_ports.h"

#include <QCoroTask>

namespace ulvox {

namespace {

// As a coroutine that ends at once, it gives the defaults a task that callers can co_await. An
// empty std::function in its place would throw std::bad_function_call when called.
QCoro::Task<void> noTextWork() { co_return; }

class NoConversationOffers final : public TextConversationOffers {
public:
    std::optional<TextConversationOffer> captureConversationOffer(const std::string&) override {
        return std::nullopt;
    }
};

}  // namespace

// Tests each member separately, so hooks already set are kept and a second call changes nothing.
// PrivateTextSender calls the hooks and dereferences `conversationOffers` without testing them, so
// this must run before the first send.
void PrivateTextHooks::fillDefaults() {
    if (!addPendingMessage) addPendingMessage = [](Message) {};
    if (!processAck) processAck = [](ValueMap, std::string, AdmissionCheck, bool) { return noTextWork(); };
    if (!sendDeliveredAck) sendDeliveredAck = [](Message) { return noTextWork(); };
    if (!sendReadAck) sendReadAck = [](Message) { return noTextWork(); };
    // The default returns an empty std::function rather than a step that does nothing, so whoever
    // asks for the receipt must test the answer before running it.
    if (!deliveredReceiptInJob) {
        deliveredReceiptInJob = [](const Message&, const DatabaseService&) {
            return std::function<void(SqlDatabase&)>();
        };
    }
    if (!conversationOffers) conversationOffers = std::make_shared<NoConversationOffers>();
    // While this answers false, PrivateTextSender::canExchangeTranslationPack is false for each
    // peer.
    if (!filePeerPermitted) filePeerPermitted = [](const std::string&) { return false; };
    if (!attemptPortableFile) attemptPortableFile = [](Message, bool) { return noTextWork(); };
    if (!resumeFileTransfers) resumeFileTransfers = [](std::optional<std::string>) { return noTextWork(); };
    if (!resendExpiredFile) resendExpiredFile = [](Message) { return noTextWork(); };
    if (!receivePortableChunk) {
        receivePortableChunk = [](std::string, ValueMap, FileHistoryOperation&) { return noTextWork(); };
    }
    if (!handleFileMetadata) handleFileMetadata = [](Message, FileHistoryOperation&) { return noTextWork(); };
}

}  // namespace ulvox

/*
 * Holds the fallback bodies of the port classes, used when a derived class does not override a
 * method. Queries answer with an empty value or offline, and actions finish without doing
 * anything. Sending a reaction is the exception: it fails, so a caller cannot mistake it for a
 * sent one. The coroutine bodies need the full QCoro::Task type included here.
 */
#include "ulvoxen_app/screens/chat/chat_ports.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"

namespace ulvox {

std::optional<Device> ChatContactFacts::findDevice(const std::string&) const { return std::nullopt; }
DeviceStatus ChatContactFacts::deviceStatus(const std::string&) const { return DeviceStatus::offline; }
std::optional<std::string> ChatContactFacts::contactConfirmation(const std::string&) const { return std::nullopt; }
std::optional<IdentityNoticeState> ChatContactFacts::identityNotice(const std::string&) const { return std::nullopt; }
std::vector<std::shared_ptr<PeerConnectionRequest>> ChatContactFacts::pendingRequests() const { return {}; }
std::optional<ChatCardReadiness> ChatContactFacts::contactCard(const std::string&) const { return std::nullopt; }
std::optional<std::string> ChatContactFacts::introducer(const std::string&) const { return std::nullopt; }
std::optional<IntroductionStatus> ChatContactFacts::introductionStatus(const std::string&) const {
    return std::nullopt;
}
std::optional<QDateTime> ChatContactFacts::privateInternetExpiresAt(const std::string&) const { return std::nullopt; }
// Drops the callback and returns no notifiers, so it is never called; an override must return the
// notifiers that keep its watch alive.
std::vector<QPropertyNotifier> ChatContactFacts::watch(std::function<void()>) { return {}; }

void ChatContactActions::requestDevice(std::string, std::string) {}
// Completes without an error, so awaiting it does not tell the caller whether a request went out.
QCoro::Task<void> ChatContactActions::requestVerification(std::string) { co_return; }
QCoro::Task<void> ChatContactActions::blockDevice(std::string) { co_return; }
std::function<QCoro::Task<bool>(std::function<bool()> gesture)> ChatContactActions::captureRenewal(const std::string&) {
    // An empty std::function: callers must test it before calling, since invoking it throws
    // std::bad_function_call.
    return {};
}
std::function<QCoro::Task<bool>()> ChatContactActions::identityRetry(const std::string&) { return {}; }
std::optional<IdentityChangeCardPorts> ChatContactActions::identityCardPorts(
    const std::string&, std::function<ContactRenewalScene::Feedback()>, std::function<bool()>) {
    return std::nullopt;
}

QCoro::Task<std::optional<Message>> ChatConversationPort::quoteTarget(std::string, std::string) {
    co_return std::nullopt;
}
QCoro::Task<void> ChatConversationPort::sendReaction(std::string, std::string, std::optional<PrivateReactionChoice>,
                                                     AdmissionCheck) {
    throw StateError("No reaction channel");
    // Unreachable, but it makes this body a coroutine: the error is stored in the task and
    // rethrown when awaited. Without it the throw would leave the call itself.
    co_return;
}
QCoro::Task<std::optional<std::string>> ChatConversationPort::readTranslationSource(std::string) {
    co_return std::nullopt;
}
QCoro::Task<std::optional<std::optional<std::string>>> ChatConversationPort::changeTranslationSource(
    std::string, std::optional<std::string>) {
    // Leaves the outer optional empty, meaning dismissed. A set outer optional holding an empty
    // inner one would mean translation was switched off.
    co_return std::nullopt;
}

// The same answer as a declined question, so the caller's confirmed step does not run.
QCoro::Task<bool> ChatDialogs::confirm(QString, QString, QString) { co_return false; }
QCoro::Task<std::optional<ExpressMessage>> ChatDialogs::pickExpress(QString) { co_return std::nullopt; }
QCoro::Task<std::optional<std::pair<std::string, std::optional<SharedLocation>>>> ChatDialogs::meetingPoint(QString) {
    co_return std::nullopt;
}
QCoro::Task<std::optional<QString>> ChatDialogs::chooseTranslationSource(QStringList, std::optional<QString>) {
    co_return std::nullopt;
}

std::vector<QPropertyNotifier> ChatRecorderPort::watchRecorder(std::function<void()>) { return {}; }

}  // namespace ulvox

// PrivateTextSender: how the message service accepts a private text for a
// contact, stores it (one store at a time, in call order), enters it in the
// outbox and hands it to transmission; the minute outbox check that fails
// what outlived its lifetime or its retries; retries by the user and by the
// acknowledgement timer; failing a message; retaining a contact's unsent
// history; notification answers queued as control messages; and the
// heartbeats of the connection health check.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/messaging/private_outbox.h"

namespace ulvox {

class PrivateTexts;

// A private text's JSON string form (quotes and escapes included) may take
// at most this many UTF-8 bytes.
inline constexpr std::size_t kMaxPrivateTextJsonBytes = 12000;
// At most this many undelivered private messages to one contact are queued.
inline constexpr std::int64_t kMaxQueuedPrivateMessages = 100;

// A copy of the message with another status (and retry count).
Message withStatus(const Message& message, MessageStatus status, std::optional<std::int64_t> retryCount = std::nullopt);

// Whether the text's JSON string form fits kMaxPrivateTextJsonBytes.
bool privateTextFits(const std::string& text);

struct PrivateSendOptions {
    AdmissionCheck canAdmit;
    // A ready message used in place of building one.
    std::optional<Message> draft;
    std::optional<std::int64_t> express;
    bool isRetry = false;
    std::function<void()> onInternetSizeLimit;
    bool requestConversation = false;
    std::optional<TranslationRequest> translationRequest;
};

struct PrivateRetryOptions {
    bool resendExpired = false;
    bool userInitiated = false;
};

class PrivateTextSender {
public:
    static constexpr const char* kCouldNotPersist = "Could not persist outgoing message";
    static constexpr const char* kExpiredGesture = "Expired notification gesture";

    explicit PrivateTextSender(PrivateTexts& texts) : m_texts(texts) {}

    // The message after storing and its transmission (the stored failed
    // message at the queue limit), or none for a refused text. Store
    // refusals (VideoPreparationException, RestrictedLocationException,
    // MessageAdmissionCancelled) reach the caller.
    QCoro::Task<std::optional<Message>> sendMessage(std::string text, std::string peer, std::string peerName,
                                                    PrivateSendOptions options = {});
    // Stores an outgoing message after every earlier store; the 101st
    // queued message to a contact is stored as failed.
    QCoro::Task<Message> storeOutgoing(Message draft, AdmissionCheck canAdmit, bool isRetry, OutboxRestart facts = {});
    QCoro::Task<Message> failOutgoing(Message message);
    QCoro::Task<void> retryMessage(Message message, PrivateRetryOptions options = {});
    // The body of the outbox check; the service runs one at a time.
    QCoro::Task<void> checkOutbox();
    QCoro::Task<void> retainUnsentContactHistory(std::string peer, std::function<bool()> authorized);
    void retireProtectedSendAfterDrain(const std::string& uniqueId);
    QCoro::Task<void> queueNotification(Message message, AdmissionCheck canAdmit, ProtocolTime activityAt);
    QCoro::Task<void> sendHeartbeatMessage(std::string peer, std::string heartbeat);

    // Whether a text this device sent, not yet delivered, expired in the
    // deferred outbox; any other message is answered false without asking
    // the transport.
    QCoro::Task<bool> isDeferredTextExpired(Message message);

    bool outgoingMetadataPermitted(const Message& message) const;
    bool canExchangeTranslationPack(const std::string& peer) const;

private:
    // The rest of a store once its row's write is queued: the row id, and
    // the steps that could not run in the row's transaction.
    QCoro::Task<Message> finishStore(Message message, QCoro::Task<std::optional<std::int64_t>> saving,
                                     std::shared_ptr<const bool> full, bool together, bool isRetry,
                                     OutboxRestart facts);
    QCoro::Task<void> retryText(Message message, PrivateRetryOptions options, std::function<bool()> continuity);
    // Sends an expired deferred text again as a new message, with a new
    // unique id: the expired one can never travel again. The expired message
    // stays as it is; every unmet condition ends the resend silently.
    QCoro::Task<void> resendExpiredText(Message message, std::function<bool()> continuity);

    PrivateTexts& m_texts;
};

}  // namespace ulvox

// Outgoing private transmission.
#include "ulvoxen_app/messaging/private_transmission.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/json.h"
#include "ulvox_protocol/unicode_text.h"
#include "ulvox_transport/mesh/transmission_scheduler.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/legacy/encryption_lifecycle_service.h"
#include "ulvoxen_app/messaging/private_message_frame.h"
#include "ulvoxen_app/messaging/private_text_sender.h"
#include "ulvoxen_app/messaging/private_texts.h"
#include "ulvoxen_app/storage/history/message_rows.h"

namespace ulvox {

namespace {

bool isPlainPrivateText(const Message& message) {
    return (message.messageType == MessageType::text || message.messageType == MessageType::chat) && !message.sos &&
           !message.sosUpdate && !message.location && !message.arrival;
}

template <typename T>
std::optional<std::string> controlJson(const std::optional<T>& value) {
    if (!value) return std::nullopt;
    return toJsonText(value->toJson());
}

bool sameControlMessage(const Message& a, const Message& b) {
    const auto update = [](const Message& message) {
        return message.sosUpdate ? std::optional(std::pair(message.sosUpdate->reference, message.sosUpdate->status))
                                 : std::nullopt;
    };
    return a.fromDeviceId == b.fromDeviceId && a.toDeviceId == b.toDeviceId && a.message == b.message &&
           a.sos == b.sos && update(a) == update(b) && a.express == b.express &&
           controlJson(a.location) == controlJson(b.location) && controlJson(a.arrival) == controlJson(b.arrival);
}

}  // namespace

QCoro::Task<Message> PrivateTransmission::transmit(Message message, std::function<void()> onInternetSizeLimit) {
    if (m_texts.closed() || message.historyOnly) co_return message;
    auto continuity = m_texts.continuity().capture(message.toDeviceId);
    if (!continuity()) co_return message;
    auto lease = m_texts.service().work().beginAttempt(message.uniqueId, message.toDeviceId);
    // A transmission of this message runs already and goes on.
    if (!lease) co_return message;
    auto attempting = attempt(message, std::move(onInternetSizeLimit), std::move(continuity));
    auto result = co_await std::move(attempting);
    lease->end();
    co_return result;
}

QCoro::Task<Message> PrivateTransmission::attempt(Message message, std::function<void()> onInternetSizeLimit,
                                                  std::function<bool()> continuity) {
    const std::string peer = message.toDeviceId;
    std::exception_ptr failure;
    std::string failureText;
    bool expired = false;
    try {
        auto stores = m_texts.service().storeChain().drained();
        co_await stores;
        if (m_texts.continuity().hasMark(peer)) {
            auto reading = m_texts.repository().getMessageByUniqueId(message.uniqueId);
            const auto stored = co_await std::move(reading);
            if (!continuity() || !stored || stored->historyOnly) co_return stored.value_or(message);
        }
        auto& sender = m_texts.sender();
        if (!sender.outgoingMetadataPermitted(message) ||
            (message.translationRequest() && !sender.canExchangeTranslationPack(peer))) {
            auto failing = sender.failOutgoing(message);
            co_return co_await std::move(failing);
        }
        auto reading = m_texts.outbox().record(message.uniqueId);
        const auto record = co_await std::move(reading);
        const auto fingerprint = record ? record->consentedFingerprint() : std::nullopt;
        if (!m_texts.outbox().withinLifetime(message, record)) {
            auto failing = sender.failOutgoing(message);
            co_return co_await std::move(failing);
        }
        if (!continuity()) co_return message;
        const auto transport = m_texts.transport();
        if (fingerprint && !transport->hasConsentedTextSession(peer, *fingerprint)) co_return message;
        if (!(isPlainPrivateText(message) && transport->canQueuePrivateInternetText(peer))) {
            const auto& connections = m_texts.service().dependencies().connectionService;
            const auto endpoint = connections ? connections->getEndpointId(peer) : std::nullopt;
            if (!endpoint && !transport->canQueueSealed(peer)) co_return message;
            if (const auto& lifecycle = m_texts.service().dependencies().encryptionLifecycle) {
                auto readying = lifecycle->ensureEncryptionReady(peer);
                if (!co_await std::move(readying)) co_return message;
            }
        }

        // The "sent" mark of a row that is "pending" or "sent" leaves its
        // sync to the history's next synced commit (its delivered mark at
        // the latest). A kill loses nothing of it. A power cut before that
        // sync can only bring the row back to that earlier status, with its
        // earlier retry count, never without the writes before it: the
        // resumption for the contact sends such a row again, and the
        // recipient answers a copy it holds from its receipts, with no
        // second row and nothing new shown. A failed row retried here keeps
        // its mark synced: back at "failed" it would not be sent again.
        //
        // The text leaves while its mark commits: the mark's job is queued
        // by now, ahead of any receipt's, so the row passes through "sent"
        // before it can be marked delivered, and the screen hears "sent"
        // only once the mark has committed, as before. Waiting for it here
        // would hold the text back for a round trip to the storage worker.
        // A mark that fails leaves the text sent and its row retained for
        // a retry, which the recipient answers from its receipts.
        const bool resentIfUndone = message.status == MessageStatus::pending || message.status == MessageStatus::sent;
        auto marking = m_texts.repository().updateMessageStatus(message.uniqueId, MessageStatus::sent,
                                                                message.retryCount, resentIfUndone);
        const Message sent = withStatus(message, MessageStatus::sent);
        std::optional<std::chrono::microseconds> lifetime;
        // Whatever fails while the mark is on its way is held until it has
        // ended: the mark's own failure comes out first, as it did when the
        // mark went before everything else.
        std::exception_ptr beforeSend;
        std::exception_ptr sendFailure;
        try {
            m_texts.hooks().addPendingMessage(sent);
            if (transport->usesMeshDelivery(peer)) {
                auto depositing = m_texts.outbox().depositLifetime(message);
                lifetime = co_await std::move(depositing);
            }
            if (!continuity()) throw MessageAdmissionCancelled();
        } catch (...) {
            beforeSend = std::current_exception();
        }
        if (!beforeSend) {
            try {
                const MessageEnvelope envelope{MessageType::chat, message.toJson().asMap()};
                auto sending = fingerprint
                                   ? transport->sendConsentedText(peer, envelope, *fingerprint, lifetime)
                                   : transport->sendEnvelope(peer, envelope, lifetime, onInternetSizeLimit);
                co_await std::move(sending);
            } catch (...) {
                sendFailure = std::current_exception();
            }
        }
        std::exception_ptr markFailure;
        try {
            co_await std::move(marking);
        } catch (...) {
            markFailure = std::current_exception();
        }
        // Only the deposit this attempt placed goes; a live one stays.
        if (sendFailure && lifetime == std::chrono::microseconds(PrivateOutbox::kLifetime)) {
            auto releasing = m_texts.outbox().releaseFailedDeposit(message.uniqueId);
            co_await std::move(releasing);
        }
        if (markFailure) std::rethrow_exception(markFailure);
        if (beforeSend) std::rethrow_exception(beforeSend);
        if (sendFailure) std::rethrow_exception(sendFailure);
        auto rereading = m_texts.repository().getMessageByUniqueId(message.uniqueId);
        const auto stored = co_await std::move(rereading);
        const Message result = stored.value_or(sent);
        m_texts.service().notifyMessageUpdated(result);
        co_return result;
    } catch (const DeferredTextExpired&) {
        expired = true;
    } catch (const std::exception& error) {
        failure = std::current_exception();
        failureText = error.what();
    }
    if (expired) {
        auto failing = m_texts.sender().failOutgoing(message);
        co_return co_await std::move(failing);
    }
    auto retaining = retainForRetry(std::move(message), std::move(failureText));
    co_return co_await std::move(retaining);
}

QCoro::Task<Message> PrivateTransmission::retainForRetry(Message message, std::string failure) {
    m_texts.log(LogLevel::warning, "Message retained for retry: " + failure);
    Message kept = withStatus(message, MessageStatus::pending);
    try {
        auto marking = m_texts.repository().updateMessageStatus(message.uniqueId, MessageStatus::pending);
        co_await std::move(marking);
        // The peer's receipt may have come while the send failed: the row
        // then stays delivered or read, and so does what is shown.
        auto rereading = m_texts.repository().getMessageByUniqueId(message.uniqueId);
        auto stored = co_await std::move(rereading);
        if (stored) kept = std::move(*stored);
    } catch (const std::exception& error) {
        m_texts.log(LogLevel::warning, std::string("Message status not kept pending: ") + error.what());
    }
    m_texts.service().notifyMessageUpdated(kept);
    co_return kept;
}

void PrivateTransmission::checkControlForm(const Message& message, const PrivateControlOptions& options) const {
    bool fits = false;
    if (options.notification) {
        fits = !message.sos && !message.sosUpdate && !message.arrival && !message.location;
    } else if (options.sosUpdate) {
        fits = message.sosUpdate && !message.sos && !message.arrival && !message.express;
    } else if (options.sos) {
        fits = message.sos && !message.sosUpdate && !message.arrival;
    } else {
        fits = message.arrival && !message.sos && !message.sosUpdate;
    }
    const bool locationAllowed = options.sos || (options.sosUpdate && message.sosUpdate &&
                                                 message.sosUpdate->status == AuthorUpdateStatus::info);
    const bool valid = fits && !m_texts.closed() && message.sent && message.fromDeviceId == m_texts.ownDeviceId() &&
                       !message.toDeviceId.empty() && message.messageType == MessageType::text && message.message &&
                       !isBlankText(*message.message) && privateTextFits(*message.message) &&
                       (!message.location || locationAllowed);
    if (!valid) throw ArgumentError(kInvalidControl);
}

QCoro::Task<Message> PrivateTransmission::queueControl(Message message, PrivateControlOptions options) {
    checkControlForm(message, options);
    MessageRows rows(m_texts.database());
    auto reading = rows.readMessageByUniqueId(message.uniqueId);
    auto stored = co_await std::move(reading);
    if (options.sosUpdate) {
        auto originalReading = rows.readMessageByUniqueId(message.sosUpdate->reference);
        const auto original = co_await std::move(originalReading);
        const bool ended =
            original && original->sosFinalStatus && *original->sosFinalStatus != AuthorUpdateStatus::info;
        if (!original || !original->sos || !original->sent || original->fromDeviceId != message.fromDeviceId ||
            original->toDeviceId != message.toDeviceId || (ended && !stored)) {
            throw StateError(kSosUnavailable);
        }
    }
    if (!stored) {
        auto storing = m_texts.sender().storeOutgoing(message, options.canAdmit, true);
        co_await std::move(storing);
        auto rereading = rows.readMessageByUniqueId(message.uniqueId);
        stored = co_await std::move(rereading);
        if (!stored) throw StateError(kAdmissionDisappeared);
    }
    if (!sameControlMessage(*stored, message)) throw StateError(kConflictingControl);
    if (stored->status == MessageStatus::failed && !options.retryFailed) throw StateError(kControlNotQueued);
    if (options.notification) {
        auto recording = m_texts.transport()->recordLocalMessage(message.toDeviceId, options.activityAt);
        co_await std::move(recording);
    }
    m_texts.service().notifyMessageUpdated(*stored);
    const bool delivered =
        stored->isDelivered || stored->status == MessageStatus::delivered || stored->status == MessageStatus::read;
    if (!delivered && stored->status != MessageStatus::failed) {
        // Owned by the service, so closing waits for it; it never raises.
        auto send = [this, queued = *stored]() { return transmit(queued); };
        static_cast<void>(m_texts.service().ownIncoming(std::move(send)));
    }
    co_return *stored;
}

QCoro::Task<void> PrivateTransmission::resumeAfterSessionLoss(std::string peer, bool consentOnly) {
    try {
        auto attempts = m_texts.service().work().waitForAttempts();
        co_await std::move(attempts);
        if (m_texts.closed()) co_return;
        auto resuming = resumePendingMessages(peer, consentOnly, consentOnly);
        co_await std::move(resuming);
    } catch (const std::exception& error) {
        m_texts.log(LogLevel::warning,
                    std::string("Messages retained after session recovery failure: ") + error.what());
    }
}

QCoro::Task<void> PrivateTransmission::resumePendingMessages(std::string peer, bool consentOnly, bool pendingOnly) {
    auto listing = MessageRows(m_texts.database()).getPendingMessages(m_texts.ownDeviceId(), peer);
    auto pending = co_await std::move(listing);
    std::vector<std::pair<int, Message>> ranked;
    ranked.reserve(pending.size());
    for (auto& message : pending) {
        const ValueMap envelope{{Value("payload"), message.toJson()}};
        ranked.emplace_back(transmissionPriorityRank(applicationTransmissionPriority(envelope)), std::move(message));
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [rank, message] : ranked) {
        if (m_texts.closed()) co_return;
        if (pendingOnly && message.status != MessageStatus::pending) continue;
        if (consentOnly) {
            auto reading = m_texts.outbox().record(message.uniqueId);
            const auto record = co_await std::move(reading);
            if (!record || !record->consentedFingerprint()) continue;
        }
        if (m_texts.transport()->isSecureReady(peer)) ++message.retryCount;
        auto transmitting = transmit(std::move(message));
        co_await std::move(transmitting);
    }
    if (consentOnly || m_texts.closed()) co_return;
    auto files = m_texts.hooks().resumeFileTransfers(peer);
    co_await std::move(files);
}

}  // namespace ulvox

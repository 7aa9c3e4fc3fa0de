// Sending private texts and the outbox.
#include "ulvoxen_app/messaging/private_text_sender.h"

#include <memory>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"

#include "ulvox_protocol/json.h"
#include "ulvox_protocol/unicode_text.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/errors/app_error.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/messaging/message_service_ports.h"
#include "ulvoxen_app/messaging/message_work_tracker.h"
#include "ulvoxen_app/messaging/private_message_frame.h"
#include "ulvoxen_app/messaging/private_texts.h"
#include "ulvoxen_app/messaging/private_transmission.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/history/private_reactions.h"

namespace ulvox {

// Changes a copy and leaves the argument alone. failOutgoing falls back on it when no stored row
// can be read, and retryText uses it to turn a failed message into a pending draft with retry
// count 0.
Message withStatus(const Message& message, MessageStatus status, std::optional<std::int64_t> retryCount) {
    MessageChanges changes;
    changes.status = status;
    changes.retryCount = retryCount;
    return message.copyWith(changes);
}

namespace {

// The end of a store whose outcome, failure included, reaches its caller.
QCoro::Task<void> storeEnded(SharedResult<Message> store) {
    try {
        co_await store;
    } catch (const std::exception&) {
        // storeOutgoing's caller receives it.
    }
}

// Whether the message's own row is one of those its contact's cap counts
// (MessageRows::queuedMessageCountInJob): a new row of it adds one.
bool countsAgainstCap(const Message& message, const std::string& own) {
    // Must agree with the query behind queuedMessageCountInJob, or the total for a new row would
    // be off by one. A pending, undelivered draft from `own` adds one; a draft already marked
    // failed adds none.
    const bool queuedStatus = message.status == MessageStatus::pending || message.status == MessageStatus::sent ||
                              message.status == MessageStatus::relayed;
    return queuedStatus && !message.isDelivered && message.fromDeviceId == own;
}

}  // namespace

// Measures the encoded form, not the typed one. The two enclosing quotes count, so 11998 plain
// ASCII letters make exactly 12000 bytes and fit, while 11999 do not. A quotation mark inside the
// text takes two bytes once escaped.
bool privateTextFits(const std::string& text) { return toJsonText(Value(text)).size() <= kMaxPrivateTextJsonBytes; }

// Runs in a fixed order: refuse, build or take the message, capture an offer, store, notify,
// complete the offer, transmit. An empty result means nothing was stored; a message with status
// failed means it was stored but not transmitted.
QCoro::Task<std::optional<Message>> PrivateTextSender::sendMessage(std::string text, std::string peer,
                                                                   std::string peerName, PrivateSendOptions options) {
    // With a draft, `text` serves only for this test, and the body that is stored is the draft's
    // own. Callers that pass a draft therefore pass its message text as well.
    if (m_texts.closed() || peer.empty() || isBlankText(text) || !privateTextFits(text)) co_return std::nullopt;
    Message message;
    // The draft is taken as it stands, unique id included, which lets a retry keep its identity.
    // `options.express` is not read on this path.
    if (options.draft) {
        message = *options.draft;
    } else {
        message.sent = true;
        message.fromDeviceId = m_texts.ownDeviceId();
        message.fromDisplayName = m_texts.collaborators().ownDisplayName();
        message.toDeviceId = peer;
        message.toDisplayName = peerName;
        message.message = text;
        message.dateTime = m_texts.collaborators().wallNow();
        message.status = MessageStatus::pending;
        message.retryCount = 0;
        message.requestedTranslation = options.translationRequest;
        message.express = options.express;
        message = Message::create(std::move(message));
    }
    // A reply is refused before anything is stored unless it is ordinary text and its reference
    // parses against the message's own id.
    if (message.replyTo &&
        (!message.hasOrdinaryText() || !parseReplyTo(message.replyTo, message.uniqueId).has_value())) {
        co_return std::nullopt;
    }
    // storeOutgoing decides from the message, not from the options, whether the translation check
    // applies. A request that did not come through unchanged in the message must therefore stop
    // here.
    if (options.translationRequest && message.translationRequest() != options.translationRequest) {
        co_return std::nullopt;
    }
    std::optional<TextConversationOffer> offer;
    // Only the first send of an ordinary text, neither express nor carrying a translation request,
    // can capture an offer. It is captured before the store because its fingerprint goes into the
    // outbox facts written along with the row.
    if (options.requestConversation && !options.isRetry && message.hasOrdinaryText() && !message.express &&
        !message.translationRequest()) {
        offer = m_texts.hooks().conversationOffers->captureConversationOffer(peer);
    }
    OutboxRestart facts;
    if (offer) facts.consentedFingerprint = offer->fingerprint;
    auto storing = storeOutgoing(std::move(message), options.canAdmit, options.isRetry, facts);
    Message stored = co_await std::move(storing);
    // The contact's queue was full. Listeners and the caller get the failed message, and the steps
    // below are skipped: no contact activity, no completion of the offer, no transmission.
    if (stored.status == MessageStatus::failed) {
        m_texts.service().notifyMessageUpdated(stored);
        co_return stored;
    }
    if (!options.isRetry) {
        // The text is already stored at this point, so a failure to record the activity is only
        // logged and must not keep the text from being transmitted.
        try {
            auto recording = m_texts.transport()->recordLocalMessage(peer, std::nullopt);
            co_await std::move(recording);
        } catch (const std::exception& error) {
            m_texts.log(LogLevel::warning, std::string("Contact activity not recorded: ") + error.what());
        }
    }
    // The service may have closed during the waits above. The text stays in the history and is
    // returned without a notification or a transmission.
    if (m_texts.closed()) co_return stored;
    m_texts.service().notifyMessageUpdated(stored);
    // Completion comes after the store and before transmission. If it throws, the exception
    // reaches the caller while the text remains stored.
    if (offer && offer->complete) {
        auto completing = offer->complete();
        co_await std::move(completing);
    }
    auto transmitting = m_texts.transmission().transmit(std::move(stored), std::move(options.onInternetSizeLimit));
    co_return co_await std::move(transmitting);
}

// Works in two stages. The turn in the store chain checks the draft and starts the write, then
// yields a shared result; the caller waits for that result separately. Refusals are thrown out of
// the turn and reach the caller through the first wait.
QCoro::Task<Message> PrivateTextSender::storeOutgoing(Message draft, AdmissionCheck canAdmit, bool isRetry,
                                                      OutboxRestart facts) {
    // Captured at the call, not when the turn comes, so the check also covers the time the draft
    // spends waiting in the chain.
    auto continuity = m_texts.continuity().capture(draft.toDeviceId);
    // The captures live in the closure, not in the coroutine's frame, so the closure has to
    // outlive each suspension of the turn. It is mutable because the draft is moved out of it
    // below.
    auto store = [this, draft = std::move(draft), canAdmit = std::move(canAdmit), isRetry, facts,
                  continuity]() mutable -> QCoro::Task<SharedResult<Message>> {
        // Tested inside the turn, so the contact restriction that counts is the one in force when
        // the store runs, not when the send was asked for.
        if (facts.preparedVideoSafe == false && m_texts.collaborators().contactsRestricted()) {
            throw VideoPreparationException();
        }
        if (!outgoingMetadataPermitted(draft)) throw RestrictedLocationException();
        // Joins the contact's continuity with the caller's own check. It is asked once here and
        // also handed to saveMessage as part of `saveCheck`, since the answer can change between
        // the two.
        const AdmissionCheck admission = [continuity, canAdmit] { return continuity() && admits(canAdmit); };
        if (!admission()) throw MessageAdmissionCancelled();
        AdmissionCheck saveCheck = admission;
        // A text with a translation request must also still be allowed to exchange the pack when
        // its row is saved. This extra condition is only in `saveCheck`, not in the test above.
        if (draft.translationRequest()) {
            saveCheck = [this, admission, peer = draft.toDeviceId] {
                return admission() && canExchangeTranslationPack(peer);
            };
        }
        // The contact's queue is counted and the outbox record written in the
        // row's own transaction: a stored text never lacks its record, and
        // the two cost one commit. The count comes before a new row is
        // written, so a text refused at the cap is stored failed at once,
        // never pending first; a stored row sent again is counted with it.
        auto full = std::make_shared<bool>(false);
        // The outbox record can join the row's transaction only if the repository writes to this
        // same database. Otherwise finishStore restarts the outbox after the row is saved.
        const bool together = m_texts.repository().storesIn(m_texts.database());
        // Left empty for a retry, because retryText has already restarted the outbox record before
        // it sends again.
        auto restarting = isRetry || !together ? std::function<void(SqlDatabase&)>()
                                               : m_texts.outbox().restartInJob(draft.uniqueId, facts);
        // Example: with 100 texts queued, a new one makes 101, which is over 100, so it is stored
        // failed; with 99 queued it makes 100 and passes. A stored row sent again has `newRow`
        // false and adds nothing, so it still passes at 100.
        auto atCap = [full, own = m_texts.ownDeviceId(), peer = draft.toDeviceId,
                      counted = countsAgainstCap(draft, m_texts.ownDeviceId())](
                         SqlDatabase& database, bool newRow) -> std::optional<MessageStatus> {
            const std::int64_t queued =
                MessageRows::queuedMessageCountInJob(database, own, peer) + (newRow && counted ? 1 : 0);
            *full = queued > kMaxQueuedPrivateMessages;
            return *full ? std::optional(MessageStatus::failed) : std::nullopt;
        };
        // Reads the flag that `atCap` sets, so it depends on `atCap` having run first in the same
        // transaction. A text refused at the cap gets no outbox record.
        auto alongside = [full, restarting = std::move(restarting)](SqlDatabase& database) {
            if (!*full && restarting) restarting(database);
        };
        // The row's write is queued by the time saveMessage first waits.
        auto saving =
            m_texts.repository().saveMessage(draft, saveCheck, std::nullopt, std::move(alongside), std::move(atCap));
        // A shared result, because its outcome is awaited in more than one place: by the caller
        // and by either the turn itself or the work tracker.
        auto finishing = SharedResult<Message>::fromTask(
            finishStore(std::move(draft), std::move(saving), std::move(full), together, isRetry, facts));
        // With every step in the row's transaction, the chain's turn ends
        // here: the texts queued together then commit together, in the
        // chain's order (DatabaseService::runTogether), and each caller is
        // answered once its own commit is durable. The steps apart keep the
        // turn until they are done.
        if (!together) {
            co_await finishing;
        } else {
            // Closing waits for the commit, as it waits for the chain.
            m_texts.service().work().trackStatusWrite(storeEnded(finishing));
        }
        co_return finishing;
    };
    auto queued = m_texts.service().storeChain().run(std::move(store));
    // The first wait ends with the turn in the chain, the second with this message's own store.
    // When the steps share a transaction, a failed write surfaces only at the second.
    const SharedResult<Message> finishing = co_await queued;
    Message stored = co_await finishing;
    co_return stored;
}

// Receives the save already started and completes the message with what only the finished save can
// tell: the row id and whether the cap was hit.
QCoro::Task<Message> PrivateTextSender::finishStore(Message message, QCoro::Task<std::optional<std::int64_t>> saving,
                                                    std::shared_ptr<const bool> full, bool together, bool isRetry,
                                                    OutboxRestart facts) {
    const auto rowId = co_await std::move(saving);
    // No row id means that no row was written. Throwing keeps sendMessage from announcing or
    // transmitting a text that the history does not hold.
    if (!rowId) throw StateError(kCouldNotPersist);
    message.id = *rowId;
    // The flag is meaningful only after the save above has ended. The row was given its failed
    // status inside the transaction, so this copy has to be brought into line with it.
    if (*full) {
        message.status = MessageStatus::failed;
    } else if (!isRetry && !together) {
        auto restartingApart = m_texts.outbox().restart(message.uniqueId, facts);
        co_await std::move(restartingApart);
    }
    co_return message;
}

// Writes the status, then reads the row back so that listeners get the message as stored, not the
// caller's possibly older copy. If the row is gone, the caller's copy marked failed is used.
// Closing suppresses the notification but not the write.
QCoro::Task<Message> PrivateTextSender::failOutgoing(Message message) {
    auto failing = m_texts.repository().updateMessageStatus(message.uniqueId, MessageStatus::failed);
    co_await std::move(failing);
    auto reading = m_texts.repository().getMessageByUniqueId(message.uniqueId);
    auto stored = co_await std::move(reading);
    Message failed = stored ? *stored : withStatus(message, MessageStatus::failed);
    if (!m_texts.closed()) m_texts.service().notifyMessageUpdated(failed);
    co_return failed;
}

// A location passes freely in an SOS message or in an SOS update with status info. Any other
// location passes only while contacts are not restricted: a plain text with a location under the
// restriction gives false, and storeOutgoing then throws RestrictedLocationException.
bool PrivateTextSender::outgoingMetadataPermitted(const Message& message) const {
    if (!message.location || message.sos) return true;
    if (message.sosUpdate && message.sosUpdate->status == AuthorUpdateStatus::info) return true;
    return !m_texts.collaborators().contactsRestricted();
}

// Asks afresh at each call instead of keeping an answer, because storeOutgoing puts it into the
// check made at saving time, when the permission may have changed.
bool PrivateTextSender::canExchangeTranslationPack(const std::string& peer) const {
    return !m_texts.closed() && m_texts.collaborators().canCommunicate() && m_texts.hooks().filePeerPermitted(peer);
}

// Works through a list read once at the start. Messages the outbox still permits are left
// untouched and are not transmitted here; the others are failed one by one. Closing is tested
// before each message, so a long list does not hold up the end.
QCoro::Task<void> PrivateTextSender::checkOutbox() {
    auto listing = MessageHistory(m_texts.database()).pendingPrivateMessages(m_texts.ownDeviceId());
    const auto pending = co_await std::move(listing);
    for (const auto& message : pending) {
        if (m_texts.closed()) co_return;
        auto permitting = m_texts.outbox().permits(message);
        if (co_await std::move(permitting)) continue;
        auto failing = failOutgoing(message);
        co_await std::move(failing);
    }
    if (m_texts.closed()) co_return;
    // Comes after the failures, so messages past their limits are marked before file transfers
    // resume. No peer is named, so the request is not tied to one contact.
    auto resuming = m_texts.hooks().resumeFileTransfers(std::nullopt);
    co_await std::move(resuming);
}

// Sorts a retry into one of three paths: files, texts the user retries, and automatic retries.
// Exceptions derived from std::exception end here as a log entry, so the caller cannot tell a
// failed retry from one that was dropped. Continuity is asked again after waits, because the
// contact's state may change during them.
QCoro::Task<void> PrivateTextSender::retryMessage(Message message, PrivateRetryOptions options) {
    try {
        const auto continuity = m_texts.continuity().capture(message.toDeviceId);
        if (message.historyOnly || !continuity()) co_return;
        // The message passed in may be older than its row. For a contact with a mark the row is
        // read again, since it may have become history-only in the meantime.
        if (m_texts.continuity().hasMark(message.toDeviceId)) {
            auto reading = m_texts.repository().getMessageByUniqueId(message.uniqueId);
            const auto stored = co_await std::move(reading);
            if (stored && stored->historyOnly) co_return;
        }
        if (!continuity()) co_return;
        if (message.messageType == MessageType::file) {
            bool expired = false;
            // Only a retry by the user asks about expiry and can lead to a resend as a new file.
            // An automatic retry goes straight to another attempt at the same one.
            if (options.userInitiated) {
                auto asking = m_texts.transport()->isDeferredFileExpired(message.uniqueId);
                expired = co_await std::move(asking);
            }
            if (!continuity()) co_return;
            auto retrying = expired ? m_texts.hooks().resendExpiredFile(message)
                                    : m_texts.hooks().attemptPortableFile(message, options.userInitiated);
            co_await std::move(retrying);
        } else if (options.userInitiated) {
            auto retrying = retryText(std::move(message), options, continuity);
            co_await std::move(retrying);
        } else {
            // An automatic retry goes directly to transmission and bypasses sendMessage, so
            // nothing here renews the outbox record, the retry count or the status.
            auto transmitting = m_texts.transmission().transmit(std::move(message));
            co_await std::move(transmitting);
        }
    } catch (const std::exception& error) {
        m_texts.log(LogLevel::warning, std::string("Attachment retained after retry failure: ") + error.what());
    }
}

// Resets the stored state of the message step by step, then sends it through sendMessage under its
// old unique id. A break in continuity between steps stops the retry where it is, and the steps
// already done stay done.
QCoro::Task<void> PrivateTextSender::retryText(Message message, PrivateRetryOptions options,
                                               std::function<bool()> continuity) {
    if (options.resendExpired) {
        auto resending = resendExpiredText(std::move(message), std::move(continuity));
        co_await std::move(resending);
        co_return;
    }
    auto asking = m_texts.transport()->isDeferredTextExpired(message.uniqueId);
    // An expired text cannot be revived under its own id, so without `resendExpired` the retry
    // ends here and leaves the row as it was.
    if (co_await std::move(asking)) co_return;
    if (!continuity()) co_return;
    // The outbox record is renewed before the row turns pending again. In the other order, a
    // checkOutbox running between the two steps could find the row pending with its limits already
    // passed and fail it.
    auto restarting = m_texts.outbox().restart(message.uniqueId);
    co_await std::move(restarting);
    if (!continuity()) co_return;
    auto counting = MessageRows(m_texts.database()).updateRetryCount(message.uniqueId, 0);
    co_await std::move(counting);
    if (!continuity()) co_return;
    auto marking = m_texts.repository().updateMessageStatus(message.uniqueId, MessageStatus::pending);
    co_await std::move(marking);
    if (!continuity()) co_return;
    PrivateSendOptions resend;
    resend.draft = withStatus(message, MessageStatus::pending, 0);
    // Tells storeOutgoing to leave the outbox record alone, as it was restarted above, and keeps
    // sendMessage from recording contact activity or capturing an offer.
    resend.isRetry = true;
    // storeOutgoing captures a continuity of its own, but only from that moment on. Passing this
    // one along also covers the time since the retry began.
    resend.canAdmit = continuity;
    const std::string text = message.message.value_or(std::string());
    auto sending = sendMessage(text, message.toDeviceId, message.toDisplayName, std::move(resend));
    co_await std::move(sending);
}

QCoro::Task<bool> PrivateTextSender::isDeferredTextExpired(Message message) {
    // Chat messages never go deferred under their own id, so only texts ask.
    const bool delivered =
        message.isDelivered || message.status == MessageStatus::delivered || message.status == MessageStatus::read;
    // Delivery may show in the flag or in the status, so both are consulted before the transport
    // is asked.
    if (message.messageType != MessageType::text || !message.sent || delivered) co_return false;
    auto asking = m_texts.transport()->isDeferredTextExpired(message.uniqueId);
    co_return co_await std::move(asking);
}

// Decides by the stored row, and the message passed in serves only for comparison. The new text
// then goes through sendMessage like a first send.
QCoro::Task<void> PrivateTextSender::resendExpiredText(Message message, std::function<bool()> continuity) {
    auto reading = m_texts.repository().getMessageByUniqueId(message.uniqueId);
    const auto stored = co_await std::move(reading);
    const auto delivered = [](const Message& m) {
        return m.isDelivered || m.status == MessageStatus::delivered || m.status == MessageStatus::read;
    };
    // The row must still exist, be sent by this device, be undelivered, and have the same
    // recipient and body as the message to be resent. This way a row that changed since the caller
    // read it is not sent.
    if (!stored || stored->historyOnly || !continuity() || !stored->sent || delivered(*stored) ||
        stored->fromDeviceId != m_texts.ownDeviceId() || stored->toDeviceId != message.toDeviceId ||
        stored->message != message.message) {
        co_return;
    }
    // Expiry is confirmed for the stored row before a copy is made. A text that has not expired
    // could still arrive under its old id, and a resend would then deliver it twice.
    auto asking = isDeferredTextExpired(*stored);
    if (!co_await std::move(asking)) co_return;
    std::optional<Message> target;
    // The quoted message is looked up again for the new text. If it is no longer found, the text
    // goes out without a reply reference instead of being dropped.
    if (stored->replyTo) {
        auto quoting = PrivateReactions(m_texts.database())
                           .getPrivateQuoteTarget(*stored->replyTo, stored->fromDeviceId, stored->toDeviceId);
        target = co_await std::move(quoting);
    }
    if (!continuity()) co_return;
    Message draft;
    // Time and display name are taken afresh, while the recipient, body, translation request and
    // express value come from the stored row.
    draft.dateTime = m_texts.collaborators().wallNow();
    draft.fromDeviceId = stored->fromDeviceId;
    draft.fromDisplayName = m_texts.collaborators().ownDisplayName();
    draft.sent = true;
    draft.toDeviceId = stored->toDeviceId;
    draft.toDisplayName = stored->toDisplayName;
    draft.message = stored->message;
    if (target) draft.replyTo = target->uniqueId;
    draft.requestedTranslation = stored->requestedTranslation;
    draft.express = stored->express;
    draft.status = MessageStatus::pending;
    draft.retryCount = 0;
    // `isRetry` stays false, so the new message gets an outbox record of its own and counts as a
    // new row against the contact's cap.
    PrivateSendOptions resend;
    resend.draft = Message::create(std::move(draft));
    resend.canAdmit = continuity;
    auto sending = sendMessage(stored->message.value_or(std::string()), stored->toDeviceId, stored->toDisplayName,
                               std::move(resend));
    co_await std::move(sending);
}

// The order matters: first the peer's file history is retired, then running attempts are waited
// for, and only then is the history changed. An attempt still under way could otherwise work on
// rows while they are being retained.
QCoro::Task<void> PrivateTextSender::retainUnsentContactHistory(std::string peer, std::function<bool()> authorized) {
    const std::string own = m_texts.ownDeviceId();
    // The device id is remembered at the start, so a change of identity during the waits cancels
    // the work. An empty `authorized` counts as consent.
    const AdmissionCheck current = [this, own, authorized] {
        return !m_texts.closed() && m_texts.ownDeviceId() == own && (!authorized || authorized());
    };
    auto retiring = m_texts.service().fileHistoryGate().retirePeer(peer);
    co_await std::move(retiring);
    auto attempts = m_texts.service().work().waitForAttempts(peer);
    co_await std::move(attempts);
    // Runs as a turn of the store chain, so stores queued earlier take their turn first. `current`
    // is tested when the turn begins and handed on to the repository; if it fails at the start,
    // the caller receives MessageAdmissionCancelled.
    auto retain = [this, own, peer, current]() -> QCoro::Task<void> {
        if (!current()) throw MessageAdmissionCancelled();
        auto retaining = m_texts.repository().retainUnsentContactHistory(own, peer, current);
        co_await std::move(retaining);
    };
    auto queued = m_texts.service().storeChain().run(std::move(retain));
    co_await queued;
}

// Returns at once and leaves the waiting to a task owned by the service. The handle on the attempt
// is taken before that task is started, and failures of the task are logged because no caller
// waits for it.
void PrivateTextSender::retireProtectedSendAfterDrain(const std::string& uniqueId) {
    auto done = m_texts.service().work().attemptDone(uniqueId);
    auto retire = [this, uniqueId, done]() -> QCoro::Task<void> {
        try {
            co_await done;
            auto retiring = m_texts.transport()->retireOutgoingProtectedFile(uniqueId);
            co_await std::move(retiring);
        } catch (const std::exception& error) {
            m_texts.log(LogLevel::warning, std::string("Protected file not retired: ") + error.what());
        }
    };
    const auto running = m_texts.service().ownIncoming(std::move(retire));
    // A result that has already failed here means the service did not take the task on, so the
    // catch inside it never ran and the failure is logged separately.
    if (running.isFailed()) m_texts.log(LogLevel::warning, "Protected file not retired: Messaging is closed");
}

QCoro::Task<void> PrivateTextSender::queueNotification(Message message, AdmissionCheck canAdmit,
                                                       ProtocolTime activityAt) {
    const auto now = m_texts.outbox().now();
    // The gesture's time must equal the message's own, must not lie in the future and must be
    // younger than the outbox lifetime. A gesture made right now passes; one exactly as old as the
    // lifetime is refused. The exception comes before anything is queued.
    if (message.dateTime != activityAt || activityAt > now || now - activityAt >= PrivateOutbox::kLifetime) {
        throw ArgumentError(kExpiredGesture);
    }
    PrivateControlOptions control;
    control.activityAt = activityAt;
    control.canAdmit = std::move(canAdmit);
    control.notification = true;
    auto queueing = m_texts.transmission().queueControl(std::move(message), std::move(control));
    co_await std::move(queueing);
}

// Goes straight to the peer's endpoint, with no row and no outbox record. A missing connection
// service, endpoint or key, or a malformed heartbeat, ends it silently, and nothing is sent later
// in its place.
QCoro::Task<void> PrivateTextSender::sendHeartbeatMessage(std::string peer, std::string heartbeat) {
    const auto& dependencies = m_texts.service().dependencies();
    try {
        if (!dependencies.connectionService) co_return;
        const auto endpoint = dependencies.connectionService->getEndpointId(peer);
        if (!endpoint) co_return;
        const auto transport = m_texts.transport();
        // Either a shared key or a ready secure session is enough; with neither, no heartbeat
        // leaves the device.
        const bool legacyKey = dependencies.encryption && dependencies.encryption->hasSharedKey(peer);
        if (!legacyKey && !transport->isSecureReady(peer)) co_return;
        // Exactly one colon is required. "ping:17" splits into kind "ping" and timestamp "17",
        // while "ping" and "ping:1:7" are dropped.
        const auto colon = heartbeat.find(':');
        if (colon == std::string::npos || heartbeat.find(':', colon + 1) != std::string::npos) co_return;
        std::string kind = heartbeat.substr(0, colon);
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF, which a plain char may hold.
        for (auto& letter : kind) letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
        MessageEnvelope envelope;
        // Only "ping", in upper or lower case, becomes a ping; any other kind before the colon is
        // sent as a pong.
        envelope.type = kind == "ping" ? MessageType::ping : MessageType::pong;
        envelope.payload = ValueMap{{Value("timestamp"), Value(heartbeat.substr(colon + 1))}};
        const std::string text = transport->encodeEnvelope(peer, envelope);
        auto sending = transport->sendBytes(*endpoint, Bytes(text.begin(), text.end()));
        co_await std::move(sending);
    } catch (const std::exception& error) {
        // The exception stops here whether or not a handler is present, so the caller's health
        // check goes on after a failed heartbeat. Without a handler the failure leaves no trace.
        if (dependencies.errorHandler) {
            dependencies.errorHandler->handleError(
                AppError(ErrorCategory::network, "Failed to send heartbeat message to " + peer + ": " + error.what(),
                         ErrorSeverity::medium,
                         AppErrorDetails{.context = ValueMap{{Value("deviceId"), Value(peer)},
                                                             {Value("originalMessage"), Value(heartbeat)}}}));
        }
    }
}

}  // namespace ulvox

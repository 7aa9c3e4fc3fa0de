// The acknowledgement service: pending messages and their retries, received
// acknowledgements, relay acceptances, and this device's own receipts.
#include "ulvoxen_app/messaging/private_ack_service.h"

#include <utility>
#include <variant>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/ordered_turn.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/errors/app_error.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/kernel/logging/graph_log.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/messaging/ack_application.h"
#include "ulvoxen_app/messaging/incoming_message_check.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/messaging/receipt_outbox.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/message_rows.h"

namespace ulvox {

namespace {

// Tracks sent messages until a receipt, a time limit or the retry limit removes them, and queues
// the receipts this device owes to others. A periodic timer drives both sides: it fails or retries
// pending messages and flushes the receipt queue. A received acknowledgement runs through
// processAck, processDecryptedAck and applyAck, which writes the history first and only then
// publishes the status and drops the pending entry. The device's own receipts go through sendAck
// into a queue built on first use, which calls back into the service to accept, route and send
// each one.
bool isContactCard(const Message& message) {
    return message.messageType == MessageType::contactCard || message.contactCard.has_value();
}

bool isFile(const Message& message) { return message.messageType == MessageType::file; }

}  // namespace

// Keeps a bounded set of messages, evicting by first arrival and not by last use. A known id
// returns before m_order is touched, so each id stands in the order once and both containers keep
// the same ids. With kRecentLimit entries held, one more new id pushes out the one that came
// first.
void PrivateAckService::RecentMessages::put(const Message& message) {
    // A message seen before keeps its place.
    if (!m_messages.insert_or_assign(message.uniqueId, message).second) return;
    m_order.push_back(message.uniqueId);
    if (m_order.size() <= kRecentLimit) return;
    m_messages.erase(m_order.front());
    m_order.pop_front();
}

std::optional<Message> PrivateAckService::RecentMessages::find(const std::string& uniqueId) const {
    const auto found = m_messages.find(uniqueId);
    if (found == m_messages.end()) return std::nullopt;
    return found->second;
}

PrivateAckService::PrivateAckService(AppServices& services, TimerFactory& timers, AckTransportEntries transport,
                                     ProtocolClockFunction wallClock)
    : AppComponent(services),
      m_timers(timers),
      m_transport(std::move(transport)),
      m_wallClock(std::move(wallClock)),
      m_streams(std::make_shared<AckServiceStreams>()),
      m_tasks(kClosed) {
    m_transport.fillDefaults();
    // An empty clock function is replaced here, so the other methods call m_wallClock without a
    // check.
    if (!m_wallClock) m_wallClock = &ProtocolClock::systemWallClock;
}

PrivateAckService::~PrivateAckService() = default;

void PrivateAckService::log(LogLevel level, const std::string& text) const { logInGraph(services(), level, text); }

std::shared_ptr<DatabaseService> PrivateAckService::database() const {
    return services().contains<DatabaseService>() ? services().read<DatabaseService>() : nullptr;
}

// A missing login and an empty user id both give nullopt, so callers have one test for "no own
// device" and never compare addresses with an empty id.
std::optional<std::string> PrivateAckService::ownDeviceId() const {
    if (!services().contains<LoginController>()) return std::nullopt;
    std::string id = services().read<LoginController>()->userId.value().toStdString();
    if (id.empty()) return std::nullopt;
    return id;
}

bool PrivateAckService::blacklisted(const std::string& peer) const {
    return services().contains<BlacklistService>() && services().read<BlacklistService>()->isBlacklisted(peer);
}

void PrivateAckService::onInit() {
    m_retryTimer = m_timers.createPeriodic(kRetryPeriod);
    // The service is the context object of the connection, so the slot cannot run once the service
    // is destroyed.
    QObject::connect(m_retryTimer.get(), &Timer::fired, this, [this] {
        if (isClosed()) return;
        checkPendingMessages();
        startFlush();
    });
    m_retryTimer->start();
    if (services().contains<ConnectionService>()) {
        m_connections =
            QObject::connect(services().read<ConnectionService>().get(), &ConnectionService::connectionEvent, this,
                             [this](const ConnectionEvent& event) {
                                 // Receipts that could not go out earlier get a new chance as soon
                                 // as a device is ready, without waiting for the next timer tick.
                                 if (!isClosed() && std::holds_alternative<DeviceReady>(event)) {
                                     startFlush();
                                 }
                             });
    }
    log(LogLevel::info, "Acknowledgement service started");
    startFlush();
}

// The order matters. The timer goes and the lifecycle closes first, so no new flush gets past its
// isClosed check. The queue closes next, then the tasks that may still be inside one of its
// flushes are awaited. The streams end last, so a status published by work finishing meanwhile
// still reaches its listeners. A second call returns at once and does not wait for the first.
QCoro::Task<void> PrivateAckService::onClose() {
    if (isClosed()) co_return;
    m_retryTimer.reset();
    closeLifecycle();
    QObject::disconnect(m_connections);
    // Closing never builds the queue.
    if (m_receiptOutbox) {
        auto closing = m_receiptOutbox->close();
        co_await std::move(closing);
    }
    auto tasks = m_tasks.close();
    co_await std::move(tasks);
    m_streamsClosed = true;
    m_streams->disconnect();
}

void PrivateAckService::publishStatus(const Message& message) {
    if (!m_streamsClosed) Q_EMIT m_streams->messageStatusUpdates(message);
}

// Both maps go together; a first-send time left behind would be picked up by try_emplace if the
// same id were added again.
void PrivateAckService::forgetPending(const std::string& uniqueId) {
    m_pending.erase(uniqueId);
    m_firstSent.erase(uniqueId);
}

// --- Sent messages -------------------------------------------------------------

void PrivateAckService::addPendingMessage(const Message& message, bool retryAutomatically) {
    if (message.uniqueId.empty() || message.historyOnly) return;
    if (services().contains<DeliveryDiagnostics>()) {
        services().read<DeliveryDiagnostics>()->beginDelivery(message.uniqueId);
    }
    // A message added again replaces its stored copy, retry count included, but try_emplace keeps
    // the first-send time. Resending therefore does not extend the lifetime. Without automatic
    // retry the message is only remembered as recent and is never failed or retried by the timer.
    if (retryAutomatically) {
        m_pending.insert_or_assign(message.uniqueId, message);
        m_firstSent.try_emplace(message.uniqueId, m_wallClock());
    }
    m_recent.put(message);
}

void PrivateAckService::checkPendingMessages() {
    if (isClosed()) return;
    const MessageTime now = m_wallClock();
    // An entry without a first-send time counts as just sent, so it neither expires by age nor
    // becomes due.
    const auto elapsedOf = [this, now](const std::string& uniqueId) {
        const auto found = m_firstSent.find(uniqueId);
        return found == m_firstSent.end() ? MessageTime::duration::zero() : now - found->second;
    };
    std::vector<Message> failed;
    for (auto entry = m_pending.begin(); entry != m_pending.end();) {
        const Message& message = entry->second;
        const auto lifetime = isFile(message) ? kFileLifetime : kTextLifetime;
        // Either limit ends the message: its age since the first send, or its number of retries.
        // This comes before the choice of due retries, so an expired message is not sent once
        // more.
        if (elapsedOf(message.uniqueId) >= lifetime || message.retryCount >= kMaxRetries) {
            failed.push_back(message);
            // The copy is marked, and the first-send time erased, while `message` still refers to
            // a live entry; the erase of that entry below makes the reference invalid.
            failed.back().status = MessageStatus::failed;
            m_firstSent.erase(message.uniqueId);
            entry = m_pending.erase(entry);
        } else {
            ++entry;
        }
    }
    // Published after the loop because a listener may add or remove pending messages, which would
    // disturb the iteration.
    for (const auto& message : failed) publishStatus(message);

    std::vector<std::string> due;
    for (const auto& [uniqueId, message] : m_pending) {
        // Only a peer with a known identity is held back here; one without it stays eligible for
        // retries.
        const auto& peer = message.toDeviceId;
        // A contact out of every secure road waits for its lifetime.
        if (m_transport.hasKnownIdentity(peer) && !m_transport.isSecureReady(peer) &&
            !m_transport.canQueuePrivateInternetText(peer)) {
            continue;
        }
        // The wait is measured from the first send, not from the last retry. With retryCount 0 a
        // message is due after more than one period, with retryCount 1 after more than two, so
        // retries come about one period apart.
        if (elapsedOf(uniqueId) > kRetryPeriod * (message.retryCount + 1)) due.push_back(uniqueId);
    }
    // Only ids were collected, and retryMessage looks each one up again, so an entry that a
    // listener removed during an earlier retry is skipped.
    for (const auto& uniqueId : due) retryMessage(uniqueId);
}

void PrivateAckService::retryMessage(const std::string& uniqueId) {
    const auto found = m_pending.find(uniqueId);
    if (found == m_pending.end()) return;
    // Counted in the stored entry before the copy is taken, so the listener sees the new count.
    // The copy also stays valid if the listener removes the entry.
    ++found->second.retryCount;
    const Message retried = found->second;
    if (!m_streamsClosed) Q_EMIT m_streams->messagesToRetry(retried);
}

// --- Received acknowledgements -------------------------------------------------

QCoro::Task<void> PrivateAckService::processAck(ValueMap payload, std::string sender, AdmissionCheck canAdmit,
                                                bool strict) {
    // Thrown outside the try block, so a closed service fails the caller even when `strict` is
    // false.
    if (isClosed()) throw StateError(kClosed);
    try {
        // Parsing stands inside the try block, so a malformed payload is reported or rethrown in
        // the same way as a failure to apply it.
        const AckMessage ack = AckMessage::fromJson(Value(std::move(payload)));
        auto applying = processDecryptedAck(ack, sender, std::move(canAdmit));
        co_await std::move(applying);
    } catch (const MessageAdmissionCancelled&) {
        if (strict) throw;
        // A refusal of work that is no longer current, not an error.
        log(LogLevel::debug, "Acknowledgement from " + sender + " no longer current");
    } catch (const std::exception& error) {
        if (strict) throw;
        if (services().contains<ErrorHandlerService>()) {
            services().read<ErrorHandlerService>()->handleError(
                AppError(ErrorCategory::network, std::string("Error processing ACK: ") + error.what(),
                         ErrorSeverity::medium, AppErrorDetails{.context = ValueMap{{"fromDeviceId", Value(sender)}}}));
        } else {
            log(LogLevel::warning, std::string("Error processing ACK: ") + error.what());
        }
    }
}

QCoro::Task<std::optional<Message>> PrivateAckService::storedMessage(std::string uniqueId) {
    const auto history = database();
    // The recent messages answer only when there is no history service. With one, its row decides,
    // even when it is absent.
    if (!history) co_return m_recent.find(uniqueId);
    auto reading = MessageRows(*history).readMessageByUniqueId(std::move(uniqueId), true);
    co_return co_await std::move(reading);
}

QCoro::Task<void> PrivateAckService::processDecryptedAck(AckMessage ack, std::string sender, AdmissionCheck canAdmit) {
    // The packet's turn in its session (ordered_turn.h), taken before the
    // first wait. The receipts of one message apply one after the other, so
    // each reads the row the one before wrote.
    auto turn = std::make_shared<OrderedTurn>(OrderedTurn::claim());
    // Copied before the lambda below moves `ack` away, as the id is also the key of the chain.
    const std::string uniqueId = ack.originalMessageId();
    auto applying = m_acksById.run(
        uniqueId, [this, ack = std::move(ack), sender = std::move(sender), canAdmit = std::move(canAdmit), turn]() {
            return applyAck(ack, sender, canAdmit, turn);
        });
    co_await applying;
}

QCoro::Task<void> PrivateAckService::applyAck(AckMessage ack, std::string sender, AdmissionCheck canAdmit,
                                              std::shared_ptr<OrderedTurn> turn) {
    const auto own = ownDeviceId();
    if (!own || !acknowledgementAddressed(ack, sender, *own)) co_return;
    auto reading = storedMessage(ack.originalMessageId());
    // Only this message's row is read, which no other message's receipt
    // writes: the session's next packet may start.
    turn->pass();
    const auto message = co_await std::move(reading);
    // The admission may be withdrawn during any wait, so it is checked again after each one and
    // before anything is written.
    if (!admits(canAdmit)) throw MessageAdmissionCancelled();
    if (!message) co_return;
    const auto acknowledged = acknowledgedMessage(*message, ack, sender);
    if (!acknowledged) co_return;
    const Message& updated = *acknowledged;
    if (const auto history = database()) {
        // The reads of one session may overlap, but its writes keep packet order: this one waits
        // until the earlier packets have queued theirs or dropped out.
        const SharedResult<void> earlier = turn->earlierSettled();
        if (!earlier.isFinished()) co_await earlier;
        if (!admits(canAdmit)) throw MessageAdmissionCancelled();
        // The check travels with the update too, since the write is queued and may run later than
        // the test above.
        MessageStatusUpdate update{.canAdmit = canAdmit, .deliveredAt = updated.deliveredAt, .readAt = updated.readAt};
        auto writing = MessageRows(*history).updateMessageByUniqueId(updated.uniqueId, updated.status, update);
        // Queued: the session's later packets write after it.
        turn->settle();
        co_await std::move(writing);
    }
    // The row is already written at this point, so a withdrawn admission ends quietly instead of
    // throwing; only the memory and the listeners are left as they were.
    if (!admits(canAdmit)) co_return;
    m_recent.put(updated);
    if (services().contains<DeliveryDiagnostics>()) {
        services().read<DeliveryDiagnostics>()->completeDelivery(updated.uniqueId);
    }
    publishStatus(updated);
    // From here the timer neither retries nor fails the message. A failed write throws before this
    // line and leaves the entry pending.
    forgetPending(updated.uniqueId);
}

std::optional<Message> PrivateAckService::processDecryptedMessage(const Message& message,
                                                                  const std::string& sender) const {
    const auto own = ownDeviceId();
    if (!own) return std::nullopt;
    // The qualification is needed: inside the class, the member of the same name hides the free
    // function.
    return ulvox::processDecryptedMessage(message, sender, *own, m_wallClock());
}

// --- Relay acceptance ------------------------------------------------------------

QCoro::Task<void> PrivateAckService::recordRelayAcceptance(std::string uniqueId) {
    if (isClosed()) co_return;
    auto reading = storedMessage(uniqueId);
    auto message = co_await std::move(reading);
    // Relay acceptance ranks below delivery, so a late notice must not pull a delivered or read
    // message back to relayed, nor revive a failed one. Files and received messages do not take
    // this status at all.
    if (!message || message->historyOnly || !message->sent || message->isDelivered || message->isRead ||
        message->status == MessageStatus::delivered || message->status == MessageStatus::read || isFile(*message) ||
        message->status == MessageStatus::failed) {
        co_return;
    }
    if (const auto history = database()) {
        auto writing = MessageRows(*history).updateMessageByUniqueId(uniqueId, MessageStatus::relayed);
        co_await std::move(writing);
        // Read again because a receipt may have changed the row while the write was waiting. If
        // the row now says delivered, the status test below stops the relayed status from being
        // published over it.
        auto rereading = MessageRows(*history).readMessageByUniqueId(uniqueId, true);
        message = co_await std::move(rereading);
    } else {
        message->status = MessageStatus::relayed;
    }
    if (isClosed() || !message || message->status != MessageStatus::relayed) co_return;
    m_recent.put(*message);
    // Its first-send time stays: its retries and its lifetime go on.
    if (const auto pending = m_pending.find(uniqueId); pending != m_pending.end()) pending->second = *message;
    publishStatus(*message);
}

// --- This device's receipts ------------------------------------------------------

QCoro::Task<void> PrivateAckService::sendDeliveredAck(Message message) {
    if (message.historyOnly || isContactCard(message)) co_return;
    // Only the id and the sender are taken from the caller's copy; sendAck reads the row again for
    // the time.
    auto sending = sendAck(message.uniqueId, AckType::delivered, message.fromDeviceId);
    co_await std::move(sending);
}

// Returns the work that queues a delivered receipt as part of a database job of the caller, or an
// empty function when no receipt is due. Nothing is awaited and no row is read here, so every test
// relies on the message as passed.
std::function<void(SqlDatabase&)> PrivateAckService::deliveredReceiptInJob(const Message& message,
                                                                           const DatabaseService& history) {
    if (isClosed() || message.historyOnly || message.sent || isContactCard(message) || isFile(message)) return {};
    const auto own = ownDeviceId();
    if (!own || message.toDeviceId != *own || message.fromDeviceId.empty() || blacklisted(message.fromDeviceId)) {
        return {};
    }
    auto* outbox = receiptOutbox();
    // The queue stays bound to the database it was built on. A job on another instance gets no
    // receipt work, as it would write to a different store.
    if (outbox == nullptr || m_outboxDatabase.get() != &history) return {};
    const AckMessage ack = AckMessage::create(AckType::delivered, message.uniqueId, *own, message.fromDeviceId,
                                              message.deliveredAt ? *message.deliveredAt : m_wallClock());
    return outbox->queueInJob(ack);
}

QCoro::Task<void> PrivateAckService::sendReadAck(Message message) {
    if (message.historyOnly || isContactCard(message)) co_return;
    auto sending = sendAck(message.uniqueId, AckType::read, message.fromDeviceId);
    co_await std::move(sending);
}

QCoro::Task<void> PrivateAckService::sendAck(std::string uniqueId, AckType type, std::string peer) {
    if (isClosed()) co_return;
    const auto history = database();
    const auto own = ownDeviceId();
    // Without a history there is neither a row to confirm nor a queue to hold the receipt, so
    // nothing is sent.
    if (!history || !own) co_return;
    auto reading = MessageRows(*history).readMessageByUniqueId(uniqueId, true);
    const auto message = co_await std::move(reading);
    if (!message || message->historyOnly || isClosed()) co_return;
    // The receipt carries the time stored for its own type, so a read receipt created later still
    // reports when the message was read. The current time stands in only when the row has none.
    const auto given = type == AckType::read ? message->readAt : message->deliveredAt;
    const AckMessage ack =
        AckMessage::create(type, std::move(uniqueId), *own, std::move(peer), given ? *given : m_wallClock());
    auto* outbox = receiptOutbox();
    if (outbox == nullptr) co_return;
    auto queueing = outbox->enqueue(ack);
    // The receipt is in the queue before the flush starts, so that flush can find it, and a later
    // one can if the peer is not reachable now.
    co_await std::move(queueing);
    startFlush();
}

void PrivateAckService::startFlush() {
    // Owned by m_tasks so that onClose can wait for it; the caller does not wait for the sending.
    m_tasks.start([this]() -> QCoro::Task<void> {
        auto flushing = flushReceipts();
        co_await std::move(flushing);
    });
}

QCoro::Task<void> PrivateAckService::flushReceipts() {
    if (isClosed()) co_return;
    try {
        auto* outbox = receiptOutbox();
        if (outbox == nullptr) co_return;
        auto flushing = outbox->flush();
        co_await std::move(flushing);
    } catch (const std::exception& error) {
        log(LogLevel::warning, std::string("Receipt flush failed: ") + error.what());
    }
}

ReceiptOutbox* PrivateAckService::receiptOutbox() {
    // An existing queue is returned even after closing; only building a new one is refused then.
    if (m_receiptOutbox) return m_receiptOutbox.get();
    if (isClosed()) return nullptr;
    auto history = database();
    if (!history) return nullptr;
    ReceiptOutboxCallbacks callbacks;
    callbacks.now = m_transport.now;
    callbacks.accept = [this](AckMessage ack) { return acceptReceipt(std::move(ack)); };
    callbacks.reachable = [this](const std::string& peer) { return reachable(peer); };
    callbacks.send = [this](AckMessage ack) { return sendReceipt(std::move(ack)); };
    callbacks.canQueueInternet = [this](const std::string& peer) {
        return m_transport.canQueuePrivateInternetText(peer);
    };
    // Held for as long as the queue uses this database, and compared by deliveredReceiptInJob.
    m_outboxDatabase = history;
    m_receiptOutbox = std::make_unique<ReceiptOutbox>(FeatureStore(*history), std::move(callbacks));
    return m_receiptOutbox.get();
}

// Decides whether a queued receipt may still go out. The row is read anew because the message, the
// blacklist or the community policy may have changed since it was queued; false means that the
// receipt is not wanted.
QCoro::Task<bool> PrivateAckService::acceptReceipt(AckMessage ack) {
    const std::string& peer = ack.toDeviceId();
    const bool read = ack.ackType() == AckType::read;
    if (blacklisted(peer)) co_return false;
    const auto community =
        services().contains<CommunityPolicyService>() ? services().read<CommunityPolicyService>() : nullptr;
    // Hiding a message withholds only its read receipt; a delivered receipt passes this test.
    if (read && community && community->isHidden(ack.originalMessageId())) co_return false;
    const auto history = database();
    const auto own = ownDeviceId();
    if (!history || !own) co_return false;
    auto reading = MessageRows(*history).getPrivateMessagesByIds({ack.originalMessageId()});
    const auto found = co_await std::move(reading);
    if (found.empty()) co_return false;
    const Message& message = found.front();
    if (isFile(message)) {
        auto asking = m_transport.canAcknowledgeFileReceipt(message.uniqueId);
        if (!co_await std::move(asking)) co_return false;
    }
    if (message.historyOnly || isContactCard(message) || message.sent) co_return false;
    // The receipt must mirror the row: it goes to the message's sender and comes from the
    // message's recipient, which is this device. After a change of login the own id no longer
    // matches, and receipts queued under the former one are refused.
    if (message.fromDeviceId != peer || message.toDeviceId != *own || ack.fromDeviceId() != *own) co_return false;
    if (isFile(message) && (!message.filePath || message.filePath->empty())) co_return false;
    // A delivered receipt needs nothing more. A read receipt also needs the row marked as read
    // and, where a community policy exists, a message that the policy shows.
    if (!read) co_return true;
    co_return message.isRead && (!community || community->showsPrivateMessage(message));
}

bool PrivateAckService::reachable(const std::string& peer) const {
    if (isClosed() || !services().contains<LoginController>()) return false;
    // The login state and the blacklist can each rule a peer out; after that, any one of the four
    // roads below is enough.
    if (!services().read<LoginController>()->canCommunicate() || blacklisted(peer)) return false;
    const bool legacyKey = services().contains<WebCryptoEncryptionService>() &&
                           services().read<WebCryptoEncryptionService>()->hasSharedKey(peer);
    return legacyKey || m_transport.isSecureReady(peer) || m_transport.canQueueSealed(peer) ||
           m_transport.canQueuePrivateInternetText(peer);
}

QCoro::Task<bool> PrivateAckService::sendReceipt(AckMessage ack) {
    const MessageEnvelope envelope{MessageType::ack, ack.toJson().asMap()};
    auto sending = m_transport.sendApplicationReceipt(ack.toDeviceId(), envelope.toJson());
    // The transport's answer goes back unchanged to the queue, which called this through its
    // `send` callback.
    co_return co_await std::move(sending);
}

}  // namespace ulvox

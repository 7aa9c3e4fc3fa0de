// MessageRepository: storage calls with their reports, and the erasures
// under the history guards and the feature holds.
#include "ulvoxen_app/messaging/repository/message_repository.h"

#include <exception>
#include <memory>
#include <set>
#include <type_traits>
#include <utility>

#include <QCoroTask>
#include <QPointer>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/errors/app_error.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/transport_service/ports/private_messaging_ports.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/transport_service/ports/transport_core_ports.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/message_erasure.h"
#include "ulvoxen_app/files/transfer/incoming/private_incoming_files.h"

namespace ulvox {

namespace {

// An erasure of a closed or unopened history fails before anything is
// touched, as its first read of the history would.
void requireHistoryOpen(const DatabaseService& history) {
    // Closed is asked first: a service that was opened once and then closed reports that it is
    // closed, and not that it was never opened.
    if (history.isClosed()) throw StateError(DatabaseService::kServiceClosed);
    if (!history.isOpen()) throw StateError(DatabaseService::kDatabaseNotOpen);
}

// A report's context: text values under their keys, in order.
ValueMap repositoryContext(std::initializer_list<std::pair<const char*, std::string>> entries) {
    ValueMap context;
    for (const auto& [key, value] : entries) context.set(Value(key), Value(value));
    return context;
}

}  // namespace

MessageRepository::MessageRepository(AppServices& services) : AppComponent(services) {}

MessageRepository::~MessageRepository() = default;

// Looked up on first use and kept from then on, so building the repository does not need the
// database service yet. Every storage call below comes through here, and the later ones skip the
// look-up.
DatabaseService& MessageRepository::database() {
    if (!m_database) m_database = services().read<DatabaseService>();
    return *m_database;
}

std::string MessageRepository::localDeviceId() const { return services().read<LocalProfileSource>()->localDeviceId(); }

std::string MessageRepository::localNickname() const { return services().read<LocalProfileSource>()->localNickname(); }

// Picks the other side of a pair given in either order. With the local device "A", both ("A", "B")
// and ("B", "A") give "B". When no profile source is registered, or neither identifier is local,
// the first one is returned, so a caller without a profile should put the peer first.
std::string MessageRepository::peerOf(const std::string& deviceId1, const std::string& deviceId2) const {
    const bool known = services().contains<LocalProfileSource>();
    return known && deviceId1 == localDeviceId() ? deviceId2 : deviceId1;
}

// The handler is looked up at the first failure and kept; while none is registered, each failure
// asks again, so one registered later is still found. The log fallback writes the message alone:
// operation and context are dropped there.
void MessageRepository::report(const std::string& message, const std::string& operation, ValueMap context) {
    if (!m_errorHandler && services().contains<ErrorHandlerService>()) {
        m_errorHandler = services().read<ErrorHandlerService>();
    }
    if (m_errorHandler) {
        m_errorHandler->handleDatabaseError(message, operation, context);
    } else {
        qCWarning(lcDatabaseService).noquote() << "Message repository:" << QString::fromStdString(message);
    }
}

// Runs one storage call and decides what its failure means to the caller. Cancellations pass
// through unreported. Any other std::exception is reported, then either rethrown (passOn) or
// turned into an empty result. The closure lives in this coroutine's frame while its task runs.
// What it captured by reference lives in the calling method's frame, so the caller must await this
// task before it returns.
template <typename T, typename Body>
QCoro::Task<T> MessageRepository::reported(ReportedCall call, Body body) {
    std::exception_ptr failure;
    try {
        // A void body has no value to hand back, so the two kinds of result need separate
        // branches; both await inside the try, since a failure may surface only when the task is
        // awaited.
        if constexpr (std::is_void_v<T>) {
            auto running = body();
            co_await running;
            co_return;
        } else {
            auto running = body();
            T value = co_await running;
            co_return value;
        }
    } catch (const MessageAdmissionCancelled&) {
        // A refused admission is an expected outcome and no database failure: it reaches the
        // caller whatever passOn says, and nothing is reported. This handler and the next must
        // stay ahead of the general one, because handlers are tried in order.
        throw;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        // The context is moved out here, so nothing after this line may read it; passOn is a
        // separate field and stays valid.
        report(std::string(call.failure) + error.what(), call.operation, std::move(call.context));
        // Keeps the exception alive beyond the handler, so that it can be rethrown with its own
        // type once the handler has ended.
        if (call.passOn) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) {
        // With passOn off, the caller sees the value-initialized result: false for a bool, no
        // value for an optional, no entries for a vector. Such a caller can't tell a failure from
        // a genuinely empty answer.
        T empty{};
        co_return empty;
    }
}

// For trouble beside the database, such as an attachment that could not be removed: reported at
// low severity, and never thrown, so the erasure that calls it carries on. It shares the kept
// handler with report().
void MessageRepository::reportSystem(const std::string& message) {
    if (!m_errorHandler && services().contains<ErrorHandlerService>()) {
        m_errorHandler = services().read<ErrorHandlerService>();
    }
    if (m_errorHandler) {
        m_errorHandler->handleError(AppError(ErrorCategory::system, message, ErrorSeverity::low));
    } else {
        qCWarning(lcDatabaseService).noquote() << "Message repository:" << QString::fromStdString(message);
    }
}

// Called after a write has landed, with the two devices of the conversation. The erasures call it
// without arguments when they can't name one conversation. Silent once the repository is closed or
// its signals are.
void MessageRepository::announceChanges(const std::string& deviceId1, const std::string& deviceId2) {
    if (!isClosed() && !m_signalsClosed) Q_EMIT changes(deviceId1, deviceId2);
}

// --- Saving and updating -------------------------------------------------

QCoro::Task<std::optional<std::int64_t>> MessageRepository::saveMessage(
    Message message, AdmissionCheck canAdmit, std::optional<DeferredApplicationAdmission> deferred,
    std::function<void(SqlDatabase& database)> alongside,
    std::function<std::optional<MessageStatus>(SqlDatabase& database, bool newRow)> statusInJob) {
    ReportedCall call{"Failed to save message: ", "insertMessage",
                      repositoryContext({{"messageId", message.uniqueId}})};
    auto body = [&]() -> QCoro::Task<std::optional<std::int64_t>> {
        // Both identifiers are copied now because the message is moved into the insert, while the
        // announcement that needs them comes after it.
        const std::string from = message.fromDeviceId;
        const std::string to = message.toDeviceId;
        MessageInsertOptions options;
        // Must be computed before the message is moved away. A message without text is hashed as
        // an empty string, so the hash is filled in for it too.
        options.messageHash =
            services().read<WebCryptoEncryptionService>()->generateMessageHash(message.message.value_or(std::string()));
        // A deferred message that arrives without a check gets one that refuses, so forgetting the
        // check can't let the message in. An ordinary message without a check keeps its empty
        // check.
        if (deferred) {
            // A deferred message lands only through its admission check.
            if (!canAdmit) canAdmit = [] { return false; };
            options.deferred = std::move(deferred);
        }
        options.alongside = std::move(alongside);
        options.statusInJob = std::move(statusInJob);
        auto inserting =
            MessageRows(database()).insertMessage(std::move(message), std::move(canAdmit), std::move(options));
        const std::int64_t rowId = co_await inserting;
        // Reached only when the insert completed; a refusal or failure throws past this line and
        // watchers hear nothing.
        announceChanges(from, to);
        // Wrapped so that a stored row always carries a value, and an empty result is left to mean
        // that the save failed and was reported.
        std::optional<std::int64_t> stored = rowId;
        co_return stored;
    };
    // Moving the closure moves only its references, which still point into this frame; awaiting
    // the task right below keeps them valid until the insert ends.
    auto saving = reported<std::optional<std::int64_t>>(std::move(call), std::move(body));
    auto result = co_await saving;
    co_return result;
}

// A failure is reported and then also thrown, so a caller can't take an unsaved status for a saved
// one. No change is announced from here; a caller that wants watchers to read again must see to
// that itself.
QCoro::Task<void> MessageRepository::updateMessageStatus(std::string uniqueId, MessageStatus status,
                                                        std::optional<std::int64_t> retryCount,
                                                        bool leaveSyncToNextCommit) {
    ReportedCall call{"Failed to update message status: ", "updateMessageStatus",
                      repositoryContext({{"uniqueId", uniqueId}, {"newStatus", messageStatusText(status)}}), true};
    auto body = [&] {
        return MessageRows(database()).updateMessageByUniqueId(
            uniqueId, status, {.retryCount = retryCount, .leaveSyncToNextCommit = leaveSyncToNextCommit});
    };
    auto updating = reported<void>(std::move(call), std::move(body));
    co_await updating;
}

// Like the status update, this reports a failure, throws it on, and announces nothing.
QCoro::Task<void> MessageRepository::updateMessageWithFile(std::string uniqueId, std::string filePath) {
    ReportedCall call{"Failed to update message with file: ", "updateMessageWithFile",
                      repositoryContext({{"uniqueId", uniqueId}, {"filePath", filePath}}), true};
    auto body = [&] { return PrivateIncomingFiles(database()).updateMessageWithFile(uniqueId, filePath); };
    auto updating = reported<void>(std::move(call), std::move(body));
    co_await updating;
}

// Runs without the reporting wrapper: a failure or a refused admission goes straight to the
// caller, unreported here.
QCoro::Task<void> MessageRepository::markPrivateMessagesRead(std::vector<std::string> uniqueIds,
                                                             AdmissionCheck canAdmit) {
    auto marking = MessageHistory(database()).markPrivateMessagesRead(std::move(uniqueIds), std::move(canAdmit));
    // Only the conversations whose rows turned read changed; none when every
    // row was read already.
    const auto marked = co_await marking;
    // One announcement for each returned pair. Rows that were marked before a failure would not be
    // announced, since the loop starts only after the whole call has completed.
    for (const auto& [sender, addressee] : marked) announceChanges(sender, addressee);
}

QCoro::Task<void> MessageRepository::upsertDeviceInfo(Device device) {
    // The context takes its copy of the identifier before the closure moves the device out. The
    // closure can therefore run only once, which is all that reported() asks of it.
    ReportedCall call{"Failed to upsert device info: ", "upsertDeviceInfo",
                      repositoryContext({{"deviceId", device.id}})};
    auto body = [&] { return ConversationPartners(database()).upsertDeviceInfo(std::move(device)); };
    auto storing = reported<void>(std::move(call), std::move(body));
    co_await storing;
}

QCoro::Task<PrivateCardInsert> MessageRepository::savePrivateContactCard(PeerProfile profile, ContactCard card,
                                                                         std::function<bool()> isCurrent, bool sent) {
    // Asked on the loop while the insert's job waits.
    AdmissionCheck canAdmit = [self = QPointer<MessageRepository>(this), isCurrent = std::move(isCurrent)] {
        // The check may run after the repository is gone, so the weak pointer is tested first; the
        // closed state and the caller's own condition are asked only while the object still
        // exists. Any one of the three refuses the card.
        return self && !self->isClosed() && admits(isCurrent);
    };
    auto inserting = PrivateReactions(database())
                         .insertPrivateContactCard(localDeviceId(), localNickname(), std::move(card),
                                                   std::move(canAdmit), profile.id, profile.name, sent);
    const PrivateCardInsert stored = co_await inserting;
    // A call that inserted no row changed nothing to show, so watchers are not woken; the result
    // still goes back to the caller either way.
    if (stored.inserted) announceChanges(localDeviceId(), profile.id);
    co_return stored;
}

QCoro::Task<void> MessageRepository::writePrivateReaction(Message message, std::string account, std::string peer,
                                                          PrivateReaction reaction, std::function<bool()> isCurrent,
                                                          bool own) {
    // Copied before the message is moved into the write, because the signal names the message the
    // reaction belongs to.
    const std::string reference = message.uniqueId;
    // The write lands whoever asks; only its announcement waits on the
    // caller still being current.
    auto writing =
        PrivateReactions(database())
            .writePrivateReaction(std::move(message), account, peer, std::move(reaction), AdmissionCheck{}, own);
    const std::optional<PrivateReactionChoices> choices = co_await writing;
    // The write has already ended here, so leaving early only holds back the signal. That happens
    // when the write returned no choices, when the repository or its signals closed during the
    // wait, or when the caller is no longer current.
    if (!choices || isClosed() || m_signalsClosed || !admits(isCurrent)) co_return;
    Q_EMIT reactionChanges(PrivateReactionChange{account, *choices, peer, reference});
}

QCoro::Task<void> MessageRepository::retainUnsentContactHistory(std::string account, std::string peer,
                                                                std::function<bool()> isCurrent) {
    // Here the caller's condition goes into the storage call itself, unlike writePrivateReaction,
    // which keeps it for the announcement. After the wait only the closing state is asked again.
    auto retaining = MessageRows(database()).retainUnsentContactHistory(account, peer, std::move(isCurrent));
    co_await retaining;
    if (isClosed() || m_signalsClosed) co_return;
    Q_EMIT retainedContactHistory(RetainedContactHistory{account, peer});
}

// --- Reads -----------------------------------------------------------------

QCoro::Task<std::optional<Message>> MessageRepository::getMessageByUniqueId(std::string uniqueId) {
    // The wrapper covers the look-up as well as the await, so a service that can't be read is
    // reported like a failed query. eraseMessage relies on this report when it reads the row
    // again.
    ReportedCall call{"Failed to get message by unique ID: ", "getMessageByUniqueId",
                      repositoryContext({{"uniqueId", uniqueId}})};
    auto body = [&] { return MessageRows(database()).readMessageByUniqueId(uniqueId); };
    auto reading = reported<std::optional<Message>>(std::move(call), std::move(body));
    auto result = co_await reading;
    co_return result;
}

QCoro::Task<std::vector<Message>> MessageRepository::getMessagesForChat(std::string deviceId1, std::string deviceId2,
                                                                        std::int64_t offset) {
    ReportedCall call{"Failed to get messages for chat: ", "getMessagesForChat",
                      repositoryContext({{"deviceId1", deviceId1}, {"deviceId2", deviceId2}})};
    auto body = [&] {
        return MessageHistory(database()).getMessagesForChat(deviceId1, deviceId2, kChatPageSize, offset);
    };
    auto reading = reported<std::vector<Message>>(std::move(call), std::move(body));
    auto result = co_await reading;
    co_return result;
}

QCoro::Task<MessagePage> MessageRepository::getMessagesBefore(std::string deviceId1, std::string deviceId2,
                                                             std::optional<MessagePageCursor> before) {
    // Shares its failure text with getMessagesForChat; the operation name is what tells the cursor
    // read from the offset read in a report.
    ReportedCall call{"Failed to get messages for chat: ", "getMessagesBefore",
                      repositoryContext({{"deviceId1", deviceId1}, {"deviceId2", deviceId2}})};
    auto body = [&] { return MessageHistory(database()).getMessagesBefore(deviceId1, deviceId2, kChatPageSize, before); };
    auto reading = reported<MessagePage>(std::move(call), std::move(body));
    auto result = co_await reading;
    co_return result;
}

// Not wrapped in reported(): a failure reaches the caller as an exception, so an empty vector is
// never a hidden failure.
QCoro::Task<std::vector<Message>> MessageRepository::getPrivateMessagesByIds(std::vector<std::string> uniqueIds) {
    auto reading = MessageRows(database()).getPrivateMessagesByIds(std::move(uniqueIds));
    std::vector<Message> result = co_await reading;
    co_return result;
}

QCoro::Task<std::vector<ConversationSummary>> MessageRepository::getConversationPartners(std::string currentUserId) {
    // No value here means that no list of partners was given. That differs from an empty list,
    // which getConversationSummaries would pass on as a list with nothing in it.
    auto reading = readSummaries(std::move(currentUserId), std::nullopt);
    auto result = co_await reading;
    co_return result;
}

QCoro::Task<std::vector<ConversationSummary>> MessageRepository::getConversationSummaries(
    std::string currentUserId, std::vector<std::string> partners) {
    auto reading = readSummaries(std::move(currentUserId), std::move(partners));
    auto result = co_await reading;
    co_return result;
}

QCoro::Task<std::vector<ConversationSummary>> MessageRepository::readSummaries(
    std::string currentUserId, std::optional<std::vector<std::string>> partners) {
    std::vector<ConversationSummary> result;
    // A closed repository answers with no summaries before it touches the database, so a late
    // refresh causes no failure report.
    if (isClosed()) co_return result;
    ReportedCall call{"Failed to get conversation partners: ", "getConversationPartners",
                      repositoryContext({{"currentUserId", currentUserId}})};
    auto body = [&]() -> QCoro::Task<std::vector<ConversationSummary>> {
        std::vector<std::string> hiddenIds;
        std::vector<std::string> mutedAuthors;
        // The policy is optional; without it both lists stay empty and nothing is left out on its
        // account. With it, the lists are copied before the query, so a change made while the
        // query runs shows only in the next read.
        if (services().contains<CommunityPolicyService>()) {
            const auto policy = services().read<CommunityPolicyService>();
            hiddenIds = policy->hiddenContent.value();
            mutedAuthors = policy->mutedAuthors.value();
        }
        auto reading = ConversationPartners(database())
                           .getConversationPartners(currentUserId, std::move(hiddenIds), std::move(mutedAuthors),
                                                    std::move(partners));
        auto found = co_await reading;
        co_return found;
    };
    auto reading = reported<std::vector<ConversationSummary>>(std::move(call), std::move(body));
    result = co_await reading;
    co_return result;
}

QCoro::Task<bool> MessageRepository::hasConversationHistory(std::string partnerId) {
    ReportedCall call{"Failed to check conversation history: ", "hasConversationHistory",
                      repositoryContext({{"partnerId", partnerId}})};
    // The local identifier is asked for inside the closure, so a failure to get it is reported in
    // the same way as a failed query.
    auto body = [&] { return MessageHistory(database()).hasConversation(localDeviceId(), partnerId); };
    auto checking = reported<bool>(std::move(call), std::move(body));
    const bool result = co_await checking;
    co_return result;
}

QCoro::Task<std::optional<MessageStatistics>> MessageRepository::getMessageStatistics(std::string deviceId) {
    ReportedCall call{"Failed to get message statistics: ", "getMessageStatistics"};
    auto body = [&] { return MessageHistory(database()).getMessageStatistics(std::move(deviceId)); };
    auto reading = reported<std::optional<MessageStatistics>>(std::move(call), std::move(body));
    auto result = co_await reading;
    co_return result;
}

// Three gates in order: a closed repository shows nothing, a blacklisted sender is refused before
// the policy is asked, and the policy has the last word. A service that is not registered refuses
// nothing, so with neither of them each message is shown while the repository is open.
bool MessageRepository::showsPrivateMessage(const Message& message, const std::string& senderId) const {
    if (isClosed()) return false;
    if (services().contains<BlacklistService>() && services().read<BlacklistService>()->isBlacklisted(senderId)) {
        return false;
    }
    if (!services().contains<CommunityPolicyService>()) return true;
    return services().read<CommunityPolicyService>()->showsPrivateMessage(message);
}

QCoro::Task<std::optional<Message>> MessageRepository::getPrivateQuoteTarget(std::string uniqueId, std::string account,
                                                                             std::string peer) {
    auto reading = PrivateReactions(database()).getPrivateQuoteTarget(std::move(uniqueId), std::move(account), peer);
    std::optional<Message> target = co_await reading;
    // Judged after the read, by the blacklist and policy as they stand then. A hidden target comes
    // back empty, just like one that was not found. The peer is needed again here, which is why
    // the call above moves the other two arguments but not this one.
    if (target && !showsPrivateMessage(*target, peer)) target.reset();
    co_return target;
}

// --- Retention -----------------------------------------------------------

QCoro::Task<void> MessageRepository::enforceMessageRetentionPolicy(std::string deviceId1, std::string deviceId2,
                                                                   std::int64_t keep) {
    ReportedCall call{"Failed to enforce message retention policy: ", "enforceMessageRetentionPolicy"};
    auto body = [&]() -> QCoro::Task<void> {
        // Counted outside the guards, so the usual case with nothing to trim ends without taking
        // them. The count only decides whether to go on: the trim gets the limit itself, not this
        // number, and so does not depend on rows that arrived in between.
        auto counting = MessageErasure(database()).retentionExcess(deviceId1, deviceId2, keep);
        const std::int64_t excess = co_await counting;
        if (excess == 0) co_return;
        // Readers of the conversation (a clip in playback, a reaction being
        // written) must not lose a row underneath them: the trim runs as an
        // erasure of the conversation. Its arrival records go inside the
        // trim's own transaction; it erases no feature state, so no feature
        // hold is taken.
        auto deleted = std::make_shared<std::int64_t>(0);
        // An erasure step returns no value, so the number of deleted rows travels through the
        // shared counter, which stays 0 unless the trim completes.
        ErasureStep trim = [this, deviceId1, deviceId2, keep, deleted](HistoryErasureContext) {
            return trimConversation(deviceId1, deviceId2, keep, deleted);
        };
        // With no holds, runHolds finds index 0 equal to size 0 and goes straight to the trim.
        auto running =
            underHistoryGuards(MessageHistoryScope::privateConversation(deviceId1, deviceId2), {}, std::move(trim));
        co_await running;
        // The rows may have gone while the trim waited for its turn; then nothing was deleted and
        // nothing is announced.
        if (*deleted > 0) announceChanges(deviceId1, deviceId2);
    };
    auto enforcing = reported<void>(std::move(call), std::move(body));
    co_await enforcing;
}

// A coroutine of its own with parameters by value: its frame owns all it needs, so it does not
// depend on the lambda that started it still being there.
QCoro::Task<void> MessageRepository::trimConversation(std::string deviceId1, std::string deviceId2, std::int64_t keep,
                                                      std::shared_ptr<std::int64_t> deleted) {
    auto trimming =
        MessageErasure(database()).enforceMessageRetentionPolicy(std::move(deviceId1), std::move(deviceId2), keep);
    *deleted = co_await trimming;
}

// --- Erasures ------------------------------------------------------------

QCoro::Task<void> MessageRepository::runHolds(std::shared_ptr<std::vector<ErasureHold>> holds, std::size_t index,
                                              HistoryErasureContext context, ErasureStep body) {
    // Nests the holds around the body by recursion. With holds A and B: index 0 runs A, whose next
    // step runs B at index 1, whose next step reaches index 2, the size, and runs the body. A is
    // thus the outermost, and the body runs while both are in progress. A hold that never calls
    // its next step keeps the body from running.
    if (index == holds->size()) {
        auto erasing = body(std::move(context));
        co_await erasing;
        co_return;
    }
    // The step owns a share of the list and a copy of the body, since a hold may keep it and call
    // it later. The context is whatever the hold passes in, so a hold can replace it for all the
    // steps inside.
    ErasureStep next = [holds, index, body](HistoryErasureContext inner) {
        return runHolds(holds, index + 1, std::move(inner), body);
    };
    auto holding = (*holds)[index](std::move(context), std::move(next));
    co_await holding;
}

QCoro::Task<void> MessageRepository::underHistoryGuards(MessageHistoryScope scope, std::vector<ErasureHold> holds,
                                                        ErasureStep body) {
    // Shared by every level of runHolds, so the list is not copied for each hold.
    auto chain = std::make_shared<std::vector<ErasureHold>>(std::move(holds));
    // The guards get the whole chain as one step: the scope is taken outside and the holds inside
    // it. The chain starts with a blank context, which a hold may fill.
    auto erase = [chain, body = std::move(body)]() { return runHolds(chain, 0, HistoryErasureContext{}, body); };
    auto running = m_historyGuards.run(std::move(scope), std::move(erase));
    co_await running;
}

// Holds for erasing one message, outermost first: notification actions, SOS sending, arrivals. A
// service that is not registered adds none, so the list may be empty.
std::vector<MessageRepository::ErasureHold> MessageRepository::messageHolds(const std::string& uniqueId) const {
    std::vector<ErasureHold> holds;
    if (services().contains<NotificationActionService>()) {
        holds.push_back([service = services().read<NotificationActionService>(), uniqueId](
                            HistoryErasureContext context, ErasureStep next) {
            // The service takes a step without arguments, so the wrapper carries the context
            // through unchanged to the next step.
            return service->duringHistoryErasure([next, context] { return next(context); }, uniqueId);
        });
    }
    if (services().contains<SosSenderService>()) {
        holds.push_back(
            [service = services().read<SosSenderService>(), uniqueId](HistoryErasureContext context, ErasureStep next) {
                // The argument order is the reverse of the notification hold's: here the peer
                // comes first, left empty, and the message second.
                return service->duringHistoryErasure([next, context] { return next(context); }, std::nullopt, uniqueId);
            });
    }
    if (services().contains<ArrivalRuntime>()) {
        holds.push_back(
            [service = services().read<ArrivalRuntime>(), uniqueId](HistoryErasureContext, ErasureStep next) {
                // This hold ignores the context it was given and hands over the step itself, so
                // the inner steps get the context that the arrival service passes. eraseMessage
                // gives that one to the database erasure.
                return service->eraseHistory(std::move(next), uniqueId);
            });
    }
    return holds;
}

// The same three holds in the same order, narrowed to one peer instead of one message. The caller
// must pass the other device, not the local one; deleteConversation gets it from peerOf.
std::vector<MessageRepository::ErasureHold> MessageRepository::conversationHolds(const std::string& peer) const {
    std::vector<ErasureHold> holds;
    if (services().contains<NotificationActionService>()) {
        holds.push_back([service = services().read<NotificationActionService>(), peer](HistoryErasureContext context,
                                                                                       ErasureStep next) {
            // The message is left empty and the contact scope names the peer; passing the peer in
            // the first place would make it a message identifier.
            return service->duringHistoryErasure([next, context] { return next(context); }, std::nullopt,
                                                 NotificationScope::contact, peer);
        });
    }
    if (services().contains<SosSenderService>()) {
        holds.push_back(
            [service = services().read<SosSenderService>(), peer](HistoryErasureContext context, ErasureStep next) {
                return service->duringHistoryErasure([next, context] { return next(context); }, peer);
            });
    }
    if (services().contains<ArrivalRuntime>()) {
        holds.push_back([service = services().read<ArrivalRuntime>(), peer](HistoryErasureContext, ErasureStep next) {
            return service->eraseHistory(std::move(next), std::nullopt, peer);
        });
    }
    return holds;
}

// The holds take no message and no peer here, so they are not narrowed to either.
std::vector<MessageRepository::ErasureHold> MessageRepository::allHistoryHolds() const {
    std::vector<ErasureHold> holds;
    if (services().contains<NotificationActionService>()) {
        holds.push_back(
            [service = services().read<NotificationActionService>()](HistoryErasureContext context, ErasureStep next) {
                return service->duringHistoryErasure([next, context] { return next(context); });
            });
    }
    if (services().contains<SosSenderService>()) {
        holds.push_back(
            [service = services().read<SosSenderService>()](HistoryErasureContext context, ErasureStep next) {
                return service->duringHistoryErasure([next, context] { return next(context); });
            });
    }
    if (services().contains<ArrivalRuntime>()) {
        holds.push_back([service = services().read<ArrivalRuntime>()](HistoryErasureContext, ErasureStep next) {
            return service->eraseHistory(std::move(next));
        });
    }
    // Only the erasure of everything also holds file history, and as the innermost step. It passes
    // on the context it receives, so the one from the arrival hold still reaches eraseAll.
    if (services().contains<MessageService>()) {
        holds.push_back([service = services().read<MessageService>()](HistoryErasureContext context, ErasureStep next) {
            return service->duringFileHistoryErasure([next, context] { return next(context); });
        });
    }
    return holds;
}

// Turns a failure into false, so one file that can't be removed does not stop an erasure. The
// store is looked up inside the try, so a failing look-up counts as a file not deleted as well.
QCoro::Task<bool> MessageRepository::deleteAttachment(std::string path) {
    try {
        const auto store = services().read<AttachmentStore>();
        auto removing = store->remove(path);
        co_await removing;
        co_return true;
    } catch (const std::exception& error) {
        qCWarning(lcDatabaseService).noquote() << "Message repository: attachment not deleted:" << error.what();
    }
    co_return false;
}

QCoro::Task<void> MessageRepository::deleteMessage(std::string uniqueId) {
    ReportedCall call{"Failed to delete message: ", "deleteMessage", repositoryContext({{"uniqueId", uniqueId}}), true};
    auto erase = [&]() -> QCoro::Task<void> {
        // The scope names the message's two devices when it is stored; a
        // failed look-up is reported by the erasure's own read.
        std::optional<std::string> sender;
        std::optional<std::string> addressee;
        try {
            auto looking = MessageRows(database()).readMessageByUniqueId(uniqueId);
            const std::optional<Message> found = co_await looking;
            if (found) {
                sender = found->fromDeviceId;
                addressee = found->toDeviceId;
            }
        } catch (const OperationCancelled&) {
            // A cancelled look-up ends the whole deletion; any other failure is dropped by the
            // next handler, and the scope is then built from the message identifier alone.
            throw;
        } catch (const std::exception&) {
        }
        // The identifier is copied into the step, which may be kept and run later by the guards
        // and holds.
        ErasureStep body = [this, uniqueId](HistoryErasureContext context) {
            return eraseMessage(uniqueId, std::move(context));
        };
        auto running = underHistoryGuards(MessageHistoryScope::message(uniqueId, sender, addressee),
                                          messageHolds(uniqueId), std::move(body));
        co_await running;
    };
    auto deleting = reported<void>(std::move(call), std::move(erase));
    co_await deleting;
}

QCoro::Task<void> MessageRepository::eraseMessage(std::string uniqueId, HistoryErasureContext context) {
    // Read again although deleteMessage has looked already: that look ran before the guards were
    // taken, and the row, or its file path, may have changed since.
    auto reading = getMessageByUniqueId(uniqueId);
    const std::optional<Message> found = co_await reading;
    // Here the file goes before the row, because the path is known only from the row. A file that
    // stays behind is reported and the row is deleted all the same.
    if (found && found->filePath && !found->filePath->empty()) {
        auto deleting = deleteAttachment(*found->filePath);
        const bool removed = co_await deleting;
        if (!removed) reportSystem("Failed to delete file: " + *found->filePath);
    }
    auto erasing = MessageErasure(database()).deleteMessage(uniqueId, std::move(context));
    co_await erasing;
    // The row named its one conversation; a row not found leaves watchers
    // nothing to go by, so they read everything again.
    if (found) {
        announceChanges(found->fromDeviceId, found->toDeviceId);
    } else {
        announceChanges();
    }
}

QCoro::Task<void> MessageRepository::deleteConversation(std::string deviceId1, std::string deviceId2) {
    ReportedCall call{"Failed to delete conversation: ", "deleteConversation",
                      repositoryContext({{"deviceId1", deviceId1}, {"deviceId2", deviceId2}}), true};
    auto erase = [&]() -> QCoro::Task<void> {
        ErasureStep body = [this, deviceId1, deviceId2](HistoryErasureContext context) {
            return eraseConversation(deviceId1, deviceId2, std::move(context));
        };
        // The scope takes both devices, while the holds need only the peer; peerOf finds it
        // whichever way round the caller gave the pair.
        auto running = underHistoryGuards(MessageHistoryScope::privateConversation(deviceId1, deviceId2),
                                          conversationHolds(peerOf(deviceId1, deviceId2)), std::move(body));
        co_await running;
    };
    auto deleting = reported<void>(std::move(call), std::move(erase));
    co_await deleting;
}

QCoro::Task<void> MessageRepository::eraseConversation(std::string deviceId1, std::string deviceId2,
                                                       HistoryErasureContext context) {
    requireHistoryOpen(database());
    // Every file of the rows deleted, however long the conversation: read in
    // the deletion's own transaction, so a file message stored meanwhile is
    // either deleted with its file or kept with it.
    auto erasing = MessageErasure(database()).deleteConversation(deviceId1, deviceId2, std::move(context));
    // A set, so a file that several deleted rows shared is removed once. The files go only after
    // the rows: if the deletion fails, this line throws and every file is still there.
    const std::set<std::string> paths = co_await erasing;
    // Announced before the files are removed, so watchers need not wait for the disk to see the
    // conversation gone.
    announceChanges(deviceId1, deviceId2);
    for (const auto& path : paths) {
        auto deleting = deleteAttachment(path);
        const bool removed = co_await deleting;
        if (!removed) reportSystem("Failed to delete file: " + path);
    }
}

QCoro::Task<bool> MessageRepository::deleteAllMessages() {
    // Starts as true and is only ever set to false, by eraseAll. It is shared because the step
    // that writes it runs deep inside the guards and holds.
    auto complete = std::make_shared<bool>(true);
    ReportedCall call{"Failed to delete all messages: ", "deleteAllMessages", {}, true};
    auto erase = [&]() -> QCoro::Task<void> {
        ErasureStep body = [this, complete](HistoryErasureContext context) {
            return eraseAll(std::move(context), complete);
        };
        // The nesting from outside in: the transport's private room erasure when there is a
        // transport, then the history guards, then the holds, then eraseAll.
        std::function<QCoro::Task<void>()> guarded = [this, body] {
            return underHistoryGuards(MessageHistoryScope::allHistory(), allHistoryHolds(), body);
        };
        if (services().contains<TransportService>()) {
            const auto transport = services().read<TransportService>();
            auto running = transport->duringPrivateRoomHistoryErasure(std::move(guarded));
            co_await running;
        } else {
            auto running = guarded();
            co_await running;
        }
    };
    auto deleting = reported<void>(std::move(call), std::move(erase));
    co_await deleting;
    // Reached only when nothing was thrown, as this call passes failures on. False therefore means
    // that the erasure ran to its end but left something: with three files of which one could not
    // be removed, the rows are gone and the answer is false.
    const bool result = *complete;
    co_return result;
}

QCoro::Task<void> MessageRepository::eraseAll(HistoryErasureContext context, std::shared_ptr<bool> complete) {
    // Must come first: the pending safety statuses and the group and area histories are cleared
    // before the message rows, and would be gone already if a closed history were noticed only at
    // the deletion.
    requireHistoryOpen(database());
    if (services().contains<SafetyStatusService>()) {
        const auto safetyStatus = services().read<SafetyStatusService>();
        auto clearing = safetyStatus->clearPending();
        co_await clearing;
    }
    if (services().contains<TransportService>()) {
        const auto transport = services().read<TransportService>();
        // Groups that are not ready can't be cleared now; the rest goes on and the result says
        // that the erasure was incomplete. The area history below is cleared in either case.
        if (transport->groupsReady()) {
            auto clearing = transport->clearGroupHistory();
            co_await clearing;
        } else {
            *complete = false;
        }
        auto clearingArea = transport->clearAreaHistory();
        co_await clearingArea;
    }
    // The files of the rows deleted, read in the deletion's own transaction:
    // a file message stored meanwhile is either deleted with its file or
    // kept with it.
    auto paths = std::make_shared<std::set<std::string>>();
    // The deletion fills the shared set, so it may be read only after the await below.
    auto erasing = MessageErasure(database()).deleteAllMessages(std::move(context), paths);
    co_await erasing;
    announceChanges();
    // Each file is tried even after an earlier one failed. Unlike the deletion of one
    // conversation, a failure also marks the result as incomplete, and the report is a fixed text
    // without the path.
    for (const auto& path : *paths) {
        auto deleting = deleteAttachment(path);
        const bool removed = co_await deleting;
        if (removed) continue;
        reportSystem(kAttachmentDeletionFailed);
        *complete = false;
    }
}

// --- Closing ---------------------------------------------------------------

QCoro::Task<void> MessageRepository::onClose() {
    // The guards are closed and awaited before the signals are shut, so this flag does not silence
    // an erasure that ends during the wait. The base class closes last, once no guarded erasure is
    // left to use the component.
    auto closingGuards = m_historyGuards.close();
    co_await closingGuards;
    m_signalsClosed = true;
    auto closing = AppComponent::onClose();
    co_await closing;
}

}  // namespace ulvox

// MessageRepository: the message store that services and screens use in
// place of the database. It saves and updates Message records through the
// DatabaseService, filters what may be shown by the blacklist and the
// community policy, reports storage failures to the ErrorHandlerService (and
// decides per operation whether a failure is swallowed or passed on),
// announces changes, and runs every erasure of message history under its
// history guards and the holds of the feature services that keep state
// about the erased messages.
//
// Collaborators are read from the registry when first used: the database,
// the error handler, the encryption service's message digest, the local
// profile (LocalProfileSource) and the attachment store. The optional
// services (blacklist, community policy, notification actions, SOS sending,
// arrival runtime, safety status, transport, message service) take part only
// while registered.
//
// Failures: the reads, saveMessage, upsertDeviceInfo and retention report
// and answer an empty or neutral value; status and file updates and the
// erasures report and pass the failure on; MessageAdmissionCancelled is
// never reported. OperationCancelled (the database went away under the
// call) passes through unreported. A failed attachment deletion is reported
// and never fails an erasure.
//
// Single event loop; the change signals are delivered synchronously and
// never after close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>

#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/storage/history/conversation_partners.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/history/private_reactions.h"

namespace ulvox {

class DatabaseService;
class SqlDatabase;
class ErrorHandlerService;
struct HistoryErasureContext;
struct PeerProfile;

// The reactions of a private message changed.
struct PrivateReactionChange {
    std::string account;
    PrivateReactionChoices choices;
    std::string peer;
    // The message's unique id.
    std::string reference;

    bool operator==(const PrivateReactionChange&) const = default;
};

// The unsent messages of a conversation were kept as history only.
struct RetainedContactHistory {
    std::string account;
    std::string peer;

    bool operator==(const RetainedContactHistory&) const = default;
};

class MessageRepository : public AppComponent {
    Q_OBJECT
public:
    // One page of a conversation.
    static constexpr std::int64_t kChatPageSize = 20;
    static constexpr const char* kAttachmentDeletionFailed = "Failed to delete an owned attachment";

    explicit MessageRepository(AppServices& services);
    ~MessageRepository() override;

    MessageHistoryGuards& historyGuards() { return m_historyGuards; }
    // Whether the rows are stored in `history`: a step written for another
    // store's connection may run in the row's transaction only then.
    bool storesIn(const DatabaseService& history) { return &database() == &history; }

    // Stores the message under its text's digest and answers its row id.
    // With `deferred`, an absent canAdmit refuses: MessageAdmissionCancelled.
    // `alongside` writes in the row's own transaction
    // (MessageInsertOptions::alongside); `statusInJob` decides the row's
    // status there (MessageInsertOptions::statusInJob).
    QCoro::Task<std::optional<std::int64_t>> saveMessage(
        Message message, AdmissionCheck canAdmit = {},
        std::optional<DeferredApplicationAdmission> deferred = std::nullopt,
        std::function<void(SqlDatabase& database)> alongside = {},
        std::function<std::optional<MessageStatus>(SqlDatabase& database, bool newRow)> statusInJob = {});
    // With a retry count, the count and the status are one commit; with
    // leaveSyncToNextCommit, that commit may leave its sync to the history's
    // next synced one (MessageStatusUpdate::leaveSyncToNextCommit).
    QCoro::Task<void> updateMessageStatus(std::string uniqueId, MessageStatus status,
                                          std::optional<std::int64_t> retryCount = std::nullopt,
                                          bool leaveSyncToNextCommit = false);
    // Sets the file path and the delivered status.
    QCoro::Task<void> updateMessageWithFile(std::string uniqueId, std::string filePath);
    QCoro::Task<std::optional<Message>> getMessageByUniqueId(std::string uniqueId);
    // A page of kChatPageSize private messages, newest first.
    QCoro::Task<std::vector<Message>> getMessagesForChat(std::string deviceId1, std::string deviceId2,
                                                         std::int64_t offset);
    // A page of kChatPageSize private messages strictly older than `before`
    // in (dateTime, id) order (the newest without one), newest first: rows
    // stored between two pages neither shift nor repeat the next one.
    QCoro::Task<MessagePage> getMessagesBefore(std::string deviceId1, std::string deviceId2,
                                               std::optional<MessagePageCursor> before);
    QCoro::Task<std::vector<Message>> getPrivateMessagesByIds(std::vector<std::string> uniqueIds);
    // Without what the community policy hides, when it is registered. Empty,
    // unreported, once closed. Virtual: the people lists built on it are
    // tested over partners they choose, without a history.
    virtual QCoro::Task<std::vector<ConversationSummary>> getConversationPartners(std::string currentUserId);
    // The same for these partners alone: a partner without a visible
    // message has no summary. What a change of one conversation reloads.
    virtual QCoro::Task<std::vector<ConversationSummary>> getConversationSummaries(std::string currentUserId,
                                                                                   std::vector<std::string> partners);
    QCoro::Task<bool> hasConversationHistory(std::string partnerId);
    // Nothing after a failure.
    QCoro::Task<std::optional<MessageStatistics>> getMessageStatistics(std::string deviceId);
    // Keeps the `keep` newest messages between the two devices. When there
    // is something to delete it runs as an erasure of that conversation under
    // the history guards; otherwise no guard is called.
    QCoro::Task<void> enforceMessageRetentionPolicy(std::string deviceId1, std::string deviceId2, std::int64_t keep);
    QCoro::Task<void> markPrivateMessagesRead(std::vector<std::string> uniqueIds, AdmissionCheck canAdmit = {});
    QCoro::Task<void> upsertDeviceInfo(Device device);
    QCoro::Task<PrivateCardInsert> savePrivateContactCard(PeerProfile profile, ContactCard card,
                                                          std::function<bool()> isCurrent, bool sent);
    // False once closed and for a blocked sender; else the community
    // policy's answer (true without one).
    bool showsPrivateMessage(const Message& message, const std::string& senderId) const;
    QCoro::Task<std::optional<Message>> getPrivateQuoteTarget(std::string uniqueId, std::string account,
                                                              std::string peer);
    QCoro::Task<void> writePrivateReaction(Message message, std::string account, std::string peer,
                                           PrivateReaction reaction, std::function<bool()> isCurrent, bool own);
    QCoro::Task<void> retainUnsentContactHistory(std::string account, std::string peer,
                                                 std::function<bool()> isCurrent);

    // The erasures.
    QCoro::Task<void> deleteMessage(std::string uniqueId);
    // Every row of the conversation and every file its messages hold.
    QCoro::Task<void> deleteConversation(std::string deviceId1, std::string deviceId2);
    // True when everything was erased completely.
    QCoro::Task<bool> deleteAllMessages();

    // Closes the guards (waiting for running erasures), then the signals,
    // then the component.
    QCoro::Task<void> onClose() override;

Q_SIGNALS:
    // Stored messages changed through the repository: those of the private
    // conversation between the two devices, or of any conversation when
    // both are empty.
    void changes(const std::string& deviceId1 = {}, const std::string& deviceId2 = {});
    void reactionChanges(const ulvox::PrivateReactionChange& change);
    void retainedContactHistory(const ulvox::RetainedContactHistory& record);

private:
    // A hold around the rest of an erasure, handed the arrival erasure the
    // deletion must carry.
    using ErasureStep = std::function<QCoro::Task<void>(HistoryErasureContext context)>;
    using ErasureHold = std::function<QCoro::Task<void>(HistoryErasureContext context, ErasureStep next)>;

    DatabaseService& database();
    std::string localDeviceId() const;
    std::string localNickname() const;
    // The peer of a conversation: the device that is not the local one.
    std::string peerOf(const std::string& deviceId1, const std::string& deviceId2) const;

    // A database error to the error handler; logged when none is registered.
    void report(const std::string& message, const std::string& operation, ValueMap context = {});
    // How a storage call's failure is reported: the message's beginning (the
    // error's text follows), the operation's name and its context, and
    // whether the failure then reaches the caller.
    struct ReportedCall {
        const char* failure;
        const char* operation;
        ValueMap context{};
        bool passOn = false;
    };
    // Runs `body` () -> QCoro::Task<T>. Cancellations pass through
    // unreported; any other failure is reported as `call` says, then passed
    // on or swallowed (the answer is then T's empty value).
    template <typename T, typename Body>
    QCoro::Task<T> reported(ReportedCall call, Body body);
    // A low-severity system error to the error handler.
    void reportSystem(const std::string& message);
    // The two devices of the one private conversation the change touched;
    // none when it may have touched any.
    void announceChanges(const std::string& deviceId1 = {}, const std::string& deviceId2 = {});
    // Every partner's summary, or those of `partners` alone.
    QCoro::Task<std::vector<ConversationSummary>> readSummaries(std::string currentUserId,
                                                                std::optional<std::vector<std::string>> partners);

    // Runs `body` inside `holds` (outermost first).
    static QCoro::Task<void> runHolds(std::shared_ptr<std::vector<ErasureHold>> holds, std::size_t index,
                                      HistoryErasureContext context, ErasureStep body);
    // The feature holds of an erasure, each only when its service is
    // registered.
    std::vector<ErasureHold> messageHolds(const std::string& uniqueId) const;
    std::vector<ErasureHold> conversationHolds(const std::string& peer) const;
    std::vector<ErasureHold> allHistoryHolds() const;
    QCoro::Task<void> underHistoryGuards(MessageHistoryScope scope, std::vector<ErasureHold> holds, ErasureStep body);

    QCoro::Task<void> eraseMessage(std::string uniqueId, HistoryErasureContext context);
    QCoro::Task<void> eraseConversation(std::string deviceId1, std::string deviceId2, HistoryErasureContext context);
    // Clears `complete` when something could not be erased.
    QCoro::Task<void> eraseAll(HistoryErasureContext context, std::shared_ptr<bool> complete);
    QCoro::Task<void> trimConversation(std::string deviceId1, std::string deviceId2, std::int64_t keep,
                                       std::shared_ptr<std::int64_t> deleted);
    // Deletes the file through the attachment store; false after a failure.
    QCoro::Task<bool> deleteAttachment(std::string path);

    MessageHistoryGuards m_historyGuards;
    std::shared_ptr<DatabaseService> m_database;
    std::shared_ptr<ErrorHandlerService> m_errorHandler;
    bool m_signalsClosed = false;
};

}  // namespace ulvox

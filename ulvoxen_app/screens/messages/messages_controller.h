// MessagesController: the application-wide controller of the one-to-one
// conversation on screen. It holds the open conversation's messages (a list
// model, newest first) with keyset paging, marks incoming messages read
// while the user can see them, sends texts, files and voice notes, deletes
// messages and histories, exports a received file, keeps the list current
// from the streams of new, updated, retained and re-reacted messages, and
// raises the notifications of incoming private messages the user is not
// looking at.
//
// Pages follow the oldest listed row by (dateTime, row id), never an
// offset: a message that arrives or changes between two pages is placed by
// its time (at the head only when it is the newest, among the listed rows
// when it falls inside them) and left out when it is older than every
// listed row while older pages remain, so that the next page brings it.
// Every message is listed once and in time order however late it arrives.
//
// chatGeneration counts every open and close; work started for one
// conversation drops its result once it changed. Collaborators are read
// from the registry when first used. After onClose nothing changes the
// list, notifies or shows anything.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/screens/messages/message_list_model.h"
#include "ulvoxen_app/storage/history/message_history.h"

namespace ulvox {

class AttachmentSource;
enum class ConversationImageSource;
class MessageRepository;
class SaveFileDialog;
struct PrivateReactionChange;
struct RetainedContactHistory;

// The named arguments of onSendMessage, passed on unchanged.
struct SendMessageOptions {
    AdmissionCheck canAdmit = {};
    std::optional<std::int64_t> express = std::nullopt;
    std::optional<SharedLocation> location = std::nullopt;
    std::function<void()> onInternetSizeLimit = {};
    std::optional<std::string> replyTo = std::nullopt;
    bool requestConversation = false;
};

class MessagesController : public AppComponent {
    Q_OBJECT
    Q_PROPERTY(QAbstractListModel* messages READ messageModel CONSTANT)
    Q_PROPERTY(bool isSending READ isSending NOTIFY changed)
    Q_PROPERTY(bool isLoadingMore READ isLoadingMore NOTIFY changed)
    Q_PROPERTY(bool hasMoreMessages READ hasMoreMessages NOTIFY changed)
    Q_PROPERTY(bool isReviewingVoiceMessage READ isReviewingVoiceMessage NOTIFY changed)
    Q_PROPERTY(bool chatVisible READ chatVisible WRITE setChatVisible NOTIFY changed)
public:
    static constexpr std::int64_t kLargestAttachment = 2'000'000'000;
    static constexpr std::int64_t kLargestInMemoryExport = 33'554'432;
    static constexpr std::int64_t kSniffedBytes = 64;
    static constexpr const char* kUnnamedExport = "Ulvoxen-file";

    // The life-cycle binding defaults to the process-wide one.
    explicit MessagesController(AppServices& services, AppLifecycleBinding* lifecycle = nullptr);
    ~MessagesController() override;

    MessageListModel& messages() { return m_messages; }
    QAbstractListModel* messageModel() { return &m_messages; }
    bool isSending() const { return m_isSending; }
    bool isLoadingMore() const { return m_isLoadingMore; }
    bool hasMoreMessages() const { return m_hasMoreMessages; }
    bool isReviewingVoiceMessage() const { return m_isReviewingVoiceMessage; }
    const std::optional<std::string>& pendingVoiceFile() const { return m_pendingVoiceFile; }
    const std::optional<std::string>& currentChatDeviceId() const { return m_currentChatDeviceId; }
    std::uint64_t chatGeneration() const { return m_chatGeneration; }
    bool appResumed() const { return m_appResumed; }
    // Background work started by the controller and still running.
    std::size_t pendingWork() const { return m_owner.pendingCount(); }
    // Written by the conversation screen: true while its route is current.
    bool chatVisible() const { return m_chatVisible; }
    void setChatVisible(bool visible) { m_chatVisible = visible; }

    // Conversation.
    QCoro::Task<void> openChatWith(std::string deviceId);
    QCoro::Task<void> loadMoreMessages();
    void closeChat();
    // Marks what the user now sees of the device's messages read; failures
    // other than a withdrawn visibility reach the caller.
    QCoro::Task<void> markConversationAsRead(std::string deviceId);
    void didChangeAppLifecycleState(AppLifecycleState state);

    // Sending. True when the message service accepted the text.
    QCoro::Task<bool> onSendMessage(std::string text, std::string addressee, std::string addresseeName,
                                    SendMessageOptions options = {});
    // Pickers run as file operations of the registry, so a retiring graph
    // waits for them and drops what they pick late.
    QCoro::Task<void> pickAndSendImage(ConversationImageSource source, std::string addressee,
                                       std::string addresseeName);
    // StateError "One file expected" when the picker hands back several.
    QCoro::Task<void> pickAndSendFile(std::string addressee, std::string addresseeName);
    // Sends the file at `path`, named after the last component of `fileName`
    // (else of the path).
    QCoro::Task<void> processAndSendFile(std::string path, std::string addressee, std::string addresseeName,
                                         std::optional<std::string> fileName = std::nullopt,
                                         bool releasePickedCopy = false);
    QCoro::Task<void> sendPortableAttachment(std::shared_ptr<const AttachmentSource> source, std::string addressee,
                                             std::string addresseeName, bool optimizeImage = false,
                                             std::function<QCoro::Task<void>()> releaseSource = {});

    // Voice notes.
    QCoro::Task<bool> startVoiceMessageRecording();
    QCoro::Task<void> stopAndReviewVoiceMessage();
    QCoro::Task<void> sendReviewedVoiceMessage(std::string addressee, std::string addresseeName);
    void cancelVoiceMessageRecording();

    // History; failures of the repository reach the caller.
    QCoro::Task<void> deleteMessage(std::string uniqueId);
    QCoro::Task<void> clearChatHistory(std::string deviceId);
    QCoro::Task<bool> clearAllMessageHistory();
    QCoro::Task<bool> hasConversationHistory(std::string deviceId);
    QCoro::Task<std::map<std::string, std::int64_t>> getMessageStatistics();

    // Exports a received file through the save dialog of the screen that
    // asked; `mounted` answers while that screen is still shown. Up to 32
    // MiB the file is read into memory, larger ones are streamed.
    QCoro::Task<void> saveFileToPublicDirectory(Message message, std::shared_ptr<SaveFileDialog> dialog,
                                                std::function<bool()> mounted);

    void onInit() override;
    // The first call closes; every call shares that close.
    QCoro::Task<void> onClose() override;

Q_SIGNALS:
    // A message was put at the head of the list by a send or an arrival.
    void events();

private:
    struct Attachment;

    std::string currentUserId() const;
    std::string currentUserName() const;
    MessageRepository& repository();
    bool presenting() const;

    // Where `message` goes by its time, or none when it is older than every
    // listed row while older pages remain. `ignoring` is a row to skip.
    std::optional<std::size_t> placement(const Message& message,
                                         std::optional<std::size_t> ignoring = std::nullopt) const;
    // Lists the message where placement says; answers its row.
    std::optional<std::size_t> place(Message message);
    // Puts a page of older rows at the end (or by time when rows arrived
    // meanwhile) and moves the page cursor.
    void applyPage(MessagePage page);

    void startMarkingRead(std::string deviceId);
    void onNewMessageReceived(const Message& message);
    void onMessageUpdated(const Message& message);
    void onPrivateReactionChanged(const PrivateReactionChange& change);
    void onRetainedContactHistory(const RetainedContactHistory& record);
    QCoro::Task<void> refreshRetainedContactHistory(RetainedContactHistory record, std::uint64_t generation);

    // The notices of one failed attachment send.
    void showAttachmentFailure(std::exception_ptr failure);
    void attachmentError(std::optional<std::int64_t> fastRouteBytes, bool imagePreparation, bool tooLarge);
    bool noticesShown() const;
    void finishSending();
    QCoro::Task<void> close();

    AppLifecycleBinding& m_lifecycle;
    MessageListModel m_messages;
    bool m_isSending = false;
    std::optional<std::string> m_currentChatDeviceId;
    bool m_chatVisible = false;
    bool m_appResumed = true;
    bool m_isLoadingMore = false;
    bool m_hasMoreMessages = true;
    // The oldest row of the pages loaded so far; none before the first.
    std::optional<MessagePageCursor> m_pageCursor;
    std::optional<Message> m_oldestPaged;
    std::uint64_t m_chatGeneration = 0;
    bool m_isReviewingVoiceMessage = false;
    std::optional<std::string> m_pendingVoiceFile;
    std::shared_ptr<MessageRepository> m_repository;
    std::vector<QMetaObject::Connection> m_subscriptions;
    std::optional<SharedResult<void>> m_closing;
    // Expires on close: exports still running then stop.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TaskOwner m_owner;
};

}  // namespace ulvox

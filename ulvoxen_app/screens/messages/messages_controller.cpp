/*
 * Keeps the open conversation's list in step with the message repository and sends texts, files
 * and voice notes. Pages enter the list through applyPage, drafts and arrivals through place, and
 * status or reaction changes through replace. Pages, sends and read marks check after their waits
 * whether the controller is closed, and pages also compare the chat generation, because the user
 * may have moved on. Images, files and voice notes all meet in sendPortableAttachment, where
 * m_isSending admits one at a time. onInit subscribes to the message streams; close ends those
 * subscriptions before it waits for the background tasks held by m_owner.
 */
#include "ulvoxen_app/screens/messages/messages_controller.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_resolution.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"
#include "ulvoxen_app/screens/settings/settings_controller.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/files/attachments/owned_attachment_source.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/files/export/export_saver.h"
#include "ulvoxen_app/lock/application_lock.h"
#include "ulvoxen_app/files/metadata/media_metadata.h"
#include "ulvoxen_app/transport_service/ports/private_message_stream.h"
#include "ulvoxen_app/transport_service/ports/private_messaging_ports.h"
#include "ulvoxen_app/utils/attachment_labels.h"

namespace ulvox {

namespace {

// Whether `a` sorts before `b` in the list, newest first: by time, then by
// row id; a message not stored yet (no row id) counts as the newest of its
// time.
bool messagesListNewer(const Message& a, const Message& b) {
    if (a.dateTime != b.dateTime) return a.dateTime > b.dateTime;
    // Two messages of the same time without row ids are both "not newer", which keeps the order
    // strict; placement then puts the one added later below the other. With row ids 7 and 9 at the
    // same time, 9 comes first.
    if (!a.id) return b.id.has_value();
    if (!b.id) return false;
    return *a.id > *b.id;
}

Message messagesWithStatus(const Message& message, MessageStatus status, bool read = false) {
    MessageChanges changes;
    changes.status = status;
    // The read flag is only ever set here. Without `read` the change carries no value for it.
    if (read) changes.isRead = true;
    return message.copyWith(changes);
}

std::string messagesLastPathComponent(const std::string& path) {
    // "/tmp/notes/a.m4a" gives "a.m4a". A path without a slash is returned whole, and one that
    // ends in a slash gives an empty name.
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

AppLocalizations messagesTexts(const AppServices& services) {
    // Without a user interface no locale is passed on, and systemLocalizations chooses by itself.
    const auto ui = services.contains<AppUi>() ? services.read<AppUi>() : nullptr;
    return systemLocalizations(ui ? ui->locale() : std::nullopt);
}

}  // namespace

// A binding passed in is held by reference and must outlive the controller; null selects the
// shared instance.
MessagesController::MessagesController(AppServices& services, AppLifecycleBinding* lifecycle)
    : AppComponent(services), m_lifecycle(lifecycle ? *lifecycle : AppLifecycleBinding::instance()) {}

MessagesController::~MessagesController() = default;

std::string MessagesController::currentUserId() const {
    return services().read<LocalProfileSource>()->localDeviceId();
}

std::string MessagesController::currentUserName() const {
    return services().read<LocalProfileSource>()->localNickname();
}

MessageRepository& MessagesController::repository() {
    // Looked up on first use and kept, so later calls do not go through the service graph again.
    if (!m_repository) m_repository = services().read<MessageRepository>();
    return *m_repository;
}

bool MessagesController::presenting() const {
    // Says whether the user can be looking at the app now. It gates read marks and decides between
    // the in-app signal and a notification. Without a user interface service the resumed state
    // alone decides.
    if (!m_appResumed) return false;
    if (services().contains<AppUi>()) return services().read<AppUi>()->hasVisibleContent();
    return true;
}

// ---- Placement ----

std::optional<std::size_t> MessagesController::placement(const Message& message,
                                                         std::optional<std::size_t> ignoring) const {
    // Finds the first row that the message is newer than; ties go below the rows already there.
    // For rows at times 50, 40 and 30, a message of time 35 gets row 2. `ignoring` names a row
    // that is treated as absent, so that a message can be compared with the list it is already
    // part of.
    const auto& rows = m_messages.rows();
    std::size_t row = 0;
    while (row < rows.size() && (row == ignoring || !messagesListNewer(message, rows[row]))) ++row;
    // Older than the oldest paged row while pages remain: the next page
    // lists it in its place.
    if (m_hasMoreMessages && m_oldestPaged && !messagesListNewer(message, *m_oldestPaged)) return std::nullopt;
    // The ignored row was counted on the way, so a result behind it moves up by one. If the draft
    // is row 0 and its stored version is newer than row 1, the loop ends at 1 and the result is 0,
    // the draft's own row.
    if (ignoring && row > *ignoring) --row;
    return row;
}

std::optional<std::size_t> MessagesController::place(Message message) {
    // An empty result means that the message was not listed because it belongs to a page not
    // loaded yet. Row 0 means that it is now the newest, which callers use to emit events().
    const auto row = placement(message);
    if (row) m_messages.insert(*row, {std::move(message)});
    return row;
}

void MessagesController::applyPage(MessagePage page) {
    // A full page is taken as a sign that more may follow. When the history ends exactly on a page
    // boundary, one more load returns an empty page and clears the flag.
    m_hasMoreMessages = static_cast<std::int64_t>(page.messages.size()) >= MessageRepository::kChatPageSize;
    if (!page.messages.empty()) {
        m_pageCursor = page.last;
        // Copied before the loop below moves messages out of the page. An empty page leaves the
        // cursor and the oldest row as they were.
        m_oldestPaged = page.messages.back();
    }
    std::vector<Message> fresh;
    for (auto& message : page.messages) {
        // A message can be listed already, because it arrived or was sent while the page was
        // loading.
        if (!m_messages.contains(message.uniqueId)) fresh.push_back(std::move(message));
    }
    // The usual case: every listed row is newer than the page, which goes
    // to the end in one insert.
    const auto& rows = m_messages.rows();
    // Comparing the last listed row with the first fresh one is enough, as both sequences run
    // newest first.
    const bool below = fresh.empty() || rows.empty() || messagesListNewer(rows.back(), fresh.front());
    if (below) {
        m_messages.insert(rows.size(), std::move(fresh));
        return;
    }
    for (auto& message : fresh) place(std::move(message));
    // Rows listed while the page loaded that are older than it come back
    // with a later page.
    if (m_hasMoreMessages && m_oldestPaged) {
        const Message oldest = *m_oldestPaged;
        m_messages.removeWhere([&oldest](const Message& row) { return messagesListNewer(oldest, row); });
    }
}

// ---- Conversation ----

QCoro::Task<void> MessagesController::openChatWith(std::string deviceId) {
    // Everything up to the first wait happens at once: the new generation invalidates pages still
    // loading for the earlier chat, and the list is emptied so that its rows never show under the
    // new device id.
    m_currentChatDeviceId = deviceId;
    const std::uint64_t generation = ++m_chatGeneration;
    m_pageCursor.reset();
    m_oldestPaged.reset();
    m_hasMoreMessages = true;
    m_messages.reset();

    const std::string me = currentUserId();
    const auto settings = services().contains<SettingsController>() ? services().read<SettingsController>() : nullptr;
    // The retention policy runs before the first page is read, so the page reflects what it left
    // in the store. Without a configured limit this step is skipped.
    if (const auto keep = settings ? settings->retainedMessages() : std::nullopt) {
        auto retaining = repository().enforceMessageRetentionPolicy(me, deviceId, *keep);
        co_await retaining;
    }
    auto reading = repository().getMessagesBefore(me, deviceId, std::nullopt);
    MessagePage page = co_await reading;
    // If another chat was opened or this one closed during the wait, the later call owns the list
    // and this page is dropped.
    if (isClosed() || generation != m_chatGeneration) co_return;
    applyPage(std::move(page));
    // Runs after applyPage because it collects the unread messages from the listed rows, not from
    // the repository.
    auto marking = markConversationAsRead(deviceId);
    co_await marking;
    update();
}

QCoro::Task<void> MessagesController::loadMoreMessages() {
    // Views may call this repeatedly while scrolling: a load under way, an exhausted history or no
    // open chat makes it a no-op.
    if (m_isLoadingMore || !m_hasMoreMessages || !m_currentChatDeviceId || isClosed()) co_return;
    // Set before the first wait, so that a second call cannot request the same cursor again.
    m_isLoadingMore = true;
    update();
    const std::uint64_t generation = m_chatGeneration;
    auto reading = repository().getMessagesBefore(currentUserId(), *m_currentChatDeviceId, m_pageCursor);
    MessagePage page = co_await reading;
    if (isClosed()) co_return;
    // A page requested for an earlier chat is thrown away, since its cursor and rows belong to
    // another conversation.
    if (generation == m_chatGeneration) applyPage(std::move(page));
    m_isLoadingMore = false;
    update();
}

void MessagesController::closeChat() {
    // Raising the generation makes pages still being read miss their check and be discarded.
    ++m_chatGeneration;
    m_currentChatDeviceId.reset();
    m_chatVisible = false;
    m_pageCursor.reset();
    m_oldestPaged.reset();
    m_isLoadingMore = false;
    m_messages.reset();
    update();
}

QCoro::Task<void> MessagesController::markConversationAsRead(std::string deviceId) {
    AppUi::Guard guard;
    // The guard is taken only when both an application lock and a user interface exist; otherwise
    // it stays empty, and an empty guard forbids nothing. It is captured before any wait and also
    // handed to the repository, so it covers the marking itself.
    if (services().contains<ApplicationLock>() && services().contains<AppUi>()) {
        guard = services().read<AppUi>()->captureVisibleContent();
    }
    if (isClosed() || !presenting() || (guard && !guard())) co_return;

    const std::string me = currentUserId();
    std::vector<Message> unread;
    std::vector<std::string> ids;
    for (const auto& message : m_messages.rows()) {
        // Only messages from that device to this user count; own messages and those already read
        // are left out.
        if (message.fromDeviceId != deviceId || message.toDeviceId != me || message.isRead) continue;
        // A file without a path is not here yet. onMessageUpdated starts the marking again once
        // the path is known.
        if (message.messageType == MessageType::file && !message.filePath) continue;
        if (!repository().showsPrivateMessage(message, message.fromDeviceId)) continue;
        // The messages are copied, because the rows can change during the waits below while the
        // acknowledgements still need their data.
        unread.push_back(message);
        ids.push_back(message.uniqueId);
    }
    if (unread.empty()) co_return;
    const auto acks = services().read<AckService>();

    std::optional<MessageAdmissionCancelled> withdrawn;
    try {
        auto marking = repository().markPrivateMessagesRead(ids, guard);
        co_await marking;
    } catch (const MessageAdmissionCancelled& cancelled) {
        withdrawn = cancelled;
    }
    // A cancelled admission ends the work before any row changes or any acknowledgement goes out,
    // so the sender is not told of a read that was withdrawn. Other exceptions leave the method.
    if (withdrawn || isClosed()) co_return;

    for (const auto& id : ids) {
        // Rows are looked up again by id: arrivals during the wait may have shifted them, and a
        // message may have been removed.
        if (const auto row = m_messages.indexOf(id)) {
            m_messages.replace(*row, messagesWithStatus(m_messages.at(*row), MessageStatus::read, true));
        }
    }
    update();
    for (const auto& message : unread) {
        // Acknowledgements go out one after another, after the repository has recorded the read,
        // and stop when the controller closes.
        auto sending = acks->sendReadAck(message);
        co_await sending;
        if (isClosed()) co_return;
    }
}

void MessagesController::startMarkingRead(std::string deviceId) {
    // The task belongs to m_owner, so nobody has to wait for it and close can wait for it instead.
    // The device id is passed by value into the coroutine, which keeps its own copy.
    m_owner.start([this, deviceId = std::move(deviceId)]() { return markConversationAsRead(deviceId); },
                  "markConversationAsRead");
}

void MessagesController::didChangeAppLifecycleState(AppLifecycleState state) {
    m_appResumed = state == AppLifecycleState::resumed;
    // Messages that arrived while the app was in the background are marked as read on return,
    // provided the chat is still on screen.
    if (!isClosed() && presenting() && m_chatVisible && m_currentChatDeviceId) startMarkingRead(*m_currentChatDeviceId);
}

// ---- Sending ----

QCoro::Task<bool> MessagesController::onSendMessage(std::string text, std::string addressee, std::string addresseeName,
                                                    SendMessageOptions options) {
    // Lists the text as a pending draft, sends it and then swaps the draft for the outcome.
    // Returns true only when the service gave back a stored message.
    const bool reply = options.replyTo.has_value();
    // A reply must belong to the chat that is open and needs a canAdmit that agrees now; a missing
    // one counts as a refusal. A plain message instead makes its addressee the current chat.
    if (reply && (m_currentChatDeviceId != addressee || !options.canAdmit || !options.canAdmit())) co_return false;
    m_currentChatDeviceId = addressee;

    Message draft;
    draft.dateTime = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    draft.fromDeviceId = currentUserId();
    draft.fromDisplayName = currentUserName();
    draft.sent = true;
    draft.toDeviceId = addressee;
    draft.toDisplayName = addresseeName;
    draft.message = text;
    draft.replyTo = options.replyTo;
    draft.express = options.express;
    draft.location = options.location;
    draft.status = MessageStatus::pending;
    draft = Message::create(std::move(draft));

    // A reply is listed only once it is stored.
    if (!reply) {
        // events() is emitted only when the draft lands at the head. A listed message with a later
        // time, for instance from a clock that runs ahead, keeps the draft further down.
        if (place(draft) == std::size_t{0}) Q_EMIT events();
        update();
    }

    std::optional<Message> stored;
    try {
        const auto service = services().read<MessageService>();
        auto sending = service->sendMessage(text, addressee, addresseeName,
                                            PrivateTextSend{std::make_shared<const Message>(draft), options.canAdmit,
                                                            options.requestConversation, options.onInternetSizeLimit});
        stored = co_await sending;
    } catch (...) {
        // Any exception counts as "not stored" and is not passed to the caller, who sees only
        // false.
        stored.reset();
    }
    if (isClosed()) co_return stored.has_value();

    std::optional<Message> listed;
    if (stored) {
        listed = *stored;
    } else if (!reply) {
        // A failed plain text stays listed as failed. A failed reply leaves no row, as it was
        // never listed.
        listed = messagesWithStatus(draft, MessageStatus::failed);
    }
    // The draft's row is searched anew, because messages may have arrived above it or another chat
    // may have replaced the list.
    const auto draftRow = m_messages.indexOf(draft.uniqueId);
    // The outcome is listed only while the addressee's chat is still the current one.
    const bool here = m_currentChatDeviceId == addressee;
    // The stored (or failed) message takes the draft's place when that is
    // where its time puts it: one row change instead of a removal and an
    // insert.
    if (listed && here && draftRow && listed->uniqueId == draft.uniqueId &&
        placement(*listed, draftRow) == draftRow) {
        m_messages.replace(*draftRow, std::move(*listed));
    } else {
        // Also reached when the draft is no longer listed or its place has changed. Removing by id
        // first avoids a second row if the message came in through a stream in the meantime.
        m_messages.removeWhere([&](const Message& row) { return row.uniqueId == draft.uniqueId; });
        if (listed && here) place(std::move(*listed));
    }
    update();
    co_return stored.has_value();
}

// The transport decides the route: a contact reached securely gets the picture with image
// optimisation requested, any other gets the file as picked through processAndSendFile.
QCoro::Task<void> MessagesController::pickAndSendImage(ConversationImageSource source, std::string addressee,
                                                       std::string addresseeName) {
    if (isClosed()) co_return;
    const auto pickers = services().read<ConversationPickers>();
    auto picking = services().runFileOperation([pickers, source]() { return pickers->pickImage(source); });
    const std::optional<PickedConversationFile> picked = co_await picking;
    if (isClosed() || !picked) co_return;
    if (pickers->usesSecureTransport(addressee)) {
        auto file = std::make_shared<const NamedPathFile>(picked->path, messagesLastPathComponent(picked->path));
        auto sending = sendPortableAttachment(std::move(file), addressee, addresseeName, true);
        co_await sending;
    } else {
        auto sending = processAndSendFile(picked->path, addressee, addresseeName);
        co_await sending;
    }
}

QCoro::Task<void> MessagesController::pickAndSendFile(std::string addressee, std::string addresseeName) {
    if (isClosed()) co_return;
    const auto pickers = services().read<ConversationPickers>();
    auto picking = services().runFileOperation([pickers]() { return pickers->pickFiles(); });
    const std::optional<std::vector<PickedConversationFile>> picked = co_await picking;
    // A cancelled pick ends silently, while more than one file is treated as a programming error
    // and throws.
    if (isClosed() || !picked || picked->empty()) co_return;
    if (picked->size() != 1) throw StateError("One file expected");
    // The picker hands out the file in place: releasing its copy is done at
    // once, whatever became of the send.
    auto sending = processAndSendFile(picked->front().path, addressee, addresseeName, picked->front().name, true);
    co_await sending;
}

QCoro::Task<void> MessagesController::processAndSendFile(std::string path, std::string addressee,
                                                         std::string addresseeName,
                                                         std::optional<std::string> fileName,
                                                         bool releasePickedCopy) {
    // A send under way makes this return without a notice.
    if (isClosed() || m_isSending) co_return;
    // The attachment store must be there before anything is sent.
    services().read<AttachmentStore>();
    // The name is cut to its last component, so "docs/plan.pdf" is sent as "plan.pdf" and no
    // directory of this device goes along.
    const std::string name = messagesLastPathComponent(fileName.value_or(path));
    auto source = std::make_shared<const NamedPathFile>(path, name);
    std::function<QCoro::Task<void>()> release;
    // Picked files are read in place here: there is no temporary copy to
    // release.
    if (releasePickedCopy) release = []() -> QCoro::Task<void> { co_return; };
    auto sending = sendPortableAttachment(std::move(source), addressee, addresseeName, false, std::move(release));
    co_await sending;
}

QCoro::Task<void> MessagesController::sendPortableAttachment(std::shared_ptr<const AttachmentSource> source,
                                                             std::string addressee, std::string addresseeName,
                                                             bool optimizeImage,
                                                             std::function<QCoro::Task<void>()> releaseSource) {
    // The common path of all attachments: measure, look at the first bytes, ask about videos, then
    // send. Failures are shown as notices, so a normal return does not mean that the file was
    // sent.
    if (isClosed() || m_isSending) co_return;
    // Set before the first wait to keep a second send out. Every way out from here has to pass
    // finishSending, or later sends would be refused.
    m_isSending = true;
    update();

    std::exception_ptr failure;
    try {
        auto measuring = source->length();
        const std::int64_t size = co_await measuring;
        // Checked before any content is read; a file of exactly kLargestAttachment bytes still
        // passes.
        if (size > kLargestAttachment) {
            attachmentError(std::nullopt, false, true);
            finishSending();
            co_return;
        }
        Bytes head;
        // An empty file is not read, and its type is then judged with an empty head.
        if (size > 0) {
            auto reading = source->read(0, std::min(size, kSniffedBytes));
            head = co_await reading;
        }
        const bool video = isVideoAttachment(source->name(), head);
        if (video) {
            const auto ui = services().contains<AppUi>() ? services().read<AppUi>() : nullptr;
            // A video needs the user's consent, so without a visible context or a notices service
            // it is not sent at all.
            if (!ui || !ui->hasContext() || isClosed() || !services().contains<ConversationNotices>()) {
                finishSending();
                co_return;
            }
            auto asking = services().read<ConversationNotices>()->confirmOriginalVideo();
            const bool confirmed = co_await asking;
            // The question can stay open for long; the context and the controller are checked
            // again before sending.
            if (!confirmed || !ui->hasContext() || isClosed()) {
                finishSending();
                co_return;
            }
        }
        const auto service = services().read<MessageService>();
        auto sending = service->sendPortableFile(source, addressee, addresseeName,
                                                 PortableFileSend{optimizeImage, video, std::move(releaseSource)});
        co_await sending;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            // Showing the notice can itself throw. The busy flag is then cleared before the
            // exception goes on.
            showAttachmentFailure(failure);
        } catch (...) {
            finishSending();
            throw;
        }
    }
    finishSending();
}

void MessagesController::finishSending() {
    // After closing there is no further send to admit and no listener to update.
    if (isClosed()) return;
    m_isSending = false;
    update();
}

bool MessagesController::noticesShown() const {
    // A true result also tells the caller that AppUi is registered; attachmentError relies on this
    // when it reads it unchecked.
    if (isClosed() || !services().contains<AppUi>() || !services().read<AppUi>()->hasContext()) return false;
    return true;
}

void MessagesController::showAttachmentFailure(std::exception_ptr failure) {
    const auto problem = [this](QString text) {
        if (noticesShown() && services().contains<ConversationNotices>()) {
            services().read<ConversationNotices>()->attachmentProblem(text);
        }
    };
    const AppLocalizations texts = messagesTexts(services());
    try {
        // Rethrowing lets the catch clauses choose the notice by the exception's type. Types not
        // named here end in the general connection text.
        std::rethrow_exception(failure);
    } catch (const VideoPreparationException&) {
        problem(texts.videoPreparationFailed());
    } catch (const FilePeerUnavailable&) {
        problem(texts.contactUnavailable());
    } catch (const LargeFileUnsupportedException&) {
        problem(texts.largeFileUnsupported());
    } catch (const FileHistoryErasedException&) {
        // The history was erased during the send: nothing to say.
    } catch (const AttachmentSpaceException& shortage) {
        // A measured shortage names the needed and the free bytes; otherwise a text without
        // numbers is used.
        problem(shortage.measured() ? attachmentSpaceLabel(shortage.neededBytes(), shortage.freeBytes(), texts)
                                    : texts.largeFileSpaceError());
    } catch (const FastRouteRequiredException& required) {
        attachmentError(required.size(), false, false);
    } catch (const ImagePreparationException&) {
        attachmentError(std::nullopt, true, false);
    } catch (...) {
        attachmentError(std::nullopt, false, false);
    }
}

void MessagesController::attachmentError(std::optional<std::int64_t> fastRouteBytes, bool imagePreparation,
                                         bool tooLarge) {
    if (!noticesShown()) return;
    const auto notices = services().contains<ConversationNotices>() ? services().read<ConversationNotices>() : nullptr;
    // The arguments are tried in order: image preparation, then the fast route size, then the
    // plain message. The first two need ConversationNotices and show nothing without it, whereas
    // the last goes straight through AppUi.
    if (imagePreparation) {
        if (notices) notices->imagePreparationProblem();
        return;
    }
    if (fastRouteBytes) {
        if (notices) notices->attachmentLimit(*fastRouteBytes);
        return;
    }
    const AppLocalizations texts = messagesTexts(services());
    const QString text = tooLarge ? texts.fileLimitForDevice(attachmentSizeLabel(kLargestAttachment, texts))
                                  : texts.error_connection();
    services().read<AppUi>()->message(texts.error().toStdString(), text.toStdString());
}

// ---- Voice notes ----

QCoro::Task<bool> MessagesController::startVoiceMessageRecording() {
    // False also covers a closed controller, so a caller may treat it simply as "not recording".
    if (isClosed()) co_return false;
    auto starting = services().read<VoiceNoteRecorder>()->startRecording();
    const bool started = co_await starting;
    co_return started;
}

QCoro::Task<void> MessagesController::stopAndReviewVoiceMessage() {
    if (isClosed()) co_return;
    auto stopping = services().read<VoiceNoteRecorder>()->stopRecording();
    std::optional<std::string> file = co_await stopping;
    // With no recorded file there is nothing to review, and the state stays as it was.
    if (!file || isClosed()) co_return;
    m_pendingVoiceFile = std::move(file);
    m_isReviewingVoiceMessage = true;
    update();
}

QCoro::Task<void> MessagesController::sendReviewedVoiceMessage(std::string addressee, std::string addresseeName) {
    // Tested here as well as in processAndSendFile: returning early keeps the reviewed note,
    // whereas the lines after the send would clear it.
    if (isClosed() || m_isSending || !m_pendingVoiceFile) co_return;
    auto sending = processAndSendFile(*m_pendingVoiceFile, addressee, addresseeName);
    co_await sending;
    if (isClosed()) co_return;
    // The review ends after a failed send too, since sendPortableAttachment reports failures as
    // notices instead of throwing them.
    m_isReviewingVoiceMessage = false;
    m_pendingVoiceFile.reset();
    update();
}

void MessagesController::cancelVoiceMessageRecording() {
    if (isClosed()) return;
    services().read<VoiceNoteRecorder>()->cancelRecording();
    // A note under review is already a finished file, which is deleted separately in a background
    // task. The task gets its own copy of the path, because the member is cleared just below.
    if (m_pendingVoiceFile) {
        m_owner.start(
            [file = *m_pendingVoiceFile]() -> QCoro::Task<void> {
                std::error_code ignored;
                // The error code overload keeps a missing or locked file from throwing.
                std::filesystem::remove(file, ignored);
                co_return;
            },
            "discardVoiceNote");
    }
    m_pendingVoiceFile.reset();
    m_isReviewingVoiceMessage = false;
    update();
}

// ---- History ----

QCoro::Task<void> MessagesController::deleteMessage(std::string uniqueId) {
    // The repository goes first: if it throws, the row stays listed and still matches the stored
    // message.
    auto deleting = repository().deleteMessage(uniqueId);
    co_await deleting;
    m_messages.removeWhere([&uniqueId](const Message& row) { return row.uniqueId == uniqueId; });
    update();
}

QCoro::Task<void> MessagesController::clearChatHistory(std::string deviceId) {
    const std::string me = currentUserId();
    auto deleting = repository().deleteConversation(me, deviceId);
    co_await deleting;
    // The rows are tested one by one instead of resetting the list, because another chat may be
    // open by the time the deletion ends.
    m_messages.removeWhere([&](const Message& row) { return row.belongsToConversation(me, deviceId); });
    update();
}

QCoro::Task<bool> MessagesController::clearAllMessageHistory() {
    auto deleting = repository().deleteAllMessages();
    const bool complete = co_await deleting;
    // All rows form one run, so the view sees a single removal. The current chat and its paging
    // state stay, and the chat remains open for new messages.
    m_messages.removeWhere([](const Message&) { return true; });
    update();
    co_return complete;
}

QCoro::Task<bool> MessagesController::hasConversationHistory(std::string deviceId) {
    auto asking = repository().hasConversationHistory(deviceId);
    const bool has = co_await asking;
    co_return has;
}

QCoro::Task<std::map<std::string, std::int64_t>> MessagesController::getMessageStatistics() {
    auto reading = repository().getMessageStatistics(currentUserId());
    const auto statistics = co_await reading;
    std::map<std::string, std::int64_t> result;
    // Without statistics the map stays empty, so callers must expect missing keys instead of
    // zeros.
    if (statistics) {
        result = {{"total", statistics->total},
                  {"sent", statistics->sent},
                  {"received", statistics->received},
                  {"failed", statistics->failed}};
    }
    co_return result;
}

QCoro::Task<void> MessagesController::saveFileToPublicDirectory(Message message, std::shared_ptr<SaveFileDialog> dialog,
                                                                std::function<bool()> mounted) {
    // A message without a stored file has nothing to export and ends without a message to the
    // user.
    if (!message.filePath) co_return;
    const AppLocalizations texts = messagesTexts(services());
    const std::string name = message.fileName.value_or(kUnnamedExport);
    // An unknown size counts as 0 and therefore takes the in-memory path below.
    const std::int64_t size = message.fileSize.value_or(0);
    const std::string title = texts.saveFile().toStdString();
    const auto ui = services().contains<AppUi>() ? services().read<AppUi>() : nullptr;
    // Owned by the controller's life: an export stops once it closed.
    const auto open = [this, alive = std::weak_ptr<bool>(m_alive)]() { return !alive.expired() && !isClosed(); };

    bool failed = false;
    bool saved = false;
    try {
        const auto store = services().read<AttachmentStore>();
        // Up to and including the limit the file is read whole into memory; above it, the save
        // receives a source that refers to the stored file.
        if (size <= kLargestInMemoryExport) {
            auto reading = store->read(*message.filePath);
            Bytes bytes = co_await reading;
            // The screen that asked may have gone while the file was read; then no dialog is
            // opened.
            if (isClosed() || !mounted()) co_return;
            auto saving = saveExport(std::move(bytes), *dialog, name, services(), title, open);
            saved = co_await saving;
        } else {
            auto source = std::make_shared<const OwnedAttachmentSource>(store, size, name, *message.filePath);
            auto saving = saveAttachmentExport(std::move(source), *dialog, open, name, services(), title);
            saved = co_await saving;
        }
    } catch (...) {
        // Only noted here, and shown after the check below whether the controller still exists for
        // the user.
        failed = true;
    }
    if (isClosed() || !ui) co_return;
    if (failed) {
        ui->message(texts.error().toStdString(), texts.error_generic().toStdString());
    } else if (saved) {
        // Neither failed nor saved, as when the save reports false, shows nothing.
        ui->message(texts.success().toStdString(), texts.fileSavedLabel().toStdString());
    }
}

// ---- Streams ----

void MessagesController::onNewMessageReceived(const Message& message) {
    // First lists the message if its chat is open, then chooses at most one way to tell the user:
    // the in-app signal, the SOS sync or a system notification.
    if (isClosed()) return;
    const bool shown = repository().showsPrivateMessage(message, message.fromDeviceId);
    // A message that updates or ends an SOS changes an existing notice, so it goes to
    // syncPrivateSos and gets no notification of its own.
    const bool sosNotice = message.sosUpdate.has_value() || message.sosEnded();
    const auto notifier =
        services().contains<PrivateMessageNotifier>() ? services().read<PrivateMessageNotifier>() : nullptr;

    // Either end may match, so messages this user sent in the open chat are listed too. The id
    // check stops a message that is already listed from appearing twice.
    if (m_currentChatDeviceId &&
        (message.fromDeviceId == *m_currentChatDeviceId || message.toDeviceId == *m_currentChatDeviceId) &&
        !m_messages.contains(message.uniqueId)) {
        const auto row = place(message);
        if (row == std::size_t{0}) Q_EMIT events();
        update();
        if (shown && m_chatVisible && presenting()) {
            if (!sosNotice && notifier) notifier->foregroundMessage(message.uniqueId, message.sos);
            // For an own message this finds nothing to mark, as only messages from the given
            // device to this user qualify.
            startMarkingRead(message.fromDeviceId);
        }
    }
    if (sosNotice && notifier) {
        m_owner.start(
            [notifier, message]() -> QCoro::Task<void> {
                try {
                    auto syncing = notifier->syncPrivateSos(message);
                    co_await syncing;
                } catch (...) {
                    // The SOS notice is refreshed by the next change.
                }
            },
            "syncPrivateSos");
    }
    if (!shown || sosNotice) return;
    // The message is on the screen in front of the user, so a notification would repeat it.
    if (presenting() && m_chatVisible && m_currentChatDeviceId == message.fromDeviceId) return;
    if (!notifier) return;
    if (message.messageType == MessageType::file) {
        notifier->showFileTransferNotification(message.fromDisplayName, message.fileName.value_or("a file"));
    } else {
        notifier->showChatReceivedNotification(message.fromDisplayName, message.message.value_or(""),
                                               currentUserName(), message.fromDeviceId, message.express,
                                               message.uniqueId, message.sos);
    }
}

void MessagesController::onMessageUpdated(const Message& message) {
    if (isClosed()) return;
    // A listed message is replaced in its row. One that is not listed is placed only if it belongs
    // to the open chat, and placement may still leave it to a later page.
    if (const auto row = m_messages.indexOf(message.uniqueId)) {
        const Message& listed = m_messages.at(*row);
        // A row that has become history only is not turned back by an update that lacks the flag,
        // such as one that was already on its way.
        if (listed.historyOnly && !message.historyOnly) return;
        Message replacement = message;
        if (listed.fromDeviceId == message.fromDeviceId && listed.toDeviceId == message.toDeviceId) {
            // Reactions come through their own signal, so the row's current ones are kept over
            // those in the update. This holds only if both messages run between the same two
            // devices in the same direction.
            replacement.privateReactions = listed.privateReactions;
        }
        m_messages.replace(*row, std::move(replacement));
        update();
    } else if (m_currentChatDeviceId && (message.fromDeviceId == *m_currentChatDeviceId ||
                                         message.toDeviceId == *m_currentChatDeviceId)) {
        place(message);
        update();
    }
    // A file that finished arriving while the user watches is read now.
    if (presenting() && m_chatVisible && m_currentChatDeviceId == message.fromDeviceId &&
        message.toDeviceId == currentUserId() && !message.isRead && message.messageType == MessageType::file &&
        message.filePath) {
        startMarkingRead(message.fromDeviceId);
    }
}

void MessagesController::onPrivateReactionChanged(const PrivateReactionChange& change) {
    // Changes for another account or another chat are ignored here, as no listed row could show
    // them.
    if (isClosed() || change.account != currentUserId() || m_currentChatDeviceId != change.peer) return;
    for (std::size_t row = 0; row < m_messages.size(); ++row) {
        const Message& listed = m_messages.at(row);
        if (listed.uniqueId != change.reference) continue;
        const bool between = (listed.fromDeviceId == change.account && listed.toDeviceId == change.peer) ||
                             (listed.fromDeviceId == change.peer && listed.toDeviceId == change.account);
        // The id alone is not enough: the row must also run between the account and the peer, in
        // either direction. Otherwise the search continues with the next row.
        if (!between) continue;
        MessageChanges reacted;
        reacted.privateReactions = change.choices;
        m_messages.replace(row, listed.copyWith(reacted));
        update();
        return;
    }
}

void MessagesController::onRetainedContactHistory(const RetainedContactHistory& record) {
    if (isClosed()) return;
    // The generation is taken when the signal arrives, so a refresh that starts after a change of
    // chat finds itself outdated.
    const std::uint64_t generation = m_chatGeneration;
    m_owner.start([this, record, generation]() { return refreshRetainedContactHistory(record, generation); },
                  "refreshRetainedContactHistory");
}

QCoro::Task<void> MessagesController::refreshRetainedContactHistory(RetainedContactHistory record,
                                                                    std::uint64_t generation) {
    // Repeated around every wait, since a change of chat, of account or a close makes the
    // remaining reads pointless.
    const auto current = [this, &record, generation] {
        return !isClosed() && generation == m_chatGeneration && record.account == currentUserId() &&
               m_currentChatDeviceId == record.peer;
    };
    if (!current()) co_return;
    const std::string me = currentUserId();
    // The ids are collected first, because the rows may change during the waits and would
    // invalidate a running iteration. Only own messages that are not yet history only can need the
    // change.
    std::vector<std::string> ids;
    for (const auto& listed : m_messages.rows()) {
        if (listed.fromDeviceId == me && !listed.historyOnly) ids.push_back(listed.uniqueId);
    }
    for (const auto& id : ids) {
        if (!current()) co_return;
        auto reading = repository().getMessageByUniqueId(id);
        const std::optional<Message> stored = co_await reading;
        if (!current()) co_return;
        // Checking that the row is still listed matters: onMessageUpdated would otherwise insert a
        // message that was deleted during the read.
        if (stored && stored->historyOnly && m_messages.indexOf(id)) onMessageUpdated(*stored);
    }
}

// ---- Life cycle ----

void MessagesController::onInit() {
    // A lifecycle that has not reported a state yet counts as resumed, so reading works before the
    // first change.
    m_appResumed = !m_lifecycle.state() || m_lifecycle.isResumed();
    m_subscriptions.push_back(connect(&m_lifecycle, &AppLifecycleBinding::stateChanged, this,
                                      [this](AppLifecycleState state) { didChangeAppLifecycleState(state); }));
    // Both services are optional here: the controller subscribes to those registered when onInit
    // runs, and one added later is not picked up.
    if (services().contains<MessageService>()) {
        const auto service = services().read<MessageService>();
        m_subscriptions.push_back(connect(&service->incomingMessages(), &PrivateMessageStream::published, this,
                                          [this](const Message& message) { onNewMessageReceived(message); }));
        m_subscriptions.push_back(connect(&service->updatedMessages(), &PrivateMessageStream::published, this,
                                          [this](const Message& message) { onMessageUpdated(message); }));
    }
    if (services().contains<MessageRepository>()) {
        auto& messages = repository();
        m_subscriptions.push_back(connect(&messages, &MessageRepository::retainedContactHistory, this,
                                          [this](const RetainedContactHistory& record) {
                                              onRetainedContactHistory(record);
                                          }));
        m_subscriptions.push_back(connect(&messages, &MessageRepository::reactionChanges, this,
                                          [this](const PrivateReactionChange& change) {
                                              onPrivateReactionChanged(change);
                                          }));
    }
}

QCoro::Task<void> MessagesController::onClose() {
    // The first call starts the closing and later calls wait for the same result, so close() runs
    // once.
    if (!m_closing) m_closing = SharedResult<void>::fromTask(close());
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> MessagesController::close() {
    // The order matters: the controller is closed first, then the signals are cut so that they
    // start no new tasks, and only then are the running ones awaited. Those tasks still use this
    // object, so it must live until the wait ends.
    closeLifecycle();
    for (const auto& subscription : m_subscriptions) disconnect(subscription);
    m_subscriptions.clear();
    m_alive.reset();
    m_messages.reset();
    m_pendingVoiceFile.reset();
    auto ending = m_owner.close();
    co_await ending;
}

}  // namespace ulvox

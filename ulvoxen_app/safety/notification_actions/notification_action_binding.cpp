/*
 * Connects the notification action executor to the application's services through three adapters,
 * one for private conversations, one for groups and one for the trip. The executor calls an
 * adapter, which looks up the current state or passes the action on to a service, and errors
 * travel back as exceptions. The adapters cache nothing, so the executor can ask again after a
 * wait and see changes. The factory at the end copies the inputs into them and adds the text
 * functions, which fetch the catalogue anew for each text.
 */
#include "ulvoxen_app/safety/notification_actions/notification_action_binding.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/area/author_update.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/safety/arrival_texts/arrival_texts.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/ports/private_messaging_ports.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::notification_actions {

namespace {

constexpr const char* kNoOutbox = "Private outbox unavailable";

// Searches the current group list and returns the first match, or null if there is none. The
// shared pointer keeps the record alive for the caller even if the list changes afterwards.
std::shared_ptr<const PrivateGroup> actionGroupRecord(const transport::TransportService& service,
                                                      const std::string& groupId) {
    for (const auto& group : service.groupState().groups()) {
        // The list may contain null entries, which are skipped.
        if (group && group->id() == groupId) return group;
    }
    return nullptr;
}

// Private conversations. Questions are answered synchronously from current state; reading, marking
// and sending are tasks.
class BoundConversations final : public ActionConversations {
public:
    explicit BoundConversations(const NotificationActionBindingInputs& inputs) : m_inputs(inputs) {}

    std::string localDeviceId() const override { return m_inputs.localDeviceId(); }
    std::string userName() const override { return m_inputs.userName(); }
    std::optional<std::string> contactFingerprint(const std::string& contactId) const override {
        return m_inputs.transport->contactBook().contactIdentityFingerprint(contactId);
    }
    bool blacklisted(const std::string& id) const override { return m_inputs.transport->contactBook().blocked(id); }
    bool hasConversationConsent(const std::string& contactId) const override {
        return m_inputs.transport->contactBook().hasConversationConsent(contactId);
    }
    bool showsPrivateMessage(const Message& message) const override {
        return m_inputs.community->showsPrivateMessage(message);
    }
    QCoro::Task<std::optional<Message>> readMessage(std::string uniqueId) override {
        // The temporary MessageRows lives until the end of the full expression, and so through the
        // whole co_await.
        co_return co_await MessageRows(*m_inputs.database).readMessageByUniqueId(std::move(uniqueId), true);
    }
    QCoro::Task<void> markRead(std::string uniqueId, AdmissionCheck exposure) override {
        // The repository takes a list; it gets just the one message the notification is about. The
        // exposure check goes along, so the lock can still be considered after this call has
        // begun.
        co_await m_inputs.repository->markPrivateMessagesRead({std::move(uniqueId)}, std::move(exposure));
    }
    QCoro::Task<void> sendReadAck(Message message) override { co_await m_inputs.acks->sendReadAck(std::move(message)); }
    QCoro::Task<void> queueNotification(Message message, AdmissionCheck exposure, ProtocolTime gestureAt) override {
        // Thrown instead of refused: the executor turns only admission cancellations into an
        // outcome, so this error leaves its call() and the press is not reported as settled.
        if (!m_inputs.messages) throw StateError(kNoOutbox);
        co_await m_inputs.messages->queueNotification(std::move(message), std::move(exposure), gestureAt);
    }

private:
    // A copy, not a reference: its shared pointers keep the services alive as long as the adapter,
    // whatever happens to the factory's argument.
    NotificationActionBindingInputs m_inputs;
};

// Groups. The executor asks ready() before anything else here, which matters because markRead()
// uses the group engine without checking that there is one.
class BoundGroups final : public ActionGroups {
public:
    explicit BoundGroups(const NotificationActionBindingInputs& inputs) : m_inputs(inputs) {}

    bool ready() const override {
        const auto& groups = m_inputs.transport->groupState();
        // The engine is checked first; without one, groupsReady() is not asked.
        return groups.hasEngine() && groups.groupsReady();
    }
    std::string localMemberId() const override {
        return m_inputs.transport->groupEntries().localGroupMemberId();
    }
    std::optional<ActionGroup> group(const std::string& groupId) const override {
        const auto record = actionGroupRecord(*m_inputs.transport, groupId);
        if (!record) return std::nullopt;
        const auto local = localMemberId();
        // A snapshot of the record at this moment. The executor compares its epoch with the
        // notification's and hands the same number back to post().
        ActionGroup view;
        view.epoch = record->epoch();
        view.permitted = m_inputs.transport->groupEntries().groupPermitted(groupId);
        view.accepted = record->accepted;
        view.declined = record->declined;
        // Membership is derived by looking for the local member ID among those who joined;
        // accepting an invitation is recorded separately.
        view.joinedByLocal = std::find(record->joined.begin(), record->joined.end(), local) != record->joined.end();
        return view;
    }
    std::optional<ActionGroupPost> receivedPost(const std::string& groupId,
                                                const std::string& messageId) const override {
        const auto record = actionGroupRecord(*m_inputs.transport, groupId);
        if (!record) return std::nullopt;
        for (const auto& entry : record->messages) {
            // A null entry, or one whose id is not text, gives a null pointer here and is skipped.
            const auto* id = entry ? entry->get("id").text() : nullptr;
            if (id == nullptr || *id != messageId) continue;
            const auto* author = entry->get("author").text();
            // The right post without a readable author ends the search with nothing, so the
            // executor refuses the press instead of acting on a post of unknown origin.
            if (author == nullptr) return std::nullopt;
            ActionGroupPost post;
            post.author = *author;
            post.sos = entry->get("sos").isTrue();
            // Without a status text the field stays empty and the SOS counts as still running. The
            // executor lets only an empty status or info through, so the fallback to resolved
            // below leads to a refusal.
            if (const auto* status = entry->get("sosFinalStatus").text()) {
                post.sosFinalStatus = authorUpdateStatusFromWire(*status);
                // A status this version cannot read counts as ended.
                if (!post.sosFinalStatus) post.sosFinalStatus = AuthorUpdateStatus::resolved;
            }
            return post;
        }
        return std::nullopt;
    }
    bool blacklisted(const std::string& id) const override { return m_inputs.transport->contactBook().blocked(id); }
    bool showsGroupMessage(const std::string& messageId, const std::string& author) const override {
        return m_inputs.community->showsGroupMessage(messageId, author);
    }
    QCoro::Task<void> markRead(std::string groupId, std::string messageId, AdmissionCheck exposure) override {
        // The list names the one post the notification showed, so the other posts of the group are
        // not part of this call.
        co_await m_inputs.transport->groupEngine().markRead(std::move(groupId), std::move(exposure),
                                                           std::vector<std::string>{std::move(messageId)});
    }
    QCoro::Task<void> post(std::string groupId, std::string text, std::int64_t epoch,
                           std::optional<ExpressMessage> express, std::string actionToken, ProtocolTime actionTime,
                           AdmissionCheck exposure) override {
        GroupPostRequest request;
        request.groupId = std::move(groupId);
        request.text = std::move(text);
        // The epoch the executor has checked travels with the request, so the post stays tied to
        // the group state the press was judged by.
        request.expectedEpoch = epoch;
        // Without an express code the field keeps its default, and the post is plain text.
        if (express) request.express = expressMessageCode(*express);
        // Token and time are those of the press, not of this call, so a repeated attempt carries
        // the same values.
        request.actionToken = std::move(actionToken);
        request.actionTime = actionTime;
        request.canAdmit = std::move(exposure);
        co_await m_inputs.transport->groupEntries().postGroup(std::move(request));
    }

private:
    NotificationActionBindingInputs m_inputs;
};

// The trip. It needs nothing but the arrival sender, so it does not hold the whole input bundle.
class BoundJourney final : public ActionJourney {
public:
    explicit BoundJourney(std::shared_ptr<arrival::ArrivalSenderService> sender) : m_sender(std::move(sender)) {}

    QCoro::Task<void> loaded() override {
        // Kept in a local, so the awaited object lives in the coroutine frame until the wait is
        // over.
        auto ready = m_sender->ready();
        co_await ready;
    }
    std::optional<OutgoingArrival> plan() const override { return m_sender->outgoing(); }
    bool targetHasIssue(const PrivateTarget& target) const override { return m_sender->targetIssue(target).has_value(); }
    QCoro::Task<void> confirm(TextFor textFor, Change change) override {
        // Confirming means finishing the trip in the confirmed state. The text function is passed
        // on instead of a finished text, because the text depends on the check-in it is called
        // with.
        co_await m_sender->finish(ArrivalState::confirmed, std::move(textFor), context(change));
    }
    QCoro::Task<void> extend(std::chrono::seconds duration, TextFor textFor, Change change) override {
        co_await m_sender->extend(duration, std::move(textFor), context(change));
    }

private:
    // Translates the press for the sender: when it happened, which trip and revision it was meant
    // for, and its token. The executor later compares a plan's token with the press to recognise
    // its own change.
    static arrival::NotificationContext context(const Change& change) {
        arrival::NotificationContext context;
        context.activityAt = change.activityAt;
        context.expectedId = change.expectedId;
        context.expectedRevision = change.expectedRevision;
        context.notificationToken = change.token;
        return context;
    }

    std::shared_ptr<arrival::ArrivalSenderService> m_sender;
};

}  // namespace

// Builds the adapters and copies the remaining functions as they are. Empty ones stay empty: the
// executor tests mayCommunicate, owner, captureExposure and expressText before use, but calls now
// directly, so that one must be set.
std::shared_ptr<NotificationActionExecutor> makeNotificationActionExecutor(NotificationActionBindingInputs inputs) {
    NotificationActionExecutor::Inputs executor;
    executor.conversations = std::make_shared<BoundConversations>(inputs);
    executor.groups = std::make_shared<BoundGroups>(inputs);
    executor.journey = std::make_shared<BoundJourney>(inputs.sender);
    executor.mayCommunicate = inputs.mayCommunicate;
    executor.owner = inputs.owner;
    executor.now = inputs.now;
    executor.captureExposure = inputs.captureExposure;
    // Copied out so that the two closures hold only this function and not the whole bundle with
    // its services.
    const auto texts = inputs.texts;
    executor.expressText = [texts](ExpressMessage message) {
        // Fetched at each call, so a change of language applies to the next text without building
        // a new executor.
        const auto catalogue = texts();
        if (message == ExpressMessage::coming) return catalogue.expressComing().toStdString();
        if (message == ExpressMessage::where) return catalogue.expressWhere().toStdString();
        // Any other express message has no text here. The executor refuses an empty body, so such
        // a press succeeds only if the notification itself carried a label for it.
        return std::string();
    };
    executor.arrivalText = [texts](const ArrivalCheckIn& checkIn) { return arrivalMessage(texts(), checkIn); };
    return std::make_shared<NotificationActionExecutor>(std::move(executor));
}

}  // namespace ulvox::notification_actions

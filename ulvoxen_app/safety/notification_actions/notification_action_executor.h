// NotificationActionExecutor: carries out one press of an actionable
// notification with the application's own services, after checking again
// everything the notification was posted under: the contact's identity, the
// group's epoch, the message still being shown and not an ended SOS, the
// trip still being the one the reminder named.
//
// Replies from a notification get the id messageId(owner, token), and trip
// changes carry the press's token, so a press carried out twice (the shell
// lost the report) sends one message and extends the trip once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/groups/arrival_check_in.h"
#include "ulvox_protocol/groups/express_message.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/model/notification_action.h"
#include "ulvoxen_app/model/private_target.h"

namespace ulvox::notification_actions {

// A received private group post as the executor judges it.
struct ActionGroupPost {
    std::string author;
    bool sos = false;
    // "sosFinalStatus" of the post, when it carries one.
    std::optional<AuthorUpdateStatus> sosFinalStatus;
};

// A private group as the executor judges it.
struct ActionGroup {
    std::int64_t epoch = 0;
    bool permitted = false;
    bool accepted = false;
    bool declined = false;
    bool joinedByLocal = false;
};

// What a contact's notification is answered with.
class ActionConversations {
public:
    virtual ~ActionConversations() = default;
    virtual std::string localDeviceId() const = 0;
    virtual std::string userName() const = 0;
    virtual std::optional<std::string> contactFingerprint(const std::string& contactId) const = 0;
    virtual bool blacklisted(const std::string& id) const = 0;
    virtual bool hasConversationConsent(const std::string& contactId) const = 0;
    virtual bool showsPrivateMessage(const Message& message) const = 0;
    virtual QCoro::Task<std::optional<Message>> readMessage(std::string uniqueId) = 0;
    virtual QCoro::Task<void> markRead(std::string uniqueId, AdmissionCheck exposure) = 0;
    virtual QCoro::Task<void> sendReadAck(Message message) = 0;
    // The message service's queueing of a reply made on a notification.
    virtual QCoro::Task<void> queueNotification(Message message, AdmissionCheck exposure, ProtocolTime gestureAt) = 0;
};

// What a group's notification is answered with.
class ActionGroups {
public:
    virtual ~ActionGroups() = default;
    virtual bool ready() const = 0;
    virtual std::string localMemberId() const = 0;
    virtual std::optional<ActionGroup> group(const std::string& groupId) const = 0;
    virtual std::optional<ActionGroupPost> receivedPost(const std::string& groupId,
                                                        const std::string& messageId) const = 0;
    virtual bool blacklisted(const std::string& id) const = 0;
    virtual bool showsGroupMessage(const std::string& messageId, const std::string& author) const = 0;
    virtual QCoro::Task<void> markRead(std::string groupId, std::string messageId, AdmissionCheck exposure) = 0;
    virtual QCoro::Task<void> post(std::string groupId, std::string text, std::int64_t epoch,
                                   std::optional<ExpressMessage> express, std::string actionToken,
                                   ProtocolTime actionTime, AdmissionCheck exposure) = 0;
};

// The traveller's trip, as the journey reminder's buttons change it.
class ActionJourney {
public:
    using TextFor = std::function<std::string(const ArrivalCheckIn&)>;
    struct Change {
        std::string token;
        std::string expectedId;
        std::int64_t expectedRevision = 0;
        ProtocolTime activityAt;
    };

    virtual ~ActionJourney() = default;
    // Completes once the sender loaded its records.
    virtual QCoro::Task<void> loaded() = 0;
    virtual std::optional<OutgoingArrival> plan() const = 0;
    virtual bool targetHasIssue(const PrivateTarget& target) const = 0;
    virtual QCoro::Task<void> confirm(TextFor textFor, Change change) = 0;
    virtual QCoro::Task<void> extend(std::chrono::seconds duration, TextFor textFor, Change change) = 0;
};

class NotificationActionExecutor final : public ulvox::NotificationActionExecutor {
public:
    static constexpr std::size_t kMaxPrivateTextBytes = 12'000;
    static constexpr std::size_t kMaxGroupTextBytes = 2048;

    struct Inputs {
        std::shared_ptr<ActionConversations> conversations;
        std::shared_ptr<ActionGroups> groups;
        std::shared_ptr<ActionJourney> journey;
        std::function<bool()> mayCommunicate;
        std::function<std::optional<std::string>()> owner;
        std::function<ProtocolTime()> now;
        // The lock's exposure capture; none when the application has no lock.
        std::function<AdmissionCheck()> captureExposure;
        // "I'm on my way" / "Where are you?" in the interface's locale.
        std::function<std::string(ExpressMessage)> expressText;
        // The text of a check-in revision in the interface's locale.
        std::function<std::string(const ArrivalCheckIn&)> arrivalText;
    };

    explicit NotificationActionExecutor(Inputs inputs);

    QCoro::Task<NotificationActionOutcome> call(NotificationCommand command) override;

    // SHA-256, in lower-case hex, of "ulvox/notification-reply/v1:" + owner + ":" + token.
    static std::string messageId(const std::string& owner, const std::string& token);

private:
    QCoro::Task<NotificationActionOutcome> contact(NotificationCommand command, std::string owner,
                                                   AdmissionCheck exposure);
    QCoro::Task<NotificationActionOutcome> group(NotificationCommand command, AdmissionCheck exposure);
    QCoro::Task<NotificationActionOutcome> journey(NotificationCommand command);
    std::string text(const NotificationCommand& command) const;
    bool contactStands(const NotificationCommand& command) const;

    Inputs m_inputs;
};

}  // namespace ulvox::notification_actions

// The records the safety features share about where an arrival check-in or
// an SOS goes: PrivateTarget names one addressee (a contact, or a private
// group with the epoch the sender saw), ArrivalDelivery is the durable state
// of one check-in copy sent to one target, ArrivalWatch follows a check-in
// in time, ArrivalOrigin names who sent a received one, and OutgoingArrival
// is the check-in the user currently shares. Immutable; the constructors refuse
// values that break a rule, and the readers give none for anything that
// does not read as a valid record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/groups/arrival_check_in.h"

namespace ulvox {

class PrivateTarget {
public:
    static constexpr std::size_t kMaxIdLength = 128;
    static constexpr std::size_t kMaxNameLength = 256;

    // Id 1 to 128 UTF-16 code units, name at most 256, epoch at least 0;
    // ArgumentError "Invalid private target" otherwise.
    PrivateTarget(std::string id, std::string name, std::optional<std::int64_t> epoch = std::nullopt);

    const std::string& id() const { return m_id; }
    const std::string& name() const { return m_name; }
    const std::optional<std::int64_t>& epoch() const { return m_epoch; }
    // A group exactly when an epoch is present.
    bool isGroup() const { return m_epoch.has_value(); }
    // "contact:<id>" or "group:<id>"; distinct within one list of targets.
    std::string key() const;

    // {"id", "name", and "epoch" only when present}.
    Value toJson() const;
    // None for anything but a map with text "id" and "name" the constructor
    // accepts and an absent, null or non-negative integer "epoch".
    static std::optional<PrivateTarget> parse(const Value& value);

    bool operator==(const PrivateTarget&) const = default;

private:
    std::string m_id;
    std::string m_name;
    std::optional<std::int64_t> m_epoch;
};

// Stored by name, in this order.
enum class ArrivalDeliveryState : std::uint8_t { pending, queued, delivered, failed, abandoned };
enum class ArrivalDeliveryIssue : std::uint8_t { unavailable, consent, changed, expired, storage };

std::string_view arrivalDeliveryStateName(ArrivalDeliveryState state);
std::optional<ArrivalDeliveryState> arrivalDeliveryStateFromName(std::string_view name);
std::string_view arrivalDeliveryIssueName(ArrivalDeliveryIssue issue);
std::optional<ArrivalDeliveryIssue> arrivalDeliveryIssueFromName(std::string_view name);

class ArrivalDelivery {
public:
    static constexpr std::size_t kMaxTextLength = 12'000;
    static constexpr std::size_t kMaxAuthorNameLength = 256;
    static constexpr std::size_t kMaxMessageIdLength = 512;

    // Token of the token form, text 1 to 12000 UTF-16 code units, author
    // name at most 256, message id 1 to 512 when present and present when
    // queued or delivered; ArgumentError "Invalid arrival delivery"
    // otherwise.
    ArrivalDelivery(std::string token, PrivateTarget target, ArrivalCheckIn update, std::string text,
                    ProtocolTime created, std::string authorName, ArrivalDeliveryState state,
                    std::optional<ArrivalDeliveryIssue> issue = std::nullopt,
                    std::optional<std::string> messageId = std::nullopt);

    const std::string& token() const { return m_token; }
    const PrivateTarget& target() const { return m_target; }
    const ArrivalCheckIn& update() const { return m_update; }
    const std::string& text() const { return m_text; }
    ProtocolTime created() const { return m_created; }
    const std::string& authorName() const { return m_authorName; }
    ArrivalDeliveryState state() const { return m_state; }
    const std::optional<ArrivalDeliveryIssue>& issue() const { return m_issue; }
    const std::optional<std::string>& messageId() const { return m_messageId; }

    // The state and message id are kept unless given; the issue is always
    // replaced, so a transition that names none clears it.
    ArrivalDelivery copyWith(std::optional<ArrivalDeliveryState> state = std::nullopt,
                             std::optional<ArrivalDeliveryIssue> issue = std::nullopt,
                             std::optional<std::string> messageId = std::nullopt) const;

    // {"token", "target", "update", "text", "created" (UTC ISO-8601 with
    // milliseconds, microseconds only when not zero), "authorName", "state",
    // then "issue" and "messageId" only when present}.
    Value toJson() const;
    // None for anything that does not read as a valid delivery.
    static std::optional<ArrivalDelivery> parse(const Value& value);

    bool operator==(const ArrivalDelivery&) const = default;

private:
    std::string m_token;
    PrivateTarget m_target;
    ArrivalCheckIn m_update;
    std::string m_text;
    ProtocolTime m_created;
    std::string m_authorName;
    ArrivalDeliveryState m_state;
    std::optional<ArrivalDeliveryIssue> m_issue;
    std::optional<std::string> m_messageId;
};

// One device's view of a check-in in time: the latest update applied, when
// the traveller is due, when the watcher's alarm is raised, and whether that
// alarm moment was already recorded. Its checkpoint keeps durations, not
// moments, so a restored countdown goes on from where it was saved and time
// while the application did not run is not counted.
class ArrivalWatch {
public:
    static constexpr std::chrono::seconds kAlertDelay{900};
    static constexpr std::chrono::microseconds kMaxDueRemaining{86'400'000'000};
    static constexpr std::chrono::microseconds kMaxAlertRemaining{87'300'000'000};

    ArrivalWatch(ArrivalCheckIn update, ProtocolTime deadline, ProtocolTime alert, bool alertRecorded = false);

    // Due the update's seconds after now, alerting 900 seconds after that.
    static ArrivalWatch receive(ArrivalCheckIn update, ProtocolTime now);
    // A newer revision of an active check-in restarts both moments from now
    // and keeps an alert that was recorded or due; a stale or repeated update,
    // or any update of a finished check-in, leaves the watch as it is.
    // ArgumentError "Different arrival check-in" for another check-in's id.
    ArrivalWatch apply(const ArrivalCheckIn& update, ProtocolTime now) const;

    const ArrivalCheckIn& update() const { return m_update; }
    ProtocolTime deadline() const { return m_deadline; }
    ProtocolTime alert() const { return m_alert; }
    bool alertRecorded() const { return m_alertRecorded; }
    ArrivalWatch withAlertRecorded(bool recorded) const;

    // Never negative.
    std::chrono::microseconds remaining(ProtocolTime now) const;
    std::chrono::microseconds alertRemaining(ProtocolTime now) const;
    // Active and the alert moment reached.
    bool needsAlert(ProtocolTime now) const;
    // Active and the deadline reached.
    bool needsConfirmation(ProtocolTime now) const;

    // {"update", "dueRemainingUs", "alertRemainingUs", "alertRecorded"}.
    Value checkpoint(ProtocolTime now) const;
    // None unless the update reads, the durations are integers with
    // 0 <= due <= 86400 s, due <= alert <= 87300 s and alert - due <= 900 s,
    // and "alertRecorded" is a boolean.
    static std::optional<ArrivalWatch> restore(const Value& value, ProtocolTime now);

    bool operator==(const ArrivalWatch&) const = default;

private:
    ArrivalCheckIn m_update;
    ProtocolTime m_deadline;
    ProtocolTime m_alert;
    bool m_alertRecorded = false;
};

// Who a received check-in came from (a contact, or a member of a group) and
// which message or post carried it. Not checked at construction: callers
// pass values that parse() accepts.
struct ArrivalOrigin {
    static constexpr std::size_t kMaxAuthorLength = 128;
    static constexpr std::size_t kMaxNameLength = 256;
    static constexpr std::size_t kMaxGroupIdLength = 128;
    static constexpr std::size_t kMaxContentIdLength = 512;

    std::string author;
    std::string authorName;
    std::optional<std::string> groupId;
    std::optional<std::string> groupName;
    std::optional<std::string> contentId;

    // {"author", "authorName", then "groupId", "groupName" and "contentId"
    // each only when set}.
    Value toJson() const;
    // None unless "author" is 1 to 128 UTF-16 code units, "authorName" at
    // most 256, and each optional key absent, null or text of its bounds
    // ("groupId" 1 to 128, "groupName" at most 256, "contentId" at most 512).
    static std::optional<ArrivalOrigin> parse(const Value& value);

    bool operator==(const ArrivalOrigin&) const = default;
};

class OutgoingArrival {
public:
    static constexpr std::size_t kMaxTargets = 1000;

    // 1 to 1000 targets with distinct keys; the notification token (token
    // form) and action ("confirm", "extend:900", "extend:1800" or
    // "extend:3600") both present or both absent; ArgumentError "Invalid
    // outgoing arrival" otherwise.
    OutgoingArrival(ArrivalWatch watch, std::vector<PrivateTarget> targets,
                    std::optional<std::string> notificationToken = std::nullopt,
                    std::optional<std::string> notificationAction = std::nullopt);

    const ArrivalWatch& watch() const { return m_watch; }
    const std::vector<PrivateTarget>& targets() const { return m_targets; }
    const std::optional<std::string>& notificationToken() const { return m_notificationToken; }
    const std::optional<std::string>& notificationAction() const { return m_notificationAction; }

    bool operator==(const OutgoingArrival&) const = default;

private:
    ArrivalWatch m_watch;
    std::vector<PrivateTarget> m_targets;
    std::optional<std::string> m_notificationToken;
    std::optional<std::string> m_notificationAction;
};

}  // namespace ulvox

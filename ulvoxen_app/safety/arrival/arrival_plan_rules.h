// The rules of the traveller's operations on the current check-in, as pure
// functions over the plan and the delivery table: the checks of a new
// selection, of a notification's context and of the fallback text, the next
// revision of an extended or finished trip, what a staging adds and
// supersedes, and this sender's share of a history erasure. The service
// runs them on its ordered chain and stores what they answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/private_target.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::arrival {

inline constexpr const char* kSenderClosed = "Arrival sender closed";
inline constexpr const char* kHistoryBeingCleared = "Arrival history is being cleared";
inline constexpr const char* kAttentionRequired = "An arrival already requires attention";
inline constexpr const char* kInvalidSelection = "Invalid arrival selection";
inline constexpr const char* kNoArrivalToExtend = "No active arrival to extend";
inline constexpr const char* kExtensionExpired = "Arrival extension expired";
inline constexpr const char* kNoArrivalToFinish = "No active arrival to finish";
inline constexpr const char* kIncompleteNotificationContext = "Incomplete notification context";
inline constexpr const char* kInvalidNotificationContext = "Invalid notification context";
inline constexpr const char* kNotificationContentChanged = "Notification content changed";
inline constexpr const char* kTripChanged = "Trip changed";
inline constexpr const char* kInvalidNotificationFinish = "Invalid notification finish";
inline constexpr const char* kCommunicationUnavailable = "Communication unavailable";
inline constexpr const char* kInvalidFallbackText = "Invalid arrival fallback text";
inline constexpr const char* kWorkQueueFull = "Arrival work queue full";
inline constexpr const char* kRecipientQueueFull = "Arrival recipient queue full";
inline constexpr const char* kRecipientUnavailable = "Arrival recipient unavailable";
inline constexpr const char* kMessageUnavailable = "Arrival message unavailable";
inline constexpr const char* kRecordsNeedRecovery = "Some arrival records require recovery";

inline constexpr std::size_t kMaxOpenDeliveries = 1000;
inline constexpr std::size_t kMaxOpenPerTarget = 100;
inline constexpr std::size_t kMaxFallbackJsonBytes = 12'000;
inline constexpr std::size_t kMaxGroupFallbackBytes = 2048;
inline constexpr std::chrono::seconds kShortestTrip{60};
inline constexpr std::chrono::seconds kLongestTrip{86'400};
inline constexpr std::chrono::hours kDeliveryLifetime{24};

// What a notification command carries: given together, or all absent when
// the user acts on screen.
struct NotificationContext {
    std::optional<ProtocolTime> activityAt;
    std::optional<std::string> expectedId;
    std::optional<std::int64_t> expectedRevision;
    std::optional<std::string> notificationToken;
};

// Whole seconds, rounded up.
std::int64_t secondsRoundedUp(std::chrono::microseconds duration);

// ArgumentError kInvalidSelection unless the user may communicate, the
// duration lies within 60 s to 86,400 s, the targets are 1 to 1,000 with
// distinct keys, each reads back from its JSON form, and none has an issue.
void checkSelection(bool mayCommunicate, std::chrono::microseconds duration, const std::vector<PrivateTarget>& targets,
                    const std::function<std::optional<ArrivalDeliveryIssue>(const PrivateTarget&)>& issueOf);

// Whether the command's action was already applied to the plan (a repeated
// command); ArgumentError kIncompleteNotificationContext or
// kInvalidNotificationContext, StateError kNotificationContentChanged or
// kTripChanged.
bool notificationDone(const std::optional<OutgoingArrival>& plan, const NotificationContext& context,
                      const std::string& action, ProtocolTime now);

// The plan with the duration added: StateError kNoArrivalToExtend for no
// active plan or a duration other than 15, 30 or 60 minutes,
// kExtensionExpired when nothing is left; ArgumentError "Invalid arrival
// check-in" past one day.
OutgoingArrival extendedPlan(const std::optional<OutgoingArrival>& plan, std::chrono::microseconds duration,
                             const NotificationContext& context, ProtocolTime now);
// The plan ended as confirmed or cancelled: StateError kNoArrivalToFinish.
OutgoingArrival finishedPlan(const std::optional<OutgoingArrival>& plan, ArrivalState state,
                             const NotificationContext& context, ProtocolTime now);

// ArgumentError kInvalidFallbackText for a blank text, one whose JSON string
// takes more than 12,000 bytes, or one over 2,048 bytes with a group among
// the targets.
void checkFallbackText(const std::string& text, const std::vector<PrivateTarget>& targets);

struct StagingInputs {
    // The deliveries of the table, in its order.
    const std::vector<ArrivalDelivery>* table = nullptr;
    std::int64_t unreadableRecords = 0;
    std::string text;
    ProtocolTime created;
    std::string authorName;
    std::function<std::optional<ArrivalDeliveryIssue>(const PrivateTarget&)> issueOf;
    std::function<std::string()> newToken;
};

struct StagedPlan {
    std::vector<ArrivalDelivery> added;
    // Tokens the staging removes: earlier revisions of the same check-in and
    // finished deliveries.
    std::vector<std::string> superseded;
};

// One new delivery per target; StateError kWorkQueueFull or
// kRecipientQueueFull.
StagedPlan stagePlan(const OutgoingArrival& plan, const StagingInputs& inputs);

struct ErasureShare {
    bool full = false;
    FeatureUpserts upserts;
    FeatureDeletes deletes;
    std::set<std::string> removedTokens;
    std::optional<OutgoingArrival> survivingPlan;
};

// The sender's records that an erasure of one message (messageId), of one
// peer's history (peerId alone) or of everything (neither) removes, and the
// plan that survives it. `storedIds` are every record id stored now (a full
// erasure removes unreadable ones too). StateError kRecordsNeedRecovery for
// a partial erasure while a record is unreadable.
ErasureShare erasureShare(const std::optional<OutgoingArrival>& plan, const std::vector<ArrivalDelivery>& table,
                          const std::optional<std::string>& messageId, const std::optional<std::string>& peerId,
                          const std::vector<std::string>& storedIds, bool recordsUnreadable, const std::string& owner,
                          ProtocolTime now);

}  // namespace ulvox::arrival

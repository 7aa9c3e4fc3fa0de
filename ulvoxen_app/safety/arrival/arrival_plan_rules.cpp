/*
 * Works out, from a plan and its delivery table, the next plan or the set of records to add and
 * remove, and changes neither input. A failed check throws before a result is returned, so a
 * caller never receives half an answer. Extending and finishing both go through nextPlan, which
 * stores the notification token and action that notificationDone later compares to recognise a
 * repeated command. Target keys tie the rest together: checkSelection makes them distinct,
 * stagePlan counts open deliveries by them, and erasureShare uses them to take targets out of the
 * plan.
 */
#include "ulvoxen_app/safety/arrival/arrival_plan_rules.h"

#include <map>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/unicode_text.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_records.h"

namespace ulvox::arrival {

namespace {

using std::chrono::microseconds;

// A failed delivery still counts as open, so it stays in the table and uses up the queue limits
// until it is delivered, abandoned or superseded.
bool isOpen(const ArrivalDelivery& delivery) {
    return delivery.state() != ArrivalDeliveryState::delivered && delivery.state() != ArrivalDeliveryState::abandoned;
}

bool activePlan(const std::optional<OutgoingArrival>& plan) {
    return plan && plan->watch().update().state() == ArrivalState::active;
}

OutgoingArrival nextPlan(const OutgoingArrival& plan, const ArrivalCheckIn& next, const NotificationContext& context,
                         const std::string& action, ProtocolTime now) {
    auto watch = plan.watch().apply(next, now);
    // The command's token and action replace the pair held by the old plan. An action on screen
    // has no token and leaves both empty, so an earlier notification is no longer recognised as a
    // repeat.
    std::optional<std::string> notificationAction;
    if (context.notificationToken) notificationAction = action;
    return OutgoingArrival(std::move(watch), plan.targets(), context.notificationToken, std::move(notificationAction));
}

}  // namespace

std::int64_t secondsRoundedUp(microseconds duration) {
    constexpr std::int64_t second = 1'000'000;
    const std::int64_t count = duration.count();
    // Integer division truncates towards zero, which already rounds a negative count up:
    // -1,500,000 gives -1. A positive count needs the added 999,999: 1 gives 1, 1,000,000 gives 1
    // and 1,000,001 gives 2.
    return count <= 0 ? count / second : (count + second - 1) / second;
}

void checkSelection(bool mayCommunicate, microseconds duration, const std::vector<PrivateTarget>& targets,
                    const std::function<std::optional<ArrivalDeliveryIssue>(const PrivateTarget&)>& issueOf) {
    bool valid = mayCommunicate && duration >= kShortestTrip && duration <= kLongestTrip && !targets.empty() &&
                 targets.size() <= OutgoingArrival::kMaxTargets;
    std::set<std::string> keys;
    for (const auto& target : targets) {
        if (!valid) break;
        if (!keys.insert(target.key()).second) valid = false;
        const auto readBack = PrivateTarget::parse(target.toJson());
        if (!readBack || *readBack != target) valid = false;
        // The callback is asked only about a target that passed the checks above, and the loop
        // ends at the first invalid one.
        if (valid && issueOf(target)) valid = false;
    }
    if (!valid) throw ArgumentError(kInvalidSelection);
}

bool notificationDone(const std::optional<OutgoingArrival>& plan, const NotificationContext& context,
                      const std::string& action, ProtocolTime now) {
    if (!context.notificationToken) {
        if (!context.expectedId && !context.expectedRevision && !context.activityAt) return false;
        throw ArgumentError(kIncompleteNotificationContext);
    }
    if (!context.expectedId || !context.expectedRevision || !context.activityAt)
        throw ArgumentError(kIncompleteNotificationContext);
    // An activity time equal to now is accepted, one in the future is not, and an age of exactly
    // 24 hours is already too old.
    if (!isToken(*context.notificationToken) || *context.activityAt > now ||
        now - *context.activityAt >= kDeliveryLifetime)
        throw ArgumentError(kInvalidNotificationContext);
    if (plan && plan->watch().update().id() == *context.expectedId) {
        // The token is compared before the revision because applying a command raises the
        // revision. A command expecting revision 4 leaves the plan at 5; when it is repeated, the
        // token still matches and the answer is true, where the revision test alone would end in
        // kTripChanged.
        if (plan->notificationToken() == context.notificationToken) {
            if (plan->notificationAction() == action) return true;
            throw StateError(kNotificationContentChanged);
        }
        if (plan->watch().update().revision() == *context.expectedRevision) return false;
    }
    throw StateError(kTripChanged);
}

OutgoingArrival extendedPlan(const std::optional<OutgoingArrival>& plan, microseconds duration,
                             const NotificationContext& context, ProtocolTime now) {
    using std::chrono::minutes;
    if (!activePlan(plan) || (duration != minutes(15) && duration != minutes(30) && duration != minutes(60)))
        throw StateError(kNoArrivalToExtend);
    const auto& watch = plan->watch();
    // Time is counted from the moment of the activity, so a delay in handling the command does not
    // lengthen the trip. With 5 minutes left at the activity, 15 added and 2 minutes passed since,
    // 18 minutes remain. After 25 minutes the result is -5 and the extension has expired.
    microseconds left = context.activityAt
                            ? watch.remaining(*context.activityAt) + duration - (now - *context.activityAt)
                            : watch.remaining(now) + duration;
    if (left < microseconds(1)) throw StateError(kExtensionExpired);
    const auto& current = watch.update();
    const ArrivalCheckIn next(current.id(), current.revision() + 1, ArrivalState::active, secondsRoundedUp(left),
                              current.note());
    return nextPlan(*plan, next, context, "extend:" + std::to_string(secondsRoundedUp(duration)), now);
}

OutgoingArrival finishedPlan(const std::optional<OutgoingArrival>& plan, ArrivalState state,
                             const NotificationContext& context, ProtocolTime now) {
    if (!activePlan(plan) || state == ArrivalState::active) throw StateError(kNoArrivalToFinish);
    const auto& current = plan->watch().update();
    // A finished check-in keeps its id and note, takes the next revision and has zero seconds
    // left.
    const ArrivalCheckIn next(current.id(), current.revision() + 1, state, 0, current.note());
    return nextPlan(*plan, next, context, "confirm", now);
}

void checkFallbackText(const std::string& text, const std::vector<PrivateTarget>& targets) {
    bool valid = !isBlankText(text);
    if (valid) {
        try {
            // The limit applies to the encoded form, which includes the enclosing quotes and the
            // escapes. A text of 6,000 double quotes takes at least 12,002 bytes and is refused.
            valid = toJsonText(Value(text)).size() <= kMaxFallbackJsonBytes;
        } catch (const ArgumentError&) {
            valid = false;
        }
    }
    for (const auto& target : targets) {
        // The group limit counts the bytes of the raw text, not its characters or its JSON form.
        if (target.isGroup() && text.size() > kMaxGroupFallbackBytes) valid = false;
    }
    if (!valid) throw ArgumentError(kInvalidFallbackText);
}

StagedPlan stagePlan(const OutgoingArrival& plan, const StagingInputs& inputs) {
    const auto& table = *inputs.table;
    const auto& checkInId = plan.watch().update().id();
    StagedPlan staged;
    std::map<std::string, std::size_t> openPerTarget;
    std::size_t kept = 0;
    for (const auto& delivery : table) {
        // Deliveries of the same check-in are superseded even while open, so a new revision takes
        // their place and they do not count towards the limits below.
        if (delivery.update().id() == checkInId || !isOpen(delivery)) {
            staged.superseded.push_back(delivery.token());
            continue;
        }
        ++kept;
        ++openPerTarget[delivery.target().key()];
    }
    // A negative count would turn into a huge unsigned number and make the queue look full, hence
    // the floor of zero.
    const auto unreadable = static_cast<std::size_t>(std::max<std::int64_t>(inputs.unreadableRecords, 0));
    // Unreadable records take up room as well: 990 kept, 8 targets and 2 unreadable make 1,000 and
    // pass, while one more target throws.
    if (kept + plan.targets().size() + unreadable > kMaxOpenDeliveries) throw StateError(kWorkQueueFull);
    for (const auto& target : plan.targets()) {
        // The count is not raised as deliveries are added, which is correct only while the plan's
        // targets have distinct keys.
        if (openPerTarget[target.key()] >= kMaxOpenPerTarget) throw StateError(kRecipientQueueFull);
        const auto issue = inputs.issueOf(target);
        // A changed target or missing consent starts the delivery as failed. With another issue it
        // starts as pending, and the issue is recorded either way.
        const bool refused = issue == ArrivalDeliveryIssue::changed || issue == ArrivalDeliveryIssue::consent;
        staged.added.emplace_back(inputs.newToken(), target, plan.watch().update(), inputs.text, inputs.created,
                                  inputs.authorName,
                                  refused ? ArrivalDeliveryState::failed : ArrivalDeliveryState::pending, issue);
    }
    return staged;
}

ErasureShare erasureShare(const std::optional<OutgoingArrival>& plan, const std::vector<ArrivalDelivery>& table,
                          const std::optional<std::string>& messageId, const std::optional<std::string>& peerId,
                          const std::vector<std::string>& storedIds, bool recordsUnreadable, const std::string& owner,
                          ProtocolTime now) {
    ErasureShare share;
    share.full = !messageId && !peerId;
    // An unreadable record cannot be matched against a message or peer, so a partial erasure could
    // not tell whether to remove it.
    if (!share.full && recordsUnreadable) throw StateError(kRecordsNeedRecovery);
    std::set<std::string> droppedKeys;
    for (const auto& delivery : table) {
        bool matches = share.full;
        if (!matches && !messageId) {
            matches = !delivery.target().isGroup() && delivery.target().id() == *peerId;
        } else if (!matches) {
            const auto& carried = delivery.messageId();
            // A group post can be named by its bare message id or in the qualified form: message
            // m7 in group g1 matches both "m7" and "group:g1:m7".
            matches = carried == messageId || delivery.token() == *messageId ||
                      (delivery.target().isGroup() && carried &&
                       "group:" + delivery.target().id() + ":" + *carried == *messageId);
        }
        if (!matches) continue;
        share.removedTokens.insert(delivery.token());
        share.deletes.push_back(delivery.token());
        // Only deliveries of the current check-in remove a target from the plan; erasing one of an
        // older check-in leaves the plan as it is.
        if (plan && delivery.update().id() == plan->watch().update().id()) droppedKeys.insert(delivery.target().key());
    }
    if (share.full) {
        for (const auto& id : storedIds) {
            // Tokens already listed and the plan record are skipped, so that neither is added to
            // the deletes twice.
            if (!share.removedTokens.count(id) && id != kPlanRecord) share.deletes.push_back(id);
        }
        share.deletes.push_back(kPlanRecord);
        return share;
    }
    if (!plan) return share;
    // The peer leaves the plan even when the table holds no delivery to it. The text must match
    // the form that key() gives a contact.
    if (!messageId) droppedKeys.insert("contact:" + *peerId);
    std::vector<PrivateTarget> remaining;
    for (const auto& target : plan->targets()) {
        if (!droppedKeys.count(target.key())) remaining.push_back(target);
    }
    if (remaining.size() == plan->targets().size()) {
        share.survivingPlan = plan;
        return share;
    }
    if (remaining.empty()) {
        share.deletes.push_back(kPlanRecord);
        return share;
    }
    // The watch and the notification pair carry over unchanged, so the trip keeps its revision and
    // a repeated command is still recognised.
    share.survivingPlan =
        OutgoingArrival(plan->watch(), std::move(remaining), plan->notificationToken(), plan->notificationAction());
    share.upserts.emplace_back(kPlanRecord, savedPlan(*share.survivingPlan, owner, now));
    return share;
}

}  // namespace ulvox::arrival

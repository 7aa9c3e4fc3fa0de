/*
 * Holds the records for sending arrival check-ins to private targets and for following their
 * deadlines. Targets, deliveries and outgoing arrivals enforce their rules in their constructors,
 * and the parse functions here reuse those and turn an ArgumentError into none. A watch moves by
 * replacement: receive starts it, apply swaps in a newer update, and neither changes the existing
 * object. It keeps instants in memory but is stored as remaining durations, which checkpoint
 * writes and restore adds to a new current time.
 */
#include "ulvoxen_app/model/private_target.h"

#include <array>
#include <set>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/model/record_fields.h"

namespace ulvox {

namespace {

// Indexed by the enumerator's value, as is the issue table below, so the order must match the
// enum. The names are what records store, and the table sizes bound the enum values the
// ArrivalDelivery constructor accepts.
constexpr std::array<std::string_view, 5> kDeliveryStateNames{"pending", "queued", "delivered", "failed",
                                                              "abandoned"};
constexpr std::array<std::string_view, 5> kDeliveryIssueNames{"unavailable", "consent", "changed", "expired",
                                                              "storage"};
// Serves as a plain list of accepted texts: the OutgoingArrival constructor only asks whether an
// action is in it and ignores the position.
constexpr std::array<std::string_view, 4> kOutgoingActionNames{"confirm", "extend:900", "extend:1800",
                                                               "extend:3600"};

}  // namespace

// The id must not be empty, while the name may be. An epoch is optional, but not negative when
// given.
PrivateTarget::PrivateTarget(std::string id, std::string name, std::optional<std::int64_t> epoch)
    : m_id(std::move(id)), m_name(std::move(name)), m_epoch(epoch) {
    if (!record_fields::textFits(m_id, 1, kMaxIdLength) || !record_fields::textFits(m_name, 0, kMaxNameLength) ||
        (m_epoch && *m_epoch < 0))
        throw ArgumentError("Invalid private target");
}

// The prefix keeps a contact and a group with the same id apart: "contact:7" and "group:7". Name
// and epoch are not part of the key, so two entries for one group with different epochs count as
// the same target.
std::string PrivateTarget::key() const { return (isGroup() ? "group:" : "contact:") + m_id; }

Value PrivateTarget::toJson() const {
    ValueMap map{{Value("id"), Value(m_id)}, {Value("name"), Value(m_name)}};
    record_fields::appendPresent(map, "epoch", m_epoch);
    return Value(std::move(map));
}

std::optional<PrivateTarget> PrivateTarget::parse(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) return std::nullopt;
    const auto* id = map->get("id").text();
    const auto* name = map->get("name").text();
    if (id == nullptr || name == nullptr) return std::nullopt;
    std::optional<std::int64_t> epoch;
    if (!record_fields::readOptional(*map, "epoch", epoch)) return std::nullopt;
    try {
        return PrivateTarget(*id, *name, epoch);
    } catch (const ArgumentError&) {
        return std::nullopt;
    }
}

std::string_view arrivalDeliveryStateName(ArrivalDeliveryState state) {
    return kDeliveryStateNames.at(static_cast<std::size_t>(state));
}

std::optional<ArrivalDeliveryState> arrivalDeliveryStateFromName(std::string_view name) {
    return record_fields::enumFromName<ArrivalDeliveryState>(kDeliveryStateNames, name);
}

std::string_view arrivalDeliveryIssueName(ArrivalDeliveryIssue issue) {
    return kDeliveryIssueNames.at(static_cast<std::size_t>(issue));
}

std::optional<ArrivalDeliveryIssue> arrivalDeliveryIssueFromName(std::string_view name) {
    return record_fields::enumFromName<ArrivalDeliveryIssue>(kDeliveryIssueNames, name);
}

ArrivalDelivery::ArrivalDelivery(std::string token, PrivateTarget target, ArrivalCheckIn update, std::string text,
                                 ProtocolTime created, std::string authorName, ArrivalDeliveryState state,
                                 std::optional<ArrivalDeliveryIssue> issue, std::optional<std::string> messageId)
    : m_token(std::move(token)),
      m_target(std::move(target)),
      m_update(std::move(update)),
      m_text(std::move(text)),
      m_created(created),
      m_authorName(std::move(authorName)),
      m_state(state),
      m_issue(issue),
      m_messageId(std::move(messageId)) {
    // A queued or delivered record must name the message that carries it. The other states may go
    // without a message id, but may also have one.
    const bool carried = state == ArrivalDeliveryState::queued || state == ArrivalDeliveryState::delivered;
    const bool valid = isToken(m_token) && record_fields::textFits(m_text, 1, kMaxTextLength) &&
                       record_fields::textFits(m_authorName, 0, kMaxAuthorNameLength) &&
                       static_cast<std::size_t>(state) < kDeliveryStateNames.size() &&
                       (!issue || static_cast<std::size_t>(*issue) < kDeliveryIssueNames.size()) &&
                       (!m_messageId || record_fields::textFits(*m_messageId, 1, kMaxMessageIdLength)) &&
                       (!carried || m_messageId.has_value());
    if (!valid) throw ArgumentError("Invalid arrival delivery");
}

// The three arguments do not behave alike. State and message id keep their old value when none is
// passed, but the issue is replaced in any case: copying a failed delivery whose issue is
// "expired" with only the state pending clears the issue. A message id can be replaced and not
// removed. The constructor checks the result, so moving to queued without any message id throws
// ArgumentError.
ArrivalDelivery ArrivalDelivery::copyWith(std::optional<ArrivalDeliveryState> state,
                                          std::optional<ArrivalDeliveryIssue> issue,
                                          std::optional<std::string> messageId) const {
    return ArrivalDelivery(m_token, m_target, m_update, m_text, m_created, m_authorName, state.value_or(m_state),
                           issue, messageId ? std::move(messageId) : m_messageId);
}

Value ArrivalDelivery::toJson() const {
    ValueMap map{{Value("token"), Value(m_token)},
                 {Value("target"), m_target.toJson()},
                 {Value("update"), m_update.toJson()},
                 {Value("text"), Value(m_text)},
                 {Value("created"), Value(isoTimeText(m_created))},
                 {Value("authorName"), Value(m_authorName)},
                 {Value("state"), Value(arrivalDeliveryStateName(m_state))}};
    if (m_issue) map.append(Value("issue"), Value(arrivalDeliveryIssueName(*m_issue)));
    record_fields::appendPresent(map, "messageId", m_messageId);
    return Value(std::move(map));
}

std::optional<ArrivalDelivery> ArrivalDelivery::parse(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) return std::nullopt;
    const auto* token = map->get("token").text();
    const auto* text = map->get("text").text();
    const auto* created = map->get("created").text();
    const auto* authorName = map->get("authorName").text();
    const auto* stateName = map->get("state").text();
    if (token == nullptr || text == nullptr || created == nullptr || authorName == nullptr || stateName == nullptr)
        return std::nullopt;
    auto target = PrivateTarget::parse(map->get("target"));
    auto update = ArrivalCheckIn::tryParse(map->get("update"));
    const auto createdTime = parseIsoTime(*created);
    const auto state = arrivalDeliveryStateFromName(*stateName);
    // All four conversions can fail on their own, and the optionals are dereferenced further down,
    // so they must all be tested before the constructor call.
    if (!target || !update || !createdTime || !state) return std::nullopt;

    std::optional<ArrivalDeliveryIssue> issue;
    const auto& issueValue = map->get("issue");
    // A null issue means there is none. An issue that is present but no text, or that names
    // nothing known, refuses the whole record instead of being read as "no issue".
    if (!issueValue.isNull()) {
        const auto* issueName = issueValue.text();
        if (issueName == nullptr) return std::nullopt;
        issue = arrivalDeliveryIssueFromName(*issueName);
        if (!issue) return std::nullopt;
    }
    std::optional<std::string> messageId;
    if (!record_fields::readOptional(*map, "messageId", messageId)) return std::nullopt;
    // Rules that span fields are left to the constructor: a stored "queued" without a message id
    // passes everything above and becomes none here.
    try {
        return ArrivalDelivery(*token, std::move(*target), std::move(*update), *text, *createdTime, *authorName,
                               *state, issue, std::move(messageId));
    } catch (const ArgumentError&) {
        return std::nullopt;
    }
}

// Takes the times as they are and checks nothing. It is receive and restore that keep the alert
// from coming before the deadline.
ArrivalWatch::ArrivalWatch(ArrivalCheckIn update, ProtocolTime deadline, ProtocolTime alert, bool alertRecorded)
    : m_update(std::move(update)), m_deadline(deadline), m_alert(alert), m_alertRecorded(alertRecorded) {}

ArrivalWatch ArrivalWatch::receive(ArrivalCheckIn update, ProtocolTime now) {
    // The deadline is counted from the local `now`, so the sender's clock plays no part: 900
    // seconds remaining at 12:00:00 give 12:15:00. It has to be computed before the next line
    // moves `update` away.
    const ProtocolTime deadline = now + std::chrono::seconds(update.remainingSeconds());
    return ArrivalWatch(std::move(update), deadline, deadline + kAlertDelay, false);
}

// An update for another id is a caller's error and throws, while an outdated one is simply
// ignored. With revision 3 held, 2 and a repeated 3 leave the watch unchanged and 4 replaces it.
// Once the held update is no longer active, nothing replaces it, not even a higher revision.
ArrivalWatch ArrivalWatch::apply(const ArrivalCheckIn& update, ProtocolTime now) const {
    if (update.id() != m_update.id()) throw ArgumentError("Different arrival check-in");
    if (m_update.revision() >= update.revision() || m_update.state() != ArrivalState::active) return *this;
    // receive starts with the flag cleared, so the old state is carried over. needsAlert is asked
    // of the old watch, before its times are gone: if its alert was already due at `now`, the new
    // watch counts it as recorded.
    return receive(update, now).withAlertRecorded(m_alertRecorded || needsAlert(now));
}

ArrivalWatch ArrivalWatch::withAlertRecorded(bool recorded) const {
    return ArrivalWatch(m_update, m_deadline, m_alert, recorded);
}

namespace {

// Stops at zero for a moment that has passed. checkpoint depends on this, because restore refuses
// negative durations.
std::chrono::microseconds remainingUntil(ProtocolTime moment, ProtocolTime now) {
    return moment > now ? moment - now : std::chrono::microseconds(0);
}

}  // namespace

std::chrono::microseconds ArrivalWatch::remaining(ProtocolTime now) const { return remainingUntil(m_deadline, now); }

std::chrono::microseconds ArrivalWatch::alertRemaining(ProtocolTime now) const { return remainingUntil(m_alert, now); }

// Does not look at the recorded flag, so it stays true after the alert has been recorded. Since
// the alert is not before the deadline, needsConfirmation is true whenever this is.
bool ArrivalWatch::needsAlert(ProtocolTime now) const {
    return m_update.state() == ArrivalState::active && now >= m_alert;
}

bool ArrivalWatch::needsConfirmation(ProtocolTime now) const {
    return m_update.state() == ArrivalState::active && now >= m_deadline;
}

// Stores what is left instead of the instants, so a clock changed between checkpoint and restore
// has no influence. The time in between is not subtracted either: with 10 minutes left at the
// checkpoint, restore gives 10 minutes from its own `now`.
Value ArrivalWatch::checkpoint(ProtocolTime now) const {
    return Value(ValueMap{{Value("update"), m_update.toJson()},
                          {Value("dueRemainingUs"), Value(static_cast<std::int64_t>(remaining(now).count()))},
                          {Value("alertRemainingUs"), Value(static_cast<std::int64_t>(alertRemaining(now).count()))},
                          {Value("alertRecorded"), Value(m_alertRecorded)}});
}

std::optional<ArrivalWatch> ArrivalWatch::restore(const Value& value, ProtocolTime now) {
    const auto* map = value.map();
    if (map == nullptr) return std::nullopt;
    auto update = ArrivalCheckIn::tryParse(map->get("update"));
    const auto* due = map->get("dueRemainingUs").integer();
    const auto* alert = map->get("alertRemainingUs").integer();
    const auto* recorded = map->get("alertRecorded").boolean();
    if (!update || due == nullptr || alert == nullptr || recorded == nullptr) return std::nullopt;
    const std::int64_t maxDue = kMaxDueRemaining.count();
    const std::int64_t maxAlert = kMaxAlertRemaining.count();
    const std::int64_t maxGap = std::chrono::duration_cast<std::chrono::microseconds>(kAlertDelay).count();
    // The gap may be smaller than the alert delay, so it is not compared for equality: two minutes
    // after the deadline, due is stored as 0 and alert as the delay less two minutes. The bounds
    // on both values come first, which keeps the subtraction here and the additions below from
    // overflowing.
    if (*due < 0 || *due > maxDue || *alert < *due || *alert > maxAlert || *alert - *due > maxGap) return std::nullopt;
    return ArrivalWatch(std::move(*update), now + std::chrono::microseconds(*due),
                        now + std::chrono::microseconds(*alert), *recorded);
}

Value ArrivalOrigin::toJson() const {
    ValueMap map{{Value("author"), Value(author)}, {Value("authorName"), Value(authorName)}};
    record_fields::appendPresent(map, "groupId", groupId);
    record_fields::appendPresent(map, "groupName", groupName);
    record_fields::appendPresent(map, "contentId", contentId);
    return Value(std::move(map));
}

// The length limits are applied here, whereas toJson writes the fields as they stand. One
// oversized optional field refuses the whole record.
std::optional<ArrivalOrigin> ArrivalOrigin::parse(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) return std::nullopt;
    const auto* author = map->get("author").text();
    const auto* authorName = map->get("authorName").text();
    if (author == nullptr || authorName == nullptr || !record_fields::textFits(*author, 1, kMaxAuthorLength) ||
        !record_fields::textFits(*authorName, 0, kMaxNameLength))
        return std::nullopt;
    ArrivalOrigin origin{*author, *authorName, std::nullopt, std::nullopt, std::nullopt};
    if (!record_fields::readOptional(*map, "groupId", origin.groupId) ||
        !record_fields::readOptional(*map, "groupName", origin.groupName) ||
        !record_fields::readOptional(*map, "contentId", origin.contentId))
        return std::nullopt;
    // A group id must not be empty when present, while a group name or content id may be.
    if ((origin.groupId && !record_fields::textFits(*origin.groupId, 1, kMaxGroupIdLength)) ||
        (origin.groupName && !record_fields::textFits(*origin.groupName, 0, kMaxNameLength)) ||
        (origin.contentId && !record_fields::textFits(*origin.contentId, 0, kMaxContentIdLength)))
        return std::nullopt;
    return origin;
}

OutgoingArrival::OutgoingArrival(ArrivalWatch watch, std::vector<PrivateTarget> targets,
                                 std::optional<std::string> notificationToken,
                                 std::optional<std::string> notificationAction)
    : m_watch(std::move(watch)),
      m_targets(std::move(targets)),
      m_notificationToken(std::move(notificationToken)),
      m_notificationAction(std::move(notificationAction)) {
    // Token and action come as a pair: both present or both absent. The target list needs at least
    // one entry and is limited in size.
    bool valid = !m_targets.empty() && m_targets.size() <= kMaxTargets &&
                 m_notificationToken.has_value() == m_notificationAction.has_value() &&
                 (!m_notificationToken || isToken(*m_notificationToken)) &&
                 (!m_notificationAction ||
                  record_fields::enumFromName<std::size_t>(kOutgoingActionNames, *m_notificationAction).has_value());
    std::set<std::string> keys;
    for (const auto& target : m_targets) {
        // insert reports false for a key already in the set, so naming one contact twice is
        // refused even under different names. A contact and a group that share an id are both
        // accepted.
        if (!keys.insert(target.key()).second) valid = false;
    }
    if (!valid) throw ArgumentError("Invalid outgoing arrival");
}

}  // namespace ulvox

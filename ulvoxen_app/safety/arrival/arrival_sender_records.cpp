/*
 * Turns stored feature records into the sender's plan and deliveries, and turns those back into
 * JSON text. Reading goes record by record: parse the JSON, compare the owner, then take the plan
 * branch or the delivery branch by record id. A RecordRefused thrown at any of these steps is
 * caught in the loop and listed with its reason, so one bad record does not stop the rest from
 * loading. The two saving functions write the same keys that the reader looks up, so a key changed
 * on one side must change on the other.
 */
#include "ulvoxen_app/safety/arrival/arrival_sender_records.h"

#include <set>
#include <stdexcept>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox::arrival {

namespace {

// A refusal of one record; the reader's own, never one of a collaborator.
struct RecordRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The comparison is exact: "extend:900" passes, while "extend:600" makes readPlan refuse the whole
// plan.
bool knownAction(const std::string& action) {
    return action == "confirm" || action == "extend:900" || action == "extend:1800" || action == "extend:3600";
}

OutgoingArrival readPlan(const ValueMap& map, ProtocolTime now) {
    auto watch = ArrivalWatch::restore(map.get("watch"), now);
    const auto* list = map.get("targets").list();
    if (!watch || list == nullptr || list->empty() || list->size() > OutgoingArrival::kMaxTargets)
        throw RecordRefused(kInvalidPlan);
    std::vector<PrivateTarget> targets;
    std::set<std::string> keys;
    for (const auto& entry : *list) {
        auto target = PrivateTarget::parse(entry);
        // insert() reports false for a key already seen, so two targets with one key refuse the
        // plan instead of being merged.
        if (!target || !keys.insert(target->key()).second) throw RecordRefused(kInvalidPlan);
        targets.push_back(std::move(*target));
    }
    const auto& tokenValue = map.get("notificationToken");
    const auto& actionValue = map.get("notificationAction");
    std::optional<std::string> token;
    std::optional<std::string> action;
    // One of the two being present is enough to demand both as valid text; a token without an
    // action refuses the plan.
    if (!tokenValue.isNull() || !actionValue.isNull()) {
        const auto* tokenText = tokenValue.text();
        const auto* actionText = actionValue.text();
        if (tokenText == nullptr || actionText == nullptr || !isToken(*tokenText) || !knownAction(*actionText))
            throw RecordRefused(kInvalidNotificationAction);
        token = *tokenText;
        action = *actionText;
    }
    return OutgoingArrival(std::move(*watch), std::move(targets), std::move(token), std::move(action));
}

}  // namespace

LoadedArrivalRecords readArrivalRecords(const std::vector<FeatureRecord>& records, const std::string& owner,
                                        ProtocolTime now) {
    LoadedArrivalRecords loaded;
    for (const auto& record : records) {
        try {
            Value data;
            try {
                // Malformed JSON is turned into a refusal here, because the outer handler catches
                // nothing but RecordRefused.
                data = parseJson(record.data);
            } catch (const FormatError&) {
                throw RecordRefused(record.id == kPlanRecord ? kInvalidPlan : kInvalidDelivery);
            }
            const auto* map = data.map();
            if (map == nullptr) throw RecordRefused(record.id == kPlanRecord ? kInvalidPlan : kInvalidDelivery);
            const auto* storedOwner = map->get("owner").text();
            if (storedOwner == nullptr || *storedOwner != owner) throw RecordRefused(kWrongOwner);
            if (record.id == kPlanRecord) {
                loaded.plan = readPlan(*map, now);
                continue;
            }
            auto delivery = ArrivalDelivery::parse(map->get("delivery"));
            // The record id must equal the token inside. The limit counts accepted deliveries, so
            // refused ones use up no room: after 1,000 accepted, the next valid one is refused.
            if (!delivery || delivery->token() != record.id || loaded.deliveries.size() >= kMaxLoadedDeliveries)
                throw RecordRefused(kInvalidDelivery);
            loaded.deliveries.push_back(std::move(*delivery));
        } catch (const RecordRefused& refusal) {
            loaded.refused.emplace_back(record.id, refusal.what());
            // Set apart from an absent plan, as both leave loaded.plan empty; the service refuses
            // to create a new check-in while this is set.
            if (record.id == kPlanRecord) loaded.planInvalid = true;
        }
    }
    return loaded;
}

std::string savedJob(const ArrivalDelivery& delivery, const std::string& owner) {
    return toJsonText(Value(ValueMap{{Value("owner"), Value(owner)}, {Value("delivery"), delivery.toJson()}}));
}

std::string savedPlan(const OutgoingArrival& plan, const std::string& owner, ProtocolTime now) {
    ValueList targets;
    for (const auto& target : plan.targets()) targets.push_back(target.toJson());
    ValueMap map{{Value("owner"), Value(owner)},
                 {Value("watch"), plan.watch().checkpoint(now)},
                 {Value("targets"), Value(std::move(targets))}};
    if (plan.notificationToken()) map.append(Value("notificationToken"), Value(*plan.notificationToken()));
    if (plan.notificationAction()) map.append(Value("notificationAction"), Value(*plan.notificationAction()));
    return toJsonText(Value(std::move(map)));
}

}  // namespace ulvox::arrival

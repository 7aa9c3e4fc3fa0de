/*
 * Turns a waiting SOS into a map and back. The optional entries are written only when they apply,
 * and parse() gathers its checks in one flag, so those faults share a single error.
 */
#include "ulvoxen_app/safety/sos/pending_sos.h"

#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/safety/sos/sos_record_fields.h"

namespace ulvox {

Value PendingSos::toJson() const {
    ValueMap map{{Value("id"), Value(id)},
                 {Value("target"), target.toJson()},
                 {Value("text"), Value(text)},
                 {Value("created"), sos::writeTime(created)},
                 {Value("authorName"), Value(authorName)}};
    if (location) map.append(Value("location"), location->toJson());
    if (failed) map.append(Value("failed"), Value(true));
    return Value(std::move(map));
}

PendingSos PendingSos::parse(const Value& value) {
    const auto& map = value.asMap();
    const auto& id = sos::requiredText(map, "id");
    const auto& text = sos::requiredText(map, "text");
    const auto& authorName = sos::requiredText(map, "authorName");
    const auto& created = sos::requiredText(map, "created");
    auto target = PrivateTarget::parse(map.get("target"));
    const auto createdTime = sos::readTime(created);
    bool valid = isToken(id) && target.has_value() && createdTime.has_value() &&
                 sos::lengthWithin(authorName, 0, sos::kMaxNameLength) && sos::hasContent(text) &&
                 sos::jsonTextSize(text) <= sos::kMaxTextJsonSize &&
                 (!target || !target->isGroup() || text.size() <= sos::kMaxShortTextBytes);
    auto location = sos::readLocation(map, "location", valid);
    if (!valid) throw FormatError(kInvalid);
    // The initialisers follow the order of the members. The first three are all text, so swapping
    // them would still compile. An entry for failed that is not true reads as false, matching
    // toJson(), which leaves it out unless set.
    return PendingSos{
        id, text, authorName, std::move(*target), *createdTime, std::move(location), map.get("failed").isTrue()};
}

}  // namespace ulvox

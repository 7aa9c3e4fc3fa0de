/*
 * Writes, reads and updates the notice that ends an SOS batch. Parsing judges the notice by
 * itself, and SosBatch::parse then checks its job ids and public id against the batch. Changed
 * versions made with copy are not checked, so a wrong change surfaces only when the stored notice
 * is read again.
 */
#include "ulvoxen_app/safety/sos/sos_batch_closure.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

// Starts from a full copy and replaces only what is set in changes: an unset field keeps its
// value, while one set to an empty list clears it. The changes are taken by value so that their
// containers can be moved out.
SosBatchClosure SosBatchClosure::copy(Changes changes) const {
    SosBatchClosure next = *this;
    if (changes.admitted) next.admitted = std::move(*changes.admitted);
    if (changes.publicAdmitted) next.publicAdmitted = *changes.publicAdmitted;
    if (changes.publicUnavailable) next.publicUnavailable = *changes.publicUnavailable;
    if (changes.tokens) next.tokens = std::move(*changes.tokens);
    if (changes.unavailable) next.unavailable = std::move(*changes.unavailable);
    return next;
}

Value SosBatchClosure::toJson() const {
    ValueMap map{{Value("status"), Value(authorUpdateStatusName(status))},
                 {Value("text"), Value(text)},
                 {Value("created"), sos::writeTime(created)},
                 {Value("tokens"), sos::writeTextMap(tokens)}};
    if (publicId) map.append(Value("publicId"), Value(*publicId));
    map.append(Value("admitted"), sos::writeTextSet(admitted));
    map.append(Value("unavailable"), sos::writeTextSet(unavailable));
    map.append(Value("publicAdmitted"), Value(publicAdmitted));
    map.append(Value("publicUnavailable"), Value(publicUnavailable));
    return Value(std::move(map));
}

SosBatchClosure SosBatchClosure::parse(const Value& value) {
    const auto& map = value.asMap();
    const auto& statusName = sos::requiredText(map, "status");
    const auto& text = sos::requiredText(map, "text");
    const auto& created = sos::requiredText(map, "created");
    auto tokens = sos::readTextMap(map.get("tokens"), kInvalid);
    auto admitted = sos::readTextSet(map.get("admitted"));
    auto unavailable = sos::readTextSet(map.get("unavailable"));
    const auto status = authorUpdateStatusFromWire(statusName);
    const auto createdTime = sos::readTime(created);
    const auto* publicId = map.find("publicId");
    const auto& publicAdmitted = map.get("publicAdmitted");
    const auto& publicUnavailable = map.get("publicUnavailable");
    // Status and time are tested here before they are dereferenced below. The status info is a
    // known one, yet refused like an unknown one. Of the tokens only the values are tested, as the
    // keys are job ids and this function does not know the jobs.
    const bool valid =
        status.has_value() && *status != AuthorUpdateStatus::info && sos::hasContent(text) &&
        text.size() <= sos::kMaxShortTextBytes && createdTime.has_value() &&
        std::all_of(tokens.begin(), tokens.end(), [](const auto& entry) { return isToken(entry.second); }) &&
        (publicId == nullptr || sos::isTokenValue(*publicId)) && publicAdmitted.isBool() && publicUnavailable.isBool();
    if (!valid) throw FormatError(kInvalid);
    SosBatchClosure closure;
    closure.status = *status;
    closure.text = text;
    closure.created = *createdTime;
    closure.tokens = std::move(tokens);
    if (publicId != nullptr) closure.publicId = *publicId->text();
    closure.admitted = std::move(admitted);
    closure.unavailable = std::move(unavailable);
    closure.publicAdmitted = publicAdmitted.isTrue();
    closure.publicUnavailable = publicUnavailable.isTrue();
    return closure;
}

}  // namespace ulvox

/*
 * Reads, writes and advances one location update of an SOS batch, and derives the work uids that
 * its tokens carry. Parsing checks the form of the record first and the content second, with a
 * different FormatError text for each stage. A parsed value changes through copy, which leaves the
 * original untouched, and done works out from the tokens and the two sets whether a job is still
 * open. Parsing tests the uids for form and for being distinct; it does not compare them with
 * sosPointUid.
 */
#include "ulvoxen_app/safety/sos/sos_batch_point.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

namespace {

// The texts of a list, or none when a member is no text.
std::optional<sos::TextSet> textSetOf(const ValueList& list) {
    sos::TextSet set;
    std::unordered_set<std::string_view> seen;
    for (const auto& member : list) {
        const auto* text = member.text();
        if (text == nullptr) return std::nullopt;
        // The views refer to the strings inside `list`, not to those in `set`, so they stay valid
        // when `set` grows and moves its members. A repeated member is dropped and the first place
        // kept.
        if (seen.insert(*text).second) set.push_back(*text);
    }
    return set;
}

}  // namespace

SosBatchPoint SosBatchPoint::copy(Changes changes) const {
    SosBatchPoint next = *this;
    if (changes.admitted) next.admitted = std::move(*changes.admitted);
    if (changes.tokens) next.tokens = std::move(*changes.tokens);
    if (changes.unavailable) next.unavailable = std::move(*changes.unavailable);
    return next;
}

bool SosBatchPoint::done() const {
    // Each job needs to be in one of the two sets: with tokens for bo and cy and bo admitted this
    // is false, and it turns true once cy is unavailable. An empty token map counts as done.
    return std::all_of(tokens.begin(), tokens.end(), [&](const auto& entry) {
        return sos::contains(admitted, entry.first) || sos::contains(unavailable, entry.first);
    });
}

Value SosBatchPoint::toJson() const {
    ValueMap map{{Value("version"), Value(kVersion)},
                 {Value("id"), Value(id)},
                 {Value("created"), sos::writeTime(created)},
                 {Value("text"), Value(text)},
                 {Value("location"), location.toJson()},
                 {Value("tokens"), sos::writeTextMap(tokens)},
                 {Value("admitted"), sos::writeTextSet(admitted)},
                 {Value("unavailable"), sos::writeTextSet(unavailable)}};
    return Value(std::move(map));
}

SosBatchPoint SosBatchPoint::parse(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) throw FormatError(kInvalidIntent);
    const auto* version = map->get("version").integer();
    const auto* id = map->get("id").text();
    const auto* created = map->get("created").text();
    const auto* text = map->get("text").text();
    const auto* tokens = map->get("tokens").map();
    const auto* admittedList = map->get("admitted").list();
    const auto* unavailableList = map->get("unavailable").list();
    // The null tests stand before the uses of the same pointers. List lengths are compared before
    // repeats are removed, so [bo, cy, bo] against two tokens is refused here although it names
    // two jobs.
    if (version == nullptr || *version != kVersion || id == nullptr || !isToken(*id) || created == nullptr ||
        text == nullptr || tokens == nullptr || tokens->empty() || tokens->size() > sos::kMaxTargets ||
        admittedList == nullptr || unavailableList == nullptr || admittedList->size() > tokens->size() ||
        unavailableList->size() > tokens->size())
        throw FormatError(kInvalidIntent);
    auto admitted = textSetOf(*admittedList);
    auto unavailable = textSetOf(*unavailableList);
    const auto createdTime = sos::readTime(*created);
    if (!admitted || !unavailable || !createdTime) throw FormatError(kInvalidIntent);

    // A bad location or text only clears `valid`, so it ends in the bindings error below;
    // `location` may be dereferenced after that throw and not before.
    auto location = SharedLocation::tryParse(map->get("location"));
    bool valid = location.has_value() && sos::hasContent(*text) && sos::jsonTextSize(*text) <= sos::kMaxTextJsonSize;
    sos::TextMap bindings;
    bindings.reserve(tokens->size());
    std::unordered_set<std::string_view> keys;
    std::unordered_set<std::string_view> uids;
    for (const auto& [key, uid] : *tokens) {
        const auto* keyText = key.text();
        const auto* uidText = uid.text();
        if (keyText == nullptr || uidText == nullptr || !isToken(*keyText) || !sos::isLowerHex64(*uidText) ||
            !keys.insert(*keyText).second || !uids.insert(*uidText).second) {
            valid = false;
            break;
        }
        bindings.emplace_back(*keyText, *uidText);
    }
    // The loop leaves `bindings` incomplete when it breaks, so the sets are compared with its keys
    // only after a full pass.
    if (valid) {
        const auto allowed = sos::keysOf(bindings);
        valid = sos::within(*admitted, allowed) && sos::within(*unavailable, allowed) &&
                !sos::sharesAny(*admitted, *unavailable);
    }
    if (!valid) throw FormatError(kInvalidBindings);
    // The values follow the member order of the struct, not the JSON order. Swapping id with text,
    // or admitted with unavailable, would still compile.
    return SosBatchPoint{*id,
                         *text,
                         *createdTime,
                         std::move(*location),
                         std::move(bindings),
                         std::move(*admitted),
                         std::move(*unavailable)};
}

std::string sosPointUid(std::string_view ownPublicId, std::string_view batchId, std::string_view pointId,
                        std::string_view jobId) {
    // A JSON list keeps the borders between the parts: "ab" with "c" and "a" with "bc" would join
    // to the same text, but as list members they differ and so do their digests.
    const Value list(
        ValueList{Value("ulvox/sos/point/v1"), Value(ownPublicId), Value(batchId), Value(pointId), Value(jobId)});
    const auto text = toJsonText(list);
    return hexEncode(crypto::sha256(asBytes(text)));
}

}  // namespace ulvox

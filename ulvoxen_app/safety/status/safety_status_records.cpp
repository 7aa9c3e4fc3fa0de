/*
 * Turns the pending request and the notice into JSON text and back, and derives the token that
 * marks a request's post in one group. The request reader is strict: one bad field refuses the
 * whole record, because the service acts on what it loads. The notice reader is lenient with
 * entries, as a notice is only shown. Writers and readers share their key names as plain literals,
 * so a key changed in one must change in the other.
 */
#include "ulvoxen_app/safety/status/safety_status_records.h"

#include <algorithm>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox::safety {

namespace {

constexpr const char* kInvalidSavedNotice = "Invalid saved safety notice";

// Replaces the JSON reader's own message with the record's, so callers see one error text whether
// the JSON or its content is bad.
Value parsed(std::string_view json, const char* error) {
    try {
        return parseJson(json);
    } catch (const FormatError&) {
        throw FormatError(error);
    }
}

}  // namespace

std::optional<std::string> SafetyRequest::nameOf(const std::string& groupId) const {
    for (const auto& [id, name] : names) {
        if (id == groupId) return name;
    }
    // Names may be missing for a target; dispatch() then asks the host for the group's current
    // name.
    return std::nullopt;
}

SafetyRequest parseSafetyRequest(std::string_view json) {
    const Value value = parsed(json, kInvalidSavedRequest);
    const ValueMap* map = value.map();
    if (map == nullptr) throw FormatError(kInvalidSavedRequest);
    const std::string* created = map->get("created").text();
    const std::string* owner = map->get("owner").text();
    const std::string* token = map->get("token").text();
    const std::string* text = map->get("text").text();
    const ValueMap* targets = map->get("targets").map();
    if (created == nullptr || owner == nullptr || token == nullptr || text == nullptr || targets == nullptr) {
        throw FormatError(kInvalidSavedRequest);
    }
    const auto time = parseIsoTime(*created);
    // The limits are inclusive: 2048 bytes and 32 targets pass, 2049 or 33 do not. No targets at
    // all is accepted, since that is what is stored between the last group's removal and the
    // removal of the record; dispatch() then drops the request.
    if (!time || !isToken(*token) || text->size() > kMaxTextBytes || targets->size() > kMaxGroups) {
        throw FormatError(kInvalidSavedRequest);
    }
    SafetyRequest request;
    request.owner = *owner;
    request.token = *token;
    request.created = *time;
    request.text = *text;
    for (const auto& [key, epoch] : *targets) {
        const std::string* id = key.text();
        const std::int64_t* number = epoch.integer();
        if (id == nullptr || number == nullptr || *number < 0) throw FormatError(kInvalidSavedRequest);
        const bool repeated = std::any_of(request.targets.begin(), request.targets.end(),
                                          [&](const SafetyTarget& target) { return target.groupId == *id; });
        // Targets are removed by group id, so an id may stand for one entry only.
        if (repeated) throw FormatError(kInvalidSavedRequest);
        request.targets.push_back({*id, *number});
    }
    // Names that are absent or not a map leave the list empty, while a bad entry inside a map
    // refuses the record.
    if (const ValueMap* names = map->get("names").map()) {
        for (const auto& [key, name] : *names) {
            const std::string* id = key.text();
            const std::string* named = name.text();
            // Only the addressed groups' names are kept: nothing else of the
            // record is ever read, so the record cannot grow past its targets.
            if (id == nullptr || named == nullptr) throw FormatError(kInvalidSavedRequest);
            const bool addressed = std::any_of(request.targets.begin(), request.targets.end(),
                                               [&](const SafetyTarget& target) { return target.groupId == *id; });
            if (addressed) request.names.emplace_back(*id, *named);
        }
    }
    return request;
}

std::string safetyRequestJson(const SafetyRequest& request) {
    ValueMap targets;
    // Appending in list order keeps the order in which the groups were addressed.
    for (const SafetyTarget& target : request.targets) targets.append(target.groupId, target.epoch);
    ValueMap names;
    for (const auto& [id, name] : request.names) names.append(id, name);
    ValueMap map;
    map.append("owner", request.owner);
    map.append("token", request.token);
    map.append("created", isoTimeText(request.created));
    map.append("text", request.text);
    map.append("targets", Value(std::move(targets)));
    map.append("names", Value(std::move(names)));
    return toJsonText(Value(std::move(map)));
}

SafetyNotice parseSafetyNotice(std::string_view json) {
    const Value value = parsed(json, kInvalidSavedNotice);
    const ValueMap* map = value.map();
    if (map == nullptr) throw FormatError(kInvalidSavedNotice);
    SafetyNotice notice;
    const Value& groups = map->get("groups");
    if (!groups.isNull()) {
        const auto* list = groups.list();
        if (list == nullptr) throw FormatError(kInvalidSavedNotice);
        for (const Value& name : *list) {
            // The count is of names kept, so entries that are not texts are skipped without using
            // up a place: [3, "A"] gives just "A".
            if (notice.groups.size() == kMaxGroups) break;
            if (const std::string* text = name.text()) notice.groups.push_back(*text);
        }
    }
    // A missing value or one of another type gives a null pointer here and reads as false.
    const bool* expired = map->get("expired").boolean();
    notice.expired = expired != nullptr && *expired;
    return notice;
}

std::string safetyNoticeJson(const SafetyNotice& notice) {
    Value::List groups;
    for (const std::string& name : notice.groups) groups.emplace_back(name);
    ValueMap map;
    map.append("groups", Value(std::move(groups)));
    map.append("expired", notice.expired);
    return toJsonText(Value(std::move(map)));
}

// The result depends on nothing but its two inputs, so the same stored request gives the same
// token after a restart and the earlier post can be found. Another request to the same group gets
// another token.
std::string safetyGroupToken(const std::string& requestToken, const std::string& groupId) {
    Bytes digest = crypto::sha256(asBytes(requestToken + ":" + groupId));
    // The digest's 32 bytes are cut to 18, which base64url writes as exactly 24 characters with no
    // padding.
    digest.resize(kTokenBytes);
    return base64UrlEncode(digest);
}

}  // namespace ulvox::safety

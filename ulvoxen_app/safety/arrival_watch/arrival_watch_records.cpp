/*
 * Turns ingress rows, inbox records and alarm entries into JSON text and back. Each reader first
 * needs a JSON object, then checks the fields, and answers none at the first rule broken. Ingress
 * rows are only read here, while the other two forms have a writer whose output must stay in step
 * with its reader.
 */
#include "ulvoxen_app/safety/arrival_watch/arrival_watch_records.h"

#include <exception>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"

namespace ulvox::arrival {

namespace {

// Compared with std::string::size(), so both limits count bytes.
constexpr std::size_t kMaxStoredKeyLength = 256;
constexpr std::size_t kMaxBootIdLength = 64;

// The data as a JSON object; none for anything else.
std::optional<ValueMap> objectOf(const std::string& data) {
    try {
        Value value = parseJson(data);
        // Valid JSON of another shape, such as a list or a bare number, falls through to none just
        // like broken text.
        if (const auto* map = value.map()) return *map;
    } catch (const std::exception&) {
        // Not JSON text: refused below like any other wrong shape.
    }
    return std::nullopt;
}

}  // namespace

std::optional<IngressEntry> readIngressEntry(const std::string& data) {
    const auto map = objectOf(data);
    if (!map) return std::nullopt;
    const auto* messageId = map->get("messageId").text();
    const auto* origin = map->get("origin").map();
    if (messageId == nullptr || messageId->empty() || origin == nullptr) return std::nullopt;
    // The origin is rebuilt with the row's messageId as its contentId, and a contentId the peer
    // put in the origin is dropped. With messageId "m1" and an origin claiming "x", the parsed
    // origin carries "m1".
    ValueMap withContent;
    for (const auto& [key, field] : *origin) {
        if (key != Value("contentId")) withContent.append(key, field);
    }
    withContent.append(Value("contentId"), Value(*messageId));
    auto parsed = ArrivalOrigin::parse(Value(std::move(withContent)));
    auto update = ArrivalCheckIn::tryParse(map->get("update"));
    if (!parsed || !update) return std::nullopt;
    return IngressEntry{std::move(*parsed), std::move(*update)};
}

std::string inboxRecordKey(const ArrivalOrigin& origin, const std::string& checkInId) {
    // A private check-in keeps null in the second place, so it gets another key than the same
    // author's check-in in a group. Changing the list or its order changes the keys, and
    // readInboxRecord would refuse the records already stored.
    const std::string text = toJsonText(Value(
        ValueList{Value(origin.author), origin.groupId ? Value(*origin.groupId) : Value(), Value(checkInId)}));
    return hexEncode(crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

std::string inboxRecordData(const InboxRecord& record, ProtocolTime now) {
    return toJsonText(Value(ValueMap{{Value("origin"), record.origin.toJson()},
                                     {Value("watch"), record.watch.checkpoint(now)},
                                     {Value("suppressed"), Value(record.suppressed)}}));
}

std::optional<InboxRecord> readInboxRecord(const std::string& id, const std::string& data, ProtocolTime now) {
    const auto map = objectOf(data);
    if (!map) return std::nullopt;
    auto origin = ArrivalOrigin::parse(map->get("origin"));
    auto watch = ArrivalWatch::restore(map->get("watch"), now);
    const Value& suppressed = map->get("suppressed");
    // A missing "suppressed" reads as null and counts as false; a text or a number there refuses
    // the whole record.
    if (!origin || !watch || !(suppressed.isNull() || suppressed.isBool())) return std::nullopt;
    // The key is worked out again from the content, so a record filed under another record's id is
    // refused. This must come before the moves below empty origin and watch.
    if (id != inboxRecordKey(*origin, watch->update().id())) return std::nullopt;
    return InboxRecord{std::move(*origin), std::move(*watch), suppressed.isBool() && suppressed.asBool()};
}

std::string StoredArrivalAlarm::toData() const {
    ValueMap map{{Value("revision"), Value(revision)}, {Value("dueUs"), Value(dueUs)}};
    // Left out when unset; fromData reads the missing field as no boot due time, so the round trip
    // keeps the difference from 0.
    if (bootDueUs) map.append(Value("bootDueUs"), Value(*bootDueUs));
    map.append(Value("bootId"), Value(bootId));
    return toJsonText(Value(std::move(map)));
}

std::optional<StoredArrivalAlarm> StoredArrivalAlarm::fromData(const std::string& key, const std::string& data) {
    // The key is not part of the data, so it is checked apart and copied into the result.
    if (key.empty() || key.size() > kMaxStoredKeyLength) return std::nullopt;
    const auto map = objectOf(data);
    if (!map) return std::nullopt;
    const auto* revision = map->get("revision").integer();
    const auto* due = map->get("dueUs").integer();
    const auto* bootId = map->get("bootId").text();
    const Value& bootDue = map->get("bootDueUs");
    // Revision 0 is accepted and -1 refused. An empty boot id passes, but the field itself must be
    // present.
    if (revision == nullptr || *revision < 0 || due == nullptr || bootId == nullptr ||
        bootId->size() > kMaxBootIdLength || !(bootDue.isNull() || bootDue.isInteger())) {
        return std::nullopt;
    }
    StoredArrivalAlarm alarm;
    alarm.key = key;
    alarm.revision = *revision;
    alarm.dueUs = *due;
    if (const auto* boot = bootDue.integer()) alarm.bootDueUs = *boot;
    alarm.bootId = *bootId;
    return alarm;
}

}  // namespace ulvox::arrival

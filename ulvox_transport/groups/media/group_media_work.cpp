/*
 * Writes a group media work as the JSON text of one stored row and rebuilds it from that text, and
 * answers questions about a work's mode and size. Both directions share one mode name table and
 * the same key names, so a change to either must be made on both sides. Reading trusts no field's
 * type: a missing or mistyped required field throws FormatError, and a work is built only after
 * all checks have passed.
 */
#include "ulvox_transport/groups/media/group_media_work.h"

#include <array>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"

namespace ulvox {

namespace {

// Indexed by the enum's numeric value, so the order must match GroupMediaWorkMode: index 2 gives
// "relay". The names are stored in rows; renaming one makes restore refuse rows already written
// with it.
constexpr std::array<std::string_view, 10> kModeNames = {"query", "send",    "relay",    "notice", "noticeDone",
                                                         "route", "inbound", "complete", "read",   "delivered"};

[[noreturn]] void invalidWork() { throw FormatError("Invalid group media work"); }

// A missing key and an explicit null count as the same thing.
bool absent(const Value* value) { return value == nullptr || value->isNull(); }

std::optional<std::string> optionalText(const ValueMap& map, const char* key) {
    const Value* value = map.find(key);
    if (absent(value)) return std::nullopt;
    if (!value->isText()) invalidWork();
    return *value->text();
}

}  // namespace

std::string_view groupMediaWorkModeName(GroupMediaWorkMode mode) { return kModeNames.at(static_cast<std::size_t>(mode)); }

std::optional<GroupMediaWorkMode> groupMediaWorkModeFromName(std::string_view name) {
    for (std::size_t i = 0; i < kModeNames.size(); ++i) {
        if (kModeNames[i] == name) return static_cast<GroupMediaWorkMode>(i);
    }
    return std::nullopt;
}

bool GroupMediaWork::queued() const {
    return mode == GroupMediaWorkMode::query || mode == GroupMediaWorkMode::send || mode == GroupMediaWorkMode::relay ||
           mode == GroupMediaWorkMode::notice;
}

// The supported check comes first so that the header is not read for an unsupported packet.
bool GroupMediaWork::receiptCache() const {
    return packet.supported() && mode == GroupMediaWorkMode::inbound && packet.header().fields().kind == "ack";
}

// Counts only the packet and the reply, not the ids, the forwarded members or the JSON around
// them, so it differs from the length of toJson.
std::size_t GroupMediaWork::bytes() const { return packet.bytes().size() + (reply ? reply->bytes().size() : 0); }

std::string GroupMediaWork::toJson() const {
    ValueMap json;
    json.append("v", std::int64_t{1});
    json.append("packet", Value(packet.toRecord()));
    json.append("expiry", expiry);
    json.append("mode", std::string(groupMediaWorkModeName(mode)));
    // Unset optional fields are left out, and restore reads a missing key as unset.
    if (via) json.append("via", *via);
    if (child) json.append("child", *child);
    if (offset) json.append("offset", *offset);
    if (packets) json.append("opusPackets", Value(ValueList{Value(packets->first), Value(packets->second)}));
    if (reply) json.append("reply", Value(reply->toRecord()));
    json.append("created", created);
    if (!forwarded.empty()) {
        ValueList members;
        for (const auto& member : forwarded) members.emplace_back(member);
        json.append("forwarded", Value(std::move(members)));
    }
    return toJsonText(Value(std::move(json)));
}

GroupMediaWork GroupMediaWork::restore(std::string_view rowId, std::string_view text) {
    Value decoded;
    try {
        decoded = parseJson(text);
    } catch (const Error&) {
        invalidWork();
    }
    const ValueMap* map = decoded.map();
    if (map == nullptr || map->get("v") != Value(std::int64_t{1})) invalidWork();
    const Value* packetRecord = map->find("packet");
    const Value* expiry = map->find("expiry");
    const Value* created = map->find("created");
    const Value* modeName = map->find("mode");
    if (packetRecord == nullptr || !packetRecord->isMap() || expiry == nullptr || !expiry->isInteger() ||
        created == nullptr || !created->isInteger() || modeName == nullptr || !modeName->isText()) {
        invalidWork();
    }
    const auto mode = groupMediaWorkModeFromName(*modeName->text());
    if (!mode) invalidWork();
    std::optional<std::string> via = optionalText(*map, "via");
    std::optional<std::string> child = optionalText(*map, "child");
    std::optional<std::int64_t> offset;
    if (const Value* value = map->find("offset"); !absent(value)) {
        if (!value->isInteger()) invalidWork();
        offset = *value->integer();
    }
    const Value* replyRecord = map->find("reply");
    if (!absent(replyRecord) && !replyRecord->isMap()) invalidWork();
    std::set<std::string> forwarded;
    if (const Value* value = map->find("forwarded"); !absent(value)) {
        const auto* list = value->list();
        // Counts list entries before the set drops duplicates, so an overlong list is refused even
        // if few members are distinct.
        if (list == nullptr || list->size() > kMaxForwarded) invalidWork();
        for (const auto& member : *list) {
            if (!member.isText() || utf16Length(*member.text()) > kMaxMemberIdLength) invalidWork();
            forwarded.insert(*member.text());
        }
    }

    GroupMediaParcel packet = GroupMediaParcel::restore(*packetRecord);
    // Binds the row to its content: a packet stored under a key other than its own id is refused,
    // as is one whose header has no route.
    if (packet.id() != rowId || !packet.header().fields().route) throw FormatError("Unbound group media work");

    std::optional<std::pair<std::int64_t, std::int64_t>> packets;
    if (const Value* value = map->find("opusPackets"); !absent(value)) {
        const auto* list = value->list();
        // The pair is a first index and a count. The limit is tested by subtracting the count,
        // already bounded, because adding it to a huge first index could overflow. With a maximum
        // of 100 and a count of 4, the first index may be at most 96.
        const bool valid = list != nullptr && list->size() == 2 && (*list)[0].isInteger() && (*list)[1].isInteger() &&
                           *(*list)[0].integer() >= 0 && *(*list)[1].integer() >= 1 &&
                           *(*list)[1].integer() <= kMaxOpusPacketsPerBlock &&
                           *(*list)[0].integer() <= TalkieOpusTransfer::maxPacketCount() - *(*list)[1].integer() &&
                           packet.header().fields().kind == "block" && !offset;
        if (!valid) throw FormatError("Invalid saved group Opus packets");
        packets = std::pair{*(*list)[0].integer(), *(*list)[1].integer()};
    }
    std::optional<GroupMediaParcel> reply;
    if (!absent(replyRecord)) reply = GroupMediaParcel::restore(*replyRecord);
    // Values follow the field order of the struct; via and child have the same type, so swapping
    // them would still compile.
    return GroupMediaWork{std::move(packet), *expiry->integer(), *mode, std::move(via), std::move(child), offset,
                          packets, std::move(reply), *created->integer(), std::move(forwarded)};
}

}  // namespace ulvox

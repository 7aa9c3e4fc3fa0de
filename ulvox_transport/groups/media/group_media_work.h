// GroupMediaWork: one piece of work of the group media transfer, keyed by
// the id of the parcel it concerns: a query, block, answer or stop still to
// be sent, forwarded or remembered, with where it came from and goes next.
// Works are journalled one per row as the JSON text of toJson; restore reads
// a row back and refuses anything this version did not write.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "ulvox_protocol/groups/group_media_parcel.h"

namespace ulvox {

enum class GroupMediaWorkMode { query, send, relay, notice, noticeDone, route, inbound, complete, read, delivered };

std::string_view groupMediaWorkModeName(GroupMediaWorkMode mode);
std::optional<GroupMediaWorkMode> groupMediaWorkModeFromName(std::string_view name);

struct GroupMediaWork {
    static constexpr std::size_t kMaxForwarded = 16;
    static constexpr std::size_t kMaxMemberIdLength = 128;
    static constexpr std::int64_t kMaxOpusPacketsPerBlock = 24;

    GroupMediaParcel packet;
    // Protocol milliseconds after which the work is neither sent nor answered.
    std::int64_t expiry = 0;
    GroupMediaWorkMode mode = GroupMediaWorkMode::send;
    // The neighbour the parcel came from, or through which a reply goes.
    std::optional<std::string> via;
    // The neighbour the parcel goes to next; for a stored query, the one that answered.
    std::optional<std::string> child;
    std::optional<std::int64_t> offset;
    // First and count of the Opus packets a talkie block carries.
    std::optional<std::pair<std::int64_t, std::int64_t>> packets;
    std::optional<GroupMediaParcel> reply;
    // Protocol milliseconds of the first save; 0 until then.
    std::int64_t created = 0;
    // Neighbours a stop notice was already handed to.
    std::set<std::string> forwarded;

    // Still to be sent: "query", "send", "relay" or "notice".
    bool queued() const;
    // An acknowledgement this device sent and keeps to answer a repeated block.
    bool receiptCache() const;
    // Bytes of the whole packet and reply.
    std::size_t bytes() const;
    // The stored form: "v", "packet", "expiry", "mode", then "via", "child",
    // "offset", "opusPackets" and "reply" when present, "created", and
    // "forwarded" when not empty.
    std::string toJson() const;
    // A journal row: FormatError "Invalid group media work" for a text or
    // field of the wrong shape, the parcel's own errors, "Unbound group
    // media work" for a parcel that is not the row's or has no route, and
    // "Invalid saved group Opus packets".
    static GroupMediaWork restore(std::string_view rowId, std::string_view text);
};

}  // namespace ulvox

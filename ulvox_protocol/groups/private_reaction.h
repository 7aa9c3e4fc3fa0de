// PrivateReaction: one person's reaction to a private text message, as the
// wire list [target unique id, revision, choice index or null]. Of two
// reactions of one person to one message the higher revision wins; a null
// choice withdraws the reaction.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// Stored and sent by index, in this order.
enum class PrivateReactionChoice : std::uint8_t { thumbsUp, heart, laugh, surprised, sad, thanks };
inline constexpr std::size_t kPrivateReactionChoiceCount = 6;

// "PrivateReactionChoice." and the value's name, as logs and records show it;
// the wire carries the position instead.
std::string privateReactionChoiceText(PrivateReactionChoice choice);

// A device's visible reaction per device, in insertion order.
using PrivateReactionChoices = std::vector<std::pair<std::string, PrivateReactionChoice>>;

struct PrivateReaction {
    // 2^53 - 1: revisions stay exact in every JSON reader.
    static constexpr std::int64_t kMaxRevision = 9'007'199'254'740'991;
    static constexpr std::size_t kMaxTargetLength = 128;

    std::string message;
    std::int64_t revision = 0;
    std::optional<PrivateReactionChoice> choice;

    Value toWire() const;
    // A reaction only for a list of a 1-128 character text, a revision of 1 to
    // 2^53 - 1 and a null or a choice index 0 to 5.
    static std::optional<PrivateReaction> parse(const Value& value);

    // The application frame a reaction travels in between two devices:
    // {"type": "reaction", "payload": the wire list}.
    Bytes encodeFrame() const;
    // The reaction of an application frame's map: none unless its "type" is
    // "reaction" and its "payload" parses.
    static std::optional<PrivateReaction> readFrameMap(const ValueMap& map);

    bool operator==(const PrivateReaction&) const = default;
};

}  // namespace ulvox

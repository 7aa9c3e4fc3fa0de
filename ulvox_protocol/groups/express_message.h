// ExpressMessage: the one-tap messages of a conversation. The code, not the
// position, travels (a private message's "express", a group post's
// "express"); safe is the one sent ahead of other traffic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ulvox_protocol/value.h"

namespace ulvox {

// Each value is its wire code.
enum class ExpressMessage : std::uint8_t {
    safe = 1,
    help = 2,
    water = 3,
    medical = 4,
    where = 5,
    stay = 6,
    coming = 7,
    exit = 8,
    meeting = 9,
    battery = 10,
    yes = 11,
    no = 12,
};

// "ExpressMessage." and the value's name, as logs and records show it; the
// wire carries the code instead.
std::string expressMessageText(ExpressMessage message);

inline std::int64_t expressMessageCode(ExpressMessage message) { return static_cast<std::int64_t>(message); }

// The express message of that code; none for an unknown code.
inline std::optional<ExpressMessage> expressMessageFromCode(std::int64_t code) {
    if (code < expressMessageCode(ExpressMessage::safe) || code > expressMessageCode(ExpressMessage::no))
        return std::nullopt;
    return static_cast<ExpressMessage>(code);
}

// The same for any value: none for anything but an integer code ("1" and
// 1.0 included).
inline std::optional<ExpressMessage> expressMessageFromCode(const Value& value) {
    const auto* code = value.integer();
    return code == nullptr ? std::nullopt : expressMessageFromCode(*code);
}

}  // namespace ulvox

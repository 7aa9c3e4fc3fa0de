// The replay window a receiver keeps per author of a group or private room:
// each sequence number is accepted once, also out of order, while it is at
// most 1023 behind the highest one seen. The window is stored as the map
// {"maximum": highest accepted, "bits": lowercase hexadecimal mask}, where
// bit k stands for the number maximum - k.
#pragma once

#include <cstdint>
#include <optional>

#include "ulvox_protocol/value.h"

namespace ulvox {

class GroupReplayWindow {
public:
    static constexpr std::int64_t kMaxSequence = 9'007'199'254'740'991;
    static constexpr int kWidth = 1024;

    // The window to store after accepting the sequence, or none when it must
    // be refused (seen before, or too old). A missing window is an empty one.
    // FormatError "Invalid group sequence" for a number outside 1 to 2^53 - 1,
    // "Invalid group replay window" for a stored window that is not one.
    static std::optional<ValueMap> advance(const ValueMap* window, std::int64_t sequence);
};

}  // namespace ulvox

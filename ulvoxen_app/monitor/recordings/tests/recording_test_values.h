// Values the recording tests share: a digest, times and identifiers of the
// token form that sort in the order they are numbered.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox::test {

inline constexpr const char* kRecordingDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline ProtocolTime recordingTime(std::int64_t micros) { return ProtocolTime(std::chrono::microseconds(micros)); }

inline std::string recordingId(int n) {
    std::string digits = std::to_string(n);
    digits.insert(0, 6 - digits.size(), '0');
    return "AAAAAAAAAAAAAAAAAA" + digits;
}

}  // namespace ulvox::test

// What a playback session reads of a request: the byte range its "range"
// header asks for, and the extension a served name keeps in the address.
// Pure functions over text from the loopback player, so they are fuzzed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ulvox {

struct PlaybackRange {
    std::int64_t start = 0;
    // Exclusive.
    std::int64_t end = 0;
    bool operator==(const PlaybackRange&) const = default;
};

inline constexpr std::size_t kMaxPlaybackRangeHeader = 64;

// No header: the whole content. "bytes=a-b" (b empty: to the end), with
// a < length and b >= a: [a, min(b, length - 1) + 1). "bytes=-n", n > 0:
// the last n bytes. Anything else, a header on empty content or one longer
// than 64 characters: none, answered with 416.
std::optional<PlaybackRange> playbackRange(std::optional<std::string_view> header, std::int64_t length);

// The lower-cased extension of a name (after its last "/"), when it matches
// "^\.[a-z0-9]{1,10}$"; empty otherwise.
std::string playbackExtension(std::string_view name);

}  // namespace ulvox

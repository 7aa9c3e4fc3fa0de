// Feeds arbitrary "range" header values, as a player on the loopback
// address sends them, to a playback session's range reader.
//
// Input: one byte choosing the content length (0, 1, 1000 or a large
// file), then the header text. Nothing may come out but a range inside the
// content or none; a range of a non-empty file is never empty.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/media/playback/playback_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr std::int64_t kLengths[] = {0, 1, 1000, 2'000'000'000};
    const std::int64_t length = kLengths[data[0] % 4];
    const std::string_view header(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto range = ulvox::playbackRange(header, length);
    if (range) {
        ulvox::fuzz::require(range->start >= 0 && range->start < range->end && range->end <= length);
        ulvox::fuzz::require(header.size() <= ulvox::kMaxPlaybackRangeHeader);
    }
    const auto extension = ulvox::playbackExtension(header);
    ulvox::fuzz::require(extension.empty() || (extension.size() >= 2 && extension.size() <= 11 && extension[0] == '.'));
    return 0;
}

/*
 * Turns untrusted request text into values the player can use directly: a half-open byte range
 * within the content, or a short plain extension. Both functions check the text before they use it
 * and answer with an empty result, not an exception, when it does not fit.
 */
#include "ulvoxen_app/media/playback/playback_request.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace ulvox {
namespace {

// A decimal integer of the whole text; none when empty, not digits or too
// large for 63 bits.
std::optional<std::int64_t> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "12x" parses as 12 and is caught
    // only by the end test.
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// True for empty text, which lets "5-" and "-5" through; a sign, a comma or a second dash is
// refused.
bool digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<PlaybackRange> playbackRange(std::optional<std::string_view> header, std::int64_t length) {
    if (!header) return PlaybackRange{0, length};
    if (length <= 0 || header->size() > kMaxPlaybackRangeHeader) return std::nullopt;
    constexpr std::string_view kPrefix = "bytes=";
    if (header->substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    const std::string_view spec = header->substr(kPrefix.size());
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first = spec.substr(0, dash);
    const std::string_view last = spec.substr(dash + 1);
    if (!digits(first) || !digits(last)) return std::nullopt;
    if (!first.empty()) {
        const auto start = decimal(first);
        const auto end = last.empty() ? std::optional<std::int64_t>(length - 1) : decimal(last);
        if (!start || !end || *start >= length || *end < *start) return std::nullopt;
        // The end is clamped before 1 is added, so the largest integer cannot overflow. For 1000
        // bytes, "bytes=900-2000" gives [900, 1000).
        return PlaybackRange{*start, std::min(*end, length - 1) + 1};
    }
    // With "bytes=-" both parts are empty, and decimal refuses the empty count.
    const auto count = decimal(last);
    if (!count || *count <= 0) return std::nullopt;
    // Asking for the last 300 of 200 bytes gives -100, raised to 0, so the whole content is
    // served.
    return PlaybackRange{std::max<std::int64_t>(length - *count, 0), length};
}

std::string playbackExtension(std::string_view name) {
    const auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string extension(name.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    // The size includes the dot: "clip." leaves 1 character and is refused, while "a/Clip.MP4"
    // gives ".mp4".
    if (extension.size() < 2 || extension.size() > 11) return {};
    for (std::size_t i = 1; i < extension.size(); ++i) {
        const char c = extension[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
    }
    return extension;
}

}  // namespace ulvox

/*
 * Turns a list of statistics reports into at most one audio and one video counter. Both readers
 * keep to "inbound-rtp" reports of their kind and refuse a bad number or identifier, but audio
 * moves on to the next report while video gives up.
 */
#include "ulvoxen_app/media/live/received_media_counters.h"

#include <cmath>

namespace ulvox {

namespace {

// Equals 2^53 - 1; a double holds every whole number up to it exactly, so the cast to 64 bits
// loses nothing.
constexpr double kLargestExactWhole = 9007199254740991.0;

std::optional<std::int64_t> wholeCount(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value) || *value < 0 || *value > kLargestExactWhole) return std::nullopt;
    if (std::floor(*value) != *value) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

bool reportIdentifier(std::string_view id) { return !id.empty() && id.size() <= 256; }

std::string_view reportKind(const NativeStatsReport& report) {
    if (report.kind) return *report.kind;
    if (report.mediaType) return *report.mediaType;
    return {};
}

}  // namespace

std::optional<ReceivedAudioBytes> receivedAudioBytesFrom(const std::vector<NativeStatsReport>& reports) {
    for (const auto& report : reports) {
        if (report.type != "inbound-rtp" || reportKind(report) != "audio" || !reportIdentifier(report.id)) continue;
        if (const auto bytes = wholeCount(report.bytesReceived)) return ReceivedAudioBytes{*bytes, report.id};
    }
    return std::nullopt;
}

std::optional<ReceivedVideoFrames> receivedVideoFramesFrom(const std::vector<NativeStatsReport>& reports) {
    const NativeStatsReport* video = nullptr;
    for (const auto& report : reports) {
        if (report.type != "inbound-rtp" || reportKind(report) != "video") continue;
        // With two video reports no single one can be chosen, so even a valid first gives none.
        if (video) return std::nullopt;
        video = &report;
    }
    if (!video || !reportIdentifier(video->id)) return std::nullopt;
    const auto frames = wholeCount(video->framesDecoded);
    if (!frames) return std::nullopt;
    return ReceivedVideoFrames{*frames, video->id};
}

}  // namespace ulvox

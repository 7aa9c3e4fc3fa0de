// The received-media counters a listening peer reads from the platform's
// statistics: bytes of inbound audio and decoded frames of inbound video,
// each only from a report whose numbers are whole and in range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/media/live/native_peer_connection.h"

namespace ulvox {

struct ReceivedAudioBytes {
    std::int64_t bytes = 0;
    std::string id;
    bool operator==(const ReceivedAudioBytes&) const = default;
};

struct ReceivedVideoFrames {
    std::int64_t frames = 0;
    std::string id;
    bool operator==(const ReceivedVideoFrames&) const = default;
};

// The first inbound audio report with a whole "bytesReceived" in range.
std::optional<ReceivedAudioBytes> receivedAudioBytesFrom(const std::vector<NativeStatsReport>& reports);
// The one inbound video report's "framesDecoded"; none when there are several.
std::optional<ReceivedVideoFrames> receivedVideoFramesFrom(const std::vector<NativeStatsReport>& reports);

}  // namespace ulvox

// Readers of what the native shell answers on the monitor recordings
// channel: whether an answer belongs to the call (it echoes the caller's
// binding) and proves the file released, the media an inspection found, and
// the state of a preview player. Every reader checks types and ranges
// before it takes a value and throws the caller's own texts; none keeps a
// reference into the answer. Pure over the protocol library: fuzzed alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ulvox_protocol/value.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"

namespace ulvox {

// A map whose "version" is an integer and which repeats every entry of the
// binding with the same value.
bool echoesNativeBinding(const Value& reply, const ValueMap& binding);
// As above, with "released" true: the native side let go of the file.
bool isNativeReleaseProof(const Value& reply, const ValueMap& binding);

// The whole milliseconds that cover a positive duration in microseconds:
// (us - 1) / 1000 + 1.
std::int64_t coveringMilliseconds(std::int64_t durationUs);

inline constexpr const char* kInspectedAudioCodec = "audio/mp4a-latm";

// The media of an inspection reply for the recording `id` of `kind`; the
// caller has already seen the release proof. FormatError "Native reader
// closure proof unavailable", "Unexpected recording video codec", "Invalid
// recording metadata", "Invalid local video progression", "Invalid local
// recording metadata".
MonitorRecordingMedia readInspectedMedia(const Value& reply, const std::string& id, MonitorRecordingKind kind,
                                         const std::string& videoCodec);

// The switches of the preview channel that other platforms turn on.
struct PreviewReplyRules {
    bool fixedImageSize = false;
    bool seekLimit = false;
};

struct PreviewImageFacts {
    std::int64_t textureId = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool imageReady = false;
};

struct PreviewStateReply {
    bool playing = false;
    bool completed = false;
    std::int64_t positionUs = 0;
    // The seek limit when the rules ask for one, else "durationUs".
    std::int64_t durationUs = 0;
    std::optional<PreviewImageFacts> image;
};

// The largest frame a preview may show: 10 MiB of a 4:2:0 picture.
inline constexpr std::int64_t kPreviewFrameBudget = 10'485'760;

// A preview state reply of the recording (which must be ready or retained).
// StateError "Local recording playback proof unavailable"; FormatError
// "Recording playback timeline changed", "Original recording image
// unavailable", "Native recording seek limit unavailable".
PreviewStateReply readPreviewState(const Value& reply, const ValueMap& binding, const MonitorRecording& recording,
                                   const PreviewReplyRules& rules = {});

}  // namespace ulvox

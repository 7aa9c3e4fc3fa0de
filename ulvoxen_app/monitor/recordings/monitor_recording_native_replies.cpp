/*
 * Turns the native shell's untyped replies into checked C++ values, or refuses them. A reply is
 * first matched with the binding of the call it answers. Inspection replies then become media
 * facts and preview replies a player state, each field being tested for presence and type before
 * its value is used. Release proof and media reading are separate steps: the caller must have seen
 * the proof before it asks for the media, since the media reader does not test it again. Preview
 * replies are matched with their binding inside their own reader.
 */
#include "ulvoxen_app/monitor/recordings/monitor_recording_native_replies.h"

#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

// Null both for a missing key and for a value of another type, so callers need one test for both.
// The pointer must not be used after the map is gone.
const std::int64_t* integerAt(const ValueMap& map, const char* key) {
    const Value* value = map.find(key);
    return value ? value->integer() : nullptr;
}

const bool* flagAt(const ValueMap& map, const char* key) {
    const Value* value = map.find(key);
    return value ? value->boolean() : nullptr;
}

// The caller passes the error text, so a missing field and one of the wrong type fail alike.
std::int64_t requiredInteger(const ValueMap& map, const char* key, const char* error) {
    const std::int64_t* value = integerAt(map, key);
    if (!value) throw FormatError(error);
    return *value;
}

// Half of a non-negative size rounded up, 5 giving 3 and 640 giving 320. Adding the remainder
// after the division avoids the overflow that value + 1 could cause.
std::int64_t halfUp(std::int64_t value) { return value / 2 + value % 2; }

}  // namespace

// Extra entries in the reply are ignored, and an empty binding leaves only the map and its
// "version" to be tested.
bool echoesNativeBinding(const Value& reply, const ValueMap& binding) {
    const ValueMap* map = reply.map();
    if (!map || !integerAt(*map, "version")) return false;
    for (const auto& [key, value] : binding) {
        const Value* echoed = map->find(key);
        if (!echoed || !(*echoed == value)) return false;
    }
    return true;
}

bool isNativeReleaseProof(const Value& reply, const ValueMap& binding) {
    if (!echoesNativeBinding(reply, binding)) return false;
    // The map can be dereferenced because the echo test has already refused a reply that is not
    // one. A missing or non-boolean flag counts as not released.
    const bool* released = flagAt(*reply.map(), "released");
    return released && *released;
}

// Subtracting first makes exact milliseconds stay as they are: 1000 gives 1 and 1001 gives 2. Zero
// would give 1, hence the need for a positive duration.
std::int64_t coveringMilliseconds(std::int64_t durationUs) { return (durationUs - 1) / 1000 + 1; }

MonitorRecordingMedia readInspectedMedia(const Value& reply, const std::string& id, MonitorRecordingKind kind,
                                         const std::string& videoCodec) {
    const ValueMap* map = reply.map();
    const Value* codec = map ? map->find("codec") : nullptr;
    // This also stops a reply that is not a map, because codec is then null; every later use of
    // map relies on it.
    if (!codec || !codec->text() || *codec->text() != kInspectedAudioCodec) {
        throw FormatError("Native reader closure proof unavailable");
    }
    MonitorRecordingMedia media;
    media.id = id;
    media.kind = kind;
    if (kind == MonitorRecordingKind::audioVideo) {
        const Value* video = map->find("videoCodec");
        if (!video || !video->text() || *video->text() != videoCodec) {
            throw FormatError("Unexpected recording video codec");
        }
        MonitorRecordingVideoFrames frames;
        frames.videoFrames = requiredInteger(*map, "videoFrames", "Invalid recording metadata");
        frames.firstFrameUs = requiredInteger(*map, "firstFrameUs", "Invalid recording metadata");
        frames.secondFrameUs = requiredInteger(*map, "secondFrameUs", "Invalid recording metadata");
        frames.endFrameUs = requiredInteger(*map, "endFrameUs", "Invalid recording metadata");
        // Two distinct frame times are needed to show that the picture advances. With exactly two
        // frames the end may equal the second, so that comparison allows equality.
        if (frames.videoFrames < 2 || frames.firstFrameUs < 0 || frames.firstFrameUs >= frames.secondFrameUs ||
            frames.endFrameUs < frames.secondFrameUs) {
            throw FormatError("Invalid local video progression");
        }
        media.videoFrames = frames;
    }
    media.bytes = requiredInteger(*map, "bytes", "Invalid recording metadata");
    media.durationUs = requiredInteger(*map, "durationUs", "Invalid recording metadata");
    media.sampleRate = requiredInteger(*map, "sampleRate", "Invalid recording metadata");
    media.channels = requiredInteger(*map, "channels", "Invalid recording metadata");
    media.firstSampleUs = requiredInteger(*map, "firstSampleUs", "Invalid recording metadata");
    media.secondSampleUs = requiredInteger(*map, "secondSampleUs", "Invalid recording metadata");
    media.endSampleUs = requiredInteger(*map, "endSampleUs", "Invalid recording metadata");
    // The video fields of a reply are read only for audioVideo, so other kinds carry no frames
    // even if the reply has them.
    const bool framesAsKind = media.videoFrames.has_value() == (kind == MonitorRecordingKind::audioVideo);
    // The last frame must start strictly before the end: with a duration of 5,000,000, 4,999,999
    // passes and 5,000,000 is refused.
    const bool framesEndInside = !media.videoFrames || media.videoFrames->endFrameUs < media.durationUs;
    if (!framesAsKind || !framesEndInside || media.bytes <= 0 || media.durationUs <= 0 || media.sampleRate <= 0 ||
        media.channels <= 0 || media.firstSampleUs >= media.secondSampleUs ||
        media.endSampleUs < media.secondSampleUs) {
        throw FormatError("Invalid local recording metadata");
    }
    return media;
}

PreviewStateReply readPreviewState(const Value& reply, const ValueMap& binding, const MonitorRecording& recording,
                                   const PreviewReplyRules& rules) {
    constexpr const char* kProof = "Local recording playback proof unavailable";
    if (!echoesNativeBinding(reply, binding)) throw StateError(kProof);
    const ValueMap& map = *reply.map();
    const bool* released = flagAt(map, "released");
    const bool* ready = flagAt(map, "ready");
    const bool* failed = flagAt(map, "failed");
    const bool* playing = flagAt(map, "playing");
    const bool* completed = flagAt(map, "completed");
    const std::int64_t* bytes = integerAt(map, "bytes");
    const Value* sha256 = map.find("sha256");
    // The player must hold the file unreleased, ready and not failed, and its length and digest
    // must equal the catalogue's. A recording without either is refused. For playing and completed
    // only the presence of a boolean matters, as both values are valid states.
    if (!released || *released || !ready || !*ready || !failed || *failed || !playing || !completed || !bytes ||
        !recording.bytes() || *bytes != *recording.bytes() || !sha256 || !sha256->text() || !recording.sha256() ||
        *sha256->text() != *recording.sha256()) {
        throw StateError(kProof);
    }
    PreviewStateReply state;
    state.playing = *playing;
    state.completed = *completed;
    const std::int64_t* position = integerAt(map, "positionUs");
    const std::int64_t* duration = integerAt(map, "durationUs");
    // The order matters: duration is known to be positive before it is rounded up. The record
    // keeps whole milliseconds, so 12,345,001 microseconds match a stored 12,346. A position equal
    // to the duration is accepted, as at the end of playback.
    if (!position || !duration || *duration <= 0 || *position < 0 || *position > *duration ||
        !recording.durationMs() || coveringMilliseconds(*duration) != *recording.durationMs()) {
        throw FormatError("Recording playback timeline changed");
    }
    state.positionUs = *position;
    state.durationUs = *duration;
    if (recording.kind() == MonitorRecordingKind::audioVideo) {
        constexpr const char* kImage = "Original recording image unavailable";
        const std::int64_t* texture = integerAt(map, "textureId");
        const std::int64_t* width = integerAt(map, "width");
        const std::int64_t* height = integerAt(map, "height");
        const bool* imageReady = flagAt(map, "imageReady");
        // Bounding each side first keeps the product below from overflowing. An imageReady of
        // false is accepted and passed on to the caller.
        if (!texture || *texture < 0 || !width || !height || *width < 1 || *height < 1 ||
            *width > kPreviewFrameBudget || *height > kPreviewFrameBudget || !imageReady) {
            throw FormatError(kImage);
        }
        // Both sides are at most 10,485,760 here: the product stays far
        // inside 64 bits.
        const std::int64_t frame = *width * *height + 2 * halfUp(*width) * halfUp(*height);
        // The sum is one full-size plane plus two of half width and height: 640 by 480 gives
        // 307,200 + 2 * 76,800 = 460,800. The side limits alone are not enough, since 10,485,760
        // by 1 passes them but exceeds the budget here.
        if (frame > kPreviewFrameBudget || (rules.fixedImageSize && (*width != 640 || *height != 480))) {
            throw FormatError(kImage);
        }
        state.image = PreviewImageFacts{*texture, *width, *height, *imageReady};
    }
    // The limit replaces the duration only after the full duration has been matched with the
    // record; a shorter limit would fail that match. With a duration of 10,000,000 and a limit of
    // 9,500,000, the caller gets 9,500,000.
    if (rules.seekLimit) {
        const std::int64_t* limit = integerAt(map, "seekLimitUs");
        if (!limit || *limit < 1 || *limit > *duration) throw FormatError("Native recording seek limit unavailable");
        state.durationUs = *limit;
    }
    return state;
}

}  // namespace ulvox

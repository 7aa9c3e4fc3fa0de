// What the talkie rooms and the public voice preview use of the audio
// services: an output that plays received push-to-talk clips and a
// microphone input that records one clip at a time. Each owner creates its
// own and closes it when it ends; outputs and inputs do not know one
// another.
#pragma once

#include <optional>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/media/aac_container_inspection.h"

namespace ulvox {

class TalkieAudioOutput {
public:
    virtual ~TalkieAudioOutput() = default;
    // Ask before offering playback.
    virtual bool available() const = 0;
    // Completes when the playback ended (at most 10.564 s); fails with
    // "Audio output already owned" while a playback or a stop is pending.
    virtual SharedResult<void> play(const LocalAacClip& clip) = 0;
    virtual SharedResult<void> stop() = 0;
    virtual SharedResult<void> close() = 0;
};

class TalkieAudioInput {
public:
    virtual ~TalkieAudioInput() = default;
    // True when recording started.
    virtual SharedResult<bool> start() = 0;
    // The recorded clip, checked; none when there was nothing or the
    // recording went stale.
    virtual SharedResult<std::optional<LocalAacClip>> finish() = 0;
    // Discards the recording.
    virtual SharedResult<void> cancel() = 0;
    virtual SharedResult<void> close() = 0;
};

}  // namespace ulvox

// NativeBitchatVoiceOutput: the voice-note output of the Bitchat voice
// capture, preview and conversation screens, over a scoped AAC output of its
// own on the platform player. Each screen creates its own and closes it.
#pragma once

#include <functional>
#include <memory>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/media/audio/scoped_aac_audio_output.h"

namespace ulvox {
class AudioPlayerFactory;
class TimerFactory;
}  // namespace ulvox

namespace ulvox::bitchat {

class BitchatVoiceClip;

class BitchatVoiceOutput {
public:
    virtual ~BitchatVoiceOutput() = default;
    virtual bool available() const = 0;
    // Plays while `isCurrent` holds, at most two minutes and 3136 samples of
    // the clip's rate; `onPlaying` runs once, when sound starts.
    virtual SharedResult<void> play(const BitchatVoiceClip& clip, std::function<bool()> isCurrent,
                                    std::function<void()> onPlaying = {}) = 0;
    virtual SharedResult<void> stop() = 0;
    virtual SharedResult<void> close() = 0;
};

class NativeBitchatVoiceOutput final : public BitchatVoiceOutput {
public:
    explicit NativeBitchatVoiceOutput(std::unique_ptr<ScopedAacAudioOutput> output) : m_output(std::move(output)) {}

    bool available() const override { return m_output->available(); }
    SharedResult<void> play(const BitchatVoiceClip& clip, std::function<bool()> isCurrent,
                            std::function<void()> onPlaying = {}) override {
        return m_output->playBitchat(clip, std::move(isCurrent), std::move(onPlaying));
    }
    SharedResult<void> stop() override { return m_output->stop(); }
    SharedResult<void> close() override { return m_output->close(); }

private:
    std::unique_ptr<ScopedAacAudioOutput> m_output;
};

// A new output over a new scoped output writing in the recording folder.
std::unique_ptr<NativeBitchatVoiceOutput> createBitchatVoiceOutput(std::shared_ptr<AudioPlayerFactory> players,
                                                                   TimerFactory& timers);

}  // namespace ulvox::bitchat

// NativeTalkieAudioOutput: the talkie rooms' and the public voice preview's
// clip output, over a scoped AAC output of its own on the platform player.
#pragma once

#include <memory>

#include "ulvoxen_app/media/audio/scoped_aac_audio_output.h"
#include "ulvoxen_app/media/ports/audio_ports.h"

namespace ulvox {

class AudioPlayerFactory;
class TimerFactory;

class NativeTalkieAudioOutput final : public TalkieAudioOutput {
public:
    explicit NativeTalkieAudioOutput(std::unique_ptr<ScopedAacAudioOutput> output) : m_output(std::move(output)) {}

    bool available() const override { return m_output->available(); }
    SharedResult<void> play(const LocalAacClip& clip) override { return m_output->playTalkie(clip); }
    SharedResult<void> stop() override { return m_output->stop(); }
    SharedResult<void> close() override { return m_output->close(); }

    ScopedAacAudioOutput& output() { return *m_output; }

private:
    std::unique_ptr<ScopedAacAudioOutput> m_output;
};

// A new output over a new scoped output, writing its files in the
// application's recording folder.
std::unique_ptr<NativeTalkieAudioOutput> createTalkieAudioOutput(std::shared_ptr<AudioPlayerFactory> players,
                                                                 TimerFactory& timers);

}  // namespace ulvox

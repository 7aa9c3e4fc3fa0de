/*
 * Puts a new scoped AAC output, built on the given players and timers, under the sole ownership of
 * a talkie output.
 */
#include "ulvoxen_app/media/audio/talkie_audio_output_native.h"

#include <utility>

namespace ulvox {

std::unique_ptr<NativeTalkieAudioOutput> createTalkieAudioOutput(std::shared_ptr<AudioPlayerFactory> players,
                                                                 TimerFactory& timers) {
    return std::make_unique<NativeTalkieAudioOutput>(
        std::make_unique<ScopedAacAudioOutput>(std::move(players), timers));
}

}  // namespace ulvox

/*
 * Wires up a voice output: a new scoped AAC output takes the player factory and timers, and the
 * NativeBitchatVoiceOutput around it becomes its sole owner.
 */
#include "ulvoxen_app/bitchat/media/bitchat_voice_output_native.h"

#include <utility>

namespace ulvox::bitchat {

std::unique_ptr<NativeBitchatVoiceOutput> createBitchatVoiceOutput(std::shared_ptr<AudioPlayerFactory> players,
                                                                   TimerFactory& timers) {
    return std::make_unique<NativeBitchatVoiceOutput>(
        std::make_unique<ScopedAacAudioOutput>(std::move(players), timers));
}

}  // namespace ulvox::bitchat

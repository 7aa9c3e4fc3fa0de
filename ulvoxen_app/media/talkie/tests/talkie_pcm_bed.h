// A scripted native PCM player on the platform channel, and talkie packets
// coded through the real codec library.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_opus/binding/talkie_opus_codec.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/talkie/talkie_pcm_output.h"

namespace ulvox::test {

// A 440 Hz sine with a peak of 8000. The offset carries the phase on, so toneSamples(320, 320)
// follows toneSamples(320) without a jump.
inline std::vector<std::int16_t> toneSamples(int samples, int offset = 0) {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        pcm[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
            8000 * std::sin(2 * std::numbers::pi * 440.0 * (i + offset) / kTalkieOpusSampleRate));
    }
    return pcm;
}

// `count` packets of a tone.
inline std::vector<Bytes> tonePackets(int count) {
    // One encoder codes the whole run, because Opus carries state from frame to frame; packets
    // from separate encoders would not form one stream.
    TalkieOpusEncoder encoder(ULVOX_OPUS_LIBRARY);
    std::vector<Bytes> packets;
    for (int i = 0; i < count; ++i) {
        packets.push_back(encoder.encode(toneSamples(kTalkieOpusFrameSamples, i * kTalkieOpusFrameSamples)));
    }
    return packets;
}

struct PlayerCall {
    std::string method;
    std::string owner;
    std::vector<std::int16_t> pcm;
    std::chrono::milliseconds at{0};
};

class ScriptedPcmPlayer {
public:
    ScriptedPcmPlayer(PlatformChannels& channels, VirtualTimerFactory& timers) : m_timers(timers) {
        // The handler captures this, so the player must stay where it is for as long as calls can
        // arrive on the channel.
        channels.setNativeHandler(kTalkiePcmChannel, [this](std::string method, Value arguments) {
            return answer(std::move(method), std::move(arguments));
        });
    }

    std::vector<PlayerCall> calls;
    // How many samples of a write the player takes; all when unset.
    std::function<int(int given)> accept;
    bool openAnswer = true;
    bool closeAnswer = true;

    // Returns copies: a list taken earlier does not grow with later calls and has to be fetched
    // again.
    std::vector<PlayerCall> callsOf(const std::string& method) const {
        std::vector<PlayerCall> found;
        for (const auto& call : calls) {
            if (call.method == method) found.push_back(call);
        }
        return found;
    }

private:
    QCoro::Task<Value> answer(std::string method, Value arguments) {
        PlayerCall call{method, {}, {}, m_timers.now()};
        if (const auto* map = arguments.map()) {
            if (const auto* owner = map->get("owner").text()) call.owner = *owner;
            if (const auto* pcm = map->get("pcm").bytes()) {
                // Samples are little-endian pairs: the bytes FE FF give 0xFFFE, which is -2 as a
                // signed sample. An odd last byte is ignored.
                for (std::size_t i = 0; i + 1 < pcm->size(); i += 2) {
                    call.pcm.push_back(static_cast<std::int16_t>((*pcm)[i] | (*pcm)[i + 1] << 8));
                }
            }
        }
        // Recorded before the answer is chosen, so refused and unknown calls appear in the list as
        // well.
        calls.push_back(call);
        if (method == "open") co_return Value(openAnswer);
        if (method == "write") {
            const int given = static_cast<int>(call.pcm.size());
            // The answer is passed on unchecked, which lets a case claim an impossible count such
            // as -1 or more than was given.
            co_return Value(static_cast<std::int64_t>(accept ? accept(given) : given));
        }
        if (method == "finish") co_return Value(true);
        if (method == "close") co_return Value(closeAnswer);
        throw MissingPluginException(kTalkiePcmChannel, method);
    }

    VirtualTimerFactory& m_timers;
};

}  // namespace ulvox::test

#include "ulvoxen_app/media/playback/talkie_wave.h"

#include <memory>
#include <utility>

#include "ulvox_opus/binding/talkie_opus_archive_decoding.h"

namespace ulvox {
namespace {

void appendLittle(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

Bytes talkieWaveFile(std::span<const std::int16_t> samples, int sampleRate) {
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    Bytes out;
    out.reserve(44 + dataBytes);
    const auto text = [&out](const char* four) { out.insert(out.end(), four, four + 4); };
    text("RIFF");
    appendLittle(out, 36 + dataBytes, 4);
    text("WAVE");
    text("fmt ");
    appendLittle(out, 16, 4);
    appendLittle(out, 1, 2);  // PCM
    appendLittle(out, 1, 2);  // mono
    appendLittle(out, static_cast<std::uint32_t>(sampleRate), 4);
    appendLittle(out, static_cast<std::uint32_t>(sampleRate * 2), 4);
    appendLittle(out, 2, 2);
    appendLittle(out, 16, 2);
    text("data");
    appendLittle(out, dataBytes, 4);
    for (const std::int16_t sample : samples) appendLittle(out, static_cast<std::uint16_t>(sample), 2);
    return out;
}

TalkieWaveDecoder opusTalkieWaveDecoder(std::string library) {
    return [library = std::move(library)](ByteView archive) {
        const auto samples = decodeTalkieOpusArchive(archive, kTalkieWaveMaxSamples, library);
        return std::make_shared<Bytes>(talkieWaveFile(samples));
    };
}

}  // namespace ulvox

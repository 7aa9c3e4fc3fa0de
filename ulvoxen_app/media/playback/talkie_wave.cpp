#include "ulvoxen_app/media/playback/talkie_wave.h"

#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"

namespace ulvox {
namespace {

struct OpusDecoderApi {
    using Create = void* (*)(std::int32_t rate, int channels, int* error);
    using Decode = int (*)(void* decoder, const unsigned char* data, std::int32_t length, std::int16_t* pcm,
                           int frameSize, int fec);
    using Destroy = void (*)(void* decoder);
    Create create = nullptr;
    Decode decode = nullptr;
    Destroy destroy = nullptr;
};

// One handle per library name for the process: the codec library is never
// unloaded while decoders may use it.
const OpusDecoderApi& opusApi(const std::string& library) {
    static std::mutex lock;
    static std::vector<std::pair<std::string, OpusDecoderApi>> loaded;
    const std::lock_guard guard(lock);
    for (const auto& [name, api] : loaded) {
        if (name == library) return api;
    }
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw StateError("Opus codec unavailable");
    OpusDecoderApi api;
    api.create = reinterpret_cast<OpusDecoderApi::Create>(dlsym(handle, "opus_decoder_create"));
    api.decode = reinterpret_cast<OpusDecoderApi::Decode>(dlsym(handle, "opus_decode"));
    api.destroy = reinterpret_cast<OpusDecoderApi::Destroy>(dlsym(handle, "opus_decoder_destroy"));
    if (!api.create || !api.decode || !api.destroy) throw StateError("Opus codec unavailable");
    loaded.emplace_back(library, api);
    return loaded.back().second;
}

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

std::vector<std::int16_t> decodeTalkieOpusArchive(ByteView archive, std::int64_t maximumSamples,
                                                  const std::string& library) {
    const TalkieOpusArchiveContents contents = readTalkieOpusArchive(archive, maximumSamples);
    const OpusDecoderApi& api = opusApi(library);
    int error = 0;
    const std::unique_ptr<void, OpusDecoderApi::Destroy> decoder(api.create(kTalkieWaveRate, 1, &error), api.destroy);
    if (!decoder || error != 0) throw StateError("Opus codec unavailable");
    const std::int64_t skip = contents.lookahead48k / 3;
    std::vector<std::int16_t> decoded;
    decoded.reserve(static_cast<std::size_t>(skip + contents.samples + kTalkieOpusSamplesPerPacket));
    // 120 ms at 16 kHz: the longest frame an Opus packet holds.
    std::vector<std::int16_t> frame(1920);
    for (const ByteView packet : contents.packets) {
        const int count = api.decode(decoder.get(), packet.data(), static_cast<std::int32_t>(packet.size()),
                                     frame.data(), static_cast<int>(frame.size()), 0);
        if (count < 0) throw FormatError("Undecodable talkie packet");
        decoded.insert(decoded.end(), frame.begin(), frame.begin() + count);
        if (static_cast<std::int64_t>(decoded.size()) >= skip + contents.samples) break;
    }
    std::vector<std::int16_t> samples(static_cast<std::size_t>(contents.samples), 0);
    const std::int64_t available = std::max<std::int64_t>(static_cast<std::int64_t>(decoded.size()) - skip, 0);
    std::copy_n(decoded.begin() + std::min<std::int64_t>(skip, static_cast<std::int64_t>(decoded.size())),
                std::min<std::int64_t>(available, contents.samples), samples.begin());
    return samples;
}

TalkieWaveDecoder opusTalkieWaveDecoder(std::string library) {
    return [library = std::move(library)](ByteView archive) {
        const auto samples = decodeTalkieOpusArchive(archive, kTalkieWaveMaxSamples, library);
        return std::make_shared<Bytes>(talkieWaveFile(samples));
    };
}

}  // namespace ulvox

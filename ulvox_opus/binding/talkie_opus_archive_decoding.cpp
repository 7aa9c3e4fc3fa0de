/*
 * Turns an archive back into exactly its recorded samples. The reader unpacks it, one decoder runs
 * the packets in order, and each frame is trimmed at the front by the delay and at the end by what
 * is still missing.
 */
#include "ulvox_opus/binding/talkie_opus_archive_decoding.h"

#include <algorithm>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"

namespace ulvox {

std::vector<std::int16_t> decodeTalkieOpusArchive(ByteView archive, std::int64_t maximumSamples,
                                                  const std::string& library) {
    const TalkieOpusArchiveContents contents = readTalkieOpusArchive(archive, maximumSamples);
    TalkieOpusDecoder decoder(library);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(contents.samples));
    const std::int64_t preSkip = contents.lookahead48k / 3;
    std::int64_t written = 0;
    for (std::size_t k = 0; k < contents.packets.size(); ++k) {
        const auto frame = decoder.decode(contents.packets[k]);
        // A delay longer than a frame uses up whole frames: with preSkip 400, packet 0 skips 320,
        // packet 1 skips 80 and later ones 0.
        const std::int64_t skip = std::clamp<std::int64_t>(
            preSkip - kTalkieOpusFrameSamples * static_cast<std::int64_t>(k), 0, kTalkieOpusFrameSamples);
        const std::int64_t take =
            std::clamp<std::int64_t>(contents.samples - written, 0, kTalkieOpusFrameSamples - skip);
        std::copy_n(frame.begin() + skip, take, samples.begin() + written);
        written += take;
    }
    if (written != contents.samples) throw FormatError("Truncated talkie PCM");
    return samples;
}

}  // namespace ulvox

// Feeds arbitrary bytes to the talkie Ogg Opus archive reader, as a stored
// voice clip or a clip received as a file would arrive. Input: the first two
// bytes pick the caller's sample maximum (1 + their big-endian value, or the
// file-transfer ceiling when both are zero); the rest is the archive. Only the
// protocol's own errors may come out. An archive that reads is within that
// maximum, and writing its contents again gives an archive that reads back to
// the same contents (the reader takes any page split, the writer writes one).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::fuzz::require;
    ulvox::fuzz::FuzzInput input(data, size);
    const auto high = input.byte();
    const auto low = input.byte();
    const std::int64_t chosen = static_cast<std::int64_t>(high) << 8 | low;
    const std::int64_t maximum = chosen == 0 ? 169024 : chosen + 1;
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const auto contents = ulvox::readTalkieOpusArchive(input.rest(), maximum);
        require(contents.samples >= 1 && contents.samples <= maximum);
        require(!contents.packets.empty() && contents.lookahead48k % 3 == 0);
        const auto again = ulvox::archiveTalkieOpus(std::span<const ulvox::ByteView>(contents.packets),
                                                    contents.lookahead48k, contents.samples);
        const auto reread = ulvox::readTalkieOpusArchive(again, maximum);
        require(reread.samples == contents.samples && reread.lookahead48k == contents.lookahead48k);
        require(reread.packets.size() == contents.packets.size());
        for (std::size_t i = 0; i < reread.packets.size(); ++i) {
            require(std::ranges::equal(reread.packets[i], contents.packets[i]));
        }
        require(ulvox::archiveTalkieOpus(std::span<const ulvox::ByteView>(reread.packets), reread.lookahead48k,
                                         reread.samples) == again);
    });
    return 0;
}

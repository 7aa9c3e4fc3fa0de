// Feeds arbitrary bytes to the metadata cleaning of ISO base media files, as
// a video or a voice note from a peer or a picked file would arrive. The
// first byte cuts every head read short by its low bits, as a file that
// shrinks while it is read would, and picks the audio mode by its third bit;
// the rest is the file. The walk may only fail with its own error: every box
// it hands back starts where it was asked to read and lies within the file,
// containers nest at most kMaxDepth deep, each step moves on by a whole box
// head, and a walk that stops without an error is complete. The in-memory
// cleaning leaves a file it refuses untouched and never changes its length.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/files/metadata/iso_metadata.h"

namespace {

using ulvox::fuzz::require;

void walkIsoBoxes(ulvox::ByteView file, std::int64_t shortening, ulvox::IsoCleaning mode) {
    const auto fileSize = static_cast<std::int64_t>(file.size());
    ulvox::IsoBoxWalk walk(fileSize, mode);
    std::int64_t previous = -1;
    try {
        while (const auto range = walk.next()) {
            require(range->offset > previous && range->length >= 1 && range->length <= ulvox::IsoBoxWalk::kHeadBytes &&
                    ulvox::rangeWithin(range->offset, range->length, fileSize));
            previous = range->offset;
            const auto read =
                file.subspan(static_cast<std::size_t>(range->offset),
                             static_cast<std::size_t>(range->length - std::min(shortening, range->length - 1)));
            const auto box = walk.accept(read);
            const auto header = box.bodyStart - box.start;
            require(box.start == range->offset && (header == 8 || header == 16) && box.bodyStart <= box.end &&
                    box.end <= fileSize && box.type.size() == 4);
            require(box.depth >= 0 && box.depth + (box.container ? 1 : 0) <= ulvox::IsoBoxWalk::kMaxDepth);
            require(!(box.container && box.blank));
        }
        require(walk.complete());
        walk.finish();
    } catch (const ulvox::IsoBoxWalkError&) {
        // Refused as a broken box tree: the only failure allowed, and final.
        require(!walk.next());
    }
}

void cleanIsoInMemory(ulvox::ByteView file, ulvox::IsoCleaning mode) {
    ulvox::Bytes bytes(file.begin(), file.end());
    bool cleaned = false;
    try {
        cleaned = mode == ulvox::IsoCleaning::audio ? ulvox::removeAudioMetadataFromBytes(bytes)
                                                   : ulvox::removeVideoLocationFromBytes(bytes);
    } catch (const ulvox::VideoPreparationException&) {
        require(std::equal(bytes.begin(), bytes.end(), file.begin(), file.end()));
        return;
    }
    require(bytes.size() == file.size());
    if (!cleaned) require(std::equal(bytes.begin(), bytes.end(), file.begin(), file.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto shortening = static_cast<std::int64_t>(data[0] & 3);
    const auto mode = (data[0] & 4) != 0 ? ulvox::IsoCleaning::audio : ulvox::IsoCleaning::video;
    const ulvox::ByteView file(data + 1, size - 1);
    walkIsoBoxes(file, shortening, mode);
    cleanIsoInMemory(file, mode);
    return 0;
}

// Feeds arbitrary bytes to the box walk of ISO base media files, as a video
// or a voice note from a peer or a picked file would arrive. The first byte
// cuts every head read short by its low bits, as a file that shrinks while
// it is read would; the rest is the file. Only the walk's own error may come
// out; every box it hands back starts where it was asked to read and lies
// within the file, containers nest at most kMaxDepth deep, each step moves
// on by a whole box head, and a walk that stops without an error is complete.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/service/attachments/iso_box_walk.h"

namespace {

using ulvox::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto shortening = static_cast<std::int64_t>(data[0] & 3);
    const ulvox::ByteView file(data + 1, size - 1);
    const auto fileSize = static_cast<std::int64_t>(file.size());
    ulvox::IsoBoxWalk walk(fileSize);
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
        }
        require(walk.complete());
    } catch (const ulvox::IsoBoxWalkError&) {
        // Refused as a broken box tree: the only failure allowed, and final.
        require(!walk.next() && !walk.complete());
    }
    return 0;
}

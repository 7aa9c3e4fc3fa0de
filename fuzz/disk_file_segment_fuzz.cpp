// Feeds arbitrary binary maps to the reader of large-file segments, as a
// peer's segment or closing message would arrive: the first byte picks
// whether segment bytes come back raw or as base64 text, the rest is the
// map's payload. Only format errors may come out; a segment that reads must
// hold at most one segment's bytes, and write a map that reads back equal.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/disk_file_segment.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"

namespace {

using ulvox::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool segmentsAsBytes = (data[0] & 1) != 0;
    const ulvox::ByteView payload(data + 1, size - 1);
    try {
        ulvox::ValueMap wire;
        try {
            wire = ulvox::BinaryCodec::decodeMap(payload, segmentsAsBytes);
        } catch (const ulvox::FormatError&) {
            return 0;
        }
        ulvox::DiskFileSegment segment;
        try {
            segment = ulvox::DiskFileSegment::read(wire);
        } catch (const ulvox::FormatError&) {
            // Refused as a peer's malformed segment: the only failure allowed.
            return 0;
        }
        if (segment.done) {
            require(segment.bytes.empty() && segment.offset == 0);
        } else {
            require(segment.bytes.size() <= static_cast<std::size_t>(ulvox::kDiskSegmentBytes));
            require(!segment.hash);
        }
        require(ulvox::DiskFileSegment::read(segment.write()) == segment);
    } catch (const ulvox::Error&) {
        // Any other ulvox::Error here is a fault of the reader.
        std::abort();
    }
    return 0;
}

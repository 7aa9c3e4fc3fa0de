/*
 * Converts the messages of a disk file transfer between their map form and a struct. The done flag
 * decides which of the two message kinds is read or written, and the fields of the other kind keep
 * their defaults. Malformed segments all fail with the same FormatError, whichever check refused
 * them.
 */
#include "ulvox_protocol/disk_file_segment.h"

#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"

namespace ulvox {

namespace {

constexpr const char* kInvalidDiskSegment = "Invalid disk segment";

// A field of another type, or one over its size limit, falls through to the final throw. The
// text's length is tested before decoding, so an overlong text is refused without being decoded.
Bytes diskSegmentBytes(const Value& field) {
    if (const auto* bytes = field.bytes()) {
        if (bytes->size() <= static_cast<std::size_t>(kDiskSegmentBytes)) return *bytes;
    } else if (const auto* text = field.text()) {
        if (text->size() <= DiskFileSegment::kMaxSegmentTextLength) {
            // Bad base64 is a malformed segment like any other.
            try {
                return base64Decode(*text);
            } catch (const FormatError&) {
                throw FormatError(kInvalidDiskSegment);
            }
        }
    }
    throw FormatError(kInvalidDiskSegment);
}

}  // namespace

DiskFileSegment DiskFileSegment::segment(std::int64_t offset, Bytes bytes) {
    DiskFileSegment result;
    result.offset = offset;
    result.bytes = std::move(bytes);
    return result;
}

DiskFileSegment DiskFileSegment::closing(std::string hash) {
    DiskFileSegment result;
    result.done = true;
    result.hash = std::move(hash);
    return result;
}

DiskFileSegment DiskFileSegment::read(const ValueMap& wire) {
    DiskFileSegment result;
    if (wire.get("done").isTrue()) {
        result.done = true;
        // A hash that is missing or not text is no error here: it stays absent, and the caller has
        // to handle a closing message without a digest.
        if (const auto* hash = wire.get("hash").text()) result.hash = *hash;
        return result;
    }
    const auto* offset = wire.get("offset").integer();
    // Only the type of the offset is checked, so a negative one passes and is left to the
    // assembler.
    if (offset == nullptr || wire.contains("chunks")) throw FormatError(kInvalidDiskSegment);
    result.offset = *offset;
    result.bytes = diskSegmentBytes(wire.get("fileSegment"));
    return result;
}

ValueMap DiskFileSegment::write() const {
    if (done) {
        ValueMap closingMap{{"done", true}};
        if (hash) closingMap.set(Value("hash"), Value(*hash));
        return closingMap;
    }
    return ValueMap{{"offset", offset}, {"fileSegment", base64Encode(bytes)}};
}

}  // namespace ulvox

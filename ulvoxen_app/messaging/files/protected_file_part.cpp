/*
 * Checks the plaintext of one opened part against the offer's unique id, size and hash before its
 * payload is handed back. The frame check comes first for both kinds; the payload then goes
 * through either the finish check or the block check, and each stage throws its own FormatError
 * text. The object is only read, so parts may come in any order, and the finish compares the
 * stated digest with the offered one as text without hashing file bytes.
 */
#include "ulvoxen_app/messaging/files/protected_file_part.h"

#include <algorithm>
#include <optional>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/private_application.h"

namespace ulvox {

namespace {

// The number of base64 characters (with padding) of `length` bytes.
std::int64_t base64Length(std::int64_t length) { return (length + 2) / 3 * 4; }

}  // namespace

ValueMap ProtectedFilePart::read(ByteView plain, bool finish, std::int64_t offset) const {
    ValueMap frame;
    try {
        frame = decodeApplicationFrame(plain, true);
    } catch (const FormatError&) {
        throw FormatError(kInvalidPart);
    }
    const std::string* type = frame.get("type").text();
    const ValueMap* payloadMap = frame.get("payload").map();
    const std::string* payloadUid = payloadMap != nullptr ? payloadMap->get("uniqueId").text() : nullptr;
    if (frame.size() != 2 || type == nullptr || *type != "file" || payloadUid == nullptr || *payloadUid != uniqueId) {
        throw FormatError(kInvalidPart);
    }
    const ValueMap& payload = *payloadMap;
    if (finish) {
        const std::string* digest = payload.get("hash").text();
        if (payload.size() != 3 || !payload.get("done").isTrue() || digest == nullptr || *digest != hash) {
            throw FormatError(kInvalidFinish);
        }
        return payload;
    }
    const bool large = size > kLargeFileBytes;
    const std::int64_t block = large ? kLargeBlockBytes : kBlockBytes;
    // For a 10,000-byte file, offset 0 expects 6,144 bytes and offset 6,144 the remaining 3,856;
    // offset 12,288 clamps to 0 and fails the expected > 0 test below.
    const std::int64_t expected = offset < 0 ? 0 : std::clamp<std::int64_t>(size - offset, 0, block);
    const std::int64_t* stated = payload.get("offset").integer();
    bool valid = payload.size() == 3 && stated != nullptr && *stated == offset && offset >= 0 && offset % block == 0 &&
                 expected > 0;
    if (valid && large) {
        const Bytes* segment = payload.get("fileSegment").bytes();
        valid = segment != nullptr && static_cast<std::int64_t>(segment->size()) == expected;
    } else if (valid) {
        const std::string* chunk = payload.get("chunk").text();
        std::optional<Bytes> decoded;
        // Comparing the text length first keeps a chunk of the wrong length from being decoded at
        // all: 3,856 bytes need 5,144 characters. Lengths 3,856 to 3,858 share that count, so the
        // decoded size is compared again.
        if (chunk != nullptr && static_cast<std::int64_t>(chunk->size()) == base64Length(expected)) {
            decoded = decodeCanonicalBase64(*chunk);
        }
        valid = decoded && static_cast<std::int64_t>(decoded->size()) == expected;
    }
    if (!valid) throw FormatError(kInvalidBlock);
    return payload;
}

}  // namespace ulvox

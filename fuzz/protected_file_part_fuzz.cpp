// Feeds arbitrary opened parts to the reader of files sealed to deferred
// prekeys: each is refused with a FormatError or read, and a block that is
// read carries exactly the bytes the file has left at its offset.
//
// Input: a flags byte (bit 0 a finish, bit 1 a file above 32 MiB, bit 2 the
// rest is an envelope's JSON text rather than a frame), two bytes naming
// the block at that index, then the part.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvoxen_app/messaging/files/protected_file_part.h"

namespace {

using ulvox::fuzz::require;

void checkPart(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return;
    const bool finish = (data[0] & 1) != 0;
    const bool large = (data[0] & 2) != 0;
    const bool json = (data[0] & 4) != 0;
    ulvox::ProtectedFilePart record{"u", large ? 33'554'433 + 100 : 13'000, std::string(64, 'a')};
    const std::int64_t block = large ? ulvox::ProtectedFilePart::kLargeBlockBytes : ulvox::ProtectedFilePart::kBlockBytes;
    const std::int64_t offset = (static_cast<std::int64_t>(data[1]) << 8 | data[2]) * block;
    ulvox::Bytes plain;
    if (json) {
        try {
            plain = ulvox::encodeApplicationEnvelope(std::string_view(reinterpret_cast<const char*>(data + 3), size - 3));
        } catch (const ulvox::FormatError&) {
            return;
        }
    } else {
        plain.assign(data + 3, data + size);
    }
    try {
        const ulvox::ValueMap payload = record.read(plain, finish, offset);
        require(payload.size() == 3);
        if (!finish) {
            const std::int64_t left = record.size - offset;
            const std::int64_t expected = left < block ? left : block;
            if (large) {
                require(static_cast<std::int64_t>(payload.get("fileSegment").bytes()->size()) == expected);
            } else {
                require(static_cast<std::int64_t>(ulvox::base64Decode(*payload.get("chunk").text()).size()) ==
                        expected);
            }
        }
    } catch (const ulvox::FormatError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkPart(data, size);
    return 0;
}

// Feeds arbitrary text to the reader of a private file's content messages,
// as the payload of a peer's "file" envelope arrives: a single chunk, a batch
// of chunks or the closing message. Only format errors may come out; a part
// that reads keeps its bounds (at most 4 distinct chunks of at most 6144
// bytes) and writes a payload that reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/portable_file_part.h"

namespace {

using ulvox::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        ulvox::Value parsed;
        try {
            parsed = ulvox::parseJson(text);
        } catch (const ulvox::Error&) {
            return 0;
        }
        const auto* payload = parsed.map();
        if (payload == nullptr) return 0;
        ulvox::PortableFilePart part;
        try {
            part = ulvox::PortableFilePart::read(*payload);
        } catch (const ulvox::FormatError&) {
            // A peer's malformed part: the only failure allowed.
            return 0;
        }
        require(!part.uniqueId.empty() && part.uniqueId.size() <= ulvox::PortableFilePart::kMaxUniqueIdLength);
        require(part.chunks.size() <= ulvox::PortableFilePart::kMaxBatchChunks);
        std::set<std::int64_t> offsets;
        for (const auto& chunk : part.chunks) {
            require(chunk.bytes.size() <= 6144);
            require(offsets.insert(chunk.offset).second);
        }
        require(ulvox::PortableFilePart::read(part.write()) == part);
    } catch (const ulvox::Error&) {
        // Any other error here is a fault of the reader.
        std::abort();
    }
    return 0;
}

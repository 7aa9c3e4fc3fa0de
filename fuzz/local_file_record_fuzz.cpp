// Feeds arbitrary files to the reader of encrypted local file records, as a
// crafted or damaged file on disk would arrive: header, wrapped file key,
// then every record that is there, under a fixed key and binding. The first
// byte opens the file as a writable partial (low bit) and the last sixteen
// bytes, when the header reads, are also tried as a read range and a patch.
// Only format errors may come out; every record that opens holds exactly its
// width, and the checked ranges lie within the file and one record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/storage/files/local_file_format.h"

namespace {

using ulvox::LocalFileFormat;
using ulvox::fuzz::require;

std::int64_t readI64(ulvox::ByteView bytes) {
    std::uint64_t value = 0;
    for (std::size_t index = 0; index < 8; ++index) value = (value << 8) | bytes[index];
    return static_cast<std::int64_t>(value);
}

// The key and binding the seed corpus was written with: key bytes 1 to 32,
// purpose "attachment", name "fuzz".
const ulvox::Bytes& fuzzKey() {
    static const ulvox::Bytes key = [] {
        ulvox::Bytes bytes(32);
        for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<std::uint8_t>(index + 1);
        return bytes;
    }();
    return key;
}

void checkRanges(const LocalFileFormat& format, ulvox::ByteView tail) {
    const auto first = readI64(tail.first(8));
    const auto second = readI64(tail.subspan(8, 8));
    if (format.readable(first, second)) {
        require(first >= 0 && first <= second && second <= format.size() &&
                second - first <= LocalFileFormat::kRecordBytes);
    }
    if (format.patchable(first, second)) {
        require(first >= 0 && second >= 0 && first <= format.size() && second <= format.size() - first &&
                second <= LocalFileFormat::kRecordBytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool partial = (data[0] & 1) != 0;
    const ulvox::ByteView file(data + 1, size - 1);
    const auto length = static_cast<std::int64_t>(file.size());
    static const ulvox::Bytes binding = LocalFileFormat::bind("attachment", "fuzz");
    try {
        const auto fileSize = LocalFileFormat::readSize(file.first(std::min<std::size_t>(file.size(), 88)));
        const LocalFileFormat format(binding, fileSize);
        if (file.size() >= 16) checkRanges(format, file.last(16));
        LocalFileFormat::checkLength(fileSize, length, partial);
        const auto fileKey = LocalFileFormat::openFileKey(file.first(88), binding, fuzzKey());
        const auto extent = format.extentFromLength(length);
        require(extent >= 0 && extent <= fileSize);
        for (std::int64_t index = 0; index < format.recordCount(); ++index) {
            const auto start = format.recordStart(index);
            if (start >= length) break;
            const auto available = std::min(format.sealedWidth(index), length - start);
            const auto plaintext = format.openRecord(
                fileKey, index, file.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(available)));
            require(static_cast<std::int64_t>(plaintext.size()) == format.width(index));
        }
    } catch (const ulvox::FormatError&) {
        // Refused as a damaged or foreign file: the only failure allowed.
    } catch (const ulvox::Error&) {
        std::abort();
    }
    return 0;
}

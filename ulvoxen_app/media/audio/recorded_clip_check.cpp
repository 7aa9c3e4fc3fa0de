/*
 * Follows the box structure of a recorded file and adds up its media bytes and sample counts. The
 * walk names a range, the reader fetches it and the walk turns it into a box, until no range is
 * left. Structural trouble and emptiness end in different errors.
 */
#include "ulvoxen_app/media/audio/recorded_clip_check.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/metadata/iso_metadata.h"

namespace ulvox {
namespace {

// The sample size box: version and flags, the common sample size, then
// the sample count.
constexpr std::int64_t kSampleCountEnd = 12;
constexpr int kSampleTableDepth = IsoBoxWalk::kMaxDepth;

[[noreturn]] void incomplete() { throw FormatError(kRecordingIncomplete); }

class RecordingReader {
public:
    explicit RecordingReader(const std::string& path) : m_file(path, std::ios::binary) {
        if (!m_file) incomplete();
    }

    // Returns what the file still holds, so 12 bytes asked for where 5 remain give 5, and the
    // caller checks the size. A short read leaves the stream failed, and without the clear the
    // next seek would fail too.
    Bytes read(std::int64_t offset, std::int64_t length) {
        Bytes bytes(static_cast<std::size_t>(length));
        m_file.clear();
        m_file.seekg(offset);
        m_file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
        bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(m_file.gcount(), 0)));
        return bytes;
    }

private:
    std::ifstream m_file;
};

// Needs four bytes from the given position and does not check for them; 00 00 01 02 gives 258.
std::uint32_t bigEndian32(ByteView bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

}  // namespace

void requireCompleteRecording(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size == 0) incomplete();
    RecordingReader reader(path);
    if (!IsoBoxWalk::accepts(reader.read(0, 12), IsoCleaning::audio)) incomplete();

    IsoBoxWalk walk(static_cast<std::int64_t>(size), IsoCleaning::audio);
    std::uint64_t samples = 0;
    std::int64_t mediaBytes = 0;
    try {
        while (const auto range = walk.next()) {
            const Bytes head = reader.read(range->offset, range->length);
            const IsoBox box = walk.accept(head);
            if (box.depth == 0 && box.type == "mdat") mediaBytes += box.end - box.bodyStart;
            if (box.depth == kSampleTableDepth && box.type == "stsz") {
                if (box.end - box.bodyStart < kSampleCountEnd) incomplete();
                const Bytes body = reader.read(box.bodyStart, kSampleCountEnd);
                if (body.size() != static_cast<std::size_t>(kSampleCountEnd)) incomplete();
                // Counts of several tracks add up in 64 bits, so two large 32-bit counts do not
                // wrap to zero.
                samples += bigEndian32(body, 8);
            }
        }
        walk.finish();
    } catch (const IsoBoxWalkError&) {
        incomplete();
    }
    // Judged after the walk has finished, so a cut file is reported as incomplete and not as
    // silent.
    if (samples == 0 || mediaBytes == 0) throw FormatError(kRecordingSilent);
}

}  // namespace ulvox

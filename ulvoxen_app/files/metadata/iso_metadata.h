// The metadata cleaning of ISO base media files (MP4, MOV, 3GP, M4A and
// their relatives) without I/O: IsoBoxWalk names the bytes of the next box
// head it needs, takes them and hands back the box with what to do with it,
// so that the same walk serves a file held in memory and one reached
// through read and write callbacks. Only the path moov, trak, mdia, minf,
// stbl is entered, so the walk holds at most five open containers whatever
// the file. The in-memory forms are here too.
//
// Pure C++ with no Qt, so that it can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

// A box tree that cannot be walked. Callers of the cleaning see
// VideoPreparationException; the walk's own words name the fault for logs.
class IsoBoxWalkError : public FormatError {
public:
    using FormatError::FormatError;
};

enum class IsoCleaning {
    video,
    // Also takes audio brands, and blanks padding boxes as well.
    audio,
};

struct IsoBox {
    std::string type;  // four bytes, as written
    std::int64_t start = 0;
    std::int64_t bodyStart = 0;
    std::int64_t end = 0;
    // Containers the box lies in: 0 at the top level.
    int depth = 0;
    // Entered by the walk: the boxes of its body come next.
    bool container = false;
    // To be turned into a "free" box of zeros.
    bool blank = false;
};

class IsoBoxWalk {
public:
    // The longest box head: 32-bit size, type and 64-bit size.
    static constexpr std::int64_t kHeadBytes = 16;
    // The containers entered, one per depth.
    static constexpr int kMaxDepth = 5;

    // The boxes one walk takes. A real video has a few dozen on the path it
    // walks, a fragmented one two per fragment; a crafted one of nothing
    // but empty 8-byte boxes would otherwise cost one head read per 8 bytes.
    static constexpr std::int64_t kMaxBoxes = 262144;

    static constexpr const char* kTruncated = "Truncated ISO box";
    static constexpr const char* kTooManyBoxes = "Too many ISO boxes";
    static constexpr const char* kInconsistent = "Inconsistent ISO box";
    static constexpr const char* kIncomplete = "ISO file without movie or media";

    // ArgumentError "Invalid ISO file size" for a negative size.
    IsoBoxWalk(std::int64_t size, IsoCleaning mode);

    // Whether the first 12 bytes of a file start an ISO base media file of
    // a brand this mode cleans ("ftyp" at byte 4 and a known major brand).
    static bool accepts(ByteView head, IsoCleaning mode);

    struct HeadRange {
        std::int64_t offset;
        std::int64_t length;  // 1 to 16: what is left of the enclosing range, at most a head
    };
    // Where the next box head is; none once every box has been passed or
    // the walk has failed.
    std::optional<HeadRange> next() const;
    // Takes the bytes read at next() (fewer when the file ended early) and
    // returns the box they start. IsoBoxWalkError for a head cut short, a
    // size below its head or past its range, or a box past kMaxBoxes; StateError "ISO box walk
    // failed" after such an error or "ISO box walk complete" once next() has
    // no more.
    IsoBox accept(ByteView head);
    // Once next() has no more: IsoBoxWalkError kIncomplete unless the top
    // level held both "moov" and "mdat".
    void finish();

    bool complete() const { return !m_failed && m_position == m_ends.front(); }

private:
    [[noreturn]] void fail(const char* message);

    IsoCleaning m_mode;
    std::int64_t m_position = 0;
    // The end of the file, then the end of each open container.
    std::vector<std::int64_t> m_ends;
    std::int64_t m_boxes = 0;
    bool m_failed = false;
    bool m_sawMovie = false;
    bool m_sawMedia = false;
};

// Blanks the metadata of a video held in memory, in place. False, with the
// bytes untouched, when they are no ISO base media file of a video brand;
// VideoPreparationException, with the bytes untouched, for a broken box
// tree or one without a top-level "moov" or "mdat".
bool removeVideoLocationFromBytes(Bytes& bytes);
// The same in audio mode: audio brands too, and padding boxes blanked.
bool removeAudioMetadataFromBytes(Bytes& bytes);

}  // namespace ulvox

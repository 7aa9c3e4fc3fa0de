// IsoBoxWalk: the walk over the box tree of an ISO base media file (MP4,
// MOV, 3GP, M4A) as a state machine that does no I/O. It names the bytes of
// the next box head it needs, takes them, and hands back that box's type and
// extent; the container boxes (moov, trak, mdia, minf, stbl) are entered on
// their own. The open containers are kept on a stack of the walk's own, not
// on the call stack, and at most kMaxDepth of them nest: a crafted file of
// boxes inside boxes is refused at that depth, whatever its length. A walk
// that fails stays failed.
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

// A box tree that cannot be walked. Each caller words the fault for its own
// kind of file; the message here is the walk's own.
class IsoBoxWalkError : public FormatError {
public:
    enum class Fault { truncated, inconsistent, nestedTooDeep };
    IsoBoxWalkError(Fault fault, const char* message) : FormatError(message), m_fault(fault) {}
    Fault fault() const { return m_fault; }

private:
    Fault m_fault;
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
};

class IsoBoxWalk {
public:
    // Containers inside one another. Real files nest five deep (moov, trak,
    // mdia, minf, stbl); the limit leaves room for whatever a muxer adds
    // and still bounds the walk's stack to a few hundred bytes.
    static constexpr int kMaxDepth = 32;
    // The longest box head: 32-bit size, type and 64-bit size.
    static constexpr std::int64_t kHeadBytes = 16;

    static constexpr const char* kTruncated = "Truncated ISO box";
    static constexpr const char* kInconsistent = "Inconsistent ISO box";
    static constexpr const char* kNestedTooDeep = "ISO boxes nested too deeply";

    // ArgumentError "Invalid ISO file size" for a negative size.
    explicit IsoBoxWalk(std::int64_t size);

    struct HeadRange {
        std::int64_t offset;
        std::int64_t length;  // 1 to 16: what is left of the enclosing box, at most a head
    };
    // Where the next box head is; none once every box has been passed or
    // the walk has failed.
    std::optional<HeadRange> next() const;
    // Takes the bytes read at next() (fewer when the file ended early) and
    // returns the box they start. IsoBoxWalkError for a head cut short, a
    // size below its head or past its container, or a container past
    // kMaxDepth; StateError "ISO box walk failed" after such an error or
    // "ISO box walk complete" once next() has no more.
    IsoBox accept(ByteView head);

    bool complete() const { return !m_failed && m_position == m_ends.front(); }

private:
    [[noreturn]] void fail(IsoBoxWalkError::Fault fault, const char* message);
    void leaveFinishedContainers();

    std::int64_t m_position = 0;
    // The end of the file, then the end of each open container.
    std::vector<std::int64_t> m_ends;
    bool m_failed = false;
};

}  // namespace ulvox

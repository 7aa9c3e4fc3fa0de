// RecordReadAhead: opens the records after the one a sequential reader of
// an encrypted local file last took, on worker threads, while the reader
// consumes. Opening (authenticated decryption) costs several times the read
// of a record from the page cache, so a reader that walks a file record by
// record finds each record ready instead of opening it itself.
//
// It starts only once two whole records were read one after the other, so
// a reader that jumps about costs no work on other threads, and keeps at
// most kWindow records opened or being opened ahead (their plaintext is
// wiped when dropped). The window is topped up only once half of it was
// taken: a worker that found nothing left to open has to be woken again,
// which costs more than opening a record, so it gets several at a time. A
// record whose opening failed hands its reader the same error the reader's
// own opening would have given. The reader never
// waits for work still queued: it takes such a record back and opens it
// itself; it waits only for a record a worker is already opening.
//
// Only for files whose records no longer change (a finished file opened
// for reading): a record opened ahead would not see a later write.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class RecordReadAhead {
public:
    static constexpr std::int64_t kWindow = 32;

    // Waits for the queued openings and ends every worker thread, the idle
    // ones too (they otherwise linger for the pool's expiry): for a process
    // about to fork, whose child would inherit no thread but every lock one
    // held. Read-aheads started later start their workers again.
    static void endWorkers();

    // Opens record `index` into `out` (its plaintext width), using `sealed`
    // as room for the sealed bytes. Called on worker threads, at any time
    // until stop() returns: it may only read what stays unchanged meanwhile.
    using OpenRecord = std::function<void(std::int64_t index, std::span<std::uint8_t> out, Bytes& sealed)>;

    RecordReadAhead(std::int64_t recordCount, std::function<std::int64_t(std::int64_t)> width, OpenRecord open);
    RecordReadAhead(const RecordReadAhead&) = delete;
    RecordReadAhead& operator=(const RecordReadAhead&) = delete;
    // Stops first.
    ~RecordReadAhead();

    // Called for every read of whole record `index`: its plaintext when it
    // was opened ahead (or the error its opening gave, thrown), nothing when
    // the caller must open it itself. Starts or moves the window past it.
    std::optional<Bytes> take(std::int64_t index);

    // Drops every record opened ahead and waits for openings in progress;
    // once it returns OpenRecord is never called again. take() afterwards
    // answers nothing and starts no work.
    void stop();

    // Records opened or being opened ahead (for tests).
    std::size_t pending() const { return m_window.size(); }

private:
    struct Slot;
    struct Shared;

    // Drops the first `count` records of the window, waiting for those
    // being opened.
    void drop(std::size_t count);
    void fillFrom(std::int64_t next);
    static void work(Shared& shared);

    std::int64_t m_recordCount;
    std::function<std::int64_t(std::int64_t)> m_width;
    std::shared_ptr<Shared> m_shared;
    std::deque<std::shared_ptr<Slot>> m_window;
    // The index of the last whole record taken, to tell a sequential reader.
    std::int64_t m_last = -2;
    bool m_stopped = false;
};

}  // namespace ulvox

// Chunked reads of stored attachments through the store's reader.
#include "ulvoxen_app/files/attachments/owned_attachment_source.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"

namespace ulvox {

// Streams a stored attachment out of the store in order, checking it against the size recorded at
// construction. openRead does the work: it validates the range, compares the store's length with
// the recorded one, opens a reader and feeds chunks to a listener. read and readAsBytes are built
// on it, with a listener that gathers the chunks into one buffer. The object keeps no state
// between calls, so each call opens and closes its own reader.
OwnedAttachmentSource::OwnedAttachmentSource(std::shared_ptr<AttachmentStore> store, std::int64_t recordedSize,
                                             std::string displayName, std::string path)
    : m_store(std::move(store)),
      m_recordedSize(recordedSize),
      m_displayName(std::move(displayName)),
      m_path(std::move(path)) {}

QCoro::Task<std::int64_t> OwnedAttachmentSource::length() const {
    if (m_recordedSize < 0 || m_recordedSize > kMaxStoredBytes) throw FormatError("Invalid stored attachment size");
    co_return m_recordedSize;
}

QCoro::Task<void> OwnedAttachmentSource::openRead(ChunkListener listener, std::optional<std::int64_t> start,
                                                  std::optional<std::int64_t> end) const {
    const auto from = start.value_or(0);
    const auto to = end.value_or(m_recordedSize);
    const auto size = co_await length();
    // Checked before the store is touched. The upper bound also keeps at + kChunkBytes far from
    // overflow. An empty range passes and delivers no chunks.
    if (from < 0 || to < from || to > size) throw FormatError("Invalid stored attachment range");
    auto measuring = m_store->length(m_path);
    const auto stored = co_await measuring;
    if (stored != m_recordedSize) throw FormatError("Stored attachment size changed");
    auto opening = m_store->openReader(m_path);
    const auto reader = co_await opening;
    std::exception_ptr failure;
    try {
        for (auto at = from; at < to; at += kChunkBytes) {
            // The last chunk may be shorter: 0 to 40000 is read as 16384, 16384 and 7232 bytes.
            const auto chunkEnd = std::min(at + kChunkBytes, to);
            auto reading = reader->read(at, chunkEnd);
            auto chunk = co_await reading;
            if (static_cast<std::int64_t>(chunk.size()) != chunkEnd - at) {
                throw FormatError("Stored attachment changed");
            }
            auto listened = listener(std::move(chunk));
            if (!co_await listened) break;
        }
    } catch (...) {
        // co_await is not allowed inside a catch block, so the failure is kept until the reader
        // has been closed.
        failure = std::current_exception();
    }
    // A failing close reports itself only when the read itself went well.
    try {
        auto closing = reader->close();
        co_await closing;
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<Bytes> OwnedAttachmentSource::read(std::int64_t start, std::int64_t end) const {
    const auto size = co_await length();
    Bytes out;
    ChunkListener collect = [&out](Bytes chunk) -> QCoro::Task<bool> {
        out.insert(out.end(), chunk.begin(), chunk.end());
        co_return true;
    };
    // With a recorded size of 100, 90 to 200 gives 10 bytes, while 120 to 200 becomes 120 to 100
    // and is refused.
    auto reading = openRead(collect, start, std::min(end, size));
    co_await reading;
    co_return out;
}

QCoro::Task<Bytes> OwnedAttachmentSource::readAsBytes() const {
    if (m_recordedSize > kMaxWholeBytes) throw FormatError("Attachment requires a streaming reader");
    // A negative recorded size passes the check above; length() must throw here, before the cast
    // in reserve would make it huge.
    const auto size = co_await length();
    Bytes out;
    out.reserve(static_cast<std::size_t>(size));
    ChunkListener collect = [&out](Bytes chunk) -> QCoro::Task<bool> {
        out.insert(out.end(), chunk.begin(), chunk.end());
        co_return true;
    };
    auto reading = openRead(collect);
    co_await reading;
    co_return out;
}

}  // namespace ulvox

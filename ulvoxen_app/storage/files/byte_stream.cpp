// In-memory and file-backed pull streams.
#include "ulvoxen_app/storage/files/byte_stream.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

namespace ulvox {

// Serves byte chunks on demand, from a buffer in memory or an open file, and joins a stream's
// chunks into one buffer. Each next() call advances the stream's own position until the data ends
// or cancel() is called, and later calls then answer none. A chunk size of zero is raised to one,
// since the memory stream would otherwise hand out empty chunks without ever advancing.
MemoryByteStream::MemoryByteStream(Bytes bytes, std::size_t chunkBytes)
    : m_bytes(std::move(bytes)), m_chunkBytes(std::max<std::size_t>(chunkBytes, 1)) {}

QCoro::Task<std::optional<Bytes>> MemoryByteStream::next() {
    if (m_cancelled || m_position >= m_bytes.size()) co_return std::nullopt;
    // The last chunk may be shorter: 40000 bytes in chunks of 16384 give 16384, 16384 and 7232.
    const auto take = std::min(m_chunkBytes, m_bytes.size() - m_position);
    const auto begin = m_bytes.begin() + static_cast<std::ptrdiff_t>(m_position);
    m_position += take;
    co_return Bytes(begin, begin + static_cast<std::ptrdiff_t>(take));
}

void MemoryByteStream::cancel() {
    m_cancelled = true;
    m_bytes.clear();
}

FileByteStream::FileByteStream(posix::File file, std::size_t chunkBytes)
    : m_file(std::move(file)), m_chunkBytes(std::max<std::size_t>(chunkBytes, 1)) {}

QCoro::Task<std::optional<Bytes>> FileByteStream::next() {
    if (!m_file.isOpen()) co_return std::nullopt;
    Bytes chunk(m_chunkBytes);
    const auto got = m_file.readAt(chunk, m_position);
    // A read of zero bytes marks the end; closing here makes later calls stop at the isOpen()
    // check.
    if (got == 0) {
        m_file.close();
        co_return std::nullopt;
    }
    chunk.resize(got);
    m_position += static_cast<std::int64_t>(got);
    co_return chunk;
}

void FileByteStream::cancel() {
    if (m_file.isOpen()) m_file = posix::File();
}

QCoro::Task<Bytes> collectStream(ByteStream& stream) {
    Bytes joined;
    while (auto chunk = co_await stream.next()) joined.insert(joined.end(), chunk->begin(), chunk->end());
    co_return joined;
}

}  // namespace ulvox

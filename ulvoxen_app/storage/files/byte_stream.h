// Pull streams of byte chunks: what an encrypted local file hands out one
// record at a time, what a picked file or a plain attachment is read from,
// and what a writer consumes without holding a whole file in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"

namespace ulvox {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // The next chunk, or none once the stream has ended (or was cancelled).
    virtual QCoro::Task<std::optional<Bytes>> next() = 0;
    // The listener stops early; the stream releases what it holds. Later
    // next() calls answer none.
    virtual void cancel() = 0;
};

// Chunks of at most `chunkBytes` of bytes held in memory.
class MemoryByteStream final : public ByteStream {
public:
    explicit MemoryByteStream(Bytes bytes, std::size_t chunkBytes = 16384);
    QCoro::Task<std::optional<Bytes>> next() override;
    void cancel() override;

private:
    Bytes m_bytes;
    std::size_t m_chunkBytes;
    std::size_t m_position = 0;
    bool m_cancelled = false;
};

// The content of an open file from its start, `chunkBytes` at a time.
class FileByteStream final : public ByteStream {
public:
    explicit FileByteStream(posix::File file, std::size_t chunkBytes = 16384);
    QCoro::Task<std::optional<Bytes>> next() override;
    void cancel() override;

private:
    posix::File m_file;
    std::size_t m_chunkBytes;
    std::int64_t m_position = 0;
};

// Every chunk of a stream joined; the stream is read to its end.
QCoro::Task<Bytes> collectStream(ByteStream& stream);

}  // namespace ulvox

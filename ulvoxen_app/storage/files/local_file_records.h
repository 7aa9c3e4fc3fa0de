// LocalFileRecords: one plaintext file kept on disk encrypted and
// authenticated, in the layout of LocalFileFormat. The file starts with a 16-byte header ("ULXFILE" 0x01 and
// the logical size), then the file's own random key wrapped under the
// caller's key (XChaCha20-Poly1305), then records of at most 16384
// plaintext bytes, each sealed on its own under the file key. Every record
// is bound to the file's purpose and name, its logical size, its offset and
// whether it is the last, so records cannot be moved, swapped, cut off,
// extended or carried into another file without its read failing.
//
// Any range of up to 16384 bytes reads without decrypting the rest; a
// writable partial file takes whole records in any order and can be
// reopened and continued. The operations of one object run one at a time in
// call order (a failure does not hold up the next); after close() new ones
// fail at once with "Local file closed" while those already queued finish.
//
// create() and open() do their few reads and writes at once and return the
// object. A read, write or flush asked of an idle object runs at once too
// (nothing can be running then, so the call order holds) and its task is
// complete when it is returned; otherwise it waits its turn in the queue and
// completes later, on the event loop. Every operation is a blocking pread,
// pwrite or fsync of at most one 16 KiB record or one flush, so running it
// at once costs no more than queueing it does.
//
// runOffTheLoop hands a job blocking reads and patches on a worker thread
// while it holds the file alone, for work of many small reads (a walk over
// a video's box heads) that would otherwise hold up the event loop.
//
// A finished file read record after record has the records ahead of its
// reader opened on worker threads (RecordReadAhead), so a read finds its
// record ready; the reader waits at most for one record being opened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_protocol/bytes.h"
#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/storage/files/local_file_format.h"

namespace ulvox {

class RecordReadAhead;

struct LocalFileOpenOptions {
    // The stored size must equal it when given.
    std::optional<std::int64_t> expectedSize;
    // Opens an unfinished file for writing.
    bool writablePartial = false;
};

class LocalFileRecords : public std::enable_shared_from_this<LocalFileRecords> {
    struct Private {};

public:
    static constexpr std::int64_t kRecordBytes = LocalFileFormat::kRecordBytes;
    static constexpr std::int64_t kRecordOverhead = LocalFileFormat::kRecordOverhead;
    static constexpr std::int64_t kRecordStride = LocalFileFormat::kRecordStride;
    static constexpr std::int64_t kHeaderBytes = LocalFileFormat::kHeaderBytes;
    static constexpr std::int64_t kMaxSize = LocalFileFormat::kMaxSize;

    // The complete file length for a logical size. FormatError "Local file
    // size unsupported" outside 0 to 2000000000.
    static std::int64_t physicalBytesFor(std::int64_t size);

    // Creates a new writable file, which must not exist yet; the file key is
    // wrapped under `key`. A file of size 0 is complete at once.
    static std::shared_ptr<LocalFileRecords> create(const std::string& path, const std::string& purpose,
                                                    const std::string& name, std::int64_t size, ByteView key);
    // Opens an existing file. A finished file has its last record
    // authenticated before it is returned.
    static std::shared_ptr<LocalFileRecords> open(const std::string& path, const std::string& purpose,
                                                  const std::string& name, ByteView key,
                                                  LocalFileOpenOptions options = {});

    LocalFileRecords(Private, posix::File file, SecretBytes fileKey, Bytes binding, std::int64_t size,
                     bool writablePartial);
    LocalFileRecords(const LocalFileRecords&) = delete;
    LocalFileRecords& operator=(const LocalFileRecords&) = delete;
    ~LocalFileRecords();

    std::int64_t size() const { return m_format.size(); }
    bool writablePartial() const { return m_writablePartial; }
    std::int64_t recordCount() const;

    // The plaintext bytes start <= x < end, at most 16384 of them.
    QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end);
    // One chunk per record, in order; each record read takes its place in
    // the queue when the listener asks for it.
    std::unique_ptr<ByteStream> readAll();
    // Encrypts one whole record at a multiple of 16384.
    QCoro::Task<void> write(std::int64_t offset, ByteView bytes);
    // Writes the whole plaintext from the stream, then flushes; answers the
    // SHA-256 of what it wrote as 64 lower-case hexadecimal digits, taken
    // while it went by.
    QCoro::Task<std::string> writeFrom(ByteStream& source);
    // The same for content held in memory, sealed from where it lies; it
    // must stay alive and unchanged until the task completes.
    QCoro::Task<std::string> writeAll(ByteView content);
    // Overwrites up to 16384 plaintext bytes at any offset (writable only).
    QCoro::Task<void> patch(std::int64_t offset, ByteView bytes);
    // fsync of the file, queued like the other operations.
    QCoro::Task<void> flush();
    // SHA-256 of the plaintext as 64 lower-case hexadecimal digits.
    QCoro::Task<std::string> plaintextDigest();
    // The plaintext held by complete records, from the file's length.
    QCoro::Task<std::int64_t> logicalExtent();
    // Blocking access to the file for a job of runOffTheLoop; valid only
    // while that job runs.
    class Blocking {
    public:
        // As read().
        Bytes read(std::int64_t start, std::int64_t end);
        // As patch().
        void patch(std::int64_t offset, ByteView bytes);

    private:
        friend class LocalFileRecords;
        explicit Blocking(LocalFileRecords& records) : m_records(records) {}
        LocalFileRecords& m_records;
    };
    // Runs the job on a worker thread in its turn in the queue; nothing else
    // runs on the file until it has ended. The job's exception passes.
    QCoro::Task<void> runOffTheLoop(std::function<void(Blocking&)> job);
    // After every queued operation: closes the handle and wipes the file
    // key. Later calls share the same close.
    QCoro::Task<void> close();
    bool isClosing() const { return m_closing.has_value(); }

private:
    friend class LocalFileRecordStream;

    template <typename Operation>
    auto run(Operation operation) {
        using R = detail::OperationResultT<Operation>;
        if (m_closing) return SharedResult<R>::failed(StateError("Local file closed"));
        return m_queue.run(std::move(operation));
    }

    // The queued operations, each a lambda built outside any co_await
    // expression (GCC 12 destroys a closure in a co_await expression twice).
    SharedResult<Bytes> queueRead(std::int64_t start, std::int64_t end);
    SharedResult<void> queueAuthenticate(std::int64_t index);
    SharedResult<void> queueWrite(std::int64_t offset, ByteView bytes);
    SharedResult<void> queuePatch(std::int64_t offset, ByteView bytes);
    SharedResult<void> queueFlush();
    SharedResult<std::int64_t> queueExtent();
    SharedResult<void> queueClose();
    SharedResult<void> queueOffTheLoop(std::function<void(Blocking&)> job);

    // True when nothing is queued or running and the object is not closing.
    bool idle() const { return !m_closing && m_queue.isIdle(); }
    // The record a write of these bytes at offset fills, or -1 when it fills none.
    std::int64_t writableRecord(std::int64_t offset, std::size_t length) const;

    std::int64_t width(std::int64_t index) const;
    Bytes readRecord(std::int64_t index);
    void readRecordInto(std::int64_t index, std::span<std::uint8_t> out);
    void writeRecord(std::int64_t index, ByteView plaintext);
    Bytes readRange(std::int64_t start, std::int64_t end);
    // The record of a whole-record read of a finished file, when it was
    // opened ahead.
    std::optional<Bytes> takeReadAhead(std::int64_t start, std::int64_t end);
    void patchRange(std::int64_t offset, const Bytes& bytes);
    std::int64_t extentFromLength() const;

    posix::File m_file;
    SecretBytes m_fileKey;
    LocalFileFormat m_format;
    bool m_writablePartial;
    OperationChain m_queue;
    std::optional<SharedResult<void>> m_closing;
    // Reused for every record: the sealed bytes read or written, and the
    // plaintext of a record read in part (wiped when the file closes).
    Bytes m_sealed;
    Bytes m_plain;
    // The record m_plain holds opened, or -1. Every write of that record
    // forgets it.
    std::int64_t m_plainRecord = -1;
    // Declared last, so it stops before the file and the key it reads go.
    std::unique_ptr<RecordReadAhead> m_readAhead;
};

}  // namespace ulvox

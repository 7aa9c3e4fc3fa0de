// Encrypted local file records: reading and writing the layout of
// LocalFileFormat, and the per-object queue that orders every operation.
#include "ulvoxen_app/storage/files/local_file_records.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <utility>

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/storage/files/record_read_ahead.h"

namespace ulvox {

// Hands out one record per next(), each read queued when it is asked for.
class LocalFileRecordStream final : public ByteStream {
public:
    explicit LocalFileRecordStream(std::shared_ptr<LocalFileRecords> records) : m_records(std::move(records)) {}

    // Hands out one chunk per call and nullopt from then on. With 40000 bytes the chunks are
    // 16384, 16384 and 7232 long; the fourth call finds start 49152 past the size and ends the
    // stream.
    QCoro::Task<std::optional<Bytes>> next() override {
        if (!m_records) co_return std::nullopt;
        // This copy keeps the records alive to the end of the call, even when m_records is reset
        // below or by cancel() while a read is waiting.
        auto records = m_records;
        if (records->size() == 0) {
            // No chunk, but the single empty record must still authenticate.
            m_records.reset();
            auto check = records->queueAuthenticate(0);
            co_await check;
            co_return std::nullopt;
        }
        const auto start = m_index * LocalFileRecords::kRecordBytes;
        if (start >= records->size()) {
            m_records.reset();
            co_return std::nullopt;
        }
        // Advanced before the read is asked for, so a failed record is not tried again: the next
        // call goes on with the one after it.
        ++m_index;
        auto chunk = records->read(start, std::min(start + LocalFileRecords::kRecordBytes, records->size()));
        co_return co_await chunk;
    }

    // Only drops the stream's reference. A read already under way holds its own and still delivers
    // its chunk; calls to next() after this answer nullopt.
    void cancel() override { m_records.reset(); }

private:
    std::shared_ptr<LocalFileRecords> m_records;
    std::int64_t m_index = 0;
};

std::int64_t LocalFileRecords::physicalBytesFor(std::int64_t size) { return LocalFileFormat::physicalBytesFor(size); }

// The constructor has to be public for std::make_shared, but Private can be named only inside the
// class. So objects come from create() and open() and are owned by a shared_ptr, which
// shared_from_this() in the queued operations relies on.
LocalFileRecords::LocalFileRecords(Private, posix::File file, SecretBytes fileKey, Bytes binding, std::int64_t size,
                                   bool writablePartial)
    : m_file(std::move(file)),
      m_fileKey(std::move(fileKey)),
      m_format(std::move(binding), size),
      m_writablePartial(writablePartial) {}

// Defined here because the header only declares RecordReadAhead, and destroying the unique_ptr to
// it needs the complete type.
LocalFileRecords::~LocalFileRecords() = default;

std::shared_ptr<LocalFileRecords> LocalFileRecords::create(const std::string& path, const std::string& purpose,
                                                           const std::string& name, std::int64_t size, ByteView key) {
    // Called for its check alone: an unsupported size throws before a key is drawn or a file
    // appears.
    physicalBytesFor(size);
    auto binding = LocalFileFormat::bind(purpose, name);
    SecretBytes fileKey(LocalFileFormat::kFileKeyBytes);
    crypto::randomFill(fileKey.span());
    const auto header = LocalFileFormat::sealHeader(binding, size, fileKey, key);

    // Tells a failure after the file was made from a failure to make it. When O_EXCL finds the
    // path taken, created is still false and the clean-up leaves the existing file alone.
    bool created = false;
    try {
        auto file = posix::openFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        created = true;
        file.writeAt(header, 0);
        auto records = std::make_shared<LocalFileRecords>(Private{}, std::move(file), std::move(fileKey),
                                                          std::move(binding), size, true);
        // A size of 0 still has one record, sealed over no plaintext. It is written here because
        // writeAll() runs no round of its loop for empty content, and readers authenticate this
        // record.
        if (size == 0) records->writeRecord(0, {});
        records->m_file.sync();
        return records;
    } catch (...) {
        fileKey.wipe();
        if (created) {
            try {
                // A removal that fails is only logged, so the caller gets the error that stopped
                // the creation and not the one from the clean-up.
                posix::removeFile(path);
            } catch (const std::exception& error) {
                qCWarning(lcFileStorage) << "removing a failed local file failed:" << error.what();
            }
        }
        throw;
    }
}

std::shared_ptr<LocalFileRecords> LocalFileRecords::open(const std::string& path, const std::string& purpose,
                                                         const std::string& name, ByteView key,
                                                         LocalFileOpenOptions options) {
    auto binding = LocalFileFormat::bind(purpose, name);
    // The look does not follow a link, so a link at this path is refused as not regular.
    // O_NOFOLLOW on the opens below covers a link put there after this look.
    const auto status = posix::linkStatus(path);
    if (!status || !posix::isRegularFile(*status)) throw StateError("Local file unavailable");

    auto readOnly = posix::openFile(path, O_RDONLY | O_NOFOLLOW);
    Bytes head(static_cast<std::size_t>(kHeaderBytes));
    // Cut to the bytes really read, so a file shorter than the header is judged by what it holds
    // and not by the zeros the buffer started with.
    head.resize(readOnly.readAt(head, 0));
    const auto size = LocalFileFormat::readSize(head);
    if (options.expectedSize && *options.expectedSize != size) throw FormatError("Invalid local file length");
    const auto length = readOnly.length();
    LocalFileFormat::checkLength(size, length, options.writablePartial);
    SecretBytes fileKey = LocalFileFormat::openFileKey(head, binding, key);

    auto kept = std::move(readOnly);
    // The checks so far ran on a read-only handle. Opening the path again could reach another
    // file, so the length and the whole header, wrapped key included, must match before the
    // writable handle takes over.
    if (options.writablePartial) {
        auto writable = posix::openFile(path, O_RDWR | O_NOFOLLOW);
        Bytes again(head.size());
        if (writable.length() != length || writable.readAt(again, 0) != again.size() || again != head) {
            throw FormatError("Local file changed during open");
        }
        kept.close();
        kept = std::move(writable);
    }
    auto records = std::make_shared<LocalFileRecords>(Private{}, std::move(kept), std::move(fileKey),
                                                      std::move(binding), size, options.writablePartial);
    // Opening the last record proves the end of a finished file, as each record is bound to
    // whether it is the last: for 40000 bytes that is record 2. A partial is not checked, since
    // its last record may not be written yet.
    if (!options.writablePartial) records->readRecord(records->recordCount() - 1);
    return records;
}

std::int64_t LocalFileRecords::recordCount() const { return m_format.recordCount(); }

std::int64_t LocalFileRecords::width(std::int64_t index) const { return m_format.width(index); }

Bytes LocalFileRecords::readRecord(std::int64_t index) {
    Bytes plaintext(static_cast<std::size_t>(width(index)));
    readRecordInto(index, plaintext);
    return plaintext;
}

// Uses the shared m_sealed buffer, so it may run only while the caller has the file to itself.
// Only the bytes got from the file are passed on; after a short read the rest of the buffer may
// still hold an earlier record.
void LocalFileRecords::readRecordInto(std::int64_t index, std::span<std::uint8_t> out) {
    m_sealed.resize(static_cast<std::size_t>(m_format.sealedWidth(index)));
    const auto got = m_file.readAt(m_sealed, m_format.recordStart(index));
    m_format.openRecordInto(m_fileKey, index, ByteView(m_sealed).first(got), out);
}

void LocalFileRecords::writeRecord(std::int64_t index, ByteView plaintext) {
    // Forgotten before the write and not after it, so that a write failing halfway cannot leave
    // old plaintext to answer later reads.
    if (index == m_plainRecord) m_plainRecord = -1;
    m_sealed.resize(static_cast<std::size_t>(m_format.sealedWidth(index)));
    m_format.sealRecordInto(m_fileKey, index, plaintext, m_sealed);
    m_file.writeAt(m_sealed, m_format.recordStart(index));
}

// Answers only for exactly one whole record of a finished file; nullopt sends readRange() down its
// ordinary path. With 40000 bytes, 32768 to 40000 is record 2 because its width is 7232, while
// 32768 to 39000 is turned away.
std::optional<Bytes> LocalFileRecords::takeReadAhead(std::int64_t start, std::int64_t end) {
    // A writable partial's records may still change under a record read ahead.
    if (m_writablePartial || start == end || start % kRecordBytes != 0) return std::nullopt;
    const auto index = start / kRecordBytes;
    if (end - start != width(index)) return std::nullopt;
    if (!m_readAhead) {
        // The workers read only what stays unchanged until the read-ahead
        // stops: the descriptor, the file key and the layout.
        m_readAhead = std::make_unique<RecordReadAhead>(
            recordCount(), [this](std::int64_t record) { return width(record); },
            [this](std::int64_t record, std::span<std::uint8_t> out, Bytes& sealed) {
                // The sealed bytes go into the buffer handed in, never into m_sealed, which an
                // operation of the queue may be using at the same moment. Reads at a given offset
                // share no file position, so both can use one descriptor.
                sealed.resize(static_cast<std::size_t>(m_format.sealedWidth(record)));
                const auto got = m_file.readAt(sealed, m_format.recordStart(record));
                m_format.openRecordInto(m_fileKey, record, ByteView(sealed).first(got), out);
            });
    }
    return m_readAhead->take(index);
}

// Walks the range record by record. From 16000 to 17000 the first round takes 384 bytes at 16000
// within record 0, the second 616 bytes from the start of record 1. An empty range returns no
// bytes and opens no record.
Bytes LocalFileRecords::readRange(std::int64_t start, std::int64_t end) {
    if (!m_format.readable(start, end)) throw FormatError("Invalid local file range");
    if (auto ready = takeReadAhead(start, end)) return std::move(*ready);
    Bytes out(static_cast<std::size_t>(end - start));
    auto position = start;
    while (position < end) {
        const auto index = position / kRecordBytes;
        const auto recordWidth = width(index);
        const auto within = position % kRecordBytes;
        const auto take = std::min(recordWidth - within, end - position);
        const auto target = std::span<std::uint8_t>(out).subspan(static_cast<std::size_t>(position - start),
                                                                 static_cast<std::size_t>(take));
        if (take == recordWidth) {
            // A whole record opens straight into the answer.
            readRecordInto(index, target);
        } else {
            // Reads of a few bytes each, as a walk over box heads makes, find
            // their record opened already instead of opening it again.
            if (index != m_plainRecord) {
                // Cleared first because m_plain is about to be overwritten. If the record fails to
                // open, the next read must not take the half-filled buffer for a valid record.
                m_plainRecord = -1;
                m_plain.resize(static_cast<std::size_t>(recordWidth));
                readRecordInto(index, m_plain);
                m_plainRecord = index;
            }
            std::memcpy(target.data(), m_plain.data() + within, static_cast<std::size_t>(take));
        }
        position += take;
    }
    return out;
}

// Records are sealed whole, so each one touched is opened, changed and sealed again; it must
// therefore have been written before. Ten bytes at 16380 put 4 into record 0 and 6 into record 1.
// The first is written back before the second is read, so a failure there leaves the first
// changed.
void LocalFileRecords::patchRange(std::int64_t offset, const Bytes& bytes) {
    // Within the file: queuePatch checked the range.
    const auto end = offset + static_cast<std::int64_t>(bytes.size());
    auto position = offset;
    while (position < end) {
        const auto index = position / kRecordBytes;
        auto record = readRecord(index);
        const auto within = position % kRecordBytes;
        const auto take = std::min(static_cast<std::int64_t>(record.size()) - within, end - position);
        std::memcpy(record.data() + within, bytes.data() + (position - offset), static_cast<std::size_t>(take));
        writeRecord(index, record);
        position += take;
    }
}

std::int64_t LocalFileRecords::extentFromLength() const { return m_format.extentFromLength(m_file.length()); }

namespace {

// The result is a by-value parameter, so the coroutine frame keeps it until the task is done and
// callers can pass a temporary.
template <typename T>
QCoro::Task<T> awaitResult(SharedResult<T> result) {
    co_return co_await result;
}

}  // namespace

SharedResult<Bytes> LocalFileRecords::queueRead(std::int64_t start, std::int64_t end) {
    return run(
        [self = shared_from_this(), start, end]() -> QCoro::Task<Bytes> { co_return self->readRange(start, end); });
}

// The plaintext is dropped; what counts is that opening the record throws when it does not
// authenticate.
SharedResult<void> LocalFileRecords::queueAuthenticate(std::int64_t index) {
    return run([self = shared_from_this(), index]() -> QCoro::Task<void> {
        self->readRecord(index);
        co_return;
    });
}

std::int64_t LocalFileRecords::writableRecord(std::int64_t offset, std::size_t length) const {
    // Negative offsets need their own case because integer division rounds towards zero: -5 /
    // 16384 would give record 0.
    const auto index = offset >= 0 ? offset / kRecordBytes : -1;
    // The index is checked before width() is asked for it. With 40000 bytes, offset 32768 takes
    // exactly 7232 bytes and gives record 2; a length of 16384 there, or an offset of 100, gives
    // -1.
    if (!m_writablePartial || offset < 0 || offset % kRecordBytes != 0 || index >= recordCount() ||
        static_cast<std::int64_t>(length) != width(index)) {
        return -1;
    }
    return index;
}

SharedResult<void> LocalFileRecords::queueWrite(std::int64_t offset, ByteView bytes) {
    const auto index = writableRecord(offset, bytes.size());
    if (index < 0) return SharedResult<void>::failed(FormatError("Invalid local file record"));
    // The bytes are copied because the operation may run long after the caller's buffer is gone.
    return run([self = shared_from_this(), index, copy = Bytes(bytes.begin(), bytes.end())]() -> QCoro::Task<void> {
        self->writeRecord(index, copy);
        co_return;
    });
}

SharedResult<void> LocalFileRecords::queuePatch(std::int64_t offset, ByteView bytes) {
    if (!m_writablePartial) return SharedResult<void>::failed(StateError("Local file is read only"));
    if (!m_format.patchable(offset, static_cast<std::int64_t>(bytes.size()))) {
        return SharedResult<void>::failed(FormatError("Invalid local file range"));
    }
    return run([self = shared_from_this(), offset, copy = Bytes(bytes.begin(), bytes.end())]() -> QCoro::Task<void> {
        self->patchRange(offset, copy);
        co_return;
    });
}

SharedResult<void> LocalFileRecords::queueFlush() {
    return run([self = shared_from_this()]() -> QCoro::Task<void> {
        self->m_file.sync();
        co_return;
    });
}

SharedResult<std::int64_t> LocalFileRecords::queueExtent() {
    return run([self = shared_from_this()]() -> QCoro::Task<std::int64_t> { co_return self->extentFromLength(); });
}

SharedResult<void> LocalFileRecords::queueClose() {
    if (!m_closing) {
        // Goes to m_queue directly, since run() refuses work once m_closing is set. The queue is
        // closed only after this operation is in it, so the close itself is still accepted and
        // runs behind everything queued earlier.
        m_closing = m_queue.run([self = shared_from_this()]() -> QCoro::Task<void> {
            std::exception_ptr error;
            // The workers read through the descriptor and the file key, so they have to stop
            // before either goes.
            if (self->m_readAhead) self->m_readAhead->stop();
            try {
                self->m_file.close();
            } catch (...) {
                // Kept until the end, so that a failing close still gets the key and the cached
                // plaintext wiped before the caller hears of it.
                error = std::current_exception();
            }
            self->m_fileKey.wipe();
            self->m_plainRecord = -1;
            wipeMemory(self->m_plain);
            if (error) std::rethrow_exception(error);
            co_return;
        });
        m_queue.close("Local file closed");
    }
    return *m_closing;
}

Bytes LocalFileRecords::Blocking::read(std::int64_t start, std::int64_t end) { return m_records.readRange(start, end); }

// Calls patchRange() without queueing, because the job already holds the queue's turn and a queued
// patch would wait behind it. That path skips the checks of queuePatch(), so they are made here.
void LocalFileRecords::Blocking::patch(std::int64_t offset, ByteView bytes) {
    if (!m_records.m_writablePartial) throw StateError("Local file is read only");
    if (!m_records.m_format.patchable(offset, static_cast<std::int64_t>(bytes.size()))) {
        throw FormatError("Invalid local file range");
    }
    m_records.patchRange(offset, Bytes(bytes.begin(), bytes.end()));
}

SharedResult<void> LocalFileRecords::queueOffTheLoop(std::function<void(Blocking&)> job) {
    return run([self = shared_from_this(), job = std::move(job)]() -> QCoro::Task<void> {
        // The worker keeps the file alive; the queue keeps every other
        // operation waiting until the worker has ended.
        auto failure = std::make_shared<std::exception_ptr>();
        // The job's exception is carried in failure and rethrown after the wait, so the caller
        // sees its own type. Left to QtConcurrent, one not derived from QException would come back
        // as a QUnhandledException.
        QFuture<void> running = QtConcurrent::run([self, job, failure] {
            Blocking blocking(*self);
            try {
                job(blocking);
            } catch (...) {
                *failure = std::current_exception();
            }
        });
        co_await running;
        if (*failure) std::rethrow_exception(*failure);
    });
}

QCoro::Task<void> LocalFileRecords::runOffTheLoop(std::function<void(Blocking&)> job) {
    return awaitResult(queueOffTheLoop(std::move(job)));
}

QCoro::Task<Bytes> LocalFileRecords::read(std::int64_t start, std::int64_t end) {
    // On the direct path nothing suspends between the idle check and the end of the read, so the
    // shared buffers stay this read's own. A closing object does not count as idle; its reads go
    // to the queue path and fail there.
    if (idle()) co_return readRange(start, end);
    auto queued = queueRead(start, end);
    co_return co_await queued;
}

std::unique_ptr<ByteStream> LocalFileRecords::readAll() {
    return std::make_unique<LocalFileRecordStream>(shared_from_this());
}

QCoro::Task<void> LocalFileRecords::write(std::int64_t offset, ByteView bytes) {
    if (idle()) {
        // The same check as in queueWrite(), which this path goes around, with the same error.
        const auto index = writableRecord(offset, bytes.size());
        if (index < 0) throw FormatError("Invalid local file record");
        writeRecord(index, bytes);
        co_return;
    }
    auto queued = queueWrite(offset, bytes);
    co_await queued;
}

QCoro::Task<std::string> LocalFileRecords::writeFrom(ByteStream& source) {
    // The frame itself holds only a bare this; self keeps the object alive while the source or a
    // write is awaited.
    auto self = shared_from_this();
    crypto::Sha256Stream digest;
    std::int64_t written = 0;
    Bytes buffer(static_cast<std::size_t>(width(0)));
    std::size_t filled = 0;
    // Writes one whole record from `bytes` and takes it into the digest.
    auto writeNext = [this, &digest, &written](ByteView bytes) -> QCoro::Task<void> {
        co_await write(written, bytes);
        digest.update(bytes);
        written += static_cast<std::int64_t>(bytes.size());
    };
    try {
        while (auto chunk = co_await source.next()) {
            // Bytes waiting in the buffer count as well as those written, so a surplus is refused
            // before any of this chunk is used. It also keeps the record index below within the
            // file.
            if (static_cast<std::int64_t>(chunk->size()) >
                m_format.size() - written - static_cast<std::int64_t>(filled)) {
                wipeMemory(*chunk);
                throw FormatError("Local file source grew");
            }
            std::size_t used = 0;
            while (used < chunk->size()) {
                // For 40000 bytes in chunks of 10000, the second chunk gives 6384 to finish record
                // 0 and leaves 3616 in the buffer. The fourth gives 2768 to finish record 1; its
                // last 7232 are exactly record 2 and are written without the buffer.
                const auto recordWidth = static_cast<std::size_t>(width(written / kRecordBytes));
                if (filled == 0 && chunk->size() - used >= recordWidth) {
                    // A whole record in the chunk is sealed from where it lies.
                    auto wrote = writeNext(ByteView(*chunk).subspan(used, recordWidth));
                    co_await wrote;
                    used += recordWidth;
                    continue;
                }
                // Sets the length for the record being gathered, which is shorter for the last
                // one. The width stays the same until that record is written, so bytes already
                // gathered are kept.
                buffer.resize(recordWidth);
                const auto take = std::min(chunk->size() - used, recordWidth - filled);
                std::memcpy(buffer.data() + filled, chunk->data() + used, take);
                filled += take;
                used += take;
                if (filled < recordWidth) continue;
                auto wrote = writeNext(buffer);
                co_await wrote;
                filled = 0;
            }
            wipeMemory(*chunk);
        }
    } catch (...) {
        source.cancel();
        wipeMemory(buffer);
        throw;
    }
    source.cancel();
    wipeMemory(buffer);
    // Reached only when the source has ended. Records written up to then stay in the file; just
    // the flush and the digest are withheld.
    if (written != m_format.size() || filled != 0) throw FormatError("Local file source shrank");
    auto flushed = flush();
    co_await flushed;
    co_return hexEncode(digest.finish());
}

namespace {

// Content from this size on is hashed on a thread of its own while its
// records are sealed and written: the digest is a pass as long as the
// sealing itself, and the two need nothing from each other. Below it a
// thread costs more than it saves.
constexpr std::size_t kParallelDigestBytes = std::size_t{1} << 20;

std::string hexDigestOf(ByteView content) {
    crypto::Sha256Stream digest;
    digest.update(content);
    return hexEncode(digest.finish());
}

}  // namespace

QCoro::Task<std::string> LocalFileRecords::writeAll(ByteView content) {
    auto self = shared_from_this();
    const auto size = static_cast<std::int64_t>(content.size());
    // Both checks come before any write. With the sizes equal, every piece cut in the loop below
    // lies inside the content.
    if (size > m_format.size()) throw FormatError("Local file source grew");
    if (size < m_format.size()) throw FormatError("Local file source shrank");
    // The future is joined before this frame goes, on every path out of it
    // (its destructor waits), so the content the thread reads outlives it.
    std::future<std::string> digest;
    // Content of exactly 1048576 bytes is hashed alongside the writing; one byte less is hashed
    // after the flush.
    if (content.size() >= kParallelDigestBytes) {
        digest = std::async(std::launch::async, [content] { return hexDigestOf(content); });
    }
    for (std::int64_t offset = 0; offset < size; offset += kRecordBytes) {
        const auto piece =
            content.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(width(offset / kRecordBytes)));
        auto wrote = write(offset, piece);
        co_await wrote;
    }
    auto flushed = flush();
    co_await flushed;
    // The future is valid only if the thread was started. get() waits for it and passes on an
    // exception it ended with.
    co_return digest.valid() ? digest.get() : hexDigestOf(content);
}

// Not a coroutine itself: queuePatch() copies the bytes during the call, so the caller's buffer
// need not outlive it.
QCoro::Task<void> LocalFileRecords::patch(std::int64_t offset, ByteView bytes) {
    return awaitResult(queuePatch(offset, bytes));
}

QCoro::Task<void> LocalFileRecords::flush() {
    // Always through the queue: one fsync site for every caller, and an
    // fsync costs far more than queueing it.
    auto queued = queueFlush();
    co_await queued;
}

QCoro::Task<std::string> LocalFileRecords::plaintextDigest() {
    // The stream holds its own reference to the object, so this frame needs none. Each record is
    // asked for separately, so the queue may run other operations between two of them.
    auto stream = readAll();
    crypto::Sha256Stream digest;
    while (auto chunk = co_await stream->next()) digest.update(*chunk);
    co_return hexEncode(digest.finish());
}

// Takes its turn in the queue, so the length it measures includes the writes asked for earlier.
QCoro::Task<std::int64_t> LocalFileRecords::logicalExtent() { return awaitResult(queueExtent()); }

// The closing state is set before this returns, whether or not the task is awaited; operations
// asked for afterwards are refused.
QCoro::Task<void> LocalFileRecords::close() { return awaitResult(queueClose()); }

}  // namespace ulvox

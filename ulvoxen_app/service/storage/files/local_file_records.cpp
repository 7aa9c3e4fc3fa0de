// Encrypted local file records: header, wrapped file key, sealed records,
// and the per-object queue that orders every operation.
#include "ulvoxen_app/service/storage/files/local_file_records.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/platform/app_log.h"

namespace ulvox {
namespace {

constexpr std::size_t kNonceBytes = crypto::kXNonceSize;
constexpr std::size_t kTagBytes = crypto::kTagSize;
constexpr std::size_t kFileKeyBytes = 32;
// The 8 magic bytes and the 8-byte plaintext size. This part stays readable without a key and is
// authenticated as associated data of the wrapped file key.
constexpr std::size_t kFixedHeaderBytes = 16;
constexpr std::array<std::uint8_t, 8> kMagic = {'U', 'L', 'X', 'F', 'I', 'L', 'E', 0x01};

// The domain labels end with one zero byte, which is part of the label.
ByteView keyDomain() {
    // The length 26 is given explicitly so that the view takes in the trailing zero byte; a view
    // built from the literal alone would stop before it. Existing files stop opening if this label
    // changes.
    static const Bytes domain = toBytes(std::string_view("ulvoxen/local-file/v1/key\0", 26));
    return domain;
}

ByteView recordDomain() {
    static const Bytes domain = toBytes(std::string_view("ulvoxen/local-file/v1/record\0", 29));
    return domain;
}

// Most significant byte first; readU64 relies on the same order. For 258 the last two bytes are 1
// and 2.
void appendU64(Bytes& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint64_t readU64(ByteView bytes) {
    std::uint64_t value = 0;
    for (std::size_t index = 0; index < 8; ++index) value = (value << 8) | bytes[index];
    return value;
}

// Reduces purpose and name to one digest that ties a file to its role and identity. The purpose
// may not contain a zero byte, so the first one in the joined text marks where the name starts:
// "ab" with "c" and "a" with "bc" give different digests.
Bytes bind(const std::string& purpose, const std::string& name) {
    if (purpose.empty() || purpose.find('\0') != std::string::npos || name.empty()) {
        throw ArgumentError("Invalid local file binding");
    }
    std::string joined = purpose;
    joined.push_back('\0');
    joined += name;
    return crypto::sha256(asBytes(joined));
}

// With the binding and fixed header as associated data, the wrapped key opens only under the same
// purpose, name and declared size. A file stored under another name, or with an altered size
// field, is refused.
Bytes keyAssociatedData(ByteView binding, ByteView header) { return concat({keyDomain(), binding, header}); }

Bytes fixedHeader(std::int64_t size) {
    Bytes header(kMagic.begin(), kMagic.end());
    appendU64(header, static_cast<std::uint64_t>(size));
    return header;
}

}  // namespace

// Hands out one record per next(), each read queued when it is asked for.
class LocalFileRecordStream final : public ByteStream {
public:
    explicit LocalFileRecordStream(std::shared_ptr<LocalFileRecords> records) : m_records(std::move(records)) {}

    QCoro::Task<std::optional<Bytes>> next() override {
        if (!m_records) co_return std::nullopt;
        // The local reference keeps the records alive across the await, even if cancel() drops the
        // member meanwhile.
        auto records = m_records;
        if (records->m_size == 0) {
            // No chunk, but the single empty record must still authenticate.
            m_records.reset();
            auto check = records->queueAuthenticate(0);
            co_await check;
            co_return std::nullopt;
        }
        // For a size of two records plus 5 bytes, the starts are 0, one record and two records;
        // the third chunk holds 5 bytes and the next call ends the stream.
        const auto start = m_index * LocalFileRecords::kRecordBytes;
        if (start >= records->m_size) {
            m_records.reset();
            co_return std::nullopt;
        }
        // Advanced before the read is awaited, so a call after a failed read moves on to the
        // following record instead of repeating it.
        ++m_index;
        auto chunk = records->queueRead(start, std::min(start + LocalFileRecords::kRecordBytes, records->m_size));
        co_return co_await chunk;
    }

    void cancel() override { m_records.reset(); }

private:
    std::shared_ptr<LocalFileRecords> m_records;
    std::int64_t m_index = 0;
};

std::int64_t LocalFileRecords::physicalBytesFor(std::int64_t size) {
    if (size < 0 || size > kMaxSize) throw FormatError("Local file size unsupported");
    // Rounds up to whole records, with at least one. A size of kRecordBytes + 1 needs two records
    // and so two overheads; a size of 0 still has one overhead for its empty record. The range
    // check above runs first, which keeps negative sizes out of the sum.
    const auto count = std::max<std::int64_t>(1, (size + kRecordBytes - 1) / kRecordBytes);
    return size + kHeaderBytes + kRecordOverhead * count;
}

LocalFileRecords::LocalFileRecords(Private, posix::File file, SecretBytes fileKey, Bytes binding, std::int64_t size,
                                   bool writablePartial)
    : m_file(std::move(file)),
      m_fileKey(std::move(fileKey)),
      m_binding(std::move(binding)),
      m_size(size),
      m_writablePartial(writablePartial) {}

LocalFileRecords::~LocalFileRecords() = default;

// Starts a new partial file: a random file key is wrapped under `key`, then the header is written
// and synchronised. For a non-empty size the records are still absent; write() or writeFrom() adds
// them. The result is writable, unlike a file reopened without writablePartial.
std::shared_ptr<LocalFileRecords> LocalFileRecords::create(const std::string& path, const std::string& purpose,
                                                           const std::string& name, std::int64_t size, ByteView key) {
    // Called for its range check alone, so an unsupported size fails before anything touches the
    // disk.
    physicalBytesFor(size);
    auto binding = bind(purpose, name);
    const auto header = fixedHeader(size);
    SecretBytes fileKey(kFileKeyBytes);
    crypto::randomFill(fileKey.span());
    const auto nonce = crypto::randomBytes(kNonceBytes);
    const auto box = crypto::xchachaEncrypt(key, nonce, fileKey.view(), keyAssociatedData(binding, header));

    bool created = false;
    try {
        // O_EXCL makes an existing entry an error. `created` is then still false, so the cleanup
        // below leaves that entry alone and deletes only a file this call made.
        auto file = posix::openFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        created = true;
        file.writeAt(concat({header, nonce, box}), 0);
        auto records = std::make_shared<LocalFileRecords>(Private{}, std::move(file), std::move(fileKey),
                                                          std::move(binding), size, true);
        // An empty file is complete from the start: its one empty record brings it to the length
        // open() expects, and readAll() authenticates that record.
        if (size == 0) records->writeRecord(0, {});
        records->m_file.sync();
        return records;
    } catch (...) {
        fileKey.wipe();
        if (created) {
            try {
                posix::removeFile(path);
            } catch (const std::exception& error) {
                // The failed deletion is only logged, so that the caller gets the original error.
                qCWarning(lcFileStorage) << "removing a failed local file failed:" << error.what();
            }
        }
        throw;
    }
}

// Checks run from cheap to costly: file type, magic, size, physical length, then the wrapped key.
// Content that does not fit ends in FormatError; an absent or non-regular path ends in StateError.
std::shared_ptr<LocalFileRecords> LocalFileRecords::open(const std::string& path, const std::string& purpose,
                                                         const std::string& name, ByteView key,
                                                         LocalFileOpenOptions options) {
    auto binding = bind(purpose, name);
    const auto status = posix::linkStatus(path);
    if (!status || !posix::isRegularFile(*status)) throw StateError("Local file unavailable");

    auto readOnly = posix::openFile(path, O_RDONLY | O_NOFOLLOW);
    Bytes head(static_cast<std::size_t>(kHeaderBytes));
    if (readOnly.readAt(head, 0) < head.size() || !std::equal(kMagic.begin(), kMagic.end(), head.begin())) {
        throw FormatError("Invalid local file header");
    }
    const ByteView headView(head);
    const auto stored = readU64(headView.subspan(8, 8));
    // A stored size above kMaxSize becomes -1, which physicalBytesFor() refuses on the next line.
    // This also keeps values beyond the signed range from wrapping in the cast.
    const auto size = stored > static_cast<std::uint64_t>(kMaxSize) ? -1 : static_cast<std::int64_t>(stored);
    const auto complete = physicalBytesFor(size);
    if (options.expectedSize && *options.expectedSize != size) throw FormatError("Invalid local file length");
    const auto length = readOnly.length();
    // A finished file must have exactly the length its size implies. A writable partial may be
    // shorter, down to the bare header, but not longer.
    if (length < kHeaderBytes || length > complete || (!options.writablePartial && length != complete)) {
        throw FormatError("Invalid local file length");
    }

    SecretBytes fileKey;
    try {
        auto opened = crypto::xchachaDecrypt(key, headView.subspan(kFixedHeaderBytes, kNonceBytes),
                                             headView.subspan(kFixedHeaderBytes + kNonceBytes),
                                             keyAssociatedData(binding, headView.first(kFixedHeaderBytes)));
        // SecretBytes is filled from the decrypted key and the plain buffer is wiped straight
        // away, so the key does not linger in ordinary memory.
        fileKey = SecretBytes(opened);
        wipeMemory(opened);
    } catch (const AuthenticationError&) {
        // A wrong key, another purpose or name and a damaged header all end here, and the caller
        // cannot tell them apart.
        throw FormatError("Local file authentication failed");
    }

    auto kept = std::move(readOnly);
    if (options.writablePartial) {
        // The path is opened a second time for writing and may by now lead to another file. Length
        // and full header are compared with what was checked above before the read-only handle is
        // given up.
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
    // Opening a finished file authenticates its last record, whose associated data carries the end
    // mark; the other records are checked when they are read. A partial file skips this because
    // its last record may not be written yet.
    if (!options.writablePartial) records->readRecord(records->recordCount() - 1);
    return records;
}

std::int64_t LocalFileRecords::recordCount() const {
    return std::max<std::int64_t>(1, (m_size + kRecordBytes - 1) / kRecordBytes);
}

// Plaintext bytes in a record: full width except for the last, which holds the rest, or 0 in an
// empty file. `index` must be below recordCount().
std::int64_t LocalFileRecords::width(std::int64_t index) const {
    return std::min(kRecordBytes, m_size - index * kRecordBytes);
}

// Ties a sealed record to its file, total size, offset, width and whether it is the last. A record
// copied to another position or file fails to authenticate. Example: with a size of two records
// plus 5 bytes, index 2 carries the offset of two records, width 5 and end mark 1.
Bytes LocalFileRecords::associatedData(std::int64_t index) const {
    Bytes data = concat({recordDomain(), m_binding});
    appendU64(data, static_cast<std::uint64_t>(m_size));
    appendU64(data, static_cast<std::uint64_t>(index * kRecordBytes));
    const auto recordWidth = static_cast<std::uint32_t>(width(index));
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(recordWidth >> shift));
    data.push_back(index == recordCount() - 1 ? 1 : 0);
    return data;
}

Bytes LocalFileRecords::readRecord(std::int64_t index) {
    Bytes sealed(static_cast<std::size_t>(width(index) + kRecordOverhead));
    if (m_file.readAt(sealed, kHeaderBytes + index * kRecordStride) < sealed.size()) {
        throw FormatError("Incomplete local file record");
    }
    const ByteView view(sealed);
    try {
        return crypto::xchachaDecrypt(m_fileKey.view(), view.first(kNonceBytes), view.subspan(kNonceBytes),
                                      associatedData(index));
    } catch (const AuthenticationError&) {
        throw FormatError("Local file authentication failed");
    }
}

void LocalFileRecords::writeRecord(std::int64_t index, ByteView plaintext) {
    // A fresh nonce for every write, because a patch seals the same record again under the same
    // file key, and a nonce must not repeat under one key. It is stored in front of the sealed
    // bytes, where readRecord() takes it from.
    const auto nonce = crypto::randomBytes(kNonceBytes);
    const auto sealed = crypto::xchachaEncrypt(m_fileKey.view(), nonce, plaintext, associatedData(index));
    m_file.writeAt(concat({nonce, sealed}), kHeaderBytes + index * kRecordStride);
}

// The range is at most one record long but may cross a boundary, so up to two records are
// decrypted. From 10 bytes before a boundary to 20 after it, the loop takes 10 bytes, then 20. An
// empty range returns no bytes and reads nothing.
Bytes LocalFileRecords::readRange(std::int64_t start, std::int64_t end) {
    if (start < 0 || start > end || end > m_size || end - start > kRecordBytes) {
        throw FormatError("Invalid local file range");
    }
    Bytes out(static_cast<std::size_t>(end - start));
    auto position = start;
    while (position < end) {
        const auto index = position / kRecordBytes;
        const auto record = readRecord(index);
        const auto within = position % kRecordBytes;
        const auto take = std::min(static_cast<std::int64_t>(record.size()) - within, end - position);
        std::memcpy(out.data() + (position - start), record.data() + within, static_cast<std::size_t>(take));
        position += take;
    }
    return out;
}

void LocalFileRecords::patchRange(std::int64_t offset, const Bytes& bytes) {
    const auto end = offset + static_cast<std::int64_t>(bytes.size());
    auto position = offset;
    while (position < end) {
        const auto index = position / kRecordBytes;
        // A record is sealed as a whole, so changing a few bytes means decrypting it, overlaying
        // them and sealing it again. The record must therefore already be written; a missing one
        // fails in readRecord().
        auto record = readRecord(index);
        const auto within = position % kRecordBytes;
        const auto take = std::min(static_cast<std::int64_t>(record.size()) - within, end - position);
        std::memcpy(record.data() + within, bytes.data() + (position - offset), static_cast<std::size_t>(take));
        writeRecord(index, record);
        position += take;
    }
}

std::int64_t LocalFileRecords::extentFromLength() const {
    const auto length = m_file.length();
    const auto complete = physicalBytesFor(m_size);
    if (length == complete) return m_size;
    // Counts whole records by file length alone. With two and a half strides after the header the
    // answer is two records of plaintext; the unfinished third is left out, so that writing can
    // resume at its start.
    if (length >= kHeaderBytes && length <= complete) return (length - kHeaderBytes) / kRecordStride * kRecordBytes;
    throw FormatError("Invalid local file extent");
}

namespace {

template <typename T>
QCoro::Task<T> awaitResult(SharedResult<T> result) {
    co_return co_await result;
}

}  // namespace

SharedResult<Bytes> LocalFileRecords::queueRead(std::int64_t start, std::int64_t end) {
    return run(
        [self = shared_from_this(), start, end]() -> QCoro::Task<Bytes> { co_return self->readRange(start, end); });
}

SharedResult<void> LocalFileRecords::queueAuthenticate(std::int64_t index) {
    return run([self = shared_from_this(), index]() -> QCoro::Task<void> {
        self->readRecord(index);
        co_return;
    });
}

SharedResult<void> LocalFileRecords::queueWrite(std::int64_t offset, ByteView bytes) {
    const auto index = offset >= 0 ? offset / kRecordBytes : -1;
    // A write replaces exactly one record: the offset must lie on a record boundary and the bytes
    // must fill that record's width. In a file of one record plus 5 bytes, the second write takes
    // exactly 5. Refusals arrive through the result, not as a throw from this call.
    if (!m_writablePartial || offset < 0 || offset % kRecordBytes != 0 || index >= recordCount() ||
        static_cast<std::int64_t>(bytes.size()) != width(index)) {
        return SharedResult<void>::failed(FormatError("Invalid local file record"));
    }
    // The bytes are copied into the job, since the caller's view may be gone by the time the queue
    // reaches it.
    return run([self = shared_from_this(), index, copy = Bytes(bytes.begin(), bytes.end())]() -> QCoro::Task<void> {
        self->writeRecord(index, copy);
        co_return;
    });
}

SharedResult<void> LocalFileRecords::queuePatch(std::int64_t offset, ByteView bytes) {
    if (!m_writablePartial) return SharedResult<void>::failed(StateError("Local file is read only"));
    const auto length = static_cast<std::int64_t>(bytes.size());
    if (offset < 0 || offset + length > m_size || length > kRecordBytes) {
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
        // The close job enters the queue before the queue is shut, so it runs behind the
        // operations already waiting. Repeated calls share the stored result.
        m_closing = m_queue.run([self = shared_from_this()]() -> QCoro::Task<void> {
            std::exception_ptr error;
            try {
                self->m_file.close();
            } catch (...) {
                error = std::current_exception();
            }
            // The key is wiped even when closing the file failed; the error is passed on only
            // afterwards.
            self->m_fileKey.wipe();
            if (error) std::rethrow_exception(error);
            co_return;
        });
        m_queue.close("Local file closed");
    }
    return *m_closing;
}

QCoro::Task<Bytes> LocalFileRecords::read(std::int64_t start, std::int64_t end) {
    return awaitResult(queueRead(start, end));
}

std::unique_ptr<ByteStream> LocalFileRecords::readAll() {
    return std::make_unique<LocalFileRecordStream>(shared_from_this());
}

QCoro::Task<void> LocalFileRecords::write(std::int64_t offset, ByteView bytes) {
    return awaitResult(queueWrite(offset, bytes));
}

// Regroups chunks of any length into exact records, queues each one and flushes at the end. The
// total must equal the declared size. `source` is held by reference and must live until the task
// ends; it is cancelled on success and on failure.
QCoro::Task<void> LocalFileRecords::writeFrom(ByteStream& source) {
    auto self = shared_from_this();
    std::int64_t written = 0;
    Bytes buffer(static_cast<std::size_t>(width(0)));
    std::size_t filled = 0;
    try {
        while (auto chunk = co_await source.next()) {
            // Counts both written and buffered bytes. With 100 declared and 60 taken so far, a
            // chunk of 41 is refused because 40 remain. This also guarantees that the loop below
            // is not entered once the file is full and the buffer empty.
            if (static_cast<std::int64_t>(chunk->size()) > m_size - written - static_cast<std::int64_t>(filled)) {
                wipeMemory(*chunk);
                throw FormatError("Local file source grew");
            }
            std::size_t used = 0;
            while (used < chunk->size()) {
                const auto take = std::min(chunk->size() - used, buffer.size() - filled);
                std::memcpy(buffer.data() + filled, chunk->data() + used, take);
                filled += take;
                used += take;
                if (filled < buffer.size()) continue;
                std::exception_ptr error;
                try {
                    auto wrote = queueWrite(written, buffer);
                    co_await wrote;
                } catch (...) {
                    // The error is held back so that the plaintext buffer is wiped whether or not
                    // the write succeeded.
                    error = std::current_exception();
                }
                wipeMemory(buffer);
                if (error) std::rethrow_exception(error);
                written += static_cast<std::int64_t>(buffer.size());
                filled = 0;
                // The next buffer has the next record's width, so the shorter last record is
                // queued as soon as it is full. After the last one the buffer is empty.
                buffer.assign(written < m_size ? static_cast<std::size_t>(width(written / kRecordBytes)) : 0, 0);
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
    // A source that ends early leaves its last incomplete buffer unwritten; records already
    // written stay in the file, and no flush is made.
    if (written != m_size) throw FormatError("Local file source shrank");
    auto flushed = queueFlush();
    co_await flushed;
}

QCoro::Task<void> LocalFileRecords::patch(std::int64_t offset, ByteView bytes) {
    return awaitResult(queuePatch(offset, bytes));
}

QCoro::Task<void> LocalFileRecords::flush() { return awaitResult(queueFlush()); }

// SHA-256 of the plaintext in hexadecimal, taken chunk by chunk so the whole file is not held in
// memory. Each chunk is queued on its own, so a patch queued meanwhile can fall between two of
// them.
QCoro::Task<std::string> LocalFileRecords::plaintextDigest() {
    auto stream = readAll();
    crypto::Sha256Stream digest;
    while (auto chunk = co_await stream->next()) digest.update(*chunk);
    co_return hexEncode(digest.finish());
}

QCoro::Task<std::int64_t> LocalFileRecords::logicalExtent() { return awaitResult(queueExtent()); }

QCoro::Task<void> LocalFileRecords::close() { return awaitResult(queueClose()); }

}  // namespace ulvox

// The encrypted partial file: segment writes, the digest of the complete
// content, and publication through the finish callback.
#include "ulvoxen_app/files/attachments/encrypted_partial.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

constexpr std::int64_t kPartialSegment = 16384;

}  // namespace

EncryptedPartial::EncryptedPartial(std::shared_ptr<LocalFileRecords> record, bool finished, Finish finish)
    : m_record(std::move(record)),
      m_finished(finished),
      m_finish(std::move(finish)),
      m_running(std::make_unique<crypto::Sha256Stream>()) {}

QCoro::Task<void> EncryptedPartial::write(std::int64_t offset, Bytes bytes) {
    const auto length = static_cast<std::int64_t>(bytes.size());
    if (m_finished || bytes.empty() || !rangeWithin(offset, length, m_record->size()) ||
        offset % kPartialSegment != 0) {
        throw FormatError("Invalid attachment write");
    }
    m_digest.reset();
    const ByteView view(bytes);
    for (std::int64_t done = 0; done < length; done += kPartialSegment) {
        const auto slice =
            view.subspan(static_cast<std::size_t>(done), static_cast<std::size_t>(std::min(kPartialSegment, length - done)));
        co_await m_record->write(offset + done, slice);
    }
    if (offset == m_digestedUpTo) {
        m_running->update(bytes);
        m_digestedUpTo += length;
    } else if (offset < m_digestedUpTo) {
        // Content already taken was written again: start the digest over.
        m_running = std::make_unique<crypto::Sha256Stream>();
        m_digestedUpTo = 0;
    }
}

QCoro::Task<std::string> EncryptedPartial::contentDigest() {
    // An empty file has no content to take, but its one record must still authenticate.
    if (m_record->size() == 0) co_return co_await m_record->plaintextDigest();
    auto running = std::exchange(m_running, std::make_unique<crypto::Sha256Stream>());
    const auto size = m_record->size();
    for (auto position = std::exchange(m_digestedUpTo, 0); position < size; position += kPartialSegment) {
        const auto piece = co_await m_record->read(position, std::min(position + kPartialSegment, size));
        running->update(piece);
    }
    co_return hexEncode(running->finish());
}

QCoro::Task<void> EncryptedPartial::flush() {
    if (m_finished) co_return;
    co_await m_record->flush();
}

std::unique_ptr<ByteStream> EncryptedPartial::read() { return m_record->readAll(); }

QCoro::Task<std::int64_t> EncryptedPartial::length() { return m_record->logicalExtent(); }

QCoro::Task<bool> EncryptedPartial::authenticates(FileChunkInventory inventory) {
    const auto size = m_record->size();
    if (inventory.fileSize() != size) co_return false;
    // The blocks are those of the disk transfer this partial is written
    // for; an inventory kept in other units names only the blocks that
    // start on one of its own units.
    const FileTransferLayout layout(size);
    for (std::int64_t start = 0; start < size; start += layout.blockSize()) {
        if (start % inventory.blockBytes() != 0 || !inventory.contains(start)) continue;
        const auto end = start + layout.lengthAt(start);
        for (const auto segment : layout.segmentsIn(start)) {
            try {
                auto reading = m_record->read(segment, std::min(segment + kPartialSegment, end));
                co_await reading;
            } catch (const FormatError&) {
                co_return false;
            }
        }
    }
    co_return true;
}

QCoro::Task<std::string> EncryptedPartial::digest(std::int64_t size) {
    if (size != m_record->size()) throw FormatError("Incomplete disk attachment");
    const auto extent = co_await m_record->logicalExtent();
    if (extent != size) throw FormatError("Incomplete disk attachment");
    if (!m_digest) m_digest = co_await contentDigest();
    // A copy: QCoro 0.8 moves from a non-const lvalue given to co_return.
    co_return std::string(*m_digest);
}

QCoro::Task<std::string> EncryptedPartial::finish(std::int64_t size, std::string digest) {
    if (size != m_record->size()) throw FormatError("Corrupted disk attachment");
    // Through digest(): a partial with records still missing is incomplete,
    // not a record that failed.
    if (!m_digest) {
        auto digesting = this->digest(size);
        co_await digesting;
    }
    if (*m_digest != digest) throw FormatError("Corrupted disk attachment");
    co_await m_record->close();
    co_return co_await m_finish(size, std::move(digest));
}

QCoro::Task<void> EncryptedPartial::close() { return m_record->close(); }

}  // namespace ulvox

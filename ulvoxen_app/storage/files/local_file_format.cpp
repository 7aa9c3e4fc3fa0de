// The layout of encrypted local files: header, wrapped file key, records.
#include "ulvoxen_app/storage/files/local_file_format.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

// Lays out an encrypted local file and seals and opens its parts, working only on bytes and
// lengths handed in. The header carries the size and the wrapped file key; readSize() and
// openFileKey() recover them, and a LocalFileFormat built from the binding and that size then
// handles the records. Sizes pass through physicalBytesFor(), which holds the one range check, so
// the later arithmetic stays within bounds. The binding and size enter the authenticated data of
// the key and of each record, so sealing and opening must use identical values.
constexpr std::size_t kFormatNonceBytes = crypto::kXNonceSize;
constexpr std::size_t kFormatFixedHeaderBytes = 16;
constexpr std::array<std::uint8_t, 8> kFormatMagic = {'U', 'L', 'X', 'F', 'I', 'L', 'E', 0x01};

// The domain labels end with one zero byte, which is part of the label.
ByteView formatKeyDomain() {
    // The explicit length keeps the closing zero byte, which a plain C string conversion would
    // drop. The static buffer keeps the returned view valid.
    static const Bytes domain = toBytes(std::string_view("ulvoxen/local-file/v1/key\0", 26));
    return domain;
}

ByteView formatRecordDomain() {
    static const Bytes domain = toBytes(std::string_view("ulvoxen/local-file/v1/record\0", 29));
    return domain;
}

void formatAppendU64(Bytes& out, std::uint64_t value) {
    // Most significant byte first: 16385 ends in the bytes 0x40 0x01. formatReadU64 relies on this
    // order.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint64_t formatReadU64(ByteView bytes) {
    std::uint64_t value = 0;
    // Reads eight bytes without a length check, so the caller must supply at least that many.
    for (std::size_t index = 0; index < 8; ++index) value = (value << 8) | bytes[index];
    return value;
}

Bytes formatKeyAssociatedData(ByteView binding, ByteView fixedHeader) {
    return concat({formatKeyDomain(), binding, fixedHeader});
}

}  // namespace

std::int64_t LocalFileFormat::physicalBytesFor(std::int64_t size) {
    if (size < 0 || size > kMaxSize) throw FormatError("Local file size unsupported");
    // Rounds up to whole records, with one record even for an empty file, so that its emptiness is
    // authenticated too. Size 0 gives 88 + 40 = 128 bytes; size 20000 takes two records and gives
    // 20168.
    const auto count = std::max<std::int64_t>(1, (size + kRecordBytes - 1) / kRecordBytes);
    return size + kHeaderBytes + kRecordOverhead * count;
}

Bytes LocalFileFormat::bind(const std::string& purpose, const std::string& name) {
    // The zero byte separates purpose from name, so a purpose must not contain one. Otherwise two
    // different pairs could join to the same bytes and share a binding.
    if (purpose.empty() || purpose.find('\0') != std::string::npos || name.empty()) {
        throw ArgumentError("Invalid local file binding");
    }
    std::string joined = purpose;
    joined.push_back('\0');
    joined += name;
    return crypto::sha256(asBytes(joined));
}

Bytes LocalFileFormat::sealHeader(ByteView binding, std::int64_t size, const SecretBytes& fileKey, ByteView key) {
    // Called only for its range check, before anything is sealed.
    physicalBytesFor(size);
    Bytes fixed(kFormatMagic.begin(), kFormatMagic.end());
    formatAppendU64(fixed, static_cast<std::uint64_t>(size));
    const auto nonce = crypto::randomBytes(kFormatNonceBytes);
    // The magic and size stay readable but are authenticated with the wrapped key, so a changed
    // size makes openFileKey() fail.
    const auto box = crypto::xchachaEncrypt(key, nonce, fileKey.view(), formatKeyAssociatedData(binding, fixed));
    return concat({fixed, nonce, box});
}

std::int64_t LocalFileFormat::readSize(ByteView header) {
    if (header.size() < static_cast<std::size_t>(kHeaderBytes) ||
        !std::equal(kFormatMagic.begin(), kFormatMagic.end(), header.begin())) {
        throw FormatError("Invalid local file header");
    }
    const auto stored = formatReadU64(header.subspan(8, 8));
    // A stored value above the limit becomes -1, which physicalBytesFor() rejects, so no huge
    // unsigned value is cast to a signed one.
    const auto size = stored > static_cast<std::uint64_t>(kMaxSize) ? -1 : static_cast<std::int64_t>(stored);
    physicalBytesFor(size);
    return size;
}

void LocalFileFormat::checkLength(std::int64_t size, std::int64_t length, bool partial) {
    const auto complete = physicalBytesFor(size);
    // A partial file may end anywhere from the header's end to the full length, even inside a
    // record.
    if (length < kHeaderBytes || length > complete || (!partial && length != complete)) {
        throw FormatError("Invalid local file length");
    }
}

SecretBytes LocalFileFormat::openFileKey(ByteView header, ByteView binding, ByteView key) {
    // Besides checking magic and size, this guarantees the 88 header bytes that the fixed subspans
    // below reach into.
    readSize(header);
    try {
        auto fileKey = crypto::xchachaDecryptSecret(
            key, header.subspan(kFormatFixedHeaderBytes, kFormatNonceBytes),
            header.subspan(kFormatFixedHeaderBytes + kFormatNonceBytes, kFileKeyBytes + crypto::kTagSize),
            formatKeyAssociatedData(binding, header.first(kFormatFixedHeaderBytes)));
        if (fileKey.size() != kFileKeyBytes) throw FormatError("Local file authentication failed");
        return fileKey;
    } catch (const AuthenticationError&) {
        throw FormatError("Local file authentication failed");
    }
}

LocalFileFormat::LocalFileFormat(Bytes binding, std::int64_t size) : m_binding(std::move(binding)), m_size(size) {
    physicalBytesFor(size);
}

std::int64_t LocalFileFormat::recordCount() const {
    // Must round exactly as physicalBytesFor() does, or the record positions and the file length
    // would disagree.
    return std::max<std::int64_t>(1, (m_size + kRecordBytes - 1) / kRecordBytes);
}

void LocalFileFormat::requireRecord(std::int64_t index) const {
    if (index < 0 || index >= recordCount()) throw ArgumentError("Invalid local file record");
}

std::int64_t LocalFileFormat::width(std::int64_t index) const {
    requireRecord(index);
    // For size 20000, record 0 is 16384 wide and record 1 is 3616.
    return std::min(kRecordBytes, m_size - index * kRecordBytes);
}

std::int64_t LocalFileFormat::recordStart(std::int64_t index) const {
    requireRecord(index);
    // Every record before the last is full, so a fixed stride finds each start: record 1 begins at
    // 88 + 16424 = 16512.
    return kHeaderBytes + index * kRecordStride;
}

std::int64_t LocalFileFormat::sealedWidth(std::int64_t index) const { return width(index) + kRecordOverhead; }

// Ties a record to its place, so it cannot be moved, swapped or cut off unnoticed. For size 20000
// and index 1, the label and binding are followed by size 20000, offset 16384, width 3616 and the
// last-record flag 1. Changing the order or a field's width makes existing files unreadable.
Bytes LocalFileFormat::associatedData(std::int64_t index) const {
    Bytes data = concat({formatRecordDomain(), m_binding});
    formatAppendU64(data, static_cast<std::uint64_t>(m_size));
    formatAppendU64(data, static_cast<std::uint64_t>(index * kRecordBytes));
    const auto recordWidth = static_cast<std::uint32_t>(width(index));
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(recordWidth >> shift));
    data.push_back(index == recordCount() - 1 ? 1 : 0);
    return data;
}

Bytes LocalFileFormat::sealRecord(const SecretBytes& fileKey, std::int64_t index, ByteView plaintext) const {
    Bytes sealed(static_cast<std::size_t>(sealedWidth(index)));
    sealRecordInto(fileKey, index, plaintext, sealed);
    return sealed;
}

void LocalFileFormat::sealRecordInto(const SecretBytes& fileKey, std::int64_t index, ByteView plaintext,
                                     std::span<std::uint8_t> out) const {
    if (static_cast<std::int64_t>(plaintext.size()) != width(index) ||
        static_cast<std::int64_t>(out.size()) != sealedWidth(index)) {
        throw ArgumentError("Invalid local file record");
    }
    // This is a view into out, so filling it also stores the nonce in front of the sealed bytes.
    // Each sealing draws a new one, also when the same record is written again under the same file
    // key.
    const auto nonce = out.first(kFormatNonceBytes);
    crypto::randomFill(nonce);
    crypto::xchachaEncryptInto(out.subspan(kFormatNonceBytes), fileKey.view(), nonce, plaintext,
                               associatedData(index));
}

Bytes LocalFileFormat::openRecord(const SecretBytes& fileKey, std::int64_t index, ByteView sealed) const {
    Bytes plaintext(static_cast<std::size_t>(width(index)));
    openRecordInto(fileKey, index, sealed, plaintext);
    return plaintext;
}

void LocalFileFormat::openRecordInto(const SecretBytes& fileKey, std::int64_t index, ByteView sealed,
                                     std::span<std::uint8_t> out) const {
    if (static_cast<std::int64_t>(sealed.size()) < sealedWidth(index)) {
        throw FormatError("Incomplete local file record");
    }
    if (static_cast<std::int64_t>(out.size()) != width(index)) throw ArgumentError("Invalid local file record");
    // Longer input is accepted and cut to the record's own width, so a caller may pass a buffer
    // that reads past a short last record.
    const auto record = sealed.first(static_cast<std::size_t>(sealedWidth(index)));
    try {
        crypto::xchachaDecryptInto(out, fileKey.view(), record.first(kFormatNonceBytes),
                                   record.subspan(kFormatNonceBytes), associatedData(index));
    } catch (const AuthenticationError&) {
        throw FormatError("Local file authentication failed");
    }
}

std::int64_t LocalFileFormat::extentFromLength(std::int64_t length) const {
    const auto complete = physicalBytesFor(m_size);
    // The complete length is handled first because the division below counts only full strides and
    // would miss a short last record. For size 20000, length 20168 gives 20000, while 20167 gives
    // 16384.
    if (length == complete) return m_size;
    if (length >= kHeaderBytes && length <= complete) return (length - kHeaderBytes) / kRecordStride * kRecordBytes;
    throw FormatError("Invalid local file extent");
}

bool LocalFileFormat::readable(std::int64_t start, std::int64_t end) const {
    // The order of the checks matters: with start at least 0 and not above end, the subtraction
    // cannot overflow. The range need not align with a record, so it may touch two neighbouring
    // ones.
    return start >= 0 && start <= end && rangeWithin(start, end - start, m_size) && end - start <= kRecordBytes;
}

bool LocalFileFormat::patchable(std::int64_t offset, std::int64_t length) const {
    return rangeWithin(offset, length, m_size) && length <= kRecordBytes;
}

}  // namespace ulvox

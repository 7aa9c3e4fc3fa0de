// LocalFileFormat: the layout and sealing of an encrypted local file, with
// no I/O. The file starts with a 16-byte header ("ULXFILE" 0x01 and the
// logical size), then the file's own random key wrapped under the caller's
// key (XChaCha20-Poly1305), then records of at most 16384 plaintext bytes,
// each sealed on its own under the file key and bound to the file's purpose
// and name, its logical size, its offset and whether it is the last.
//
// LocalFileRecords does the reading and writing; this type decides what the
// bytes it reads mean, so that a crafted file can be fuzzed without a disk,
// an event loop or Qt. Every range is checked without an addition that could
// overflow.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class LocalFileFormat {
public:
    static constexpr std::int64_t kRecordBytes = 16384;
    static constexpr std::int64_t kRecordOverhead = 40;
    static constexpr std::int64_t kRecordStride = kRecordBytes + kRecordOverhead;
    static constexpr std::int64_t kHeaderBytes = 88;
    static constexpr std::int64_t kMaxSize = 2'000'000'000;
    static constexpr std::size_t kFileKeyBytes = 32;

    // The complete file length for a logical size. FormatError "Local file
    // size unsupported" outside 0 to 2000000000.
    static std::int64_t physicalBytesFor(std::int64_t size);

    // The SHA-256 a file's key and records are bound to. ArgumentError
    // "Invalid local file binding" without a purpose or a name, or for a
    // purpose holding a zero byte.
    static Bytes bind(const std::string& purpose, const std::string& name);

    // A new file's 88-byte header, with `fileKey` wrapped under `key`.
    static Bytes sealHeader(ByteView binding, std::int64_t size, const SecretBytes& fileKey, ByteView key);
    // The logical size a header states. FormatError "Invalid local file
    // header" for fewer than 88 bytes or another magic, "Local file size
    // unsupported" for a size beyond 2000000000.
    static std::int64_t readSize(ByteView header);
    // FormatError "Invalid local file length" unless `length` is the whole
    // file of `size`, or (for a partial file) its header and some records.
    static void checkLength(std::int64_t size, std::int64_t length, bool partial);
    // The file key from a header. FormatError "Local file authentication
    // failed" for another key, binding or header.
    static SecretBytes openFileKey(ByteView header, ByteView binding, ByteView key);

    // The records of one file. FormatError as physicalBytesFor.
    LocalFileFormat(Bytes binding, std::int64_t size);

    std::int64_t size() const { return m_size; }
    std::int64_t recordCount() const;
    // Plaintext bytes of record `index` (0 only for the single record of an
    // empty file).
    std::int64_t width(std::int64_t index) const;
    // Where record `index` starts in the file, and its sealed length.
    std::int64_t recordStart(std::int64_t index) const;
    std::int64_t sealedWidth(std::int64_t index) const;

    // Nonce and sealed plaintext of record `index`. ArgumentError "Invalid
    // local file record" for an index past the last or a plaintext of
    // another width.
    Bytes sealRecord(const SecretBytes& fileKey, std::int64_t index, ByteView plaintext) const;
    // The same into out, which must hold sealedWidth(index) bytes; the
    // plaintext must not overlap it.
    void sealRecordInto(const SecretBytes& fileKey, std::int64_t index, ByteView plaintext,
                        std::span<std::uint8_t> out) const;
    // The plaintext of record `index` from the bytes read at recordStart().
    // FormatError "Incomplete local file record" for fewer than sealedWidth()
    // bytes, "Local file authentication failed" for any altered, moved or
    // foreign record; ArgumentError "Invalid local file record" for an index
    // past the last.
    Bytes openRecord(const SecretBytes& fileKey, std::int64_t index, ByteView sealed) const;
    // The same into out, which must hold width(index) bytes (wiped when the
    // record fails to authenticate).
    void openRecordInto(const SecretBytes& fileKey, std::int64_t index, ByteView sealed,
                        std::span<std::uint8_t> out) const;

    // The plaintext held by complete records of a file `length` bytes long.
    // FormatError "Invalid local file extent" for a length the file cannot have.
    std::int64_t extentFromLength(std::int64_t length) const;

    // The ranges a reader and a patch may ask for: within the file, and at
    // most one record wide.
    bool readable(std::int64_t start, std::int64_t end) const;
    bool patchable(std::int64_t offset, std::int64_t length) const;

private:
    void requireRecord(std::int64_t index) const;
    Bytes associatedData(std::int64_t index) const;

    Bytes m_binding;
    std::int64_t m_size;
};

}  // namespace ulvox

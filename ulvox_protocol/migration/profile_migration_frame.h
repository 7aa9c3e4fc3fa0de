// The six frames of a profile transfer, each the canonical CBOR of a list
// whose first item is its kind: the offer, a segment of a record, a segment
// of a record's attachment, the prepared frame that seals the records, and
// the retirement and proof of the move, which carry the binding and the
// activation. Every constructor checks its fields; the reader refuses any
// other shape with "Invalid profile transfer frame".
#pragma once

#include <cstdint>
#include <type_traits>
#include <variant>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/migration/profile_migration_binding.h"

namespace ulvox {

// The code the wire and the manifest carry is the position.
enum class ProfileMigrationRecordType : std::uint8_t { profile = 0, contact = 1, message = 2 };

struct ProfileMigrationLimits {
    static constexpr std::size_t kTransferIdBytes = 18;
    static constexpr std::size_t kFingerprintBytes = 32;
    static constexpr std::size_t kDigestBytes = 32;
    static constexpr std::size_t kSegmentBytes = 16384;
    static constexpr std::int64_t kRecordBytes = 65535;
    static constexpr std::int64_t kFileBytes = 2000000000;
};

inline constexpr const char* kInvalidProfileTransferFrame = "Invalid profile transfer frame";
inline constexpr const char* kInvalidProfileTransferLength = "Invalid profile transfer length";
inline constexpr const char* kInvalidProfileTransferSegment = "Invalid profile transfer segment";
inline constexpr const char* kInvalidProfileTransferRecordPart = "Invalid profile transfer record part";
inline constexpr const char* kInvalidProfileTransferFilePart = "Invalid profile transfer file part";
inline constexpr const char* kInvalidProfileTransferEntryCount = "Invalid profile transfer entry count";

class ProfileMigrationOffer {
public:
    static ProfileMigrationOffer create(Bytes transferId, Bytes accountFingerprint);
    Bytes encode() const;
    const Bytes& transferId() const { return m_transferId; }
    const Bytes& accountFingerprint() const { return m_accountFingerprint; }
    bool operator==(const ProfileMigrationOffer&) const = default;

private:
    ProfileMigrationOffer() = default;
    Bytes m_transferId;
    Bytes m_accountFingerprint;
};

class ProfileMigrationRecordPart {
public:
    // `total` is the record's length; the segment is the part of it that
    // starts at `offset`, as long as the record allows (16384 at most).
    static ProfileMigrationRecordPart create(Bytes transferId, std::int64_t index, ProfileMigrationRecordType type,
                                             std::int64_t total, std::int64_t offset, Bytes bytes);
    Bytes encode() const;
    const Bytes& transferId() const { return m_transferId; }
    std::int64_t index() const { return m_index; }
    ProfileMigrationRecordType type() const { return m_type; }
    std::int64_t total() const { return m_total; }
    std::int64_t offset() const { return m_offset; }
    const Bytes& bytes() const { return m_bytes; }
    bool operator==(const ProfileMigrationRecordPart&) const = default;

private:
    ProfileMigrationRecordPart() = default;
    Bytes m_transferId;
    std::int64_t m_index = 0;
    ProfileMigrationRecordType m_type = ProfileMigrationRecordType::profile;
    std::int64_t m_total = 0;
    std::int64_t m_offset = 0;
    Bytes m_bytes;
};

class ProfileMigrationFilePart {
public:
    // The attachment of record `index` (1 or more) from `offset` on.
    static ProfileMigrationFilePart create(Bytes transferId, std::int64_t index, std::int64_t offset, Bytes bytes);
    Bytes encode() const;
    const Bytes& transferId() const { return m_transferId; }
    std::int64_t index() const { return m_index; }
    std::int64_t offset() const { return m_offset; }
    const Bytes& bytes() const { return m_bytes; }
    bool operator==(const ProfileMigrationFilePart&) const = default;

private:
    ProfileMigrationFilePart() = default;
    Bytes m_transferId;
    std::int64_t m_index = 0;
    std::int64_t m_offset = 0;
    Bytes m_bytes;
};

class ProfileMigrationPrepared {
public:
    static ProfileMigrationPrepared create(Bytes transferId, std::int64_t entries, Bytes digest);
    Bytes encode() const;
    const Bytes& transferId() const { return m_transferId; }
    std::int64_t entries() const { return m_entries; }
    const Bytes& digest() const { return m_digest; }
    bool operator==(const ProfileMigrationPrepared&) const = default;

private:
    ProfileMigrationPrepared() = default;
    Bytes m_transferId;
    std::int64_t m_entries = 0;
    Bytes m_digest;
};

class ProfileMigrationRetirement {
public:
    explicit ProfileMigrationRetirement(ProfileMigrationBinding binding) : m_binding(std::move(binding)) {}
    Bytes encode() const;
    const Bytes& transferId() const { return m_binding.transferId(); }
    const ProfileMigrationBinding& binding() const { return m_binding; }
    bool operator==(const ProfileMigrationRetirement&) const = default;

private:
    ProfileMigrationBinding m_binding;
};

class ProfileMigrationProof {
public:
    explicit ProfileMigrationProof(ProfileMigrationActivation activation) : m_activation(std::move(activation)) {}
    Bytes encode() const;
    const Bytes& transferId() const { return m_activation.binding().transferId(); }
    const ProfileMigrationActivation& activation() const { return m_activation; }
    bool operator==(const ProfileMigrationProof&) const = default;

private:
    ProfileMigrationActivation m_activation;
};

// One frame of any kind; the alternative's index is the frame kind.
class ProfileMigrationFrame {
public:
    using Alternative = std::variant<ProfileMigrationOffer, ProfileMigrationRecordPart, ProfileMigrationFilePart,
                                     ProfileMigrationPrepared, ProfileMigrationRetirement, ProfileMigrationProof>;

    template <typename Frame>
        requires(!std::is_same_v<std::decay_t<Frame>, ProfileMigrationFrame> &&
                 std::is_constructible_v<Alternative, Frame>)
    ProfileMigrationFrame(Frame frame) : m_frame(std::move(frame)) {}

    // The canonical CBOR reader's errors, kInvalidProfileTransferFrame for
    // a value of no frame's shape, then the frame's own checks.
    static ProfileMigrationFrame decode(ByteView bytes);
    Bytes encode() const;

    int kind() const { return static_cast<int>(m_frame.index()); }
    const Bytes& transferId() const;
    const Alternative& value() const { return m_frame; }
    template <typename Frame>
    const Frame* get() const {
        return std::get_if<Frame>(&m_frame);
    }
    bool operator==(const ProfileMigrationFrame&) const = default;

private:
    Alternative m_frame;
};

}  // namespace ulvox

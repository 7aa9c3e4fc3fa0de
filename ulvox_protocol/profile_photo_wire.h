// The profile-photo wire: the descriptor of a photo (its size and the
// SHA-256 of the whole and of each 6144-byte block), and the control in
// which a device asks a peer for its photo and receives it block by block.
//
// A control's payload is [1, method index, request id, body]. The requester
// sends `query` (which photo do you offer under this id?) and `request` (send
// me these blocks); the server answers with `offer`, `block` or `absent`.
// The same payload travels in a contact's session, inside a wave-photo
// control, and wrapped for strangers. Readers give nothing for a payload of
// the wrong shape and throw FormatError with a fixed text for a field of the
// right shape that is out of range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// The wire carries the index.
enum class ProfilePhotoMethod { query = 0, offer = 1, request = 2, block = 3, absent = 4 };

class ProfilePhotoDescriptor {
public:
    static constexpr std::int64_t kBlockBytes = 6144;
    static constexpr std::int64_t kMaxSize = 262144;

    // FormatError "Invalid profile photo size" outside 1 to kMaxSize bytes.
    static ProfilePhotoDescriptor fromBytes(ByteView photo);
    // Nothing unless the value is [integer, text, list]; FormatError "Invalid
    // profile photo size" or "Invalid profile photo hashes" for a field out
    // of range.
    static std::optional<ProfilePhotoDescriptor> read(const Value& value);

    // [size, digest, block digests].
    Value toPayload() const;
    // The block at offset has exactly this content; false, never an error,
    // for anything else.
    bool matchesBlock(std::int64_t offset, ByteView bytes) const;

    std::int64_t size() const { return m_size; }
    const std::string& digest() const { return m_digest; }
    const std::vector<std::string>& blockDigests() const { return m_blockDigests; }

    bool operator==(const ProfilePhotoDescriptor&) const = default;

private:
    ProfilePhotoDescriptor(std::int64_t size, std::string digest, std::vector<std::string> blockDigests);

    std::int64_t m_size;
    std::string m_digest;
    std::vector<std::string> m_blockDigests;
};

// A decoded control; the fields beyond method and id belong to one method.
struct ReceivedProfilePhotoControl {
    ProfilePhotoMethod method = ProfilePhotoMethod::query;
    std::string id;
    // offer
    std::optional<ProfilePhotoDescriptor> descriptor;
    // request: the set blocks are the ones asked for.
    std::optional<FileChunkInventory> wanted;
    // block
    std::string blockDigest;
    std::int64_t blockOffset = 0;
    Bytes blockBytes;

    bool operator==(const ReceivedProfilePhotoControl&) const = default;
};

class ProfilePhotoControl {
public:
    static constexpr std::int64_t kFormatVersion = 1;
    static constexpr std::size_t kMinPayloadItems = 4;
    static constexpr std::size_t kMaxPayloadItems = 256;
    static constexpr std::size_t kMaxFrameBytes = 65536;
    static constexpr std::int64_t kMaxWindowBlocks = 8;

    // FormatError "Invalid inventory ID" unless id is a 24-character
    // base64url inventory id. The body is not checked here: the builders
    // below check theirs.
    ProfilePhotoControl(ProfilePhotoMethod method, std::string id, std::optional<Value::List> body);

    static ProfilePhotoControl query(std::string id);
    static ProfilePhotoControl absent(std::string id);
    static ProfilePhotoControl offer(std::string id, const ProfilePhotoDescriptor& descriptor);
    // FormatError "Invalid profile photo size" or "Invalid profile photo
    // window" unless the inventory asks for 1 to 8 blocks of a photo.
    static ProfilePhotoControl request(std::string id, const FileChunkInventory& wanted);
    // FormatError "Invalid profile photo block" unless the digest is a
    // SHA-256 in hex, the offset a block boundary below kMaxSize and the
    // block 1 to 6144 bytes.
    static ProfilePhotoControl block(std::string id, std::string digest, std::int64_t offset, Bytes bytes);

    ProfilePhotoMethod method() const { return m_method; }
    const std::string& id() const { return m_id; }
    const std::optional<Value::List>& body() const { return m_body; }

    // [1, method index, id, body or null].
    Value toPayload() const;
    // An application frame {"type": "profilePhoto", "payload"}; FormatError
    // "Oversized profile photo control" above kMaxFrameBytes.
    Bytes encode() const;

    // See the header comment: nothing for a wrong shape, FormatError for a
    // field out of range (including "Invalid inventory ID" and the chunk
    // inventory's own errors).
    static std::optional<ReceivedProfilePhotoControl> readPayload(const Value& value);

private:
    ProfilePhotoMethod m_method;
    std::string m_id;
    std::optional<Value::List> m_body;
};

// A photo control for a stranger, as plain mesh data: {"type":
// "profilePublic", "payload": [1, 2, id, the inner control's payload]}. The
// kind 2 tells it from the public social-profile controls of the same type.
class PublicProfilePhotoControl {
public:
    static constexpr std::int64_t kPublicPhotoKind = 2;

    explicit PublicProfilePhotoControl(ProfilePhotoControl control) : m_control(std::move(control)) {}

    const ProfilePhotoControl& control() const { return m_control; }
    const std::string& id() const { return m_control.id(); }

    Value toPayload() const;
    // FormatError "Oversized public profile photo control" above
    // ProfilePhotoControl::kMaxFrameBytes.
    Bytes encode() const;

    // Nothing for a frame of another type or shape, or whose inner id is not
    // the outer one; FormatError "Oversized public profile photo control"
    // for an application frame above the limit, and the inner reader's
    // errors for an inner control with a field out of range.
    static std::optional<ReceivedProfilePhotoControl> decode(ByteView bytes);

private:
    ProfilePhotoControl m_control;
};

}  // namespace ulvox

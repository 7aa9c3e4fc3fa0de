// Sealing of the mesh router's data-type frames ("data", "transientData",
// "areaVoiceData"): the payload is encrypted end to end for the addressee
// with an ephemeral X25519 key, HKDF-SHA-256 (salt: the frame id) and
// ChaCha20-Poly1305, bound to frame id, signer and addressee, and the body
// is signed by the sending identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/mesh_frame.h"

namespace ulvox {

class MeshIdentity;

struct MeshSealFlags {
    bool bulk = false;
    bool directOnly = false;
    bool directReceipt = false;
    bool large = false;
    bool noStore = false;
    // A fast area-voice frame.
    bool publicFast = false;
    // The minimal profile: {"id", "name": "Ulvoxen", "identity"}.
    bool publicVoice = false;
    bool transient = false;
    bool wantCustody = false;
};

namespace mesh_seal {

inline constexpr std::size_t kMaximumPayload = 16384;
inline constexpr std::size_t kMinimumSealed = 28;
inline constexpr const char* kPacketTooLarge = "Mesh packet too large";
inline constexpr const char* kInvalidRecipientKey = "Invalid recipient key";
inline constexpr const char* kInvalidKey = "Invalid key";
inline constexpr const char* kPublicName = "Ulvoxen";

// The 32-byte payload key of a frame: X25519 of the private key and the
// other side's public key, then HKDF with the frame id as salt.
// FormatError "Invalid recipient key" unless the public key holds 32 bytes,
// "Invalid key" for an all-zero agreement.
SecretBytes recipientSecret(ByteView privateKey, ByteView publicKey, const std::string& frameId);

// A signed data-type frame for the recipient, under a fresh token as its id
// unless one is given (tests build frames under known ids). ArgumentError
// "Mesh packet too large" above 16384 bytes; FormatError when the recipient
// profile carries no usable "recipient" key.
MeshFrame encryptedDataFrame(const std::string& recipientId, const PeerProfile& recipientProfile, ByteView data,
                             const MeshIdentity& signer, const PeerProfile& ownProfile, std::int64_t lifetimeMs,
                             const MeshSealFlags& flags, std::optional<std::string> frameId = std::nullopt);

// The plaintext of a sealed body addressed to `recipient`, from `sender`.
// None when "data" holds fewer than 28 bytes; AuthenticationError when the
// ciphertext does not open; FormatError for a body whose "data" or "key" is
// no base64 text.
std::optional<Bytes> open(const ValueMap& body, const std::string& frameId, const std::string& sender,
                          const MeshIdentity& recipient);

}  // namespace mesh_seal

}  // namespace ulvox

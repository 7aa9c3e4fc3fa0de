// The binding of a profile move and its activation: the binding ties one
// transfer to the account being moved, the receiving device's session
// identity, the sealed manifest and the account's discovery generation; the
// activation is the account identity's Ed25519 signature over the binding's
// challenge. Both are strict readers: every refusal is a FormatError with a
// fixed message, and a refused input yields no object.
#pragma once

#include <cstdint>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class MeshIdentity;

class ProfileMigrationBinding {
public:
    static constexpr std::size_t kTransferIdBytes = 18;
    static constexpr std::size_t kFingerprintBytes = 32;
    static constexpr std::size_t kDigestBytes = 32;
    // Generations stay below 2^31 - 1.
    static constexpr std::int64_t kGenerationLimit = 2147483647;
    static constexpr const char* kChallengeLabel = "ulvox/profile-migration/v1/activate";

    static constexpr const char* kInvalidSigningKey = "Invalid migration signing key";
    static constexpr const char* kInvalidBinding = "Invalid profile migration binding";
    static constexpr const char* kInvalidField = "Invalid profile migration field";
    static constexpr const char* kInvalidGeneration = "Invalid migration discovery generation";

    // FormatError kInvalidField for a field of the wrong length,
    // kInvalidGeneration outside [0, kGenerationLimit).
    static ProfileMigrationBinding create(Bytes transferId, Bytes accountFingerprint, Bytes receiverFingerprint,
                                          Bytes manifestDigest, std::int64_t generation);

    // SHA-256 of the 32-byte signing public key of a public-key map
    // ("signing" in standard base64; a missing key counts as empty).
    // FormatError kInvalidSigningKey for any other length.
    static Bytes fingerprint(const ValueMap& publicKeys);

    // The canonical CBOR of [transferId, account, receiver, digest, generation].
    Bytes encode() const;
    // FormatError kInvalidBinding unless a list of four byte strings and an
    // integer, then the checks of create; the CBOR reader's own errors.
    static ProfileMigrationBinding decode(ByteView bytes);
    // From the five items of a decoded list starting at `first` (the caller
    // checked their types).
    static ProfileMigrationBinding fromItems(const Value::List& items, std::size_t first);
    // The binding's five items in order.
    Value::List items() const;

    // The canonical CBOR of [kChallengeLabel, the five items]: what the
    // account signs.
    Bytes challenge() const;

    const Bytes& transferId() const { return m_transferId; }
    const Bytes& accountFingerprint() const { return m_accountFingerprint; }
    const Bytes& receiverFingerprint() const { return m_receiverFingerprint; }
    const Bytes& manifestDigest() const { return m_manifestDigest; }
    std::int64_t generation() const { return m_generation; }

    bool operator==(const ProfileMigrationBinding&) const = default;

private:
    ProfileMigrationBinding(Bytes transferId, Bytes accountFingerprint, Bytes receiverFingerprint,
                            Bytes manifestDigest, std::int64_t generation);

    Bytes m_transferId;
    Bytes m_accountFingerprint;
    Bytes m_receiverFingerprint;
    Bytes m_manifestDigest;
    std::int64_t m_generation = 0;
};

class ProfileMigrationActivation {
public:
    static constexpr std::int64_t kVersion = 1;
    static constexpr std::size_t kSignatureBytes = 64;
    static constexpr const char* kInvalidActivation = "Invalid profile migration activation";

    // FormatError ProfileMigrationBinding::kInvalidField unless the
    // signature has 64 bytes.
    static ProfileMigrationActivation create(ProfileMigrationBinding binding, Bytes signature);
    // The account identity's signature over the binding's challenge.
    static ProfileMigrationActivation sign(ProfileMigrationBinding binding, const MeshIdentity& account);

    // The canonical CBOR of [1, the binding's five items, signature].
    Bytes encode() const;
    // FormatError kInvalidActivation unless [1, four byte strings, an
    // integer, a byte string]; then the binding's checks and the
    // signature's length.
    static ProfileMigrationActivation decode(ByteView bytes);

    // True only when this binding's challenge equals the expected one's, the
    // binding's account fingerprint is the fingerprint of `accountKeys`, and
    // the signature verifies over the challenge with that signing key.
    bool verifies(const ProfileMigrationBinding& expected, const ValueMap& accountKeys) const;

    const ProfileMigrationBinding& binding() const { return m_binding; }
    const Bytes& signature() const { return m_signature; }

    bool operator==(const ProfileMigrationActivation&) const = default;

private:
    ProfileMigrationActivation(ProfileMigrationBinding binding, Bytes signature)
        : m_binding(std::move(binding)), m_signature(std::move(signature)) {}

    ProfileMigrationBinding m_binding;
    Bytes m_signature;
};

}  // namespace ulvox

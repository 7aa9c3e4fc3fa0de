/*
 * Turns a migration binding and its signed activation into canonical CBOR lists and back, and
 * decides whether an activation answers an expected binding. Both decoders check the list's size
 * and item types first and then go through create, so a decoded object meets the same length and
 * range rules as one built directly. The order given by items() is shared by the binding's
 * encoding, the challenge and the activation, and fromItems reads it back in that order.
 */
#include "ulvox_protocol/migration/profile_migration_binding.h"

#include <utility>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox {

namespace {

// An activation's list has 1 + 5 + 1 = 7 items: the version at 0, the binding at 1 to 5, the
// signature at 6. A change of this count also moves the index 6 written out in the activation's
// decoder.
constexpr std::size_t kBindingItems = 5;

void requireBindingField(const Bytes& field, std::size_t size) {
    if (field.size() != size) throw FormatError(ProfileMigrationBinding::kInvalidField);
}

// Four byte strings and an integer from `first` on.
bool hasBindingShape(const Value::List& items, std::size_t first) {
    // With first = 1 this asks for at least 6 items. Longer lists pass, so each decoder compares
    // the exact size itself.
    if (items.size() < first + kBindingItems) return false;
    for (std::size_t i = first; i < first + 4; ++i) {
        if (!items[i].isBytes()) return false;
    }
    return items[first + 4].isInteger();
}

}  // namespace

ProfileMigrationBinding::ProfileMigrationBinding(Bytes transferId, Bytes accountFingerprint, Bytes receiverFingerprint,
                                                 Bytes manifestDigest, std::int64_t generation)
    : m_transferId(std::move(transferId)),
      m_accountFingerprint(std::move(accountFingerprint)),
      m_receiverFingerprint(std::move(receiverFingerprint)),
      m_manifestDigest(std::move(manifestDigest)),
      m_generation(generation) {}

ProfileMigrationBinding ProfileMigrationBinding::create(Bytes transferId, Bytes accountFingerprint,
                                                        Bytes receiverFingerprint, Bytes manifestDigest,
                                                        std::int64_t generation) {
    requireBindingField(transferId, kTransferIdBytes);
    requireBindingField(accountFingerprint, kFingerprintBytes);
    requireBindingField(receiverFingerprint, kFingerprintBytes);
    requireBindingField(manifestDigest, kDigestBytes);
    // The limit itself is refused: 2147483646 is the largest generation accepted.
    if (generation < 0 || generation >= kGenerationLimit) throw FormatError(kInvalidGeneration);
    return ProfileMigrationBinding(std::move(transferId), std::move(accountFingerprint), std::move(receiverFingerprint),
                                   std::move(manifestDigest), generation);
}

Bytes ProfileMigrationBinding::fingerprint(const ValueMap& publicKeys) {
    const Value& signing = publicKeys.get("signing");
    // Stays empty when the member is null, so that case fails the length check below with the same
    // message as a key of the wrong size.
    Bytes key;
    if (signing.isText()) {
        try {
            key = base64Decode(signing.asText());
        } catch (const FormatError&) {
            throw FormatError(kInvalidSigningKey);
        }
    } else if (!signing.isNull()) {
        throw FormatError(kInvalidSigningKey);
    }
    if (key.size() != 32) throw FormatError(kInvalidSigningKey);
    return crypto::sha256(key);
}

Value::List ProfileMigrationBinding::items() const {
    return {Value(m_transferId), Value(m_accountFingerprint), Value(m_receiverFingerprint), Value(m_manifestDigest),
            Value(m_generation)};
}

Bytes ProfileMigrationBinding::encode() const { return CanonicalCbor::encode(Value(items())); }

// Makes no size check of its own: the list must have passed hasBindingShape with the same `first`.
// Field lengths and the generation's range are left to create.
ProfileMigrationBinding ProfileMigrationBinding::fromItems(const Value::List& items, std::size_t first) {
    return create(items[first].asBytes(), items[first + 1].asBytes(), items[first + 2].asBytes(),
                  items[first + 3].asBytes(), items[first + 4].asInteger());
}

ProfileMigrationBinding ProfileMigrationBinding::decode(ByteView bytes) {
    const Value decoded = CanonicalCbor::decode(bytes);
    if (!decoded.isList() || decoded.asList().size() != kBindingItems || !hasBindingShape(decoded.asList(), 0)) {
        throw FormatError(kInvalidBinding);
    }
    return fromItems(decoded.asList(), 0);
}

Bytes ProfileMigrationBinding::challenge() const {
    // The leading label makes this a list of six items, so the signed bytes differ from what
    // encode() gives for the same binding.
    Value::List list{Value(kChallengeLabel)};
    for (Value& item : items()) list.push_back(std::move(item));
    return CanonicalCbor::encode(Value(std::move(list)));
}

ProfileMigrationActivation ProfileMigrationActivation::create(ProfileMigrationBinding binding, Bytes signature) {
    requireBindingField(signature, kSignatureBytes);
    return ProfileMigrationActivation(std::move(binding), std::move(signature));
}

ProfileMigrationActivation ProfileMigrationActivation::sign(ProfileMigrationBinding binding,
                                                            const MeshIdentity& account) {
    // Done before the move below, as the challenge is built from the binding's fields. Whether the
    // account is the one the binding names is settled in verifies.
    Bytes signature = base64Decode(account.signBytes(binding.challenge()));
    return create(std::move(binding), std::move(signature));
}

Bytes ProfileMigrationActivation::encode() const {
    Value::List list{Value(kVersion)};
    for (Value& item : m_binding.items()) list.push_back(std::move(item));
    list.emplace_back(m_signature);
    return CanonicalCbor::encode(Value(std::move(list)));
}

ProfileMigrationActivation ProfileMigrationActivation::decode(ByteView bytes) {
    const Value decoded = CanonicalCbor::decode(bytes);
    if (!decoded.isList()) throw FormatError(kInvalidActivation);
    const Value::List& items = decoded.asList();
    // The size is tested first, so the fixed indexes after it exist, and the version's type is
    // tested before it is read as an integer.
    if (items.size() != 1 + kBindingItems + 1 || !items[0].isInteger() || items[0].asInteger() != kVersion ||
        !hasBindingShape(items, 1) || !items[6].isBytes()) {
        throw FormatError(kInvalidActivation);
    }
    return create(ProfileMigrationBinding::fromItems(items, 1), items[6].asBytes());
}

bool ProfileMigrationActivation::verifies(const ProfileMigrationBinding& expected, const ValueMap& accountKeys) const {
    // One comparison covers all five fields, since the challenge encodes each of them.
    const bool sameChallenge = sameBytes(m_binding.challenge(), expected.challenge());
    bool sameAccount = false;
    try {
        sameAccount = sameBytes(m_binding.accountFingerprint(), ProfileMigrationBinding::fingerprint(accountKeys));
    } catch (const FormatError&) {
        // Keys that cannot name an account verify nothing.
        sameAccount = false;
    }
    // Checked over this binding's own challenge, so a genuine activation of another transfer gets
    // true here and is turned down by sameChallenge.
    const bool signed_ =
        MeshIdentity::verifyBytes(m_binding.challenge(), base64Encode(m_signature), accountKeys);
    return sameChallenge && sameAccount && signed_;
}

}  // namespace ulvox

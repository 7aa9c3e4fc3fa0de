/*
 * Writes the seed record by hand into a fixed-size secret buffer and reads it back with the
 * general CBOR decoder, so the byte layout written here must stay canonical. Both directions ask
 * the caller's callback between steps and leave with StateError once it answers false. Restore
 * keeps a strict order: decode, check the shape, rebuild the identity, compare its fingerprint
 * with the binding, and only then add the contacts. A scope guard overwrites the byte strings of
 * the decoded list when restore ends.
 */
#include "ulvoxen_app/service/migration/profile_migration_account.h"

#include <set>
#include <utility>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

void ProfileMigrationAccount::check(bool active) {
    if (!active) throw StateError(kWithdrawn);
}

namespace {

// The canonical head of a byte string of 32 bytes.
constexpr std::uint8_t kArrayOfThree = 0x83;
constexpr std::uint8_t kBytesOneByteLength = 0x58;

}  // namespace

SecretBytes ProfileMigrationAccount::capture(const MeshIdentity& identity, const Active& active) {
    ProfileMigrationAccount::check(active());
    // The seeds go straight into the secret record, in the one canonical
    // form of [1, 32 bytes, 32 bytes]; no ordinary copy of them is made.
    SecretBytes record(1 + 1 + 2 + kSeedBytes + 2 + kSeedBytes);
    // The buffer holds 70 bytes: 83 01 for the array and version, then twice 58 20 and a 32-byte
    // seed. The version fits in one byte because CBOR encodes integers below 24 in their head.
    std::uint8_t* out = record.data();
    const auto put = [&out](ByteView bytes) {
        *out++ = kBytesOneByteLength;
        *out++ = static_cast<std::uint8_t>(bytes.size());
        for (const std::uint8_t byte : bytes) *out++ = byte;
    };
    *out++ = kArrayOfThree;
    *out++ = static_cast<std::uint8_t>(kVersion);
    const ByteView signing = identity.signingKeyPair().seed.view();
    const ByteView recipient = identity.recipientKeyPair().privateKey.view();
    // Must come before the first put, which writes through a bare pointer: a longer seed would run
    // past the buffer and a shorter one would leave unused bytes at the end.
    if (signing.size() != kSeedBytes || recipient.size() != kSeedBytes) throw FormatError("Invalid identity");
    put(signing);
    try {
        ProfileMigrationAccount::check(active());
        put(recipient);
        ProfileMigrationAccount::check(active());
    } catch (...) {
        record.wipe();
        throw;
    }
    return record;
}

namespace {

// Wipes the decoded seed byte strings whatever ends the restore.
class DecodedSeeds {
public:
    DecodedSeeds(Value& decoded, const ProfileMigrationAccount::SeedsWiped& wiped)
        : m_decoded(decoded), m_wiped(wiped) {}
    // A copy would wipe and call the hook a second time. The guard holds references, so the
    // decoded value and the hook must outlive it.
    DecodedSeeds(const DecodedSeeds&) = delete;
    DecodedSeeds& operator=(const DecodedSeeds&) = delete;
    ~DecodedSeeds() {
        if (!m_decoded.isList()) return;
        // The decoded tree is this function's own: its byte strings may be
        // overwritten in place.
        const Value::List& items = m_decoded.asList();
        for (const Value& item : items) {
            if (item.isBytes()) wipeMemory(std::span<std::uint8_t>(const_cast<Bytes&>(item.asBytes())));
        }
        // Needs only byte strings in places 1 and 2, so the hook also runs for a wrong version or
        // seed length. It is called from a destructor and must not throw, as that would terminate
        // the program.
        if (m_wiped && items.size() >= 3 && items[1].isBytes() && items[2].isBytes()) {
            m_wiped(items[1].asBytes(), items[2].asBytes());
        }
    }

private:
    Value& m_decoded;
    const ProfileMigrationAccount::SeedsWiped& m_wiped;
};

}  // namespace

MeshIdentity ProfileMigrationAccount::restore(ByteView record, const ProfileMigrationBinding& binding,
                                              const std::vector<ProfileMigrationContact>& contacts,
                                              const Active& active, const SeedsWiped& wiped) {
    ProfileMigrationAccount::check(active());
    Value decoded = CanonicalCbor::decode(record);
    const DecodedSeeds wiping(decoded, wiped);
    if (!decoded.isList()) throw FormatError(kInvalidAccount);
    const Value::List& items = decoded.asList();
    if (items.size() != 3 || !items[0].isInteger() || items[0].asInteger() != kVersion || !items[1].isBytes() ||
        !items[2].isBytes()) {
        throw FormatError(kInvalidAccount);
    }
    MeshIdentity identity = MeshIdentity::fromPrivateSeeds(items[1].asBytes(), items[2].asBytes());
    ProfileMigrationAccount::check(active());
    const Bytes computed = ProfileMigrationBinding::fingerprint(identity.publicKeys());
    // Constant time over equal lengths; another length is another account.
    std::uint8_t difference = computed.size() == binding.accountFingerprint().size() ? 0 : 1;
    if (difference == 0) {
        for (std::size_t i = 0; i < computed.size(); ++i) {
            // The OR keeps any differing bit: 0x5A against 0x5B leaves 0x01 whatever follows.
            // Stopping at the first difference would make the time depend on how many leading
            // bytes match.
            difference = static_cast<std::uint8_t>(difference | (computed[i] ^ binding.accountFingerprint()[i]));
        }
    }
    if (difference != 0) throw FormatError(kWrongAccount);
    ValueMap migrated;
    std::set<std::string> seen;
    for (const ProfileMigrationContact& contact : contacts) {
        ProfileMigrationAccount::check(active());
        const PeerProfile profile = contact.profile();
        // The insert reports false for an identifier already seen, which refuses the whole restore
        // rather than letting one contact replace another.
        if (!seen.insert(profile.id).second) throw FormatError(kDuplicateContact);
        migrated.append(Value(profile.id),
                        Value(ValueMap{{Value("profile"), Value(profile.toJson())},
                                       {Value("verified"), Value(false)}}));
    }
    identity.metadata().set(Value("discovery"),
                            Value(ValueMap{{Value("generation"), Value(binding.generation())},
                                           {Value("contacts"), Value(std::move(migrated))}}));
    return identity;
}

}  // namespace ulvox

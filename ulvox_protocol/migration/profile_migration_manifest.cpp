/*
 * Keeps a running SHA-256 over the records of a transfer, and converts migrated contacts between
 * their encoded form, checked fields and a peer profile. A manifest takes its records through add,
 * the profile first, and gives its digest once through finish, after which it accepts nothing
 * more. Contacts are independent of the manifest: decoding ends in the same create function as
 * local construction, so both obey the same rules.
 */
#include "ulvox_protocol/migration/profile_migration_manifest.h"

#include <utility>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvox_protocol/unicode_text.h"

namespace ulvox {

ProfileMigrationManifest::ProfileMigrationManifest() : m_hash(std::make_unique<crypto::Sha256Stream>()) {
    // The label goes in before any record, so the digest differs from a plain hash of the same
    // entries.
    m_hash->update(CanonicalCbor::encode(Value(kLabel)));
}

// Defined here because the header only forward-declares the hash stream, and deleting it through
// the unique_ptr needs the complete type.
ProfileMigrationManifest::~ProfileMigrationManifest() = default;

void ProfileMigrationManifest::add(ProfileMigrationRecordType type, ByteView record) {
    const bool first = !m_last.has_value();
    // Types may repeat or rise but not fall, apart from the single profile: profile, contact,
    // contact, message passes, while a contact after a message fails because 1 is below 2. Nothing
    // has been hashed at this point, so a refused record leaves the manifest usable.
    if (m_finished || record.empty() || record.size() > static_cast<std::size_t>(ProfileMigrationLimits::kRecordBytes) ||
        (first && type != ProfileMigrationRecordType::profile) ||
        (!first && type == ProfileMigrationRecordType::profile) || (!first && type < *m_last)) {
        throw FormatError(kInvalidOrder);
    }
    m_hash->update(CanonicalCbor::encode(Value(Value::List{Value(static_cast<std::int64_t>(type)),
                                                           Value(static_cast<std::int64_t>(record.size())),
                                                           Value(crypto::sha256(record))})));
    m_last = type;
    ++m_count;
}

Bytes ProfileMigrationManifest::finish() {
    // An empty m_last means that no record was accepted; a profile alone is enough to finish.
    if (m_finished || !m_last) throw StateError(kUnavailable);
    m_finished = true;
    return m_hash->finish();
}

namespace {

// Characters as the peer id's length counts them: UTF-16 code units.
std::size_t migratedIdLength(std::string_view text) {
    // A character such as U+1F600 takes four UTF-8 bytes but counts as 2. nextCodePoint advances
    // the position itself, so the loop has no step of its own. The text must already be valid
    // UTF-8.
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) units += nextCodePoint(text, at) >= 0x10000 ? 2 : 1;
    return units;
}

bool isCanonicalKey(const std::string& text) {
    const auto decoded = decodeCanonicalBase64(text);
    // The URL-safe alphabet decodes too; only the standard text is canonical.
    return decoded && decoded->size() == 32 && base64Encode(*decoded) == text;
}

}  // namespace

ProfileMigrationContact ProfileMigrationContact::create(std::string peerId, std::string nickname, std::string signing,
                                                        std::string recipient) {
    // Invalid UTF-8 is given length 0, which the lower bound below then refuses.
    const std::size_t characters = isValidUtf8(peerId) ? migratedIdLength(peerId) : 0;
    // The nickname is compared with its sanitized form rather than replaced by it, so a contact
    // that is accepted keeps exactly the text it came with.
    if (characters < 1 || characters > kMaxPeerIdLength || nickname.empty() || sanitizeNickname(nickname) != nickname ||
        !isCanonicalKey(signing) || !isCanonicalKey(recipient)) {
        throw FormatError(kInvalid);
    }
    ProfileMigrationContact contact;
    contact.m_peerId = std::move(peerId);
    contact.m_nickname = std::move(nickname);
    contact.m_signing = std::move(signing);
    contact.m_recipient = std::move(recipient);
    return contact;
}

ProfileMigrationContact ProfileMigrationContact::decode(ByteView bytes) {
    const Value decoded = CanonicalCbor::decode(bytes);
    // The count is settled here because the call to create below indexes four items directly.
    if (!decoded.isList() || decoded.asList().size() != 4) throw FormatError(kInvalid);
    const Value::List& items = decoded.asList();
    for (const Value& item : items) {
        if (!item.isText()) throw FormatError(kInvalid);
    }
    return create(items[0].asText(), items[1].asText(), items[2].asText(), items[3].asText());
}

Bytes ProfileMigrationContact::encode() const {
    return CanonicalCbor::encode(
        Value(Value::List{Value(m_peerId), Value(m_nickname), Value(m_signing), Value(m_recipient)}));
}

PeerProfile ProfileMigrationContact::profile() const {
    PeerProfile profile;
    profile.id = m_peerId;
    profile.name = m_nickname;
    // The keys stay as base64 text; they are not turned into raw bytes.
    profile.identity = ValueMap{{Value("signing"), Value(m_signing)}, {Value("recipient"), Value(m_recipient)}};
    return profile;
}

}  // namespace ulvox

/*
 * Builds, checks and converts the single steps of a contact introduction, each a flat list of wire
 * values. A ContactIntroduction ties a uid, a role and a phase to the values that phase allows,
 * and its constructor checks the values, whether they come from parse or from a direct caller. The
 * reveal phase carries an IntroductionOpening, which bundles a profile, a discovery identity, an
 * agreement key and a nonce. introductionCommitment hashes fields of an opening together with the
 * uid, role and presenter. Signatures and MACs are checked here only for type and length.
 */
#include "ulvox_protocol/social/contact_introduction.h"

#include <array>
#include <utility>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/social_profile.h"

namespace ulvox {

namespace {

constexpr const char* kInvalidOpening = "Invalid introduction opening";
constexpr const char* kInvalidPhase = "Invalid introduction phase";
// First item of the hashed statement, which keeps these digests apart from hashes made for another
// purpose. Changing it changes every commitment, so both sides must use the same text.
constexpr const char* kCommitLabel = "ulvox/introduction/v1/commit";
constexpr std::size_t kCommitmentBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kMacBytes = 32;

// C0 controls, DEL, the bidirectional embeddings and overrides U+202A..U+202E
// and the isolates U+2066..U+2069, found in the UTF-8 bytes.
bool hasForbiddenCharacter(std::string_view text) {
    // Working on bytes is enough, because in valid UTF-8 0xE2 appears only as the lead of a
    // three-byte sequence. U+202E is E2 80 AE and U+2066 is E2 81 A6. Line feeds fall under the
    // first test, so accepted texts have a single line.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xE2 && i + 2 < text.size()) {
            const auto second = static_cast<std::uint8_t>(text[i + 1]);
            const auto third = static_cast<std::uint8_t>(text[i + 2]);
            if (second == 0x80 && third >= 0xAA && third <= 0xAE) return true;
            if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return true;
        }
    }
    return false;
}

// The code point that valid UTF-8 text starts or ends with.
char32_t firstCodePoint(std::string_view text) {
    // Needs non-empty, valid UTF-8: neither text[0] nor the continuation bytes are checked against
    // the size.
    const auto lead = static_cast<std::uint8_t>(text[0]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte. For E2 80 AF the length is 3 and the mask
    // 0x0F, leaving 2; the next two bytes add six bits each, giving 0x80 and then 0x202F.
    char32_t value = static_cast<char32_t>(length == 1 ? lead : lead & (0xFF >> (length + 1)));
    for (int i = 1; i < length; ++i)
        value = value << 6 | (static_cast<std::uint8_t>(text[static_cast<std::size_t>(i)]) & 0x3F);
    return value;
}

char32_t lastCodePoint(std::string_view text) {
    // An empty text would wrap around here, so callers must rule it out first. The loop then steps
    // back over continuation bytes (10xxxxxx) to the lead byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    return firstCodePoint(text.substr(start));
}

// White space that trimming removes: the controls among it are forbidden
// anyway, so only the visible spaces remain to check.
bool isTrimmedSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
           c == 0xFEFF;
}

std::string packUid(std::string_view uid) {
    // The packed form takes a list of ids, so the one uid is wrapped in an array.
    const std::array<std::string, 1> ids{std::string(uid)};
    return InventoryIds::pack(ids);
}

std::string publicIdOf(ByteView signingKey) { return hexEncode(crypto::sha256(signingKey)); }

// The two keys of a public-key map, or none unless it holds exactly
// "signing" and "recipient" as base64 texts of 32 bytes each.
std::optional<std::pair<Bytes, Bytes>> keysOf(const std::optional<ValueMap>& map) {
    // Exactly two entries, both found below, means that no other key can hide in the map.
    if (!map || map->size() != 2) return std::nullopt;
    const auto* signing = map->get("signing").text();
    const auto* recipient = map->get("recipient").text();
    if (signing == nullptr || recipient == nullptr) return std::nullopt;
    auto signingKey = tryBase64Decode(*signing);
    auto recipientKey = tryBase64Decode(*recipient);
    if (!signingKey || !recipientKey || signingKey->size() != IntroductionOpening::kKeyBytes ||
        recipientKey->size() != IntroductionOpening::kKeyBytes) {
        return std::nullopt;
    }
    return std::pair{std::move(*signingKey), std::move(*recipientKey)};
}

// Encodes from the decoded bytes, so the stored map has the base64 spelling of base64Encode,
// whatever spelling the input used.
ValueMap keyMap(ByteView signing, ByteView recipient) {
    return ValueMap{{"signing", base64Encode(signing)}, {"recipient", base64Encode(recipient)}};
}

bool holdsBytes(const IntroductionValue& value, std::size_t size) {
    const auto* bytes = std::get_if<Bytes>(&value);
    return bytes != nullptr && bytes->size() == size;
}

// Decides which values a phase may carry, by count, type and content. An introduction that fails
// here cannot be constructed, so a new phase needs its own case.
bool fitsPhase(IntroductionPhase phase, const std::vector<IntroductionValue>& values) {
    switch (phase) {
        case IntroductionPhase::offer: {
            if (values.size() != 2) return false;
            const auto* name = std::get_if<std::string>(&values[0]);
            const auto* note = std::get_if<std::string>(&values[1]);
            // A missing note is null, not an empty text, which validNote refuses.
            const bool noNote = std::holds_alternative<std::nullptr_t>(values[1]);
            return name != nullptr && ContactIntroduction::validName(*name) &&
                   (noNote || (note != nullptr && ContactIntroduction::validNote(*note)));
        }
        case IntroductionPhase::accept:
        case IntroductionPhase::activate: return values.size() == 1 && holdsBytes(values[0], kCommitmentBytes);
        case IntroductionPhase::commitments:
            return values.size() == 2 && holdsBytes(values[0], kCommitmentBytes) &&
                   holdsBytes(values[1], kCommitmentBytes);
        case IntroductionPhase::reveal:
            return values.size() == 1 && std::holds_alternative<IntroductionOpening>(values[0]);
        case IntroductionPhase::authenticate:
            return values.size() == 2 && holdsBytes(values[0], kSignatureBytes) && holdsBytes(values[1], kMacBytes);
    }
    // Reached only by a phase value outside the enumerators, which thus fits nothing.
    return false;
}

Value wireValue(const IntroductionValue& value) {
    return std::visit(
        [](const auto& item) -> Value {
            using Item = std::decay_t<decltype(item)>;
            // The branch is chosen at compile time, since toWire exists only on the opening. An
            // opening becomes one nested list, while the other alternatives turn into a Value
            // directly.
            if constexpr (std::is_same_v<Item, IntroductionOpening>) {
                return Value(item.toWire());
            } else {
                return Value(item);
            }
        },
        value);
}

}  // namespace

// Accepts lower-case hex only, so a fingerprint has one spelling and can be compared as text.
bool isIntroductionFingerprint(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Copies the key and nonce, then checks everything and rebuilds both profiles from the checked
// parts. Any failure throws, so an existing opening has keys and a nonce of the required length
// and a generation from 0 to kMaxGeneration.
IntroductionOpening::IntroductionOpening(ByteView agreementKey, std::int64_t generation, const PeerProfile& profile,
                                         const PeerProfile& discovery, ByteView nonce)
    : m_generation(generation),
      m_agreementKey(agreementKey.begin(), agreementKey.end()),
      m_nonce(nonce.begin(), nonce.end()) {
    if (!ContactIntroduction::validPeer(profile.id) || !ContactIntroduction::validName(profile.name) ||
        generation < 0 || generation > kMaxGeneration || m_agreementKey.size() != kKeyBytes ||
        m_nonce.size() != kKeyBytes) {
        throw FormatError(kInvalidOpening);
    }
    auto meshKeys = keysOf(profile.identity);
    auto discoveryKeys = keysOf(discovery.identity);
    if (!meshKeys || !discoveryKeys) throw FormatError(kInvalidOpening);
    // Derived from the signing key and not taken from profile.id, which only has to pass
    // validPeer.
    m_publicId = publicIdOf(meshKeys->first);
    const std::string discoveryId = publicIdOf(discoveryKeys->first);
    // The discovery id must be the hash of its own signing key, and that key must differ from the
    // profile's: equal keys would give equal ids.
    if (discovery.id != discoveryId || discoveryId == m_publicId) throw FormatError(kInvalidOpening);
    // The keys may be moved only after publicIdOf has read them. From here on the members hold
    // them, which is why keyMap below is given the members.
    m_signing = std::move(meshKeys->first);
    m_recipient = std::move(meshKeys->second);
    // Only the id, name and identity are set, so whatever else the given profile holds is not
    // carried over.
    m_profile.id = profile.id;
    m_profile.name = profile.name;
    m_profile.identity = keyMap(m_signing, m_recipient);
    m_discovery.id = discoveryId;
    // Uses the profile's name and ignores discovery.name, so one name on the wire is enough for
    // both.
    m_discovery.name = profile.name;
    m_discovery.identity = keyMap(discoveryKeys->first, discoveryKeys->second);
}

// parse reads these nine items by position: id, name, two profile keys, two discovery keys,
// generation, agreement key, nonce. Any reordering must be made in both places.
ValueList IntroductionOpening::toWire() const {
    // Dereferenced below without a test, because the constructor built this map with keyMap from
    // two keys of the right length.
    const auto discoveryKeys = keysOf(m_discovery.identity);
    return ValueList{m_profile.id,          m_profile.name, m_signing,      m_recipient, discoveryKeys->first,
                     discoveryKeys->second, m_generation,   m_agreementKey, m_nonce};
}

IntroductionOpening IntroductionOpening::parse(const Value& value) {
    const auto* items = value.list();
    if (items == nullptr || items->size() != 9) throw FormatError(kInvalidOpening);
    const auto& list = *items;
    const auto* peerId = list[0].text();
    const auto* name = list[1].text();
    const auto* generation = list[6].integer();
    // Indexes 2 to 5 are the four identity keys, 7 the agreement key and 8 the nonce. The test has
    // to come before keyText and the constructor call, which dereference bytes().
    for (const std::size_t index : {2UL, 3UL, 4UL, 5UL, 7UL, 8UL}) {
        if (!list[index].isBytes()) throw FormatError(kInvalidOpening);
    }
    if (peerId == nullptr || name == nullptr || generation == nullptr) throw FormatError(kInvalidOpening);
    // A key of another length fails as its map would: the constructor checks.
    const auto keyText = [](const Value& key) { return base64Encode(*key.bytes()); };
    PeerProfile profile;
    profile.id = *peerId;
    profile.name = *name;
    profile.identity = ValueMap{{"signing", keyText(list[2])}, {"recipient", keyText(list[3])}};
    PeerProfile discovery;
    discovery.name = *name;
    discovery.identity = ValueMap{{"signing", keyText(list[4])}, {"recipient", keyText(list[5])}};
    // The id is not sent but computed, so the constructor's comparison of the discovery id holds
    // for a parsed opening and matters for one built directly.
    discovery.id = publicIdOf(*list[4].bytes());
    return IntroductionOpening(*list[7].bytes(), *generation, profile, discovery, *list[8].bytes());
}

// The role is not checked here; parse admits only 0 and 1, and a direct caller passes the enum.
ContactIntroduction::ContactIntroduction(std::vector<IntroductionValue> values, IntroductionPhase phase,
                                         IntroductionRole role, std::string uid)
    : m_values(std::move(values)), m_phase(phase), m_role(role), m_uid(std::move(uid)) {
    (void)packUid(m_uid);
    if (!fitsPhase(m_phase, m_values)) throw FormatError(kInvalidPhase);
}

const Bytes& ContactIntroduction::bytesAt(std::size_t index) const {
    // A static empty value gives the returned reference something lasting to refer to. Callers see
    // empty bytes both for an index past the end and for a value of another type.
    static const Bytes kNone;
    if (index >= m_values.size()) return kNone;
    const auto* bytes = std::get_if<Bytes>(&m_values[index]);
    return bytes != nullptr ? *bytes : kNone;
}

// Null covers an index past the end, a value of another type and the null of an absent note alike.
const std::string* ContactIntroduction::textAt(std::size_t index) const {
    return index < m_values.size() ? std::get_if<std::string>(&m_values[index]) : nullptr;
}

const IntroductionOpening* ContactIntroduction::opening() const {
    // The accept and activate phases also hold one value, but theirs is bytes, so get_if gives
    // null for them.
    return m_values.size() == 1 ? std::get_if<IntroductionOpening>(&m_values[0]) : nullptr;
}

ValueList ContactIntroduction::toWire() const {
    ValueList items;
    // Four header items (version, phase, packed uid, role) precede the values: an offer has 6
    // items in all, a reveal 5.
    items.reserve(4 + m_values.size());
    items.emplace_back(kVersion);
    items.emplace_back(static_cast<std::int64_t>(m_phase));
    items.emplace_back(packUid(m_uid));
    items.emplace_back(static_cast<std::int64_t>(m_role));
    for (const auto& value : m_values) items.push_back(wireValue(value));
    return items;
}

// Tells two outcomes apart: FormatError for a malformed envelope, and no value for a well-formed
// one with an unknown version or phase, which a caller can ignore.
std::optional<ContactIntroduction> ContactIntroduction::parse(const Value& value) {
    const auto* items = value.list();
    if (items == nullptr || items->size() < 4 || !(*items)[0].isInteger()) {
        throw FormatError("Invalid introduction envelope");
    }
    const auto& list = *items;
    // Decided before the other items are looked at, since another version may arrange them
    // differently.
    if (*list[0].integer() != kVersion) return std::nullopt;
    const auto* phase = list[1].integer();
    const auto* role = list[3].integer();
    if (phase == nullptr || *phase < 0 || role == nullptr || (*role != 0 && *role != 1)) {
        throw FormatError("Invalid introduction role or phase");
    }
    // Also guards the cast below, so that only a known phase becomes an IntroductionPhase. A
    // negative phase was already refused above as malformed.
    if (*phase >= kIntroductionPhaseCount) return std::nullopt;
    const auto ids = InventoryIds::unpack(list[2]);
    if (ids.size() != 1) throw FormatError("Invalid introduction UID");
    const auto stepPhase = static_cast<IntroductionPhase>(*phase);

    std::vector<IntroductionValue> values;
    values.reserve(list.size() - 4);
    // The size test protects list[4]. A reveal with another number of items goes through the
    // general loop and is refused there or by fitsPhase.
    if (stepPhase == IntroductionPhase::reveal && list.size() == 5) {
        values.emplace_back(IntroductionOpening::parse(list[4]));
    } else {
        // Converts by type only; whether the count, types and lengths suit the phase is settled in
        // the constructor. Integers and lists have no place among these values and are refused at
        // once.
        for (std::size_t i = 4; i < list.size(); ++i) {
            const auto& item = list[i];
            if (item.isNull()) {
                values.emplace_back(nullptr);
            } else if (const auto* text = item.text()) {
                values.emplace_back(*text);
            } else if (const auto* bytes = item.bytes()) {
                values.emplace_back(*bytes);
            } else {
                throw FormatError(kInvalidPhase);
            }
        }
    }
    return ContactIntroduction(std::move(values), stepPhase, static_cast<IntroductionRole>(*role), ids.front());
}

// A name is valid only if sanitizeNickname would leave it unchanged, so an untidy name is refused
// and not silently repaired.
bool ContactIntroduction::validName(std::string_view text) { return !text.empty() && sanitizeNickname(text) == text; }

bool ContactIntroduction::validNote(std::string_view text) {
    // The empty and UTF-8 tests must stay ahead of the next line, because firstCodePoint and
    // lastCodePoint read without bounds checks. The limit counts bytes, not characters.
    if (text.empty() || text.size() > kMaxNoteBytes || !isValidUtf8(text) || hasForbiddenCharacter(text)) return false;
    return !isTrimmedSpace(firstCodePoint(text)) && !isTrimmedSpace(lastCodePoint(text));
}

bool ContactIntroduction::validPeer(std::string_view text) {
    if (text.empty() || !isValidUtf8(text) || hasForbiddenCharacter(text)) return false;
    // Counted in UTF-16 units, so a character above U+FFFF counts as two. Unlike a note, a peer id
    // may begin or end with a space.
    return utf16Length(text) <= kMaxPeerLength;
}

// Ties the opening to one uid, role and presenter, so the same opening used in another role gives
// a different digest.
Bytes introductionCommitment(const IntroductionOpening& opening, std::string_view presenter, IntroductionRole role,
                             std::string_view uid) {
    if (!isIntroductionFingerprint(presenter)) throw FormatError("Invalid introduction presenter");
    // Order and types are part of the digest: both sides must build the same list to get the same
    // hash. The nonce keeps someone who knows the other fields from confirming a guess by
    // recomputing the digest.
    const ValueList statement{kCommitLabel,
                              ContactIntroduction::kVersion,
                              packUid(uid),
                              static_cast<std::int64_t>(role),
                              presenter,
                              opening.profile().id,
                              opening.profile().name,
                              opening.signingKey(),
                              opening.recipientKey(),
                              opening.agreementKey(),
                              opening.nonce()};
    // Canonical CBOR gives equal values one byte form, without which equal statements could hash
    // differently.
    return crypto::sha256(CanonicalCbor::encode(Value(statement)));
}

}  // namespace ulvox

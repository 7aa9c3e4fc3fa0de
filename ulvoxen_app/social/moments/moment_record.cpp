/*
 * Converts journal records to and from the JSON text of their rows and derives the hashes that
 * name them. A record is either bound, with packet and identity, or retired, with neither; write()
 * and read() both branch on that, and retired() makes the step from the first to the second. The
 * record key hashes the identity fields, so read() can compute it again and compare it with the
 * row's id.
 */
#include "ulvoxen_app/social/moments/moment_record.h"

#include <chrono>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/fast_lane_negotiation.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/json.h"

namespace ulvox {

namespace {

constexpr const char* kNotARecord = "Invalid moment journal record";

ProtocolTime timeOf(std::int64_t micros) { return ProtocolTime(std::chrono::microseconds(micros)); }
// Returns the raw tick count, so the round trip with timeOf() relies on ProtocolTime ticking in
// microseconds.
std::int64_t microsOf(ProtocolTime time) { return time.time_since_epoch().count(); }

// The inverse of momentRecordStateName(). A state added to one must be added to the other, or rows
// already written could not be read back.
std::optional<MomentRecordState> stateNamed(const std::string& name) {
    if (name == "active") return MomentRecordState::active;
    if (name == "withdrawn") return MomentRecordState::withdrawn;
    if (name == "expired") return MomentRecordState::expired;
    if (name == "erased") return MomentRecordState::erased;
    return std::nullopt;
}

}  // namespace

const char* momentRecordStateName(MomentRecordState state) {
    switch (state) {
        case MomentRecordState::active: return "active";
        case MomentRecordState::withdrawn: return "withdrawn";
        case MomentRecordState::expired: return "expired";
        case MomentRecordState::erased: return "erased";
    }
    // Reached only for a value outside the enum.
    return "erased";
}

std::optional<std::string> momentKeyFingerprint(const ValueMap& keys) {
    const auto* signing = keys.find("signing");
    if (!signing || !signing->text()) return std::nullopt;
    const auto decoded = tryBase64Decode(*signing->text());
    if (!decoded) return std::nullopt;
    return hexEncode(crypto::sha256(*decoded));
}

// Absent keys and keys without a usable "signing" entry both give the empty string. It can't equal
// a real fingerprint, which has 64 hex digits.
std::string momentProfileFingerprint(const std::optional<ValueMap>& keys) {
    if (!keys) return {};
    return momentKeyFingerprint(*keys).value_or(std::string());
}

std::string momentRecordKey(const std::string& author, const std::string& authorFingerprint,
                            const MomentAudience& audience, const std::string& uid) {
    // The order of the four values is part of the key. Changing it would change every id, and
    // read() would then refuse the bound rows already stored with "Moment journal key changed".
    const Value list(Value::List{Value(author), Value(authorFingerprint), audience.toWire(), Value(uid)});
    return hexEncode(crypto::sha256(CanonicalCbor::encode(list)));
}

std::optional<std::string> MomentRecord::packetDigest() const {
    if (!packet) return std::nullopt;
    return hexEncode(crypto::sha256(packet->bytes()));
}

// The checks run from general to particular: JSON object, version, state, digest, then identity,
// times and packet. Any failure throws, so a caller gets a complete record or none.
MomentRecord MomentRecord::read(const std::string* id, const std::string* data) {
    if (!data) throw TypeError(kNotARecord);
    const Value parsed = parseJson(*data);
    const auto* object = parsed.map();
    if (!object) throw TypeError(kNotARecord);
    const auto field = [object](const char* key) { return object->find(key); };

    const auto* version = field("version");
    // Tested before every other field, so that a row of another version is reported as needing an
    // update and not as damaged.
    if (!version || !version->isInteger() || *version->integer() != kVersion) {
        throw UnsupportedError("Moment journal update required");
    }
    const auto* stateValue = field("state");
    const auto state = stateValue && stateValue->text() ? stateNamed(*stateValue->text()) : std::nullopt;
    if (!state) throw FormatError("Invalid moment journal state");

    const auto* digest = field("digest");
    if (!digest || !digest->text() || !id) throw TypeError(kNotARecord);
    const auto* hidden = field("hidden");
    if (!isLowerHexDigest(*digest->text()) || !isLowerHexDigest(*id) || !hidden || !hidden->isBool()) {
        throw FormatError("Invalid moment journal digest");
    }

    MomentRecord record;
    record.id = *id;
    record.digest = *digest->text();
    record.state = *state;
    record.hidden = hidden->isTrue();

    const auto* fingerprint = field("recipientFingerprint");
    if (fingerprint) {
        if (!fingerprint->text() || !isLowerHexDigest(*fingerprint->text())) {
            throw FormatError("Invalid original moment recipient");
        }
        record.recipientFingerprint = *fingerprint->text();
    }
    const auto* packet = field("packet");
    // An active row must be bound. A withdrawn row is bound only when it has both packet text and
    // a recipient fingerprint. With packet text but no fingerprint it counts as unbound, and is
    // refused below for its identity fields or for its payload.
    const bool bound = *state == MomentRecordState::active ||
                       (*state == MomentRecordState::withdrawn && packet && packet->text() && fingerprint);

    if (bound) {
        const auto* keys = field("keys");
        const auto* author = field("author");
        if (!keys || !keys->map() || !author || !author->text()) throw TypeError(kNotARecord);
        ValueMap keyMap;
        // Copied entry by entry, so that only text pairs reach the key lookups and the fingerprint
        // below.
        for (const auto& [key, value] : *keys->map()) {
            if (!key.text() || !value.text()) throw TypeError(kNotARecord);
            keyMap.append(key, value);
        }
        const auto* audience = field("audience");
        if (!audience) throw FormatError("Invalid moment audience");
        record.audience = MomentAudience::fromWire(*audience);
        const auto* uid = field("uid");
        if (!uid || !uid->text()) throw FormatError("Invalid moment reference");
        (void)InventoryIds::pack(std::span<const std::string>(uid->text(), 1));
        record.uid = *uid->text();
        if (!isMomentPeerId(*author->text())) throw FormatError("Invalid moment contact");
        record.author = *author->text();
        const auto* signing = keyMap.find("signing");
        const auto* recipient = keyMap.find("recipient");
        // The audience must be a contact other than the author, and both key entries must be there
        // before the hash is computed.
        if (record.audience->kind != MomentAudience::kContact || record.audience->id == *record.author || !signing ||
            !recipient) {
            throw FormatError("Invalid moment journal binding");
        }
        const auto authorFingerprint = momentKeyFingerprint(keyMap);
        // Computes the id again from the parsed fields. A row stored under another id, or whose
        // author, signing key, audience or uid was altered, fails here.
        if (!authorFingerprint ||
            momentRecordKey(*record.author, *authorFingerprint, *record.audience, *record.uid) != record.id) {
            throw FormatError("Moment journal key changed");
        }
        record.keys = std::move(keyMap);
    } else if (field("author") || field("keys") || field("audience") || field("uid") || fingerprint) {
        throw FormatError("Unexpected retired moment identity");
    }

    const auto* firstSeen = field("firstSeen");
    const auto* deadline = field("deadline");
    if (!firstSeen || !firstSeen->isInteger() || !deadline || !deadline->isInteger()) throw TypeError(kNotARecord);
    const std::int64_t first = *firstSeen->integer();
    const std::int64_t last = *deadline->integer();
    // Both ends are allowed: a deadline equal to firstSeen passes, and so does a span of exactly
    // kLongest.
    if (last < first || last - first > MomentLifetime::kLongest.count()) {
        throw FormatError("Invalid retained moment lifetime");
    }
    record.firstSeen = timeOf(first);
    record.deadline = timeOf(last);

    const bool hasText = packet && packet->text();
    // The "packet" entry must exist in both forms: text when bound, an explicit null when retired.
    // Leaving it out is refused too.
    if (hasText != bound || (!bound && packet && !packet->isNull()) || !packet) {
        throw FormatError("Invalid retained moment payload");
    }
    if (bound) {
        // The standard alphabet, padded: the journal writes nothing else.
        const std::string& text = *packet->text();
        if (text.find_first_of("-_") != std::string::npos) throw FormatError("Invalid retained moment payload");
        record.packet = SignedMoment::parse(base64Decode(text));
    }
    // Matches write(), which stores hidden as false for every state but active.
    if (record.hidden && record.state != MomentRecordState::active) throw FormatError("Invalid moment journal digest");
    return record;
}

// Identity fields are written only beside a packet, because read() refuses them on a retired row.
// The fallbacks merely stand in for absent fields: a packet without keys is written with an empty
// map, which read() then refuses for its missing "signing" entry.
std::string MomentRecord::write() const {
    ValueMap object;
    object.append(Value("version"), Value(kVersion));
    if (packet) {
        if (recipientFingerprint) object.append(Value("recipientFingerprint"), Value(*recipientFingerprint));
        object.append(Value("author"), Value(author.value_or(std::string())));
        object.append(Value("keys"), Value(keys.value_or(ValueMap())));
        object.append(Value("audience"), audience ? audience->toWire() : Value());
        object.append(Value("uid"), Value(uid.value_or(std::string())));
    }
    object.append(Value("digest"), Value(digest));
    object.append(Value("deadline"), Value(microsOf(deadline)));
    object.append(Value("firstSeen"), Value(microsOf(firstSeen)));
    object.append(Value("state"), Value(momentRecordStateName(state)));
    object.append(Value("packet"), packet ? Value(base64Encode(packet->bytes())) : Value());
    object.append(Value("hidden"), Value(hidden && state == MomentRecordState::active));
    return toJsonText(Value(std::move(object)));
}

// Starts from an empty record, so packet and identity are dropped unless copied; a new field that
// must outlive retirement has to be added here. Id and digest stay, so the row still stands for
// the same moment, and the two times stay, so its lifetime still passes read(). Passing active
// would give a row that read() refuses, since active rows need a packet.
MomentRecord MomentRecord::retired(MomentRecordState next) const {
    MomentRecord record;
    record.id = id;
    record.digest = digest;
    record.deadline = deadline;
    record.firstSeen = firstSeen;
    record.state = next;
    record.hidden = false;
    return record;
}

}  // namespace ulvox

/*
 * Seals, signs, parses and opens the parcels that carry group media between two members. seal
 * checks the fields by making a GroupMediaHeader, encrypts the payload with the header's context,
 * puts header and ciphertext in one CBOR map, signs that map's bytes and runs the result through
 * parse. A receiver calls parse, which checks the form but not the signature, then open, which
 * checks permission and signature before it decrypts. The body is kept as the bytes received,
 * because id and signature are taken over those. Parcels of an unknown version or kind still
 * parse, but open refuses them.
 */
#include "ulvox_protocol/groups/group_media_parcel.h"

#include <algorithm>
#include <array>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/sealed_payload.h"

namespace ulvox {

namespace {

constexpr const char* kInvalidMediaContext = "Invalid group media context";
constexpr const char* kInvalidMediaHeader = "Invalid group media header";
constexpr std::array<std::string_view, 6> kKnownMediaKinds = {"block", "query", "inventory", "complete", "stop", "ack"};

// 1 to `limit` UTF-16 code units of valid UTF-8, without "|".
bool mediaName(std::string_view text, std::size_t limit) {
    if (text.empty() || !isValidUtf8(text) || text.find('|') != std::string_view::npos) return false;
    return utf16Length(text) <= limit;
}

const Value* mediaKey(const ValueMap& body, std::int64_t key) { return body.find(Value(key)); }

const std::string& mediaText(const ValueMap& body, std::int64_t key) {
    const Value* value = mediaKey(body, key);
    if (value == nullptr || value->text() == nullptr) throw FormatError(kInvalidMediaHeader);
    return *value->text();
}

std::int64_t mediaInteger(const ValueMap& body, std::int64_t key) {
    const Value* value = mediaKey(body, key);
    if (value == nullptr || value->integer() == nullptr) throw FormatError(kInvalidMediaHeader);
    return *value->integer();
}

// A present key must hold exactly 32 bytes; they are kept as hexadecimal.
// Null reads as absent.
std::optional<std::string> mediaDigest(const ValueMap& body, std::int64_t key) {
    const Value* value = mediaKey(body, key);
    if (value == nullptr || value->isNull()) return std::nullopt;
    if (value->bytes() == nullptr || value->bytes()->size() != 32) throw FormatError(kInvalidMediaHeader);
    return hexEncode(*value->bytes());
}

}  // namespace

bool GroupMediaHeader::isSupported(std::int64_t version, std::string_view kind) {
    return version == 1 && std::find(kKnownMediaKinds.begin(), kKnownMediaKinds.end(), kind) != kKnownMediaKinds.end();
}

GroupMediaHeader::GroupMediaHeader(Fields fields) : m_fields(std::move(fields)) {
    const Fields& f = m_fields;
    // An acknowledged digest is required for kind "ack" and barred for the other known kinds. An
    // unknown version or kind skips that rule, so its parcel can still be parsed and
    // authenticated. A revision above 0 needs a route, while a route may have revision 0. The
    // names are limited in UTF-16 units, postId in bytes.
    const bool valid =
        f.version >= 1 && f.epoch >= 1 && f.epoch <= kMaxEpoch && mediaName(f.groupId, 64) &&
        f.groupId.find(':') == std::string::npos && mediaName(f.sender, 128) && mediaName(f.recipient, 128) &&
        f.sender != f.recipient && !f.postId.empty() && f.postId.size() <= 256 && isValidUtf8(f.postId) &&
        f.postId.find('|') == std::string::npos && !f.kind.empty() &&
        (!isSupported(f.version, f.kind) || f.acknowledged.has_value() == (f.kind == "ack")) &&
        (!f.acknowledged || isGatheringAlias(*f.acknowledged)) && (!f.route || isGatheringAlias(*f.route)) &&
        f.routeRevision >= 0 && f.routeRevision <= kMaxEpoch && (f.route || f.routeRevision == 0);
    if (!valid) throw FormatError(kInvalidMediaContext);
}

// A field of the wrong type fails here with the header error, a value out of range in the
// constructor with the context error: an epoch given as text is the first case, epoch 0 the
// second.
GroupMediaHeader GroupMediaHeader::fromMap(const ValueMap& body) {
    Fields fields;
    fields.version = mediaInteger(body, 0);
    fields.epoch = mediaInteger(body, 2);
    fields.groupId = mediaText(body, 1);
    fields.sender = mediaText(body, 3);
    fields.recipient = mediaText(body, 4);
    fields.postId = mediaText(body, 5);
    fields.kind = mediaText(body, 6);
    // The acknowledgement of a parcel this version cannot open is not looked at.
    if (isSupported(fields.version, fields.kind)) fields.acknowledged = mediaDigest(body, 7);
    fields.route = mediaDigest(body, 10);
    if (const Value* revision = mediaKey(body, 11); revision != nullptr && !revision->isNull()) {
        if (revision->integer() == nullptr) throw FormatError(kInvalidMediaHeader);
        fields.routeRevision = *revision->integer();
    }
    return GroupMediaHeader(std::move(fields));
}

// Keys 8 and 9 are left for the key and ciphertext that seal adds. The digests are held as
// hexadecimal but written as bytes, the form mediaDigest reads; hexDecode is dereferenced
// unchecked because the constructor has put both through isGatheringAlias.
ValueMap GroupMediaHeader::toMap() const {
    const Fields& f = m_fields;
    ValueMap map;
    map.set(Value(std::int64_t{0}), Value(f.version));
    map.set(Value(std::int64_t{1}), Value(f.groupId));
    map.set(Value(std::int64_t{2}), Value(f.epoch));
    map.set(Value(std::int64_t{3}), Value(f.sender));
    map.set(Value(std::int64_t{4}), Value(f.recipient));
    map.set(Value(std::int64_t{5}), Value(f.postId));
    map.set(Value(std::int64_t{6}), Value(f.kind));
    if (f.acknowledged) map.set(Value(std::int64_t{7}), Value(*hexDecode(*f.acknowledged)));
    if (f.route) {
        map.set(Value(std::int64_t{10}), Value(*hexDecode(*f.route)));
        map.set(Value(std::int64_t{11}), Value(f.routeRevision));
    }
    return map;
}

// seal and open both hand this text to SealedPayload, so a change to the order, to the digest's
// hexadecimal form or to the null for an absent one would give parcels already sealed another
// context. Route and revision are not in it; the signature over the body covers them.
std::string GroupMediaHeader::context() const {
    const Fields& f = m_fields;
    return base64Encode(CanonicalCbor::encode(Value(ValueList{Value(f.version), Value(f.groupId), Value(f.epoch),
                                                              Value(f.sender), Value(f.recipient), Value(f.postId),
                                                              Value(f.kind),
                                                              f.acknowledged ? Value(*f.acknowledged) : Value()})));
}

GroupMediaParcel GroupMediaParcel::parse(ByteView bytes) {
    if (bytes.size() > kMaxBytes) throw FormatError("Group media parcel too large");
    Bytes copy(bytes.begin(), bytes.end());
    const Value outer = CanonicalCbor::decode(copy);
    const auto* pair = outer.list();
    if (pair == nullptr || pair->size() != 2 || (*pair)[0].bytes() == nullptr || (*pair)[1].bytes() == nullptr ||
        (*pair)[1].bytes()->size() != 64) {
        throw FormatError("Invalid signed group media parcel");
    }
    const Bytes& body = *(*pair)[0].bytes();
    Value decoded;
    try {
        decoded = CanonicalCbor::decode(body);
    } catch (const FormatError&) {
        throw FormatError("Invalid group media body");
    }
    const auto* map = decoded.map();
    if (map == nullptr) throw FormatError("Invalid group media body");
    GroupMediaParcel parcel(std::move(copy), body, *(*pair)[1].bytes(), GroupMediaHeader::fromMap(*map));
    // Keys 8 and 9 are checked for a known version and kind only. Otherwise m_key and m_data are
    // not filled in, so open must test supported() before it reads them.
    if (parcel.supported()) {
        const Value* key = mediaKey(*map, 8);
        const Value* data = mediaKey(*map, 9);
        if (key == nullptr || key->bytes() == nullptr || key->bytes()->size() != 32 || data == nullptr ||
            data->bytes() == nullptr || data->bytes()->size() < kMinSealedBytes ||
            data->bytes()->size() > kMaxSealedBytes) {
            throw FormatError("Invalid group media ciphertext");
        }
        parcel.m_key = base64Encode(*key->bytes());
        parcel.m_data = base64Encode(*data->bytes());
    }
    return parcel;
}

// The hash covers the body and not the signature beside it.
std::string GroupMediaParcel::id() const { return hexEncode(crypto::sha256(m_body)); }

namespace {

// The label is signed together with the body, so a signature over the same body under another
// label does not verify here. seal and authenticate must build the same frame.
Bytes signedFrame(ByteView body) {
    return CanonicalCbor::encode(
        Value(ValueList{Value(std::string(kGroupMediaFrameLabel)), Value(Bytes(body.begin(), body.end()))}));
}

// Both keys equal; a missing key equals only a missing key.
bool sameKey(const ValueMap& a, const std::optional<ValueMap>& b, const char* name) {
    const Value none;
    return a.get(name) == (b ? b->get(name) : none);
}

// The profile must have an identity at all, because sameKey takes two missing keys as equal. Both
// keys must match, so a profile with one of them replaced no longer stands for this device.
bool holdsKeys(const MeshIdentity& identity, const PeerProfile& member) {
    const ValueMap own = identity.publicKeys();
    return member.identity.has_value() && sameKey(own, member.identity, "signing") &&
           sameKey(own, member.identity, "recipient");
}

}  // namespace

GroupMediaParcel GroupMediaParcel::seal(const PeerProfile& sender, const PeerProfile& recipient,
                                        const MeshIdentity& identity, const GroupMediaSealFields& fields,
                                        ByteView payload) {
    if (!holdsKeys(identity, sender) || !recipient.identity) throw FormatError("Unbound group media identity");
    // Made before the encryption, because its context is an input to the sealing. The two member
    // ids come from the profiles, not from the caller's fields.
    const GroupMediaHeader header(GroupMediaHeader::Fields{1, fields.groupId, fields.epoch, sender.id, recipient.id,
                                                           fields.postId, fields.kind, fields.acknowledged,
                                                           fields.route, fields.routeRevision});
    if (!header.supported()) throw UnsupportedError("Unknown group media kind");
    const ValueMap sealed = SealedPayload::sealGroupMedia(*recipient.identity, payload, header.context());
    ValueMap body = header.toMap();
    body.set(Value(std::int64_t{8}), Value(base64Decode(sealed.get("key").asText())));
    body.set(Value(std::int64_t{9}), Value(base64Decode(sealed.get("data").asText())));
    const Bytes encoded = CanonicalCbor::encode(Value(std::move(body)));
    const Bytes signature = base64Decode(identity.signBytes(signedFrame(encoded)));
    // Parsing the fresh parcel applies the limits a receiver applies, so a payload that seals to
    // more than kMaxSealedBytes fails here, at the sender.
    return parse(CanonicalCbor::encode(Value(ValueList{Value(encoded), Value(signature)})));
}

bool GroupMediaParcel::authenticate(const PeerProfile& profile) const noexcept {
    try {
        // The id is compared first, so a signature that verifies under another member's profile
        // does not count. Exceptions from the verification read as false; leaving this noexcept
        // method, they would end the program.
        if (profile.id != m_header.fields().sender || !profile.identity) return false;
        return MeshIdentity::verifyBytes(signedFrame(m_body), base64Encode(m_signature), *profile.identity);
    } catch (...) {
        return false;
    }
}

Bytes GroupMediaParcel::open(const PeerProfile& sender, const std::function<bool()>& allowed,
                             const MeshIdentity& identity, const PeerProfile& recipient) const {
    // Run three times, because allowed() is asked afresh and its answer can change while the
    // signature is verified or the payload decrypted. An unset function counts as a refusal.
    const auto check = [&] {
        if (recipient.id != m_header.fields().recipient || !holdsKeys(identity, recipient) || !allowed || !allowed()) {
            throw StateError("Group media authorization changed");
        }
    };
    check();
    if (!authenticate(sender)) throw FormatError("Invalid group media signature");
    check();
    // Follows the signature check, so the call for an update is raised only for a parcel the
    // sender signed.
    if (!supported()) throw UnsupportedError("Group media update required");
    Bytes plaintext = SealedPayload::openGroupMedia(identity, ValueMap{{"key", *m_key}, {"data", *m_data}},
                                                    m_header.context());
    // The plaintext already exists when permission is asked for the last time, so it is wiped
    // before the error goes on. Catching everything covers an exception from allowed() itself as
    // well as the StateError.
    try {
        check();
    } catch (...) {
        wipeMemory(plaintext);
        throw;
    }
    return plaintext;
}

ValueMap GroupMediaParcel::toRecord() const {
    // The whole signed parcel is stored, so a restored one has the same id and can still be
    // authenticated.
    return ValueMap{{"format", "groupMedia"}, {"packet", base64Encode(m_bytes)}};
}

GroupMediaParcel GroupMediaParcel::restore(const Value& record) {
    constexpr const char* kInvalid = "Invalid saved group media parcel";
    const auto* map = record.map();
    if (map == nullptr || map->get("format") != Value("groupMedia")) throw FormatError(kInvalid);
    const auto* packet = map->get("packet").text();
    // The length is limited before decoding, so an oversized text is not decoded. Errors from
    // parse pass through unchanged, and the signature is left to authenticate or open.
    if (packet == nullptr || packet->size() > kMaxRecordPacketChars) throw FormatError(kInvalid);
    const auto bytes = tryBase64Decode(*packet);
    if (!bytes) throw FormatError(kInvalid);
    return parse(*bytes);
}

}  // namespace ulvox

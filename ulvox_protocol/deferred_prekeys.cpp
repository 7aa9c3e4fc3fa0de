/*
 * Builds and checks the signed lot of prekeys that one contact issues to another, and provides the
 * carrier format shared by lots, texts, offers and media. A carrier is an application frame around
 * a two-entry map, whose byte string holds a CBOR tuple; frame wraps it and read unwraps it. A lot
 * nests a second encoded tuple, the body, beside the signature over it. On receipt, operation
 * sorts a carrier by code and tuple size, and the matching reader then checks its fields.
 */
#include "ulvox_protocol/deferred_prekeys.h"

#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox {
namespace {

// Start of the signature input of a lot; the lot body follows directly.
constexpr std::string_view kBundleLabel = "ulvox/private/deferred-prekeys/bundle/v1:";
// This value and the key below are part of the wire format; read refuses a carrier that differs in
// either.
constexpr std::string_view kCarrierType = "deferred";
constexpr std::string_view kCarrierKey = "deferredPrekeys";
// Base64 turns 32 bytes into 44 characters: eleven groups of four, the last one padded.
constexpr std::size_t kSigningKeyText = 44;
constexpr std::size_t kSigningKeySize = 32;
// The outer tuple is version, operation, body and signature. The body is version, operation,
// issuer, holder, number, refuge and prekeys.
constexpr std::size_t kLotTupleSize = 4;
constexpr std::size_t kLotBodySize = 7;

std::int64_t code(DeferredPrekeyOperation operation) { return static_cast<std::int64_t>(operation); }

}  // namespace

// Throws on a bad id or key size, so code that receives a constructed prekey need not test them
// again.
DeferredPublicPrekey::DeferredPublicPrekey(std::int64_t id, ByteView publicKey)
    : m_id(id), m_publicKey(publicKey.begin(), publicKey.end()) {
    if (id < 1 || id > kMaxId || publicKey.size() != kKeySize) throw FormatError("Invalid deferred prekey");
}

Value DeferredPublicPrekey::wire() const { return ValueList{m_id, m_publicKey}; }

// Tests the kinds here and leaves the id range and key size to the constructor, which the return
// statement calls.
DeferredPublicPrekey DeferredPublicPrekey::read(const Value& wire) {
    const auto* items = wire.list();
    if (items == nullptr || items->size() != 2 || !(*items)[0].isInteger() || !(*items)[1].isBytes()) {
        throw FormatError("Invalid deferred prekey");
    }
    return {*(*items)[0].integer(), *(*items)[1].bytes()};
}

// Checks nothing itself; sign and verify both call validate first.
DeferredPrekeyBundle::DeferredPrekeyBundle(std::int64_t number, DeferredPublicPrekey refuge,
                                           std::vector<DeferredPublicPrekey> prekeys, Bytes frame)
    : m_number(number), m_refuge(std::move(refuge)), m_prekeys(std::move(prekeys)), m_frame(std::move(frame)) {}

void DeferredPrekeyBundle::validate(std::int64_t number, const DeferredPublicPrekey& refuge,
                                    std::span<const DeferredPublicPrekey> prekeys) {
    bool valid = number >= 1 && number <= kMaxNumber && prekeys.size() == kPrekeyCount;
    if (valid) {
        // A repeated id does not enlarge the set, so a shortfall in the final size reveals it.
        // With refuge 1 and prekeys 2 to 8 plus a second 2, the set holds 8 ids instead of 9.
        std::set<std::int64_t> ids{refuge.id()};
        // Nine keys: comparing each pair is as quick as a set and, unlike
        // std::set<Bytes>, draws no false GCC 12 -O3 warning about the bound
        // of memcmp.
        std::vector<ByteView> keys{refuge.publicKey()};
        for (const auto& prekey : prekeys) {
            ids.insert(prekey.id());
            // Compares with the refuge and the earlier prekeys, and the key joins the list
            // afterwards so that it does not meet itself. For eight prekeys that makes at most 1 +
            // 2 + ... + 8 = 36 comparisons.
            for (const auto key : keys) valid = valid && !sameBytes(key, prekey.publicKey());
            keys.push_back(prekey.publicKey());
        }
        valid = valid && ids.size() == kPrekeyCount + 1;
    }
    if (!valid) throw FormatError("Invalid deferred prekey lot");
}

DeferredPrekeyBundle DeferredPrekeyBundle::sign(const MeshIdentity& issuer, std::int64_t number,
                                                std::span<const DeferredPublicPrekey> prekeys,
                                                const ValueMap& holderKeys, const DeferredPublicPrekey& refuge) {
    std::vector<DeferredPublicPrekey> copied(prekeys.begin(), prekeys.end());
    // Runs before signing, so a lot that the holder would refuse for its number, ids or keys does
    // not get a signature.
    validate(number, refuge, copied);
    const Bytes issuerFingerprint = DeferredPrekeys::fingerprint(issuer.publicKeys());
    const Bytes holderFingerprint = DeferredPrekeys::fingerprint(holderKeys);

    ValueList wirePrekeys;
    wirePrekeys.reserve(copied.size());
    for (const auto& prekey : copied) wirePrekeys.push_back(prekey.wire());
    // Encoded once: the same bytes are signed and embedded, and the holder checks the signature
    // over the bytes received without encoding them again.
    const Bytes body = CanonicalCbor::encode(
        ValueList{DeferredPrekeys::kTupleVersion, code(DeferredPrekeyOperation::lot), issuerFingerprint,
                  holderFingerprint, number, refuge.wire(), std::move(wirePrekeys)});
    // signBytes returns Base64 text, while the frame carries the raw signature.
    const Bytes signature = base64Decode(issuer.signBytes(concat({asBytes(kBundleLabel), body})));
    Bytes frame = DeferredPrekeys::frame(
        ValueList{DeferredPrekeys::kTupleVersion, code(DeferredPrekeyOperation::lot), body, signature});
    return {number, refuge, std::move(copied), std::move(frame)};
}

DeferredPrekeyBundle DeferredPrekeyBundle::verify(ByteView frame, const ValueMap& issuerKeys,
                                                  const MeshIdentity& local) {
    const ValueList outer = DeferredPrekeys::read(frame);
    // A wrong item count gives null, which the next test looks at first, so the tuple is not
    // indexed past its end.
    const auto* signature = outer.size() == kLotTupleSize ? outer[3].bytes() : nullptr;
    if (signature == nullptr || !DeferredPrekeys::isInteger(outer[0], DeferredPrekeys::kTupleVersion) ||
        !DeferredPrekeys::isInteger(outer[1], code(DeferredPrekeyOperation::lot)) || !outer[2].isBytes() ||
        signature->size() != crypto::kSignatureSize) {
        throw FormatError("Invalid deferred lot frame");
    }
    // Refers into the outer tuple, which must stay alive and unchanged until the signature has
    // been checked.
    const Bytes& body = *outer[2].bytes();
    const ValueList lot = DeferredPrekeys::tuple(body);
    const auto* wirePrekeys = lot.size() == kLotBodySize ? lot[6].list() : nullptr;
    if (wirePrekeys == nullptr || wirePrekeys->size() != kPrekeyCount ||
        !DeferredPrekeys::isInteger(lot[0], DeferredPrekeys::kTupleVersion) ||
        !DeferredPrekeys::isInteger(lot[1], code(DeferredPrekeyOperation::lot)) || !lot[2].isBytes() ||
        !lot[3].isBytes() || !lot[4].isInteger()) {
        throw FormatError("Invalid deferred lot frame");
    }

    // Both comparisons run whatever the first one found.
    const bool sameIssuer = sameBytes(*lot[2].bytes(), DeferredPrekeys::fingerprint(issuerKeys));
    // The holder named in the lot must be this device's own identity, so a lot issued to somebody
    // else is refused even if its signature is good.
    const bool sameHolder = sameBytes(*lot[3].bytes(), DeferredPrekeys::fingerprint(local.publicKeys()));
    if (!(sameIssuer && sameHolder)) throw FormatError("Deferred lot belongs to another contact");

    const std::int64_t number = *lot[4].integer();
    DeferredPublicPrekey refuge = DeferredPublicPrekey::read(lot[5]);
    std::vector<DeferredPublicPrekey> prekeys;
    prekeys.reserve(kPrekeyCount);
    for (const auto& wire : *wirePrekeys) prekeys.push_back(DeferredPublicPrekey::read(wire));
    // Applies the same rules as sign, including distinct ids and keys across the refuge and the
    // prekeys.
    validate(number, refuge, prekeys);

    // The contents were parsed before this point, but nothing is returned unless the signature
    // holds. The label must precede the body exactly as in sign.
    if (!MeshIdentity::verifyBytes(concat({asBytes(kBundleLabel), body}), base64Encode(*signature), issuerKeys)) {
        throw FormatError("Invalid deferred lot signature");
    }
    // Copies the frame, as the caller's view may not outlive the bundle.
    return {number, std::move(refuge), std::move(prekeys), Bytes(frame.begin(), frame.end())};
}

bool DeferredPrekeys::isInteger(const Value& value, std::int64_t expected) {
    const auto* integer = value.integer();
    return integer != nullptr && *integer == expected;
}

// Sets no size limit itself; the packet sealers compare the finished carrier with theirs.
Bytes DeferredPrekeys::frame(const ValueList& tuple) {
    const ValueMap carrier{{"type", std::string(kCarrierType)}, {std::string(kCarrierKey), CanonicalCbor::encode(tuple)}};
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(carrier));
}

ValueList DeferredPrekeys::read(ByteView carrier, std::size_t maximum) {
    // Refuses an oversized carrier before spending work on decoding it.
    if (carrier.size() > maximum) throw FormatError("Deferred application exceeds its carrier");
    const ParsedFrame parsed = BinaryCodec::parse(carrier);
    if (parsed.type != static_cast<int>(BinaryFrameType::applicationFrame)) {
        throw FormatError("Invalid deferred application frame");
    }
    const ValueMap map = BinaryCodec::decodeMap(parsed.payload);
    const auto* type = map.get("type").text();
    const auto* tupleBytes = map.get(kCarrierKey).bytes();
    // Exactly two entries: an extra one is refused even when type and tuple are right.
    if (map.size() != 2 || type == nullptr || *type != kCarrierType || tupleBytes == nullptr) {
        throw FormatError("Invalid deferred application");
    }
    return tuple(*tupleBytes);
}

// Also decodes the body of a lot and the plaintext of an offer. Decoding errors and values that
// are not a list end in the same message.
ValueList DeferredPrekeys::tuple(ByteView bytes) {
    Value decoded;
    try {
        decoded = CanonicalCbor::decode(bytes);
    } catch (const FormatError&) {
        throw FormatError("Invalid deferred application tuple");
    }
    auto* items = decoded.list();
    if (items == nullptr) throw FormatError("Invalid deferred application tuple");
    return std::move(*items);
}

// Hashes the decoded signing key, not its text. Other entries of the map do not affect the result.
Bytes DeferredPrekeys::fingerprint(const ValueMap& publicKeys) {
    const auto* signing = publicKeys.get("signing").text();
    const auto key = signing != nullptr && signing->size() == kSigningKeyText ? tryBase64Decode(*signing)
                                                                               : std::nullopt;
    // The text length alone is not enough: 44 characters decode to 33, 32 or 31 bytes, depending
    // on whether they end in no, one or two padding signs.
    if (!key || key->size() != kSigningKeySize) throw FormatError("Invalid account signing key");
    return crypto::sha256(*key);
}

// Looks at version, code and item count and leaves the other fields to the packet's own reader, so
// a result does not mean that the packet is well formed.
DeferredPrekeyOperation DeferredPrekeys::operation(ByteView carrier, bool direct) {
    const ValueList tuple = read(carrier, direct ? kDirectCarrierLimit : kCarrierLimit);
    if (tuple.size() >= 2 && isInteger(tuple[0], DeferredPrekeys::kTupleVersion)) {
        // Code and size must agree. A tuple of media size with the text code matches nothing and
        // ends in the error below.
        const auto wanted = [&](std::size_t size, DeferredPrekeyOperation operation) {
            return tuple.size() == size && isInteger(tuple[1], code(operation));
        };
        for (const auto operation : {DeferredPrekeyOperation::text, DeferredPrekeyOperation::offer}) {
            if (wanted(DeferredPrekeys::kPrekeyPacketTupleSize, operation)) return operation;
        }
        for (const auto operation : {DeferredPrekeyOperation::block, DeferredPrekeyOperation::finish}) {
            if (wanted(DeferredPrekeys::kMediaTupleSize, operation)) return operation;
        }
        if (wanted(kLotTupleSize, DeferredPrekeyOperation::lot)) return DeferredPrekeyOperation::lot;
    }
    throw FormatError("Unknown deferred application operation");
}

}  // namespace ulvox

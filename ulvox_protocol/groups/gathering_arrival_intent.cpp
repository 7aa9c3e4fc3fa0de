/*
 * Handles the two wire objects of an arrival: the intent, signed by the arriving side and naming a
 * host, and the challenge, which quotes that intent by its hash and can be signed in either role.
 * An intent comes from sign() or decode(), then is held against the host by verifies() and against
 * the session by belongsTo(). A challenge's own verifies() does not look at the intent, so binds()
 * is a separate step.
 */
#include "ulvox_protocol/groups/gathering_arrival_intent.h"

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox {

namespace {

constexpr const char* kInvalidIntent = "Invalid gathering arrival intent";
constexpr const char* kInvalidChallenge = "Invalid gathering admission challenge";

// Signing and checking must pass the same label; a changed label makes existing signatures fail.
Bytes labelled(std::string_view label, ByteView rest) {
    Bytes input(label.begin(), label.end());
    input.insert(input.end(), rest.begin(), rest.end());
    return input;
}

// The canonical value of the bytes; the given message for anything else.
Value decodeGatheringCbor(ByteView bytes, const char* message) {
    try {
        return CanonicalCbor::decode(bytes);
    } catch (const FormatError&) {
        throw FormatError(message);
    }
}

bool sameText(std::string_view a, std::string_view b) { return a.size() == b.size() && sameBytes(asBytes(a), asBytes(b)); }

// The pointer leads into the profile's own map and lasts no longer than that map. Null covers a
// missing identity, a missing key and a value that is not text, so callers need one test.
const std::string* identityKey(const PeerProfile& profile, const char* name) {
    if (!profile.identity) return nullptr;
    const Value* key = profile.identity->find(name);
    return key == nullptr ? nullptr : key->text();
}

}  // namespace

bool GatheringArrivalIntent::isKeyText(std::string_view text) {
    // 32 bytes take 44 base64 characters, the last of them padding.
    if (text.size() != 44) return false;
    const auto bytes = decodeCanonicalBase64(text);
    return bytes && bytes->size() == 32;
}

// The slot order must match decode(). Pass the identity whose keys are in arrivingSigning and
// arrivingRecipient: verifies() checks the signature with the keys in the content, not with this
// argument.
GatheringArrivalIntent GatheringArrivalIntent::sign(const GatheringArrivalFields& fields, const MeshIdentity& identity) {
    const Value content(ValueList{Value(std::int64_t{1}), Value(fields.gathering), Value(fields.open),
                                  Value(fields.hostId), Value(fields.hostSigning), Value(fields.hostRecipient),
                                  Value(fields.transcript), Value(fields.arrivingId), Value(fields.arrivingName),
                                  Value(fields.arrivingSigning), Value(fields.arrivingRecipient)});
    Bytes contentBytes;
    try {
        contentBytes = CanonicalCbor::encode(content);
    } catch (const FormatError&) {
        throw FormatError(kInvalidIntent);
    }
    const std::string signature = identity.signBytes(labelled(kLabel, contentBytes));
    // decode() applies the field rules here, after the signing, so bad fields throw and no intent
    // is returned.
    return decode(CanonicalCbor::encode(Value(ValueList{Value(std::move(contentBytes)), Value(signature)})));
}

GatheringArrivalIntent GatheringArrivalIntent::decode(ByteView bytes) {
    const Value outer = decodeGatheringCbor(bytes, "Invalid gathering arrival signature");
    const auto* pair = outer.list();
    // Of the signature, just the length is tested here; whether it matches the content is left to
    // verifies().
    if (pair == nullptr || pair->size() != 2 || (*pair)[0].bytes() == nullptr || (*pair)[1].text() == nullptr ||
        (*pair)[1].text()->size() != 88) {
        throw FormatError("Invalid gathering arrival signature");
    }
    const Bytes& content = *(*pair)[0].bytes();
    const Value inner = decodeGatheringCbor(content, kInvalidIntent);
    const auto* items = inner.list();
    // A version, the gathering, the open flag and eight texts make 11.
    if (items == nullptr || items->size() != 11) throw FormatError(kInvalidIntent);
    const auto* version = (*items)[0].integer();
    const auto* gathering = (*items)[1].text();
    const auto* open = (*items)[2].boolean();
    if (version == nullptr || *version != 1 || gathering == nullptr || !InventoryIds::isValid(*gathering) ||
        open == nullptr) {
        throw FormatError(kInvalidIntent);
    }
    std::string texts[8];
    for (std::size_t i = 3; i < 11; ++i) {
        const auto* text = (*items)[i].text();
        if (text == nullptr) throw FormatError(kInvalidIntent);
        // Slot 3 lands in texts[0]. Entries 0 to 3 are the host's id, signing key and recipient
        // key and the transcript; 4 to 7 are the arriving id, name, signing key and recipient key.
        texts[i - 3] = *text;
    }
    const std::string& host = texts[0];
    if (host.empty() || !isValidUtf8(host) || utf16Length(host) > 128 || host.find('|') != std::string::npos ||
        texts[4].find('|') != std::string::npos) {
        throw FormatError(kInvalidIntent);
    }
    // The transcript, entry 3, must have the form of a key too: 32 bytes in base64.
    for (const std::size_t key : {1U, 2U, 3U, 6U, 7U}) {
        if (!isKeyText(texts[key])) throw FormatError(kInvalidIntent);
    }
    GatheringArrivalIntent intent;
    intent.m_encoded.assign(bytes.begin(), bytes.end());
    intent.m_content = content;
    intent.m_signature = *(*pair)[1].text();
    // Filled by position, so the member order of GatheringArrivalFields has to follow slots 1 to
    // 10 of the content.
    intent.m_fields = GatheringArrivalFields{*gathering, *open,    texts[0], texts[1], texts[2], texts[3],
                                             texts[4],   texts[5], texts[6], texts[7]};
    intent.m_arriving.id = texts[4];
    intent.m_arriving.name = texts[5];
    // verifies() dereferences this identity without a test, so it must be set before an intent is
    // returned. It holds what the content claims, not yet proven.
    intent.m_arriving.identity = ValueMap{{"signing", texts[6]}, {"recipient", texts[7]}};
    return intent;
}

const std::string& GatheringArrivalIntent::reference() const {
    // Hashes the whole encoding, signature included, into 64 hexadecimal digits on the first call
    // and keeps the result, so m_encoded must not change afterwards.
    if (!m_reference) m_reference = hexEncode(crypto::sha256(m_encoded));
    return *m_reference;
}

// The host's id and both keys must be those the intent names, so an intent made for another host
// fails. The signature is then checked with the arriving keys from the content itself; whether
// those keys are the remote's is for belongsTo() to tell.
bool GatheringArrivalIntent::verifies(const PeerProfile& host) const noexcept {
    try {
        const auto* signing = identityKey(host, "signing");
        const auto* recipient = identityKey(host, "recipient");
        if (host.id != m_fields.hostId || signing == nullptr || recipient == nullptr ||
            !sameText(*signing, m_fields.hostSigning) || !sameText(*recipient, m_fields.hostRecipient)) {
            return false;
        }
        return MeshIdentity::verifyBytes(labelled(kLabel, m_content), m_signature, *m_arriving.identity);
    } catch (const std::exception&) {
        return false;
    }
}

// Compares fields and checks no signature, so it complements verifies() and does not replace it. A
// remote without an identity yields null keys and the answer false.
bool GatheringArrivalIntent::belongsTo(std::string_view gathering, bool open, std::string_view hostId,
                                       std::string_view transcript, const PeerProfile& remote) const {
    const auto* signing = identityKey(remote, "signing");
    const auto* recipient = identityKey(remote, "recipient");
    return m_fields.gathering == gathering && m_fields.open == open && m_fields.hostId == hostId &&
           sameText(m_fields.transcript, transcript) && m_fields.arrivingId == remote.id && signing != nullptr &&
           recipient != nullptr && sameText(*signing, m_fields.arrivingSigning) &&
           sameText(*recipient, m_fields.arrivingRecipient);
}

// Goes through decode(), so a malformed token or an epoch of 0 throws here as it would on receipt.
GatheringAdmissionChallenge GatheringAdmissionChallenge::create(const GatheringArrivalIntent& intent,
                                                                std::string_view token, std::int64_t epoch) {
    return decode(CanonicalCbor::encode(Value(ValueList{Value(std::int64_t{1}), Value(intent.fields().gathering),
                                                        Value(intent.reference()), Value(token), Value(epoch)})));
}

GatheringAdmissionChallenge GatheringAdmissionChallenge::decode(ByteView bytes) {
    const Value value = decodeGatheringCbor(bytes, kInvalidChallenge);
    const auto* items = value.list();
    if (items == nullptr || items->size() != 5) throw FormatError(kInvalidChallenge);
    const auto* version = (*items)[0].integer();
    const auto* group = (*items)[1].text();
    const auto* reference = (*items)[2].text();
    const auto* token = (*items)[3].text();
    const auto* epoch = (*items)[4].integer();
    if (version == nullptr || *version != 1 || group == nullptr || !InventoryIds::isValid(*group) ||
        reference == nullptr || !isGatheringAlias(*reference) || token == nullptr || !InventoryIds::isValid(*token) ||
        epoch == nullptr || *epoch < 1) {
        throw FormatError(kInvalidChallenge);
    }
    GatheringAdmissionChallenge challenge;
    challenge.m_group = *group;
    challenge.m_reference = *reference;
    challenge.m_token = *token;
    challenge.m_epoch = *epoch;
    challenge.m_encoded.assign(bytes.begin(), bytes.end());
    return challenge;
}

bool GatheringAdmissionChallenge::binds(const GatheringArrivalIntent& intent) const {
    // The hash covers the intent's signature as well, so a second intent with equal fields but
    // another signature does not bind.
    return m_group == intent.fields().gathering && m_reference == intent.reference();
}

Bytes GatheringAdmissionChallenge::assertion(bool organizer) const {
    Bytes input(kLabel.begin(), kLabel.end());
    // The role is part of the signed input, so signer and checker must pass the same organizer
    // flag.
    input.push_back(organizer ? kOrganizerRole : kArrivingRole);
    input.insert(input.end(), m_encoded.begin(), m_encoded.end());
    return input;
}

std::string GatheringAdmissionChallenge::sign(const MeshIdentity& identity, bool organizer) const {
    return identity.signBytes(assertion(organizer));
}

bool GatheringAdmissionChallenge::verifies(const PeerProfile& profile, std::string_view signature,
                                           bool organizer) const noexcept {
    try {
        // A missing identity, a failed check and a caught exception all come out as false, and the
        // caller cannot tell them apart.
        if (!profile.identity) return false;
        return MeshIdentity::verifyBytes(assertion(organizer), signature, *profile.identity);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace ulvox

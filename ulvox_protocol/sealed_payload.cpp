/*
 * Seals bytes for one recipient key and, on top of that, builds signed packets that prove who sent
 * them. A seal makes a one-time key pair, derives a symmetric key from it and the recipient's
 * public key, and returns a map holding the one-time public key and the encrypted data; opening
 * derives the same key from the recipient's private key. Label and context both feed that key, so
 * the two sides must agree on each. The signed form encodes and signs a body, seals body and
 * signature together, and on opening releases the payload only after the sender's stored keys, the
 * addressee, the alias and the signature have been checked.
 */
#include "ulvox_protocol/sealed_payload.h"

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/domain_labels.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox {
namespace {

constexpr std::string_view kPrivateSealedLabel = labels::kPrivateSealed;
constexpr std::string_view kPrivateSignedLabel = labels::kPrivateSigned;
constexpr std::string_view kGroupSealedLabel = labels::kGroupSealed;
constexpr std::string_view kGroupMediaLabel = labels::kGroupMedia;
constexpr std::string_view kRoomKeyLabel = labels::kPrivateRoomRotationKey;

// What a seal adds to its plaintext: ChaCha20-Poly1305 takes a 12-byte nonce and a 16-byte tag, 28
// bytes in all. A full group payload of 8164 bytes thus becomes 8192 bytes of data.
constexpr std::size_t kOverhead = crypto::kNonceSize + crypto::kTagSize;

// The derived key is bound to the context twice: as HKDF salt here and as the
// AEAD associated data, so a payload opens only where it was sealed for.
SecretBytes deriveKey(ByteView privateKey, const Value& otherKey, std::string_view context, std::string_view label) {
    const auto* text = otherKey.text();
    std::optional<Bytes> publicKey = text != nullptr ? tryBase64Decode(*text) : std::nullopt;
    // A key with its ignored top bit set would open like the canonical one;
    // refusing it keeps every altered bit of a sealed map detectable.
    if (!publicKey || !crypto::isCanonicalX25519PublicKey(*publicKey)) throw FormatError("Invalid recipient key");
    // A public key of low order makes the X25519 result all zero whatever the private key is. The
    // derived key would then rest on public values alone, so such a result is refused before HKDF
    // runs.
    SecretBytes shared = crypto::x25519(privateKey, *publicKey);
    if (crypto::isAllZero(shared.view())) throw FormatError("Invalid shared secret");
    // The label goes into the derivation beside the context, so a map sealed under one label
    // yields another key, and fails to open, under a different one.
    return crypto::hkdfSha256(shared.view(), asBytes(context), asBytes(label), crypto::kKeySize);
}

}  // namespace

// The limit is inclusive and counts plaintext bytes, before the overhead and base64. Too much
// input is the caller's mistake, hence ArgumentError here, where openWith reports received data
// with FormatError.
ValueMap SealedPayload::sealWith(std::string_view label, std::size_t limit, const ValueMap& recipientKeys,
                                 ByteView plaintext, std::string_view context) {
    if (plaintext.size() > limit) throw ArgumentError("Sealed packet too large");
    const auto ephemeral = crypto::X25519KeyPair::generate();
    const SecretBytes key = deriveKey(ephemeral.privateKey.view(), recipientKeys.get("recipient"), context, label);

    // One buffer holds nonce, ciphertext and tag in that order, the layout openWith splits again.
    // A 100-byte plaintext gives 128 bytes: the nonce in bytes 0 to 11, the ciphertext and tag in
    // 12 to 127.
    Bytes data(kOverhead + plaintext.size());
    const auto nonce = std::span(data).first(crypto::kNonceSize);
    crypto::randomFill(nonce);
    crypto::chachaEncryptInto(std::span(data).subspan(crypto::kNonceSize), key.view(), nonce, plaintext,
                              asBytes(context));
    // Appended rather than listed: an initializer list would copy the
    // kilobytes of base64 once more.
    ValueMap sealed;
    sealed.reserve(2);
    // The receiver needs this public half to reach the same shared secret. The private half goes
    // out of scope here, so the sender can't open the map again.
    sealed.append(Value("key"), Value(base64Encode(ephemeral.publicKey)));
    sealed.append(Value("data"), Value(base64Encode(data)));
    return sealed;
}

Bytes SealedPayload::openWith(std::string_view label, std::size_t limit, const MeshIdentity& identity,
                              const ValueMap& sealed, std::string_view context) {
    const auto* dataText = sealed.get("data").text();
    const auto* keyText = sealed.get("key").text();
    // The longest padded base64 text for limit + 28 bytes; the 30 is that overhead plus 2 to round
    // up to a whole group of three. For 16384 it gives 16414 / 3 = 5471 groups, or 21884
    // characters. Oversized text is refused before any decoding; a 32-byte key takes 44
    // characters.
    const std::size_t maxDataChars = (limit + 30) / 3 * 4;
    if (dataText == nullptr || keyText == nullptr || dataText->size() > maxDataChars || keyText->size() > 44) {
        throw FormatError("Invalid sealed packet");
    }
    const auto data = tryBase64Decode(*dataText);
    // The character bound rounds up to whole groups, so the exact size is checked again after
    // decoding. Exactly kOverhead bytes is allowed and stands for an empty plaintext; anything
    // less couldn't be split into nonce and tag below.
    if (!data || data->size() < kOverhead || data->size() > limit + kOverhead) {
        throw FormatError("Invalid sealed packet");
    }
    const SecretBytes key =
        deriveKey(identity.recipientKeyPair().privateKey.view(), sealed.get("key"), context, label);
    const ByteView all(*data);
    return crypto::chachaDecrypt(key.view(), all.first(crypto::kNonceSize), all.subspan(crypto::kNonceSize),
                                 asBytes(context));
}

ValueMap SealedPayload::sealBytes(const ValueMap& recipientKeys, ByteView plaintext, std::string_view context) {
    return sealWith(kPrivateSealedLabel, kMaxPrivateBytes, recipientKeys, plaintext, context);
}

ValueMap SealedPayload::seal(const ValueMap& recipientKeys, std::string_view plaintext, std::string_view context) {
    return sealWith(kGroupSealedLabel, kMaxGroupBytes, recipientKeys, asBytes(plaintext), context);
}

ValueMap SealedPayload::sealGroupMedia(const ValueMap& recipientKeys, ByteView plaintext, std::string_view context) {
    return sealWith(kGroupMediaLabel, kMaxGroupBytes, recipientKeys, plaintext, context);
}

ValueMap SealedPayload::sealRoomKey(const ValueMap& recipientKeys, ByteView plaintext, std::string_view context) {
    return sealWith(kRoomKeyLabel, kMaxGroupBytes, recipientKeys, plaintext, context);
}

Bytes SealedPayload::openBytes(const MeshIdentity& identity, const ValueMap& sealed, std::string_view context) {
    return openWith(kPrivateSealedLabel, kMaxPrivateBytes, identity, sealed, context);
}

std::string SealedPayload::open(const MeshIdentity& identity, const ValueMap& sealed, std::string_view context) {
    Bytes plaintext = openWith(kGroupSealedLabel, kMaxGroupBytes, identity, sealed, context);
    std::string text = toString(plaintext);
    // Wiped before the UTF-8 check, so the buffer is cleared on the throwing path as well.
    wipeMemory(plaintext);
    if (!isValidUtf8(text)) throw FormatError("Invalid UTF-8");
    return text;
}

Bytes SealedPayload::openGroupMedia(const MeshIdentity& identity, const ValueMap& sealed, std::string_view context) {
    return openWith(kGroupMediaLabel, kMaxGroupBytes, identity, sealed, context);
}

Bytes SealedPayload::openRoomKey(const MeshIdentity& identity, const ValueMap& sealed, std::string_view context) {
    return openWith(kRoomKeyLabel, kMaxGroupBytes, identity, sealed, context);
}

// Sender and receiver must build this from the same two strings: the context decides whether the
// seal opens, the label is put before the body that is signed and verified.
SignedSealedPayload::SignedSealedPayload(std::string sealingContext, std::string signatureLabel)
    : m_sealingContext(std::move(sealingContext)), m_signatureLabel(std::move(signatureLabel)) {}

SignedSealedPayload SignedSealedPayload::privatePackets() {
    return {std::string(kPrivateSealedLabel), std::string(kPrivateSignedLabel)};
}

SignedSealedPayload SignedSealedPayload::tunnel(std::string_view binding) {
    // The binding goes into both strings, so a packet made for one tunnel neither opens nor
    // verifies under another. For the binding "abc" the context ends in "/tunnel:abc" and the
    // signature label in "tunnel:abc:", whose last colon parts it from the body that follows.
    std::string context = std::string(kPrivateSealedLabel) + "/tunnel:" + std::string(binding);
    std::string label = std::string(kPrivateSignedLabel) + "tunnel:" + std::string(binding) + ":";
    return {std::move(context), std::move(label)};
}

ValueMap SignedSealedPayload::seal(const MeshIdentity& sender, ByteView payload, std::string_view addresseeId,
                                   const ValueMap& addresseeKeys, const ValueMap& senderProfile,
                                   std::string_view discoveryAlias) const {
    const Bytes body = BinaryCodec::encodeMap(ValueMap{
        {"from", senderProfile},
        {"to", std::string(addresseeId)},
        {"discovery", std::string(discoveryAlias)},
        {"data", Bytes(payload.begin(), payload.end())},
    });
    const std::string signature = sender.signBytes(concat({asBytes(m_signatureLabel), body}));
    // The body travels as the very bytes that were signed, so the receiver verifies them without
    // encoding the map anew. The private limit applies to this whole inner map: profile, signature
    // and encoding leave the payload less than 16384 bytes.
    Bytes inner = BinaryCodec::encodeMap(ValueMap{{"body", body}, {"signature", signature}});
    ValueMap sealed = SealedPayload::sealBytes(addresseeKeys, inner, m_sealingContext);
    wipeMemory(inner);
    return sealed;
}

Bytes SignedSealedPayload::sealFrame(const MeshIdentity& sender, ByteView payload, std::string_view addresseeId,
                                     const ValueMap& addresseeKeys, const ValueMap& senderProfile,
                                     std::string_view discoveryAlias) const {
    const ValueMap sealed = seal(sender, payload, addresseeId, addresseeKeys, senderProfile, discoveryAlias);
    return BinaryCodec::frame(BinaryFrameType::signedSealed, BinaryCodec::encodeMap(sealed));
}

ValueMap SignedSealedPayload::sealedMapOfFrame(ByteView frame) {
    const ParsedFrame parsed = BinaryCodec::parse(frame);
    if (parsed.type != static_cast<int>(BinaryFrameType::signedSealed)) {
        throw FormatError("Invalid sealed private frame");
    }
    return BinaryCodec::decodeMap(parsed.payload);
}

Bytes SignedSealedPayload::openChecked(const DiscoveryCheck& discoveryCheck, const KeyLookup& lookup,
                                       const MeshIdentity& receiver, std::string_view receiverId,
                                       const ValueMap& sealed) const {
    // Opening proves only that the packet was sealed for this receiver in this context. The
    // recipient key is public, so nothing in the inner map speaks for the sender until the checks
    // below have passed.
    Bytes innerBytes = SealedPayload::openBytes(receiver, sealed, m_sealingContext);
    const ValueMap inner = BinaryCodec::decodeMap(innerBytes);
    wipeMemory(innerBytes);
    const auto* body = inner.get("body").bytes();
    const auto* signature = inner.get("signature").text();
    if (body == nullptr || signature == nullptr) throw FormatError("Invalid sealed private signature");

    const ValueMap decoded = BinaryCodec::decodeMap(*body);
    const auto* from = decoded.get("from").map();
    if (from == nullptr) throw FormatError("Invalid peer profile");
    const PeerProfile profile = PeerProfile::fromJson(*from);
    // The identifier is only a claim at this point; it selects which stored keys to compare and
    // verify with. The open template reads its contact after this method returns, so a lookup that
    // found nothing must end in a throw.
    const std::optional<ValueMap> storedKeys = lookup(profile.id);

    // A key that is missing or not text on either side counts as different, so two absent keys
    // don't match.
    auto sameKey = [](const ValueMap& a, const ValueMap& b, std::string_view name) {
        const auto* x = a.get(name).text();
        const auto* y = b.get(name).text();
        return x != nullptr && y != nullptr && *x == *y;
    };
    const auto* to = decoded.get("to").text();
    // The order matters: each presence test stands before the dereference that relies on it, and
    // the signature is verified last, with the stored keys and not those in the packet. All these
    // failures share one error, which doesn't tell the sender which check failed.
    const bool authentic =
        storedKeys.has_value() && profile.identity.has_value() && sameKey(*storedKeys, *profile.identity, "signing") &&
        sameKey(*storedKeys, *profile.identity, "recipient") && to != nullptr && *to == receiverId &&
        discoveryCheck(decoded.get("discovery")) && decoded.get("data").isBytes() &&
        MeshIdentity::verifyBytes(concat({asBytes(m_signatureLabel), *body}), *signature, *storedKeys);
    if (!authentic) throw FormatError("Unconsented or unauthenticated private sender");
    return decoded.get("data").asBytes();
}

}  // namespace ulvox

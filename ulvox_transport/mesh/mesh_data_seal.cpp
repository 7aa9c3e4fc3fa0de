/*
 * Seals a payload for one addressee and opens it again at the other end. Both directions derive
 * their key through recipientSecret and build the same associated data, so a change to either
 * helper must keep the two sides in step. The sealed bytes are laid out as nonce, ciphertext and
 * tag, and travel as base64 in "data", with the sender's one-time public key beside them in "key".
 * Nothing is kept between calls.
 */
#include "ulvox_transport/mesh/mesh_data_seal.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox::mesh_seal {

namespace {

// This feeds the key and the next string the authenticated data, so changing either makes frames
// sealed with the old value fail to open.
constexpr std::string_view kMeshSealInfo = "ulvox/mesh/v4";
constexpr std::string_view kMeshSealBinding = "ulvox/mesh/v4:";

ByteView meshSealText(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Frame id f1 from a to b gives ulvox/mesh/v4:f1:a:b; the 2 in the reserve is for the two added
// colons.
Bytes meshSealAssociatedData(const std::string& frameId, const std::string& sender, const std::string& recipient) {
    std::string text;
    text.reserve(kMeshSealBinding.size() + frameId.size() + sender.size() + recipient.size() + 2);
    text.append(kMeshSealBinding).append(frameId).append(":").append(sender).append(":").append(recipient);
    return Bytes(text.begin(), text.end());
}

ValueMap meshSealProfile(const MeshIdentity& signer, const PeerProfile& own, bool minimal) {
    if (minimal) return ValueMap{{"id", signer.id()}, {"name", kPublicName}, {"identity", signer.publicKeys()}};
    PeerProfile profile;
    // The id and keys come from the signer, not from own, so the profile matches the signature
    // even when a send uses another identity.
    profile.id = signer.id();
    profile.name = own.name;
    profile.age = own.age;
    profile.ageShared = own.ageShared;
    profile.gender = own.gender;
    profile.identity = signer.publicKeys();
    profile.visible = true;
    return profile.toJson();
}

}  // namespace

SecretBytes recipientSecret(ByteView privateKey, ByteView publicKey, const std::string& frameId) {
    if (publicKey.size() != crypto::kKeySize) throw FormatError(kInvalidRecipientKey);
    const auto shared = crypto::x25519(privateKey, publicKey);
    // A public key of low order gives an all-zero agreement whatever the private key is, which
    // would make the payload key predictable.
    if (crypto::isAllZero(shared.view())) throw FormatError(kInvalidKey);
    return crypto::hkdfSha256(shared.view(), meshSealText(frameId), meshSealText(kMeshSealInfo), crypto::kKeySize);
}

MeshFrame encryptedDataFrame(const std::string& recipientId, const PeerProfile& recipientProfile, ByteView data,
                             const MeshIdentity& signer, const PeerProfile& ownProfile, std::int64_t lifetimeMs,
                             const MeshSealFlags& flags, std::optional<std::string> frameId) {
    if (data.size() > kMaximumPayload) throw ArgumentError(kPacketTooLarge);
    const auto* recipientText =
        recipientProfile.identity ? recipientProfile.identity->get("recipient").text() : nullptr;
    if (recipientText == nullptr) throw FormatError(kInvalidRecipientKey);
    const Bytes recipientKey = base64Decode(*recipientText);
    const auto ephemeral = crypto::X25519KeyPair::generate();
    // The id has to be settled before the key is derived, because it is both the HKDF salt and
    // part of the associated data.
    const std::string id = frameId ? std::move(*frameId) : newToken();
    const auto key = recipientSecret(ephemeral.privateKey.view(), recipientKey, id);

    const Bytes nonce = crypto::randomBytes(crypto::kNonceSize);
    // A 100-byte payload takes 12 + 100 + 16 = 128 bytes; the extra 28 are what kMinimumSealed
    // counts.
    Bytes sealed(crypto::kNonceSize + data.size() + crypto::kTagSize);
    std::copy(nonce.begin(), nonce.end(), sealed.begin());
    crypto::chachaEncryptInto(std::span<std::uint8_t>(sealed).subspan(crypto::kNonceSize), key.view(), nonce, data,
                              meshSealAssociatedData(id, signer.id(), recipientId));

    const char* kind = flags.transient ? "transientData" : flags.publicFast ? "areaVoiceData" : "data";
    ValueMap body;
    body.reserve(14);
    body.append("version", 4);
    body.append("kind", kind);
    body.append("id", id);
    // These four are written only when true, while bulk and large are always present.
    if (flags.wantCustody) body.append("wantCustody", true);
    if (flags.directOnly) body.append("directOnly", true);
    if (flags.directReceipt) body.append("directReceipt", true);
    if (flags.noStore) body.append("noStore", true);
    body.append("profile", meshSealProfile(signer, ownProfile, flags.publicVoice || flags.transient || flags.publicFast));
    body.append("to", recipientId);
    body.append("lifetimeMs", lifetimeMs);
    body.append("bulk", flags.bulk);
    body.append("large", flags.large);
    body.append("key", base64Encode(ephemeral.publicKey));
    body.append("data", base64Encode(sealed));

    MeshFrame frame;
    frame.map = MeshWire::sign(body, signer);
    frame.key = MeshFrameKey{signer.id(), id};
    return frame;
}

std::optional<Bytes> open(const ValueMap& body, const std::string& frameId, const std::string& sender,
                          const MeshIdentity& recipient) {
    const auto* dataText = body.get("data").text();
    const auto* keyText = body.get("key").text();
    if (dataText == nullptr || keyText == nullptr) throw FormatError("Invalid mesh body");
    const Bytes sealed = base64Decode(*dataText);
    // The check also keeps the subtraction below from wrapping; exactly 28 bytes pass and leave
    // room for an empty plaintext.
    if (sealed.size() < kMinimumSealed) return std::nullopt;
    const auto key = recipientSecret(recipient.recipientKeyPair().privateKey.view(), base64Decode(*keyText), frameId);
    const ByteView all(sealed);
    Bytes plaintext(sealed.size() - kMinimumSealed);
    // The opener's own id goes in here, so a frame sealed for someone else, or presented under
    // another sender or frame id, fails authentication.
    crypto::chachaDecryptInto(plaintext, key.view(), all.first(crypto::kNonceSize), all.subspan(crypto::kNonceSize),
                              meshSealAssociatedData(frameId, sender, recipient.id()));
    return plaintext;
}

}  // namespace ulvox::mesh_seal

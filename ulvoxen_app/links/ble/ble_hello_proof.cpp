#include "ulvoxen_app/links/ble/ble_hello_proof.h"

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox {

namespace {

// Names the use, so that a signature made for anything else never reads as
// a hello's proof.
constexpr std::string_view kTranscriptLabel = "ulvoxen ble hello proof 1";

void appendText(Bytes& out, std::string_view text) {
    // Length first: the fields are of fixed size today, but a transcript
    // must never let two different field splits give the same bytes.
    const auto size = static_cast<std::uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

Bytes bleHelloTranscript(BleRole signer, std::string_view signerId, std::string_view peerId,
                         std::uint32_t centralNonce, std::string_view challenge) {
    Bytes out;
    appendText(out, kTranscriptLabel);
    out.push_back(signer == BleRole::central ? 'c' : 'p');
    appendText(out, signerId);
    appendText(out, peerId);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(centralNonce >> shift));
    appendText(out, challenge);
    return out;
}

BleHelloProof bleSignHello(const MeshIdentity& identity, ByteView transcript) {
    const auto keys = identity.publicKeys();
    const auto* signing = keys.get("signing").text();
    if (signing == nullptr) throw StateError("Identity without a signing key");
    return BleHelloProof{base64Decode(*signing), base64Decode(identity.signBytes(transcript))};
}

// Both travel as the codec's byte fields, standard base64 in the map.
void bleAddHelloProof(ValueMap& hello, const BleHelloProof& proof) {
    hello.set(kBleHelloKey, base64Encode(proof.key));
    hello.set(kBleHelloProof, base64Encode(proof.signature));
}

bool bleHelloProves(const ValueMap& hello, std::string_view id, ByteView transcript) {
    const auto* keyText = hello.get(kBleHelloKey).text();
    const auto* signatureText = hello.get(kBleHelloProof).text();
    if (keyText == nullptr || signatureText == nullptr) return false;
    Bytes key;
    Bytes signature;
    try {
        key = base64Decode(*keyText);
        signature = base64Decode(*signatureText);
    } catch (const Error&) {
        return false;
    }
    if (key.size() != 32 || signature.size() != 64) return false;
    if (hexEncode(crypto::sha256(key)) != id) return false;
    return crypto::ed25519Verify(signature, transcript, key);
}

}  // namespace ulvox

// BleHelloProof: what makes a Bluetooth hello's id more than a claim. The
// hello names the sender's mesh id, the SHA-256 of its signing key; anyone in
// radio range can name any id. A proving hello also carries that signing key
// and its signature over a transcript that holds a nonce the receiving side
// drew for this very connection, so a proof cannot be replayed on another
// link. Only a proven link becomes the router's direct route to the id; a
// hello without a proof (or with a wrong one) still opens a link that
// carries flooded frames, as any unproven neighbour does.
//
// Who can prove what: a peripheral answers the central's hello, so it signs
// the central's opening nonce; a central proves itself only when the
// peripheral challenged it, by signing the challenge with the echo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/links/ble/ble_types.h"

namespace ulvox {

class MeshIdentity;

struct BleHelloProof {
    // The 32-byte Ed25519 signing key behind the hello's id.
    Bytes key;
    // Its 64-byte signature of the transcript.
    Bytes signature;
};

// The wire keys of a proof in the hello map.
inline constexpr const char* kBleHelloKey = "key";
inline constexpr const char* kBleHelloProof = "proof";

// What the signer signs: the signer's role, both ids, the central's opening
// nonce and the peripheral's challenge (empty when none was issued).
Bytes bleHelloTranscript(BleRole signer, std::string_view signerId, std::string_view peerId,
                         std::uint32_t centralNonce, std::string_view challenge);

// The proof `identity` gives of a transcript.
BleHelloProof bleSignHello(const MeshIdentity& identity, ByteView transcript);

// Adds the proof's two members to a hello map.
void bleAddHelloProof(ValueMap& hello, const BleHelloProof& proof);

// True only when the hello carries a 32-byte key whose SHA-256 is `id` in
// lower-case hexadecimal and a valid signature of `transcript` under it;
// a missing or malformed member reads as no proof.
bool bleHelloProves(const ValueMap& hello, std::string_view id, ByteView transcript);

}  // namespace ulvox

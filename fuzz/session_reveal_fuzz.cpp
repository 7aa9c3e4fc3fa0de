// Feeds arbitrary bytes to the opening of a secure session as the peer's
// reveal: checked against the peer's commitment, read as the signed hello,
// the hello's identity proof checked the way the session checks it, and the
// committed ephemeral key taken into the Noise handshake. The local side is
// a fixed identity, and committed seeds are reveals signed by another.
//
// Input: the first byte's lowest bit says whether the commitment is the
// reveal's own digest (1) or the next 32 input bytes (0); its next bit picks
// the local side's role. The rest is the reveal.
// Only the protocol's own errors may come out. No reveal passes a commitment
// it does not match; a proof verifies only under the key that signed the
// seeds, and the hello it carries, once written, reads back the same.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/session/session_hello.h"
#include "ulvox_protocol/session_handshake.h"

namespace {

using ulvox::Bytes;
using ulvox::ByteView;
using ulvox::MeshIdentity;
using ulvox::SessionHandshake;
using ulvox::SessionHello;
using ulvox::Value;
using ulvox::ValueMap;
using ulvox::fuzz::fuzzIdentity;
using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::FuzzParty;
using ulvox::fuzz::require;

SessionHandshake::HelloBuilder revealHelloBuilder(bool initiator) {
    return [initiator](const Bytes& ephemeralKey) {
        SessionHello hello;
        hello.initiator = initiator;
        hello.profile.id = fuzzIdentity(FuzzParty::bob).id();
        hello.profile.name = "bob";
        hello.profile.identity = fuzzIdentity(FuzzParty::bob).publicKeys();
        hello.key = ulvox::base64Encode(ephemeralKey);
        hello.nonce = ulvox::base64Encode(Bytes(32, 0x6e));
        return hello.write();
    };
}

// The session's own check: the hello's profile announces the key that
// signed the reveal's body, and its id is that key's identifier.
bool revealProofHolds(const ulvox::SessionReveal& reveal, const SessionHello& hello) {
    const auto* proof = reveal.proof() ? reveal.proof()->text() : nullptr;
    if (!hello.profile.identity || proof == nullptr ||
        !MeshIdentity::verifyBytes(reveal.body(), *proof, *hello.profile.identity)) {
        return false;
    }
    try {
        return MeshIdentity::publicId(*hello.profile.identity) == hello.profile.id;
    } catch (const ulvox::Error&) {
        return false;
    }
}

void acceptReveal(FuzzInput& input) {
    const auto mode = input.byte();
    const bool ownDigest = (mode & 1) != 0;
    const bool initiator = (mode & 2) != 0;
    const Bytes commitment = ownDigest ? Bytes() : input.bytes(32);
    const ByteView revealBytes = input.rest();
    const Bytes digest = ulvox::SessionProof::digest(revealBytes);

    SessionHandshake handshake;
    handshake.prepareReveal(fuzzIdentity(FuzzParty::bob), revealHelloBuilder(initiator));
    try {
        handshake.acceptCommitment(Value(ownDigest ? digest : commitment));
    } catch (const ulvox::Error&) {
        require(commitment.size() != 32);
        return;
    }

    std::optional<ulvox::SessionReveal> reveal;
    try {
        reveal.emplace(handshake.acceptReveal(Value(Bytes(revealBytes.begin(), revealBytes.end()))));
    } catch (const ulvox::Error&) {
        return;
    }
    require(ownDigest || ulvox::sameBytes(commitment, digest));
    require(reveal->reveal() == Bytes(revealBytes.begin(), revealBytes.end()));

    std::optional<SessionHello> hello;
    try {
        hello.emplace(SessionHello::read(reveal->hello()));
    } catch (const ulvox::Error&) {
        return;
    }
    // Written once, a hello reads and writes back the same (a read profile
    // never repeats an age, so the first writing may drop one).
    const ValueMap written = hello->write();
    require(SessionHello::read(written).write() == written);
    if (revealProofHolds(*reveal, *hello)) {
        // Only alice ever signed a reveal: nobody else's key can verify one.
        require(hello->profile.identity->get("signing") == fuzzIdentity(FuzzParty::alice).publicKeys().get("signing"));
    }
    try {
        (void)handshake.connect(initiator, fuzzIdentity(FuzzParty::bob), *reveal);
    } catch (const ulvox::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    acceptReveal(input);
    return 0;
}

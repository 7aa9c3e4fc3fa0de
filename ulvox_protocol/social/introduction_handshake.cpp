/*
 * Turns two committed openings and a local key pair into a shared secret, then into proofs,
 * activations and a recognition key. open checks everything before it builds the object; after
 * that each side calls prove, exchanges proofs, sends its activation and passes the received one
 * to confirm. All MACs and keys come from m_sharedKey through derive, with m_transcript mixed in,
 * so both sides must hold the same transcript to agree. dispose ends the object's use.
 */
#include "ulvox_protocol/social/introduction_handshake.h"

#include <array>
#include <utility>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox {

namespace {

constexpr const char* kTranscriptLabel = "ulvox/introduction/v1/transcript";
constexpr const char* kAuthLabel = "ulvox/introduction/v1/auth";
constexpr const char* kKeyInfoPrefix = "ulvox/introduction/v1/";
constexpr const char* kOverlap = "Introduction participants overlap";
constexpr std::size_t kHandshakeMacBytes = 32;

// Appends the wire index of the role: "auth/" with first gives "auth/0", "activate/" with second
// gives "activate/1". Both sides must form the same text, or their derived keys differ.
std::string roleName(std::string_view prefix, IntroductionRole role) {
    return std::string(prefix) + std::to_string(static_cast<int>(role));
}

}  // namespace

// Checks nothing itself; open passes only values it has already verified.
IntroductionHandshake::IntroductionHandshake(IntroductionRole role, IntroductionOpening first,
                                             IntroductionOpening second, Bytes transcript, SecretBytes sharedKey)
    : m_role(role),
      m_first(std::move(first)),
      m_second(std::move(second)),
      m_transcript(std::move(transcript)),
      m_sharedKey(std::move(sharedKey)) {}

IntroductionHandshake IntroductionHandshake::open(const crypto::X25519KeyPair& local, const IntroductionOpening& first,
                                                  ByteView firstCommitment, const IntroductionOpening& second,
                                                  ByteView secondCommitment, std::string_view presenter,
                                                  IntroductionRole role, std::string_view uid) {
    // Each opening is checked under its own fixed role, so swapped openings do not match. This
    // comes first, so that nothing below works with an opening that was altered after its
    // commitment.
    if (!sameBytes(introductionCommitment(first, presenter, IntroductionRole::first, uid), firstCommitment) ||
        !sameBytes(introductionCommitment(second, presenter, IntroductionRole::second, uid), secondCommitment)) {
        throw FormatError("Introduction commitment changed");
    }
    if (first.publicId() == second.publicId() || first.publicId() == presenter || second.publicId() == presenter ||
        first.profile().id == second.profile().id) {
        throw FormatError(kOverlap);
    }
    if (first.agreementKey() == second.agreementKey()) throw FormatError(kOverlap);
    const auto& own = role == IntroductionRole::first ? first : second;
    const auto& other = role == IntroductionRole::first ? second : first;
    // The size test must stay first, as it guards the derivation in the last test. That one
    // recomputes the public key, so a pair whose halves do not belong together is refused even
    // when its public half matches the opening.
    if (local.privateKey.size() != crypto::kKeySize || local.publicKey != own.agreementKey() ||
        crypto::X25519KeyPair::fromPrivateKey(local.privateKey.view()).publicKey != local.publicKey) {
        throw FormatError("Introduction lost its original key");
    }
    SecretBytes shared = crypto::x25519(local.privateKey.view(), other.agreementKey());
    // X25519 yields all zeros for a low-order public key, whatever the private key is; such a
    // secret would be known to everyone.
    if (crypto::isAllZero(shared.view())) throw FormatError("Invalid introduction shared key");

    const std::array<std::string, 1> ids{std::string(uid)};
    // The order is first, then second, each after its role index, and never local, then other.
    // Both participants therefore hash the same list. Any change to the items or their order
    // changes every key and signature.
    const ValueList transcript{
        kTranscriptLabel, ContactIntroduction::kVersion, InventoryIds::pack(ids), presenter, 0, first.toWire(), 1,
        second.toWire()};
    return IntroductionHandshake(role, first, second, crypto::sha256(CanonicalCbor::encode(Value(transcript))),
                                 std::move(shared));
}

void IntroductionHandshake::requireOpen() const {
    if (m_closed) throw StateError("Introduction handshake closed");
}

const IntroductionOpening& IntroductionHandshake::openingOf(IntroductionRole role) const {
    return role == IntroductionRole::first ? m_first : m_second;
}

// Every use of the shared secret passes through here, so the closed check covers them all. Each
// name gives a separate key: "auth/0" expands to the info text "ulvox/introduction/v1/auth/0", and
// a MAC made for one role or purpose does not verify for another.
SecretBytes IntroductionHandshake::derive(std::string_view name) const {
    requireOpen();
    const std::string info = kKeyInfoPrefix + std::string(name);
    return crypto::hkdfSha256(m_sharedKey.view(), m_transcript, asBytes(info), crypto::kKeySize);
}

Bytes IntroductionHandshake::mac(std::string_view name, const ValueList& items) const {
    const SecretBytes key = derive(name);
    return crypto::hmacSha256(key.view(), CanonicalCbor::encode(Value(items)));
}

// The role is part of the signed list, so one participant's signature cannot serve as the other's.
Bytes IntroductionHandshake::authStatement(IntroductionRole role) const {
    return CanonicalCbor::encode(Value(ValueList{kAuthLabel, m_transcript, static_cast<std::int64_t>(role)}));
}

IntroductionHandshake::Proof IntroductionHandshake::prove(const MeshIdentity& identity) const {
    requireOpen();
    const auto& own = openingOf(m_role);
    // Signing with another account's keys would give a proof that fails against the opening the
    // other side holds, so it is stopped here.
    if (identity.signingKeyPair().publicKey != own.signingKey() ||
        identity.recipientKeyPair().publicKey != own.recipientKey()) {
        throw StateError("Introduction account changed");
    }
    Proof proof;
    proof.signature = crypto::ed25519Sign(identity.signingKeyPair(), authStatement(m_role));
    // The MAC covers the signature, which must therefore be made first. It ties the mesh identity
    // to knowledge of this shared secret.
    proof.mac = mac(roleName("auth/", m_role), ValueList{m_transcript, proof.signature});
    return proof;
}

bool IntroductionHandshake::verifies(IntroductionRole role, const Proof& proof) const {
    // Checked before the lengths, so that a closed handshake throws instead of returning false for
    // a malformed proof.
    requireOpen();
    if (proof.signature.size() != crypto::kSignatureSize || proof.mac.size() != kHandshakeMacBytes) return false;
    if (!crypto::ed25519Verify(proof.signature, authStatement(role), openingOf(role).signingKey())) return false;
    return sameBytes(mac(roleName("auth/", role), ValueList{m_transcript, proof.signature}), proof.mac);
}

// Takes the proofs by role, not by side, so that sender and receiver compute the MAC over the same
// list. The role given is the one whose activation it is.
Bytes IntroductionHandshake::activationFor(IntroductionRole role, const Proof& firstProof,
                                           const Proof& secondProof) const {
    return mac(roleName("activate/", role),
               ValueList{m_transcript, firstProof.signature, firstProof.mac, secondProof.signature, secondProof.mac});
}

Bytes IntroductionHandshake::activation(const Proof& local, const Proof& other) const {
    if (!verifies(m_role, local) || !verifies(otherRole(m_role), other)) {
        throw FormatError("Invalid introduction authentication");
    }
    // Reorders local and other into first and second: when the local role is second, the other's
    // proof goes first.
    const bool localFirst = m_role == IntroductionRole::first;
    return activationFor(m_role, localFirst ? local : other, localFirst ? other : local);
}

std::optional<SecretBytes> IntroductionHandshake::confirm(const Proof& local, const Proof& other,
                                                          ByteView activation) const {
    requireOpen();
    if (activation.size() != kHandshakeMacBytes || !verifies(m_role, local) || !verifies(otherRole(m_role), other)) {
        return std::nullopt;
    }
    const bool localFirst = m_role == IntroductionRole::first;
    // Computed for the other role. With local role first the key name is "activate/1", so the
    // participant's own activation, made under "activate/0", is not accepted if it comes back.
    const auto expected = activationFor(otherRole(m_role), localFirst ? local : other, localFirst ? other : local);
    if (!sameBytes(expected, activation)) return std::nullopt;
    // The name carries no role, so both participants derive the same key.
    return derive("recognition");
}

void IntroductionHandshake::dispose() {
    if (m_closed) return;
    // The transcript and role stay readable after this; only operations that need the secret are
    // refused.
    m_closed = true;
    m_sharedKey.wipe();
}

}  // namespace ulvox

// IntroductionHandshake: one participant's side of the key agreement that
// ends a contact introduction. The two participants agree an X25519 secret
// over their fresh agreement keys (which the presenter relays but cannot
// use), bind it to a transcript of the introduction and both openings, prove
// their mesh identities with Ed25519 signatures and MACs under keys derived
// from the secret, and end with a shared 32-byte recognition key.
//
// A handshake is short-lived: the exchange opens one from its record for one
// step and disposes it at once, which wipes the shared secret. Every
// operation after dispose fails with "Introduction handshake closed".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/social/contact_introduction.h"

namespace ulvox {

class MeshIdentity;

class IntroductionHandshake {
public:
    struct Proof {
        Bytes mac;        // 32 bytes
        Bytes signature;  // 64 bytes
    };

    // FormatError "Introduction commitment changed" when an opening does not
    // match its commitment, "Introduction participants overlap" when the
    // participants' identities, peer ids or agreement keys coincide or either
    // identity is the presenter, "Introduction lost its original key" when the
    // local key pair is not the local opening's agreement key, "Invalid
    // introduction shared key" for an all-zero secret; the commitment's own
    // "Invalid introduction presenter".
    static IntroductionHandshake open(const crypto::X25519KeyPair& local, const IntroductionOpening& first,
                                      ByteView firstCommitment, const IntroductionOpening& second,
                                      ByteView secondCommitment, std::string_view presenter, IntroductionRole role,
                                      std::string_view uid);

    IntroductionHandshake(IntroductionHandshake&&) noexcept = default;
    IntroductionHandshake& operator=(IntroductionHandshake&&) noexcept = default;
    IntroductionHandshake(const IntroductionHandshake&) = delete;
    IntroductionHandshake& operator=(const IntroductionHandshake&) = delete;
    ~IntroductionHandshake() = default;

    IntroductionRole role() const { return m_role; }
    const Bytes& transcript() const { return m_transcript; }
    bool closed() const { return m_closed; }

    // The local participant's proof. StateError "Introduction account
    // changed" when the identity's keys are not the local opening's.
    Proof prove(const MeshIdentity& identity) const;
    // The local activation MAC. FormatError "Invalid introduction
    // authentication" unless both proofs verify.
    Bytes activation(const Proof& local, const Proof& other) const;
    // The recognition key when both proofs verify and the received activation
    // is the other participant's; none otherwise.
    std::optional<SecretBytes> confirm(const Proof& local, const Proof& other, ByteView activation) const;
    // Wipes the shared secret; later calls do nothing.
    void dispose();

private:
    IntroductionHandshake(IntroductionRole role, IntroductionOpening first, IntroductionOpening second,
                          Bytes transcript, SecretBytes sharedKey);

    void requireOpen() const;
    const IntroductionOpening& openingOf(IntroductionRole role) const;
    SecretBytes derive(std::string_view name) const;
    Bytes mac(std::string_view name, const ValueList& items) const;
    Bytes authStatement(IntroductionRole role) const;
    bool verifies(IntroductionRole role, const Proof& proof) const;
    Bytes activationFor(IntroductionRole role, const Proof& firstProof, const Proof& secondProof) const;

    IntroductionRole m_role;
    IntroductionOpening m_first;
    IntroductionOpening m_second;
    Bytes m_transcript;
    SecretBytes m_sharedKey;
    bool m_closed = false;
};

}  // namespace ulvox

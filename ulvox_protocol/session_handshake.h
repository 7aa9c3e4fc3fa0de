// The opening of a secure session: each side commits to the SHA-256 of its
// signed hello, reveals it, checks the peer's reveal against the commitment,
// then runs Noise XX with the committed ephemeral key and a prologue bound to
// both reveals. The handshake writes no frames itself: every step returns
// the frame its session must send, so it runs over any link.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class MeshIdentity;
class NoiseXX;

// Stateless pieces of the handshake: digests, transcript, prologue, derived
// secrets and the identity assertion.
class SessionProof {
public:
    static Bytes digest(ByteView bytes);
    // SHA-256 of the initiator's reveal followed by the responder's, base64.
    static std::string transcript(ByteView localReveal, ByteView remoteReveal, bool initiator);
    static Bytes prologue(std::string_view transcript);
    static SecretBytes derive(ByteView handshakeHash, std::string_view label, ByteView sharedSecret,
                              std::string_view transcript);
    static std::string identityAssertion(std::string_view transcript, std::string_view profileText,
                                         std::string_view discoveryText, std::int64_t generation);
    // Constant time over the whole length once the lengths agree.
    static bool sameBytes(ByteView a, ByteView b);
    // Six decimal digits from the first four bytes of a verification value.
    static std::string verificationCode(ByteView verificationValue);
};

// A peer reveal that matched its commitment.
class SessionReveal {
public:
    const Bytes& reveal() const { return m_reveal; }
    const Bytes& body() const { return m_body; }
    const std::optional<Value>& proof() const { return m_proof; }
    const ValueMap& hello() const { return m_hello; }

private:
    friend class SessionHandshake;
    SessionReveal(std::uint64_t attempt, Bytes reveal, Bytes body, std::optional<Value> proof, ValueMap hello)
        : m_attempt(attempt),
          m_reveal(std::move(reveal)),
          m_body(std::move(body)),
          m_proof(std::move(proof)),
          m_hello(std::move(hello)) {}

    std::uint64_t m_attempt;
    Bytes m_reveal;
    Bytes m_body;
    std::optional<Value> m_proof;
    ValueMap m_hello;
};

// What one received Noise message led to.
struct SessionHandshakeStep {
    std::optional<Bytes> reply;  // a noiseHandshake frame to send, if it is this side's turn
    bool complete = false;
    std::string verificationCode;   // six digits, once complete
    SecretBytes recognitionSecret;  // 32 bytes, once complete
};

class SessionHandshake {
public:
    // Builds the hello map around the attempt's ephemeral X25519 public key.
    using HelloBuilder = std::function<ValueMap(const Bytes& ephemeralPublicKey)>;
    // The "recipient" key text of the identity announced in the peer's hello.
    using ExpectedRecipient = std::function<std::optional<std::string>()>;

    SessionHandshake();
    ~SessionHandshake();
    SessionHandshake(const SessionHandshake&) = delete;
    SessionHandshake& operator=(const SessionHandshake&) = delete;

    void prepareReveal(const MeshIdentity& identity, const HelloBuilder& helloBuilder);
    Bytes localCommitment() const;
    void acceptCommitment(const Value& hash);
    ByteView localReveal() const;
    SessionReveal acceptReveal(const Value& reveal);
    // Starts Noise; for the initiator, returns the first handshake frame.
    std::optional<Bytes> connect(bool initiator, const MeshIdentity& identity, const SessionReveal& reveal);
    SessionHandshakeStep receive(ByteView noiseMessage, const ExpectedRecipient& expectedRecipient);
    void discardSharedSecret();
    void destroy();

    bool connected() const { return m_connected; }
    const std::optional<std::string>& transcript() const { return m_transcript; }
    NoiseXX* noise() const { return m_noise.get(); }
    bool hasSharedSecret() const { return !m_sharedSecret.empty(); }

private:
    std::uint64_t m_attempt;
    std::optional<crypto::X25519KeyPair> m_ephemeral;
    Bytes m_localReveal;
    std::optional<Bytes> m_remoteCommitment;
    bool m_revealReserved = false;
    bool m_revealAccepted = false;
    bool m_connected = false;
    Bytes m_remoteEphemeral;
    SecretBytes m_sharedSecret;
    std::unique_ptr<NoiseXX> m_noise;
    std::optional<std::string> m_transcript;
};

}  // namespace ulvox

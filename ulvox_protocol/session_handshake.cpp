/*
 * Binds a Noise XX handshake to hellos that both sides commit to before revealing them.
 * prepareReveal makes the ephemeral key and the signed hello, the digests are exchanged, and
 * acceptReveal takes only a reveal that matches the earlier commitment. connect then derives the
 * shared secret and the transcript and starts Noise, and receive handles the Noise messages until
 * it can return the recognition secret and the verification code. The members carry this state
 * from step to step, and the steps that set it refuse to run twice. The SessionProof functions
 * keep no state and compute the digests, keys and texts that both sides must agree on.
 */
#include "ulvox_protocol/session_handshake.h"

#include <atomic>
#include <cstdio>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/domain_labels.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/noise_xx.h"

namespace ulvox {
namespace {

constexpr std::string_view kNoiseLabel = labels::kNoisePrologue;
constexpr std::string_view kIdentityLabel = labels::kIdentityAssertion;

// Gives each handshake in the process its own number, starting at 1, by which connect recognises a
// reveal accepted by another handshake.
std::uint64_t nextAttempt() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

Bytes handshakeFrame(const Bytes& message) {
    return BinaryCodec::frame(BinaryFrameType::noiseHandshake, message);
}

}  // namespace

Bytes SessionProof::digest(ByteView bytes) { return crypto::sha256(bytes); }

std::string SessionProof::transcript(ByteView localReveal, ByteView remoteReveal, bool initiator) {
    // The initiator's reveal goes first on both sides. With reveals a (initiator) and b, one side
    // joins local a and remote b, the other remote a and local b, and both hash ab.
    const Bytes joined = initiator ? concat({localReveal, remoteReveal}) : concat({remoteReveal, localReveal});
    return base64Encode(crypto::sha256(joined));
}

// Noise mixes the prologue into its handshake hash, so two sides with different transcripts cannot
// complete the handshake.
Bytes SessionProof::prologue(std::string_view transcript) {
    return concat({asBytes(kNoiseLabel), asBytes(transcript)});
}

SecretBytes SessionProof::derive(ByteView handshakeHash, std::string_view label, ByteView sharedSecret,
                                 std::string_view transcript) {
    // The label keeps keys from the same secret apart: "recognition" and "verification" give
    // unrelated outputs.
    const std::string info = std::string(kNoiseLabel) + std::string(label) + ":" + std::string(transcript);
    return crypto::hkdfSha256(sharedSecret, handshakeHash, asBytes(info), 32);
}

std::string SessionProof::identityAssertion(std::string_view transcript, std::string_view profileText,
                                            std::string_view discoveryText, std::int64_t generation) {
    // Signer and verifier must build the same bytes. For transcript T, two texts "{}" and
    // generation 3, the label is followed by "T:{}:{}:3".
    return std::string(kIdentityLabel) + std::string(transcript) + ":" + std::string(profileText) + ":" +
           std::string(discoveryText) + ":" + std::to_string(generation);
}

bool SessionProof::sameBytes(ByteView a, ByteView b) { return ulvox::sameBytes(a, b); }

std::string SessionProof::verificationCode(ByteView verificationValue) {
    if (verificationValue.size() < 4) throw ArgumentError("Invalid verification value");
    // Reads the first four bytes, highest first, and keeps the last six decimal digits. Bytes 00
    // 0F 42 41 are 1000001, which leaves 1 and is shown as "000001".
    const std::uint32_t number = (std::uint32_t{verificationValue[0]} << 24) |
                                 (std::uint32_t{verificationValue[1]} << 16) |
                                 (std::uint32_t{verificationValue[2]} << 8) | std::uint32_t{verificationValue[3]};
    char code[8];
    std::snprintf(code, sizeof code, "%06u", number % 1000000u);
    return code;
}

SessionHandshake::SessionHandshake() : m_attempt(nextAttempt()) {}

SessionHandshake::~SessionHandshake() { destroy(); }

void SessionHandshake::prepareReveal(const MeshIdentity& identity, const HelloBuilder& helloBuilder) {
    if (m_revealReserved) throw StateError("Reveal already reserved");
    // Set before anything that can throw, so a failed attempt cannot be repeated on this object
    // with a second key.
    m_revealReserved = true;
    m_ephemeral = crypto::X25519KeyPair::generate();
    const ValueMap hello = helloBuilder(m_ephemeral->publicKey);
    // The body is signed and sent as these bytes, so the signature can be checked over what
    // arrived without encoding the hello again.
    Bytes body = BinaryCodec::encodeMap(hello);
    std::string proof = identity.signBytes(body);
    m_localReveal = BinaryCodec::encodeMap(ValueMap{{"body", std::move(body)}, {"proof", std::move(proof)}});
}

// Needs prepareReveal to have run; before that it is the digest of an empty reveal.
Bytes SessionHandshake::localCommitment() const { return SessionProof::digest(m_localReveal); }

void SessionHandshake::acceptCommitment(const Value& hash) {
    const auto* bytes = hash.bytes();
    // A second commitment is refused, otherwise a peer could replace its hello after seeing ours.
    if (m_remoteCommitment.has_value() || bytes == nullptr || bytes->size() != 32) {
        throw FormatError("Invalid protocol commitment");
    }
    m_remoteCommitment = *bytes;
}

ByteView SessionHandshake::localReveal() const { return m_localReveal; }

SessionReveal SessionHandshake::acceptReveal(const Value& reveal) {
    const auto* bytes = reveal.bytes();
    // A reveal that comes before the commitment is refused as well, since there is nothing to
    // compare it with.
    if (m_revealAccepted || !m_remoteCommitment.has_value() || bytes == nullptr ||
        !SessionProof::sameBytes(SessionProof::digest(*bytes), *m_remoteCommitment)) {
        throw FormatError("Invalid protocol reveal");
    }
    // Set only once the digest matches, but before decoding: a matching reveal that does not
    // decode cannot be offered again.
    m_revealAccepted = true;
    const ValueMap outer = BinaryCodec::decodeMap(*bytes);
    const auto* body = outer.get("body").bytes();
    if (body == nullptr) throw FormatError("Invalid signed reveal");
    std::optional<Value> proof;
    // A missing proof is no error here; it is passed on as an empty optional.
    if (const auto* found = outer.find("proof")) proof = *found;
    ValueMap hello = BinaryCodec::decodeMap(*body);
    return SessionReveal(m_attempt, *bytes, *body, std::move(proof), std::move(hello));
}

std::optional<Bytes> SessionHandshake::connect(bool initiator, const MeshIdentity& identity,
                                               const SessionReveal& reveal) {
    if (reveal.m_attempt != m_attempt || m_connected || !m_ephemeral.has_value()) {
        throw StateError("Reveal does not belong to this handshake attempt");
    }
    // Set before the key material is checked, so a bad key ends this handshake for good.
    m_connected = true;

    const auto decode32 = [](const Value& value) -> std::optional<Bytes> {
        const auto* text = value.text();
        if (text == nullptr) return std::nullopt;
        auto bytes = tryBase64Decode(*text);
        if (!bytes || bytes->size() != 32) return std::nullopt;
        return bytes;
    };
    const auto key = decode32(reveal.hello().get("key"));
    const auto nonce = decode32(reveal.hello().get("nonce"));
    if (!key || !nonce) throw FormatError("Invalid key material");
    m_remoteEphemeral = *key;

    SecretBytes shared = crypto::x25519(m_ephemeral->privateKey.view(), m_remoteEphemeral);
    // Some public keys make X25519 return zeros whatever the private key is; such a result holds
    // no secret.
    if (crypto::isAllZero(shared.view())) throw FormatError("Invalid shared secret");
    m_sharedSecret = std::move(shared);

    m_transcript = SessionProof::transcript(m_localReveal, reveal.reveal(), initiator);
    // Noise gets a copy of the committed ephemeral key instead of making its own, which is what
    // lets the peer compare it with the hello.
    m_noise = NoiseXX::create(m_ephemeral->copy(), initiator, SessionProof::prologue(*m_transcript),
                              identity.recipientKeyPair());
    if (initiator) return handshakeFrame(m_noise->writeMessage());
    return std::nullopt;
}

SessionHandshakeStep SessionHandshake::receive(ByteView noiseMessage, const ExpectedRecipient& expectedRecipient) {
    // A Noise state that was destroyed does not get this error but goes on to readMessage.
    if (!m_noise || (m_noise->isComplete() && !m_noise->destroyed())) {
        throw FormatError("Unexpected binary session frame");
    }
    const Bytes payload = m_noise->readMessage(noiseMessage);
    if (!payload.empty()) throw FormatError("Unexpected Noise handshake payload");

    if (const auto& remoteEphemeral = m_noise->remoteEphemeral()) {
        // The ephemeral key used in Noise must be the one the hello revealed, which ties the
        // handshake to the commitment.
        if (!SessionProof::sameBytes(*remoteEphemeral, m_remoteEphemeral)) {
            throw FormatError("Uncommitted Noise ephemeral");
        }
    }
    if (const auto& remoteStatic = m_noise->remoteStatic()) {
        // The static key arrives in the second message for the initiator and in the third for the
        // responder. No expected key, or one that does not decode, counts as a mismatch.
        const std::optional<std::string> expected = expectedRecipient ? expectedRecipient() : std::nullopt;
        const std::optional<Bytes> expectedKey = expected ? tryBase64Decode(*expected) : std::nullopt;
        if (!expectedKey || !SessionProof::sameBytes(*remoteStatic, *expectedKey)) {
            throw FormatError("Noise identity mismatch");
        }
    }

    SessionHandshakeStep step;
    if (!m_noise->isComplete()) {
        // The responder answers after message one and the initiator after message two. The reply
        // is written after the key checks, so an initiator that finds a mismatch does not send its
        // own static key.
        const bool ourTurn = m_noise->initiator() ? m_noise->messageIndex() == 2 : m_noise->messageIndex() == 1;
        if (ourTurn) step.reply = handshakeFrame(m_noise->writeMessage());
    }
    // The initiator completes by writing the third message, so its step holds both a reply and the
    // results; the responder completes by reading it and has no reply.
    if (m_noise->isComplete()) {
        // The results need the X25519 secret, so discardSharedSecret may be called only after this
        // step.
        if (m_sharedSecret.empty()) throw StateError("Noise state unavailable");
        const Bytes hash = m_noise->handshakeHash();
        step.recognitionSecret = SessionProof::derive(hash, "recognition", m_sharedSecret.view(), *m_transcript);
        const SecretBytes verification =
            SessionProof::derive(hash, "verification", m_sharedSecret.view(), *m_transcript);
        step.verificationCode = SessionProof::verificationCode(verification.view());
        step.complete = true;
    }
    return step;
}

void SessionHandshake::discardSharedSecret() { m_sharedSecret.wipe(); }

// The destructor calls this too, so it can run twice. Without the ephemeral key a later connect
// throws.
void SessionHandshake::destroy() {
    m_sharedSecret.wipe();
    if (m_noise) m_noise->destroy();
    m_ephemeral.reset();
}

}  // namespace ulvox

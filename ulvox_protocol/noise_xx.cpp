/*
 * Runs the three-message XX handshake and the record cipher it ends in. Each public step enters a
 * guard object, does its work and marks success last, so an exception on the way destroys the
 * state instead of leaving it half advanced. Messages alternate, the initiator writing 0 and 2 and
 * the responder writing 1, with m_messageIndex telling whose turn it is. The third message splits
 * the symmetric state into one cipher per direction, after which no further handshake step is
 * accepted.
 */
#include "ulvox_protocol/noise_xx.h"

#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

constexpr std::size_t kKeyLength = crypto::kKeySize;
// 32 key bytes and a 16-byte tag make 48, so the minimum lengths below come to 32, 96 and 64
// bytes.
constexpr std::size_t kEncryptedKeyLength = kKeyLength + crypto::kTagSize;
// Shortest message of each index: the keys and tags its tokens carry.
constexpr std::array<std::size_t, 3> kMinimumMessage = {kKeyLength, kKeyLength + kEncryptedKeyLength + crypto::kTagSize,
                                                        kEncryptedKeyLength + crypto::kTagSize};
constexpr const char* kInvalidDh = "Invalid Noise DH";

}  // namespace

// ---- NoiseCipher ----------------------------------------------------------

// Guards one encrypt or decrypt: refuses a busy or destroyed cipher, and
// destroys the cipher unless the operation reaches succeed().
class NoiseCipher::Operation {
public:
    explicit Operation(NoiseCipher& cipher) : m_cipher(cipher) {
        // Throwing from the constructor means the destructor never runs, so a refused call neither
        // destroys the cipher nor clears the busy flag of the operation under way.
        if (cipher.m_busy || cipher.m_destroyed) throw StateError("Noise cipher unavailable");
        cipher.m_busy = true;
    }
    ~Operation() {
        if (!m_succeeded) m_cipher.destroy();
        m_cipher.m_busy = false;
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    void succeed() { m_succeeded = true; }

private:
    NoiseCipher& m_cipher;
    bool m_succeeded = false;
};

NoiseCipher::NoiseCipher(SecretBytes key) : m_key(std::move(key)) {
    if (m_key.size() != kKeyLength) {
        // The destructor of a half-built object does not run, so the rejected key is wiped
        // explicitly before the throw.
        m_key.wipe();
        throw ArgumentError("Invalid ChaCha20-Poly1305 key length");
    }
}

std::array<std::uint8_t, 12> NoiseCipher::nonceBytes() const {
    static_assert(crypto::kNonceSize == 12);
    // 2^64 - 1 is reserved by Noise and never used as a nonce.
    if (m_counter == std::numeric_limits<std::uint64_t>::max()) throw StateError("Noise nonce exhausted");
    std::array<std::uint8_t, 12> nonce{};
    // Counter 258 is 0x0102, so nonce[4] becomes 2, nonce[5] becomes 1 and the other bytes stay 0.
    for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(m_counter >> (8 * i));
    return nonce;
}

Bytes NoiseCipher::encrypt(ByteView plaintext, ByteView aad) {
    Operation operation(*this);
    const auto nonce = nonceBytes();
    // The guard is already active, so an oversized plaintext also destroys the cipher; callers
    // must split their data beforehand.
    if (plaintext.size() > kMaxPlaintext) throw ArgumentError("Noise packet too large");
    Bytes ciphertext = crypto::chachaEncrypt(m_key.view(), nonce, plaintext, aad);
    // Advanced after each successful encryption, because a nonce must not be used twice with the
    // same key.
    ++m_counter;
    operation.succeed();
    return ciphertext;
}

void NoiseCipher::encryptInPlace(std::span<std::uint8_t> record) {
    Operation operation(*this);
    const auto nonce = nonceBytes();
    // The first test keeps the unsigned subtraction in the second from wrapping around. A record
    // of 116 bytes holds 100 bytes of plaintext and 16 of room for the tag.
    if (record.size() < crypto::kTagSize || record.size() - crypto::kTagSize > kMaxPlaintext) {
        throw ArgumentError("Noise packet too large");
    }
    crypto::chachaEncryptInto(record, m_key.view(), nonce, record.first(record.size() - crypto::kTagSize), {});
    ++m_counter;
    operation.succeed();
}

void NoiseCipher::decryptInto(Bytes& plaintext, ByteView ciphertextAndTag) {
    Operation operation(*this);
    if (ciphertextAndTag.size() < crypto::kTagSize || ciphertextAndTag.size() > kMaxCiphertext) {
        throw FormatError("Invalid Noise ciphertext length");
    }
    // Sized before the tag is checked, so after an exception the buffer's contents are not a
    // received message.
    plaintext.resize(ciphertextAndTag.size() - crypto::kTagSize);
    crypto::chachaDecryptInto(plaintext, m_key.view(), nonceBytes(), ciphertextAndTag, {});
    ++m_counter;
    operation.succeed();
}

Bytes NoiseCipher::decrypt(ByteView ciphertextAndTag, ByteView aad, std::optional<std::int64_t> nonce) {
    Operation operation(*this);
    if (nonce) {
        // Refused before the cast, which would turn -1 into the reserved value 2^64 - 1.
        if (*nonce < 0) throw FormatError("Invalid Noise nonce");
        // The replacement lasts: after a successful decryption with nonce 7, the next call without
        // a nonce uses 8.
        m_counter = static_cast<std::uint64_t>(*nonce);
    }
    if (ciphertextAndTag.size() < crypto::kTagSize || ciphertextAndTag.size() > kMaxCiphertext) {
        throw FormatError("Invalid Noise ciphertext length");
    }
    Bytes plaintext = crypto::chachaDecrypt(m_key.view(), nonceBytes(), ciphertextAndTag, aad);
    ++m_counter;
    operation.succeed();
    return plaintext;
}

void NoiseCipher::rekey(ByteView key) {
    // A holder that no longer has its 32 bytes is replaced, so the copy below has room.
    if (m_key.size() != kKeyLength) m_key = SecretBytes(kKeyLength);
    std::memcpy(m_key.data(), key.data(), kKeyLength);
    // Restarting at 0 is allowed only because the key is new; with the old key it would repeat
    // nonces.
    m_counter = 0;
    m_destroyed = false;
}

void NoiseCipher::destroy() {
    m_destroyed = true;
    m_key.wipe();
}

// ---- NoiseXX ----------------------------------------------------------------

// Guards one handshake step: refuses a busy, destroyed or complete state, and
// destroys the whole state unless the step reaches succeed().
class NoiseXX::Operation {
public:
    explicit Operation(NoiseXX& state) : m_state(state) {
        // Index 3 means complete. A late handshake call is refused here, before the guard exists,
        // and so leaves the transport ciphers working.
        if (state.m_busy || state.m_destroyed || state.m_messageIndex > 2) {
            throw StateError("Noise state unavailable");
        }
        state.m_busy = true;
    }
    ~Operation() {
        if (!m_succeeded) m_state.destroy();
        m_state.m_busy = false;
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    void succeed() { m_succeeded = true; }

private:
    NoiseXX& m_state;
    bool m_succeeded = false;
};

std::unique_ptr<NoiseXX> NoiseXX::create(std::optional<crypto::X25519KeyPair> ephemeralKeyPair, bool initiator,
                                         ByteView prologue, const crypto::X25519KeyPair& staticKeyPair) {
    crypto::X25519KeyPair ephemeral =
        ephemeralKeyPair ? std::move(*ephemeralKeyPair) : crypto::X25519KeyPair::generate();
    // The handshake wipes its static private key when it ends, so it works on a copy and the
    // caller's pair stays usable.
    return std::unique_ptr<NoiseXX>(new NoiseXX(std::move(ephemeral), initiator, prologue, staticKeyPair.copy()));
}

NoiseXX::NoiseXX(crypto::X25519KeyPair ephemeralKeyPair, bool initiator, ByteView prologue,
                 crypto::X25519KeyPair staticKeyPair)
    : m_initiator(initiator),
      m_staticKeyPair(std::move(staticKeyPair)),
      m_ephemeralKeyPair(std::move(ephemeralKeyPair)),
      m_symmetric(std::make_unique<NoiseSymmetricState>(prologue)) {}

NoiseXX::~NoiseXX() = default;

Bytes NoiseXX::writeMessage() { return writeMessageWithPayload({}); }

Bytes NoiseXX::writeMessageWithPayload(ByteView payload) {
    Operation operation(*this);
    Bytes message = write(payload);
    operation.succeed();
    return message;
}

Bytes NoiseXX::readMessage(ByteView message) {
    Operation operation(*this);
    Bytes payload = read(message);
    operation.succeed();
    return payload;
}

Bytes NoiseXX::write(ByteView payload) {
    const int index = m_messageIndex;
    // The index counts messages in both directions, so each side writes at the indexes where the
    // other reads.
    const bool ownTurn = m_initiator ? (index == 0 || index == 2) : index == 1;
    if (!ownTurn) throw StateError("Unexpected Noise write");

    NoiseSymmetricState& symmetric = *m_symmetric;
    Bytes message;
    auto append = [&message](ByteView bytes) { message.insert(message.end(), bytes.begin(), bytes.end()); };
    // Messages 0 and 1 open with the sender's ephemeral key, unencrypted but mixed into the hash.
    if (index <= 1) {
        append(m_ephemeralKeyPair.publicKey);
        symmetric.mixHash(m_ephemeralKeyPair.publicKey);
    }
    if (index == 1) {
        // The remote ephemeral key is set by now: the responder read it in message 0, and the
        // initiator reads it in message 1 before writing message 2. The ee result also supplies
        // the first cipher key, so the static key that follows is encrypted.
        symmetric.mixDh(m_ephemeralKeyPair, *m_remoteEphemeral, kInvalidDh);  // ee
        append(symmetric.encryptAndHash(m_staticKeyPair.publicKey));          // s
        symmetric.mixDh(m_staticKeyPair, *m_remoteEphemeral, kInvalidDh);     // es
    } else if (index == 2) {
        append(symmetric.encryptAndHash(m_staticKeyPair.publicKey));       // s
        symmetric.mixDh(m_staticKeyPair, *m_remoteEphemeral, kInvalidDh);  // se
    }
    // Even an empty payload is processed: from message 1 on it adds a 16-byte tag, which proves
    // that the sender derived the same keys.
    append(symmetric.encryptAndHash(payload));
    // Checked after the symmetric state has moved on, so the message cannot be retried; the guard
    // destroys the handshake. Message 1 spends 96 bytes on keys and tags, which leaves 65439 for
    // the payload.
    if (message.size() > kMaxMessage) throw ArgumentError("Noise message too large");
    advance();
    return message;
}

Bytes NoiseXX::read(ByteView message) {
    const int index = m_messageIndex;
    const bool ownTurn = m_initiator ? index == 1 : (index == 0 || index == 2);
    if (!ownTurn) throw StateError("Unexpected Noise read");
    // The minimum length is what makes the fixed-size slices below stay inside the message.
    if (message.size() < kMinimumMessage[static_cast<std::size_t>(index)] || message.size() > kMaxMessage) {
        throw FormatError("Invalid Noise message length");
    }

    NoiseSymmetricState& symmetric = *m_symmetric;
    ByteView rest = message;
    if (index <= 1) {
        m_remoteEphemeral = Bytes(rest.begin(), rest.begin() + kKeyLength);
        symmetric.mixHash(*m_remoteEphemeral);
        rest = rest.subspan(kKeyLength);
    }
    // Has to precede the static key, which the sender encrypted under the key derived from this
    // DH.
    if (index == 1) symmetric.mixDh(m_ephemeralKeyPair, *m_remoteEphemeral, kInvalidDh);  // ee
    if (index >= 1) {
        Bytes remoteStatic = symmetric.decryptAndHash(rest.first(kEncryptedKeyLength));  // s
        if (remoteStatic.size() != kKeyLength) throw FormatError("Invalid Noise static key");
        m_remoteStatic = std::move(remoteStatic);
        // Both roles combine their own ephemeral key with the remote static one here, mirroring
        // the sender's static key with the remote ephemeral one.
        symmetric.mixDh(m_ephemeralKeyPair, *m_remoteStatic, kInvalidDh);  // es for the initiator, se for the responder
        rest = rest.subspan(kEncryptedKeyLength);
    }
    // Whatever remains is payload. In message 0 there is no cipher yet, so it is returned as
    // received, without authentication.
    Bytes payload = symmetric.decryptAndHash(rest);
    advance();
    return payload;
}

// Called last in read and write. After the third message it turns the symmetric state into
// transport ciphers; the split has to come first, since destroying that state wipes the chaining
// key it needs.
void NoiseXX::advance() {
    if (m_messageIndex == 2) {
        SecretBytes keys = m_symmetric->split();
        auto first = std::make_unique<NoiseCipher>(SecretBytes(keys.view().first(kKeyLength)));
        auto second = std::make_unique<NoiseCipher>(SecretBytes(keys.view().subspan(kKeyLength, kKeyLength)));
        keys.wipe();
        // The first key serves the direction from initiator to responder, so one side's send key
        // is the other's receive key.
        m_sendCipher = std::move(m_initiator ? first : second);
        m_receiveCipher = std::move(m_initiator ? second : first);
        m_symmetric->destroy();
        // The private keys have served their last DH.
        m_ephemeralKeyPair.privateKey.wipe();
        m_staticKeyPair.privateKey.wipe();
    }
    ++m_messageIndex;
}

Bytes NoiseXX::handshakeHash() const { return m_symmetric->hash(); }

// Also runs from the guard when a step fails. The remote static key and the handshake hash are
// left readable, so their presence does not show that the handshake succeeded; isComplete() tells
// that.
void NoiseXX::destroy() {
    m_destroyed = true;
    m_symmetric->destroy();
    // The transport ciphers exist only after the third message, hence the null checks.
    if (m_sendCipher) m_sendCipher->destroy();
    if (m_receiveCipher) m_receiveCipher->destroy();
    m_remoteEphemeral.reset();
    m_ephemeralKeyPair.privateKey.wipe();
    m_staticKeyPair.privateKey.wipe();
}

}  // namespace ulvox

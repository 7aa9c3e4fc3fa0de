/*
 * Drives the three handshake messages for either side and turns the result into two transport
 * ciphers. Writing and reading both go through run(), which allows one step at a time, asks for
 * liveness before and after it and closes the session when it fails. A step feeds its keys into
 * the shared symmetric state in the order both sides must follow; advance() then moves the message
 * index and, after the third message, splits the state into keys. A close() during a step sets a
 * flag, and the tear-down waits until the step is over.
 */
#include "ulvox_protocol/bitchat/bitchat_noise_session.h"

#include <array>
#include <utility>

#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {
namespace {

constexpr std::size_t kSessionKeyLength = crypto::kKeySize;
constexpr std::size_t kSessionSealedKeyLength = kSessionKeyLength + crypto::kTagSize;
// The shortest message of each index: the keys and tags its tokens carry.
constexpr std::array<std::size_t, 3> kSessionMinimumMessage = {32, 96, 64};

}  // namespace

BitchatNoiseSession::BitchatNoiseSession(BitchatNoiseLiveness liveness,
                                         std::shared_ptr<const crypto::X25519KeyPair> ephemeralKeyPair, bool initiator,
                                         std::shared_ptr<const crypto::X25519KeyPair> staticKeyPair)
    : m_initiator(initiator),
      m_static(std::move(staticKeyPair)),
      m_ephemeral(std::move(ephemeralKeyPair)),
      m_liveness(std::move(liveness)),
      m_symmetric(ByteView{}) {
    if (!m_static || !m_ephemeral) throw ArgumentError("Bitchat Noise session needs its key pairs");
}

BitchatNoiseSession::~BitchatNoiseSession() { close(); }

bool BitchatNoiseSession::live() {
    if (m_closed) return false;
    bool answer = false;
    try {
        answer = m_liveness && m_liveness();
    } catch (...) {
        answer = false;
    }
    if (!answer) close();
    // The second look at m_closed catches a callback that closed the session and still answered
    // true.
    return answer && !m_closed;
}

void BitchatNoiseSession::checkLive() {
    if (!live()) throw StateError("Bitchat Noise session retired");
}

template <typename Step>
Bytes BitchatNoiseSession::run(Step&& step) {
    // Thrown outside the try block, so a stray call on a completed session leaves its ciphers
    // working. A step out of turn fails inside write() or read() instead, and that closes the
    // session.
    if (m_closed || m_completed || m_messageIndex > 2 || m_busy) throw StateError("Bitchat handshake unavailable");
    m_busy = true;
    Bytes result;
    try {
        checkLive();
        result = step();
        checkLive();
    } catch (...) {
        wipeMemory(result);
        // Cleared before close(), which would otherwise put off the tear-down for a step that has
        // already ended.
        m_busy = false;
        close();
        throw;
    }
    m_busy = false;
    // A close asked for by a callback during the step waited for it.
    if (m_closed) tearDown();
    return result;
}

Bytes BitchatNoiseSession::writeMessage() {
    return run([this] { return write(); });
}

Bytes BitchatNoiseSession::readMessage(ByteView message) {
    // This refusal leaves the session as it was, whereas a message too short for its index fails
    // inside the step and closes it.
    if (message.size() > kMaxHandshakeMessage) throw FormatError("Bitchat handshake too large");
    return run([this, message] { return read(message); });
}

const Bytes& BitchatNoiseSession::publicKeyOf(const crypto::X25519KeyPair& pair) {
    if (pair.publicKey.size() != kSessionKeyLength || pair.privateKey.size() != kSessionKeyLength) {
        throw FormatError("Invalid Bitchat X25519 key");
    }
    // Compared by address, so that localStatic() later reports the static key and not the
    // ephemeral one.
    if (&pair == m_static.get()) m_localStatic = pair.publicKey;
    return pair.publicKey;
}

void BitchatNoiseSession::mixDh(const crypto::X25519KeyPair& own, ByteView remotePublicKey) {
    if (own.privateKey.size() != kSessionKeyLength) throw FormatError("Invalid Bitchat X25519 key");
    m_symmetric.mixDh(own, remotePublicKey, "Invalid Bitchat Noise DH");
}

Bytes BitchatNoiseSession::write() {
    const int index = m_messageIndex;
    // The initiator writes messages 0 and 2, the responder message 1; read() tests the opposite
    // turns.
    if (m_initiator ? index == 1 : index != 1) throw StateError("Unexpected Bitchat Noise write");
    Bytes message;
    auto append = [&message](ByteView bytes) { message.insert(message.end(), bytes.begin(), bytes.end()); };
    if (index < 2) {  // e
        const Bytes& ephemeral = publicKeyOf(*m_ephemeral);
        append(ephemeral);
        m_symmetric.mixHash(ephemeral);
    }
    if (index == 1) mixDh(*m_ephemeral, *m_remoteEphemeral);  // ee
    if (index == 1 || index == 2) {
        // The static key is sealed before its own DH is mixed in, because the peer must first open
        // it to compute that DH.
        append(m_symmetric.encryptAndHash(publicKeyOf(*m_static)));  // s
        mixDh(*m_static, *m_remoteEphemeral);                        // es (responder), se (initiator)
    }
    append(m_symmetric.encryptAndHash({}));
    if (message.size() > kMaxHandshakeMessage) throw ArgumentError("Bitchat handshake message too large");
    advance();
    return message;
}

Bytes BitchatNoiseSession::read(ByteView message) {
    const int index = m_messageIndex;
    if (m_initiator ? index != 1 : index == 1) throw StateError("Unexpected Bitchat Noise read");
    if (message.size() < kSessionMinimumMessage[static_cast<std::size_t>(index)]) {
        throw FormatError("Invalid Bitchat handshake length");
    }
    ByteView rest = message;
    if (index <= 1) {  // e
        // Copied because message is only a view, and a later write still needs this key.
        m_remoteEphemeral = Bytes(rest.begin(), rest.begin() + kSessionKeyLength);
        m_symmetric.mixHash(*m_remoteEphemeral);
        rest = rest.subspan(kSessionKeyLength);
    }
    if (index == 1) mixDh(*m_ephemeral, *m_remoteEphemeral);  // ee
    if (index >= 1) {
        Bytes remoteStatic = m_symmetric.decryptAndHash(rest.first(kSessionSealedKeyLength));  // s
        if (remoteStatic.size() != kSessionKeyLength) throw FormatError("Invalid Bitchat Noise static key");
        m_remoteStatic = std::move(remoteStatic);
        mixDh(*m_ephemeral, *m_remoteStatic);  // es (initiator), se (responder)
        rest = rest.subspan(kSessionSealedKeyLength);
    }
    // In messages 1 and 2 this tag is made after the DH with the peer's static key, so opening it
    // shows that the peer holds the matching private key.
    Bytes payload = m_symmetric.decryptAndHash(rest);
    advance();
    return payload;
}

void BitchatNoiseSession::advance() {
    ++m_messageIndex;
    if (m_messageIndex < 3) return;
    SecretBytes keys = m_symmetric.split();
    const ByteView first = keys.view().first(kSessionKeyLength);
    const ByteView second = keys.view().subspan(kSessionKeyLength, kSessionKeyLength);
    // The ciphers ask the session itself, so they stop when it does. The bare this pointer holds
    // because the session owns both ciphers and cannot be copied.
    const auto liveness = [this] { return live(); };
    try {
        // The first half protects what the initiator sends, so the two sides assign the halves
        // crosswise and one side's send key is the other's receive key.
        m_sendCipher = std::make_unique<BitchatNoiseCipher>(m_initiator ? first : second, liveness);
        m_receiveCipher = std::make_unique<BitchatNoiseCipher>(m_initiator ? second : first, liveness);
    } catch (...) {
        keys.wipe();
        throw;
    }
    keys.wipe();
    m_symmetric.destroy();
    m_completed = true;
}

bool BitchatNoiseSession::expectsWrite() {
    if (!live() || m_completed) return false;
    return m_initiator ? (m_messageIndex == 0 || m_messageIndex == 2) : m_messageIndex == 1;
}

// m_completed is set inside the last step, so the busy test keeps the ciphers back until run() has
// made its final liveness check.
bool BitchatNoiseSession::complete() { return !m_busy && m_completed && live(); }

BitchatNoiseCipher* BitchatNoiseSession::sendCipher() { return complete() ? m_sendCipher.get() : nullptr; }

BitchatNoiseCipher* BitchatNoiseSession::receiveCipher() { return complete() ? m_receiveCipher.get() : nullptr; }

std::optional<Bytes> BitchatNoiseSession::localStatic() {
    if (!complete()) return std::nullopt;
    return m_localStatic;
}

std::optional<Bytes> BitchatNoiseSession::remoteStatic() {
    if (!complete()) return std::nullopt;
    return m_remoteStatic;
}

bool BitchatNoiseSession::claimChannel() {
    if (m_channelClaim != ChannelClaim::none) return false;
    m_channelClaim = ChannelClaim::binding;
    return true;
}

void BitchatNoiseSession::confirmChannelClaim() {
    if (m_channelClaim == ChannelClaim::binding) m_channelClaim = ChannelClaim::bound;
}

void BitchatNoiseSession::abandonChannelClaim() {
    // Only a pending claim can be given back; once bound, it stays bound.
    if (m_channelClaim == ChannelClaim::binding) m_channelClaim = ChannelClaim::none;
}

void BitchatNoiseSession::close() {
    m_closed = true;
    if (!m_busy) tearDown();
}

// The ciphers are closed but not freed, so a pointer handed out earlier meets a cipher that
// refuses work, for as long as the session object exists.
void BitchatNoiseSession::tearDown() {
    if (m_tornDown) return;
    m_tornDown = true;
    if (m_sendCipher) m_sendCipher->close();
    if (m_receiveCipher) m_receiveCipher->close();
    m_symmetric.destroy();
    m_symmetric.wipeHash();
    m_remoteEphemeral.reset();
    m_remoteStatic.reset();
    m_localStatic.reset();
}

}  // namespace ulvox::bitchat

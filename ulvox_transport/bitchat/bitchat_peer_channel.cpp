/*
 * Binds a completed Noise session to one peer id and then seals and opens typed records on it.
 * Outgoing calls build their record inside send, which runs the operation's check before and after
 * encrypting; receive decrypts, repeats its gates and sorts the plaintext by its first byte. A
 * received peer state is stored instead of returned, and it later decides whether private files
 * may pass in either direction. Every path goes through check, which closes the channel and its
 * session for good once the owner no longer wants it or the session is no longer complete.
 */
#include "ulvox_transport/bitchat/bitchat_peer_channel.h"

#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"

namespace ulvox::bitchat {
namespace {

constexpr const char* kChannelUnavailable = "Original Bitchat session unavailable";
constexpr const char* kChannelRetired = "Bitchat peer channel retired";
constexpr const char* kChannelFileUnavailable = "Original Bitchat private file unavailable";
constexpr std::size_t kChannelLongestRecord = 4097;

// A missing gate counts as a closed one, so an operation never goes ahead for lack of a test.
bool askGate(const BitchatPeerChannel::Gate& gate) {
    if (!gate) return false;
    try {
        return gate();
    } catch (...) {
        return false;
    }
}

// Clears a busy flag however the operation ends.
class ChannelBusy {
public:
    // Sets the flag without looking at it, so the caller must have refused a busy channel first;
    // otherwise the inner guard would clear the outer one's flag.
    explicit ChannelBusy(bool& flag) : m_flag(flag) { m_flag = true; }
    ~ChannelBusy() { m_flag = false; }
    ChannelBusy(const ChannelBusy&) = delete;
    ChannelBusy& operator=(const ChannelBusy&) = delete;

private:
    bool& m_flag;
};

}  // namespace

bool BitchatChannelEvent::current() const {
    // The lock keeps the channel alive during the test; a destroyed channel makes the event not
    // current.
    const auto owner = channel.lock();
    return owner && owner->current();
}

std::shared_ptr<BitchatPeerChannel> BitchatPeerChannel::bind(Currency currency, ByteView expectedPeerId,
                                                             std::shared_ptr<BitchatNoiseSession> session) {
    if (expectedPeerId.size() != 8) throw FormatError("Invalid Bitchat expected peer ID");
    if (!session) throw ArgumentError("Bitchat peer channel needs a session");
    // Copied before any callback runs, so the id compared below is the one whose length was
    // checked.
    const Bytes peerId(expectedPeerId.begin(), expectedPeerId.end());
    // The claim comes before the try block, so a caller refused here does not abandon the claim
    // that another channel holds.
    if (!session->claimChannel()) throw StateError("Original Bitchat session already has a channel");
    try {
        if (!currency || !currency() || !session->complete()) throw StateError(kChannelUnavailable);
        const auto remote = session->remoteStatic();
        const auto local = session->localStatic();
        if (!remote || !local || remote->size() != 32 || local->size() != 32) {
            throw FormatError("Invalid Bitchat remote static key");
        }
        // A peer id is the first 8 bytes of the SHA-256 of the remote static key. The loop gathers
        // all differing bits instead of stopping at the first: digest byte 0x5a against id byte
        // 0x5b leaves difference at 1, and the bind fails.
        const Bytes digest = crypto::sha256(*remote);
        std::uint8_t difference = 0;
        for (std::size_t i = 0; i < 8; ++i)
            difference = static_cast<std::uint8_t>(difference | (digest[i] ^ peerId[i]));
        if (difference != 0) throw BitchatPeerIdentityMismatch();
        BitchatNoiseCipher* send = session->sendCipher();
        BitchatNoiseCipher* receive = session->receiveCipher();
        // Owner and session are asked again because either may have changed since the first test,
        // and the channel keeps references to these ciphers.
        if (send == nullptr || receive == nullptr || !currency() || !session->complete() || send->closed() ||
            receive->closed()) {
            throw StateError(kChannelUnavailable);
        }
        std::shared_ptr<BitchatPeerChannel> channel(
            new BitchatPeerChannel(std::move(currency), peerId, *remote, *local, session, *send, *receive));
        session->confirmChannelClaim();
        return channel;
    } catch (...) {
        session->abandonChannelClaim();
        throw;
    }
}

BitchatPeerChannel::BitchatPeerChannel(Currency currency, Bytes peerId, Bytes remoteStatic, Bytes localStatic,
                                       std::shared_ptr<BitchatNoiseSession> session, BitchatNoiseCipher& send,
                                       BitchatNoiseCipher& receive)
    : m_currency(std::move(currency)),
      m_peerId(std::move(peerId)),
      m_remoteStatic(std::move(remoteStatic)),
      m_localStatic(std::move(localStatic)),
      m_session(std::move(session)),
      m_send(send),
      m_receive(receive) {}

BitchatPeerChannel::~BitchatPeerChannel() { close(); }

// A false answer and an exception from m_currency both close the channel for good; only the
// exception reaches the caller unchanged. m_closed is read again because the callback itself may
// have closed the channel.
void BitchatPeerChannel::check() {
    if (m_closed) throw StateError(kChannelRetired);
    bool wanted = false;
    try {
        wanted = m_currency();
    } catch (...) {
        close();
        throw;
    }
    if (!wanted || m_closed || !m_session->complete()) {
        close();
        throw StateError(kChannelRetired);
    }
}

bool BitchatPeerChannel::current() {
    try {
        check();
        return true;
    } catch (...) {
        return false;
    }
}

// The channel is checked on both sides of the gate because the gate is foreign code that may close
// it. A closed gate fails only this operation and leaves the channel usable.
void BitchatPeerChannel::checkIngress(const Gate& ingress) {
    check();
    const bool open = askGate(ingress);
    check();
    if (!open) throw StateError("Bitchat original ingress retired");
}

void BitchatPeerChannel::checkPrivateFile(const Gate& privateFile) {
    check();
    const bool open = askGate(privateFile);
    check();
    // Read after the second check, since closing resets m_peerState. Until the peer has announced
    // its state, files are refused.
    if (!open || !m_peerState || (m_peerState->capabilities() & BitchatPeerState::kAcceptsFiles) == 0) {
        throw StateError(kChannelFileUnavailable);
    }
}

template <typename Body>
Bytes BitchatPeerChannel::send(Body&& body, const std::function<void()>& operationCheck) {
    // Guards against a callback starting a second send inside this one. m_receiving is separate,
    // so a send may still run during a receive.
    if (m_closed || m_sending) throw StateError("Bitchat peer operation unavailable");
    ChannelBusy busy(m_sending);
    operationCheck();
    Bytes ciphertext = body();
    // If the channel or gate was lost while encrypting, this throws and the ciphertext never
    // reaches the caller.
    operationCheck();
    return ciphertext;
}

namespace {

// Type byte and record, sealed; the plaintext copy is wiped either way.
Bytes sealRecord(BitchatNoiseCipher& cipher, BitchatPrivatePayloadType type, const Bytes& record) {
    Bytes payload;
    // Reserving the full size keeps the payload in one buffer; growing it later could leave an
    // unwiped copy of the plaintext in freed memory.
    payload.reserve(record.size() + 1);
    payload.push_back(static_cast<std::uint8_t>(type));
    payload.insert(payload.end(), record.begin(), record.end());
    try {
        Bytes sealed = cipher.encrypt(payload);
        wipeMemory(payload);
        return sealed;
    } catch (...) {
        wipeMemory(payload);
        throw;
    }
}

}  // namespace

Bytes BitchatPeerChannel::sendMessage(std::string_view body, std::string_view messageId) {
    return send(
        [&] {
            return sealRecord(m_send, BitchatPrivatePayloadType::privateMessage,
                              BitchatPrivateMessage::local(body, messageId).encode());
        },
        [this] { check(); });
}

Bytes BitchatPeerChannel::sendReceipt(BitchatReceiptKind kind, std::string_view messageId) {
    return send(
        [&] { return sealRecord(m_send, bitchatReceiptType(kind), BitchatReceipt::local(kind, messageId).encode()); },
        [this] { check(); });
}

Bytes BitchatPeerChannel::sendPeerState(std::uint64_t capabilities, ByteView signingKey) {
    // The view is copied before the check runs the owner's callback, so the key sent does not
    // depend on the caller's buffer staying unchanged.
    const Bytes key(signingKey.begin(), signingKey.end());
    return send(
        [&] {
            return sealRecord(m_send, BitchatPrivatePayloadType::peerState,
                              BitchatPeerState::local(capabilities, key).encode());
        },
        [this] { check(); });
}

Bytes BitchatPeerChannel::sendFile(ByteView encodedFilePacket, const Gate& privateFile) {
    // The packet goes to the cipher as it is, without the type byte that sealRecord adds for other
    // records. The gate is asked both before and after encryption.
    return send([&] { return m_send.encryptPrivateFile(encodedFilePacket); },
                [this, &privateFile] { checkPrivateFile(privateFile); });
}

std::optional<BitchatChannelEvent> BitchatPeerChannel::receive(ByteView ciphertext, const Gate& ingress,
                                                               const Gate* privateFile) {
    if (m_closed || m_receiving) throw StateError("Bitchat peer receive unavailable");
    const std::size_t longest = privateFile != nullptr ? BitchatNoiseCipher::kMaxPrivateFileCiphertext
                                                       : BitchatNoiseCipher::kMaxFramedCiphertext;
    // Lengths are refused before any gate is asked or the cipher is touched: 19 bytes throw, 20 go
    // on. Passing a private-file gate raises the upper limit.
    if (ciphertext.size() < 20 || ciphertext.size() > longest) throw FormatError("Invalid Bitchat ciphertext");
    ChannelBusy busy(m_receiving);

    checkIngress(ingress);
    // These hooks let the cipher run the same tests during decryption. They hold the gates by
    // reference, so they are valid only within this call.
    const BitchatNoiseOriginCheck ingressHook = [this, &ingress] { checkIngress(ingress); };
    Bytes plaintext;
    if (privateFile != nullptr) {
        const BitchatNoiseOriginCheck fileHook = [this, privateFile] { checkPrivateFile(*privateFile); };
        plaintext = m_receive.decryptWithPrivateFile(ciphertext, ingressHook, fileHook);
    } else {
        plaintext = m_receive.decrypt(ciphertext, {}, ingressHook);
    }
    // Declared right after decryption so that every exit below, by return or exception, wipes the
    // plaintext. Views into it, such as record, must not outlive this call.
    struct Wipe {
        Bytes& bytes;
        ~Wipe() { wipeMemory(bytes); }
    } wipe{plaintext};
    checkIngress(ingress);

    BitchatChannelEvent event;
    event.channel = weak_from_this();
    // Only this branch escapes the kChannelLongestRecord limit. Without a gate, a file packet
    // falls through to the switch and is dropped as an unknown type.
    if (privateFile != nullptr && !plaintext.empty() &&
        plaintext[0] == static_cast<std::uint8_t>(BitchatPrivatePayloadType::filePacket)) {
        checkPrivateFile(*privateFile);
        std::optional<BitchatFilePacket> packet = BitchatFilePacket::tryDecode(ByteView(plaintext).subspan(1));
        // Both gates are asked again before the decoding result is looked at, so a gate that
        // closed meanwhile throws even when the packet was bad.
        checkIngress(ingress);
        checkPrivateFile(*privateFile);
        // A packet that does not decode is dropped like any other bad record.
        if (!packet) return std::nullopt;
        // The id hashes the ciphertext, not the content, so the same file encrypted anew gets
        // another id. It is 70 characters long: 6 for the prefix and 64 hexadecimal digits.
        event.file.emplace(BitchatChannelFile{std::move(*packet), "local-" + hexEncode(crypto::sha256(ciphertext))});
        return event;
    }
    // The limit counts the type byte: 4097 bytes leave a record of 4096, and 4098 are dropped
    // without an error.
    if (plaintext.empty() || plaintext.size() > kChannelLongestRecord) return std::nullopt;
    const ByteView record = ByteView(plaintext).subspan(1);
    const auto type = static_cast<BitchatPrivatePayloadType>(plaintext[0]);
    switch (type) {
        case BitchatPrivatePayloadType::privateMessage:
            event.message = BitchatPrivateMessage::tryDecode(record);
            if (!event.message) return std::nullopt;
            return event;
        case BitchatPrivatePayloadType::readReceipt:
        case BitchatPrivatePayloadType::deliveredReceipt: {
            const BitchatReceiptKind kind = type == BitchatPrivatePayloadType::readReceipt
                                                ? BitchatReceiptKind::read
                                                : BitchatReceiptKind::delivered;
            event.receipt = BitchatReceipt::tryDecode(kind, record);
            if (!event.receipt) return std::nullopt;
            return event;
        }
        case BitchatPrivatePayloadType::peerState: {
            auto state = BitchatPeerState::tryDecode(record);
            checkIngress(ingress);
            // The commit: only a receive that passed its last check changes
            // what the channel knows of its peer.
            if (state) {
                // The new state replaces the old one whole, and the revision grows even when the
                // bits are equal: two identical states take it from 0 to 2. A record that does not
                // decode changes neither.
                m_peerState = std::move(*state);
                ++m_peerStateRevision;
            }
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

void BitchatPeerChannel::close() {
    if (m_closed) return;
    // Set first, so a close reached again from the session's own close returns at once.
    m_closed = true;
    m_peerState.reset();
    m_session->close();
}

std::optional<BitchatPeerState> BitchatPeerChannel::peerState() {
    // Asking is not passive: current() closes the channel when the owner no longer wants it, and
    // the caller then gets nothing. Otherwise the answer is a copy that later peer states do not
    // change.
    if (!current()) return std::nullopt;
    return m_peerState;
}

std::optional<Bytes> BitchatPeerChannel::remoteStatic() {
    if (!current()) return std::nullopt;
    return m_remoteStatic;
}

std::optional<Bytes> BitchatPeerChannel::localStatic() {
    if (!current()) return std::nullopt;
    return m_localStatic;
}

}  // namespace ulvox::bitchat

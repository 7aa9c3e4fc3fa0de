// Feeds arbitrary bytes to a Bitchat Noise session as a peer would. The first
// input byte picks the reader: 0 a responder reading message 1 (and answering
// it), 1 an initiator reading message 2, 2 a responder reading message 3,
// 3 the responder's framed receive cipher after a completed handshake, 4 the
// same cipher admitting private files, 5 the responder's peer channel, 6 the
// same channel admitting files after the peer announced them in a peer state
// sealed with nonce 0. The rest is split at 0xff 0xfe 0xfd markers into
// several ciphertexts for modes 3 to 6, so that the window sees reordering
// and replays. Only ulvox::Error may escape; a failed handshake read leaves
// the session closed, a refused ciphertext spends no nonce, and an event
// carries exactly one record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ulvox_protocol/bitchat/bitchat_noise_session.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_peer_channel.h"

namespace {

using ulvox::crypto::X25519KeyPair;

std::shared_ptr<const X25519KeyPair> bitchatNoiseFuzzKey(std::uint8_t seed) {
    return std::make_shared<const X25519KeyPair>(X25519KeyPair::fromPrivateKey(ulvox::Bytes(32, seed)));
}

struct BitchatNoiseFuzzKeys {
    std::shared_ptr<const X25519KeyPair> initiatorStatic = bitchatNoiseFuzzKey(0x11);
    std::shared_ptr<const X25519KeyPair> responderStatic = bitchatNoiseFuzzKey(0x22);
    std::shared_ptr<const X25519KeyPair> initiatorEphemeral = bitchatNoiseFuzzKey(0x33);
    std::shared_ptr<const X25519KeyPair> responderEphemeral = bitchatNoiseFuzzKey(0x44);
};

const BitchatNoiseFuzzKeys& bitchatNoiseFuzzKeys() {
    static const BitchatNoiseFuzzKeys keys;
    return keys;
}

std::vector<ulvox::ByteView> bitchatNoiseFuzzPieces(ulvox::ByteView rest) {
    std::vector<ulvox::ByteView> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 2 < rest.size(); ++i) {
        if (rest[i] == 0xff && rest[i + 1] == 0xfe && rest[i + 2] == 0xfd) {
            pieces.push_back(rest.subspan(start, i - start));
            start = i + 3;
            i += 2;
        }
    }
    pieces.push_back(rest.subspan(start));
    return pieces;
}

// The responder's channel to the initiator, fed the pieces.
int bitchatNoiseFuzzChannel(bool files, ulvox::bitchat::BitchatNoiseSession& initiator,
                            ulvox::bitchat::BitchatNoiseSession& responder, ulvox::ByteView rest) {
    using namespace ulvox::bitchat;
    ulvox::bitchat::BitchatNoiseCipher& peerSend = *initiator.sendCipher();
    ulvox::bitchat::BitchatNoiseCipher& receive = *responder.receiveCipher();
    // The sessions live on the caller's stack: the channel shares them
    // without owning them.
    const std::shared_ptr<BitchatNoiseSession> shared(&responder, [](BitchatNoiseSession*) {});
    const ulvox::Bytes digest = ulvox::crypto::sha256(bitchatNoiseFuzzKeys().initiatorStatic->publicKey);
    const auto channel = BitchatPeerChannel::bind([] { return true; }, ulvox::ByteView(digest).first(8), shared);
    const BitchatPeerChannel::Gate open = [] { return true; };
    if (files) {
        ulvox::Bytes state{static_cast<std::uint8_t>(BitchatPrivatePayloadType::peerState), 1, 1, 2, 0, 3, 2, 32};
        state.resize(state.size() + 32, 0x77);
        (void)channel->receive(peerSend.encrypt(state), open);
        if (!channel->peerState() || channel->peerState()->capabilities() != 0x300) __builtin_trap();
    }
    for (const ulvox::ByteView piece : bitchatNoiseFuzzPieces(rest)) {
        const auto before = receive.highestReceived();
        try {
            const auto event = channel->receive(piece, open, files ? &open : nullptr);
            if (event) {
                const int records =
                    int(event->message.has_value()) + int(event->receipt.has_value()) + int(event->file.has_value());
                if (records != 1 || !event->current()) __builtin_trap();
                if (event->file && (event->file->localFileId.size() != 6 + 64 ||
                                    event->file->packet.content().empty() || event->file->packet.local())) {
                    __builtin_trap();
                }
            }
        } catch (const ulvox::Error&) {
            if (receive.highestReceived() != before) __builtin_trap();
        }
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::bitchat::BitchatNoiseSession;
    if (size == 0) return 0;
    const auto& keys = bitchatNoiseFuzzKeys();
    const int mode = data[0] % 7;
    const ulvox::ByteView rest(data + 1, size - 1);
    BitchatNoiseSession initiator([] { return true; }, keys.initiatorEphemeral, true, keys.initiatorStatic);
    BitchatNoiseSession responder([] { return true; }, keys.responderEphemeral, false, keys.responderStatic);

    if (mode <= 2) {
        BitchatNoiseSession* reader = &responder;
        if (mode >= 1) {
            const ulvox::Bytes first = initiator.writeMessage();
            reader = &initiator;
            if (mode == 2) {
                responder.readMessage(first);
                initiator.readMessage(responder.writeMessage());
                reader = &responder;
            }
        }
        try {
            (void)reader->readMessage(rest);
            if (reader->messageIndex() != mode + 1 || reader->closed()) __builtin_trap();
            if (mode == 2 && !reader->complete()) __builtin_trap();
            // A message 1 carries an arbitrary ephemeral key: answering it
            // runs the first DH against it.
            if (mode == 0) (void)reader->writeMessage();
        } catch (const ulvox::Error&) {
            if (rest.size() <= BitchatNoiseSession::kMaxHandshakeMessage && !reader->closed()) __builtin_trap();
        }
        return 0;
    }

    responder.readMessage(initiator.writeMessage());
    initiator.readMessage(responder.writeMessage());
    responder.readMessage(initiator.writeMessage());
    ulvox::bitchat::BitchatNoiseCipher* cipher = responder.receiveCipher();
    if (cipher == nullptr) __builtin_trap();
    if (mode >= 5) return bitchatNoiseFuzzChannel(mode == 6, initiator, responder, rest);
    for (const ulvox::ByteView piece : bitchatNoiseFuzzPieces(rest)) {
        const auto before = cipher->highestReceived();
        const auto counter = cipher->counter();
        try {
            const ulvox::Bytes plaintext = mode == 3 ? cipher->decrypt(piece)
                                                     : cipher->decryptWithPrivateFile(
                                                           piece, [] {}, [] {});
            if (plaintext.size() + 20 != piece.size() || cipher->counter() != counter + 1) __builtin_trap();
        } catch (const ulvox::Error&) {
            if (cipher->highestReceived() != before || cipher->counter() != counter) __builtin_trap();
        }
    }
    return 0;
}

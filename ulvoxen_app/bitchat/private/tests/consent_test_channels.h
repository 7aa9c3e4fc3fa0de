// The peer channels of the consent tests: a local persona's channel to one
// peer over a completed Noise session, and the peer's channel back, made
// from fixed keys so that every process of a test finds the same pair.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_transport/bitchat/bitchat_peer_channel.h"

namespace ulvox::bitchat::consent_testing {

inline std::shared_ptr<const crypto::X25519KeyPair> consentKey(std::uint8_t seed) {
    return std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::fromPrivateKey(Bytes(32, seed)));
}

inline Bytes peerIdOf(ByteView key) {
    const Bytes digest = crypto::sha256(key);
    return Bytes(digest.begin(), digest.begin() + 8);
}

inline std::string fingerprintOf(ByteView key) { return hexEncode(crypto::sha256(key)); }

struct ConsentChannels {
    explicit ConsentChannels(std::function<bool()> wanted = [] { return true; }) {
        auto local = std::make_shared<BitchatNoiseSession>([] { return true; }, consentKey(0x33), true, localStatic);
        auto remote = std::make_shared<BitchatNoiseSession>([] { return true; }, consentKey(0x44), false, peerStatic);
        remote->readMessage(local->writeMessage());
        local->readMessage(remote->writeMessage());
        remote->readMessage(local->writeMessage());
        channel = BitchatPeerChannel::bind(std::move(wanted), peerIdOf(peerStatic->publicKey), local);
        peerChannel = BitchatPeerChannel::bind([] { return true; }, peerIdOf(localStatic->publicKey), remote);
    }

    std::shared_ptr<const crypto::X25519KeyPair> localStatic = consentKey(0x11);
    std::shared_ptr<const crypto::X25519KeyPair> peerStatic = consentKey(0x22);
    std::shared_ptr<BitchatPeerChannel> channel;
    std::shared_ptr<BitchatPeerChannel> peerChannel;
};

}  // namespace ulvox::bitchat::consent_testing

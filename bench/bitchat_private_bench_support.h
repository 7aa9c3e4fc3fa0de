// What the private Bitchat benchmarks share: awaiting a shared result, fixed
// keys, the two ends of one completed Noise session, a Noise key over a fixed
// pair, a persona cycle over that key, and a room that lends the moderation of a history store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bitchat/bitchat_noise_session.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_key_pair.h"
#include "ulvox_transport/bitchat/bitchat_peer_channel.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvox_transport/bitchat/bitchat_persona_cycle.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_ports.h"
#include "ulvoxen_app/bitchat/room/bitchat_moderation_loan.h"

namespace ulvox::bitchat_private_bench {

using namespace ulvox::bitchat;

// Turns a shared result into a task that the loop helper can run to its end. The result is taken
// by value, so the coroutine frame holds its own handle while suspended and the caller may pass a
// temporary.
template <typename T>
QCoro::Task<T> awaited(SharedResult<T> result) {
    // A void result has no value to pass on, so this branch only waits for completion.
    if constexpr (std::is_void_v<T>) {
        co_await result;
    } else {
        co_return co_await result;
    }
}

// The private key is the seed repeated to the 32 bytes X25519 takes, so the same seed gives the
// same pair on each run.
std::shared_ptr<const crypto::X25519KeyPair> fixedKey(std::uint8_t seed) {
    return std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::fromPrivateKey(Bytes(32, seed)));
}

// The ID is the first 8 of the 32 bytes of the key's SHA-256 digest, so the range below stays
// within the digest.
Bytes peerIdOf(ByteView key) {
    const Bytes digest = crypto::sha256(key);
    return Bytes(digest.begin(), digest.begin() + 8);
}

// Two ends of one completed session, the local one first.
struct ChannelPair {
    // Uses four consecutive seeds: first and first + 1 for the two static keys, first + 2 and
    // first + 3 for the other key of each session. A pair built from 0x11 takes 0x11 to 0x14 and
    // one from 0x51 takes 0x51 to 0x54. Seeds less than four apart would make two pairs share
    // keys.
    explicit ChannelPair(std::uint8_t first) {
        const auto localStatic = fixedKey(first);
        const auto peerStatic = fixedKey(static_cast<std::uint8_t>(first + 1));
        auto local =
            std::make_shared<BitchatNoiseSession>([] { return true; }, fixedKey(first + 2), true, localStatic);
        auto remote =
            std::make_shared<BitchatNoiseSession>([] { return true; }, fixedKey(first + 3), false, peerStatic);
        // The handshake takes three messages, begun by the local end. The order is fixed, since
        // each end must read the other's message before it can write its answer.
        remote->readMessage(local->writeMessage());
        local->readMessage(remote->writeMessage());
        remote->readMessage(local->writeMessage());
        // Each channel is bound to the ID of the opposite end's static key, and only once both
        // sessions have finished the handshake.
        channel = BitchatPeerChannel::bind([] { return true; }, peerIdOf(peerStatic->publicKey), local);
        peerChannel = BitchatPeerChannel::bind([] { return true; }, peerIdOf(localStatic->publicKey), remote);
        localKey = localStatic;
        peerKey = peerStatic;
    }
    std::shared_ptr<const crypto::X25519KeyPair> localKey;
    std::shared_ptr<const crypto::X25519KeyPair> peerKey;
    std::shared_ptr<BitchatPeerChannel> channel;
    std::shared_ptr<BitchatPeerChannel> peerChannel;
};

// Lets a persona hold a pair chosen by the caller in place of a generated one.
class FixedNoiseKey final : public BitchatKeyPair {
public:
    explicit FixedNoiseKey(std::shared_ptr<const crypto::X25519KeyPair> pair) : m_pair(std::move(pair)) {}
    Kind kind() const override { return Kind::x25519; }
    Bytes publicKey() const override { return m_destroyed ? Bytes{} : m_pair->publicKey; }
    bool destroyed() const override { return m_destroyed; }
    // Marks this wrapper alone. The pair itself is shared with its other holders, such as
    // ChannelPair, and stays intact for them.
    void destroy() override { m_destroyed = true; }
    // There is no co_await or co_return here, so this is a plain function and the error leaves the
    // call itself, before any task exists.
    QCoro::Task<Bytes> sign(Bytes) override { throw ArgumentError("Expected a Bitchat Ed25519 key"); }
    ByteView secretKey() const override { return m_pair->privateKey.view(); }

private:
    std::shared_ptr<const crypto::X25519KeyPair> m_pair;
    bool m_destroyed = false;
};

// A persona cycle at a fixed time whose generations all hold the local key
// as their Noise key; it never retires a generation on its own.
std::shared_ptr<BitchatPersonaCycle> fixedPersonaCycle(std::shared_ptr<const crypto::X25519KeyPair> localKey) {
    return BitchatPersonaCycle::withFactory(
        [] { return ProtocolTime(std::chrono::microseconds(1'767'225'600'000'000)); },
        [localKey](std::function<bool()> live) {
            // Only the Noise key is fixed; the signing key still comes from the persona's own
            // Ed25519 factory.
            return BitchatPersona::withKeyFactories(
                std::move(live),
                [localKey]() -> QCoro::Task<std::shared_ptr<BitchatKeyPair>> {
                    // A new wrapper per call, so destroying one generation's key does not empty
                    // the public key of the next.
                    co_return std::make_shared<FixedNoiseKey>(localKey);
                },
                BitchatPersona::ed25519Factory());
        },
        [] { return true; }, [] { return std::int64_t{1}; },
        [](std::shared_ptr<BitchatPersonaGeneration>) -> QCoro::Task<void> { co_return; });
}

// The owner must set store before the outbox or conversation uses the room, because both history()
// and borrowModeration() read it.
class BenchRoom final : public BitchatOutboxRoom {
public:
    bool current() override { return true; }
    BitchatHistoryStore* history() override { return store.get(); }
    // Each call builds a new moderation and a new loan and replaces the ones held in the fields.
    std::shared_ptr<BitchatModerationLoan> borrowModeration(const std::string& fingerprint) override {
        moderation = BitchatPeerModeration::create([] { return true; }, store, fingerprint);
        loan = std::make_shared<BitchatModerationLoan>([] { return true; }, fingerprint,
                                                       [](const std::shared_ptr<BitchatModerationLoan>&) {});
        // The moderation is passed as an argument and not captured: the lambda is a temporary that
        // is gone after this statement, while a coroutine's parameters live in its frame until it
        // ends.
        loan->start(SharedResult<std::shared_ptr<BitchatPeerModeration>>::fromTask(
            [](std::shared_ptr<BitchatPeerModeration> loaded) -> QCoro::Task<std::shared_ptr<BitchatPeerModeration>> {
                const auto loading = loaded->ready();
                co_await loading;
                // The loan yields the moderation only after its loading has completed.
                co_return loaded;
            }(moderation)));
        return loan;
    }
    std::shared_ptr<BitchatHistoryStore> store;
    // Null until the first borrow. The benchmarks' teardown closes the moderation through this
    // field, before it closes the store.
    std::shared_ptr<BitchatPeerModeration> moderation;
    std::shared_ptr<BitchatModerationLoan> loan;
};

}  // namespace ulvox::bitchat_private_bench

// BitchatEarlyCiphers: the private ciphertexts that arrive while this
// device is still answering a peer's handshake. A peer that completes the
// handshake may send its first encrypted packets before its last handshake
// message reaches us; they are held for a short time and replayed once the
// session they were waiting for is established. A nearby peer must not be
// able to make the device hold more than a little: the set is shared by
// every persona and peer of the runtime and holds at most 32 items, 4 per
// peer, 1,441,872 bytes of ciphertext (a private file and change) and each
// for 20 seconds.
//
// An item belongs to one peer (compared by identity) and to the responder
// attempt the peer's Noise peer was answering when it arrived; only that
// attempt, once established, may replay it. Pure bookkeeping on the event
// loop: no I/O, no timer (the owner prunes with the protocol clock's now).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox::bitchat {

class BitchatEarlyCipher {
public:
    static constexpr std::chrono::microseconds kLifetime{20'000'000};

    BitchatEarlyCipher(std::shared_ptr<const void> peer, const void* responder, Bytes ciphertext,
                       std::function<bool()> live, ProtocolTime receivedAt)
        : m_peer(std::move(peer)),
          m_responder(responder),
          m_ciphertext(std::move(ciphertext)),
          m_live(std::move(live)),
          m_receivedAt(receivedAt) {}

    // Latches false: expired before, the receive's gate (the peer, its
    // data and its network generation) false or failing, a clock that went
    // back, or older than 20 seconds.
    bool current(ProtocolTime now);
    void expire() { m_expired = true; }
    bool expired() const { return m_expired; }
    bool draining() const { return m_draining; }

    const std::shared_ptr<const void>& peer() const { return m_peer; }
    const void* responder() const { return m_responder; }
    const Bytes& ciphertext() const { return m_ciphertext; }
    ProtocolTime receivedAt() const { return m_receivedAt; }

private:
    friend class BitchatEarlyCiphers;

    std::shared_ptr<const void> m_peer;
    const void* m_responder;
    Bytes m_ciphertext;
    std::function<bool()> m_live;
    ProtocolTime m_receivedAt;
    bool m_expired = false;
    bool m_draining = false;
};

class BitchatEarlyCiphers {
public:
    static constexpr std::size_t kItems = 32;
    static constexpr std::size_t kItemsPerPeer = 4;
    static constexpr std::size_t kBytes = 1'441'872;

    // Marks the items that are no longer current expired and removes every
    // expired item that is not being replayed.
    void prune(ProtocolTime now);
    // Prunes, then holds the ciphertext when a responder attempt is open,
    // `live` holds and the bounds leave room; false when it was dropped.
    bool defer(std::shared_ptr<const void> peer, const void* responder, ByteView ciphertext,
               std::function<bool()> live, ProtocolTime now);
    // After a handshake: prunes, then hands back, in arrival order and
    // marked as being replayed, the peer's items that `replayable` accepts
    // (the established attempt is the item's responder); every other item
    // of the peer is expired and removed at once.
    std::vector<std::shared_ptr<BitchatEarlyCipher>> drain(
        const std::shared_ptr<const void>& peer, const std::function<bool(const BitchatEarlyCipher&)>& replayable,
        ProtocolTime now);
    // A replayed item is spent, whatever the replay gave.
    void finish(const std::shared_ptr<BitchatEarlyCipher>& item);
    // Expires every item of the peer (its data was retired); removed at the
    // next prune unless being replayed.
    void expirePeer(const std::shared_ptr<const void>& peer);

    std::size_t size() const { return m_items.size(); }
    std::size_t bytes() const { return m_bytes; }
    std::size_t heldFor(const std::shared_ptr<const void>& peer) const;

private:
    void remove(const std::shared_ptr<BitchatEarlyCipher>& item);

    std::vector<std::shared_ptr<BitchatEarlyCipher>> m_items;
    std::size_t m_bytes = 0;
};

}  // namespace ulvox::bitchat

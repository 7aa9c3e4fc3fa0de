// The one rate limit every Noise peer of a discovery runtime shares: how many
// handshakes and how many encrypted messages may start in a rolling window,
// in total and per remote peer. Peers the owner does not know (strangers, as
// its classifier answers) share only part of each total between them, so
// that made-up peer ids cannot spend what the peers the user talks to need.
// A refusal is an answer, not an error: the
// caller drops the handshake or message that asked. A clock that goes back,
// an internal error or the owner ceasing to be current closes the budget for
// good; the owner then makes a new one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox::bitchat {

class BitchatNoiseBudget {
public:
    static constexpr std::chrono::seconds kHandshakeWindow{60};
    static constexpr std::size_t kHandshakesInTotal = 30;
    static constexpr std::size_t kHandshakesPerPeer = 10;
    static constexpr std::size_t kHandshakesOfStrangers = 20;
    static constexpr std::chrono::seconds kMessageWindow{1};
    static constexpr std::size_t kMessagesInTotal = 500;
    static constexpr std::size_t kMessagesPerPeer = 100;
    static constexpr std::size_t kMessagesOfStrangers = 400;

    // Whether the remote 8-byte peer id is one the owner keeps budget for;
    // an exception counts as a stranger.
    using Classifier = std::function<bool(ByteView peerId)>;

    // Without a classifier every peer may use the whole totals.
    BitchatNoiseBudget(ProtocolClockFunction clock, std::function<bool()> current, Classifier known = {});
    BitchatNoiseBudget(const BitchatNoiseBudget&) = delete;
    BitchatNoiseBudget& operator=(const BitchatNoiseBudget&) = delete;

    // The peer is the remote 8-byte Bitchat peer id; any other length is a
    // FormatError. Each true answer is counted against the window.
    bool allowHandshake(ByteView peerId);
    bool allowMessage(ByteView peerId);
    void close();
    bool closed() const { return m_closed; }

private:
    using PeerId = std::array<std::uint8_t, 8>;
    struct Entry {
        ProtocolTime at;
        PeerId peer;
        bool stranger = false;
    };

    bool admit(ByteView peerId, std::deque<Entry>& entries, std::chrono::seconds window, std::size_t total,
               std::size_t perPeer, std::size_t ofStrangers);
    bool current();
    bool stranger(ByteView peerId);

    ProtocolClockFunction m_clock;
    std::function<bool()> m_current;
    Classifier m_known;
    std::deque<Entry> m_handshakes;
    std::deque<Entry> m_messages;
    std::optional<ProtocolTime> m_lastSeen;
    bool m_closed = false;
    bool m_busy = false;
};

}  // namespace ulvox::bitchat

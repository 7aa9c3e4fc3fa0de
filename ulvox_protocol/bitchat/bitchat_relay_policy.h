// What a Bitchat relay decides about one received packet before it repeats
// it for its neighbours, as pure functions over the packet:
//
// - BitchatRelayPolicy: whether a packet is repeated at all, with which
//   lowered TTL and after how long a random delay (longer in dense places, so
//   that a neighbour's copy can cancel ours first), the key that recognises a
//   repeat of the same packet, and the stable subset of links a broadcast is
//   repeated on.
// - BitchatRelayAuthenticationPolicy: the checks that need no key lookup
//   (fresh timestamps, the rules of type 41, fragments that must never be
//   carried, announcements that claim another peer id) and the signature
//   check once the sender's keys are known.
// - BitchatBoardPost: the board posts and deletions of type 35, which carry
//   a signature of their own over the board message layout.
//
// Nothing here raises for a received packet: a packet that fails a check is
// simply not carried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bytes.h"

namespace ulvox::bitchat {

struct BitchatRelayDecision {
    BitchatFrame frame;
    bool relay = false;
    // The TTL of the repeated copy; the received TTL capped at 7 when not relayed.
    int ttl = 0;
    // The range of the random delay in milliseconds; 0 and 0 when not relayed.
    std::int64_t minimumDelay = 0;
    std::int64_t maximumDelay = 0;

    // The packet's bytes with only the TTL byte lowered, when relayed.
    std::optional<Bytes> bytes() const;
    // minimumDelay plus uniform(maximumDelay - minimumDelay), where uniform(n)
    // answers a whole number from 0 to n inclusive (a secure random source).
    std::int64_t delay(const std::function<std::int64_t(std::int64_t)>& uniform) const;
};

// A link a packet may be repeated on, as the selection sees it.
struct BitchatRelayCandidate {
    bool central = false;
    std::string device;
};

struct BitchatRelayPolicy {
    static constexpr const char* kInvalidContext = "Invalid original Bitchat relay context";

    // `count` is the number of open links, the arrival link included;
    // `localPeerId` the persona's 8-byte peer id. FormatError kInvalidContext
    // for a negative count or a peer id not of 8 bytes.
    static BitchatRelayDecision decide(std::int64_t count, const BitchatFrame& frame, ByteView localPeerId);

    // The duplicate key: sender hex, timestamp, type and the first 4 bytes of
    // the SHA-256 of the decoded payload, joined by "-".
    static std::string relayKey(const BitchatFrame& frame, ByteView decodedPayload);

    // The indexes of the candidates the packet goes to. Addressed packets,
    // announcements and fragments go to all; other broadcasts, per role
    // (central first), to a logarithmic subset ordered by a hash of the key
    // and the device, so the subset changes from packet to packet but not
    // for one packet over the same links.
    static std::vector<std::size_t> select(const std::vector<BitchatRelayCandidate>& candidates,
                                           const BitchatFrame& frame, const std::string& relayKey);
    // How many of `count` links of one role a broadcast goes to.
    static std::size_t subsetSize(std::size_t count);
};

// The Noise static key and Ed25519 signing key known for a peer.
struct BitchatRelayKeys {
    Bytes noiseKey;
    Bytes signingKey;
};

struct BitchatRelayAuthenticationPolicy {
    static constexpr std::int64_t kClockWindowMilliseconds = 120000;
    static constexpr std::int64_t kType41MaximumAgeMilliseconds = 30000;

    enum class Check {
        // Never carried.
        refuse,
        // Carried without further checks.
        carry,
        // Carried only when signatureHolds with the sender's keys.
        signature,
    };

    // The checks that need no keys, at the wall-clock time nowMs.
    static Check classify(const BitchatFrame& frame, std::int64_t nowMs) noexcept;
    // Whether a packet that needs its signature checked is signed by the
    // sender: by the announced signing key, else by the held keys' one; held
    // keys must belong to the sender's peer id and match an announcement's.
    static bool signatureHolds(const BitchatFrame& frame, const std::optional<BitchatRelayKeys>& held) noexcept;
    // The types whose signature is checked: 1, 2, 3, 34 and 41.
    static bool signedType(int type);
};

struct BitchatBoardPost {
    static constexpr std::int64_t kMaximumValidityMilliseconds = 604800000;

    // The message a well-formed board post or deletion is signed over, or
    // none for a malformed payload.
    static std::optional<Bytes> signedMessage(ByteView payload) noexcept;
    // A well-formed post or deletion whose signature holds; never throws.
    static bool verify(ByteView payload) noexcept;
};

}  // namespace ulvox::bitchat

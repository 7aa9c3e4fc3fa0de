// TalkieOpusReception collects the numbered 20 ms Opus packets of one talkie
// clip as they arrive from a peer (out of order, possibly twice, possibly
// never) together with the sender's announced end: packet count, lookahead,
// sample count and the SHA-256 of the sender's archive. It reports which
// packets are still missing and, once complete, rebuilds the Ogg Opus
// archive and proves it identical to the sender's by that digest.
//
// Every bad input from a peer is refused by answering false and changes
// nothing; the stored packets are bounded by the slot count and by a byte cap.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

// count consecutive packet indexes starting at first.
struct TalkieOpusRange {
    std::int64_t first = 0;
    std::int64_t count = 0;
    bool operator==(const TalkieOpusRange&) const = default;
};

class TalkieOpusReception {
public:
    // All stored packets together stay within this many bytes.
    static constexpr std::int64_t kMaxStoredBytes = 262144;

    // ArgumentError "Invalid talkie reception bounds" unless maxPacketSize is
    // 1..1276, slots >= 1 and maximumSamples >= 1.
    TalkieOpusReception(std::int64_t maxPacketSize, std::int64_t slots, std::int64_t maximumSamples);

    // Stores the packets at first, first + 1, ...; all or nothing. A packet
    // for a filled slot must carry the same bytes.
    bool add(std::int64_t first, std::span<const ByteView> packets);
    bool add(std::int64_t first, std::span<const Bytes> packets);
    // Records the sender's end once; true again only for the same end.
    bool markEnd(std::int64_t count, int lookahead48k, ByteView digest, std::int64_t samples);

    // The runs of empty slots below the announced count, ascending; empty
    // while no end is announced.
    std::vector<TalkieOpusRange> missing() const;
    // The rebuilt archive once every announced packet is here. FormatError
    // "Talkie archive differs from the original" when it is too large or its
    // digest is not the announced one.
    std::optional<Bytes> archive() const;
    // The stored packet, or null for an empty slot or an index at or past the
    // received end.
    std::shared_ptr<const Bytes> packet(std::int64_t index) const;
    // A reception with the same bounds that shares the stored packets and the
    // announced end; an empty, open one for a closed source.
    TalkieOpusReception snapshot() const;
    // Drops everything; every later call refuses or answers nothing.
    void close();

    bool closed() const { return m_closed; }
    // The sender's packet count once its end is recorded.
    std::optional<std::int64_t> announcedCount() const {
        return m_end ? std::optional<std::int64_t>(m_end->count) : std::nullopt;
    }
    std::int64_t receivedEnd() const { return m_receivedEnd; }
    std::int64_t storedBytes() const { return m_storedBytes; }

private:
    struct End {
        std::int64_t count = 0;
        int lookahead48k = 0;
        std::shared_ptr<const Bytes> digest;
        std::int64_t samples = 0;
    };

    std::int64_t m_maxPacketSize;
    std::int64_t m_slots;
    std::int64_t m_maximumSamples;
    // Only filled slots are kept, so neither a large slot count nor a far
    // index costs memory or time beyond the packets themselves.
    std::map<std::int64_t, std::shared_ptr<const Bytes>> m_packets;
    std::int64_t m_storedBytes = 0;
    std::int64_t m_receivedEnd = 0;
    std::optional<End> m_end;
    bool m_closed = false;
};

}  // namespace ulvox

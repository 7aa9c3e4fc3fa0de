// The commands with which two devices agree on one talkie clip sent as a
// file and repair what got lost: the sender's final offer (archive size,
// packet count, sample count, lookahead), the receiver's missing packet
// ranges, and runs of packets. Each names the clip by a 24-character
// transfer id and the SHA-256 of the whole archive, and travels as one
// canonical CBOR array of at most 16384 bytes inside its carrier's envelope.
// Commands are checked when made, so a peer's bad command never yields an
// object, and only the one canonical byte form of a command is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/voice/talkie_opus_reception.h"

namespace ulvox {

class TalkieOpusOffer;
class TalkieOpusMissing;
class TalkieOpusPackets;
using TalkieOpusCommand = std::variant<TalkieOpusOffer, TalkieOpusMissing, TalkieOpusPackets>;

class TalkieOpusTransfer {
public:
    static constexpr std::int64_t kMaxSamples = 169024;
    static constexpr std::int64_t kMaxPacketCount = 529;
    static constexpr std::int64_t kMaxArchiveBytes = 262144;
    static constexpr std::int64_t kMaxPacketBytes = 1276;
    static constexpr std::size_t kMaxEncodedBytes = 16384;
    static constexpr std::int64_t kMaxRanges = (kMaxPacketCount + 1) / 2;
    static constexpr std::size_t kMaxPacketsPerCommand = 24;

    static constexpr std::int64_t maxPacketCount() { return kMaxPacketCount; }

    const std::string& transferId() const { return m_transferId; }
    const Bytes& digest() const { return m_digest; }

    // FormatError "Opus transfer command too large" past 16384 bytes; the
    // codec's own FormatError for a missing command of more than 252 ranges.
    Bytes encode() const;
    // Refuses anything but the canonical form of a valid command with a
    // FormatError.
    static TalkieOpusCommand decode(ByteView bytes);

    // Same transfer id and an equal digest (compared in constant time).
    bool sameFile(const TalkieOpusTransfer& other) const;

    virtual ~TalkieOpusTransfer() = default;

protected:
    // FormatError "Invalid Opus file identity" unless the id is a valid
    // inventory id and the digest holds 32 bytes.
    TalkieOpusTransfer(std::string transferId, ByteView digest);
    TalkieOpusTransfer(const TalkieOpusTransfer&) = default;
    TalkieOpusTransfer(TalkieOpusTransfer&&) = default;
    TalkieOpusTransfer& operator=(const TalkieOpusTransfer&) = default;
    TalkieOpusTransfer& operator=(TalkieOpusTransfer&&) = default;

    virtual std::int64_t kind() const = 0;
    virtual void appendItems(ValueList& items) const = 0;

private:
    std::string m_transferId;
    Bytes m_digest;
};

class TalkieOpusOffer final : public TalkieOpusTransfer {
public:
    // FormatError "Invalid Opus final offer" for numbers outside the limits.
    TalkieOpusOffer(std::string transferId, ByteView digest, std::int64_t archiveBytes, std::int64_t packetCount,
                    std::int64_t samples, std::int64_t lookahead48k);

    std::int64_t archiveBytes() const { return m_archiveBytes; }
    std::int64_t packetCount() const { return m_packetCount; }
    std::int64_t samples() const { return m_samples; }
    int lookahead48k() const { return static_cast<int>(m_lookahead48k); }

    bool sameOffer(const TalkieOpusOffer& other) const;
    // True when the post id ends with ":" followed by the transfer id.
    bool belongsToGroupPost(std::string_view postId) const;

protected:
    std::int64_t kind() const override { return 0; }
    void appendItems(ValueList& items) const override;

private:
    std::int64_t m_archiveBytes;
    std::int64_t m_packetCount;
    std::int64_t m_samples;
    std::int64_t m_lookahead48k;
};

class TalkieOpusMissing final : public TalkieOpusTransfer {
public:
    // FormatError "Invalid number of missing Opus ranges" outside 1..265
    // ranges, "Invalid missing Opus range" unless they ascend without
    // touching and stay below 529.
    TalkieOpusMissing(std::string transferId, ByteView digest, std::vector<TalkieOpusRange> ranges);

    const std::vector<TalkieOpusRange>& ranges() const { return m_ranges; }

protected:
    std::int64_t kind() const override { return 1; }
    void appendItems(ValueList& items) const override;

private:
    std::vector<TalkieOpusRange> m_ranges;
};

class TalkieOpusPackets final : public TalkieOpusTransfer {
public:
    // FormatError "Invalid Opus file packets" unless 1..24 packets of
    // 1..1276 bytes start at first >= 0 and end at or below 529.
    TalkieOpusPackets(std::string transferId, ByteView digest, std::int64_t first, std::vector<Bytes> packets);

    std::int64_t first() const { return m_first; }
    const std::vector<Bytes>& packets() const { return m_packets; }

protected:
    std::int64_t kind() const override { return 2; }
    void appendItems(ValueList& items) const override;

private:
    std::int64_t m_first;
    std::vector<Bytes> m_packets;
};

}  // namespace ulvox

// Fragments of Bitchat packets (type 32). A packet longer than a link's
// write is cut into slices of its whole bytes, each behind a 13-byte
// fragment header (stream id, index, total, type of the whole packet), and
// the receiver rebuilds the whole packet before it handles it.
//
// BitchatFragmentAssembler holds what a peer may make it hold within fixed
// bounds: 128 assemblies, 16 of them per sender, 4 MiB of data over all of
// them, the per-type ceiling per assembly and 30 seconds of age. Past a
// bound the oldest incomplete assembly goes first (the sender's own when it
// is its share that is full, else the oldest of the sender holding most),
// so packets that never complete cannot keep other senders' messages out.
// It never throws for bad input: each refusal or drop is one report through
// its rejection hook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bitchat/bitchat_ingress_diagnostics.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox::bitchat {

inline constexpr std::size_t kBitchatFragmentIdSize = 8;
inline constexpr std::size_t kBitchatFragmentHeader = 13;
// The largest write a Bitchat link ever carries.
inline constexpr std::size_t kBitchatLinkWrite = 512;

struct BitchatFragmentLimits {
    // The largest whole packet of that type that is cut or rebuilt; 0 for
    // the types that never are.
    static std::size_t assemblyBytes(int type);
};

struct BitchatFragments {
    // The fragment packets of a whole packet, or none when the packet is not
    // to be split (it fits maximumBytes' bound of 0 or is longer than it, the
    // chunk would be too small, or it needs more than 256 fragments).
    // FormatError "Invalid Bitchat fragment ID" unless the id holds 8 bytes.
    static std::optional<std::vector<BitchatFrame>> split(const BitchatFrame& frame, std::size_t maximumBytes,
                                                          std::int64_t packetLength, ByteView fragmentId);
    // What a relay cuts: nothing for types 32, 33 and 160, else split with a
    // bound of 512 bytes.
    static std::optional<std::vector<BitchatFrame>> splitRelay(const BitchatFrame& frame, std::int64_t packetLength,
                                                               ByteView fragmentId);
    // The largest packet split can cut for a link's packet length.
    static std::size_t maximumOriginalBytes(bool hasRecipient, std::int64_t packetLength);
};

// A decoded received fragment.
class BitchatFragment {
public:
    // None for anything but an unsigned type-32 packet of at most 512 bytes
    // whose decoded payload holds a valid header, an index below a total of
    // 1 to 10000, and at least 64 data bytes unless it is the last.
    static std::optional<BitchatFragment> tryDecode(const BitchatFrame& frame);

    int index() const { return m_index; }
    int total() const { return m_total; }
    int packetType() const { return m_packetType; }
    ByteView payload() const { return m_payload; }
    ByteView streamId() const { return ByteView(m_payload).first(kBitchatFragmentIdSize); }
    ByteView data() const { return ByteView(m_payload).subspan(kBitchatFragmentHeader); }

private:
    BitchatFragment(int index, int total, int packetType, Bytes payload)
        : m_index(index), m_total(total), m_packetType(packetType), m_payload(std::move(payload)) {}

    int m_index;
    int m_total;
    int m_packetType;
    Bytes m_payload;
};

struct BitchatReassembledFrame {
    BitchatFrame frame;
};

class BitchatFragmentAssembler {
public:
    static constexpr std::size_t kMaxAssemblies = 128;
    static constexpr std::size_t kMaxAssembliesPerSender = 16;
    static constexpr std::size_t kMaxBufferedBytes = 4194304;
    // An assembly older than this is dropped at the next append or prune.
    static constexpr std::chrono::microseconds kMaxAge{29'999'999};

    using Alive = std::function<bool()>;
    // Told the flags byte, the length and the declared uncompressed size of
    // an undecodable fragment packet.
    using FragmentSyntaxHook =
        std::function<void(int flags, std::size_t wireBytes, std::optional<std::size_t> decodedBytes)>;

    BitchatFragmentAssembler(Alive alive, ProtocolClockFunction now, FragmentSyntaxHook onFragmentSyntax,
                             BitchatRejectionHook onRejected);
    BitchatFragmentAssembler(const BitchatFragmentAssembler&) = delete;
    BitchatFragmentAssembler& operator=(const BitchatFragmentAssembler&) = delete;

    // The rebuilt packet when this fragment completes one, else none. Never
    // throws for bad input; an exception of alive or now closes the
    // assembler and propagates. A call made from inside one of the hooks is
    // ignored.
    std::optional<BitchatReassembledFrame> append(const BitchatFrame& frame);
    // Drops the assemblies that timed out and answers how many.
    std::size_t prune();
    void close();

    bool closed() const { return m_closed; }
    std::size_t assemblyCount() const { return m_assemblies.size(); }
    std::size_t bufferedBytes() const { return m_bufferedBytes; }

private:
    struct Assembly {
        int total = 0;
        int packetType = 0;
        std::string recipient;
        ProtocolTime startedAt;
        std::map<int, Bytes> pieces;
        std::size_t bytes = 0;
    };
    using Key = std::pair<std::string, std::string>;

    std::optional<BitchatReassembledFrame> appendLocked(const BitchatFrame& frame);
    std::optional<ProtocolTime> time();
    bool live();
    std::size_t expire(ProtocolTime now);
    void reject(BitchatIngressRejection rejection) const;
    // Drops the oldest assembly of `sender`, or with no sender the oldest of
    // the sender that holds most, never `keep`; false when none is left.
    bool dropOldest(const std::optional<std::string>& sender, const Key& keep);
    std::optional<BitchatReassembledFrame> complete(const Key& key, const BitchatFragment& fragment,
                                                    const BitchatFrame& frame, const std::string& recipient);

    Alive m_alive;
    ProtocolClockFunction m_now;
    FragmentSyntaxHook m_onFragmentSyntax;
    BitchatRejectionHook m_onRejected;
    std::map<Key, Assembly> m_assemblies;
    std::size_t m_bufferedBytes = 0;
    std::optional<ProtocolTime> m_lastTime;
    bool m_closed = false;
    bool m_busy = false;
};

}  // namespace ulvox::bitchat

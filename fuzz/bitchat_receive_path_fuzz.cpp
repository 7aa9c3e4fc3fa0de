// Feeds arbitrary writes to the first look of the Bitchat receive path, as a
// Bitchat link delivers them, and the packets it admits to a fragment
// assembler, as the dispatch does. The first byte sets the link (bit 0:
// usable) and how many packets already wait (the next byte); the rest is a
// sequence of writes, each a 2-byte big-endian length and its bytes. The
// own persona's peer id is eight 0x42 bytes. A refusal is reported only for
// a diagnosed write (a fragment or a file transfer), an admitted packet is
// at most 512 bytes and never the own persona's, and a rebuilt packet stays
// within its type's assembly bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_receive_filter.h"

namespace {

const ulvox::Bytes kReceivePathOwnPeer(8, 0x42);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox::bitchat;
    if (size < 2) return 0;
    const bool usable = (data[0] & 1) != 0;
    const std::size_t waiting = data[1];
    std::int64_t now = 0;
    BitchatFragmentAssembler assembler([] { return true; },
                                       [&now] { return ulvox::ProtocolTime(std::chrono::milliseconds(now)); }, {}, {});
    std::size_t at = 2;
    while (at + 2 <= size) {
        const std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        const std::size_t take = length < size - at ? length : size - at;
        const ulvox::ByteView bytes(data + at, take);
        at += take;
        now += 100;
        const BitchatReceiveVerdict verdict = BitchatReceiveFilter::check(bytes, usable, waiting, kReceivePathOwnPeer);
        if (verdict.rejection && !verdict.diagnosed) std::abort();
        if (verdict.frame && (verdict.ownEcho || verdict.rejection || bytes.size() > BitchatReceiveFilter::kLargestPacket))
            std::abort();
        if (verdict.frame && (!usable || waiting >= BitchatReceiveFilter::kQueueBound)) std::abort();
        if (!verdict.frame || verdict.frame->type() != static_cast<int>(BitchatType::fragment)) continue;
        const auto rebuilt = assembler.append(*verdict.frame);
        if (rebuilt && rebuilt->frame.bytes().size() > BitchatFragmentLimits::assemblyBytes(rebuilt->frame.type()))
            std::abort();
    }
    return 0;
}

// Feeds arbitrary bytes to the talkie Opus transfer command reader, as a
// peer's offer, missing ranges or packets would arrive inside a private or
// group message, and hands what reads to a file reception as its receiver
// would. Only the protocol's own errors may come out. A command that reads is
// the one canonical form of itself: it encodes back to the input.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/voice/talkie_opus_reception.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::TalkieOpusTransfer;
    using ulvox::fuzz::require;
    const ulvox::ByteView bytes(data, size);
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const auto command = TalkieOpusTransfer::decode(bytes);
        ulvox::TalkieOpusReception reception(1276, TalkieOpusTransfer::kMaxPacketCount,
                                             TalkieOpusTransfer::kMaxSamples);
        std::visit(
            [&](const auto& read) {
                require(read.encode() == ulvox::Bytes(bytes.begin(), bytes.end()));
                using Command = std::decay_t<decltype(read)>;
                if constexpr (std::is_same_v<Command, ulvox::TalkieOpusOffer>) {
                    // A valid offer is always an end a file reception records.
                    require(reception.markEnd(read.packetCount(), read.lookahead48k(), read.digest(), read.samples()));
                } else if constexpr (std::is_same_v<Command, ulvox::TalkieOpusPackets>) {
                    require(reception.add(read.first(), read.packets()));
                    require(reception.missing().empty());
                } else {
                    require(!read.ranges().empty());
                }
            },
            command);
    });
    return 0;
}

// The Bitchat packet codec on a 1 KiB public message: writing the packet and
// reading it back as a received write (bounded copy, parse, plain payload)
// against the bound of copying the same 1 KiB once.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bound_ratio.h"
#include "ulvox_protocol/bitchat/bitchat_frame.h"

namespace {

using ulvox::Bytes;
using ulvox::bitchat::BitchatFrame;
using ulvox::bitchat::BitchatPayload;

void bitchatPacketEncodeDecode(benchmark::State& state) {
    const Bytes payload(1024, 0x61);
    const Bytes sender{1, 2, 3, 4, 5, 6, 7, 8};
    Bytes copy(payload.size());
    auto ours = [&] {
        const BitchatFrame written = BitchatFrame::v1(payload, sender, 1'760'000'000'000, 7, 2);
        const auto read = BitchatFrame::tryDecode(written.bytes());
        auto plain = BitchatPayload::tryDecode(*read);
        benchmark::DoNotOptimize(plain);
    };
    auto bound = [&] {
        std::memcpy(copy.data(), payload.data(), payload.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    };
    ulvox::bench::runAgainstBound(state, ours, bound, 16);
}
BENCHMARK(bitchatPacketEncodeDecode);

}  // namespace

// Bitchat fragments and announcements as received traffic meets them:
// cutting a 65884-byte public message at a link packet length of 512 and
// rebuilding it through the assembler, against copying the same bytes once;
// and reading 1000 announcements, against SHA-256 over the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bound_ratio.h"
#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/crypto.h"

namespace {

using namespace ulvox;
using namespace ulvox::bitchat;

const Bytes kSender{1, 2, 3, 4, 5, 6, 7, 8};

BitchatFrame largestPublicMessage() {
    // A version-2 packet, so that 65884 bytes need no second payload form.
    constexpr std::size_t kWhole = 65884;
    Bytes bytes{2, 2, 7, 0, 0, 1, 0x99, 0, 0, 0, 0, 0};
    const std::size_t payload = kWhole - 24;
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(payload >> shift));
    bytes.insert(bytes.end(), kSender.begin(), kSender.end());
    for (std::size_t i = 0; i < payload; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 31));
    return BitchatFrame::parse(std::move(bytes));
}

void bitchatFragmentRoundTrip(benchmark::State& state) {
    const BitchatFrame whole = largestPublicMessage();
    const Bytes stream(8, 0x42);
    Bytes copy(whole.bytes().size());
    ProtocolTime now{};
    auto ours = [&] {
        BitchatFragmentAssembler assembler([] { return true; }, [&now] { return now; }, nullptr, nullptr);
        const auto fragments = BitchatFragments::split(whole, BitchatFragmentLimits::assemblyBytes(2), 512, stream);
        std::optional<BitchatReassembledFrame> rebuilt;
        for (const BitchatFrame& fragment : *fragments) {
            // As from a link: every write is read as a packet first.
            const auto read = BitchatFrame::tryDecode(fragment.bytes());
            if (auto done = assembler.append(*read)) rebuilt = std::move(done);
        }
        benchmark::DoNotOptimize(rebuilt);
    };
    auto bound = [&] {
        std::memcpy(copy.data(), whole.bytes().data(), copy.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    };
    ulvox::bench::runAgainstBound(state, ours, bound, 1);
}
BENCHMARK(bitchatFragmentRoundTrip);

void bitchatAnnouncementDecodes(benchmark::State& state) {
    const Bytes noise(32, 0x11);
    const Bytes signing(32, 0x22);
    const Bytes tag(8, 0x33);
    const Bytes payload = BitchatAnnouncement::local("nearby person", noise, ByteView(tag), signing).encode();
    auto ours = [&] {
        for (int i = 0; i < 1000; ++i) {
            auto read = BitchatAnnouncement::tryDecode(payload);
            benchmark::DoNotOptimize(read);
        }
    };
    auto bound = [&] {
        for (int i = 0; i < 1000; ++i) {
            auto digest = crypto::sha256(payload);
            benchmark::DoNotOptimize(digest);
        }
    };
    ulvox::bench::runAgainstBound(state, ours, bound, 1);
}
BENCHMARK(bitchatAnnouncementDecodes);

}  // namespace

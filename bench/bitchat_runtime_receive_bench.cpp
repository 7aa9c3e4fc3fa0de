// 10,000 Bitchat packets of 512 bytes each through a discovery generation's
// receive path and dispatch to a counting room, over a real Bitchat link of
// the memory air, against decoding the same bytes alone (the bound the path
// chases: everything beyond tryDecode is its own overhead). Both are timed
// in the same run; the counter "ratio" is path time over decode time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include <QCoreApplication>

#include "ulvoxen_app/bitchat/runtime/tests/runtime_test_bed.h"

namespace ulvox::bitchat::runtime_testing {
namespace {

constexpr int kPackets = 10'000;

class ReceiveBed final : public RuntimeBed {
public:
    void TestBody() override {}

    // The runtime running with one link; false when it did not come up.
    bool prepare() {
        auto& peer = addForeignPeer("F1", 0x40);
        startBluetooth();
        start();
        if (!runUntil([&] { return runtime->running() && linkedTo(peer); })) return false;
        for (std::size_t payload = 400; payload < 512; ++payload) {
            const auto frame =
                BitchatFrame::v1(Bytes(payload, 0x41), peer.persona.snapshot->peerId, kWallClock, 7, 2);
            if (frame.bytes().size() == 512) {
                packet.assign(frame.bytes().begin(), frame.bytes().end());
                return true;
            }
        }
        return false;
    }

    std::size_t received() const { return rooms.back()->received.size(); }
    void clearRoom() { rooms.back()->received.clear(); }
    void receive() {
        for (int i = 0; i < kPackets; ++i) {
            backend->events().publish(BleEvent::data("F1", BleRole::central, BleProtocol::bitchat, packet));
            if (i % 64 == 63) settle();
        }
        settle();
    }

    Bytes packet;
};

void receiveAndDispatch(benchmark::State& state) {
    ReceiveBed bed;
    if (!bed.prepare()) {
        state.SkipWithError("the runtime did not open its link");
        return;
    }
    double pathSeconds = 0;
    double decodeSeconds = 0;
    for (auto _ : state) {
        bed.clearRoom();
        const auto pathStart = std::chrono::steady_clock::now();
        bed.receive();
        const auto pathEnd = std::chrono::steady_clock::now();
        if (bed.received() != static_cast<std::size_t>(kPackets)) {
            state.SkipWithError("packets were lost on the way");
            return;
        }
        for (int i = 0; i < kPackets; ++i) benchmark::DoNotOptimize(BitchatFrame::tryDecode(bed.packet));
        const auto decodeEnd = std::chrono::steady_clock::now();
        pathSeconds += std::chrono::duration<double>(pathEnd - pathStart).count();
        decodeSeconds += std::chrono::duration<double>(decodeEnd - pathEnd).count();
    }
    const auto rounds = static_cast<double>(state.iterations());
    state.counters["path_ms"] = 1000 * pathSeconds / rounds;
    state.counters["decode_ms"] = 1000 * decodeSeconds / rounds;
    state.counters["ratio"] = decodeSeconds > 0 ? pathSeconds / decodeSeconds : 0;
}
BENCHMARK(receiveAndDispatch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

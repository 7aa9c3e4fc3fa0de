// 1 KiB mesh data frames from router A to router B over one Bluetooth link
// (two Bluetooth mesh transports over memory radios of one air, send queues
// without pacing), against the same frames between two routers joined by
// the in-memory link pair, timed in the same run (bench/bound_ratio.h: the
// in-memory pair is the bound). Both run on virtual time with the event
// loop driven until idle, so only the work counts, never a timer.
//
// Each operation sends one window of frames and runs the loop until B has
// them all. Counters besides the ratio: overhead_us_per_frame, the time one
// frame spends more over Bluetooth than over the in-memory pair.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QCoroTask>

#include "bench/bench_main.h"
#include "bench/bound_ratio.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/links/ble/universal_ble_backend.h"

namespace ulvox::ble_mesh_link_bench {

using namespace std::chrono_literals;

constexpr std::size_t kWindow = 8;
constexpr std::size_t kPayload = 1024;

void settleUntil(const std::function<bool()>& done) {
    for (int round = 0; round < 100000 && !done(); ++round) VirtualTimerFactory::settle();
    if (!done()) std::abort();
}

template <typename T>
void runToEnd(QCoro::Task<T> task) {
    auto result = SharedResult<T>::fromTask(std::move(task));
    settleUntil([&] { return result.isFinished(); });
    result.value();
}

struct Device {
    MemoryBleRadio* radio = nullptr;
    std::unique_ptr<UniversalBleBackend> backend;
    std::unique_ptr<MeshRouterBlePort> port;
    std::unique_ptr<BleMeshTransport> transport;
};

struct Setup {
    VirtualTimerFactory timers;
    test::InMemoryMesh mesh{timers};
    MemoryBleAir air{timers};
    Device a;
    Device b;

    Setup() {
        for (const auto* name : {"a", "b", "c", "d"}) {
            mesh.addNode(name);
            runToEnd(mesh.start(name));
        }
        a = device("a");
        b = device("b");
        runToEnd(a.transport->start());
        runToEnd(b.transport->start());
        // The transports connect on their first scans; time passes only here.
        for (int second = 0; second < 60; ++second) {
            if (a.transport->linkCount() == 1 && b.transport->linkCount() == 1) break;
            mesh.advance(1s);
        }
        if (a.transport->linkCount() != 1 || b.transport->linkCount() != 1) std::abort();
        runToEnd(mesh.connect("c", "d", test::MeshLinkSpec::bluetooth()));
    }
    ~Setup() {
        for (auto* device : {&a, &b}) {
            auto disposal = device->transport->dispose();
            settleUntil([&] { return disposal.isFinished(); });
        }
        runToEnd(mesh.disposeAll());
    }

    Device device(const std::string& name) {
        Device made;
        auto radio = air.createRadio(name);
        made.radio = radio.get();
        auto* router = mesh.node(name).router.get();
        made.backend =
            std::make_unique<UniversalBleBackend>(std::move(radio), timers, [router] { return router->now(); });
        made.port = std::make_unique<MeshRouterBlePort>(*router);
        BleMeshTransportOptions options;
        options.onError = [](std::exception_ptr) { std::abort(); };
        options.sendBytesPerSecond = 0;
        made.transport = std::make_unique<BleMeshTransport>(*made.backend, timers, *made.port, std::move(options));
        return made;
    }

    // One window of frames from `from` to `to`, run until all arrived.
    void window(const std::string& from, const std::string& to) {
        auto& recipient = mesh.node(to);
        recipient.delivered.clear();
        MeshSendOptions options;
        PeerProfile profile;
        profile.id = recipient.identity->id();
        profile.name = to;
        profile.identity = recipient.identity->publicKeys();
        options.recipientProfile = profile;
        for (std::size_t i = 0; i < kWindow; ++i) {
            auto sent = SharedResult<void>::fromTask(mesh.node(from).router->send(
                recipient.identity->id(), Bytes(kPayload, static_cast<std::uint8_t>(i)), nullptr, options));
        }
        settleUntil([&] { return recipient.delivered.size() == kWindow; });
    }
};

void BM_BluetoothLinkAgainstInMemoryPair(benchmark::State& state) {
    Setup setup;
    // Routes first, so every measured frame goes straight to its peer.
    setup.window("a", "b");
    setup.window("c", "d");
    bench::runAgainstBound(
        state, [&] { setup.window("a", "b"); }, [&] { setup.window("c", "d"); });
    const double ours = state.counters["ours_us"];
    const double bound = state.counters["bound_us"];
    state.counters["overhead_us_per_frame"] = (ours - bound) / static_cast<double>(kWindow);
    state.counters["bluetooth_us_per_frame"] = ours / static_cast<double>(kWindow);
    state.counters["in_memory_us_per_frame"] = bound / static_cast<double>(kWindow);
}
BENCHMARK(BM_BluetoothLinkAgainstInMemoryPair)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace ulvox::ble_mesh_link_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }

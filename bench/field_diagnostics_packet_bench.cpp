// The Bluetooth packet report while no field test runs, as the Bluetooth
// transport makes it for every fragment (ask the recorder whether it
// records, report only then), against an empty call through the same port
// (bench/bound_ratio.h: the empty call is the bound). The report should
// cost the transport's hot path no more than one call.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bench/bound_ratio.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvoxen_app/diagnostics/field_diagnostics_service.h"
#include "ulvoxen_app/links/ble/ble_mesh_ports.h"

namespace ulvox::field_diagnostics_bench {
namespace {

constexpr int kBatch = 1000;

// Answers every call at once and records nothing.
class EmptyRecorder final : public BleFieldRecorder {
public:
    bool recording() const override { return false; }
    void blePacket(bool, std::size_t) override {}
    void bluetoothDiscovered(const std::string&, bool) override {}
    std::optional<std::int64_t> bluetoothAttempt(const std::string&, bool) override { return std::nullopt; }
    std::optional<std::int64_t> bluetoothIncoming(bool) override { return std::nullopt; }
    void bluetoothHello(std::int64_t, const std::string&, bool) override {}
    bool ownsBluetoothAttempt(std::int64_t) const override { return false; }
    void retireBluetoothAttempt(std::int64_t) override {}
    void retireBluetoothRun() override {}
};

void BM_BlePacketWhileIdle_AgainstEmptyCall(benchmark::State& state) {
    VirtualTimerFactory timers;
    FieldDiagnosticsService service(timers);
    EmptyRecorder empty;
    BleFieldRecorder* recorder = &service;
    BleFieldRecorder* bound = &empty;
    benchmark::DoNotOptimize(recorder);
    benchmark::DoNotOptimize(bound);
    std::size_t bytes = 20;
    const auto ours = [&] {
        if (recorder->recording()) recorder->blePacket(true, bytes);
        benchmark::ClobberMemory();
    };
    const auto empty_call = [&] {
        bound->blePacket(true, bytes);
        benchmark::ClobberMemory();
    };
    bench::runAgainstBound(state, ours, empty_call, kBatch);
    if (service.bleTxBytes() != 0) state.SkipWithError("an idle recorder counted a packet");
}
BENCHMARK(BM_BlePacketWhileIdle_AgainstEmptyCall);

}  // namespace
}  // namespace ulvox::field_diagnostics_bench

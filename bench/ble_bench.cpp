// Bluetooth frames of the largest size (23552 bytes) at packet lengths 20,
// 185 and 512, each against its bound, measured in one run:
// - BM_FragmentAndReassemble: cutting the frame into fragments (each a new
//   buffer, as the send queue takes them) and reassembling them, against a
//   memcpy of the same bytes;
// - BM_ThroughQueueAndRadio: the same frame through a link's BleSendQueue
//   (pacing off) and the in-memory radio into the peer backend's events and
//   a reassembler, against fragmenting and reassembling alone; its
//   per_fragment_us counter is the cost each fragment adds on that road.
// The ratio counter is bound / ours (see bound_ratio.h).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QCoroTask>

#include "bench/bench_main.h"
#include "bench/bound_ratio.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/ble/ble_framing.h"
#include "ulvox_protocol/ble/ble_reassembler.h"
#include "ulvoxen_app/links/ble/ble_send_queue.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/links/ble/universal_ble_backend.h"

namespace {

using ulvox::Bytes;

constexpr std::size_t kBleBenchFrame = ulvox::BleFraming::kMaximumFrameSize;

Bytes bleBenchFrame() {
    Bytes frame(kBleBenchFrame);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return frame;
}

// Cuts one frame and reassembles it; false when it did not come out whole.
class FragmentRoundTrip {
public:
    explicit FragmentRoundTrip(int packetLength)
        : m_packetLength(packetLength), m_reassembler([this] { return m_now; }) {}

    bool run(const Bytes& frame) {
        auto fragments = ulvox::BleFraming::fragment(frame, 7, ++m_sequence, 2, m_packetLength);
        std::optional<ulvox::BleFrame> complete;
        while (auto fragment = fragments.next()) complete = m_reassembler.receive(*fragment, 7u);
        return complete && complete->bytes.size() == frame.size();
    }

private:
    int m_packetLength;
    std::uint32_t m_sequence = 0;
    ulvox::ProtocolTime m_now{std::chrono::hours(1)};
    ulvox::BleReassembler m_reassembler;
};

void BM_FragmentAndReassemble(benchmark::State& state) {
    const auto packetLength = static_cast<int>(state.range(0));
    const Bytes frame = bleBenchFrame();
    Bytes copy(frame.size());
    FragmentRoundTrip roundTrip(packetLength);
    bool intact = true;
    ulvox::bench::runAgainstBound(
        state, [&] { intact = roundTrip.run(frame) && intact; },
        [&] {
            std::memcpy(copy.data(), frame.data(), frame.size());
            benchmark::ClobberMemory();
        });
    if (!intact) state.SkipWithError("a frame did not come out whole");
    state.counters["fragments"] = static_cast<double>(ulvox::BleFraming::fragmentCount(kBleBenchFrame, packetLength));
}
BENCHMARK(BM_FragmentAndReassemble)->Arg(20)->Arg(185)->Arg(512);

// Two backends on one air: A connected to B, B's backend reassembling what
// arrives.
class QueueRoad {
public:
    explicit QueueRoad(int packetLength) : m_air(m_timers), m_clock(ulvox::makeProtocolClock(m_timers)) {
        auto radioA = m_air.createRadio("AA:00:00:00:00:01");
        auto radioB = m_air.createRadio("BB:00:00:00:00:02");
        m_air.setMtu("AA:00:00:00:00:01", "BB:00:00:00:00:02", packetLength + 3);
        const auto now = [this] { return m_clock.now(); };
        m_a = std::make_unique<ulvox::UniversalBleBackend>(std::move(radioA), m_timers, now);
        m_b = std::make_unique<ulvox::UniversalBleBackend>(std::move(radioB), m_timers, now);
        m_a->capabilities();
        m_b->capabilities();
        m_reassembler.emplace(now);
        QObject::connect(&m_b->events(), &ulvox::BleEventStream::received, [this](const ulvox::BleEvent& event) {
            if (event.type() != ulvox::BleEventType::data) return;
            if (auto frame = m_reassembler->receive(event.data(), 7u)) m_received = frame->bytes.size();
        });
        m_ready = run(m_b->startPeripheral()) && run(m_a->connect("BB:00:00:00:00:02"));

        ulvox::BleSendQueueHooks hooks;
        hooks.packetLength = [this] { return m_a->maximumPacketLength("BB:00:00:00:00:02", ulvox::BleRole::central); };
        hooks.write = [this](Bytes fragment) {
            return m_a->send("BB:00:00:00:00:02", ulvox::BleRole::central, std::move(fragment));
        };
        hooks.openingNonce = [] { return 7u; };
        hooks.now = now;
        m_queue = std::make_unique<ulvox::BleSendQueue>(m_timers, std::move(hooks), 0);
    }

    ~QueueRoad() {
        m_queue.reset();
        m_a.reset();
        m_b.reset();
    }

    bool ready() const { return m_ready; }

    // Sends one frame and runs the event loop until the peer has it whole.
    bool run(const Bytes& frame) {
        m_received.reset();
        auto sent = m_queue->send(frame, sendOptions());
        while (!m_received && !sent.isFailed()) QCoreApplication::processEvents();
        return m_received == frame.size();
    }

private:
    ulvox::BleSendOptions sendOptions() {
        ulvox::BleSendOptions options;
        options.id = std::to_string(++m_frames);
        return options;
    }

    bool run(QCoro::Task<void> task) {
        auto result = ulvox::SharedResult<void>::fromTask(std::move(task));
        while (!result.isFinished()) QCoreApplication::processEvents();
        return !result.isFailed();
    }

    ulvox::VirtualTimerFactory m_timers;
    ulvox::MemoryBleAir m_air;
    ulvox::ProtocolClock m_clock;
    std::unique_ptr<ulvox::UniversalBleBackend> m_a;
    std::unique_ptr<ulvox::UniversalBleBackend> m_b;
    std::optional<ulvox::BleReassembler> m_reassembler;
    std::unique_ptr<ulvox::BleSendQueue> m_queue;
    std::optional<std::size_t> m_received;
    std::uint64_t m_frames = 0;
    bool m_ready = false;
};

void BM_ThroughQueueAndRadio(benchmark::State& state) {
    const auto packetLength = static_cast<int>(state.range(0));
    const Bytes frame = bleBenchFrame();
    QueueRoad road(packetLength);
    if (!road.ready()) {
        state.SkipWithError("the devices did not connect");
        return;
    }
    FragmentRoundTrip roundTrip(packetLength);
    bool intact = true;
    ulvox::bench::runAgainstBound(
        state, [&] { intact = road.run(frame) && intact; }, [&] { intact = roundTrip.run(frame) && intact; });
    if (!intact) state.SkipWithError("a frame did not come out whole");
    const auto fragments = static_cast<double>(ulvox::BleFraming::fragmentCount(kBleBenchFrame, packetLength));
    state.counters["fragments"] = fragments;
    state.counters["per_fragment_us"] = (state.counters["ours_us"] - state.counters["bound_us"]) / fragments;
}
BENCHMARK(BM_ThroughQueueAndRadio)->Arg(20)->Arg(185)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }

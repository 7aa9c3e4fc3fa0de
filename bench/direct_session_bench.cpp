// Two real transport services of the test bed joined by a direct session
// over loopback WebSocket, each path against its bound in the same run
// (bench/bound_ratio.h):
//
// - a committed-channel text round trip (the envelope out, its receipt
//   back) between the two services, against a raw QWebSocket echo of the
//   same bytes;
// - a 32 KiB private envelope one way over the direct session until the
//   receiving service's message receiver has it, against sealing alone:
//   raw ChaCha20-Poly1305 sealing and opening of the same bytes, the
//   session's own cipher, which "ratio" divides by. Raw loopback TCP
//   carrying the same bytes is timed in the same rounds as a second bound
//   ("tcp_us", "tcp_ratio"), and both bounds together ("sealed_tcp_ratio"):
//   no path over a socket can beat sealing plus the socket. The same
//   ratios of this thread's processor time ("cpu_ratio", "tcp_cpu_ratio")
//   hold still on a loaded machine, where the wall times wait for a core;
//   "loop_wakes_per_envelope" counts the turns of the event loop ours takes
//   (each wake from a wait for events), "syscalls_per_envelope" the system
//   calls this thread makes for it (where the kernel lets the process count
//   them: its tracepoint of system call entries);
// - the routing path of one received frame: a committed packet handed to
//   the receiving session's channel (the receipt written back, the packet
//   form read, the admission checks, the dispatcher, the message receiver),
//   against handing the decoded map straight to the dispatcher. The
//   difference is the per-frame overhead of the route.
//
// Each path runs with the two devices within radio range of each other
// (the bed joins them over Bluetooth too: the stalls counted there are
// waits for the Bluetooth link's paced writes) and out of it, where the
// direct session is their only link.
//
// Everything runs on the one event loop of this thread, as in the app.
#include <benchmark/benchmark.h>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include "bench/bound_ratio.h"
#include "shell/process_heap.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/testing/bed/direct_connection.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"

namespace {

using namespace ulvox;
using namespace std::chrono_literals;

constexpr std::size_t kRecord = 32768;

// The system calls this thread enters while counting, through the kernel's
// tracepoint of system call entries; unavailable (negative) where the
// process may not open it.
class ThreadSyscalls {
public:
    ThreadSyscalls() {
        std::ifstream idFile("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
        std::uint64_t id = 0;
        if (!(idFile >> id)) return;
        perf_event_attr attr{};
        attr.size = sizeof(attr);
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.config = id;
        attr.disabled = 1;
        m_fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    ~ThreadSyscalls() {
        if (m_fd >= 0) ::close(m_fd);
    }
    ThreadSyscalls(const ThreadSyscalls&) = delete;
    ThreadSyscalls& operator=(const ThreadSyscalls&) = delete;
    void start() {
        if (m_fd >= 0) ::ioctl(m_fd, PERF_EVENT_IOC_ENABLE, 0);
    }
    void stop() {
        if (m_fd >= 0) ::ioctl(m_fd, PERF_EVENT_IOC_DISABLE, 0);
    }
    // Entries counted so far, each stop's own call among them.
    double count() const {
        std::uint64_t value = 0;
        if (m_fd < 0 || ::read(m_fd, &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) return -1;
        return static_cast<double>(value);
    }

private:
    int m_fd = -1;
};

class NoRows final : public ConnectionRowStore {
public:
    QCoro::Task<void> saveConnection(std::string, std::string, std::string) override { co_return; }
    QCoro::Task<void> updateConnection(std::string, std::string, std::string) override { co_return; }
    QCoro::Task<void> removeConnection(std::string) override { co_return; }
};

template <typename Condition>
bool spinUntil(Condition condition) {
    for (int round = 0; round < 10'000'000 && !condition(); ++round) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return condition();
}

// Two services, A and B, joined by a direct session; B counts what its
// message receiver took.
struct DirectPair {
    explicit DirectPair(bool inRadioRange) {
        bed.extendDevice = [this](TestbedDevice& device, transport::TransportDependencies& dependencies) {
            auto service = std::make_shared<ConnectionService>(device.services(), std::make_shared<NoRows>());
            connections[device.name()] = service;
            dependencies.connections = [service] { return service; };
        };
        bed.addDevices({"A", "B"});
        // Within radio range the bed joins them over Bluetooth as well, as
        // two phones on one table are; out of it the direct session is
        // their only link.
        if (!inRadioRange) bed.setInRange("A", "B", false);
        for (TestbedDevice* device : bed.devices()) {
            device->transport().applicationDispatch().features.receiveMessage =
                [this](std::string, ValueMap, std::function<void()>) -> QCoro::Task<void> {
                ++received;
                co_return;
            };
            bed.start(*device);
        }
        joined = connectDirectly(bed, bed.device("A"), bed.device("B"), [this] {
            return endpoint("A", "B").starts_with("lan:") && endpoint("B", "A").starts_with("lan:");
        });
    }

    std::string id(const char* name) { return bed.device(name).identity().id(); }

    // Waits for delivery: the loop sleeps until real work wakes it (a
    // socket, a queued call) and the condition is checked after each wake,
    // so it holds as soon as the receive callback has counted. A bed timer
    // that is due now fires at once, as a zero-delay timer would in the app.
    // Virtual time moves on (1 ms, counted in `stalls`) only when the loop
    // stayed idle for 5 ms of real time, which a healthy path never needs.
    void pump(const std::function<bool()>& condition) {
        QTimer guard;
        guard.setSingleShot(true);
        bool stalled = false;
        QObject::connect(&guard, &QTimer::timeout, [&stalled] { stalled = true; });
        guard.start(5);
        while (!condition()) {
            if (const auto due = bed.timers().nextDue(); due && *due <= 0ms) {
                bed.timers().advance(0ms);
                continue;
            }
            if (stalled) {
                stalled = false;
                ++stalls;
                // A stall with a bed timer due soon waits for virtual time;
                // one without is real time the loop spent idle (a worker, a
                // socket, or the machine's other load).
                const auto due = bed.timers().nextDue();
                if (due && *due <= 1000ms) ++timerStalls;
                bed.advance(1ms, 1ms);
                guard.start(5);
                continue;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    std::string endpoint(const char* on, const char* peer) {
        return connections[on]->getEndpointId(id(peer)).value_or("");
    }

    // One envelope from A to B; with a receipt, until the receipt is back,
    // else until B's receiver has it.
    void send(const std::string& text, bool receipt) {
        transport::EnvelopeSendOptions options;
        options.waitForReceipt = receipt;
        const std::size_t target = received + 1;
        auto sending = SharedResult<void>::fromTask(bed.device("A").transport().sendEnvelope(id("B"), text, options));
        pump([&] { return sending.isFinished() && received >= target; });
        if (sending.isFailed()) sending.value();
    }

    TransportTestbed bed;
    std::map<std::string, std::shared_ptr<ConnectionService>> connections;
    std::size_t received = 0;
    // Times a wait needed virtual time to move, and those of them with a bed
    // timer due within a second.
    std::size_t stalls = 0;
    std::size_t timerStalls = 0;
    bool joined = false;
};

std::string envelopeText(std::size_t payloadBytes) {
    return toJsonText(Value(ValueMap{{"type", std::string("text")}, {"text", std::string(payloadBytes, 'x')}}));
}

// A raw WebSocket echo over loopback: the client's message comes back whole.
struct RawEcho {
    RawEcho() : server(QStringLiteral("echo"), QWebSocketServer::NonSecureMode) {
        server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            QWebSocket* socket = server.nextPendingConnection();
            QObject::connect(socket, &QWebSocket::binaryMessageReceived,
                             [socket](const QByteArray& message) { socket->sendBinaryMessage(message); });
        });
        QObject::connect(&client, &QWebSocket::binaryMessageReceived, [this](const QByteArray&) { ++echoed; });
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort())));
        spinUntil([this] { return client.state() == QAbstractSocket::ConnectedState; });
    }
    void roundTrip(const QByteArray& message) {
        const std::size_t target = echoed + 1;
        client.sendBinaryMessage(message);
        spinUntil([&] { return echoed >= target; });
    }
    QWebSocketServer server;
    QWebSocket client;
    std::size_t echoed = 0;
};

// Raw TCP: a record written on one socket and read whole on the other.
struct RawRecord {
    explicit RawRecord(std::size_t size) : buffer(size) {
        server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
        client.connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
        spinUntil([&] { return server.hasPendingConnections(); });
        accepted = server.nextPendingConnection();
        QObject::connect(accepted, &QIODevice::readyRead, [this] {
            while (accepted->bytesAvailable() > 0) {
                filled += static_cast<std::size_t>(
                    accepted->read(buffer.data() + filled, static_cast<qint64>(buffer.size() - filled)));
                if (filled == buffer.size()) {
                    filled = 0;
                    ++delivered;
                }
            }
        });
    }
    void sendOnce(const QByteArray& record) {
        const std::size_t target = delivered + 1;
        client.write(record);
        spinUntil([&] { return delivered >= target; });
    }
    QTcpServer server;
    QTcpSocket client;
    QTcpSocket* accepted = nullptr;
    std::vector<char> buffer;
    std::size_t filled = 0;
    std::size_t delivered = 0;
};

// The cryptographic work of carrying a record: sealing and opening it with
// the session's cipher, into buffers kept from one record to the next.
struct RawSealing {
    explicit RawSealing(const QByteArray& record)
        : key(crypto::randomBytes(crypto::kKeySize)),
          plain(reinterpret_cast<const std::uint8_t*>(record.data()),
                reinterpret_cast<const std::uint8_t*>(record.data()) + record.size()),
          sealed(plain.size() + crypto::kTagSize),
          opened(plain.size()),
          nonce(crypto::kNonceSize, 0) {}
    void sealAndOpen() {
        for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        ++counter;
        crypto::chachaEncryptInto(sealed, key, nonce, plain, {});
        crypto::chachaDecryptInto(opened, key, nonce, sealed, {});
        benchmark::DoNotOptimize(opened.data());
    }
    Bytes key;
    Bytes plain;
    Bytes sealed;
    Bytes opened;
    Bytes nonce;
    std::uint64_t counter = 0;
};

QByteArray sameBytes(const std::string& text) {
    const Bytes frame = transport::TransportEnvelopeSender::encodeApplication(text);
    return QByteArray(reinterpret_cast<const char*>(frame.data()), static_cast<qsizetype>(frame.size()));
}

void BM_TextRoundTrip(benchmark::State& state) {
    DirectPair pair(state.range(0) != 0);
    if (!pair.joined) {
        state.SkipWithError("the direct session did not connect");
        return;
    }
    RawEcho echo;
    const std::string text = envelopeText(64);
    const QByteArray bytes = sameBytes(text);
    bench::runAgainstBound(
        state, [&] { pair.send(text, true); }, [&] { echo.roundTrip(bytes); });
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["stalls"] = static_cast<double>(pair.stalls);
    state.counters["timer_stalls"] = static_cast<double>(pair.timerStalls);
}
BENCHMARK(BM_TextRoundTrip)
    ->ArgName("in_radio_range")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

void BM_PrivateEnvelope32KiB(benchmark::State& state) {
    DirectPair pair(state.range(0) != 0);
    if (!pair.joined) {
        state.SkipWithError("the direct session did not connect");
        return;
    }
    const std::string text = envelopeText(kRecord - 32);
    const QByteArray bytes = sameBytes(text);
    RawRecord raw(static_cast<std::size_t>(bytes.size()));
    RawSealing sealing(bytes);
    // Ours and both bounds once per iteration, each in turn first, so all
    // three see the same load of the machine.
    using Clock = std::chrono::steady_clock;
    // The processor time of this thread too, which runs both devices: on a
    // loaded machine the wall time also holds every wait for a processor.
    const auto threadCpu = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    std::array<Clock::duration, 3> totals{};
    std::array<std::chrono::nanoseconds, 3> cpu{};
    // The turns of the event loop ours takes: each wake from a wait for
    // events (a socket, a posted call, a timer).
    std::size_t wakes = 0;
    bool counting = false;
    const QMetaObject::Connection awake = QObject::connect(
        QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, [&] { wakes += counting ? 1 : 0; });
    const std::array<std::function<void()>, 3> sides{
        [&] { pair.send(text, false); }, [&] { sealing.sealAndOpen(); }, [&] { raw.sendOnce(bytes); }};
    ThreadSyscalls syscalls;
    std::size_t round = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < sides.size(); ++i) {
            const std::size_t side = (round + i) % sides.size();
            const auto cpuStart = threadCpu();
            const auto start = Clock::now();
            counting = side == 0;
            if (counting) syscalls.start();
            sides[side]();
            if (counting) syscalls.stop();
            counting = false;
            totals[side] += Clock::now() - start;
            cpu[side] += threadCpu() - cpuStart;
        }
        ++round;
    }
    QObject::disconnect(awake);
    const auto micros = [&](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(state.iterations());
    };
    const double ours = micros(totals[0]);
    const double sealed = micros(totals[1]);
    const double tcp = micros(totals[2]);
    state.counters["ours_us"] = ours;
    state.counters["bound_us"] = sealed;
    state.counters["ratio"] = ours > 0 ? sealed / ours : 0.0;
    state.counters["tcp_us"] = tcp;
    state.counters["tcp_ratio"] = ours > 0 ? tcp / ours : 0.0;
    state.counters["sealed_tcp_ratio"] = ours > 0 ? (sealed + tcp) / ours : 0.0;
    const auto cpuMicros = [&](std::chrono::nanoseconds total) {
        return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(state.iterations());
    };
    state.counters["ours_cpu_us"] = cpuMicros(cpu[0]);
    state.counters["cpu_ratio"] = cpu[0].count() > 0 ? cpuMicros(cpu[1]) / cpuMicros(cpu[0]) : 0.0;
    state.counters["tcp_cpu_ratio"] = cpu[0].count() > 0 ? cpuMicros(cpu[2]) / cpuMicros(cpu[0]) : 0.0;
    state.counters["loop_wakes_per_envelope"] =
        static_cast<double>(wakes) / static_cast<double>(state.iterations());
    if (const double entered = syscalls.count(); entered >= 0) {
        // Less the stop's own call in each.
        state.counters["syscalls_per_envelope"] = entered / static_cast<double>(state.iterations()) - 1.0;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes.size());
    state.counters["stalls"] = static_cast<double>(pair.stalls);
    state.counters["timer_stalls"] = static_cast<double>(pair.timerStalls);
}
BENCHMARK(BM_PrivateEnvelope32KiB)
    ->ArgName("in_radio_range")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1000);

void BM_RoutingPerFrame(benchmark::State& state) {
    DirectPair pair(state.range(0) != 0);
    if (!pair.joined) {
        state.SkipWithError("the direct session did not connect");
        return;
    }
    transport::TransportService& b = pair.bed.device("B").transport();
    CommittedChannel* channel = b.directSessions().channel(pair.endpoint("B", "A"));
    const std::string text = envelopeText(64);
    const Bytes frame = transport::TransportEnvelopeSender::encodeApplication(text);
    const ValueMap map = parseJson(text).asMap();
    // Committed packets as A's channel writes them, made ahead.
    std::vector<Bytes> packets;
    CommittedChannel writer(
        pair.bed.timers(), [](Bytes) -> QCoro::Task<void> { co_return; },
        [&packets](Bytes packet) -> QCoro::Task<void> {
            packets.push_back(std::move(packet));
            co_return;
        });
    constexpr int kFrames = 12000;
    for (int i = 0; i < kFrames; ++i) {
        [[maybe_unused]] auto writing = SharedResult<void>::fromTask(writer.send(frame, false));
    }
    pair.pump([&] { return packets.size() >= kFrames; });
    std::size_t next = 0;
    const std::string peer = pair.id("A");
    bench::runAgainstBound(
        state,
        [&] {
            const std::size_t target = pair.received + 1;
            [[maybe_unused]] auto receiving = SharedResult<void>::fromTask(channel->receive(packets[next++ % kFrames]));
            pair.pump([&] { return pair.received >= target; });
        },
        [&] {
            const std::size_t target = pair.received + 1;
            [[maybe_unused]] auto receiving =
                SharedResult<void>::fromTask(b.applicationDispatch().receiveApplicationData(peer, map));
            pair.pump([&] { return pair.received >= target; });
        });
    const auto ours = state.counters.find("ours_us");
    const auto bound = state.counters.find("bound_us");
    if (ours != state.counters.end() && bound != state.counters.end()) {
        state.counters["overhead_us"] = ours->second.value - bound->second.value;
    }
    state.counters["stalls"] = static_cast<double>(pair.stalls);
    state.counters["timer_stalls"] = static_cast<double>(pair.timerStalls);
}
BENCHMARK(BM_RoutingPerFrame)->ArgName("in_radio_range")->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(10000);

}  // namespace

int main(int argc, char** argv) {
    // The application keeps its heap from the start; without this, glibc
    // trims and regrows it around every 32 KiB envelope, which the process
    // never does.
    ulvox::configureProcessHeap();
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

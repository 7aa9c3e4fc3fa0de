// The LAN host and LAN sessions over loopback, each against raw loopback TCP
// carrying the same bytes, measured in one run (bench/bound_ratio.h):
//
// - a 64 MiB streamed download from a LanHost (a content stream of 64 KiB
//   chunks pulled as the socket drains) to a plain TCP client, against a
//   raw TCP server that writes the same 64 MiB with the same high-water
//   mark;
// - one 32 KiB and one 200 B record from one LAN session to the other
//   (WebSocket frames, Noise cipher, the session's scheduler and write
//   chain), against writing and reading the same size on a raw TCP
//   connection, and against the same record over an in-memory link, so the
//   socket's share shows;
// - a 64 MiB stream of 32 KiB records from one LAN session to the other,
//   paced by what the reader has taken, against the same writes over raw
//   TCP with the same window.
// Each session row also times the records' own sealing and opening alone,
// in turns with ours and raw TCP: no sealed record can beat raw TCP plus
// that work (the ceiling each row prints beside its ratio).
//
// Everything runs on the one event loop of this thread, as in the app.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QCoroTask>

#include "bench/bound_ratio.h"
#include "bench/loop_await.h"
#include "shell/process_heap.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/noise_xx.h"
#include "ulvox_protocol/session/session_content.h"
#include "ulvox_transport/lan/lan_host.h"
#include "ulvox_transport/lan/lan_stream_response.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/link/in_memory_frame_link.h"

namespace {

using namespace ulvox;
using bench::spinUntil;

constexpr std::int64_t kDownloadBytes = std::int64_t{64} << 20;
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kRecord = 32768;

// The LAN host's frame gates outlive their transports until the connections
// they relay have finished closing, and read the host's timer factory until
// then: it lives as long as the process, as the application's does.
VirtualTimerFactory& benchTimers() {
    static auto* timers = new VirtualTimerFactory;
    return *timers;
}


// The same 64 KiB chunk, again and again, up to the declared length.
class RepeatedChunks final : public LanByteStream {
public:
    explicit RepeatedChunks(std::shared_ptr<const Bytes> chunk) : m_chunk(std::move(chunk)) {}
    QCoro::Task<std::optional<Bytes>> next() override {
        if (m_sent >= kDownloadBytes) co_return std::nullopt;
        m_sent += static_cast<std::int64_t>(m_chunk->size());
        co_return *m_chunk;
    }

private:
    std::shared_ptr<const Bytes> m_chunk;
    std::int64_t m_sent = 0;
};

// Reads a whole response (head and 64 MiB) off a fresh connection.
std::int64_t downloadOnce(std::uint16_t port, const char* request) {
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), port);
    std::int64_t received = 0;
    char buffer[1 << 16];
    QObject::connect(&client, &QTcpSocket::connected, [&] { client.write(request); });
    QObject::connect(&client, &QIODevice::readyRead, [&] {
        while (client.bytesAvailable() > 0) received += client.read(buffer, sizeof(buffer));
    });
    spinUntil([&] { return received >= kDownloadBytes; });
    return received;
}

// A raw server that writes the same bytes with the same high-water mark.
class RawDownloadServer {
public:
    explicit RawDownloadServer(std::shared_ptr<const Bytes> chunk) : m_chunk(std::move(chunk)) {
        m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            auto* socket = m_server.nextPendingConnection();
            auto sent = std::make_shared<std::int64_t>(0);
            auto pump = [this, socket, sent] {
                while (*sent < kDownloadBytes && socket->bytesToWrite() <= LanStreamResponse::kHighWater) {
                    socket->write(reinterpret_cast<const char*>(m_chunk->data()), static_cast<qint64>(m_chunk->size()));
                    *sent += static_cast<std::int64_t>(m_chunk->size());
                }
                if (*sent >= kDownloadBytes && socket->bytesToWrite() == 0) socket->disconnectFromHost();
            };
            QObject::connect(socket, &QIODevice::bytesWritten, pump);
            QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
            // The raw server answers once the request has arrived, as the host does.
            QObject::connect(socket, &QIODevice::readyRead, [socket, pump] {
                socket->readAll();
                pump();
            });
        });
    }
    std::uint16_t port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
    std::shared_ptr<const Bytes> m_chunk;
};

void BM_LanDownload(benchmark::State& state) {
    VirtualTimerFactory timers;
    auto chunk = std::make_shared<const Bytes>(crypto::randomBytes(kChunk));
    LanHostOptions options;
    options.interfaceAddresses = []() -> QCoro::Task<std::vector<std::string>> { co_return std::vector<std::string>{}; };
    options.streamContent = [chunk](QUrl) -> QCoro::Task<std::optional<LanStreamContent>> {
        co_return LanStreamContent(kDownloadBytes, [chunk] { return std::make_unique<RepeatedChunks>(chunk); });
    };
    auto host = bench::awaitTask(LanHost::start(timers, std::move(options)));
    RawDownloadServer raw(chunk);
    bench::runAgainstBound(
        state, [&] { benchmark::DoNotOptimize(downloadOnce(host->port(), "GET /app.apk HTTP/1.1\r\n\r\n")); },
        [&] { benchmark::DoNotOptimize(downloadOnce(raw.port(), "GET /app.apk HTTP/1.1\r\n\r\n")); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kDownloadBytes * 2);
    auto closing = host->close();
    spinUntil([&] { return closing.isFinished(); });
}
BENCHMARK(BM_LanDownload)->Unit(benchmark::kMillisecond)->Iterations(6);

struct BenchDevice {
    explicit BenchDevice(const char* name)
        : identity(std::make_shared<const MeshIdentity>(MeshIdentity::create())),
          alias(std::make_shared<const MeshIdentity>(MeshIdentity::create())) {
        privateProfile = PeerProfile{.id = identity->id(), .name = name, .identity = identity->publicKeys()};
        publicProfile = PeerProfile{.id = alias->id(), .name = name, .identity = alias->publicKeys()};
    }
    std::unique_ptr<LanTransport> transport(TimerFactory& timers) const {
        LanTransportOptions options;
        options.interfaceAddresses = []() -> QCoro::Task<std::vector<std::string>> { co_return std::vector<std::string>{}; };
        options.tuneSession = [](SecureSessionOptions& session) { session.keepAlive = false; };
        return std::make_unique<LanTransport>(
            timers, [] { return true; }, identity, [] { return false; }, [this] { return privateProfile; },
            [this] { return alias; }, [this] { return publicProfile; }, std::move(options));
    }
    std::shared_ptr<const MeshIdentity> identity;
    std::shared_ptr<const MeshIdentity> alias;
    PeerProfile privateProfile;
    PeerProfile publicProfile;
};

// Two LAN transports on loopback with one consented session between them:
// Alice's outgoing session (the WebSocket client) and Bob's incoming one
// (the session Bob's host accepted), as two devices on a LAN hold them.
struct LanSessionPair {
    LanSessionPair() : aliceDevice("Alice"), bobDevice("Bob") {
        alice = aliceDevice.transport(benchTimers());
        bob = bobDevice.transport(benchTimers());
        QObject::connect(bob.get(), &LanTransport::sessionOpened,
                         [this](QPointer<SecureSession> session) { incoming = session; });
        bench::awaitTask(bob->host());
        outgoing = bench::awaitTask(alice->connect("127.0.0.1:" + std::to_string(*bob->port())));
        spinUntil([&] { return outgoing && outgoing->readyCode() && incoming && incoming->readyCode(); });
        [[maybe_unused]] auto a = outgoing->consent();
        [[maybe_unused]] auto b = incoming->consent();
        connected = spinUntil([&] {
            return outgoing->state() == SessionState::connected && incoming->state() == SessionState::connected;
        });
    }
    ~LanSessionPair() {
        bench::awaitTask([](LanTransport* first, LanTransport* second) -> QCoro::Task<int> {
            co_await first->dispose();
            co_await second->dispose();
            co_return 0;
        }(alice.get(), bob.get()));
    }
    BenchDevice aliceDevice;
    BenchDevice bobDevice;
    std::unique_ptr<LanTransport> alice;
    std::unique_ptr<LanTransport> bob;
    QPointer<SecureSession> outgoing;
    QPointer<SecureSession> incoming;
    bool connected = false;
};

// A record one way over a connected pair, run until delivered.
struct RecordPair {
    SecureSession* sender = nullptr;
    std::size_t delivered = 0;
    void attach(SecureSession& receiver) {
        QObject::connect(&receiver, &SecureSession::packetReceived, [this](const Bytes&) { ++delivered; });
    }
    // Kept out of line, as are the other sides', so a profile tells them apart.
    [[gnu::noinline]] void sendOnce(const Bytes& record) {
        const auto target = delivered + 1;
        [[maybe_unused]] auto sending = sender->send(record);
        spinUntil([&] { return delivered >= target; });
    }
    // `count` records, at most `window` of them sent and not yet delivered:
    // a stream paced by its reader, as the raw stream is.
    [[gnu::noinline]] void stream(const Bytes& record, std::size_t count, std::size_t window) {
        const auto target = delivered + count;
        std::size_t sent = delivered;
        const auto pump = [&] {
            while (sent < target && sent - delivered < window) {
                ++sent;
                [[maybe_unused]] auto sending = sender->send(record);
            }
        };
        pump();
        while (delivered < target) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            pump();
        }
    }
};

// Raw TCP: records written on one socket and read whole on the other.
struct RawRecordPair {
    explicit RawRecordPair(std::size_t size) : buffer(size) {
        server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
        client.connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
        spinUntil([&] { return server.hasPendingConnections() || accepted; });
        accepted = server.nextPendingConnection();
        QObject::connect(accepted, &QIODevice::readyRead, [this] {
            while (accepted->bytesAvailable() > 0) {
                const auto got =
                    accepted->read(buffer.data() + filled, static_cast<qint64>(buffer.size() - filled));
                filled += static_cast<std::size_t>(got);
                if (filled == buffer.size()) {
                    filled = 0;
                    ++delivered;
                }
            }
        });
    }
    [[gnu::noinline]] void sendOnce(const Bytes& record) {
        const auto target = delivered + 1;
        client.write(reinterpret_cast<const char*>(record.data()), static_cast<qint64>(record.size()));
        spinUntil([&] { return delivered >= target; });
    }
    // The same bytes as RecordPair::stream, in the same writes and window.
    [[gnu::noinline]] void stream(const Bytes& record, std::size_t count, std::size_t window) {
        const auto target = delivered + count;
        std::size_t sent = delivered;
        const auto pump = [&] {
            while (sent < target && sent - delivered < window) {
                ++sent;
                client.write(reinterpret_cast<const char*>(record.data()), static_cast<qint64>(record.size()));
            }
        };
        pump();
        while (delivered < target) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            pump();
        }
    }
    QTcpServer server;
    QTcpSocket client;
    QTcpSocket* accepted = nullptr;
    std::vector<char> buffer;
    std::size_t filled = 0;
    std::size_t delivered = 0;
};

// A LAN record's own cipher work alone, as its session does it: the data
// packed into its record, sealed by one cipher, opened by its peer's and
// taken out of the opened record.
struct RecordSealing {
    explicit RecordSealing(std::size_t size)
        : key(crypto::randomBytes(32)), sender(SecretBytes(key)), receiver(SecretBytes(key)) {}
    [[gnu::noinline]] void sealAndOpen(const Bytes& data) {
        const std::size_t packed = SessionData::packedSize(data.size());
        sealed.clear();
        sealed.reserve(packed + crypto::kTagSize);
        SessionData::appendPacked(sealed, data);
        sealed.resize(packed + crypto::kTagSize);
        sender.encryptInPlace(sealed);
        receiver.decryptInto(opened, sealed);
        const auto view = SessionData::viewPacked(opened);
        received.assign(view->begin(), view->end());
        benchmark::DoNotOptimize(received.data());
    }
    Bytes key;
    NoiseCipher sender;
    NoiseCipher receiver;
    Bytes sealed;
    Bytes opened;
    Bytes received;
};

// Ours, the row's bound (raw TCP, the same bytes) and the cipher work of the
// same records alone, each once per iteration in turns, so all three see the
// same load of the machine. The ceiling, raw TCP plus the cipher alone, is
// the best any sealed record can do: ceiling_ratio is the most the row's
// ratio can reach, of_ceiling how far ours is from that.
template <typename Ours, typename Bound, typename Cipher>
void runAgainstBoundAndCeiling(benchmark::State& state, Ours&& ours, Bound&& bound, Cipher&& cipher,
                               double operationsPerIteration) {
    using Clock = std::chrono::steady_clock;
    std::array<Clock::duration, 3> totals{};
    const auto timed = [&](int arm) {
        const auto start = Clock::now();
        if (arm == 0) ours();
        if (arm == 1) bound();
        if (arm == 2) cipher();
        totals[static_cast<std::size_t>(arm)] += Clock::now() - start;
    };
    int first = 0;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) timed((first + i) % 3);
        first = (first + 1) % 3;
    }
    const double operations = static_cast<double>(state.iterations()) * operationsPerIteration;
    const auto micros = [operations](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() / operations;
    };
    const double oursUs = micros(totals[0]);
    const double boundUs = micros(totals[1]);
    const double cipherUs = micros(totals[2]);
    const double ceilingUs = boundUs + cipherUs;
    state.counters["ours_us"] = oursUs;
    state.counters["bound_us"] = boundUs;
    state.counters["cipher_us"] = cipherUs;
    state.counters["ceiling_us"] = ceilingUs;
    state.counters["ratio"] = oursUs > 0 ? boundUs / oursUs : 0;
    state.counters["ceiling_ratio"] = ceilingUs > 0 ? boundUs / ceilingUs : 0;
    state.counters["of_ceiling"] = oursUs > 0 ? ceilingUs / oursUs : 0;
}

void BM_LanRecord(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    LanSessionPair pair;
    if (!pair.connected) {
        state.SkipWithError("sessions did not connect");
        return;
    }
    RecordPair lan;
    lan.sender = pair.outgoing.data();
    lan.attach(*pair.incoming);
    RawRecordPair raw(size);
    RecordSealing sealing(size);
    const Bytes record = crypto::randomBytes(size);
    // Short records are timed in batches, so that reading the clock does not
    // weigh on them.
    const int batch = size < 4096 ? 16 : 1;
    runAgainstBoundAndCeiling(
        state, [&] { for (int i = 0; i < batch; ++i) lan.sendOnce(record); },
        [&] { for (int i = 0; i < batch; ++i) raw.sendOnce(record); },
        [&] { for (int i = 0; i < batch; ++i) sealing.sealAndOpen(record); }, batch);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * batch * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_LanRecord)->ArgName("bytes")->Arg(32768)->Arg(200)->Unit(benchmark::kMicrosecond);

// 64 MiB in 32 KiB records over a LAN session, at most 1 MiB of them sent
// and not yet delivered, against the same bytes in the same writes over raw
// TCP with the same window. Times are per record. from_host 0: the client
// streams to the host (the host reads through its frame gate); 1: the host
// streams to the client (the gate relays what the host's WebSocket writes).
void BM_LanStream(benchmark::State& state) {
    const bool fromHost = state.range(0) == 1;
    constexpr std::size_t kRecords = static_cast<std::size_t>(kDownloadBytes) / kRecord;
    constexpr std::size_t kWindow = (std::size_t{1} << 20) / kRecord;
    LanSessionPair pair;
    if (!pair.connected) {
        state.SkipWithError("sessions did not connect");
        return;
    }
    RecordPair lan;
    lan.sender = fromHost ? pair.incoming.data() : pair.outgoing.data();
    lan.attach(fromHost ? *pair.outgoing : *pair.incoming);
    RawRecordPair raw(kRecord);
    RecordSealing sealing(kRecord);
    const Bytes record = crypto::randomBytes(kRecord);
    runAgainstBoundAndCeiling(
        state, [&] { lan.stream(record, kRecords, kWindow); }, [&] { raw.stream(record, kRecords, kWindow); },
        [&] { for (std::size_t i = 0; i < kRecords; ++i) sealing.sealAndOpen(record); },
        static_cast<double>(kRecords));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kDownloadBytes);
}
BENCHMARK(BM_LanStream)->ArgName("from_host")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_InMemoryRecord(benchmark::State& state) {
    VirtualTimerFactory timers;
    BenchDevice aliceDevice("Alice");
    BenchDevice bobDevice("Bob");
    auto links = InMemoryFrameLink::createPair();
    auto clock = makeProtocolClock(timers);
    SecureSessionOptions options;
    options.keepAlive = false;
    const auto now = [&clock] { return clock.now(); };
    SecureSession alice(timers, now, *links.first, aliceDevice.identity, true, aliceDevice.privateProfile,
                        aliceDevice.alias, aliceDevice.publicProfile, options);
    SecureSession bob(timers, now, *links.second, bobDevice.identity, false, bobDevice.privateProfile, bobDevice.alias,
                      bobDevice.publicProfile, options);
    [[maybe_unused]] auto aliceStarted = alice.start();
    [[maybe_unused]] auto bobStarted = bob.start();
    VirtualTimerFactory::settle();
    [[maybe_unused]] auto aliceConsent = alice.consent();
    [[maybe_unused]] auto bobConsent = bob.consent();
    VirtualTimerFactory::settle();
    RecordPair memory;
    memory.sender = &alice;
    memory.attach(bob);
    const Bytes record = crypto::randomBytes(kRecord);
    for (auto _ : state) memory.sendOnce(record);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRecord));
}
BENCHMARK(BM_InMemoryRecord)->Unit(benchmark::kMicrosecond);

// The record's ChaCha20-Poly1305 alone: sealed by one cipher, opened by its
// peer, as a LAN record is (the session adds a few bytes of packing).
void BM_RecordCipher(benchmark::State& state) {
    const Bytes key = crypto::randomBytes(32);
    NoiseCipher sender{SecretBytes(key)};
    NoiseCipher receiver{SecretBytes(key)};
    const Bytes record = crypto::randomBytes(static_cast<std::size_t>(state.range(0)));
    Bytes sealed(record.size() + crypto::kTagSize);
    Bytes opened;
    for (auto _ : state) {
        std::copy(record.begin(), record.end(), sealed.begin());
        sender.encryptInPlace(sealed);
        receiver.decryptInto(opened, sealed);
        benchmark::DoNotOptimize(opened.data());
    }
}
BENCHMARK(BM_RecordCipher)->ArgName("bytes")->Arg(32768)->Arg(200)->Unit(benchmark::kMicrosecond);

// The table, then the ratios the closing note quotes.
class LanBenchReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // With repetitions the median stands for the runs; it comes after them.
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            m_counters[run.run_name.str()] = run.counters;
            m_seconds[run.run_name.str()] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }
    void printFigures() const {
        const auto counter = [this](const std::string& name, const char* key) -> double {
            const auto found = find(m_counters, name);
            if (found == m_counters.end() || !found->second.contains(key)) return 0;
            return found->second.at(key).value;
        };
        std::printf("\n");
        if (find(m_counters, "BM_LanDownload") != m_counters.end()) {
            std::printf("64 MiB streamed download, raw loopback TCP / LAN host: %.2f\n",
                        counter("BM_LanDownload", "ratio"));
        }
        const auto row = [&](const char* label, const std::string& name) {
            // Rows left out by a filter print nothing.
            if (find(m_counters, name) == m_counters.end()) return;
            std::printf("%s: ours %.1f us, raw TCP %.1f us, ceiling %.1f us (raw TCP %.1f + sealing and opening "
                        "alone %.1f); raw TCP / ours %.3f, ceiling: raw TCP / ceiling %.3f, ceiling / ours %.3f\n",
                        label, counter(name, "ours_us"), counter(name, "bound_us"), counter(name, "ceiling_us"),
                        counter(name, "bound_us"), counter(name, "cipher_us"), counter(name, "ratio"),
                        counter(name, "ceiling_ratio"), counter(name, "of_ceiling"));
        };
        row("64 MiB stream over a LAN session, per 32 KiB record", "BM_LanStream/from_host:0");
        row("the same from the host to the client", "BM_LanStream/from_host:1");
        row("one 32 KiB LAN record", "BM_LanRecord/bytes:32768");
        row("one 200 B LAN record", "BM_LanRecord/bytes:200");
        const auto memory = find(m_seconds, "BM_InMemoryRecord");
        const double lanUs = counter("BM_LanRecord/bytes:32768", "ours_us");
        if (lanUs > 0 && memory != m_seconds.end()) {
            std::printf("32 KiB record, in-memory session / LAN session: %.2f\n", memory->second * 1e6 / lanUs);
        }
    }

private:
    // The run of that benchmark, whatever its arguments add to its name.
    template <typename Map>
    static typename Map::const_iterator find(const Map& map, const std::string& name) {
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it->first == name || it->first.rfind(name + "/", 0) == 0) return it;
        }
        return map.end();
    }

    std::map<std::string, benchmark::UserCounters> m_counters;
    std::map<std::string, double> m_seconds;
};

}  // namespace

int main(int argc, char** argv) {
    // The application keeps its heap from the start; without this, glibc
    // trims and regrows it around every 32 KiB record, which the process
    // never does.
    ulvox::configureProcessHeap();
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    LanBenchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printFigures();
    benchmark::Shutdown();
    return 0;
}

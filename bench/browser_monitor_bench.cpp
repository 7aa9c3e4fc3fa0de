// One poll of the browser monitor, as the parent page sends it: a fresh
// loopback HTTP connection, the POST of one authenticated frame, the
// runtime's answer (the host's HTTP, the inbox's order checks, the frame's
// MAC both ways, the status reply) and the host closing the connection.
// The bound is a raw TCP server on loopback that reads the same request
// bytes and writes the same answer bytes back on a fresh connection. Both
// sides frame their request the same way (one HMAC-SHA-256 each).
// ratio = bound / ours (1 is at the bound). Everything runs on the one
// event loop of this thread, as in the app.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QCoroTask>

#include "bench/bench_main.h"
#include "bench/bound_ratio.h"
#include "bench/loop_await.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/media/browser_monitor_wire.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/lan/browser_monitor_endpoint.h"
#include "ulvox_transport/lan/browser_monitor_host.h"
#include "ulvox_transport/lan/lan_host.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"
#include "ulvoxen_app/monitor/browser_monitor_runtime.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"

namespace {

using namespace ulvox;
using bench::spinUntil;

// Two separate loopback addresses keep the monitor's host and the raw server apart while both stay
// on the same network path. Linux answers on the whole 127 block without setup.
const char* const kMonitorAddress = "127.0.0.9";
const char* const kRawAddress = "127.0.0.10";

// Stands in for a microphone: permission is granted, recordings hold nothing and the stream is
// never fed, so no audio work leaks into the measured polls.
class Recorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { co_return; }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        co_return std::make_shared<AudioByteStream>();
    }
    QCoro::Task<std::optional<std::string>> stop() override { co_return std::nullopt; }
    QCoro::Task<void> dispose() override { co_return; }
};

// Answers the runtime's questions about the app with a plain yes, so no permission, foreground or
// route check holds up a poll. Only openHost does real work.
class Host final : public BrowserMonitorRuntimeHost {
public:
    explicit Host(TimerFactory& timers) : m_timers(timers) {}
    bool allowed() override { return true; }
    bool foreground() override { return true; }
    bool routeCurrent() override { return true; }
    std::chrono::microseconds now() override { return m_timers.now(); }
    QCoro::Task<bool> prepareNotifications() override { co_return true; }
    QCoro::Task<std::shared_ptr<LanHost>> openHost(std::shared_ptr<const BrowserMonitorHttpEndpoint> endpoint) override {
        const std::vector<LanInterface> listed{{"lo", {kMonitorAddress}}};
        // The interface list is captured by value, so the lister stays valid even if it is called
        // after this coroutine has ended. It offers the monitor address alone.
        std::shared_ptr<LanHost> host = co_await openBrowserMonitorHost(m_timers, endpoint, [listed] { return listed; });
        co_return host;
    }
    // The loopback alias stands for the LAN address here.
    QCoro::Task<std::vector<std::string>> addresses(LanHost& host) override {
        std::vector<std::string> uris;
        for (const auto& bound : host.boundAddresses()) {
            uris.push_back("ws://" + bound + ":" + std::to_string(host.port()) + LanHost::kDefaultPath);
        }
        co_return uris;
    }

private:
    // Held by reference, so the factory must outlive this host; the benchmark declares its timers
    // first, which destroys them last.
    TimerFactory& m_timers;
};

// Frames requests as the parent page does, with its own counter.
class BrowserSide {
public:
    // Keeps a reference to the wire, whose session id and key are read again for each frame. The
    // wire must outlive this object.
    explicit BrowserSide(const BrowserMonitorWire& wire) : m_wire(wire) {}
    Bytes frame(std::uint8_t kind, const Bytes& payload = {}) {
        // Frame layout: three leading bytes, the decoded session id, four 32-bit words, the
        // payload and a 32-byte tag. With an id of n bytes and no payload that makes 3 + n + 16 +
        // 32 = 51 + n bytes, so polls of one session all have the same length.
        Bytes out{1, 1, kind};
        const Bytes id = base64Decode(m_wire.sessionId());
        out.insert(out.end(), id.begin(), id.end());
        m_time += 1;
        // The words are sequence, high and low half of the time, and payload length. Sequence and
        // time both move on by one per frame, so no two frames of one browser are equal; the first
        // carries 1 in both.
        for (const std::uint32_t v : {m_sequence++, static_cast<std::uint32_t>(m_time >> 32),
                                      static_cast<std::uint32_t>(m_time), static_cast<std::uint32_t>(payload.size())}) {
            // Most significant byte first: a payload length of 258 goes out as 0, 0, 1, 2.
            for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
        }
        out.insert(out.end(), payload.begin(), payload.end());
        // The length is given because the label holds two zero bytes; without it the string would
        // stop at the first one, after 26 of its 33 bytes.
        const std::string label("ulvoxen/browser-monitor/v1\0frame\0", 33);
        Bytes input(label.begin(), label.end());
        input.insert(input.end(), out.begin(), out.end());
        // The tag covers the label, the header and the payload. The label goes into the MAC only
        // and is never sent, so the other end has to put the same bytes in front before it checks.
        const Bytes tag = crypto::hmacSha256(m_wire.key(BrowserMonitorDirection::toMonitor), input);
        out.insert(out.end(), tag.begin(), tag.end());
        return out;
    }

private:
    const BrowserMonitorWire& m_wire;
    std::uint32_t m_sequence = 1;
    std::uint64_t m_time = 0;
};

std::string httpPost(const std::string& path, const Bytes& body) {
    // The body is binary and may hold zeros or line breaks, so its end is known from
    // Content-Length alone.
    return "POST " + path + " HTTP/1.1\r\nOrigin: null\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body.begin(), body.end());
}

// One request on a fresh connection, read until the other side closes.
QByteArray roundTrip(const char* address, quint16 port, const std::string& request) {
    QTcpSocket socket;
    QByteArray received;
    bool ended = false;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] { ended = true; });
    socket.connectToHost(QHostAddress(QString::fromLatin1(address)), port);
    // UnconnectedState ends the wait too, since a refused connection never reaches ConnectedState.
    spinUntil([&] {
        return socket.state() == QAbstractSocket::ConnectedState || socket.state() == QAbstractSocket::UnconnectedState;
    });
    socket.write(request.data(), static_cast<qint64>(request.size()));
    // The reply's end is taken from the close, not from its headers, so a server that kept the
    // connection open would leave this waiting.
    spinUntil([&] { return ended || socket.state() == QAbstractSocket::UnconnectedState; });
    // Picks up what arrived but was not yet read. A failed connection returns an empty array,
    // which the benchmark's checks on the monitor's replies turn down.
    received += socket.readAll();
    return received;
}

// Reads a whole request, answers the given bytes and closes.
class RawServer {
public:
    RawServer(std::size_t requestBytes, QByteArray answer) : m_requestBytes(requestBytes), m_answer(std::move(answer)) {
        // Port 0 lets the system choose a free port; port() reads it back.
        m_server.listen(QHostAddress(QString::fromLatin1(kRawAddress)), 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied until
            // it gives null.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // One count per connection, shared with its handler, because a request may arrive
                // in several pieces.
                auto buffered = std::make_shared<std::size_t>(0);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffered] {
                    *buffered += static_cast<std::size_t>(socket->readAll().size());
                    // Bytes are counted, not parsed. A request shorter than m_requestBytes never
                    // gets an answer, so the raw side's requests must be as long as the one
                    // measured beforehand.
                    if (*buffered < m_requestBytes) return;
                    socket->write(m_answer);
                    // Qt closes only after the pending bytes are written, so the answer is not cut
                    // short.
                    socket->disconnectFromHost();
                });
                // Pending sockets are children of the server; without this each iteration would
                // leave one behind until the server goes.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    std::size_t m_requestBytes;
    QByteArray m_answer;
    QTcpServer m_server;
};

void BM_BrowserPollRoundTrip(benchmark::State& state) {
    // Real timers, unlike a virtual clock, because sockets need real time. Everything below that
    // refers to them is destroyed earlier.
    SystemTimerFactory timers;
    QTemporaryDir folder;
    AppServices services;
    PlatformChannels channels;
    // Plays the platform side of the indicators: each call but "release" reports success.
    channels.setNativeHandler(LocalMediaIndicators::kChannel, [](std::string method, Value) -> QCoro::Task<Value> {
        if (method == "release") co_return Value();
        co_return Value(true);
    });
    auto indicators = std::make_shared<LocalMediaIndicators>(channels, true);
    indicators->initialize();
    auto audio = std::make_unique<AudioRecordingService>(
        services, std::make_shared<Recorder>(), fixedAudioDirectory(QDir(folder.path()).filePath(QStringLiteral("audio")).toStdString()),
        timers, [] { return 1; });
    auto sdk = std::make_shared<test::ScriptedSdk>();
    // Puts a candidate line right behind the Opus rtpmap line, inside the audio section. This
    // works only while the test description contains exactly that line.
    sdk->onConnection = [](test::ScriptedConnection& connection) {
        std::string sdp = test::testDescription(true, false);
        const std::string rtpmap = "a=rtpmap:111 opus/48000/2\r\n";
        sdp.insert(sdp.find(rtpmap) + rtpmap.size(), "a=" + test::testCandidate(1, "127.0.0.1") + "\r\n");
        connection.gatheredLocal = sdp;
    };
    auto host = std::make_shared<Host>(timers);
    auto runtime = reserveBrowserMonitor(BrowserMonitorReservation{services, host, *indicators, *audio, sdk, timers,
                                                                   BabyMonitorIndicatorCopy{}, "account-1", false});
    auto opening = runtime->open();
    spinUntil([&] { return opening.isFinished(); });
    if (runtime->stage() != BrowserMonitorStage::invitation) {
        state.SkipWithError("the monitor did not open");
        return;
    }
    // One BrowserSide serves the joining and all polls, since the runtime checks the order of
    // frames: the joining frames take sequences 1 and 2, the sample poll takes 3.
    BrowserSide browser(runtime->wire());
    // Joining hands frames straight to the runtime, without HTTP; only polls go through the host.
    const auto send = [&](const Bytes& body) { return bench::awaitTask(runtime->receiveRequest(body)); };
    std::string answer = test::testDescription(false, false);
    const std::string rtpmap = "a=rtpmap:111 opus/48000/2\r\n";
    answer.insert(answer.find(rtpmap) + rtpmap.size(), "a=" + test::testCandidate(7, "192.168.1.30") + "\r\n");
    // The first frame carries the session id, the second the browser's session description. If the
    // first is refused, the second is never built.
    if (!send(browser.frame(1, base64Decode(runtime->wire().sessionId()))) ||
        !send(browser.frame(3, toBytes(answer)))) {
        state.SkipWithError("the browser did not join");
        return;
    }
    const std::string path = std::string(BrowserMonitorHttpEndpoint::kPathPrefix) + runtime->sessionId();
    const quint16 port = runtime->lanHost()->port();
    // The first poll, for the answer's size.
    const std::string first = httpPost(path, browser.frame(4));
    // This reply is used twice: as the bytes the raw server plays back and as the expected size of
    // each later reply.
    const QByteArray sample = roundTrip(kMonitorAddress, port, first);
    if (!sample.startsWith("HTTP/1.1 200")) {
        state.SkipWithError("the poll was not answered");
        return;
    }
    RawServer raw(first.size(), sample);
    // A wire of its own lets the raw side do the same framing and HMAC without using up sequence
    // numbers the monitor expects.
    const BrowserMonitorWire rawWire("AbCdEfGhIjKlMnOpQrStUv-_");
    BrowserSide rawBrowser(rawWire);
    bool answered = true;
    bench::runAgainstBound(
        state,
        [&] {
            // Framing sits inside the timed part on both sides. Each poll needs a new frame,
            // because a repeated one would carry an old sequence.
            const QByteArray reply = roundTrip(kMonitorAddress, port, httpPost(path, browser.frame(4)));
            // One bad reply keeps the flag false for the rest of the run. Size alone is compared,
            // so an empty reply is caught at little cost.
            answered = answered && reply.size() == sample.size();
        },
        [&] { benchmark::DoNotOptimize(roundTrip(kRawAddress, raw.port(), httpPost(path, rawBrowser.frame(4)))); });
    if (!answered) state.SkipWithError("a poll went unanswered");
    // The runtime closes first, while the host, indicators and audio service it was given still
    // exist; audio closes last.
    bench::awaitVoid(runtime->onClose());
    bench::awaitVoid(services.remove<BrowserMonitorRuntime>());
    bench::awaitVoid(audio->onClose());
}
BENCHMARK(BM_BrowserPollRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }

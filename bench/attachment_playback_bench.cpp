// A 64 MiB stored attachment served by a playback session to a plain
// loopback HTTP client, against reading the same attachment through
// OwnedAttachmentSource in the same run.
//
// Ours: one GET of the session's address over a QTcpSocket on 127.0.0.1,
// read to the end (the session streams the store's records as the client
// reads, at most its high-water mark ahead). Bound: openRead of the same
// OwnedAttachmentSource, chunk by chunk, nothing else: what the session
// has to do at the least.
//
// Both run one right after the other, alternating, on one event loop, and
// print ours_ms, bound_ms and ratio = bound / ours (bench/bound_ratio.h).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QHostAddress>
#include <QTcpSocket>

#include <memory>
#include <string>

#include "bench/app_bench_support.h"
#include "bench/bound_ratio.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvoxen_app/files/attachments/owned_attachment_source.h"
#include "ulvoxen_app/media/playback/attachment_playback.h"
#include "ulvoxen_app/media/playback/attachment_playback_sessions.h"

namespace {

using namespace ulvox;
using namespace ulvox::bench;

constexpr std::size_t kAttachmentBytes = 64u << 20;

class Bench : public AttachmentStoreFixture, public ProgramInstance<Bench> {
    friend ProgramInstance<Bench>;

public:
    std::shared_ptr<const OwnedAttachmentSource> source;
    VirtualTimerFactory timers;
    std::unique_ptr<AttachmentPlaybackSessions> sessions;

    ~Bench() { runOnLoop(sessions->onClose()); }

private:
    Bench() : AttachmentStoreFixture("ulvoxen-playback-bench") {
        const std::string path = runOnLoop(store->store("playback", "clip.mp4", pseudoRandomContent(kAttachmentBytes)));
        // The store outlives the source: both live as long as this bench.
        std::shared_ptr<AttachmentStore> shared(store.get(), [](AttachmentStore*) {});
        source = std::make_shared<OwnedAttachmentSource>(shared, static_cast<std::int64_t>(kAttachmentBytes),
                                                         "clip.mp4", path);
        AttachmentPlaybackSessions::Options options;
        options.timers = &timers;
        options.videoBase = folder + "/tmp";
        sessions = std::make_unique<AttachmentPlaybackSessions>(std::move(options));
    }
};

// Reads the whole answer to one GET; the count of body bytes.
std::int64_t fetch(const QUrl& url) {
    QTcpSocket socket;
    std::int64_t received = 0;
    bool done = false;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll().size(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] { done = true; });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, [&](QAbstractSocket::SocketError) { done = true; });
    const std::string request = "GET " + url.path().toStdString() + " HTTP/1.1\r\nhost: 127.0.0.1:" +
                                std::to_string(url.port()) + "\r\n\r\n";
    QObject::connect(&socket, &QTcpSocket::connected,
                     [&] { socket.write(request.data(), static_cast<qint64>(request.size())); });
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(url.port()));
    if (!spinUntil([&] { return done; })) std::abort();
    return received;
}

void BM_PlaybackSession(benchmark::State& state) {
    auto& bench = Bench::get();
    auto playback = runOnLoop(bench.sessions->open(bench.source, "video/mp4", [] { return true; }));
    const auto served = [&] {
        const auto received = fetch(playback->url());
        // The head is a few hundred bytes; the body is the whole attachment.
        if (received < static_cast<std::int64_t>(kAttachmentBytes)) std::abort();
    };
    const auto read = [&] {
        std::int64_t total = 0;
        OwnedAttachmentSource::ChunkListener listener = [&total](Bytes chunk) -> QCoro::Task<bool> {
            total += static_cast<std::int64_t>(chunk.size());
            co_return true;
        };
        runOnLoop(bench.source->openRead(listener));
        benchmark::DoNotOptimize(total);
    };
    runAgainstBound(state, served, read);
    runOnLoop(playback->close());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kAttachmentBytes) * 2);
}
BENCHMARK(BM_PlaybackSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] { Bench::release(); });
}

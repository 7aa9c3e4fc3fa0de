// A private file from the message service on A to the committed attachment
// on B, between two whole devices of the test bed joined by a direct session
// over loopback WebSocket (out of radio range), every service on the system
// timer factory and the system wall clock, against a raw QWebSocket
// transfer of the same bytes over loopback in the same run
// (bench/bound_ratio.h):
//
// - ours: sendPortableFile on A (the file stored in A's attachment store
//   and hashed, the outgoing message and its outbox record, the first
//   attempt: the offer, B's inventory, the chunks in batches of 4 and waves
//   of 8, each awaiting B's receipt on the session's committed channel, the
//   closing message), until B has assembled and checked the file, stored it
//   in its attachment store and committed its message delivered;
// - bound: seal + LAN bytes + store: the same bytes sealed with
//   ChaCha20-Poly1305 in records of 32 KiB, sent from a QWebSocket client
//   to a QWebSocketServer on 127.0.0.1 one record a message, opened there
//   and written to a file, with one fsync once the last is in. The share of
//   the socket alone is printed as "lan_ms" and "lan_ratio" (the bound
//   earlier runs divided by).
//
// Per file, both devices' fsync and fdatasync calls (all threads), each
// device's share of them made on its storage worker, each device's history
// commits (transactions that wrote), and B's transactions that stored chunks.
//
// 32 MiB is the largest file the in-memory road takes. A 256 MiB file is a
// large file: it is imported into A's store without being read whole, B's
// user accepts it as soon as its offer is in (inside the timing: the
// consent is part of the road), and it goes as disk segments over the
// session into B's large-file inbox.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QWebSocket>
#include <QWebSocketServer>

#include "bench/app_bench_support.h"
#include "bench/bound_ratio.h"
#include "bench/sync_counter.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/messaging/files/file_control_binding.h"
#include "ulvoxen_app/messaging/files/incoming_portable_files.h"
#include "ulvoxen_app/messaging/private_ack_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/testing/bed/direct_connection.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"

namespace ulvox::file_transfer_bench {

using namespace std::chrono_literals;
using bench::spinUntil;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr qsizetype kRawMessage = 65536;
constexpr qsizetype kRawRecord = 32768;

// The attachment store of one bed device, over its history and a folder of
// its own.
struct DeviceAttachments {
    DeviceAttachments(DatabaseService& database, const std::string& documents)
        : features(database), vault(features, keys), store(makeStore(vault, documents)) {}
    static std::shared_ptr<PlatformAttachmentStore> makeStore(LocalFileVault& vault, const std::string& documents) {
        AttachmentStoreOptions options;
        options.documents = [documents]() -> QCoro::Task<std::string> { co_return std::string(documents); };
        return std::make_shared<PlatformAttachmentStore>(vault, std::move(options));
    }
    FeatureStore features;
    bench::MemoryKeyStore keys;
    LocalFileVault vault;
    std::shared_ptr<PlatformAttachmentStore> store;
};

// Two messaging devices on real time with their file roads, joined by a
// direct session.
struct FilePair {
    FilePair() {
        giveConnectionRegistries(bed);
        bed.extendDevice = [this, before = std::move(bed.extendDevice)](
                               TestbedDevice& device, transport::TransportDependencies& dependencies) {
            before(device, dependencies);
            dependencies.timers = &timers;
            dependencies.wallClock = &ProtocolClock::systemWallClock;
            // The transfer control's file questions, answered by the
            // device's message service.
            dependencies.fileSide = std::make_shared<MessageServiceFileSide>(
                [&device]() -> std::shared_ptr<PrivateMessageService> {
                    if (!device.services().contains<MessageService>()) return nullptr;
                    return std::dynamic_pointer_cast<PrivateMessageService>(
                        device.services().read<MessageService>());
                });
        };
        bed.addDevices({"A", "B"});
        bed.setInRange("A", "B", false);
        for (TestbedDevice* device : bed.devices()) {
            const auto documents = std::filesystem::path(folder.file(device->name().c_str()));
            std::filesystem::create_directories(documents);
            auto& files = attachments.emplace_back(std::make_unique<DeviceAttachments>(device->database(),
                                                                                      documents.string()));
            device->services().registerService<AttachmentStore>(files->store);
            messaging.push_back(joinMessaging(*device, timers));
            bed.start(*device);
        }
        QObject::connect(&messaging[1].messages->updatedMessages(), &PrivateMessageStream::published,
                         [this](const Message& message) {
                             if (message.status == MessageStatus::delivered && message.filePath) {
                                 delivered[message.uniqueId] = *message.filePath;
                             }
                         });
        QObject::connect(&messaging[1].messages->incomingMessages(), &PrivateMessageStream::published,
                         [this](const Message& message) { offered.push_back(message.uniqueId); });
        const auto joined = [this] {
            return endpoint("A", "B").starts_with("lan:") && endpoint("B", "A").starts_with("lan:");
        };
        ready = spinUntil(joined, 20s) || connectDirectly(bed, bed.device("A"), bed.device("B"), joined);
    }
    ~FilePair() {
        messaging.clear();
        bed.shutdownAll();
        for (auto& files : attachments) {
            bench::runOnLoop(files->store->onClose());
            bench::runOnLoop(files->vault.onClose());
        }
    }

    std::string id(const char* name) { return bed.device(name).identity().id(); }
    std::string endpoint(const char* on, const char* peer) {
        return connectionRegistry(bed.device(on))->getEndpointId(id(peer)).value_or("");
    }

    // One file from A until B has committed it; its unique id, or empty.
    std::string send(std::shared_ptr<const AttachmentSource> file, bool consent) {
        PortableFileOptions options;
        options.waitForTransmission = !consent;
        auto sending = SharedResult<Message>::fromTask(
            messaging[0].messages->sendPortableFile(std::move(file), id("B"), "B", std::move(options)));
        if (!spinUntil([&] { return sending.isFinished(); }) || sending.isFailed()) return {};
        const std::string uniqueId = sending.value().uniqueId;
        if (consent) {
            // B's user accepts the large file once its offer is in.
            if (!spinUntil([&] { return std::find(offered.begin(), offered.end(), uniqueId) != offered.end(); })) {
                return {};
            }
            auto accepting = SharedResult<void>::fromTask(messaging[1].messages->acceptLargeFile(uniqueId));
            if (!spinUntil([&] { return accepting.isFinished(); }) || accepting.isFailed()) return {};
        }
        if (!spinUntil([&] { return delivered.contains(uniqueId); }, 600s)) return {};
        sent.push_back(uniqueId);
        return uniqueId;
    }

    // Removes the copies of the files sent so far on both devices.
    void dropCopies() {
        for (const auto& uniqueId : sent) {
            const auto found = delivered.find(uniqueId);
            if (found != delivered.end()) bench::runOnLoop(attachments[1]->store->remove(found->second));
            const auto outgoing = bench::runOnLoop(
                messaging[0].messages->texts().repository().getMessageByUniqueId(uniqueId));
            if (outgoing && outgoing->filePath) bench::runOnLoop(attachments[0]->store->remove(*outgoing->filePath));
        }
        sent.clear();
    }

    bench::TempFolder folder;
    SystemTimerFactory timers;
    std::vector<std::unique_ptr<DeviceAttachments>> attachments;
    TransportTestbed bed;
    std::vector<MessagingDevice> messaging;
    std::map<std::string, std::string> delivered;
    std::vector<std::string> offered;
    std::vector<std::string> sent;
    bool ready = false;
};

// The history commits and storage-worker syncs of one device: a commit hook
// on its connection, and the worker's own count of its sync calls.
struct StoreCounts {
    int (*hook)(void*) = [](void* counter) {
        static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1, std::memory_order_relaxed);
        return 0;
    };
    std::atomic<std::uint64_t> commits{0};

    void install(DatabaseService& database) {
        bench::runOnLoop(database.run([this](SqlDatabase& connection) {
            sqlite3_commit_hook(connection.handle(), hook, &commits);
        }));
    }
    static void remove(DatabaseService& database) {
        bench::runOnLoop(
            database.run([](SqlDatabase& connection) { sqlite3_commit_hook(connection.handle(), nullptr, nullptr); }));
    }
    static std::uint64_t workerSyncs(DatabaseService& database) {
        return bench::runOnLoop(database.run([](SqlDatabase&) { return bench::syncCallsOnThisThread(); }));
    }
};

// --- the bound -------------------------------------------------------------------

// A client that sends bytes to a server on loopback in binary messages,
// sealed record by record; the server opens each and writes it to a file,
// synced once the last is in.
struct RawTransfer {
    explicit RawTransfer(const std::string& path)
        : server(QStringLiteral("raw"), QWebSocketServer::NonSecureMode),
          key(crypto::randomBytes(crypto::kKeySize)),
          opened(kRawRecord) {
        file = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            QWebSocket* socket = server.nextPendingConnection();
            QObject::connect(socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray& message) {
                const ByteView sealed(reinterpret_cast<const std::uint8_t*>(message.data()),
                                      static_cast<std::size_t>(message.size()));
                const std::size_t length = sealed.size() - crypto::kTagSize;
                crypto::chachaDecryptInto(std::span<std::uint8_t>(opened.data(), length), key, nonceOf(openedCount++),
                                          sealed, {});
                if (::write(file, opened.data(), length) != static_cast<ssize_t>(length)) std::abort();
                received += static_cast<qsizetype>(length);
            });
        });
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort())));
        spinUntil([this] { return client.state() == QAbstractSocket::ConnectedState; });
    }
    ~RawTransfer() { ::close(file); }

    Bytes nonceOf(std::uint64_t counter) const {
        Bytes nonce(crypto::kNonceSize, 0);
        for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        return nonce;
    }

    bool send(const QByteArray& bytes) {
        ::lseek(file, 0, SEEK_SET);
        const qsizetype target = received + bytes.size();
        QByteArray sealed;
        for (qsizetype offset = 0; offset < bytes.size(); offset += kRawRecord) {
            const qsizetype length = std::min<qsizetype>(kRawRecord, bytes.size() - offset);
            sealed.resize(length + static_cast<qsizetype>(crypto::kTagSize));
            crypto::chachaEncryptInto(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(sealed.data()),
                                                              static_cast<std::size_t>(sealed.size())),
                                      key, nonceOf(sealedCount++),
                                      ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset,
                                               static_cast<std::size_t>(length)),
                                      {});
            client.sendBinaryMessage(sealed);
        }
        return spinUntil([&] { return received >= target; }) && ::fsync(file) == 0;
    }
    QWebSocketServer server;
    QWebSocket client;
    Bytes key;
    Bytes opened;
    int file = -1;
    std::uint64_t sealedCount = 0;
    std::uint64_t openedCount = 0;
    qsizetype received = 0;
};

// The bytes alone, as the bound of earlier runs: binary messages of 64 KiB.
struct RawSocketTransfer {
    RawSocketTransfer() : server(QStringLiteral("raw"), QWebSocketServer::NonSecureMode) {
        server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            QWebSocket* socket = server.nextPendingConnection();
            QObject::connect(socket, &QWebSocket::binaryMessageReceived,
                             [this](const QByteArray& message) { received += message.size(); });
        });
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort())));
        spinUntil([this] { return client.state() == QAbstractSocket::ConnectedState; });
    }
    bool send(const QByteArray& bytes) {
        const qsizetype target = received + bytes.size();
        for (qsizetype offset = 0; offset < bytes.size(); offset += kRawMessage) {
            client.sendBinaryMessage(bytes.mid(offset, kRawMessage));
        }
        return spinUntil([&] { return received >= target; });
    }
    QWebSocketServer server;
    QWebSocket client;
    qsizetype received = 0;
};

void BM_FileOverDirectSession(benchmark::State& state) {
    const std::int64_t size = state.range(0) * kMiB;
    const bool large = size > 33'554'432;
    FilePair pair;
    if (!pair.ready) {
        state.SkipWithError("the two devices never joined by a direct session");
        return;
    }
    const Bytes content = bench::pseudoRandomContent(static_cast<std::size_t>(size));
    const QByteArray raw(reinterpret_cast<const char*>(content.data()), static_cast<qsizetype>(content.size()));
    bench::TempFolder boundFolder;
    RawTransfer bound(boundFolder.file("bound.bin"));
    RawSocketTransfer socketOnly;
    std::chrono::steady_clock::duration socketOnlyTime{};
    std::shared_ptr<const AttachmentSource> file;
    int next = 0;
    bool lost = false;
    std::string last;
    std::uint64_t oursSyncs = 0;
    std::uint64_t oursCommits = 0;
    // A and B: history commits and syncs on the storage worker.
    StoreCounts stores[2];
    std::uint64_t workerSyncs[2] = {0, 0};
    DatabaseService* databases[2] = {&pair.bed.device("A").database(), &pair.bed.device("B").database()};
    for (int side = 0; side < 2; ++side) stores[side].install(*databases[side]);
    std::uint64_t historyCommits[2] = {0, 0};
    bench::runAgainstBoundWithSetup(
        state,
        [&](bool ours) {
            if (!ours) {
                // The socket alone, timed apart from both sides.
                const auto start = std::chrono::steady_clock::now();
                lost = !socketOnly.send(raw) || lost;
                socketOnlyTime += std::chrono::steady_clock::now() - start;
                return;
            }
            pair.dropCopies();
            file = std::make_shared<NamedMemoryFile>(content, "archive-" + std::to_string(next++) + ".bin");
        },
        [&] {
            std::uint64_t sideSyncs[2];
            std::uint64_t sideCommits[2];
            for (int side = 0; side < 2; ++side) {
                sideSyncs[side] = StoreCounts::workerSyncs(*databases[side]);
                sideCommits[side] = stores[side].commits.load();
            }
            const auto syncs = bench::syncCalls();
            const auto commits = pair.messaging[1].messages->incomingFiles().chunkCommits();
            last = pair.send(file, large);
            oursSyncs += bench::syncCalls() - syncs;
            oursCommits += pair.messaging[1].messages->incomingFiles().chunkCommits() - commits;
            for (int side = 0; side < 2; ++side) {
                workerSyncs[side] += StoreCounts::workerSyncs(*databases[side]) - sideSyncs[side];
                historyCommits[side] += stores[side].commits.load() - sideCommits[side];
            }
            lost = lost || last.empty();
        },
        [&] { lost = !bound.send(raw) || lost; });
    for (int side = 0; side < 2; ++side) StoreCounts::remove(*databases[side]);
    if (lost) {
        state.SkipWithError("a file never arrived");
        return;
    }
    // The last file on B is the very bytes (a large one is never read whole).
    const auto stored = bench::runOnLoop(pair.attachments[1]->store->inspect(pair.delivered[last]));
    if (stored.fileSize != size || stored.fileHash != hexEncode(crypto::sha256(content))) {
        state.SkipWithError("B holds other bytes");
    }
    pair.dropCopies();
    const double oursMs = state.counters["ours_ms"];
    const double lanMs = std::chrono::duration<double, std::milli>(socketOnlyTime).count() /
                         static_cast<double>(state.iterations());
    state.counters["lan_ms"] = lanMs;
    state.counters["lan_ratio"] = oursMs > 0 ? lanMs / oursMs : 0.0;
    // Both devices' fsync and fdatasync calls while a file goes: the waits
    // a durable road is mostly made of.
    state.counters["syncs_per_file"] = static_cast<double>(oursSyncs) / static_cast<double>(state.iterations());
    const double files = static_cast<double>(state.iterations());
    state.counters["a_worker_syncs_per_file"] = static_cast<double>(workerSyncs[0]) / files;
    state.counters["b_worker_syncs_per_file"] = static_cast<double>(workerSyncs[1]) / files;
    state.counters["a_commits_per_file"] = static_cast<double>(historyCommits[0]) / files;
    state.counters["b_commits_per_file"] = static_cast<double>(historyCommits[1]) / files;
    // B's transactions that stored chunks, per file.
    state.counters["chunk_commits_per_file"] =
        static_cast<double>(oursCommits) / static_cast<double>(state.iterations());
    state.counters["ours_MiB_per_s"] = oursMs > 0 ? static_cast<double>(state.range(0)) / (oursMs / 1000.0) : 0.0;
}
BENCHMARK(BM_FileOverDirectSession)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_FileOverDirectSession)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace ulvox::file_transfer_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv, {}, std::chrono::milliseconds(20)); }

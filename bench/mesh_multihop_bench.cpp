// Frames per second through five hops: six mesh routers in a line on one
// event loop, joined by in-memory links that hand each frame to the next
// router from the event loop, on the real clock, without faults. The sender
// keeps a window of sends awaiting their receipts (the receipts clear the
// relays' queues); the frames live 30 seconds, as receipt waits bound them,
// so the relays' quotas for long-lived frames of strangers do not apply.
//
// Each iteration sends one window of frames and runs the loop until every
// receipt came back. Its bound (bench/bound_ratio.h) is the raw cryptography
// of the same frames, timed in the same run: per frame one Ed25519 signature
// and five verifications, for the frame and again for its receipt, one
// ephemeral X25519 key pair, two X25519 agreements, two HKDF and two AEAD
// operations over the payload. The frame's signature covers its whole
// canonical body, the sealed payload in it, so the bound signs and verifies
// as many bytes as a real frame of that payload carries (measured on one
// sealed here); the receipt's body is a small one.
//
// Arguments: payload bytes; 0 for in-memory stores or 1 for SQLCipher
// queue stores at the relays (every relay stores every data frame); 0
// when the routers share their thread's memos of frame bodies, 1 when every
// hand-over between routers starts with empty memos. The six routers share
// one thread here, so with shared memos a body one router rendered or parsed
// answers the next router's reading of it, which no device gets: 1 is the
// honest figure, 0 shows what the sharing hid. (Clearing at each hand-over
// also drops what a router itself remembered while others ran between its
// steps, so 1 is, if anything, a little harsher than a device.); and, with
// SQLCipher relays, 1 to have the relays' removals for receipts commit
// synced, as every removal did before they could ride the next sync (the
// figure before that change, in the same run), else 0.
//
// Counters besides the ratio: frames_per_s, posts_per_frame (functions the routers
// and their waits posted to the event loop per frame, each a round trip
// through it; a frame's whole trip, receipt included, over all six routers),
// link_posts_per_frame (the links' own: one per frame handed on); with
// SQLCipher relays, per frame over the four relays together: store_calls
// (the router's puts and removals), statements (every statement the relays'
// connections ran), commits and syncs (fsync and fdatasync calls); and, in a
// separate benchmark, bytes of heap per frame held in a transit queue.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include <sqlite3.h>

#include "bench/app_bench_support.h"
#include "bench/bound_ratio.h"
#include "bench/sync_counter.h"
#include "ulvox_async/event_loop_posts.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh/mesh_wire_memos.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_data_seal.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_store.h"
#include "ulvoxen_app/storage/history/database_mesh_store.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox::mesh_multihop_bench {

using namespace std::chrono_literals;

constexpr std::size_t kRouters = 6;

class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvoxen-multihop-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern;
    }
    ~BenchFolder() { std::filesystem::remove_all(m_path); }
    std::string path() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
};
// Below the 14 write slots a link gives message frames, so no frame skips a busy link.
constexpr std::size_t kWindow = 8;

class MemoryQueue final : public MeshStore {
public:
    QCoro::Task<std::vector<std::string>> load() override { co_return std::vector<std::string>{}; }
    QCoro::Task<void> put(std::string, std::string) override { co_return; }
    // An in-memory store takes the frame itself: no stored text is rendered.
    QCoro::Task<void> putFrame(std::string, MeshStoredFrame) override { co_return; }
    QCoro::Task<void> remove(std::string) override { co_return; }
    QCoro::Task<void> removeText(std::string) override { co_return; }
};

// What the relays' stores did, counted on their storage workers.
struct StoreCounts {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> statements{0};
    std::atomic<std::uint64_t> commits{0};
};

// The router's calls into a relay's store, counted on their way through.
class CountingStore final : public MeshStore {
public:
    CountingStore(std::shared_ptr<MeshStore> inner, StoreCounts& counts, bool syncedReceiptRemovals)
        : m_inner(std::move(inner)), m_counts(counts), m_syncedReceiptRemovals(syncedReceiptRemovals) {}
    QCoro::Task<std::vector<std::string>> load() override {
        ++m_counts.calls;
        return m_inner->load();
    }
    QCoro::Task<void> put(std::string id, std::string frame) override {
        ++m_counts.calls;
        return m_inner->put(std::move(id), std::move(frame));
    }
    QCoro::Task<void> remove(std::string id) override {
        ++m_counts.calls;
        return m_inner->remove(std::move(id));
    }
    QCoro::Task<void> removeReceipted(std::string id) override {
        ++m_counts.calls;
        if (m_syncedReceiptRemovals) return m_inner->remove(std::move(id));
        return m_inner->removeReceipted(std::move(id));
    }
    QCoro::Task<void> removeText(std::string frame) override {
        ++m_counts.calls;
        return m_inner->removeText(std::move(frame));
    }

private:
    std::shared_ptr<MeshStore> m_inner;
    StoreCounts& m_counts;
    bool m_syncedReceiptRemovals;
};

int countStatement(unsigned, void* context, void*, void* sql) {
    // Statements a trigger runs are reported again with a "--" comment: each is counted once.
    const auto* text = static_cast<const char*>(sql);
    if (text != nullptr && text[0] == '-' && text[1] == '-') return 0;
    ++static_cast<StoreCounts*>(context)->statements;
    return 0;
}

int countCommit(void* context) {
    ++static_cast<StoreCounts*>(context)->commits;
    return 0;
}

struct Line {
    SystemTimerFactory timers;
    ProtocolClock clock = makeProtocolClock(timers);
    std::vector<std::shared_ptr<const MeshIdentity>> identities;
    std::vector<std::unique_ptr<MeshRouter>> routers;
    std::vector<std::unique_ptr<DatabaseService>> databases;
    std::unique_ptr<BenchFolder> folder;
    StoreCounts storeCounts;
    // Whether each hand-over between routers starts with empty body memos.
    bool separateMemos = false;
    std::size_t delivered = 0;
    // Frames the links handed on, each posted once to the event loop.
    std::uint64_t linkDeliveries = 0;
    TaskOwner deliveries;

    Line(bool sqlcipher, bool separate, bool syncedReceiptRemovals) : separateMemos(separate) {
        if (sqlcipher) folder = std::make_unique<BenchFolder>();
        for (std::size_t n = 0; n < kRouters; ++n) {
            identities.push_back(std::make_shared<const MeshIdentity>(MeshIdentity::create()));
            MeshRouterStores stores;
            const bool relay = n > 0 && n + 1 < kRouters;
            if (sqlcipher && relay) {
                databases.push_back(std::make_unique<DatabaseService>(
                    encryptedHistoryOptions(folder->path() + "/relay" + std::to_string(n) + ".db",
                                            SecretBytes(Bytes(32, static_cast<std::uint8_t>(n))))));
                bench::runOnLoop(databases.back()->open());
                bench::runOnLoop(databases.back()->run([counts = &storeCounts](SqlDatabase& database) {
                    sqlite3_trace_v2(database.handle(), SQLITE_TRACE_STMT, &countStatement, counts);
                    sqlite3_commit_hook(database.handle(), &countCommit, counts);
                }));
                stores.queue = std::make_shared<CountingStore>(std::make_shared<DatabaseMeshStore>(*databases.back()),
                                                               storeCounts, syncedReceiptRemovals);
            } else {
                stores.queue = std::make_shared<MemoryQueue>();
            }
            MeshRouterCallbacks callbacks;
            callbacks.now = [this] { return clock.now(); };
            callbacks.onData = [this](MeshPeer, Bytes) -> QCoro::Task<void> {
                ++delivered;
                co_return;
            };
            routers.push_back(std::make_unique<MeshRouter>(identities.back(), stores, std::move(callbacks), timers));
            bench::runOnLoop(routers.back()->start());
        }
        for (std::size_t n = 0; n + 1 < kRouters; ++n) {
            connect(n, n + 1);
            connect(n + 1, n);
        }
    }
    ~Line() {
        for (auto& router : routers) bench::runOnLoop(router->dispose());
        deliveries.cancel();
        bench::runOnLoop(deliveries.close());
        for (auto& database : databases) {
            bench::runOnLoop(database->run([](SqlDatabase& connection) {
                sqlite3_trace_v2(connection.handle(), 0, nullptr, nullptr);
                sqlite3_commit_hook(connection.handle(), nullptr, nullptr);
            }));
            bench::runOnLoop(database->closeAndWait());
        }
    }

    // A link from `from` to `to`: each write is handed to `to` from the event loop.
    void connect(std::size_t from, std::size_t to) {
        MeshLinkWriters writers;
        auto* target = routers[to].get();
        const auto arriving = "lan:" + std::to_string(from);
        writers.plain = [this, target, arriving](Bytes bytes) -> QCoro::Task<void> {
            ++linkDeliveries;
            deliveries.start(
                [target, arriving, separate = separateMemos, bytes = std::move(bytes)]() mutable -> QCoro::Task<void> {
                    // As a socket's read would, the frame arrives from the event loop.
                    co_await yieldToEventLoop();
                    // Another device never holds what this thread's last router remembered.
                    if (separate) forgetRecentMeshBodies();
                    try {
                        auto receiving = target->receive(arriving, std::move(bytes));
                        co_await receiving;
                    } catch (const std::exception&) {
                    }
                },
                "bench delivery");
            co_return;
        };
        // Named as the transport names a link's authenticated peer: only
        // then does a presence over it make a direct route.
        MeshLinkOptions options;
        options.peer = routers[to]->identity().id();
        bench::runOnLoop(routers[from]->addLink("lan:" + std::to_string(to), writers, std::move(options)));
    }

    PeerProfile recipient() const {
        PeerProfile profile;
        profile.id = identities.back()->id();
        profile.name = "recipient";
        profile.identity = identities.back()->publicKeys();
        return profile;
    }

    QCoro::Task<void> window(Bytes payload) {
        std::vector<SharedResult<void>> sends;
        for (std::size_t n = 0; n < kWindow; ++n) {
            MeshSendOptions options;
            options.waitForReceipt = true;
            options.receiptTimeout = 30s;
            options.recipientProfile = recipient();
            sends.push_back(
                SharedResult<void>::fromTask(routers.front()->send(identities.back()->id(), payload, nullptr, options)));
        }
        for (const auto& sent : sends) co_await sent;
    }
};

// The raw cryptography of one frame and its receipt.
struct RawFrameCrypto {
    MeshIdentity sender = MeshIdentity::create();
    MeshIdentity recipient = MeshIdentity::create();
    Bytes payload;
    // What the frame's signature covers: set to a real frame's canonical body size.
    Bytes body = Bytes(600, 1);
    Bytes receiptBody = Bytes(600, 1);

    void operator()() {
        for (const auto& [signer, signed_] : {std::pair{&sender, &body}, std::pair{&recipient, &receiptBody}}) {
            const auto signature = signer->signBytes(*signed_);
            for (int hop = 0; hop < 5; ++hop) {
                if (!MeshIdentity::verifyBytes(*signed_, signature, signer->publicKeys())) std::abort();
            }
        }
        const auto ephemeral = crypto::X25519KeyPair::generate();
        const auto shared = crypto::x25519(ephemeral.privateKey.view(), recipient.recipientKeyPair().publicKey);
        const auto opened = crypto::x25519(recipient.recipientKeyPair().privateKey.view(), ephemeral.publicKey);
        const Bytes salt(24, 2);
        const Bytes info(13, 3);
        const auto key = crypto::hkdfSha256(shared.view(), salt, info, 32);
        const auto again = crypto::hkdfSha256(opened.view(), salt, info, 32);
        const Bytes nonce(12, 4);
        const auto sealed = crypto::chachaEncrypt(key.view(), nonce, payload, salt);
        benchmark::DoNotOptimize(crypto::chachaDecrypt(again.view(), nonce, sealed, salt));
    }
};

void BM_FiveHops(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const bool sqlcipher = state.range(1) == 1;
    Line line(sqlcipher, state.range(2) == 1, state.range(3) == 1);
    const Bytes payload(size, 0x5a);
    RawFrameCrypto raw;
    raw.payload = payload;
    {
        PeerProfile sender;
        sender.id = line.identities.front()->id();
        sender.name = "sender";
        sender.identity = line.identities.front()->publicKeys();
        const auto frame = mesh_seal::encryptedDataFrame(line.identities.back()->id(), line.recipient(), payload,
                                                         *line.identities.front(), sender, 30000, {});
        const auto canonical = tryBase64Decode(frame.map.get("_canonicalBody").asText());
        if (!canonical) std::abort();
        raw.body = Bytes(canonical->size() + MeshWire::domain().size(), 1);
    }
    state.counters["signed_body_bytes"] = static_cast<double>(raw.body.size());
    const auto callsBefore = line.storeCounts.calls.load();
    const auto statementsBefore = line.storeCounts.statements.load();
    const auto commitsBefore = line.storeCounts.commits.load();
    const auto syncsBefore = bench::syncCalls();
    const auto postsBefore = postedToEventLoop();
    const auto linkBefore = line.linkDeliveries;
    std::size_t frames = 0;
    bench::runAgainstBound(
        state,
        [&] {
            bench::runOnLoop(line.window(payload));
            frames += kWindow;
        },
        [&] {
            for (std::size_t n = 0; n < kWindow; ++n) raw();
        });
    const auto linkPosts = line.linkDeliveries - linkBefore;
    const auto posts = postedToEventLoop() - postsBefore - linkPosts;
    // runAgainstBound reports one window per operation: per frame here.
    state.counters["ours_us"] = state.counters["ours_us"] / kWindow;
    state.counters["bound_us"] = state.counters["bound_us"] / kWindow;
    if (state.counters["ours_us"] > 0) state.counters["frames_per_s"] = 1e6 / state.counters["ours_us"];
    const auto perFrame = [frames](std::uint64_t count) {
        return frames == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(frames);
    };
    state.counters["posts_per_frame"] = perFrame(posts);
    state.counters["link_posts_per_frame"] = perFrame(linkPosts);
    if (sqlcipher) {
        state.counters["store_calls_per_frame"] = perFrame(line.storeCounts.calls.load() - callsBefore);
        state.counters["statements_per_frame"] = perFrame(line.storeCounts.statements.load() - statementsBefore);
        state.counters["commits_per_frame"] = perFrame(line.storeCounts.commits.load() - commitsBefore);
        state.counters["syncs_per_frame"] = perFrame(bench::syncCalls() - syncsBefore);
    }
    if (line.delivered != frames) state.SkipWithError("not every frame was delivered once");
}
BENCHMARK(BM_FiveHops)
    ->ArgNames({"bytes", "sqlcipher", "separate_memos", "synced_receipt_removals"})
    ->Args({1024, 0, 0, 0})
    ->Args({16384, 0, 0, 0})
    ->Args({1024, 1, 0, 0})
    ->Args({16384, 1, 0, 0})
    ->Args({1024, 0, 1, 0})
    ->Args({16384, 0, 1, 0})
    ->Args({1024, 1, 1, 1})
    ->Args({1024, 1, 1, 0})
    ->Args({16384, 1, 1, 1})
    ->Args({16384, 1, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Heap held per frame in a transit queue: frames queued by a router without links.
void BM_QueuedFrameMemory(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    double perFrame = 0;
    const auto recipientIdentity = MeshIdentity::create();
    PeerProfile recipient;
    recipient.id = recipientIdentity.id();
    recipient.name = "recipient";
    recipient.identity = recipientIdentity.publicKeys();
    for (auto _ : state) {
        SystemTimerFactory timers;
        const auto clock = makeProtocolClock(timers);
        MeshRouterStores stores;
        stores.queue = std::make_shared<MemoryQueue>();
        MeshRouterCallbacks callbacks;
        callbacks.now = [&clock] { return clock.now(); };
        MeshRouter router(std::make_shared<const MeshIdentity>(MeshIdentity::create()), stores, std::move(callbacks),
                          timers);
        bench::runOnLoop(router.start());
        const auto before = mallinfo2().uordblks;
        for (std::size_t n = 0; n < 256; ++n) {
            MeshSendOptions options;
            options.recipientProfile = recipient;
            options.lifetime = 1h;
            bench::runOnLoop(router.send(recipient.id, Bytes(size, 1), nullptr, options));
        }
        const auto after = mallinfo2().uordblks;
        perFrame = static_cast<double>(after - before) / 256.0;
        bench::runOnLoop(router.dispose());
    }
    state.counters["bytes_per_frame"] = perFrame;
}
BENCHMARK(BM_QueuedFrameMemory)->Arg(1024)->Arg(16384)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace ulvox::mesh_multihop_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }

// One public voice clip from query to complete between two devices over a
// high-bandwidth in-memory route: the downloader's transfer, its files and
// its store over an encrypted history, the holder's the same. Its bound, in
// the same run: the digest checks of every block and of the clip and the
// same chunk inserts (one transaction each) and assembly on raw SQLCipher.
// Counter: storage transactions per block at the downloader.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/app_bench_support.h"
#include "bench/bound_ratio.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/area/area_voice_transfer.h"
#include "ulvoxen_app/area_voice/area_voice_binding.h"
#include "ulvoxen_app/area_voice/area_voice_database_files.h"
#include "ulvoxen_app/area_voice/area_voice_store.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::area_voice_bench {

// Shared by the store's account callback and every binding, so both sides name the same account.
constexpr const char* kAccount = "device:mesh";
// Taken from the descriptor, so that the blocks cut here are the ones its digests cover.
constexpr std::int64_t kBlock = AreaVoiceDescriptor::kBlockSize;
// Sets both the number of posts and the iterations, so each iteration can fetch a clip the
// downloader does not hold yet.
constexpr int kClips = 24;

// Atomic because SQLite calls the hook on whichever thread commits, which need not be the thread
// that reads the count.
std::atomic<std::int64_t> g_commits{0};

// SQLite calls this as a transaction commits. Returning 0 lets the commit proceed; any other value
// would turn it into a rollback.
int countCommit(void*) {
    g_commits.fetch_add(1);
    return 0;
}

// A file that cannot be opened yields empty bytes, since both iterators then compare equal from
// the start.
Bytes readClip() {
    std::ifstream in(std::string(ULVOX_TESTDATA_DIR) + "/aac/public_voice_44100_454_frames.m4a", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The clock moves a minute per clip, so that the holder's offers and its
// count of queries per route lapse between clips, as between neighbours.
ProtocolTime g_now{std::chrono::hours(480000)};
// A plain function, so its address can serve as the clock of the databases, stores and transfers
// alike; both devices therefore see the same time.
ProtocolTime benchNow() { return g_now; }

AreaPost clipPost(const MeshIdentity& author, int index, const Bytes& clip) {
    // The last two of the 24 characters are overwritten, which keeps the length fixed. Index 0
    // ends in "aa", 23 in "ax" and 26 would end in "ba". All posts carry the same clip, so the id
    // is what tells them apart.
    std::string id = "bench-voice-post-0000000";
    id.back() = static_cast<char>('a' + index % 26);
    id[id.size() - 2] = static_cast<char>('a' + index / 26);
    ValueMap body{{"version", 4},
                  {"kind", "public"},
                  {"id", id},
                  {"profile", ValueMap{{"id", author.id()}, {"name", "Ana"}, {"identity", author.publicKeys()}}},
                  {"text", "listen"},
                  {"alert", false},
                  {"reach", 1},
                  {"lifetimeMs", 10800000},
                  {"areaVoice", AreaVoiceDescriptor::fromClip(clip).toJson()}};
    // The three hours match lifetimeMs in the body. The run moves the clock 61 seconds per clip,
    // about 24 minutes for 24 clips, so no post expires.
    return AreaPost::parse(body, benchNow(), benchNow() + std::chrono::hours(3));
}

// One device: an encrypted history in its own folder, the store, its files
// and a transfer whose one link hands controls to the other device.
struct Device {
    explicit Device(const std::string& folder, bool counted) {
        std::filesystem::create_directories(folder);
        HistoryDatabaseOptions options = encryptedHistoryOptions(folder + "/history.db", SecretBytes(Bytes(32, 3)));
        if (counted) {
            // The capture copies the existing configure step before the assignment replaces it.
            // That step runs first, then the hook is set on the same connection, since SQLite
            // keeps commit hooks per connection.
            options.configure = [keying = options.configure](SqlDatabase& database) {
                keying(database);
                sqlite3_commit_hook(database.handle(), &countCommit, nullptr);
            };
        }
        database = std::make_unique<DatabaseService>(options, &benchNow, &benchNow);
        bench::runOnLoop(database->open());
        store = std::make_unique<AreaVoiceStore>(
            *database, [] { return std::string(kAccount); }, &benchNow, [](const AreaVoiceBinding&) { return true; });
        // The callback captures this, so a Device has to stay where it was built. Only a call with
        // true raises the count the benchmark waits on.
        files = std::make_shared<AreaVoiceDatabaseFiles>(
            *store, [](const AreaPost& post) { return AreaVoiceBinding(kAccount, post); },
            [this](const AreaPost&, bool now) { completed += now ? 1 : 0; });
    }
    // The vector is kept by pointer and must outlive the transfer. Must run before the Device is
    // destroyed, because the destructor closes the transfer unconditionally.
    void start(std::vector<AreaPost>* posts) {
        AreaVoiceTransferInputs inputs;
        inputs.files = files;
        // Reads the link at each call, so linkTo may fill it in after start().
        inputs.links = [this] { return std::vector<AreaVoiceLink>{link}; };
        inputs.post = [posts](const std::string& id) -> std::optional<AreaPost> {
            for (const auto& post : *posts) {
                if (post.id == id) return post;
            }
            return std::nullopt;
        };
        inputs.allowed = [](const AreaPost&) { return true; };
        inputs.now = &benchNow;
        // Errors are only printed. If one keeps a clip from completing, the benchmark stops when
        // spinUntil reaches its limit of 120 seconds.
        inputs.error = [](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                std::fprintf(stderr, "area voice bench: %s\n", failure.what());
            }
        };
        transfer = std::make_shared<AreaVoiceTransfer>(std::move(inputs));
    }
    // Closes from the top down: the transfer, the receptions still owned here, the store, and last
    // the database the store refers to. Each close runs on an event loop, so the application must
    // still exist.
    ~Device() {
        bench::runOnLoop(transfer->close());
        bench::runOnLoop(owner.close());
        store.reset();
        bench::runOnLoop(database->closeAndWait());
    }

    std::unique_ptr<DatabaseService> database;
    std::unique_ptr<AreaVoiceStore> store;
    std::shared_ptr<AreaVoiceDatabaseFiles> files;
    std::shared_ptr<AreaVoiceTransfer> transfer;
    AreaVoiceLink link;
    int completed = 0;
    TaskOwner owner;
};

// Sets up one direction only; call it once each way before any control is sent. The lambda refers
// to both devices, so neither may go while controls can still flow.
void linkTo(Device& from, Device& to, const std::string& peer, std::shared_ptr<const void> route,
            std::shared_ptr<const void> back) {
    from.link.peer = peer;
    from.link.route = std::move(route);
    from.link.highBandwidth = true;
    from.link.current = [] { return true; };
    from.link.send = [&to, &from, back](AreaVoiceControl control) -> QCoro::Task<void> {
        // Encoding and decoding puts the wire format's cost into the measurement, and gives the
        // receiver a control of its own.
        auto decoded = AreaVoiceControl::decode(control.encode());
        const auto transfer = to.transfer;
        // Read when a control is sent, not when the devices are linked: this is the receiver's own
        // link, over which its answer travels back.
        const AreaVoiceLink reply = to.link;
        // The receiving device owns the reception, and the send finishes without awaiting it. The
        // captures are copies, so the transfer stays alive as long as the task's function does.
        to.owner.start([transfer, reply, received = *decoded] { return transfer->receive(reply, received); });
        (void)from;
        (void)back;
        co_return;
    };
}

// The bound: the digests and the chunk inserts, one transaction each, and
// the assembly, on raw SQLCipher.
void boundFetch(SqlDatabase& db, const Bytes& clip, const AreaVoiceDescriptor& descriptor, int index) {
    const std::string id = "bound-" + std::to_string(index);
    // The last block may be shorter: a clip of two and a half blocks gives offsets 0, kBlock and 2
    // * kBlock, the last with half a block.
    for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(clip.size()); offset += kBlock) {
        const auto end = std::min<std::int64_t>(static_cast<std::int64_t>(clip.size()), offset + kBlock);
        const Bytes block(clip.begin() + offset, clip.begin() + end);
        if (!descriptor.matchesBlock(offset, block)) std::abort();
        // One commit per block, each with its own sync under synchronous = FULL. A single
        // transaction around the loop would make the bound cheaper than the path it stands beside.
        SqlTransaction transaction(db);
        db.prepare("INSERT INTO chunks (id, offset, bytes) VALUES (?1, ?2, ?3)").bindAll(id, offset, block).run();
        transaction.commit();
    }
    // Assembly, the clip's insert and the removal of its chunks commit together, so a clip is
    // never stored with its chunks left over.
    SqlTransaction transaction(db);
    Bytes assembled(clip.size());
    auto chunks = db.prepare("SELECT offset, bytes FROM chunks WHERE id = ?1 ORDER BY offset");
    chunks.bindAll(id);
    while (chunks.step()) {
        const Bytes bytes = chunks.blob(1);
        std::copy(bytes.begin(), bytes.end(), assembled.begin() + chunks.integer(0));
    }
    // Checks the bytes read back from the database, not the clip passed in.
    if (!descriptor.matchesFile(assembled)) std::abort();
    db.prepare("INSERT INTO clips (id, bytes) VALUES (?1, ?2)").bindAll(id, assembled).run();
    // Leaves the table empty, so later iterations do not insert into a growing one.
    db.prepare("DELETE FROM chunks WHERE id = ?1").bindAll(id).run();
    transaction.commit();
}

void BM_ClipQueryToComplete(benchmark::State& state) {
    const std::string folder = (std::filesystem::temp_directory_path() / "ulvoxen-area-voice-bench").string();
    // The folder's name is fixed, so an aborted run can leave it behind; its bound.db would then
    // make the CREATE TABLE statements below fail.
    std::filesystem::remove_all(folder);
    const Bytes clip = readClip();
    const MeshIdentity author = MeshIdentity::fromPrivateSeeds(Bytes(32, 3), Bytes(32, 4));
    std::vector<AreaPost> posts;
    for (int i = 0; i < kClips; ++i) posts.push_back(clipPost(author, i, clip));
    {
        Device holder(folder + "/holder", false);
        Device downloader(folder + "/downloader", true);
        holder.start(&posts);
        downloader.start(&posts);
        linkTo(holder, downloader, "downloader", std::make_shared<int>(0), nullptr);
        linkTo(downloader, holder, "holder", std::make_shared<int>(0), nullptr);
        // The holder has every clip complete.
        for (const auto& post : posts) {
            // The holder is filled through its store, without a transfer and before the timing
            // starts: admit, inventory, each block, then complete.
            const AreaVoiceBinding binding(kAccount, post);
            bench::runOnLoop(holder.store->admit(binding));
            bench::runOnLoop(holder.store->inventory(binding, {}, true));
            for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(clip.size()); offset += kBlock) {
                const auto end = std::min<std::int64_t>(static_cast<std::int64_t>(clip.size()), offset + kBlock);
                bench::runOnLoop(holder.store->persistBlock(binding, offset, Bytes(clip.begin() + offset, clip.begin() + end)));
            }
            bench::runOnLoop(holder.store->complete(binding));
        }
        auto raw = SqlDatabase::open(folder + "/bound.db");
        // SQLCipher needs the key before the first statement that touches the database.
        raw->applyKey(Bytes(32, 5));
        // The history's own journal and sync settings.
        raw->prepare("PRAGMA journal_mode = WAL").step();
        raw->execute("PRAGMA synchronous = FULL");
        // The key on id and offset refuses a block stored twice and lets the assembly read one
        // clip's chunks in order.
        raw->execute("CREATE TABLE chunks (id TEXT NOT NULL, offset INTEGER NOT NULL, bytes BLOB NOT NULL, "
                     "PRIMARY KEY (id, offset))");
        raw->execute("CREATE TABLE clips (id TEXT PRIMARY KEY, bytes BLOB)");
        const AreaVoiceDescriptor descriptor = AreaVoiceDescriptor::fromClip(clip);
        int next = 0;
        int bounded = 0;
        std::int64_t commits = 0;
        bench::PairedRun run;
        run.run(
            state,
            [&] {
                const AreaPost& post = posts[static_cast<std::size_t>(next++ % kClips)];
                // One second over a minute, so a one-minute window has passed whichever way its
                // edge is compared.
                g_now += std::chrono::seconds(61);
                bench::runOnLoop(holder.transfer->tick());
                // Both counts are read before the download starts, so a clip that completes while
                // download() is still running is not missed.
                const int before = downloader.completed;
                const std::int64_t committed = g_commits.load();
                bench::runOnLoop(downloader.transfer->download(post, {}));
                // The download task may end before the clip is whole; the remaining controls
                // travel while this wait turns the loop.
                if (!bench::spinUntil([&] { return downloader.completed > before; })) std::abort();
                // Counts only the downloader's commits between the two readings, so those from
                // filling the holder or from the bound stay out.
                commits += g_commits.load() - committed;
            },
            [&] { boundFetch(*raw, clip, descriptor, bounded++); });
        run.report(state, "clip", static_cast<double>(next));
        state.counters["blocks"] = static_cast<double>(descriptor.blockCount());
        // For example, 288 commits over 24 clips of 10 blocks would give 288 / 240 = 1.2
        // transactions per block.
        state.counters["transactions_per_block"] =
            static_cast<double>(commits) / (static_cast<double>(next) * static_cast<double>(descriptor.blockCount()));
    }
    // The scope above has ended, so both devices and the raw database are closed before their
    // files go.
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ClipQueryToComplete)->Iterations(kClips)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ulvox::area_voice_bench

int main(int argc, char** argv) {
    // The heartbeat wakes spinUntil when no other event comes; without one, its time limit would
    // go unchecked while the loop sleeps.
    return ulvox::bench::runBenchmarks(argc, argv, {}, std::chrono::milliseconds(5));
}

// The public room's reception against its bound.
//
// receive: 1,000 signed public messages of one announced author received
// through a room's binding (the public channel's checks and Ed25519
// verification, the ingress's admission and caches, the author's moderation
// and one history transaction each; the author announces itself again every
// 500 messages) against, per message, one Ed25519
// verification of the same packet plus one single-row SQLCipher insert
// transaction on the same worker and connection. Counters from
// bound_ratio.h: ratio is bound / ours, 1 at the bound.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvox_transport/bitchat/bitchat_public_cache.h"
#include "ulvox_transport/bitchat/bitchat_public_channel.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/room/bitchat_public_room.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_radio.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::bitchat_public_room_bench {

using namespace ulvox::bitchat;

// Takes the shared result by value so that the frame keeps it while the coroutine is suspended;
// callers pass temporaries straight from ready(), receive() and close().
template <typename T>
QCoro::Task<T> awaited(SharedResult<T> result) {
    if constexpr (std::is_void_v<T>) {
        co_await result;
    } else {
        co_return co_await result;
    }
}

constexpr int kMessages = 1000;
// Also sizes the prepared input: 1,000 x 4 x 2 gives 8,000 message frames, twice what four passes
// of 1,000 use.
constexpr int kIterations = 4;
// The time, in milliseconds, at which the clock of the database and the cache stands still. The
// frames' timestamps are counted from it, so that they stay near the room's present however long
// the run takes.
constexpr std::int64_t kNow = 1'760'000'000'000;
const std::string kAccount = "bench-account";

// Admits every author: the windows of the mesh are not what is measured.
class OpenTransport final : public BitchatRoomTransport {
public:
    // Borrows the database; its owner must keep it alive as long as the room may use this
    // transport.
    explicit OpenTransport(const DatabaseService* database) : m_database(database) {}
    const DatabaseService* historyDatabase() const override { return m_database; }
    std::optional<std::string> signedInAccount() const override { return kAccount; }
    bool claimBitchatPublicIngress(const std::string&, bool, const std::string&) override { return true; }
    // Runs the publication at once, without queueing. The function is held by value in this frame,
    // so whatever it captured outlives the task it returns.
    QCoro::Task<void> publishBitchatPublic(std::function<bool()>, std::function<QCoro::Task<void>()> publish) override {
        QCoro::Task<void> publishing = publish();
        co_await std::move(publishing);
    }

private:
    const DatabaseService* m_database;
};

// Waits for prepare() to finish, so callers can read snapshot() and sign straight away.
std::shared_ptr<BitchatPersona> preparedPersona() {
    auto persona = BitchatPersona::withKeyFactories([] { return true; }, BitchatPersona::x25519Factory(),
                                                    BitchatPersona::ed25519Factory());
    bench::runOnLoop(awaited(persona->prepare()));
    return persona;
}

// The sender ID comes from the same persona that signs, so ID and signature agree. The signed
// frame is encoded and decoded again, which gives the room a frame built from bytes, as a received
// one is. Type 1 is used below for announcements and type 2 for messages.
BitchatFrame signedFrame(BitchatPersona& persona, int type, ByteView payload, std::int64_t timestamp) {
    const BitchatFrame frame = bench::runOnLoop(
        persona.sign(BitchatFrame::v1(payload, persona.snapshot()->peerId, timestamp, 7, type), [] { return true; }));
    return *BitchatFrame::tryDecode(frame.bytes());
}

// A key lookup that answers with a null entry, so the author's keys have to come from its
// announcement.
QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> noKeys(Bytes) {
    co_return std::make_shared<BitchatPublicKeyRead>(nullptr, [] { return true; });
}

struct BenchRoom {
    // Builds everything untimed, in order of need: the open database, the personas, the room until
    // it is ready, then the channel and the radio attached to it. Signing all frames here keeps
    // the author's signing cost out of the measured passes.
    BenchRoom() {
        // The process ID keeps two runs at the same time from sharing a database file.
        folder = std::filesystem::temp_directory_path() / ("ulvox-public-room-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        const auto clock = [] { return ProtocolTime(std::chrono::milliseconds(kNow)); };
        database = std::make_unique<DatabaseService>(
            encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(Bytes(32, 3))), clock, clock);
        bench::runOnLoop(database->open());
        local = preparedPersona();
        remote = preparedPersona();
        cache = BitchatPublicCache::create(clock, [] { return true; });
        room = BitchatPublicRoom::create(kAccount, {}, [] { return true; }, *database, [] { return true; }, cache,
                                         [] { return std::string("bench"); }, std::nullopt,
                                         std::make_shared<OpenTransport>(database.get()));
        bench::runOnLoop(awaited(room->ready()));
        channel = BitchatPublicChannel::create([] { return true; }, [] { return true; }, noKeys, local->snapshot(),
                                               local);
        // A second store on the same database, recorded under the local persona's peer ID in hex.
        radioHistory = std::make_shared<BitchatHistoryStore>(kAccount, [] { return true; }, *database,
                                                             hexEncode(local->snapshot()->peerId));
        BitchatRoomRadioParts parts;
        parts.writable = [] { return true; };
        parts.channel = channel;
        parts.generationCurrent = [] { return true; };
        parts.diagnostics = std::make_shared<BitchatIngressDiagnostics>();
        parts.privateKeys = noKeys;
        parts.history = radioHistory;
        parts.snapshot = local->snapshot();
        parts.readVoiceFrameBytes = []() -> QCoro::Task<std::int64_t> { co_return 512; };
        parts.persona = local;
        // Outgoing public frames are dropped, as only reception is measured.
        parts.writePublic = [](BitchatFrame, std::function<bool()>) -> QCoro::Task<void> { co_return; };
        radio = room->attachRadio(std::move(parts));
        const auto snapshot = remote->snapshot();
        const Bytes announce =
            BitchatAnnouncement::local("Ada", snapshot->noiseKey, std::nullopt, snapshot->signingKey).encode();
        // The author announces itself again every 500 messages, as a device
        // does every 30 seconds, so its keys stay among the ingress's
        // trimmed entries.
        for (int i = 0; i < kMessages * kIterations * 2 / 500 + 1; ++i) {
            // 8,000 / 500 + 1 makes 17 announcements, each 1 ms later than the one before, so that
            // no two are the same frame.
            announcements.push_back(signedFrame(*remote, 1, announce, kNow + i));
        }
        // The first announcement must arrive before any message, since the messages are verified
        // with the key it carries. It leaves 16 for the passes, which take two each.
        receive(announcements.at(nextAnnouncement++));
        // Distinct texts, so that no copy is answered from a cache.
        for (int i = 0; i < kMessages * kIterations * 2; ++i) {
            const std::string text = "the water point opens at nine, note " + std::to_string(i);
            // The last of the 8,000 frames is stamped kNow + 7,999, about 8 seconds ahead of the
            // fixed clock. The modulo would hold that lead below 100 seconds if the counts grew.
            frames.push_back(signedFrame(*remote, 2, Bytes(text.begin(), text.end()), kNow + i % 100'000));
        }
    }
    // Closes the users of the database before the database, and removes the folder only once the
    // file is closed. The error code overload keeps a failed removal from throwing out of the
    // destructor.
    ~BenchRoom() {
        bench::runOnLoop(awaited(room->close()));
        bench::runOnLoop(awaited(radioHistory->close()));
        bench::runOnLoop(awaited(channel->close()));
        bench::runOnLoop(database->closeAndWait());
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Blocks on the loop until the room has dealt with the frame, and returns the room's answer;
    // for a message the benchmark reads false as not stored.
    bool receive(const BitchatFrame& frame) {
        return bench::runOnLoop(awaited(room->receive(frame, "central:bench", [] { return true; }, radio)));
    }

    std::filesystem::path folder;
    // Declared before the room, so it is destroyed after it: the room's transport holds a plain
    // pointer to this object.
    std::unique_ptr<DatabaseService> database;
    std::shared_ptr<BitchatPersona> local;
    std::shared_ptr<BitchatPersona> remote;
    std::shared_ptr<BitchatPublicCache> cache;
    std::shared_ptr<BitchatPublicRoom> room;
    std::shared_ptr<BitchatPublicChannel> channel;
    std::shared_ptr<BitchatHistoryStore> radioHistory;
    std::shared_ptr<BitchatRoomRadio> radio;
    std::vector<BitchatFrame> frames;
    std::vector<BitchatFrame> announcements;
    // Neither index is ever rewound, so each frame is offered to the room once and no pass repeats
    // an earlier text.
    std::size_t next = 0;
    std::size_t nextAnnouncement = 0;
};

// Holds the bed in a pointer that main can reset; a plain static object would live until after
// main returns.
std::unique_ptr<BenchRoom>& roomSlot() {
    static std::unique_ptr<BenchRoom> instance;
    return instance;
}

// Builds the bed on first use, which is inside the benchmark, because its constructor already
// needs the running loop.
BenchRoom& benchRoom() {
    auto& slot = roomSlot();
    if (!slot) slot = std::make_unique<BenchRoom>();
    return *slot;
}

// The bound's job: a type with linkage, since it becomes a member of a
// coroutine frame defined in a header.
struct SingleRowInsert {
    std::string id;
    std::string body;

    // Runs on the storage worker. Statement and commit are both inside the job, so each message
    // costs one whole transaction.
    void operator()(SqlDatabase& database) const {
        SqlTransaction transaction(database);
        database
            .prepare(
                "INSERT INTO bitchat_public_messages (account, persona, message_id, author, nickname, body, "
                "recorded_at) VALUES (?1, ?2, ?3, ?4, 'Ada', ?5, ?6)")
            .bindAll(kAccount, std::string("0123456789abcdef"), id, std::string("fedcba9876543210"), body, kNow)
            .run();
        transaction.commit();
    }
};

void BM_Receive_AgainstVerifyAndInsertTransactions(benchmark::State& state) {
    // This variable shares its name with the namespace. The qualified calls below still reach the
    // namespace, because a name before :: is looked up without regard to variables.
    auto& bench = benchRoom();
    const Bytes signingKey = bench.remote->snapshot()->signingKey;
    // Static, so the count goes on if the library calls this function again. The rows of earlier
    // rounds stay in the table, and the prefix keeps their ids apart: bound-0-999 is followed by
    // bound-1-0.
    static int round = 0;
    auto ours = [&] {
        for (int i = 0; i < kMessages; ++i) {
            // True at i = 499 and i = 999, so each pass sends two announcements, each just before
            // a message. Their result is not checked, as they are not messages to be stored.
            if (i % 500 == 499) bench.receive(bench.announcements.at(bench.nextAnnouncement++));
            // Access through at() throws when the prepared frames run out, where plain indexing
            // would read past the end.
            if (!bench.receive(bench.frames.at(bench.next++))) state.SkipWithError("a message was not stored");
        }
    };
    auto bound = [&] {
        const std::string prefix = "bound-" + std::to_string(round++) + "-";
        for (int i = 0; i < kMessages; ++i) {
            // Every round verifies the same first 1,000 frames; only the ids of the inserted rows
            // change.
            const BitchatFrame& frame = bench.frames[static_cast<std::size_t>(i)];
            if (!BitchatSigning::verify(frame, signingKey)) state.SkipWithError("the bound's verification failed");
            // Waits for each insert before the next verification, one message at a time as in the
            // measured pass.
            bench::runOnLoop(bench.database->run(SingleRowInsert{prefix + std::to_string(i), "bound body"}));
        }
    };
    bench::runAgainstBound(state, ours, bound);
    state.counters["messages"] = kMessages;
}
// The iteration count is fixed because the frames are finite; left to itself the library would
// pick its own count. Real time is used because much of the work runs on the storage worker, which
// the main thread's CPU time would miss.
BENCHMARK(BM_Receive_AgainstVerifyAndInsertTransactions)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kIterations);

}  // namespace ulvox::bitchat_public_room_bench

// The room's history holds a storage worker (a thread): release it while
// the application that runs its event loop still exists.
int main(int argc, char** argv) {
    return ulvox::bench::runBenchmarks(argc, argv, [] { ulvox::bitchat_public_room_bench::roomSlot().reset(); });
}

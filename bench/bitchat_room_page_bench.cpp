// The public room page as the room page loads it, against its bound.
//
// page: the newest page of 256 public rows by 64 announced authors read
// through a room just made ready (the history store's page, then for each
// author its peer row and its moderation, so every lookup runs, then the
// filter) against the history store's own page read of the same rows on the
// same worker and connection. The fresh room of each run is made untimed.
// Counters from bound_ratio.h: ratio is bound / ours, 1 at the bound.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/room/bitchat_public_room.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvox_transport/bitchat/bitchat_public_cache.h"

namespace ulvox::bitchat_room_page_bench {

using namespace ulvox::bitchat;

template <typename T>
QCoro::Task<T> awaited(SharedResult<T> result) {
    if constexpr (std::is_void_v<T>) {
        co_await result;
    } else {
        co_return co_await result;
    }
}

constexpr int kRows = 256;
// More than a page, so that the newest page is a whole one.
constexpr int kStored = kRows + 44;
constexpr int kAuthors = 64;
constexpr int kIterations = 20;
constexpr std::int64_t kNow = 1'760'000'000'000;
const std::string kAccount = "bench-account";
const std::string kPersona = "0123456789abcdef";

class OpenTransport final : public BitchatRoomTransport {
public:
    explicit OpenTransport(const DatabaseService* database) : m_database(database) {}
    const DatabaseService* historyDatabase() const override { return m_database; }
    std::optional<std::string> signedInAccount() const override { return kAccount; }
    bool claimBitchatPublicIngress(const std::string&, bool, const std::string&) override { return true; }
    QCoro::Task<void> publishBitchatPublic(std::function<bool()>, std::function<QCoro::Task<void>()> publish) override {
        QCoro::Task<void> publishing = publish();
        co_await std::move(publishing);
    }

private:
    const DatabaseService* m_database;
};

std::string hex(int value, std::size_t width) {
    std::string text = std::to_string(value);
    return std::string(width - text.size(), 'a') + text;
}

// 64 peers, and 300 rows round-robin over them, recorded before the
// history's clock (a page read expires rows from its future).
struct SeedRows {
    void operator()(SqlDatabase& database) const {
        SqlTransaction transaction(database);
        for (int author = 0; author < kAuthors; ++author) {
            database.prepare("INSERT INTO bitchat_peers (account, persona, noise, nickname) VALUES (?1, ?2, ?3, ?4)")
                .bindAll(kAccount, kPersona, hex(author, 16) + std::string(48, 'b'), "Author " + std::to_string(author))
                .run();
        }
        for (int row = 0; row < kStored; ++row) {
            const int author = row % kAuthors;
            database
                .prepare(
                    "INSERT INTO bitchat_public_messages (account, persona, message_id, author, nickname, body, "
                    "recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
                .bindAll(kAccount, kPersona, hex(row, 64), hex(author, 16), "Author " + std::to_string(author),
                         "the water point opens at nine, note " + std::to_string(row), kNow - kStored + row)
                .run();
        }
        transaction.commit();
    }
};

struct Bed {
    Bed() {
        folder = std::filesystem::temp_directory_path() / ("ulvox-room-page-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        const auto clock = [] { return ProtocolTime(std::chrono::milliseconds(kNow)); };
        database = std::make_unique<DatabaseService>(
            encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(Bytes(32, 3))), clock, clock);
        bench::runOnLoop(database->open());
        bench::runOnLoop(database->run(SeedRows{}));
        cache = BitchatPublicCache::create(clock, [] { return true; });
        store = std::make_shared<BitchatHistoryStore>(kAccount, [] { return true; }, *database, kPersona);
    }
    ~Bed() {
        closeRoom();
        bench::runOnLoop(awaited(store->close()));
        bench::runOnLoop(database->closeAndWait());
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // A room just made ready: none of its authors' moderations is loaded.
    void freshRoom() {
        closeRoom();
        room = BitchatPublicRoom::create(kAccount, {}, [] { return true; }, *database, [] { return true; }, cache,
                                         [] { return std::string("bench"); }, std::nullopt,
                                         std::make_shared<OpenTransport>(database.get()));
        bench::runOnLoop(awaited(room->ready()));
    }
    void closeRoom() {
        if (room) bench::runOnLoop(awaited(room->close()));
        room.reset();
    }

    std::filesystem::path folder;
    std::unique_ptr<DatabaseService> database;
    std::shared_ptr<BitchatPublicCache> cache;
    std::shared_ptr<BitchatHistoryStore> store;
    std::shared_ptr<BitchatPublicRoom> room;
};

std::unique_ptr<Bed>& bedSlot() {
    static std::unique_ptr<Bed> instance;
    return instance;
}

void BM_Page_AgainstThePublicPageRead(benchmark::State& state) {
    if (!bedSlot()) bedSlot() = std::make_unique<Bed>();
    Bed& bed = *bedSlot();
    auto setup = [&](bool isOurs) {
        if (isOurs) bed.freshRoom();
    };
    auto ours = [&] {
        const BitchatRoomHistoryPage page = bench::runOnLoop(awaited(bed.room->page(std::nullopt)));
        if (page.rows.size() != static_cast<std::size_t>(kRows) || !page.more) {
            state.SkipWithError(("the page held " + std::to_string(page.rows.size()) + " rows").c_str());
        }
    };
    auto bound = [&] {
        const BitchatHistoryPage page = bench::runOnLoop(awaited(bed.store->publicPage(std::nullopt, [] { return true; })));
        if (page.rows.size() != static_cast<std::size_t>(kRows)) state.SkipWithError("the bound read too few rows");
    };
    bench::runAgainstBoundWithSetup(state, setup, ours, bound);
    state.counters["rows"] = kRows;
    state.counters["authors"] = kAuthors;
}
BENCHMARK(BM_Page_AgainstThePublicPageRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);

}  // namespace ulvox::bitchat_room_page_bench

// The room's history holds a storage worker (a thread): release it while
// the application that runs its event loop still exists.
int main(int argc, char** argv) {
    return ulvox::bench::runBenchmarks(argc, argv, [] { ulvox::bitchat_room_page_bench::bedSlot().reset(); });
}

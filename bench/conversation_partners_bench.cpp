// The conversation list's query through the message repository against the
// same query in raw SQLCipher, over 200 partners and 100,000 private
// messages (500 per partner, both directions, some unread, half of the
// partners with a stored profile).
//
// ours: MessageRepository::getConversationPartners as the conversation list
// calls it (the registry look-ups, a job on the storage worker awaited from
// the event loop, the rows mapped to summaries). bound: the same SQL text
// (ConversationPartners::partnersQuery), prepared once on a second keyed
// connection to the same file and stepped with every column copied out.
// Both read the same 200 partners (checked before timing). Counters from
// bound_ratio.h: ratio is bound / ours, 1 at the bound.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "partner_history_fill.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/storage/history/conversation_partners.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

// A named namespace: the jobs become members of coroutine frames defined in
// a header, which wants types with linkage.
namespace ulvox::partners_bench {

constexpr const char* kMe = "4f1c2a9e0b7d4c3a8e6f5b2d1c0a9f8e";
constexpr int kPartners = 200;
constexpr int kMessages = 100'000;

Bytes partnersKey() {
    Bytes key(32);
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index * 11 + 5);
    return key;
}

// Received texts are read but for the newest few of each conversation.
constexpr bench::PartnerHistoryShape kPartnersShape{kMe, kMessages, kPartners, 1000, "partners-", 4};

QCoro::Task<void> partnersReset(AppServices& services) {
    auto resetting = services.reset();
    co_await resetting;
}

struct PartnersHistory {
    std::filesystem::path folder;
    std::shared_ptr<DatabaseService> service;
    std::unique_ptr<AppServices> services = std::make_unique<AppServices>();
    std::shared_ptr<MessageRepository> repository;

    PartnersHistory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvoxen-partners-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        service = std::make_shared<DatabaseService>(
            encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(partnersKey())));
        bench::runOnLoop(service->open());
        MessageInsertContext context;
        context.createdAt = service->messageCreationTimestamp();
        bench::runOnLoop(service->run(
            [context](SqlDatabase& database) { bench::fillPartnerHistory(database, context, kPartnersShape); }));
        services->registerService<DatabaseService>(service);
        repository = std::make_shared<MessageRepository>(*services);
        services->registerService<MessageRepository>(repository);
    }
    ~PartnersHistory() {
        bench::runOnLoop(partnersReset(*services));
        repository.reset();
        services.reset();
        service.reset();
        std::filesystem::remove_all(folder);
    }
};

std::unique_ptr<PartnersHistory>& partnersSlot() {
    static std::unique_ptr<PartnersHistory> instance;
    return instance;
}

PartnersHistory& partnersHistory() {
    auto& slot = partnersSlot();
    if (!slot) slot = std::make_unique<PartnersHistory>();
    return *slot;
}

void BM_ConversationPartners_RepositoryAgainstRawSqlcipher(benchmark::State& state) {
    auto& history = partnersHistory();
    auto raw = SqlDatabase::open((history.folder / "history.db").string());
    raw->execute("PRAGMA cipher_log_level = NONE");
    raw->applyKey(partnersKey());
    raw->execute("PRAGMA temp_store = MEMORY");
    const std::string query = ConversationPartners::partnersQuery(0, 0);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(raw->handle(), query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        state.SkipWithError("the raw query did not prepare");
        return;
    }
    std::vector<std::string> rawPartners;
    auto bound = [&] {
        rawPartners.clear();
        sqlite3_bind_text(statement, 1, kMe, -1, SQLITE_STATIC);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const int columns = sqlite3_column_count(statement);
            for (int column = 0; column < columns; ++column) {
                const auto* text = sqlite3_column_text(statement, column);
                std::string value(text == nullptr ? "" : reinterpret_cast<const char*>(text),
                                  static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
                if (column == 0) rawPartners.push_back(std::move(value));
                benchmark::DoNotOptimize(value);
            }
        }
        sqlite3_reset(statement);
    };
    std::vector<std::string> ourPartners;
    auto ours = [&] {
        const auto summaries = bench::runOnLoop(history.repository->getConversationPartners(kMe));
        ourPartners.clear();
        for (const auto& summary : summaries) ourPartners.push_back(summary.deviceId);
    };
    ours();
    bound();
    if (ourPartners.size() != static_cast<std::size_t>(kPartners) || ourPartners != rawPartners) {
        sqlite3_finalize(statement);
        state.SkipWithError("the two reads found different partners");
        return;
    }
    bench::runAgainstBound(state, ours, bound);
    sqlite3_finalize(statement);
    state.counters["partners"] = static_cast<double>(kPartners);
    state.counters["messages"] = static_cast<double>(kMessages);
}
BENCHMARK(BM_ConversationPartners_RepositoryAgainstRawSqlcipher)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ulvox::partners_bench

// The history holds a storage worker (a thread): release it while the
// application that runs its event loop still exists.
int main(int argc, char** argv) {
    return ulvox::bench::runBenchmarks(argc, argv, [] { ulvox::partners_bench::partnersSlot().reset(); });
}

// The group store's load at start, the history work before the first screen
// after the start-up spinner: every group record and every group post read
// back from an encrypted history. Ours reads it from a profile with 100,000
// private messages beside the groups' posts; the bound is the same start on
// a profile that holds only the groups (its history otherwise empty).
// Both hold the same 500 posts of two groups. ratio = bound time / our time,
// alternating in one run (bench/bound_ratio.h).
//
// BM_GroupStoreStartWithoutItsIndex runs the same pair with the partial
// index of group rows dropped for the run, as a history without it read
// (created again afterwards): the figure the index is measured against.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoroTask>

#include <chrono>
#include <memory>
#include <string>

#include "bench/app_bench_support.h"
#include "bench/bound_ratio.h"
#include "bench/partner_history_fill.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/groups/group_database_store.h"
#include "ulvoxen_app/safety/arrival_ingress.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox::group_store_start_bench {

constexpr const char* kMe = "4f1c2a9e0b7d4c3a8e6f5b2d1c0a9f8e";
constexpr int kPrivateMessages = 100'000;
constexpr int kPosts = 500;
constexpr const char* kGroupIndexDrop = "DROP INDEX IF EXISTS idx_messages_group_posts";
constexpr const char* kGroupIndexCreate =
    "CREATE INDEX IF NOT EXISTS idx_messages_group_posts ON messages (dateTime, id) "
    "WHERE conversationId IS NOT NULL AND groupData IS NOT NULL";

struct StartProfile {
    bench::TempFolder folder;
    std::unique_ptr<DatabaseService> service;
    std::unique_ptr<GroupDatabaseStore> store;

    explicit StartProfile(int privateMessages) {
        service = std::make_unique<DatabaseService>(
            encryptedHistoryOptions(folder.file("history.db"), SecretBytes(Bytes(32, 5))));
        bench::runOnLoop(service->open());
        ArrivalIngress::attach(*service);
        if (privateMessages > 0) {
            MessageInsertContext context;
            context.createdAt = service->messageCreationTimestamp();
            const bench::PartnerHistoryShape shape{kMe, privateMessages, 1'000, 0, "start-", 2};
            bench::runOnLoop(service->run(
                [context, shape](SqlDatabase& database) { bench::fillPartnerHistory(database, context, shape); }));
        }
        store = std::make_unique<GroupDatabaseStore>(*service, [] { return std::string(kMe); });
        GroupRecordList records{{"group|walkers", R"({"id":"walkers"})"}, {"group|family", R"({"id":"family"})"}};
        for (int index = 0; index < kPosts; ++index) {
            const std::string group = index % 2 == 0 ? "walkers" : "family";
            const std::string id = "post-" + std::to_string(index);
            const ValueMap post{{"id", id},
                                {"author", index % 3 == 0 ? std::string(kMe) : std::string("member")},
                                {"text", "Meet at the north gate at six, bring water."},
                                {"time", std::int64_t{1'700'000'000'000} + index * 60'000}};
            records.emplace_back("message|" + group + "|" + id, toJsonText(Value(post)));
        }
        bench::runOnLoop(store->commit(std::move(records), {}, {}));
    }
    ~StartProfile() { bench::runOnLoop(service->closeAndWait()); }

    std::size_t load() { return bench::runOnLoop(store->load()).size(); }
    void execute(const char* sql) {
        bench::runOnLoop(service->run([sql](SqlDatabase& database) { database.execute(sql); }));
    }
};

// Made once per run, in the order first asked; released before the
// application goes, for closing runs on its loop.
std::unique_ptr<StartProfile> profiles[2];

StartProfile& profile(bool large) {
    auto& slot = profiles[large ? 1 : 0];
    if (!slot) slot = std::make_unique<StartProfile>(large ? kPrivateMessages : 0);
    return *slot;
}

void runStart(benchmark::State& state, bool withIndex) {
    StartProfile& ours = profile(true);
    StartProfile& bound = profile(false);
    if (!withIndex) ours.execute(kGroupIndexDrop);
    const std::size_t records = ours.load();
    if (records != bound.load() || records != static_cast<std::size_t>(kPosts + 2)) {
        state.SkipWithError("the two profiles do not hold the same groups");
        return;
    }
    bench::runAgainstBound(
        state, [&] { benchmark::DoNotOptimize(ours.load()); }, [&] { benchmark::DoNotOptimize(bound.load()); });
    state.counters["records"] = static_cast<double>(records);
    if (!withIndex) ours.execute(kGroupIndexCreate);
}

void BM_GroupStoreStart(benchmark::State& state) { runStart(state, true); }
BENCHMARK(BM_GroupStoreStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GroupStoreStartWithoutItsIndex(benchmark::State& state) { runStart(state, false); }
BENCHMARK(BM_GroupStoreStartWithoutItsIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ulvox::group_store_start_bench

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    for (auto& slot : ulvox::group_store_start_bench::profiles) slot.reset();
    benchmark::Shutdown();
    return 0;
}

// The recordings list loaded to its end over 10,000 recordings
// (MonitorRecordingsController over the recording store: the first page on
// its start, then every next page, each applied to the list row by row),
// against reading the catalogue's recent pages alone, in one run
// (bench/bound_ratio.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_catalog.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_inspector.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/monitor/recordings/native_monitor_recording_files.h"
#include "ulvoxen_app/screens/recordings/monitor_recordings_controller.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox::bench {
namespace {

constexpr int kRecordings = 10'000;
constexpr const char* kAccount = "bench-account";

// Listing inspects nothing.
class IdleInspector final : public MonitorRecordingInspector {
public:
    QCoro::Task<bool> initialize() override { co_return true; }
    // Not a coroutine, since its body has no co_return: the throw happens at the call itself,
    // before there is a task to await.
    QCoro::Task<MonitorRecordingMedia> inspect(std::shared_ptr<MonitorRecordingOutput>) override {
        throw StateError("Recording inspection unavailable");
    }
    QCoro::Task<void> drain(std::string) override { co_return; }
    QCoro::Task<void> close() override { co_return; }
};

// Turns a shared result into a task that runOnLoop can drive. The result is taken by value, so the
// coroutine frame holds its own handle while it is suspended.
QCoro::Task<void> awaitShared(SharedResult<void> result) { co_await result; }

// Follows the cursor from page to page: an empty cursor asks for the first page, and a page that
// returns none is the last. The catalogue is held by reference and must outlive the task.
QCoro::Task<std::size_t> readRecentPages(MonitorRecordingCatalog& catalog) {
    std::size_t rows = 0;
    std::optional<std::string> cursor;
    do {
        auto reading = catalog.recentPage(cursor);
        MonitorRecordingPage page = co_await reading;
        rows += page.recordings.size();
        cursor = page.cursor;
    } while (cursor);
    co_return rows;
}

void BM_RecordingsListToItsEndOver10000(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "monitor-recordings-list-bench-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the path has to be a writable string and is final
    // only after this call.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    const std::string folder = pattern;
    {
        // The inner block makes the database, store and catalogues go out of scope before the
        // folder under them is removed.
        DatabaseService database(encryptedHistoryOptions(folder + "/history.db", SecretBytes(Bytes(32, 7))));
        runOnLoop(database.open());
        MessageHistoryGuards guards;
        auto current = [] { return true; };
        // Used only for its namespace, so that rows written straight into the table land where the
        // store's catalogue and the bound's look for them.
        const MonitorRecordingCatalog names(kAccount, current, database);
        const std::string nameSpace = names.nameSpace();
        runOnLoop(database.run([nameSpace](SqlDatabase& db) {
            for (int n = 0; n < kRecordings; ++n) {
                std::string digits = std::to_string(n);
                // Pads to six digits, so 42 becomes 000042 and the ids sort in numeric order. The
                // count is unsigned: an index of seven digits would wrap it around.
                digits.insert(0, 6 - digits.size(), '0');
                // Creation times are n milliseconds apart from zero, so no two rows tie: n = 9,999
                // gives 9,999,000 microseconds, or 9,999 ms. Even and odd indexes alternate
                // between the two peers.
                const MonitorRecording recording({.id = "BBBBBBBBBBBBBBBBBB" + digits,
                                                  .account = kAccount,
                                                  .peer = n % 2 == 0 ? "monitor" : "garden",
                                                  .createdAt = ProtocolTime(std::chrono::microseconds(n * 1000LL)),
                                                  .reservedBytes = 1000,
                                                  .state = MonitorRecordingState::ready,
                                                  .bytes = 1000,
                                                  .durationMs = 5000,
                                                  .sha256 = std::string(64, 'a')});
                db.prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)")
                    .bindAll(nameSpace, recording.id(), recording.encode(), recording.createdAtMilliseconds())
                    .run();
            }
        }));
        NativeMonitorRecordingFiles::Options options;
        options.root = [folder]() -> QCoro::Task<std::string> { co_return folder + "/support"; };
        auto store = std::make_shared<MonitorRecordingStore>(
            std::make_unique<MonitorRecordingCatalog>(kAccount, current, database), current,
            std::make_unique<NativeMonitorRecordingFiles>(kAccount, current, std::move(options)), guards,
            std::make_unique<IdleInspector>());
        MonitorRecordingCatalog catalog(kAccount, current, database);
        // Holds the count of the latest run only, while a failure text from an earlier run stays
        // until a later failure replaces it.
        std::size_t listed = 0;
        std::string failure;
        runAgainstBound(
            state,
            [&] {
                // A fresh controller for each run makes the list start from its first page again;
                // the store behind it is shared by all runs.
                MonitorRecordingsController list(store, current);
                list.onInit();
                // The first page has to be in before hasMore() is asked. The loop below also stops
                // on an error, since a failed page could leave hasMore() true and repeat without
                // end.
                runOnLoop(awaitShared(list.refresh()));
                while (list.hasMore() && !list.lastError()) runOnLoop(awaitShared(list.loadMore()));
                listed = list.entries().size();
                if (list.lastError()) {
                    try {
                        // An exception_ptr gives up its message only when rethrown; the text is
                        // copied because the controller is gone by the time it is reported.
                        std::rethrow_exception(list.lastError());
                    } catch (const std::exception& error) {
                        failure = error.what();
                    }
                }
                runOnLoop(list.onClose());
            },
            [&] { benchmark::DoNotOptimize(runOnLoop(readRecentPages(catalog))); });
        // The failure is tested first because a failed load also leaves the count short, and its
        // own message says more.
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
        } else if (listed != static_cast<std::size_t>(kRecordings)) {
            state.SkipWithError("the list did not reach its end");
        }
        // Closed from the user down to what it uses: the store first, then the guards, and the
        // database last.
        runOnLoop(store->onClose());
        runOnLoop(guards.close());
        runOnLoop(database.closeAndWait());
    }
    // The error_code overload keeps a failed clean-up from throwing out of the benchmark.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
// Wall time, because waiting on the event loop for storage would not show in this thread's CPU
// time.
BENCHMARK(BM_RecordingsListToItsEndOver10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace ulvox::bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }

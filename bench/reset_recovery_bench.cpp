// The reset recovery that a start runs inside the runtime's storage step,
// for a profile of 100,000 messages (one in ten a file message) and 2 GiB
// of attachments, against the 10-second limit of that step. The profile is
// built with the real history preparation and the Linux native handler in a
// temporary home, then the real erase steps run. The erasure unlinks the
// attachments without reading them, so the "Sparse" case gives them their
// size with ftruncate (no data blocks to free); the "Dense" case writes
// every byte, so the file system frees 2 GiB of blocks as it would on a
// real device. Arguments: attachment count; the total size is fixed.
// Counters: worst_s (the slowest recovery), share_of_limit (of the 10 s) and
// loop_stall_s (the longest the event loop stood still meanwhile).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QSettings>
#include <QTimer>

#include "bench/app_bench_support.h"
#include "shell/native_utils_handler.h"
#include "ulvoxen_app/app/application_runtime.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/history_preparation.h"
#include "ulvoxen_app/storage/keys/history_key.h"
#include "ulvoxen_app/storage/reset/local_data_erasure.h"
#include "ulvoxen_app/storage/reset/local_data_reset.h"
#include "ulvoxen_app/storage/reset/local_data_reset_marker.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kMessages = 100000;
constexpr std::int64_t kAttachmentBytes = std::int64_t{2} << 30;

// One device's profile in a temporary home, with the reset over the real
// erase steps.
struct ResetProfile {
    explicit ResetProfile(const fs::path& home)
        : handler(folders(home)), marker(handler.folders().applicationSupport()) {
        handler.install(channels);
        channels.setNativeHandler(kNotificationActionsChannel,
                                  [](std::string, Value) -> QCoro::Task<Value> { co_return Value(); });
        fs::create_directories(home / "settings");
        preferences = std::make_unique<SettingsPreferencesStore>(std::make_unique<QSettings>(
            QString::fromStdString((home / "settings" / "ulvoxen.ini").string()), QSettings::IniFormat));
        erasure.folders = handler.folders();
        erasure.nativeUtils = MethodChannel(channels, kNativeUtilsChannel);
        erasure.notificationActions = MethodChannel(channels, kNotificationActionsChannel);
        erasure.secrets = &keys;
        erasure.eraseHistoryDatabase = [this] { return preparation.eraseHistoryDatabase(); };
        reset = std::make_unique<LocalDataReset>(*preferences, marker, erasure.steps());
    }

    static ApplicationFolders folders(const fs::path& home) {
        ApplicationFolders result;
        result.data = (home / "data" / "ulvoxen").string();
        result.cache = (home / "cache" / "ulvoxen").string();
        result.runtime = (home / "run" / "ulvoxen").string();
        return result;
    }

    fs::path attachments() const { return fs::path(handler.folders().data) / "UlvoxenFiles"; }

    QCoro::Task<void> fill(int attachmentCount, bool dense) {
        auto preparing = preparation.prepareHistoryDatabase();
        const auto options = co_await preparing;
        DatabaseService database(options);
        co_await database.open();
        const auto folder = attachments().string();
        // A named job type: the storage worker's coroutine frame holds it.
        std::function<void(SqlDatabase&)> insertMessages = [folder, attachmentCount](SqlDatabase& connection) {
            SqlTransaction transaction(connection);
            auto insert = connection.prepare(
                "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, dateTime, "
                "uniqueId, createdAt, updatedAt, messageType, fileName, filePath, fileSize) "
                "VALUES (1, ?, 'Peer', 'self', 'Me', ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            const int fileEvery = kMessages / attachmentCount;
            for (int index = 0; index < kMessages; ++index) {
                const bool file = index % fileEvery == 0 && index / fileEvery < attachmentCount;
                const auto stamp = "2026-01-01T00:00:00." + std::to_string(index % 1000) + "Z";
                insert.reset();
                insert.bind(1, "peer-" + std::to_string(index % 200))
                    .bind(2, "message number " + std::to_string(index) + " with some ordinary text in it")
                    .bind(3, stamp)
                    .bind(4, "unique-" + std::to_string(index))
                    .bind(5, stamp)
                    .bind(6, stamp)
                    .bind(7, file ? "file" : "text");
                if (file) {
                    const auto name = "attachment-" + std::to_string(index / fileEvery) + ".bin";
                    insert.bind(8, name).bind(9, folder + "/" + name).bind(10, kAttachmentBytes / attachmentCount);
                } else {
                    insert.bind(8, nullptr).bind(9, nullptr).bind(10, nullptr);
                }
                insert.step();
            }
            transaction.commit();
        };
        auto inserting = database.run(std::move(insertMessages));
        co_await inserting;
        co_await database.closeAndWait();

        fs::create_directories(attachments());
        const auto size = kAttachmentBytes / attachmentCount;
        std::vector<char> block(dense ? 1 << 20 : 0, 'x');
        for (int index = 0; index < attachmentCount; ++index) {
            const auto path = attachments() / ("attachment-" + std::to_string(index) + ".bin");
            const int descriptor = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
            if (descriptor < 0) throw StateError("Attachment could not be created");
            if (dense) {
                for (std::int64_t written = 0; written < size;) {
                    const auto chunk = std::min<std::int64_t>(size - written, static_cast<std::int64_t>(block.size()));
                    const auto result = ::write(descriptor, block.data(), static_cast<std::size_t>(chunk));
                    if (result <= 0) break;
                    written += result;
                }
            } else if (::ftruncate(descriptor, size) != 0) {
                ::close(descriptor);
                throw StateError("Attachment could not be sized");
            }
            ::close(descriptor);
        }
        auto flagging = preferences->setBool(LocalDataReset::kPendingFlag, true);
        co_await flagging;
        marker.retainPending();
    }

    PlatformChannels channels;
    NativeUtilsHandler handler;
    MemoryKeyStore keys;
    AppleHistoryKey key{MethodChannel(channels, kNativeUtilsChannel), keys};
    HistoryPreparation preparation{MethodChannel(channels, kNativeUtilsChannel), key,
                                   [this] { return handler.folders().databaseDirectory(); }};
    std::unique_ptr<SettingsPreferencesStore> preferences;
    FileLocalDataResetMarker marker;
    LocalDataErasure erasure{ApplicationFolders{}, MethodChannel(channels, kNativeUtilsChannel),
                             MethodChannel(channels, kNotificationActionsChannel), nullptr, {}, {}};
    std::unique_ptr<LocalDataReset> reset;
};

QCoro::Task<void> awaitRecovery(SharedResult<void> recovery) { co_await recovery; }

// The longest time the event loop went without turning while it ran: a 5 ms
// timer notes each of its firings. The runtime's 10-second limit is a timer
// of that loop, so it cannot fire while the loop waits on the disk.
class LoopStall {
public:
    LoopStall() {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { note(); });
        m_timer.start();
    }
    double stop() {
        note();
        m_timer.stop();
        return m_longest;
    }

private:
    void note() {
        const auto now = std::chrono::steady_clock::now();
        m_longest = std::max(m_longest, std::chrono::duration<double>(now - m_last).count());
        m_last = now;
    }

    QTimer m_timer;
    std::chrono::steady_clock::time_point m_last = std::chrono::steady_clock::now();
    double m_longest = 0;
};

void resetRecovery(benchmark::State& state, bool dense) {
    const int attachmentCount = static_cast<int>(state.range(0));
    double worst = 0;
    double worstStall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto home = fs::temp_directory_path() / ("ulvox-reset-bench-" + std::to_string(::getpid()));
        fs::remove_all(home);
        auto profile = std::make_unique<ResetProfile>(home);
        runOnLoop(profile->fill(attachmentCount, dense));
        ::sync();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        LoopStall stall;
        auto recovery = profile->reset->recoverBeforeStartup();
        runOnLoop(awaitRecovery(recovery));
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        worst = std::max(worst, elapsed.count());
        worstStall = std::max(worstStall, stall.stop());
        state.PauseTiming();
        if (fs::exists(profile->attachments()) || profile->reset->pending()) {
            state.SkipWithError("the recovery left the profile behind");
        }
        profile.reset();
        fs::remove_all(home);
        state.ResumeTiming();
    }
    const double limit = std::chrono::duration<double>(ApplicationRuntime::kStorageTimeout).count();
    state.counters["worst_s"] = worst;
    state.counters["share_of_limit"] = worst / limit;
    state.counters["loop_stall_s"] = worstStall;
}

void BM_ResetRecoverySparse(benchmark::State& state) { resetRecovery(state, false); }
void BM_ResetRecoveryDense(benchmark::State& state) { resetRecovery(state, true); }

BENCHMARK(BM_ResetRecoverySparse)->Arg(10000)->Arg(2048)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ResetRecoveryDense)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace ulvox::bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }

// The recording store over the real catalogue (SQLCipher history) and the
// real recording folders, with an inspector that measures the file: what the
// store's and the previews' tests build on.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_catalog.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_inspector.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/monitor/recordings/native_monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/tests/recording_test_values.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"

namespace ulvox::test {

namespace fs = std::filesystem;

// Measures the closed file as a native inspector would, with the duration
// the test sets.
class MeasuringInspector final : public MonitorRecordingInspector {
public:
    // A test clears `works` to play an inspector that cannot start.
    QCoro::Task<bool> initialize() override { co_return works; }
    QCoro::Task<MonitorRecordingMedia> inspect(std::shared_ptr<MonitorRecordingOutput> output) override {
        ++inspections;
        MonitorRecordingMedia media;
        media.id = output->recording().id();
        media.kind = output->recording().kind();
        // co_await binds tighter than +, so the awaited length is increased by extraBytes. With
        // the default 0 the size matches the file; another value makes the inspector report a size
        // the file does not have.
        media.bytes = co_await output->length() + extraBytes;
        media.durationUs = durationUs;
        media.sampleRate = 48'000;
        media.channels = 1;
        media.secondSampleUs = 21'333;
        media.endSampleUs = 21'333;
        co_return media;
    }
    QCoro::Task<void> drain(std::string fileId) override {
        drained.push_back(std::move(fileId));
        co_return;
    }
    // Only notes the call, so a test can see through m_inspector that the inspector was closed.
    QCoro::Task<void> close() override {
        closed = true;
        co_return;
    }

    bool works = true;
    bool closed = false;
    std::int64_t durationUs = 1'500'001;
    std::int64_t extraBytes = 0;
    int inspections = 0;
    std::vector<std::string> drained;
};

class RecordingStoreFixture : public ::testing::Test {
protected:
    // The store is not built here but on the first store() call, so a test can prepare folders or
    // flags before it.
    void SetUp() override { m_database = openHistory((m_folder.path() / "history.db").string()); }
    void TearDown() override {
        // Skipped when the test never used a store or has closed it itself.
        if (m_store && !m_store->isClosed()) runTask(m_store->onClose());
        // The store goes before the guards and the database it was built on are closed.
        // m_inspector points into the store and must not be used after this.
        m_store.reset();
        runTask(m_guards.close());
        runTask(m_database->closeAndWait());
    }

    // Builds the store on first use and returns the same one afterwards. m_inspector is null until
    // then. The clock is a constant, so all times the store takes from it are equal.
    MonitorRecordingStore& store() {
        if (!m_store) {
            auto inspector = std::make_unique<MeasuringInspector>();
            // Kept before the move, since the store owns the inspector afterwards and tests still
            // need to set its fields.
            m_inspector = inspector.get();
            m_store = std::make_unique<MonitorRecordingStore>(catalog(), [this] { return m_current; }, files(),
                                                              m_guards, std::move(inspector),
                                                              [] { return recordingTime(1'714'557'600'000'000); });
        }
        return *m_store;
    }

    // Each call gives a new catalogue for the same account and database, so a test can open a
    // second one beside the store's. They share the m_ids counter, which rises before use: the
    // first identifier ends in 000001, the next in 000002, and none repeats within a test.
    std::unique_ptr<MonitorRecordingCatalog> catalog() {
        return std::make_unique<MonitorRecordingCatalog>("me", [this] { return m_current; }, *m_database,
                                                         [this] { return recordingId(++m_ids); });
    }

    std::unique_ptr<NativeMonitorRecordingFiles> files() {
        NativeMonitorRecordingFiles::Options options;
        // The closure owns its copy of the path, so the task does not depend on a local of this
        // method.
        options.root = [root = support().string()]() -> QCoro::Task<std::string> { co_return root; };
        return std::make_unique<NativeMonitorRecordingFiles>("me", [this] { return m_current; }, std::move(options));
    }

    fs::path support() const { return m_folder.path() / "support"; }
    // Mirrors the folder layout on disk: the account appears as its hash, with one folder per
    // recording identifier below it.
    fs::path directoryOf(const std::string& id) const {
        return support() / "UlvoxenRecordings" / NativeMonitorRecordingFiles::accountHash("me") / id;
    }

    // Counts the rows in every namespace that begins with this prefix, whatever follows the colon.
    // COUNT gives one row even when nothing matches, so a single step is enough.
    std::int64_t rowCount() {
        auto statement = m_database->database().prepare(
            "SELECT COUNT(*) FROM feature_records WHERE namespace LIKE 'monitor_recordings_v1:%'");
        statement.step();
        return statement.integer(0);
    }

    // A lease whose "native recorder" wrote `content` and stops when asked.
    std::shared_ptr<MonitorRecordingLease> recording(const Bytes& content, const std::string& peer = "monitor",
                                                     MonitorRecordingKind kind = MonitorRecordingKind::audio) {
        auto lease = runTask(store().prepare(kind, peer, {}));
        auto output = lease->output();
        // The stop hook holds the output by value, so it stays alive as long as the hook does. It
        // confirms the close at once, as there is no recorder to wait for.
        lease->bindNativeStop([output]() -> QCoro::Task<void> {
            output->confirmNativeClosed();
            co_return;
        });
        // The bytes go to the path that the claim hands out, before the lease is returned, so
        // complete() finds a finished file.
        writeWholeFile(output->claimNativeOutput(), content);
        return lease;
    }

    // Takes the recording through complete() as well, so the result carries what the inspector
    // measured; set the fields of m_inspector first if the test needs other values.
    MonitorRecording readyRecording(const Bytes& content, const std::string& peer = "monitor",
                                    MonitorRecordingKind kind = MonitorRecordingKind::audio) {
        auto lease = recording(content, peer, kind);
        return runTask(store().complete(lease));
    }

    // A release hook that does nothing, for reads whose release the test does not follow.
    MonitorRecordingRead::ReleaseHook hook() {
        return []() -> QCoro::Task<void> { co_return; };
    }

    TemporaryFolder m_folder;
    std::unique_ptr<DatabaseService> m_database;
    MessageHistoryGuards m_guards;
    std::unique_ptr<MonitorRecordingStore> m_store;
    MeasuringInspector* m_inspector = nullptr;
    // Read through `this` at each check, so setting it to false also reaches a store, catalogue or
    // files object that already exists.
    bool m_current = true;
    int m_ids = 0;
};

}  // namespace ulvox::test

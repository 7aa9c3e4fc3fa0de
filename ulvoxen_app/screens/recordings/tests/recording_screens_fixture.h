// The recording screens' tests over the real recording store: its catalogue
// in a history database and its folders in a temporary directory, an
// inspector that measures the closed file, a scripted player the preview
// plays through, and a scripted audio session. Every step the player and the
// session are asked for goes into one log, with whether the file still
// existed when the player was disposed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_catalog.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_inspector.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/monitor/recordings/native_monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/recording_preview_output.h"
#include "ulvoxen_app/screens/recordings/monitor_recording_preview.h"
#include "ulvoxen_app/screens/recordings/recording_audio_session.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"

namespace ulvox::test {

namespace fs = std::filesystem;

// Stands in for the decoder: it takes the id, kind and length from the output it is given and
// answers fixed values for the rest. A test can therefore store any bytes as a recording without
// producing real media.
class MeasuringRecordingInspector final : public MonitorRecordingInspector {
public:
    QCoro::Task<bool> initialize() override { co_return true; }
    QCoro::Task<MonitorRecordingMedia> inspect(std::shared_ptr<MonitorRecordingOutput> output) override {
        MonitorRecordingMedia media;
        media.id = output->recording().id();
        media.kind = output->recording().kind();
        // The length is read from the file itself, so it agrees with whatever number of bytes the
        // test wrote.
        media.bytes = co_await output->length();
        media.durationUs = durationUs;
        media.sampleRate = 48'000;
        media.channels = 1;
        media.secondSampleUs = 21'333;
        media.endSampleUs = 21'333;
        // Only a recording with a picture carries frame data; for audio the field stays empty.
        if (media.kind == MonitorRecordingKind::audioVideo) {
            media.videoFrames = MonitorRecordingVideoFrames{2, 0, 33'333, 33'333};
        }
        co_return media;
    }
    QCoro::Task<void> drain(std::string) override { co_return; }
    QCoro::Task<void> close() override { co_return; }

    // Ten seconds in microseconds, the same length the scripted player reports by default. A test
    // changes it through `inspection` before it completes a recording.
    std::int64_t durationUs = 10'000'000;
};

// A player the test drives: it answers the load with `duration`, and the
// test reports its state, position and failures.
class ScriptedPreviewOutput final : public RecordingPreviewOutput {
public:
    explicit ScriptedPreviewOutput(std::vector<std::string>& log) : m_log(log) {}

    // The step is logged before the gate, so a test can see that loading began while it holds it
    // there. `duration` is read only after the gate and may still be changed meanwhile.
    QCoro::Task<std::optional<std::chrono::microseconds>> setFilePath(std::string path) override {
        m_log.push_back("load");
        // Kept for dispose(), which looks at whether this file still exists.
        file = path;
        if (loadGate) co_await *loadGate;
        co_return duration;
    }
    QCoro::Task<void> play() override {
        m_log.push_back("play");
        // The failure comes after the log entry, so a refused play still shows as asked for. Being
        // thrown in a coroutine, it reaches whoever awaits the task.
        if (playFails) throw StateError("Local recording decoder failed");
        co_return;
    }
    QCoro::Task<void> pause() override {
        m_log.push_back("pause");
        // Pausing reports the new state by itself, whereas play() reports nothing: the test calls
        // report() when playback is to count as started.
        report(false, PlayerProcessing::ready);
        co_return;
    }
    QCoro::Task<void> seek(std::chrono::microseconds position) override {
        // The position is logged in microseconds: a seek to 2.5 seconds reads "seek 2500000".
        m_log.push_back("seek " + std::to_string(position.count()));
        if (seekGate) co_await *seekGate;
        co_return;
    }
    QCoro::Task<void> dispose() override {
        // Records the order of release: "present" means the player let go while the file was still
        // there, "gone" that the file went first. A player that never loaded a file also logs
        // "gone".
        m_log.push_back(std::string("dispose, file ") + (!file.empty() && fs::exists(file) ? "present" : "gone"));
        disposed = true;
        co_return;
    }

    // These three emit the player's signals directly, on the calling thread, so connected objects
    // on it react before the call returns.
    void report(bool playing, PlayerProcessing processing) { Q_EMIT playerStateChanged(playing, processing); }
    void move(std::chrono::microseconds position) { Q_EMIT positionChanged(position.count()); }
    void fail(const QString& message) { Q_EMIT playbackFailed(message); }

    // Emptied, it makes the load answer without a length.
    std::optional<std::chrono::microseconds> duration = std::chrono::seconds(10);
    // An unset gate lets the step pass straight through. A set one holds it until the test
    // completes the result, which allows checks in the middle of a load or a seek.
    std::optional<SharedResult<void>> loadGate;
    std::optional<SharedResult<void>> seekGate;
    bool playFails = false;
    bool disposed = false;
    std::string file;

private:
    // Refers to the fixture's log, which is declared before the list of players there and so
    // outlives the copies that list holds.
    std::vector<std::string>& m_log;
};

// Writes to the same log as the player, so a test can check the order between the two, for example
// "activate" before "play".
class ScriptedAudioSession final : public RecordingAudioSession {
public:
    explicit ScriptedAudioSession(std::vector<std::string>& log) : m_log(log) {}
    QCoro::Task<bool> activate() override {
        m_log.push_back("activate");
        co_return grants;
    }
    QCoro::Task<void> deactivate() override {
        m_log.push_back("deactivate");
        co_return;
    }
    void interrupt() { Q_EMIT interrupted(); }
    void unplug() { Q_EMIT becameNoisy(); }
    // Set to false, activate() is still logged but answers that the session was refused.
    bool grants = true;

private:
    std::vector<std::string>& m_log;
};

// Over AsyncTest for the controllers, over ScreenFixture for the pages.
template <typename Base>
class RecordingScreensFixtureOf : public Base {
protected:
    // Wires a real store in the constructor, so that it is ready before a derived SetUp() runs.
    // The catalogue, the files and the store all ask `current` anew through `this`; setting it to
    // false makes the account stale for all three at once.
    RecordingScreensFixtureOf() {
        m_database = openHistory((m_folder.path() / "history.db").string());
        NativeMonitorRecordingFiles::Options options;
        options.root = [root = (m_folder.path() / "support").string()]() -> QCoro::Task<std::string> {
            co_return root;
        };
        auto files = std::make_unique<NativeMonitorRecordingFiles>(
            "me", [this] { return current; }, std::move(options));
        auto catalog = std::make_unique<MonitorRecordingCatalog>(
            "me", [this] { return current; }, *m_database, [this] { return nextId(); });
        auto inspector = std::make_unique<MeasuringRecordingInspector>();
        // The pointer is taken before ownership moves into the store. It is valid only as long as
        // the store lives.
        inspection = inspector.get();
        store = std::make_shared<MonitorRecordingStore>(
            std::move(catalog), [this] { return current; }, std::move(files), guards, std::move(inspector));
    }

    void TearDown() override {
        // A test may have closed the store itself. The store goes first because its work runs
        // through the guards and the database, which are closed after it, and the base comes last
        // because closing still needs a running event loop.
        if (store && !store->isClosed()) runTask(store->onClose());
        store.reset();
        runTask(guards.close());
        runTask(m_database->closeAndWait());
        Base::TearDown();
    }

    // Turns the event loop until `done` holds: the store's database work
    // answers from its worker thread. Fails the test when it never does.
    void waitFor(const std::function<bool()>& done) {
        int turn = 0;
        for (;; ++turn) {
            this->settle();
            // Allows 1000 waits of 5 ms, so at least five seconds, before giving up. The condition
            // is tested after settling and once more in the expectation below, so `done` must have
            // no side effects.
            if (done() || turn == 1000) break;
            // A short nested loop lets answers queued by the worker thread be delivered; the timer
            // ends it even if none arrive.
            QEventLoop loop;
            QTimer::singleShot(5, &loop, &QEventLoop::quit);
            loop.exec();
        }
        EXPECT_TRUE(done()) << "the screen's work never ended (" << turn << " turns)";
    }

    // Pads the counter to six digits, so the first id ends in "000001" and ids sort in the order
    // they were made. The padding holds up to 999,999 ids.
    std::string nextId() {
        std::string digits = std::to_string(++m_ids);
        digits.insert(0, 6 - digits.size(), '0');
        return "AAAAAAAAAAAAAAAAAA" + digits;
    }

    // A ready recording of `peer` whose file holds `bytes` bytes.
    MonitorRecording readyRecording(const std::string& peer = "monitor",
                                    MonitorRecordingKind kind = MonitorRecordingKind::audio, std::size_t bytes = 2000) {
        // Takes the path of a real recording: the store prepares a lease, the file is written
        // through the claimed output, and completing it has the file inspected and catalogued.
        auto lease = runTask(store->prepare(kind, peer, {}));
        auto output = lease->output();
        // No native recorder is running, so stopping has nothing to end and only confirms that the
        // output is closed.
        lease->bindNativeStop([output]() -> QCoro::Task<void> {
            output->confirmNativeClosed();
            co_return;
        });
        writeWholeFile(output->claimNativeOutput(), patterned(bytes, static_cast<std::uint32_t>(m_ids)));
        return runTask(store->complete(lease));
    }

    // A recording cut short: pending, with its closed length.
    MonitorRecording pendingRecording(const std::string& peer = "monitor") {
        auto lease = runTask(store->prepare(MonitorRecordingKind::audio, peer, {}));
        auto output = lease->output();
        lease->bindNativeStop([output]() -> QCoro::Task<void> {
            output->confirmNativeClosed();
            co_return;
        });
        writeWholeFile(output->claimNativeOutput(), patterned(100));
        // Released instead of completed, so the recording stays pending and can be deleted but not
        // played.
        runTask(store->releaseClosedPartial(lease));
        return *lease->recording();
    }

    // The hooks hold `this` and read the flags when they are called, so a test can withdraw
    // permission or hide the page in the middle of a preview. They must not be used after the
    // fixture is gone.
    MonitorRecordingPreview::Hooks previewHooks() {
        MonitorRecordingPreview::Hooks hooks;
        hooks.permitted = [this] { return permitted; };
        hooks.visible = [this] { return visible; };
        hooks.audioSession = [this]() -> QCoro::Task<std::shared_ptr<RecordingAudioSession>> {
            auto session = std::make_shared<ScriptedAudioSession>(log);
            // Kept so the test can interrupt or unplug the session that the preview itself asked
            // for.
            sessions.push_back(session);
            co_return session;
        };
        hooks.createOutput = [this](MonitorRecordingKind) {
            auto output = std::make_shared<ScriptedPreviewOutput>(log);
            // Two levels: unset keeps the player's ten seconds, while set to an empty value it
            // gives a player without a length. It applies to every player made from then on.
            if (nextDuration) output->duration = *nextDuration;
            outputs.push_back(output);
            // The cast gives the lambda the base pointer as its return type, which the hook hands
            // to the preview.
            return std::static_pointer_cast<RecordingPreviewOutput>(output);
        };
        return hooks;
    }

    // An erasure of the private history between me and `peer` that stays
    // under way until `release` completes.
    QCoro::Task<void> eraseConversation(std::string peer, SharedResult<void> release) {
        // The guard counts the conversation as being erased for as long as this work runs, and the
        // work does nothing but wait for `release`.
        auto erasure = guards.run(MessageHistoryScope::privateConversation("me", std::move(peer)),
                                  [release]() -> QCoro::Task<void> { co_await release; });
        co_await erasure;
    }

    // Declared first and so destroyed last: the database and the recordings live in this folder
    // and must be let go before it is removed.
    TemporaryFolder m_folder;
    std::unique_ptr<DatabaseService> m_database;
    MessageHistoryGuards guards;
    std::shared_ptr<MonitorRecordingStore> store;
    MeasuringRecordingInspector* inspection = nullptr;
    bool current = true;
    bool permitted = true;
    bool visible = true;
    std::optional<std::optional<std::chrono::microseconds>> nextDuration;
    // Shared by the players and the audio sessions, in the order the steps were asked for.
    std::vector<std::string> log;
    std::vector<std::shared_ptr<ScriptedPreviewOutput>> outputs;
    std::vector<std::shared_ptr<ScriptedAudioSession>> sessions;
    int m_ids = 0;
};

using RecordingScreensFixture = RecordingScreensFixtureOf<AsyncTest>;

}  // namespace ulvox::test

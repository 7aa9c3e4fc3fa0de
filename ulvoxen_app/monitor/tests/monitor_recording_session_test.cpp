// The listener's recording session over the real recording store (history
// database and recording folders) and a scripted native recorder: a whole
// recording into a finished entry, shared stops, a target replaced while the
// store prepares, a start the monitor does not authorise, the erasure of the
// conversation, and the keep and discard of the finished recording.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/live/local_recording_targets.h"
#include "ulvoxen_app/monitor/monitor_recording_session.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_catalog.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_inspector.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/monitor/recordings/native_monitor_recording_files.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"

namespace ulvox::monitor_recording_session_cases {
namespace {

namespace fs = std::filesystem;
using test::runTask;

// Measures the closed file as a native inspector would.
class MeasuringInspector final : public MonitorRecordingInspector {
public:
    QCoro::Task<bool> initialize() override { co_return true; }
    // Identity and length are taken from the output, so they agree with the file that was written;
    // the timing values are constants and say nothing about its content.
    QCoro::Task<MonitorRecordingMedia> inspect(std::shared_ptr<MonitorRecordingOutput> output) override {
        MonitorRecordingMedia media;
        media.id = output->recording().id();
        media.kind = output->recording().kind();
        media.bytes = co_await output->length();
        media.durationUs = 1'500'001;
        media.sampleRate = 48'000;
        media.channels = 1;
        media.secondSampleUs = 21'333;
        media.endSampleUs = 21'333;
        co_return media;
    }
    // Inspection leaves nothing running or open here, so draining and closing complete at once.
    QCoro::Task<void> drain(std::string) override { co_return; }
    QCoro::Task<void> close() override { co_return; }
};

// The native side of the monitor recordings channel as the tests script it.
class ScriptedRecorderShell {
public:
    using Answer = std::function<Value(const Value& arguments)>;
    // The handler captures this, so the object must outlive the calls made on the channel.
    explicit ScriptedRecorderShell(PlatformChannels& channels) {
        channels.setNativeHandler(SelectedLocalMonitorRecording::kChannel,
                                  [this](std::string method, Value arguments) -> QCoro::Task<Value> {
                                      // Recorded before the wait below: a test can tell from the
                                      // list that a held call has arrived.
                                      calls.push_back({method, arguments});
                                      // The hold is erased before the wait and so applies to one
                                      // call. It only delays: the answer is looked up after it
                                      // ends, so a test may still change that answer in the
                                      // meantime.
                                      if (auto held = holds.find(method); held != holds.end()) {
                                          auto pending = held->second;
                                          holds.erase(held);
                                          (void)co_await pending;
                                      }
                                      auto scripted = answers.find(method);
                                      if (scripted == answers.end()) {
                                          // There is no default answer here. A method that no test
                                          // scripted fails as on a channel without a handler, so
                                          // an unexpected call does not pass for a success.
                                          throw MissingPluginException("monitor_recordings", method);
                                      }
                                      co_return scripted->second(arguments);
                                  });
    }
    struct Call {
        std::string method;
        Value arguments;
    };
    // The next call of a held method waits until the test completes it.
    SharedResult<void> hold(const std::string& method) {
        // The result carries no value; completing the returned copy releases the waiting call,
        // which then gets its scripted answer.
        SharedResult<void> pending;
        holds[method] = pending;
        return pending;
    }
    std::map<std::string, Answer> answers;
    std::vector<Call> calls;
    std::map<std::string, SharedResult<void>> holds;
};

// Builds a reply that names the same recorder, file and tokens as the request. A key the request
// lacks is left out of the reply too.
Value echo(const Value& arguments, ValueMap extra) {
    ValueMap reply;
    for (const char* key : {"version", "recorderId", "ulvoxToken", "fileId", "recordingKind", "localMediaToken",
                            "localMediaAccount", "localRecordingToken"}) {
        if (const Value* value = arguments.asMap().find(key)) reply.set(key, *value);
    }
    // Set after the copied keys, so an extra entry replaces a copied one of the same name.
    for (const auto& [key, value] : extra) reply.set(key, value);
    return Value(std::move(reply));
}

// Plays the monitor's part for the session: its flags decide what is allowed, and its lists keep
// the tokens that were requested and released so that the tests can compare them.
class SessionHost final : public MonitorRecordingSessionHost {
public:
    bool foreground() override { return inForeground; }
    bool permitted() override { return allowed; }
    bool videoPermitted() override { return true; }
    std::shared_ptr<LocalRecordingIndication> indication() override { return shownMark; }
    std::shared_ptr<LocalAudioRecordingTarget> recordingTarget(MonitorRecordingKind) override {
        // Runs before the target is read, so a callback that replaces the target already affects
        // this very request.
        if (onTarget) onTarget();
        return target;
    }
    SharedResult<bool> requestRecording(const std::string& token, MonitorRecordingKind, Check) override {
        // Noted whatever the answer is, so a refused request can be matched with its release as
        // well.
        requested.push_back(token);
        return SharedResult<bool>::completed(authorize);
    }
    void releaseRecording(const std::string& token) override { released.push_back(token); }
    QCoro::Task<void> showIndicator(const std::string& token, MonitorRecordingKind kind, Check) override {
        // The mark carries the token and kind of the session's own request, and its check holds
        // until the mark is retired.
        shownMark = std::make_shared<LocalRecordingIndication>("SessionSessionSessionSes", "me", token, kind,
                                                               [] { return true; });
        co_return;
    }
    QCoro::Task<void> hideIndicator(const std::string&) override {
        // Retired before it is dropped, because others may still hold the shared mark and must see
        // that it has ended.
        if (shownMark) shownMark->retire();
        shownMark = nullptr;
        ++hides;
        co_return;
    }

    bool inForeground = true;
    bool allowed = true;
    bool authorize = true;
    int hides = 0;
    std::function<void()> onTarget;
    // The check always holds, so this target never expires by itself; a test replaces the object
    // to simulate a change.
    std::shared_ptr<LocalAudioRecordingTarget> target = std::make_shared<BorrowedAudioTarget>(
        "pc-1", "receiver-a", "track-a", "stream-1", [](const BorrowedAudioTarget&) { return true; });
    std::shared_ptr<LocalRecordingIndication> shownMark;
    std::vector<std::string> requested;
    std::vector<std::string> released;
};

class SessionTest : public ::testing::Test {
protected:
    // Everything the session refers to is built first: the database, the store over it and the
    // native answers. The session comes last because it is given references to the store, guards,
    // host, channels and timers.
    void SetUp() override {
        m_database = test::openHistory((m_folder.path() / "history.db").string());
        NativeMonitorRecordingFiles::Options options;
        // The root lies inside the temporary folder and is captured by value, so it does not
        // depend on the fixture's path object.
        options.root = [root = support().string()]() -> QCoro::Task<std::string> { co_return root; };
        m_store = std::make_unique<MonitorRecordingStore>(
            std::make_unique<MonitorRecordingCatalog>("me", [] { return true; }, *m_database,
                                                      [this] { return recordingId(++m_ids); }),
            [] { return true; },
            std::make_unique<NativeMonitorRecordingFiles>("me", [] { return true; }, std::move(options)), m_guards,
            std::make_unique<MeasuringInspector>(),
            [] { return ProtocolTime(std::chrono::microseconds(1'714'557'600'000'000)); });
        // The scripted shell throws for unknown methods, so each native method a recording needs
        // gets an answer here; the tests replace single entries.
        m_shell.answers["recordingCapabilities"] = [](const Value&) { return Value(3); };
        m_shell.answers["recordingVideoCapabilities"] = [](const Value&) { return Value(4); };
        // The native recorder writes the file it was given.
        m_shell.answers["recordingStart"] = [](const Value& arguments) {
            // The file has to exist: the store later closes and measures it, and the inspector
            // reports its actual length.
            test::writeWholeFile(*arguments["path"].text(), test::patterned(2000));
            return echo(arguments, {{"started", true}});
        };
        m_shell.answers["recordingState"] = [](const Value& arguments) {
            return echo(arguments, {{"active", true}, {"failed", false}, {"finalized", false}});
        };
        // The two flags are separate facts: the recorder has let go, and the file was closed
        // properly. A test below keeps the first and denies the second.
        m_shell.answers["recordingStop"] = [](const Value& arguments) {
            return echo(arguments, {{"released", true}, {"finalized", true}});
        };
        m_session = std::make_unique<MonitorRecordingSession>(*m_store, m_guards, "monitor", m_host, m_channels,
                                                              m_timers);
    }
    // Closes from the user down to what is used: the session needs the store, and the store needs
    // the guards and the database. Each close is awaited before its object is destroyed.
    void TearDown() override {
        // A test may already have closed the session, so this can be its second close.
        if (m_session) runTask(m_session->onClose());
        m_session.reset();
        if (m_store && !m_store->isClosed()) runTask(m_store->onClose());
        m_store.reset();
        runTask(m_guards.close());
        runTask(m_database->closeAndWait());
    }

    // Pads the counter to six digits, so 1 ends in 000001 and 12 in 000012, and all ids have the
    // same length. The counter must stay at or below 999999: with seven digits the unsigned
    // subtraction would wrap.
    static std::string recordingId(int n) {
        std::string digits = std::to_string(n);
        digits.insert(0, 6 - digits.size(), '0');
        return "AAAAAAAAAAAAAAAAAA" + digits;
    }
    fs::path support() const { return m_folder.path() / "support"; }
    // Counts the catalogue rows whatever their state, read directly from the database and not
    // through the store under test.
    std::int64_t rowCount() {
        auto statement = m_database->database().prepare(
            "SELECT COUNT(*) FROM feature_records WHERE namespace LIKE 'monitor_recordings_v1:%'");
        statement.step();
        return statement.integer(0);
    }

    // A start that fails answers false and does not throw; the tests find the reason in
    // lastError().
    bool start() { return runTask(test::awaitResult(m_session->startLocally(MonitorRecordingKind::audio))); }
    std::optional<MonitorRecording> stop() { return runTask(test::awaitResult(m_session->stopLocally())); }
    std::size_t recordingFolders() {
        const auto account = support() / "UlvoxenRecordings" / NativeMonitorRecordingFiles::accountHash("me");
        // The account's folder may not exist yet, and iterating over a missing folder would throw,
        // so that case counts as none.
        if (!fs::exists(account)) return 0;
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(account)) count += entry.is_directory() ? 1 : 0;
        return count;
    }

    // Declared first and so destroyed last, after the database and the store that have files in
    // it.
    test::TemporaryFolder m_folder;
    std::unique_ptr<DatabaseService> m_database;
    MessageHistoryGuards m_guards;
    std::unique_ptr<MonitorRecordingStore> m_store;
    int m_ids = 0;
    PlatformChannels m_channels;
    // Must follow m_channels, because its constructor registers the handler there.
    ScriptedRecorderShell m_shell{m_channels};
    VirtualTimerFactory m_timers;
    SessionHost m_host;
    std::unique_ptr<MonitorRecordingSession> m_session;
};

TEST_F(SessionTest, ARecordingRunsAndFinishesIntoAReadyEntry) {
    EXPECT_TRUE(m_session->canStart());
    EXPECT_TRUE(start());
    EXPECT_EQ(m_session->state(), BabyMonitorCaptureState::active);
    EXPECT_FALSE(m_session->canStart()) << "one attempt at a time";
    ASSERT_EQ(m_host.requested.size(), 1U);
    // Read before refresh() below, which makes another native call and may move the recorded ones.
    const Value& started = m_shell.calls.back().arguments;
    // The monitor and the native recorder must be given the same token, or the recorder could run
    // under a permission that was granted for something else.
    EXPECT_EQ(*started["localRecordingToken"].text(), m_host.requested[0]);
    runTask(m_session->refresh());
    EXPECT_FALSE(m_session->lastError());

    auto first = m_session->stopLocally();
    auto second = m_session->stopLocally();
    // Both callers get one shared result, so the recorder is stopped and the entry finished once.
    EXPECT_TRUE(first.sameAs(second));
    const auto finished = runTask(test::awaitResult(first));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->state(), MonitorRecordingState::ready);
    // The finished recording outlives its attempt: the attempt and its state are gone below, but
    // the entry can still be kept or discarded.
    EXPECT_EQ(m_session->finished()->id(), finished->id());
    EXPECT_FALSE(m_session->hasAttempt());
    EXPECT_FALSE(m_session->state());
    EXPECT_EQ(m_host.released, m_host.requested) << "the handshake is released";
    EXPECT_EQ(m_host.hides, 1);
    // After it completed, another stop finishes again and answers the last one.
    EXPECT_EQ(stop()->id(), finished->id());
    EXPECT_EQ(m_session->finished()->id(), finished->id()) << "and still holds it";

    // The repeated stop added no second row.
    EXPECT_EQ(rowCount(), 1);
    runTask(test::awaitResult(m_session->keepCompleted()));
    EXPECT_EQ(m_session->finished()->state(), MonitorRecordingState::retained);
    // Discarding also works on an entry that was already kept, and it removes the row as well as
    // the selection.
    runTask(test::awaitResult(m_session->discardLocally()));
    EXPECT_FALSE(m_session->finished());
    EXPECT_EQ(rowCount(), 0);
}

TEST_F(SessionTest, AStopDuringTheStartWaitsForTheStartToEnd) {
    // Set before the start, because this is the first native call the start makes, and it has to
    // be caught.
    auto capabilities = m_shell.hold("recordingCapabilities");
    auto starting = m_session->startLocally(MonitorRecordingKind::audio);
    // The store prepares on its database thread; the limit only ends a hang.
    QElapsedTimer safety;
    safety.start();
    // The store works on a real thread, so virtual time cannot bring this about. Events are
    // processed in slices of up to 10 ms until the native call arrives.
    while (m_shell.calls.empty() && safety.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_EQ(m_shell.calls.size(), 1U) << "the start waits for the native recorder";
    auto stopping = m_session->stopLocally();
    // The start has not ended and the stop is waiting for it, so a new attempt must not begin.
    EXPECT_FALSE(m_session->canStart());
    capabilities.complete();
    // Neither one fails: the interrupted start answers false, and the stop has no recording to
    // give.
    EXPECT_FALSE(runTask(test::awaitResult(starting)));
    EXPECT_FALSE(runTask(test::awaitResult(stopping)));
    EXPECT_FALSE(m_session->hasAttempt());
    EXPECT_EQ(rowCount(), 0);
    EXPECT_TRUE(m_host.requested.empty()) << "the monitor was never asked";
    EXPECT_TRUE(m_session->canStart());
}

TEST_F(SessionTest, ATargetReplacedDuringPreparationLeavesNoEntryOrFolder) {
    int asked = 0;
    m_host.onTarget = [&] {
        // The start fetches the target twice; the store's admission asks again.
        if (++asked == 3) {
            // The connection and stream ids stay the same while receiver and track change, so a
            // comparison of "pc-1" or "stream-1" alone would miss the replacement.
            m_host.target = std::make_shared<BorrowedAudioTarget>(
                "pc-1", "receiver-b", "track-b", "stream-1", [](const BorrowedAudioTarget&) { return true; });
        }
    };
    EXPECT_FALSE(start());
    EXPECT_TRUE(m_session->lastError());
    EXPECT_FALSE(m_session->hasAttempt());
    EXPECT_EQ(rowCount(), 0);
    // The preparation must be undone on disk as well as in the database.
    EXPECT_EQ(recordingFolders(), 0U);
    EXPECT_TRUE(m_host.requested.empty());
    // The callback refers to a local variable of this test, while the host lives on into TearDown.
    m_host.onTarget = {};
    EXPECT_TRUE(m_session->canStart());
}

TEST_F(SessionTest, AStartTheMonitorDoesNotAuthoriseLeavesNothing) {
    m_host.authorize = false;
    EXPECT_FALSE(start());
    ASSERT_TRUE(m_session->lastError());
    EXPECT_FALSE(m_session->hasAttempt());
    EXPECT_EQ(rowCount(), 0);
    EXPECT_EQ(recordingFolders(), 0U);
    // A refused request is released all the same, with the token that was requested.
    EXPECT_EQ(m_host.released, m_host.requested);
}

TEST_F(SessionTest, AStopWithoutAClosedFileLeavesAnInterruptedRecording) {
    m_shell.answers["recordingStop"] = [](const Value& arguments) {
        // The recorder is released but the file was not closed properly, so the recording cannot
        // become ready.
        return echo(arguments, {{"released", true}, {"finalized", false}});
    };
    EXPECT_TRUE(start());
    test::expectTaskError<StateError>(test::awaitResult(m_session->stopLocally()),
                                      "Recording output was not successfully closed");
    // The attempt stays so that the user can decide about the partial file, although the session
    // no longer holds any resources.
    EXPECT_TRUE(m_session->hasAttempt());
    EXPECT_FALSE(m_session->ownsResources());
    EXPECT_TRUE(m_session->canKeepInterrupted());
    runTask(test::awaitResult(m_session->keepInterruptedLocally()));
    EXPECT_FALSE(m_session->hasAttempt());
    // Keeping the partial settles the attempt and leaves its row, so a second keep finds nothing
    // to act on and fails.
    EXPECT_EQ(rowCount(), 1);
    test::expectTaskError<StateError>(test::awaitResult(m_session->keepInterruptedLocally()),
                                      "Closed partial unavailable");
}

TEST_F(SessionTest, ErasingTheConversationForgetsTheFinishedRecording) {
    EXPECT_TRUE(start());
    ASSERT_TRUE(stop());
    int changes = 0;
    // The connection ends with the test body: the close in TearDown changes
    // the session again, after `changes` is gone.
    QObject scope;
    QObject::connect(m_session.get(), &AppLifecycle::changed, &scope, [&] { ++changes; });
    // Starts as true, so the test also fails if the erasure never runs.
    bool sawFinished = true;
    auto erase = [&]() -> QCoro::Task<void> {
        // Looks from inside the erasure: the session must have let go of the recording before the
        // data is removed, not afterwards.
        sawFinished = m_session->finished().has_value();
        co_return;
    };
    // The account and conversation are those the store and the session were created with; the
    // guards use this scope to find who has to let go.
    runTask(m_guards.run(MessageHistoryScope::privateConversation("me", "monitor"), erase));
    EXPECT_FALSE(sawFinished);
    EXPECT_FALSE(m_session->finished());
    EXPECT_FALSE(m_session->completion());
    // At least one notice is required; how many the session sends is left open.
    EXPECT_GE(changes, 1);
    test::expectTaskError<StateError>(test::awaitResult(m_session->keepCompleted()), "Recording selection unavailable");
}

TEST_F(SessionTest, ANativeLimitStopsTheRecordingOnTheNextRefresh) {
    EXPECT_TRUE(start());
    // Replaced after the start, so the recorder appears to run first and then to have ended by
    // itself with a closed file.
    m_shell.answers["recordingState"] = [](const Value& arguments) {
        return echo(arguments, {{"active", false}, {"failed", false}, {"finalized", true}, {"completion", "byteLimit"}});
    };
    // No stop is called in this test: the refresh alone notices the end, finishes the entry and
    // takes over the reason.
    runTask(m_session->refresh());
    ASSERT_TRUE(m_session->finished());
    EXPECT_EQ(m_session->completion(), LocalMonitorRecordingCompletion::byteLimit);
    EXPECT_FALSE(m_session->hasAttempt());
}

TEST_F(SessionTest, ClosingTheSessionFinishesARunningRecording) {
    EXPECT_TRUE(start());
    runTask(m_session->onClose());
    EXPECT_TRUE(m_session->isClosed());
    EXPECT_FALSE(m_session->hasAttempt());
    // Closing ends the recording as a stop would and does not discard it, so its row remains.
    EXPECT_EQ(rowCount(), 1);
    EXPECT_FALSE(m_session->canStart());
}

}  // namespace
}  // namespace ulvox::monitor_recording_session_cases

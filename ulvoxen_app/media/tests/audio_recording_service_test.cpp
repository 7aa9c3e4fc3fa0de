// The audio recording service over a fake recorder on virtual time: shared
// starts, stops that overtake the permission question, file names, the
// microphone leases and what every kind of end leaves on disk.
#include "ulvoxen_app/media/audio/audio_recording_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A recorder whose answers the test decides. A file capture writes its file
// at once, so the test sees what the service leaves behind.
class ScriptedRecorder final : public AudioRecorder {
public:
    // Answers from `granted` at once, or, when `permission` is set, suspends until the test
    // completes it. That pause is the window in which a stop, a second start or a lapsed purpose
    // can overtake a start.
    QCoro::Task<bool> hasPermission() override {
        ++permissionAsks;
        if (!permission) co_return granted;
        // The coroutine waits on its own handle, so a test may assign `permission` anew while an
        // earlier question is still open. Copies share one result: completing the test's `answer`
        // resumes this wait.
        const auto answer = *permission;
        co_return co_await answer;
    }
    // A refused start throws before the file and the `starts` entry exist, so it leaves no trace
    // here.
    QCoro::Task<void> start(AudioRecordSettings settings, std::string path) override {
        if (failStart) throw PlatformException("busy", "Microphone busy");
        // std::ofstream creates a file but no missing folders, so the audio directory has to exist
        // by the time the recorder is started.
        std::ofstream(path) << "aac";
        starts.push_back({settings, path});
        running = true;
        co_return;
    }
    // Caller and recorder hold the same stream object, which is how stop() can finish the stream a
    // reader is still using.
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings settings) override {
        streamSettings = settings;
        stream = std::make_shared<AudioByteStream>();
        running = true;
        // Returning the member itself would let co_return move out of it, and stop() would then
        // find no stream to finish.
        auto started = stream;
        co_return started;
    }
    // The count, the `running` flag and the end of the stream come before the failure, so even a
    // stop that throws has released the microphone.
    QCoro::Task<std::optional<std::string>> stop() override {
        ++stops;
        running = false;
        if (stream) stream->finish();
        if (failStop) throw PlatformException("audio", "Recording holds no sound");
        // No path is reported when nothing was recorded to a file, when a stream was opened, or
        // when the test withholds the confirmation. `stream` is not cleared again, so after a PCM
        // capture this recorder reports no file path.
        if (starts.empty() || stream || !confirmsOutput) co_return std::nullopt;
        // A copy: QCoro's co_return moves out of a non-const lvalue.
        co_return std::optional<std::string>(starts.back().path);
    }
    QCoro::Task<void> dispose() override {
        ++disposals;
        co_return;
    }

    // One entry per successful file start, in call order; stop() reports the path of the last one.
    struct Start {
        AudioRecordSettings settings;
        std::string path;
    };
    // Read only while `permission` is empty.
    bool granted = true;
    // When set, permission waits for the test.
    std::optional<SharedResult<bool>> permission;
    bool failStart = false;
    bool failStop = false;
    // When false, stop() succeeds without a path although the file was written, so the service
    // must deal with the file left on disk.
    bool confirmsOutput = true;
    bool running = false;
    int permissionAsks = 0;
    int stops = 0;
    int disposals = 0;
    std::vector<Start> starts;
    std::optional<AudioRecordSettings> streamSettings;
    std::shared_ptr<AudioByteStream> stream;
};


class AudioRecordingServiceTest : public test::AsyncTest {
protected:
    AudioRecordingServiceTest() { m_services.registerService(m_log.service()); }
    // The close runs to its end while the recorder, folder and timers still exist. One test has
    // closed the service by then, so onClose() must accept being called again.
    ~AudioRecordingServiceTest() override { test::runTask(m_service->onClose()); }

    // Lists the direct entries of the audio directory, in no fixed order, so tests check only
    // emptiness or the count. A directory that was never created counts as empty; without that
    // check directory_iterator would throw.
    std::vector<std::string> filesLeft() const {
        std::vector<std::string> names;
        if (!fs::exists(m_directory)) return names;
        for (const auto& entry : fs::directory_iterator(m_directory)) names.push_back(entry.path().filename());
        return names;
    }
    // Compares the whole text, so a matching record also proves the full path in it.
    bool logged(const std::string& text) const {
        for (const auto& record : m_log.records()) {
            if (record.text == text) return true;
        }
        return false;
    }

    // The order of these members matters: the directory is built from the folder, `m_folders` from
    // the directory, and the service from nearly everything above it. Being last, the service is
    // also destroyed first.
    test::TemporaryFolder m_folder;
    std::string m_directory = m_folder.file("support/Ulvoxen-tmp/UlvoxenAudio");
    test::LogCapture m_log;
    AppServices m_services;
    std::shared_ptr<ScriptedRecorder> m_recorder = std::make_shared<ScriptedRecorder>();
    AudioDirectory m_folders = fixedAudioDirectory(m_directory);
    // Clock reading for the file names, in milliseconds. It stays put unless a test assigns it,
    // whatever advance() does, so the first recording is audio_1700000000000.m4a.
    std::int64_t m_now = 1'700'000'000'000;
    std::unique_ptr<AudioRecordingService> m_service = std::make_unique<AudioRecordingService>(
        m_services, m_recorder, m_folders, timers, [this] { return m_now; });
};

TEST_F(AudioRecordingServiceTest, ConcurrentStartsShareOneRecordingThatStopsIntoItsFile) {
    SharedResult<bool> answer;
    // The open question keeps the first start unfinished while the second is made; with an
    // immediate answer there would be nothing to share.
    m_recorder->permission = answer;
    const auto first = m_service->startRecording();
    const auto second = m_service->startRecording();
    EXPECT_TRUE(first.sameAs(second));
    answer.complete(true);
    EXPECT_TRUE(test::runTask(test::awaitResult(second)));
    EXPECT_EQ(m_recorder->permissionAsks, 1);
    ASSERT_EQ(m_recorder->starts.size(), 1U);
    const auto path = m_directory + "/audio_1700000000000.m4a";
    EXPECT_EQ(m_recorder->starts[0].path, path);
    EXPECT_EQ(m_recorder->starts[0].settings, AudioRecordingService::fileSettings());
    EXPECT_TRUE(m_service->isRecording().value());
    EXPECT_FALSE(m_service->captureAvailable());
    EXPECT_TRUE(logged("Started recording to: " + path));

    advance(seconds(3));
    // `m_now` has not moved, so the 3 cannot come from the clock that names the files.
    EXPECT_EQ(m_service->recordingSeconds().value(), 3);
    EXPECT_EQ(test::runTask(test::awaitResult(m_service->stopRecording())), path);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(logged("Stopped recording. File saved at: " + path));
    EXPECT_FALSE(m_service->isRecording().value());
    advance(seconds(2));
    EXPECT_EQ(m_service->recordingSeconds().value(), 3) << "the counter keeps its last value after a stop";
    EXPECT_TRUE(m_service->captureAvailable());
}

TEST_F(AudioRecordingServiceTest, AStopBeforeThePermissionAnswerLeavesNoFile) {
    SharedResult<bool> answer;
    m_recorder->permission = answer;
    const auto start = m_service->startRecording();
    // The stop arrives while the start is suspended in the permission question. The granted answer
    // that follows must not revive it: the start yields false and the stop has no file to return.
    const auto stop = m_service->stopRecording();
    answer.complete(true);
    EXPECT_FALSE(test::runTask(test::awaitResult(start)));
    EXPECT_EQ(test::runTask(test::awaitResult(stop)), std::nullopt);
    EXPECT_TRUE(m_recorder->starts.empty()) << "the invalidated start never reached the recorder";
    EXPECT_TRUE(filesLeft().empty());
    EXPECT_FALSE(m_service->isRecording().value());
    EXPECT_TRUE(m_service->captureAvailable());
}

TEST_F(AudioRecordingServiceTest, NamesNeverRepeatWithinARun) {
    std::vector<std::string> names;
    // Two recordings in one millisecond, then the clock stepping back.
    for (const std::int64_t now : {m_now, m_now, m_now - 5000}) {
        // The list's values were computed before the loop, so assigning `m_now` here does not
        // shift the later ones; the third stays 1699999995000.
        m_now = now;
        ASSERT_TRUE(test::runTask(test::awaitResult(m_service->startRecording())));
        // Without this stop the next start would meet a recording in progress instead of beginning
        // a new file.
        const auto file = test::runTask(test::awaitResult(m_service->stopRecording()));
        ASSERT_TRUE(file.has_value());
        names.push_back(fs::path(*file).filename());
    }
    // The second reading repeats the first and the third lies five seconds behind, yet the names
    // count on by one: ...000, ...001, ...002. A name from the bare clock would overwrite the
    // first file and sort the third before it.
    EXPECT_EQ(names, (std::vector<std::string>{"audio_1700000000000.m4a", "audio_1700000000001.m4a",
                                               "audio_1700000000002.m4a"}));
}

TEST_F(AudioRecordingServiceTest, ALeaseClosedDuringPcmCaptureFreesTheMicrophone) {
    auto lease = m_service->acquireLease();
    ASSERT_NE(lease, nullptr);
    const auto stream = test::runTask(test::awaitResult(lease->startPcm16Stream()));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(m_recorder->streamSettings, AudioRecordingService::pcmSettings());
    EXPECT_TRUE(m_service->isStreaming().value());
    // A second lease is refused with null, not with an error, so callers have to test the pointer.
    EXPECT_EQ(m_service->acquireLease(), nullptr);

    test::runTask(test::awaitResult(lease->close()));
    // The reader's own copy of the stream sees the end, so a loop reading it can finish.
    EXPECT_TRUE(stream->isFinished());
    EXPECT_FALSE(m_recorder->running);
    EXPECT_FALSE(m_service->isStreaming().value());
    EXPECT_FALSE(lease->isCurrent());
    EXPECT_TRUE(filesLeft().empty());
    EXPECT_NE(m_service->acquireLease(), nullptr) << "the next feature gets the microphone";
}

TEST_F(AudioRecordingServiceTest, OneHolderAtATime) {
    // The direct recording keeps leases out.
    ASSERT_TRUE(test::runTask(test::awaitResult(m_service->startRecording())));
    EXPECT_EQ(m_service->acquireLease(), nullptr);
    test::runTask(test::awaitResult(m_service->cancelRecording()));
    EXPECT_TRUE(filesLeft().empty()) << "a cancelled recording is deleted";

    // A lease keeps the direct operations out.
    auto lease = m_service->acquireLease();
    ASSERT_NE(lease, nullptr);
    // Under a lease the direct start and stop answer false and nullopt instead of throwing, and
    // the lease stays in force.
    EXPECT_FALSE(test::runTask(test::awaitResult(m_service->startRecording())));
    EXPECT_EQ(test::runTask(test::awaitResult(m_service->stopRecording())), std::nullopt);

    // A lease that records cannot lend; one that lends cannot record.
    ASSERT_TRUE(test::runTask(test::awaitResult(lease->start())));
    EXPECT_EQ(lease->borrowForLive(), nullptr);
    ASSERT_TRUE(test::runTask(test::awaitResult(lease->stop())).has_value());
    auto live = lease->borrowForLive();
    ASSERT_NE(live, nullptr);
    EXPECT_TRUE(live->current());
    EXPECT_TRUE(test::runTask(live->hasPermission()));
    EXPECT_EQ(lease->borrowForLive(), nullptr);
    EXPECT_FALSE(test::runTask(test::awaitResult(lease->start())));
    EXPECT_EQ(test::runTask(test::awaitResult(lease->stop())), std::nullopt);
    // The borrowed microphone has to be closed before its lease.
    test::expectTaskError<StateError>(test::awaitResult(lease->close()), "Live microphone is still in use");
    EXPECT_TRUE(lease->isCurrent()) << "the refused close leaves the lease open";

    live->close();
    EXPECT_FALSE(live->current());
    // The recorder still grants permission; the false comes from the loan having ended.
    EXPECT_FALSE(test::runTask(live->hasPermission()));
    test::runTask(test::awaitResult(lease->close()));
    EXPECT_NE(m_service->acquireLease(), nullptr);
}

TEST_F(AudioRecordingServiceTest, APurposeThatLapsesDuringThePermissionQuestionStopsTheStart) {
    struct Case {
        const char* name;
        bool throws;
        std::optional<bool> answer;
        bool started;
    };
    const std::vector<Case> cases = {
        {"no longer wanted", false, false, false},
        {"the check fails", true, std::nullopt, false},
        {"no answer counts as yes", false, std::nullopt, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto lease = m_service->acquireLease();
        ASSERT_NE(lease, nullptr);
        SharedResult<bool> answer;
        m_recorder->permission = answer;
        bool asked = false;
        // The purpose is asked more than once: the first call says yes, and the table's answer
        // applies from the second call on, after the permission question. The lambda refers to
        // locals of this iteration, so the start must finish before the iteration ends, which the
        // await below ensures.
        const auto start = lease->start([&]() -> std::optional<bool> {
            if (!asked) {
                asked = true;
                return true;
            }
            // A check that throws counts as no: the start yields false and the exception does not
            // reach the caller.
            if (testCase.throws) throw StateError("Purpose unknown");
            return testCase.answer;
        });
        answer.complete(true);
        EXPECT_EQ(test::runTask(test::awaitResult(start)), testCase.started);
        EXPECT_EQ(m_service->isRecording().value(), testCase.started);
        EXPECT_TRUE(lease->isCurrent()) << "the lease keeps the microphone";
        test::runTask(test::awaitResult(lease->close()));
        // In the row that did start, closing the lease without a stop discards the recording.
        EXPECT_TRUE(filesLeft().empty());
    }
}

TEST_F(AudioRecordingServiceTest, EndsThatLeaveNoFile) {
    struct Case {
        const char* name;
        bool confirmsOutput;
        bool failStart;
        bool droppedLease;
        // Defaults to false, so only the row that needs a failing stop names it.
        bool failStop = false;
    };
    const std::vector<Case> cases = {
        {"the recorder confirms no output", false, false, false},
        {"the recorder fails to start", true, true, false},
        {"the lease is dropped while it records", true, false, true},
        // A file that is not whole, or holds no sound: the failure reaches
        // the caller and the microphone is free again.
        {"the recorder refuses what it wrote", true, false, false, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The rows share one recorder, so the three switches are set afresh each time.
        m_recorder->confirmsOutput = testCase.confirmsOutput;
        m_recorder->failStart = testCase.failStart;
        m_recorder->failStop = testCase.failStop;
        auto lease = m_service->acquireLease();
        ASSERT_NE(lease, nullptr);
        const auto start = lease->start();
        if (testCase.failStart) {
            test::expectTaskError<PlatformException>(test::awaitResult(start), "Microphone busy");
        } else {
            ASSERT_TRUE(test::runTask(test::awaitResult(start)));
            // The file is on disk at this point, so an empty directory later means it was deleted,
            // not that it was never written.
            ASSERT_EQ(filesLeft().size(), 1U);
        }
        if (testCase.droppedLease) {
            // A destructor cannot await, so the clean-up of a dropped lease is given time to run
            // before the checks.
            lease.reset();
            settle();
        } else if (testCase.failStop) {
            test::expectTaskError<PlatformException>(test::awaitResult(lease->stop()), "Recording holds no sound");
            test::runTask(test::awaitResult(lease->close()));
        } else {
            EXPECT_EQ(test::runTask(test::awaitResult(lease->stop())), std::nullopt);
            test::runTask(test::awaitResult(lease->close()));
        }
        EXPECT_TRUE(filesLeft().empty());
        EXPECT_FALSE(m_service->isRecording().value());
        EXPECT_TRUE(m_service->captureAvailable());
    }
    // The last row left this set, and the fixture still closes the service on the same recorder
    // afterwards.
    m_recorder->failStop = false;
}

TEST_F(AudioRecordingServiceTest, ClosingDiscardsTheRecordingAndEndsEveryOperation) {
    auto lease = m_service->acquireLease();
    ASSERT_TRUE(test::runTask(test::awaitResult(lease->start())));
    // The lease is still held and recording, so closing has to stop the recorder, delete the file
    // and end the lease by itself.
    test::runTask(m_service->onClose());
    EXPECT_EQ(m_recorder->disposals, 1);
    EXPECT_FALSE(m_recorder->running);
    EXPECT_TRUE(filesLeft().empty());
    EXPECT_FALSE(m_service->isRecording().value());
    EXPECT_FALSE(lease->isCurrent());
    EXPECT_FALSE(test::runTask(test::awaitResult(m_service->startRecording())));
    EXPECT_EQ(m_service->acquireLease(), nullptr);
    test::runTask(m_service->onClose());
    EXPECT_EQ(m_recorder->disposals, 1) << "closed once";
}

}  // namespace
}  // namespace ulvox

// The screens' rows of the service graph: the voice-note recorder the
// messages controller records through, over the audio recording service,
// and the platform parts the notification row cannot do without.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/app/app_services.h"
#include "ulvoxen_app/controller/graph/screen_rows.h"
#include "ulvoxen_app/service/audio/audio_recorder.h"
#include "ulvoxen_app/service/audio/audio_recording_service.h"
#include "ulvoxen_app/service/ports/audio_ports.h"

namespace ulvox::test {
namespace {

// Stands in for the real recorder: permission is always granted, and a recording is a small file
// written at the path the service chose.
class FileRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<void> start(AudioRecordSettings, std::string path) override {
        // The temporary stream closes at the end of the statement, so the file exists on disk
        // before start() completes.
        std::ofstream(path) << "aac";
        m_path = path;
        co_return;
    }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        auto stream = std::make_shared<AudioByteStream>();
        co_return stream;
    }
    // Gives the path once and forgets it; a second stop, or one without a start, returns no value.
    QCoro::Task<std::optional<std::string>> stop() override {
        std::optional<std::string> path = m_path;
        m_path.reset();
        co_return path;
    }
    QCoro::Task<void> dispose() override { co_return; }

private:
    std::optional<std::string> m_path;
};

// Points the service at the test's temporary folder, so the test can tell where a recording must
// land.
class FolderOf final : public AudioFolders {
public:
    explicit FolderOf(std::string path) : m_path(std::move(path)) {}
    QCoro::Task<std::string> audioRecordingDirectory() override {
        std::string path = m_path;
        co_return path;
    }

private:
    std::string m_path;
};

class VoiceNoteRecorderTest : public AsyncTest {
protected:
    // The services are reset and awaited before the base class tears down, so their shutdown still
    // runs in the working test environment.
    void TearDown() override {
        run(awaitResult(services.reset()));
        AsyncTest::TearDown();
    }

    // Members are built from top to bottom and each needs the ones above: the folder gives the
    // path, the services take the audio service, and the recorder wraps that service.
    TemporaryFolder folder;
    FolderOf folders{folder.path().string()};
    AppServices services;
    std::shared_ptr<AudioRecordingService> audio = services.registerService(
        std::make_shared<AudioRecordingService>(services, std::make_shared<FileRecorder>(), folders, timers));
    AudioVoiceNoteRecorder recorder{audio};
};

TEST_F(VoiceNoteRecorderTest, RecordsAVoiceNoteThroughTheAudioService) {
    EXPECT_TRUE(run(recorder.startRecording()));
    const auto path = run(recorder.stopRecording());
    ASSERT_TRUE(path.has_value());
    // The parent folder shows that the path came from the service's folder lookup and was passed
    // through unchanged in place.
    EXPECT_EQ(std::filesystem::path(*path).parent_path(), folder.path());
}

TEST_F(VoiceNoteRecorderTest, DoesNotStartWhileTheMicrophoneIsLeasedOrTheServiceIsGone) {
    {
        // The lease lives until the end of this block; while it is held, the start must be
        // refused.
        const auto lease = audio->acquireLease();
        ASSERT_NE(lease, nullptr);
        EXPECT_FALSE(run(recorder.startRecording()));
    }
    // An empty weak_ptr plays the part of a service that is gone: start is refused, stop has no
    // path, and cancel must simply return.
    AudioVoiceNoteRecorder orphan{std::weak_ptr<AudioRecordingService>()};
    EXPECT_FALSE(run(orphan.startRecording()));
    EXPECT_EQ(run(orphan.stopRecording()), std::nullopt);
    orphan.cancelRecording();
}

TEST(ScreenRows, TheNotificationRowNeedsThePlatformNotifications) {
    // Empty inputs must be refused with this error when the rows are built, not later when a
    // notification is due.
    expectError<ArgumentError>([] { screenControllerRows({}); },
                               "The notification controller needs the platform's notifications, bridge and timers");
}

}  // namespace
}  // namespace ulvox::test

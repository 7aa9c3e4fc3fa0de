// The screens' rows of the service graph: the voice-note recorder the
// messages controller records through, over the audio recording service,
// and the platform parts the notification row cannot do without.
#include <gtest/gtest.h>

#include "ulvoxen_app/screens/kit/quick_loading_overlay.h"

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/platform/local_notifications.h"
#include "ulvoxen_app/platform/notification_action_bridge.h"
#include "ulvoxen_app/screens/graph/screen_rows.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"
#include "ulvoxen_app/screens/settings/dates_controller.h"
#include "ulvoxen_app/screens/settings/settings_controller.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/ports/audio_ports.h"
#include "ulvoxen_app/testing/service_graph_fixture.h"

namespace ulvox::test {
namespace {

class FileRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<void> start(AudioRecordSettings, std::string path) override {
        std::ofstream(path) << "aac";
        m_path = path;
        co_return;
    }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        auto stream = std::make_shared<AudioByteStream>();
        co_return stream;
    }
    QCoro::Task<std::optional<std::string>> stop() override {
        std::optional<std::string> path = m_path;
        m_path.reset();
        co_return path;
    }
    QCoro::Task<void> dispose() override { co_return; }

private:
    std::optional<std::string> m_path;
};

class VoiceNoteRecorderTest : public AsyncTest {
protected:
    void TearDown() override {
        run(awaitResult(services.reset()));
        AsyncTest::TearDown();
    }

    TemporaryFolder folder;
    GraphAudioFolder folders{folder.path().string()};
    AppServices services;
    std::shared_ptr<AudioRecordingService> audio = services.registerService(
        std::make_shared<AudioRecordingService>(services, std::make_shared<FileRecorder>(), folders, timers));
    AudioVoiceNoteRecorder recorder{audio};
};

TEST_F(VoiceNoteRecorderTest, RecordsAVoiceNoteThroughTheAudioService) {
    EXPECT_TRUE(run(recorder.startRecording()));
    const auto path = run(recorder.stopRecording());
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(std::filesystem::path(*path).parent_path(), folder.path());
}

TEST_F(VoiceNoteRecorderTest, DoesNotStartWhileTheMicrophoneIsLeasedOrTheServiceIsGone) {
    {
        const auto lease = audio->acquireLease();
        ASSERT_NE(lease, nullptr);
        EXPECT_FALSE(run(recorder.startRecording()));
    }
    AudioVoiceNoteRecorder orphan{std::weak_ptr<AudioRecordingService>()};
    EXPECT_FALSE(run(orphan.startRecording()));
    EXPECT_EQ(run(orphan.stopRecording()), std::nullopt);
    orphan.cancelRecording();
}

class SilentNotifications final : public LocalNotifications {
public:
    QCoro::Task<bool> initialize() override { co_return true; }
    QCoro::Task<std::optional<bool>> enabled() override { co_return std::optional<bool>(true); }
    QCoro::Task<void> show(LocalNotification) override { co_return; }
    QCoro::Task<void> cancel(std::int32_t) override { co_return; }
    QCoro::Task<void> cancelAll() override { co_return; }
    QCoro::Task<void> schedule(LocalNotification, std::chrono::milliseconds) override { co_return; }
    std::vector<LocalNotification> pendingRequests() const override { return {}; }
};

// The whole graph with the real screens' rows in place of the recorders.
class ScreenRowsGraphTest : public ServiceGraphFixture {
protected:
    SilentNotifications localNotifications;
    PlatformNotificationActionBridge bridge{channels, false};
};

TEST_F(ScreenRowsGraphTest, TheScreensRowsRegisterTheirControllersAndCloseWithTheGraph) {
    build([this](ServiceGraphPlatform& settings) {
        ScreenRowsPlatform screens;
        screens.notifications = &localNotifications;
        screens.bridge = &bridge;
        screens.timers = &timers;
        const ServiceGraphScreens real = screenControllerRows(screens);
        settings.screens.notificationController = real.notificationController;
        settings.screens.datesController = real.datesController;
        settings.screens.settingsController = real.settingsController;
        settings.screens.messagesController = real.messagesController;
        settings.screens.loadingOverlay = real.loadingOverlay;
    });
    EXPECT_TRUE(graph->contains<NotificationController>());
    EXPECT_TRUE(graph->contains<GraphNotifications>());
    EXPECT_TRUE(graph->contains<DatesController>());
    EXPECT_TRUE(graph->contains<SettingsController>());
    EXPECT_TRUE(graph->contains<VoiceNoteRecorder>());
    EXPECT_TRUE(graph->contains<MessagesController>());
    // Nearby requests made without an overlay of their own show the kit's.
    ASSERT_TRUE(graph->contains<LoadingOverlay>());
    EXPECT_NE(std::dynamic_pointer_cast<QuickLoadingOverlay>(graph->read<LoadingOverlay>()), nullptr);
    // The graph now reaches the controller: a bridge that does not listen
    // confirms no retirement of the enriched previews.
    const auto handed = graph->read<GraphNotifications>();
    EXPECT_FALSE(run(handed->retirePreviews()));

    const auto controller = graph->read<NotificationController>();
    runAdvancing(awaitResult(graph->reset()));
    EXPECT_TRUE(controller->closed());
    graph.reset();
}

TEST(ScreenRows, TheNotificationRowNeedsThePlatformNotifications) {
    expectError<ArgumentError>([] { screenControllerRows({}); },
                               "The notification controller needs the platform's notifications, bridge and timers");
}

}  // namespace
}  // namespace ulvox::test

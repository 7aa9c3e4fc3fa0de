// What the live video tests share: a scripted WebRTC adapter whose peers
// answer with video, the recording service over a recorder that only grants
// (or refuses) the microphone, and virtual time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"

namespace ulvox::test {

// A microphone that is never recorded from: live video captures on its own.
class PermissionRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return granted; }
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { throw StateError("not recorded here"); }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        throw StateError("not recorded here");
    }
    QCoro::Task<std::optional<std::string>> stop() override { co_return std::nullopt; }
    QCoro::Task<void> dispose() override { co_return; }
    bool granted = true;
};

class LiveVideoFixture : public AsyncTest {
protected:
    LiveVideoFixture() {
        sdk->onConnection = [](ScriptedConnection& connection) {
            connection.answer = NativeDescription{"answer", testDescription(false, true)};
        };
    }
    void TearDown() override {
        run(awaitResult(services.reset()));
        AsyncTest::TearDown();
    }

    TemporaryFolder folder;
    AppServices services;
    std::shared_ptr<PermissionRecorder> recorder = std::make_shared<PermissionRecorder>();
    std::shared_ptr<AudioRecordingService> recording = services.registerService(std::make_shared<AudioRecordingService>(
        services, recorder, fixedAudioDirectory(folder.path().string()), timers));
    std::shared_ptr<ScriptedSdk> sdk = std::make_shared<ScriptedSdk>();
};

}  // namespace ulvox::test

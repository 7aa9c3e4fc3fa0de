// The talkie microphone input over the real recording service and a
// recorder that writes the bytes each case chooses: clips in memory, the
// budget, a file that changes, a cancel that overtakes a finish, and that
// no recorded file outlives a finish.
#include "ulvoxen_app/media/audio/talkie_audio_input_native.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;

// Writes `clip` as the recording; its stop may wait for the case.
class ClipRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return true; }
    // The whole clip is written at the start, and the temporary stream is closed by the end of the
    // statement, so the file is complete whenever the stop comes. A case therefore has to choose
    // `clip` before it records.
    QCoro::Task<void> start(AudioRecordSettings, std::string file) override {
        path = file;
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(clip.data()),
                                                    static_cast<std::streamsize>(clip.size()));
        co_return;
    }
    // The talkie input records to a file; a case that asked for a stream would fail here.
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        throw StateError("no stream here");
    }
    // The gate is read when the stop begins, so a case must put its own in place before that.
    // Without an earlier start there is no path, and the answer is none.
    QCoro::Task<std::optional<std::string>> stop() override {
        const auto gate = stopGate;
        co_await gate;
        if (path.empty()) co_return std::nullopt;
        // A copy: QCoro's co_return moves out of a non-const lvalue.
        co_return std::optional<std::string>(path);
    }
    QCoro::Task<void> dispose() override { co_return; }

    Bytes clip = test::readAacClip("mono_16000_16_frames.m4a");
    std::string path;
    SharedResult<void> stopGate = SharedResult<void>::completed();
};

class TalkieAudioInputTest : public test::AsyncTest {
protected:
    // Runs after the members below are built, so the recording service and the input are made
    // before the log service is registered.
    TalkieAudioInputTest() { services.registerService(log.service()); }
    // The input is closed and destroyed before the service it leases from is closed. It may be
    // null, because createTalkieAudioInput gives none while the microphone is taken.
    ~TalkieAudioInputTest() override {
        if (input) run(test::awaitResult(input->close()));
        input.reset();
        run(service->onClose());
    }
    // A folder that was never made counts as nothing left; is_empty would throw on it.
    bool recordingsLeft() const { return fs::exists(directory) && !fs::is_empty(directory); }
    void record() { ASSERT_TRUE(run(test::awaitResult(input->start()))); }

    test::TemporaryFolder folder;
    std::string directory = folder.file("audio");
    test::LogCapture log;
    AppServices services;
    std::shared_ptr<ClipRecorder> recorder = std::make_shared<ClipRecorder>();
    // Takes `services`, `recorder` and `directory`, so it is declared after them. The clock is
    // fixed.
    std::shared_ptr<AudioRecordingService> service = services.registerService(std::make_shared<AudioRecordingService>(
        services, recorder, fixedAudioDirectory(directory), timers, [] { return std::int64_t{1'700'000'000'000}; }));
    // Finds the recording service through `services`, so it has to come after the registration
    // above.
    std::unique_ptr<LeasedTalkieAudioInput> input = createTalkieAudioInput(services);
};

TEST_F(TalkieAudioInputTest, ARecordingBecomesAnInspectedClipInMemory) {
    ASSERT_TRUE(input);
    EXPECT_FALSE(createTalkieAudioInput(services)) << "the microphone is leased";
    record();
    const auto clip = run(test::awaitResult(input->finish()));
    ASSERT_TRUE(clip);
    // The file is gone by now, so the bytes are compared with those the recorder was given.
    EXPECT_TRUE(std::equal(clip->bytes().begin(), clip->bytes().end(), recorder->clip.begin(), recorder->clip.end()));
    EXPECT_FALSE(recordingsLeft());
    EXPECT_EQ(input->pendingFiles(), 0u);
}

TEST_F(TalkieAudioInputTest, FilesOutsideTheBudgetAreRefusedAndRemoved) {
    // Just outside the budget at both ends: nothing at all, and one byte more than 262144, which
    // is 256 KiB.
    for (const std::size_t size : {std::size_t{0}, std::size_t{262145}}) {
        // The filler is no AAC clip either, so the budget message shows that the size is judged
        // before the content.
        recorder->clip = Bytes(size, 0x11);
        record();
        test::expectTaskError<FormatError>(test::awaitResult(input->finish()), "Talkie clip exceeds Bluetooth budget");
        EXPECT_FALSE(recordingsLeft()) << size;
    }
    // At the budget the size passes and the inspection decides.
    recorder->clip = Bytes(262144, 0x11);
    record();
    // The type alone is checked, since the message now comes from the inspection.
    EXPECT_THROW((void)run(test::awaitResult(input->finish())), FormatError);
    EXPECT_FALSE(recordingsLeft());
}

TEST_F(TalkieAudioInputTest, ACancelDuringFinishYieldsNothingAndRemovesTheFile) {
    record();
    SharedResult<void> gate;
    // Holds the recorder's stop open, so the finish is still under way when the second finish, the
    // start and the cancel arrive.
    recorder->stopGate = gate;
    const auto finishing = input->finish();
    EXPECT_TRUE(finishing.sameAs(input->finish())) << "one finish at a time";
    EXPECT_FALSE(run(test::awaitResult(input->start()))) << "no start while finishing";
    const auto cancelled = input->cancel();
    // The recorder now delivers its file although the cancel is already in. The finish must yield
    // none rather than the clip, and without an error.
    gate.complete();
    EXPECT_EQ(run(test::awaitResult(finishing)), std::nullopt);
    run(test::awaitResult(cancelled));
    EXPECT_FALSE(recordingsLeft());
}

TEST_F(TalkieAudioInputTest, AClosedInputRecordsNothingMore) {
    run(test::awaitResult(input->close()));
    EXPECT_TRUE(input->closed());
    EXPECT_FALSE(run(test::awaitResult(input->start())));
    // Finishing a closed input gives none instead of throwing.
    EXPECT_EQ(run(test::awaitResult(input->finish())), std::nullopt);
    // The lease went back with the close.
    auto next = createTalkieAudioInput(services);
    EXPECT_TRUE(next);
    // The fixture closes `input` alone, so this one is closed here, before the service goes.
    run(test::awaitResult(next->close()));
}

}  // namespace
}  // namespace ulvox

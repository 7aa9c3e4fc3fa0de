// The Bitchat voice input over the real recording service and a recorder
// that writes what each case chooses, and the duration text of a note.
#include "ulvoxen_app/bitchat/media/bitchat_voice_duration.h"
#include "ulvoxen_app/bitchat/media/bitchat_voice_input_native.h"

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
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"

namespace ulvox::bitchat {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;

// Time is rounded up to whole seconds: 1 microsecond shows as 00:01, and 59,500,000 becomes 60
// seconds, so 01:00. A negative time shows as zero, and minutes run on past 59 instead of turning
// into hours, so 3,600 seconds give 60:00.
TEST(BitchatVoiceDurationTest, MinutesAndSecondsInTheLocalesDigitsInsideIsolates) {
    // U+2068 and U+2069 are the first strong isolate and its closing mark, which keep the digits
    // and colon in order inside right-to-left text. They are expected around the text in every
    // row, whatever the locale.
    const QString open(QChar(0x2068));
    const QString close(QChar(0x2069));
    struct Row {
        std::int64_t micros;
        const char* locale;
        QString text;
    };
    // Persian writes Extended Arabic-Indic digits.
    const auto persian = [](int digit) { return QString(QChar(0x06F0 + digit)); };
    for (const auto& row : std::vector<Row>{
             {0, "en", QStringLiteral("00:00")},
             {-5, "en", QStringLiteral("00:00")},
             {1, "en", QStringLiteral("00:01")},
             {1'000'000, "en", QStringLiteral("00:01")},
             {1'000'001, "en", QStringLiteral("00:02")},
             {59'500'000, "en", QStringLiteral("01:00")},
             {120'196'000, "en", QStringLiteral("02:01")},
             {3'600'000'000, "en", QStringLiteral("60:00")},
             {65'000'000, "fa", persian(0) + persian(1) + QStringLiteral(":") + persian(0) + persian(5)},
             {65'000'000, "ar", QStringLiteral("01:05")},
         }) {
        EXPECT_EQ(formatBitchatVoiceDuration(microseconds(row.micros), row.locale), open + row.text + close)
            << row.micros << " " << row.locale;
    }
}

// The whole note is on disk once start() has run, so stop() has only to name the file.
class NoteRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<void> start(AudioRecordSettings, std::string file) override {
        path = file;
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(note.data()),
                                                    static_cast<std::streamsize>(note.size()));
        co_return;
    }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        throw StateError("no stream here");
    }
    QCoro::Task<std::optional<std::string>> stop() override {
        // Without a start there is no file to name. The path is not cleared here, so a second stop
        // names the same file again.
        if (path.empty()) co_return std::nullopt;
        // A copy: QCoro's co_return moves out of a non-const lvalue.
        co_return std::optional<std::string>(path);
    }
    QCoro::Task<void> dispose() override { co_return; }

    // Public so that a case can swap the bytes before start() writes them; later changes do not
    // reach a file already written.
    Bytes note = test::readAacClip("mono_16000_16_frames.m4a");
    std::string path;
};

QCoro::Task<std::shared_ptr<const AttachmentSource>> passThrough(std::shared_ptr<const AttachmentSource> source) {
    co_return source;
}

// The members are built in the order they are declared, and later initializers use earlier
// members: the folder gives the directory, the recorder and services make the recording service,
// and the input takes its lease from that service.
class BitchatVoiceInputTest : public test::AsyncTest {
protected:
    BitchatVoiceInputTest() { services.registerService(log.service()); }
    ~BitchatVoiceInputTest() override {
        // The input holds a lease of the service, so it is closed and destroyed before the service
        // closes.
        run(test::awaitResult(input->close()));
        input.reset();
        run(service->onClose());
    }
    bool recordingsLeft() const { return fs::exists(directory) && !fs::is_empty(directory); }
    bool start() {
        return run(test::awaitResult(input->start([] { return true; })));
    }

    test::TemporaryFolder folder;
    std::string directory = folder.file("audio");
    test::LogCapture log;
    AppServices services;
    std::shared_ptr<NoteRecorder> recorder = std::make_shared<NoteRecorder>();
    std::shared_ptr<AudioRecordingService> service = services.registerService(std::make_shared<AudioRecordingService>(
        services, recorder, fixedAudioDirectory(directory), timers, [] { return std::int64_t{1'700'000'000'000}; }));
    std::unique_ptr<LeasedBitchatVoiceInput> input = std::make_unique<LeasedBitchatVoiceInput>(
        service->acquireLease(),
        [](std::shared_ptr<const AttachmentSource> source, AttachmentPurpose) { return passThrough(source); },
        "voice_note.m4a");
};

TEST_F(BitchatVoiceInputTest, ARecordingBecomesAPreparedNoteAndTheNextStartNeedsACancel) {
    ASSERT_TRUE(start());
    const auto prepared = run(test::awaitResult(input->finish([] { return true; })));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->fileName(), "voice_note.m4a");
    EXPECT_FALSE(recordingsLeft());
    // finish() has handed out the note, but the input stays taken until cancel() frees it, so this
    // start is refused.
    EXPECT_FALSE(start()) << "a finished capture keeps its purpose";
    run(test::awaitResult(input->cancel()));
    EXPECT_TRUE(start());
}

TEST_F(BitchatVoiceInputTest, AFailureRefusesStartAndFinishUntilACancel) {
    // The empty note passes start(), since its content is judged only in finish(), which is where
    // the exception comes from.
    recorder->note = Bytes{};
    ASSERT_TRUE(start());
    EXPECT_THROW((void)run(test::awaitResult(input->finish([] { return true; }))), AudioPreparationException);
    EXPECT_TRUE(input->failed());
    EXPECT_FALSE(recordingsLeft()) << "the empty file was removed";
    EXPECT_FALSE(start());
    // After a failure finish() answers null instead of throwing the same exception again.
    EXPECT_EQ(run(test::awaitResult(input->finish([] { return true; }))), nullptr);
    run(test::awaitResult(input->cancel()));
    EXPECT_FALSE(input->failed());
    recorder->note = test::readAacClip("mono_16000_16_frames.m4a");
    EXPECT_TRUE(start());
}

TEST_F(BitchatVoiceInputTest, AnEndedPurposeYieldsNothingAndRemovesTheFile) {
    ASSERT_TRUE(start());
    // A purpose that has ended is no error: the result is null, without an exception, and the
    // recorded file goes all the same.
    EXPECT_EQ(run(test::awaitResult(input->finish([] { return false; }))), nullptr);
    EXPECT_FALSE(recordingsLeft());
}

}  // namespace
}  // namespace ulvox::bitchat

// The live talkie's sound on a private PulseAudio server: the shell's PCM
// player writes a tone to the null sink, and parec on the sink's monitor
// hears it; the Qt audio source on the server's sine source feeds the
// talkie capture, and the clip decodes to the tone. Real sound takes real
// time here; the assertions hold whatever the machine's speed.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QProcess>

#include "test_support/async_test.h"
#include "test_support/private_sound_server.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_opus/binding/talkie_opus_archive_decoding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/talkie/talkie_opus_capture.h"
#include "ulvoxen_app/platform/audio/qt_audio_recorder.h"
#include "ulvoxen_app/platform/audio/qt_talkie_pcm_player.h"

namespace ulvox {
namespace {

using std::chrono::milliseconds;

// The level as a root mean square: a sine of peak 8000 gives 8000 / sqrt(2), about 5657. Squares
// are summed as doubles, since a few loud samples would already overflow a 32-bit integer. No
// samples give 0.
double rootMeanSquare(const std::vector<std::int16_t>& samples) {
    double sum = 0;
    for (const auto sample : samples) sum += static_cast<double>(sample) * sample;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// The tone's frequency from its rising zero crossings.
double frequency(const std::vector<std::int16_t>& samples, int rate) {
    // A sine rises through zero once a period: 220 crossings in 8000 samples at rate 16000 give
    // 220 * 16000 / 8000 = 440 Hz.
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
    }
    return samples.empty() ? 0 : crossings * static_cast<double>(rate) / static_cast<double>(samples.size());
}

// The loudest stretch of `length` samples.
std::vector<std::int16_t> loudest(const std::vector<std::int16_t>& samples, std::size_t length) {
    // A short recording comes back whole, so the result can hold fewer than the asked samples.
    if (samples.size() <= length) return samples;
    std::size_t best = 0;
    // Below every possible energy, so the first window is taken even when it is silent.
    double bestEnergy = -1;
    // Windows overlap by three quarters: a length of 8000 starts them at 0, 2000, 4000 and so on,
    // so one of them falls mostly on the tone wherever it lies.
    for (std::size_t start = 0; start + length <= samples.size(); start += length / 4) {
        double energy = 0;
        for (std::size_t i = start; i < start + length; ++i) energy += static_cast<double>(samples[i]) * samples[i];
        if (energy > bestEnergy) {
            bestEnergy = energy;
            best = start;
        }
    }
    return {samples.begin() + static_cast<std::ptrdiff_t>(best),
            samples.begin() + static_cast<std::ptrdiff_t>(best + length)};
}

// Builds a call's arguments; without samples the "pcm" key is left out, as open, finish and close
// need only the owner.
Value ownerCall(const std::string& owner, std::optional<Bytes> pcm = std::nullopt) {
    ValueMap map{{Value("owner"), Value(owner)}};
    if (pcm) map.set(Value("pcm"), Value(std::move(*pcm)));
    return Value(std::move(map));
}

// Takes one owner through open, write, finish and close while writing a 440 Hz tone at 16 kHz;
// 24000 samples are 1.5 seconds. The player and the timers are held by reference and must outlive
// the task.
QCoro::Task<void> playTone(QtTalkiePcmPlayer& player, SystemTimerFactory& timers, int samples) {
    EXPECT_TRUE(answeredTrue(co_await player.handle("open", ownerCall("first"))));
    // A second owner waits for the first.
    EXPECT_FALSE(answeredTrue(co_await player.handle("open", ownerCall("second"))));
    // Counts only the samples the player took. The sine's phase follows from it, so samples
    // refused in one round are made again in the next and the tone has no gap or jump.
    int written = 0;
    while (written < samples) {
        Bytes frame;
        // Frames of 320 samples are 20 ms of sound; the last one may be shorter.
        const int count = std::min(320, samples - written);
        for (int i = 0; i < count; ++i) {
            const auto sample = static_cast<std::uint16_t>(
                static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440.0 * (written + i) / 16000)));
            // Low byte first, as the player expects. The cast to unsigned keeps the two's
            // complement bits: -2 becomes 0xFFFE and is sent as FE, FF.
            frame.push_back(static_cast<std::uint8_t>(sample & 0xFF));
            frame.push_back(static_cast<std::uint8_t>(sample >> 8));
        }
        const auto answer = co_await player.handle("write", ownerCall("first", frame));
        // An answer that is not an integer becomes -1 and fails the expectation below.
        const auto accepted = answer.integer() ? *answer.integer() : -1;
        EXPECT_GE(accepted, 0);
        EXPECT_LE(accepted, count);
        // Nothing taken means the buffer is full; the pause lets sound play out instead of
        // spinning.
        if (accepted <= 0) co_await sleep(timers, milliseconds(10));
        written += static_cast<int>(std::max<std::int64_t>(accepted, 0));
    }
    EXPECT_TRUE(answeredTrue(co_await player.handle("finish", ownerCall("first"))));
    // What the buffer holds plays out.
    co_await sleep(timers, milliseconds(400));
    // The pause above is twice the 200 ms the player's buffer can hold, so the tone's end has left
    // the buffer before close stops the sink.
    EXPECT_TRUE(answeredTrue(co_await player.handle("close", ownerCall("first"))));
    EXPECT_FALSE(player.owner());
}

// Qt Multimedia keeps one connection to the sound server for the process:
// every case of the suite shares one server.
class TalkieSoundTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_server = new test::PrivateSoundServer;
        // Set before a test makes its first Qt audio object, so that Qt connects to this server
        // and not to the user's own.
        if (s_server->ready()) qputenv("PULSE_SERVER", s_server->address().toUtf8());
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    // pulseaudio and pulseaudio-utils come with scripts/install-deps.sh.
    void SetUp() override { ASSERT_TRUE(s_server->ready()) << "no PulseAudio server could start: " << s_server->log(); }

    static test::PrivateSoundServer* s_server;
};

test::PrivateSoundServer* TalkieSoundTest::s_server = nullptr;

TEST_F(TalkieSoundTest, AToneThePcmPlayerWritesIsHeardOnTheNullSink) {
    auto& server = *s_server;
    const test::TemporaryFolder folder;
    const auto recorded = folder.file("heard.raw");
    QProcess parec;
    parec.setStandardOutputFile(QString::fromStdString(recorded));
    parec.start(QStringLiteral("parec"),
                {QStringLiteral("--server"), server.address(), QStringLiteral("--device=silence.monitor"),
                 QStringLiteral("--format=s16le"), QStringLiteral("--rate=16000"), QStringLiteral("--channels=1"),
                 QStringLiteral("--raw")});
    ASSERT_TRUE(parec.waitForStarted(10000));
    SystemTimerFactory timers;
    QtTalkiePcmPlayer player;
    // Gives parec time to connect to the monitor before the tone begins.
    test::runTask(sleep(timers, milliseconds(300)), std::chrono::seconds(30));
    test::runTask(playTone(player, timers, 24000), std::chrono::seconds(60));
    parec.terminate();
    // The file is read only after parec has ended, when it writes no more.
    ASSERT_TRUE(parec.waitForFinished(10000));
    std::ifstream file(recorded, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The division drops an odd last byte, so the copy below stays within the bytes read. Copying
    // them as they are relies on a little-endian host, matching s16le.
    std::vector<std::int16_t> heard(bytes.size() / 2);
    std::memcpy(heard.data(), bytes.data(), heard.size() * 2);
    ASSERT_GT(heard.size(), 8000U) << server.log();
    // Half a second of the 1.5 seconds played, which leaves out the silence recorded before and
    // after the tone.
    const auto tone = loudest(heard, 8000);
    // 5657 is the level of the sine as written; three tenths of it still passes, which leaves room
    // for a lower volume on the way.
    EXPECT_GT(rootMeanSquare(tone), 0.3 * 5657) << server.log();
    // One crossing more or less in 8000 samples shifts the result by 2 Hz, so the tolerance covers
    // ten of them.
    EXPECT_NEAR(frequency(tone, 16000), 440, 20);
}


QCoro::Task<std::optional<TalkieOpusClip>> captureFor(TalkieOpusCapture& capture, SystemTimerFactory& timers,
                                                      milliseconds length) {
    const auto started = capture.start([] { return true; });
    // EXPECT and not ASSERT: a failed ASSERT uses a plain return, which a coroutine may not
    // contain.
    EXPECT_TRUE(co_await started);
    co_await sleep(timers, length);
    const auto finished = capture.finish();
    co_return co_await finished;
}

TEST_F(TalkieSoundTest, TheMicrophoneFeedsTheCaptureAndTheClipDecodesToTheTone) {
    SystemTimerFactory timers;
    test::LogCapture log;
    AppServices services;
    services.registerService(log.service());
    AudioDirectory folders = fixedAudioDirectory("/nonexistent");
    auto service = std::make_unique<AudioRecordingService>(services, std::make_shared<QtAudioRecorder>(timers), folders,
                                                           timers, [] { return 0; });
    auto lease = service->acquireLease();
    ASSERT_TRUE(lease);
    std::vector<std::exception_ptr> failures;
    TalkieOpusCapture capture(
        lease, [](std::int64_t, const Bytes&) {},
        [&failures](std::exception_ptr failure) { failures.push_back(failure); }, ULVOX_OPUS_LIBRARY);
    const auto clip = test::runTask(captureFor(capture, timers, milliseconds(2500)), std::chrono::seconds(60));
    EXPECT_TRUE(failures.empty());
    ASSERT_TRUE(clip);
    const auto decoded = decodeTalkieOpusArchive(clip->bytes, 169024, ULVOX_OPUS_LIBRARY);
    // Makes sure that loudest returns a full window of 8000 samples rather than a short clip as it
    // is.
    ASSERT_GT(decoded.size(), 8000U);
    const auto tone = loudest(decoded, 8000);
    // A plain floor against silence, as the level of the server's sine source is not set here.
    EXPECT_GT(rootMeanSquare(tone), 1000.0);
    EXPECT_NEAR(frequency(tone, 16000), 440, 20);
    // Taken down in the reverse order of the setup: the capture first, then the lease it records
    // under, then the service that gave the lease.
    test::runTask(test::awaitResult(capture.close()), std::chrono::seconds(30));
    lease.reset();
    test::runTask(service->onClose(), std::chrono::seconds(30));
}

}  // namespace
}  // namespace ulvox

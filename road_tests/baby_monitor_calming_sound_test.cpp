// The monitor's calming sound through the platform audio player (Qt
// Multimedia) on a private PulseAudio server: parec on the null sink's
// monitor hears white noise at 0.35 of the file's level, and still hears it
// after the 16-second file has played once, so the player loops. Real sound
// takes real time here; the test waits for what it needs to hear, counted
// from when the player started (a loaded machine starts it late), and its
// assertions hold whatever the machine's speed.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QProcess>
#include <QStringList>

#include "test_support/async_test.h"
#include "test_support/private_sound_server.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/monitor/baby_monitor_sound.h"
#include "ulvoxen_app/monitor/local_baby_monitor_sound_output.h"
#include "ulvoxen_app/platform/media_players/qt_media_players.h"

namespace ulvox {
namespace calming_sound {
namespace {

using std::chrono::milliseconds;

constexpr std::uintmax_t kRecordedRate = 16000;

double rootMeanSquare(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t count) {
    double sum = 0;
    for (std::size_t i = from; i < from + count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(count));
}

std::uintmax_t recordedSamples(const std::string& path) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(path, ignored);
    return ignored ? 0 : size / 2;
}

// Waits until the recording holds `samples` samples.
QCoro::Task<void> recordFor(SystemTimerFactory& timers, const std::string& path, std::uintmax_t samples) {
    while (recordedSamples(path) < samples) co_await sleep(timers, milliseconds(100));
}

class CalmingSoundTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_server = new test::PrivateSoundServer;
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

test::PrivateSoundServer* CalmingSoundTest::s_server = nullptr;

TEST_F(CalmingSoundTest, WhiteNoiseLoopsAtAThirdOfItsLevelOnTheNullSink) {
    const test::TemporaryFolder folder;
    const auto recorded = folder.file("heard.raw");
    QProcess parec;
    parec.setStandardOutputFile(QString::fromStdString(recorded));
    parec.start(QStringLiteral("parec"),
                {QStringLiteral("--server"), s_server->address(), QStringLiteral("--device=silence.monitor"),
                 QStringLiteral("--format=s16le"), QStringLiteral("--rate=16000"), QStringLiteral("--channels=1"),
                 QStringLiteral("--raw")});
    ASSERT_TRUE(parec.waitForStarted(10000));

    SystemTimerFactory timers;
    QtAudioPlayerFactory players;
    LocalBabyMonitorSoundOutput output(LocalBabyMonitorSoundOutput::platformPlayers(players, timers),
                                       fixedAudioDirectory(folder.file("audio")));
    std::vector<std::string> failures;
    test::runTask(output.start(
                      {BabyMonitorCalmingSound::whiteNoise, BabyMonitorSoundDuration::fifteenMinutes},
                      [] { return true; },
                      [&](std::exception_ptr error) {
                          try {
                              std::rethrow_exception(error);
                          } catch (const std::exception& e) {
                              failures.emplace_back(e.what());
                          }
                      },
                      [] {}),
                  std::chrono::seconds(60));
    // The player started by now: what was recorded before it is silence.
    const std::uintmax_t started = recordedSamples(recorded);
    // Past the end of the 16-second file by four seconds.
    test::runTask(recordFor(timers, recorded, started + 20 * kRecordedRate), std::chrono::seconds(120));
    const auto folderOfSound = *output.temporaryDirectory();
    test::runTask(output.close());
    parec.terminate();
    ASSERT_TRUE(parec.waitForFinished(10000));
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_FALSE(std::filesystem::exists(folderOfSound));

    std::ifstream file(recorded, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> heard(bytes.size() / 2);
    std::memcpy(heard.data(), bytes.data(), heard.size() * 2);
    ASSERT_GE(heard.size(), started + 20 * kRecordedRate) << s_server->log();
    // Uniform noise at the file's peak has an RMS of peak / sqrt(3).
    const double fileLevel = kBabyMonitorSoundPeak / std::sqrt(3.0);
    // The loudest second is the player's level; after the first pass
    // through the file (which ends at the latest 16 s after the player
    // started) the sound comes back within the four seconds recorded past it.
    double loudest = 0;
    for (std::size_t at = 0; at + kRecordedRate <= heard.size(); at += kRecordedRate / 2) {
        loudest = std::max(loudest, rootMeanSquare(heard, at, kRecordedRate));
    }
    EXPECT_GT(loudest, 0.25 * fileLevel) << s_server->log();
    EXPECT_LT(loudest, 0.45 * fileLevel) << s_server->log();
    double again = 0;
    for (std::size_t at = started + 17 * kRecordedRate; at + kRecordedRate / 2 <= heard.size(); at += kRecordedRate / 4) {
        again = std::max(again, rootMeanSquare(heard, at, kRecordedRate / 2));
    }
    EXPECT_GT(again, 0.5 * loudest) << "the sound stopped after one pass through the file";
}

}  // namespace
}  // namespace calming_sound
}  // namespace ulvox

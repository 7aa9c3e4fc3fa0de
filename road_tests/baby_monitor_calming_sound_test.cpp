// The monitor's calming sound through the platform audio player (Qt
// Multimedia) on a private PulseAudio server: parec on the null sink's
// monitor hears white noise at 0.35 of the file's level, and hears it again
// after the 16-second file has played once, so the player loops. Real sound
// takes real time here; the test waits for what it needs to hear, counted in
// recorded samples from where the sound began (a loaded machine starts the
// player late, and takes its time to start the file again), and its
// assertions hold whatever the machine's speed.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

std::vector<std::int16_t> readRecording(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> heard(bytes.size() / 2);
    // A recording not begun yet is empty, and memcpy takes no null pointer even for no bytes.
    if (!heard.empty()) std::memcpy(heard.data(), bytes.data(), heard.size() * 2);
    return heard;
}

// Where the sound is heard in a recording: the first half second at
// `level`, and the loudest half second from `after` samples past that on.
struct HeardSound {
    std::optional<std::size_t> onset;
    double again = 0;
};

HeardSound hear(const std::vector<std::int16_t>& heard, double level, std::size_t after) {
    HeardSound found;
    constexpr std::size_t window = kRecordedRate / 2;
    for (std::size_t at = 0; at + window <= heard.size(); at += kRecordedRate / 4) {
        const double rms = rootMeanSquare(heard, at, window);
        if (!found.onset && rms > level) found.onset = at;
        if (found.onset && at >= *found.onset + after) found.again = std::max(found.again, rms);
    }
    return found;
}

// Records until the sound came back `after` samples past where it began,
// or `limit` samples were recorded.
QCoro::Task<void> recordUntilHeardAgain(SystemTimerFactory& timers, const std::string& path, double level,
                                        std::size_t after, std::uintmax_t limit) {
    while (recordedSamples(path) < limit && hear(readRecording(path), level, after).again <= level) {
        co_await sleep(timers, milliseconds(250));
    }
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
    // Uniform noise at the file's peak has an RMS of peak / sqrt(3); the
    // player's level is a third of it.
    const double fileLevel = kBabyMonitorSoundPeak / std::sqrt(3.0);
    // Heard again a second past the end of the 16-second file, or a minute
    // of sound at most.
    const std::size_t afterFirstPass = 17 * kRecordedRate;
    test::runTask(
        recordUntilHeardAgain(timers, recorded, 0.15 * fileLevel, afterFirstPass, started + 60 * kRecordedRate),
        std::chrono::seconds(180));
    const auto folderOfSound = *output.temporaryDirectory();
    test::runTask(output.close());
    parec.terminate();
    ASSERT_TRUE(parec.waitForFinished(10000));
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_FALSE(std::filesystem::exists(folderOfSound));

    const std::vector<std::int16_t> heard = readRecording(recorded);
    // The loudest second is the player's level.
    double loudest = 0;
    for (std::size_t at = 0; at + kRecordedRate <= heard.size(); at += kRecordedRate / 2) {
        loudest = std::max(loudest, rootMeanSquare(heard, at, kRecordedRate));
    }
    EXPECT_GT(loudest, 0.25 * fileLevel) << s_server->log();
    EXPECT_LT(loudest, 0.45 * fileLevel) << s_server->log();
    // The file plays for 16 s from where the sound began; a second past
    // that, the loop has started it again.
    const HeardSound sound = hear(heard, 0.15 * fileLevel, afterFirstPass);
    ASSERT_TRUE(sound.onset.has_value()) << "no sound was heard: " << s_server->log();
    EXPECT_GT(sound.again, 0.5 * loudest) << "the sound stopped after one pass through the file";
}

}  // namespace
}  // namespace calming_sound
}  // namespace ulvox

// An audio recording previewed through the platform audio player (Qt
// Multimedia) on a private PulseAudio server: parec on the null sink's
// monitor hears the recording's tone, and the output reports the end of the
// file. Real sound takes real time here; the assertions hold whatever the
// machine's speed.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QProcess>
#include <QStringList>

#include "test_support/async_test.h"
#include "test_support/private_sound_server.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/media/ports/media_player_ports.h"
#include "ulvoxen_app/monitor/recordings/platform_recording_preview_output.h"
#include "ulvoxen_app/platform/media_players/qt_media_players.h"

namespace ulvox {
namespace recording_sound {
namespace {

using std::chrono::milliseconds;

double rootMeanSquare(const std::vector<std::int16_t>& samples) {
    double sum = 0;
    for (const auto sample : samples) sum += static_cast<double>(sample) * sample;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// The tone's frequency: the strongest of 100 to 2000 Hz in steps of 2 Hz
// (Goertzel). A stretch where the sink briefly ran dry on a busy machine
// lowers the peak, not its place, where counting zero crossings would read a
// lower tone.
double frequency(const std::vector<std::int16_t>& samples, int rate) {
    double best = 0;
    double bestPower = -1;
    for (double hz = 100; hz <= 2000; hz += 2) {
        const double coefficient = 2 * std::cos(2 * M_PI * hz / rate);
        double previous = 0;
        double beforePrevious = 0;
        for (const auto sample : samples) {
            const double next = sample + coefficient * previous - beforePrevious;
            beforePrevious = previous;
            previous = next;
        }
        const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
        if (power > bestPower) {
            bestPower = power;
            best = hz;
        }
    }
    return best;
}

// The loudest stretch of `length` samples.
std::vector<std::int16_t> loudest(const std::vector<std::int16_t>& samples, std::size_t length) {
    if (samples.size() <= length) return samples;
    std::size_t best = 0;
    double bestEnergy = -1;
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

// Runs a gst-launch-1.0 line (gstreamer1.0-tools) to its end.
void make(const QStringList& line) {
    QProcess launch;
    launch.start(QStringLiteral("gst-launch-1.0"), QStringList{QStringLiteral("-q")} + line);
    ASSERT_TRUE(launch.waitForFinished(60000));
    ASSERT_EQ(launch.exitCode(), 0) << launch.readAllStandardError().toStdString();
}

// Plays the file to its end as the recording preview screen would.
QCoro::Task<std::optional<std::chrono::microseconds>> playToTheEnd(PlatformRecordingPreviewOutput& output,
                                                                   SystemTimerFactory& timers, std::string path,
                                                                   bool& completed) {
    const auto duration = co_await output.setFilePath(std::move(path));
    co_await output.play();
    while (!completed) co_await sleep(timers, milliseconds(50));
    // What the sink holds plays out.
    co_await sleep(timers, milliseconds(300));
    co_await output.dispose();
    co_return duration;
}

// Qt Multimedia keeps one connection to the sound server for the process.
class RecordingSoundTest : public ::testing::Test {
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

test::PrivateSoundServer* RecordingSoundTest::s_server = nullptr;

TEST_F(RecordingSoundTest, AnAudioRecordingsToneIsHeardOnTheNullSinkToItsEnd) {
    const test::TemporaryFolder folder;
    const std::string path = folder.file("audio.m4a");
    // Two seconds of a 440 Hz tone at half scale, as the recorder writes it.
    make(QStringLiteral("audiotestsrc wave=sine freq=440 volume=0.5 num-buffers=94 samplesperbuffer=1024 ! "
                        "audio/x-raw,rate=48000,channels=1 ! audioconvert ! voaacenc ! mp4mux ! filesink")
             .split(QLatin1Char(' ')) +
         QStringList{QStringLiteral("location=") + QString::fromStdString(path)});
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
    PlatformRecordingPreviewOutput output(players, timers);
    bool completed = false;
    QObject::connect(&output, &RecordingPreviewOutput::playerStateChanged, [&](bool, PlayerProcessing processing) {
        if (processing == PlayerProcessing::completed) completed = true;
    });
    const auto duration = test::runTask(playToTheEnd(output, timers, path, completed), std::chrono::seconds(60));
    parec.terminate();
    ASSERT_TRUE(parec.waitForFinished(10000));
    ASSERT_TRUE(duration);
    EXPECT_NEAR(static_cast<double>(duration->count()), 2'005'333.0, 50'000.0);

    std::ifstream file(recorded, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> heard(bytes.size() / 2);
    std::memcpy(heard.data(), bytes.data(), heard.size() * 2);
    ASSERT_GT(heard.size(), 8000U) << s_server->log();
    const auto tone = loudest(heard, 8000);
    EXPECT_GT(rootMeanSquare(tone), 0.3 * 11585) << s_server->log();
    EXPECT_NEAR(frequency(tone, 16000), 440, 20);
}

}  // namespace
}  // namespace recording_sound
}  // namespace ulvox

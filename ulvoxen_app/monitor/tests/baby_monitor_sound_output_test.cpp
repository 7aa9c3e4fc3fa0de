// The calming sounds: the synthesized files byte for byte, and the output
// that writes one into its own folder and plays it, over a scripted player.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QCoreApplication>
#include <QCryptographicHash>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/monitor/baby_monitor_sound.h"
#include "ulvoxen_app/monitor/calming_sound_label.h"
#include "ulvoxen_app/monitor/local_baby_monitor_sound_output.h"
#include "ulvoxen_app/monitor/recordings/recording_preview_output.h"

namespace ulvox::baby_monitor_sound_cases {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// Reads `size` bytes from `at` as an unsigned number, lowest byte first: the bytes 00 7D give
// 0x7D00 = 32000. `size` must be 1 to 4, as the value has 32 bits, and the index is not checked,
// so a caller makes sure of the length first.
std::uint32_t little(const std::vector<std::uint8_t>& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    // The byte is widened to 32 unsigned bits before the shift; as a plain int, a top byte of 0x80
    // or more shifted by 24 would reach the sign bit.
    for (int i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(bytes[at + static_cast<std::size_t>(i)]) << (8 * i);
    return value;
}

// Sample `i` lies two bytes times `i` behind the header. The cast brings back the sign: 0xFFFF
// reads as -1, not 65535.
std::int16_t sampleAt(const std::vector<std::uint8_t>& bytes, std::size_t i) {
    return static_cast<std::int16_t>(little(bytes, kBabyMonitorSoundHeaderBytes + 2 * i, 2));
}

// Takes an explicit length, so a zero byte would not end the text early. The range must lie within
// `bytes`.
std::string text(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes.data() + at), size};
}

// SHA-256 as 64 lower-case hex digits, the form of the digests in the table, so that a plain
// string comparison does. The view copies nothing; `bytes` outlives the call.
std::string digest(const std::vector<std::uint8_t>& bytes) {
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

struct SoundCase {
    BabyMonitorCalmingSound sound;
    const char* digest;
};

// Gives the cases readable names. The array is indexed by the enum's number, so its order must
// match the enum, and a further sound needs an entry here or the index runs past the end.
std::string soundName(const ::testing::TestParamInfo<SoundCase>& info) {
    static const char* const names[] = {"white", "pink", "brown", "heartbeat"};
    return names[static_cast<std::size_t>(info.param.sound)];
}

class SoundFileTest : public ::testing::TestWithParam<SoundCase> {};

TEST_P(SoundFileTest, IsTheTablesWaveFileAndTheSameEveryTime) {
    const auto bytes = synthesizeBabyMonitorSound(GetParam().sound);
    // Asserted, not just expected: the reads below do not check their range. 512000 bytes of
    // samples and a header of 44 give 512044.
    ASSERT_EQ(bytes.size(), 512044u);
    EXPECT_EQ(text(bytes, 0, 4), "RIFF");
    // The RIFF length leaves out the tag and the length field itself: 512044 - 8 = 512036.
    EXPECT_EQ(little(bytes, 4, 4), 512036u);
    // One read covers two neighbours, the form type "WAVE" and the chunk name "fmt " with its
    // trailing space.
    EXPECT_EQ(text(bytes, 8, 8), "WAVEfmt ");
    // The format chunk of plain PCM has 16 bytes, so the data chunk's name follows at 20 + 16 =
    // 36.
    EXPECT_EQ(little(bytes, 16, 4), 16u);
    // Format 1 is uncompressed PCM; the next field is the channel count, here mono.
    EXPECT_EQ(little(bytes, 20, 2), 1u);
    EXPECT_EQ(little(bytes, 22, 2), 1u);
    EXPECT_EQ(little(bytes, 24, 4), 16000u);
    // Bytes per second follow from the other fields: 16000 samples x 1 channel x 2 bytes = 32000.
    // A player may use this field for timing, so it must agree with them.
    EXPECT_EQ(little(bytes, 28, 4), 32000u);
    EXPECT_EQ(little(bytes, 32, 2), 2u);
    EXPECT_EQ(little(bytes, 34, 2), 16u);
    EXPECT_EQ(text(bytes, 36, 4), "data");
    // 256000 samples of two bytes make 512000, which at 32000 bytes per second is 16 seconds of
    // sound.
    EXPECT_EQ(little(bytes, 40, 4), 512000u);
    // A wave that begins and ends at zero has no jump, heard as a click, where it starts, stops or
    // is repeated.
    EXPECT_EQ(sampleAt(bytes, 0), 0);
    EXPECT_EQ(sampleAt(bytes, kBabyMonitorSoundSamples - 1), 0);
    int peak = 0;
    // Widened to int before the absolute value, since 32768, the magnitude of the lowest sample,
    // does not fit 16 bits.
    for (std::size_t i = 0; i < kBabyMonitorSoundSamples; ++i) peak = std::max(peak, std::abs(int{sampleAt(bytes, i)}));
    // 8191 is about a quarter of the 16-bit full scale of 32767.
    EXPECT_LE(peak, 8191);
    // Loud enough to be heard: the fade and the scale leave most of the peak.
    EXPECT_GT(peak, 4000);
    EXPECT_EQ(digest(bytes), GetParam().digest);
    // A second synthesis in the same process must match too, so no generator state may carry over
    // from one call to the next.
    EXPECT_EQ(synthesizeBabyMonitorSound(GetParam().sound), bytes);
}

// The digests were computed apart from this code, by a Python reading of
// the synthesis over its own 64-bit Mersenne twister: a fault in the
// generator, the pink rows, the fade or the rounding changes them.
INSTANTIATE_TEST_SUITE_P(
    EachSound, SoundFileTest,
    ::testing::Values(SoundCase{BabyMonitorCalmingSound::whiteNoise,
                               "818b580cade6a7d428b8640ce536bbe36ff32146615542ec62bc64fafca648cc"},
                      SoundCase{BabyMonitorCalmingSound::pinkNoise,
                               "6463db36883f2f42a02baced48e967d2e0f3069d564a6eddde6f888b3fcf9cb1"},
                      SoundCase{BabyMonitorCalmingSound::brownNoise,
                               "c2d354a2aba7abcf98f8947baa97b59e3d8c79310904c7c5ee705fb96c897059"},
                      SoundCase{BabyMonitorCalmingSound::heartbeat,
                               "07542d28805e17d6175f27c58bf8c8eb4d0bfcda57a8152f12a956dd623385aa"}),
    soundName);

TEST(SoundValues, SoundsDifferAndBrownNoiseStaysWithinOneBeforeScaling) {
    // These are the floating-point values before they are scaled to 16 bits, so an excess shows
    // here that rounding or clamping could hide in the file.
    const auto brown = babyMonitorSoundValues(BabyMonitorCalmingSound::brownNoise);
    // Written as a range test so that a NaN fails as well: both comparisons are false for it.
    EXPECT_TRUE(std::all_of(brown.begin(), brown.end(), [](double v) { return v >= -1 && v <= 1; }));
    // The walk wanders: it is no white noise scaled down.
    const auto [low, high] = std::minmax_element(brown.begin(), brown.end());
    // The full range would be 2, from -1 to 1; a walk stuck near one level stays under 0.5.
    EXPECT_GT(*high - *low, 0.5);
    EXPECT_NE(synthesizeBabyMonitorSound(BabyMonitorCalmingSound::whiteNoise),
              synthesizeBabyMonitorSound(BabyMonitorCalmingSound::pinkNoise));
}

TEST(SoundValues, PinkNoiseCarriesMoreOfItsEnergyInSlowChangesThanWhiteNoise) {
    // The share of a signal's energy in its sample-to-sample differences:
    // 2 for white noise, far less for pink noise, whose rows change slowly.
    auto roughness = [](const std::vector<double>& v) {
        // For independent samples around zero, the mean square of a difference is the sum of both
        // mean squares, hence twice the energy and a ratio of 2.
        double energy = 0;
        double differences = 0;
        // Starts at 1 because a difference needs a predecessor; the first value is left out of
        // both sums.
        for (std::size_t i = 1; i < v.size(); ++i) {
            energy += v[i] * v[i];
            differences += (v[i] - v[i - 1]) * (v[i] - v[i - 1]);
        }
        // Dividing by the energy takes the loudness out, so two sounds of different level can be
        // compared. Pure silence would divide zero by zero.
        return differences / energy;
    };
    const double white = roughness(babyMonitorSoundValues(BabyMonitorCalmingSound::whiteNoise));
    const double pink = roughness(babyMonitorSoundValues(BabyMonitorCalmingSound::pinkNoise));
    EXPECT_NEAR(white, 2.0, 0.05);
    // Measured against the white noise of the same run: with a ratio of 2.0 there, pink noise has
    // to stay below 1.2.
    EXPECT_LT(pink, 0.6 * white);
}

TEST(SoundValues, TheHeartbeatIsSilentBetweenAndAfterItsTwoBeats) {
    const auto bytes = synthesizeBabyMonitorSound(BabyMonitorCalmingSound::heartbeat);
    // The loudest sample of each beat over the whole file; their ratio is checked at the end, so
    // the first beat must not be silent.
    int loudFirst = 0;
    int loudSecond = 0;
    for (std::size_t i = 0; i < kBabyMonitorSoundSamples; ++i) {
        // A cycle lasts 12800 samples, 0.8 seconds, and 256000 samples hold exactly 20 of them.
        // Sample 14400 is 1600 into its cycle, at t = 0.1, within the first beat.
        const double t = static_cast<double>(i % 12800) / 16000;
        const int sample = sampleAt(bytes, i);
        // The limits count as silence: sample 2560 of a cycle is at exactly 0.16 and must be zero.
        // What is left is the first beat below 0.16 and the second between 0.22 and 0.38.
        if ((t >= 0.16 && t <= 0.22) || t >= 0.38) {
            // An assertion, so that a wrong synthesis stops at its first bad sample instead of
            // reporting thousands.
            ASSERT_EQ(sample, 0) << "sample " << i;
        } else if (t < 0.16) {
            loudFirst = std::max(loudFirst, std::abs(sample));
        } else {
            loudSecond = std::max(loudSecond, std::abs(sample));
        }
    }
    // The second beat is the weaker one, at 0.55 of the first.
    EXPECT_NEAR(static_cast<double>(loudSecond) / loudFirst, 0.55, 0.02);
}

TEST(SoundLabels, EachSoundHasItsOwnName) {
    const auto texts = AppLocalizations::forLocaleName(u"en");
    EXPECT_EQ(calmingSoundLabel(texts, BabyMonitorCalmingSound::whiteNoise), texts.babyMonitorSoundWhite());
    EXPECT_EQ(calmingSoundLabel(texts, BabyMonitorCalmingSound::pinkNoise), texts.babyMonitorSoundPink());
    EXPECT_EQ(calmingSoundLabel(texts, BabyMonitorCalmingSound::brownNoise), texts.babyMonitorSoundBrown());
    EXPECT_EQ(calmingSoundLabel(texts, BabyMonitorCalmingSound::heartbeat), texts.babyMonitorSoundHeartbeat());
}

// What the players of one test saw; players are gone after a close.
struct PlayerRecord {
    std::optional<std::string> loaded;
    // Measured during the load, because the file is deleted by the time a test has closed the
    // output.
    std::uintmax_t loadedSize = 0;
    int made = 0;
    int plays = 0;
    int disposals = 0;
};

// A player that may hold its load until it is disposed, as the platform
// player's waits end on a dispose.
class ScriptedPreview final : public RecordingPreviewOutput {
public:
    // The record is held by reference and must outlive the player, which is how a test can still
    // read the counts after the player is destroyed.
    ScriptedPreview(PlayerRecord& record, bool holdLoad, std::optional<std::chrono::microseconds> duration)
        : m_record(record), m_holdLoad(holdLoad), m_duration(duration) {}

    QCoro::Task<std::optional<std::chrono::microseconds>> setFilePath(std::string path) override {
        m_record.loaded = path;
        // file_size throws for a missing file, so a load that comes before the file is written
        // fails at once.
        m_record.loadedSize = std::filesystem::file_size(path);
        if (m_holdLoad) co_await m_loadHeld;
        // Checked after the wait: a dispose ends the wait too, and without this test it would look
        // like a finished load.
        if (m_disposed) throw StateError("Recording preview retired");
        co_return m_duration;
    }
    QCoro::Task<void> play() override {
        ++m_record.plays;
        co_return;
    }
    QCoro::Task<void> pause() override { co_return; }
    QCoro::Task<void> seek(std::chrono::microseconds) override { co_return; }
    QCoro::Task<void> dispose() override {
        ++m_record.disposals;
        // Set before the held load is completed, since the load reads the flag as soon as it
        // resumes.
        m_disposed = true;
        m_loadHeld.complete();
        co_return;
    }

private:
    PlayerRecord& m_record;
    bool m_holdLoad;
    std::optional<std::chrono::microseconds> m_duration;
    SharedResult<void> m_loadHeld;
    bool m_disposed = false;
};

struct SoundOutputTest : ::testing::Test {
    test::TemporaryFolder base;
    PlayerRecord players;
    // Not owned. The output owns the player, so this pointer dangles after a close and must not be
    // followed then.
    ScriptedPreview* preview = nullptr;
    bool holdLoad = false;
    std::optional<std::chrono::microseconds> duration = 16s;
    bool wanted = true;
    std::vector<std::string> failures;
    int started = 0;
    // -1 tells "never started" from a start with no playback yet, which gives 0.
    int playsAtStart = -1;

    std::unique_ptr<LocalBabyMonitorSoundOutput> make() {
        return std::make_unique<LocalBabyMonitorSoundOutput>(
            [this]() -> std::unique_ptr<RecordingPreviewOutput> {
                // `holdLoad` and `duration` are read when the output asks for its player, so a
                // test has to set them before that, not before make().
                auto made = std::make_unique<ScriptedPreview>(players, holdLoad, duration);
                ++players.made;
                // The raw pointer is taken before the return hands the ownership to the output.
                preview = made.get();
                return made;
            },
            fixedAudioDirectory((base.path() / "audio" / "nested").string()));
    }

    QCoro::Task<void> start(LocalBabyMonitorSoundOutput& output,
                            BabyMonitorCalmingSound sound = BabyMonitorCalmingSound::heartbeat) {
        return output.start(
            {sound, BabyMonitorSoundDuration::fifteenMinutes}, [this] { return wanted; },
            [this](std::exception_ptr error) {
                // An exception_ptr can be read only by rethrowing it; its text goes into
                // `failures` for comparison.
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    failures.emplace_back(e.what());
                }
            },
            [this] {
                ++started;
                // Notes how many plays there were at the callback, which shows the order of the
                // two: 0 if the callback came first.
                playsAtStart = players.plays;
            });
    }

    std::vector<std::filesystem::path> folders() const {
        std::vector<std::filesystem::path> found;
        std::error_code ignored;
        // The error_code form yields an empty range when the folder does not exist yet, where the
        // plain one would throw.
        for (const auto& entry : std::filesystem::directory_iterator(base.path() / "audio" / "nested", ignored)) {
            found.push_back(entry.path());
        }
        return found;
    }
};

TEST_F(SoundOutputTest, PlaysTheSynthesizedFileFromItsOwnFolderUntilClosed) {
    auto output = make();
    runTask(start(*output));
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(playsAtStart, 0) << "the started callback comes just before playback";
    EXPECT_EQ(players.plays, 1);
    ASSERT_TRUE(output->temporaryDirectory());
    // Copied before the close, to look for the folder once the output has let go of it.
    const std::filesystem::path folder = *output->temporaryDirectory();
    EXPECT_EQ(folder.parent_path(), base.path() / "audio" / "nested");
    EXPECT_TRUE(folder.filename().string().starts_with("monitor-sound-"));
    EXPECT_EQ(*players.loaded, (folder / "sound.wav").string());
    EXPECT_EQ(players.loadedSize, 512044u);
    runTask(output->close());
    EXPECT_EQ(players.disposals, 1);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(folders().empty());
    EXPECT_TRUE(failures.empty());
    // Closing again must finish too, with nothing left to remove.
    runTask(output->close());
}

TEST_F(SoundOutputTest, OneStartPerOutput) {
    auto output = make();
    runTask(start(*output));
    // The first start uses the output up; a second is refused even while the first sound is
    // playing.
    test::expectTaskError<StateError>(start(*output), "Local monitor sound remains owned");
    runTask(output->close());
    // A close without any start uses the output up as well.
    auto closedFirst = make();
    runTask(closedFirst->close());
    test::expectTaskError<StateError>(start(*closedFirst), "Local monitor sound remains owned");
    EXPECT_TRUE(folders().empty());
}

TEST_F(SoundOutputTest, ACloseDuringTheStartRemovesTheFolderAndTheStartIsRetired) {
    holdLoad = true;
    auto output = make();
    // Runs the start without waiting for it. runTask would never return here, as the load stays
    // held until the close.
    auto starting = SharedResult<void>::fromTask(start(*output));
    // The start waits in the player's load; the folder and file exist.
    while (players.made == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_EQ(folders().size(), 1u);
    runTask(output->close());
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(players.disposals, 1);
    // The held load ends with the player's own "Recording preview retired", but the caller gets
    // the output's error instead.
    test::expectTaskError<StateError>(test::awaitResult(starting), "Local monitor sound retired");
    EXPECT_EQ(started, 0);
    // A start ended by its own close counts as neither started nor failed: both callbacks stay
    // silent.
    EXPECT_TRUE(failures.empty());
}

TEST_F(SoundOutputTest, AnUnwantedOrUnplayableSoundFailsItsStartAndTheCloseStillCleansUp) {
    struct Case {
        const char* name;
        bool wanted;
        std::optional<std::chrono::microseconds> duration;
        const char* error;
    };
    for (const auto& c : {Case{"unwanted", false, 16s, "Local monitor sound retired"},
                          Case{"no duration", true, std::nullopt, "Local monitor sound unavailable"},
                          Case{"zero duration", true, 0us, "Local monitor sound unavailable"}}) {
        SCOPED_TRACE(c.name);
        // Set before make() and start(), which read them; a fresh output per case, since one takes
        // a single start.
        wanted = c.wanted;
        duration = c.duration;
        auto output = make();
        test::expectTaskError<StateError>(start(*output), c.error);
        EXPECT_EQ(started, 0);
        // The failed start leaves the cleaning up to the close, so an owner has to close after a
        // failure too.
        runTask(output->close());
        EXPECT_TRUE(folders().empty());
    }
}

TEST_F(SoundOutputTest, PlaybackTroubleReachesTheFailureOnlyWhileWanted) {
    auto output = make();
    runTask(start(*output));
    Q_EMIT preview->playbackFailed(QStringLiteral("Local recording decoder failed"));
    // Reaching the end counts as trouble as well and is reported as "Local monitor sound ended".
    // The check follows with no turn of the event loop, so the output has to handle both signals
    // directly.
    Q_EMIT preview->playerStateChanged(false, PlayerProcessing::completed);
    EXPECT_EQ(failures, (std::vector<std::string>{"Local recording decoder failed", "Local monitor sound ended"}));
    // Ready or buffering is no end.
    Q_EMIT preview->playerStateChanged(true, PlayerProcessing::buffering);
    // The output asks `wanted` again at the report, so the "late" failure is dropped though the
    // player is still alive.
    wanted = false;
    Q_EMIT preview->playbackFailed(QStringLiteral("late"));
    EXPECT_EQ(failures.size(), 2u);
    wanted = true;
    auto* closing = preview;
    runTask(output->close());
    EXPECT_EQ(players.disposals, 1);
    // A player's late report after the close reaches nobody: the output
    // let go of it, and the player is gone.
    EXPECT_NE(closing, nullptr);
    EXPECT_EQ(failures.size(), 2u);
}

}  // namespace
}  // namespace ulvox::baby_monitor_sound_cases

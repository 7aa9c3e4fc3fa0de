// The talkie's clip output on the real platform player, against a private
// PulseAudio server whose sink is a null sink: a clip plays to its end from
// an owner-only file, a voice note tells its start once, a long clip is cut at its limit on an
// injected timer, one playback at a time, a stop while the file is prepared
// leaves the player alone, and a file that cannot be removed keeps the
// output unavailable until a stop removes it. The output and the player are
// libraries side by side that only the composition joins, so the road tests
// hold what needs both. Real sound takes real time here; the assertions hold
// whatever the machine's speed.
#include "ulvoxen_app/media/audio/scoped_aac_audio_output.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QPointer>
#include <QUrl>

#include "test_support/async_test.h"
#include "test_support/private_sound_server.h"
#include "test_support/temporary_folder.h"
#include "test_support/vectors.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/bitchat/bitchat_media.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/aac_container_inspection.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/ports/media_player_ports.h"
#include "ulvoxen_app/platform/media_players/qt_media_players.h"

namespace ulvox {
namespace {

using std::chrono::milliseconds;

// Qt Multimedia keeps one connection to the sound server for the process:
// every case of the suite shares one server.
class TalkieClipSoundTest : public ::testing::Test {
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

test::PrivateSoundServer* TalkieClipSoundTest::s_server = nullptr;

// The Qt player, seen from the test: what it was told and when it played.
class WatchedPlayer final : public AudioPlayer {
public:
    explicit WatchedPlayer(std::unique_ptr<AudioPlayer> player) : m_player(std::move(player)) {
        connect(m_player.get(), &AudioPlayer::stateChanged, this, &AudioPlayer::stateChanged);
        connect(m_player.get(), &AudioPlayer::positionChanged, this, &AudioPlayer::positionChanged);
        connect(m_player.get(), &AudioPlayer::durationChanged, this, &AudioPlayer::durationChanged);
        connect(m_player.get(), &AudioPlayer::playbackFailed, this, &AudioPlayer::playbackFailed);
    }
    QCoro::Task<void> setUrl(QUrl url) override {
        path = url.toLocalFile().toStdString();
        auto loading = m_player->setUrl(url);
        co_await loading;
    }
    QCoro::Task<void> play() override {
        auto playing = m_player->play();
        co_await playing;
        played.complete();
    }
    QCoro::Task<void> pause() override { return m_player->pause(); }
    QCoro::Task<void> stop() override {
        stoppedAt.push_back(m_player->state().processing);
        return m_player->stop();
    }
    QCoro::Task<void> seek(milliseconds position) override { return m_player->seek(position); }
    void dispose() override { m_player->dispose(); }
    AudioPlayerState state() const override { return m_player->state(); }
    std::optional<milliseconds> duration() const override { return m_player->duration(); }
    milliseconds position() const override { return m_player->position(); }

    std::string path;
    SharedResult<void> played;
    std::vector<PlayerProcessing> stoppedAt;

private:
    std::unique_ptr<AudioPlayer> m_player;
};

class WatchedPlayers final : public AudioPlayerFactory {
public:
    std::unique_ptr<AudioPlayer> createAudioPlayer() override {
        auto player = std::make_unique<WatchedPlayer>(m_qt.createAudioPlayer());
        made.push_back(player.get());
        first.complete();
        return player;
    }
    // The first player is given its file and told to play.
    QCoro::Task<void> firstPlaying() {
        const auto making = first;
        co_await making;
        const auto playing = made.front()->played;
        co_await playing;
    }

    std::vector<QPointer<WatchedPlayer>> made;
    SharedResult<void> first;

private:
    QtAudioPlayerFactory m_qt;
};

std::vector<std::string> filesIn(const std::string& directory) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(directory)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().string());
    return names;
}

unsigned modeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<unsigned>(status.st_mode & 07777) : 0U;
}

QCoro::Task<void> settledClip(SharedResult<void> result) {
    try {
        co_await result;
    } catch (const std::exception&) {
        // The case reads the failure from the result.
    }
}

std::optional<std::string> failureOf(const SharedResult<void>& result) {
    if (!result.isFailed()) return std::nullopt;
    try {
        std::rethrow_exception(result.error());
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

TEST_F(TalkieClipSoundTest, AClipPlaysToItsEndFromAnOwnerOnlyFile) {
    const test::TemporaryFolder folder;
    // AAC-LC, 16 kHz, mono, as the recorder is asked to record (testdata/aac).
    const auto clip = std::make_optional(LocalAacClip::inspect(test::readAacClip("mono_16000_16_frames.m4a")));

    // The virtual timers never fire here: the clip's own end ends it.
    VirtualTimerFactory virtualTimers;
    const auto players = std::make_shared<WatchedPlayers>();
    const auto audio = folder.file("support/Ulvoxen-tmp/UlvoxenAudio");
    ScopedAacAudioOutput output(players, virtualTimers, fixedAudioDirectory(audio));
    const auto played = output.playTalkie(*clip);
    test::runTask(test::awaitResult(played), std::chrono::seconds(60));
    ASSERT_FALSE(failureOf(played)) << *failureOf(played);
    ASSERT_EQ(players->made.size(), 1U);
    EXPECT_EQ(players->made[0]->stoppedAt, (std::vector<PlayerProcessing>{PlayerProcessing::completed}))
        << "stopped only after it reached its end";
    EXPECT_TRUE(output.holdsPlayer());
    EXPECT_TRUE(filesIn(audio).empty());
    EXPECT_EQ(modeOf(audio), 0700U);

    // A voice note: the file is owner-only while it plays, and the start is
    // told once.
    const auto note = bitchat::BitchatVoiceClip::inspect(clip->bytes());
    int started = 0;
    unsigned fileMode = 0;
    std::size_t filesWhilePlaying = 0;
    const auto noted = output.playBitchat(note, [] { return true; }, [&] {
        ++started;
        const auto files = filesIn(audio);
        filesWhilePlaying = files.size();
        if (!files.empty()) fileMode = modeOf(files.front());
    });
    test::runTask(test::awaitResult(noted), std::chrono::seconds(60));
    ASSERT_FALSE(failureOf(noted)) << *failureOf(noted);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(filesWhilePlaying, 1U);
    EXPECT_EQ(fileMode, 0600U);
    EXPECT_FALSE(output.holdsPlayer());
    EXPECT_TRUE(filesIn(audio).empty());
    test::runTask(test::awaitResult(output.close()), std::chrono::seconds(30));
}

TEST_F(TalkieClipSoundTest, ALongClipIsCutAtItsLimitAndTheOutputPlaysOneAtATime) {
    VirtualTimerFactory timers;
    const test::TemporaryFolder folder;
    const auto players = std::make_shared<WatchedPlayers>();
    const auto audio = folder.file("audio");
    ScopedAacAudioOutput output(players, timers, fixedAudioDirectory(audio));
    // 10.5 s of voice: it cannot end by itself within the case.
    const auto clip = LocalAacClip::inspect(test::readAacClip("public_voice_44100_454_frames.m4a"));
    const auto played = output.playTalkie(clip);
    const auto busy = output.playTalkie(clip);
    EXPECT_EQ(failureOf(busy), std::string(ScopedAacAudioOutput::kOwned));
    test::runTask(players->firstPlaying(), std::chrono::seconds(60));
    timers.advance(milliseconds(10'564));
    test::runTask(test::awaitResult(played), std::chrono::seconds(60));
    ASSERT_FALSE(failureOf(played)) << *failureOf(played);
    ASSERT_FALSE(players->made[0]->stoppedAt.empty());
    EXPECT_NE(players->made[0]->stoppedAt.front(), PlayerProcessing::completed) << "stopped before its end";
    EXPECT_TRUE(filesIn(audio).empty());
    test::runTask(test::awaitResult(output.close()), std::chrono::seconds(30));
}

TEST_F(TalkieClipSoundTest, AStopWhileTheFileIsPreparedAndAFileThatCannotBeRemoved) {
    VirtualTimerFactory timers;
    const test::TemporaryFolder folder;
    const auto players = std::make_shared<WatchedPlayers>();
    const auto audio = folder.file("audio");
    SharedResult<std::string> named;
    ScopedAacAudioOutput output(players, timers, [&named]() -> QCoro::Task<std::string> {
        const auto pending = named;
        co_return co_await pending;
    });
    const auto clip = LocalAacClip::inspect(test::readAacClip("public_voice_44100_454_frames.m4a"));
    const auto stale = output.playTalkie(clip);
    const auto stopped = output.stop();
    named.complete(audio);
    test::runTask(test::awaitResult(stopped), std::chrono::seconds(30));
    EXPECT_FALSE(failureOf(stale));
    EXPECT_TRUE(players->made.empty()) << "the player was never given the file";
    EXPECT_TRUE(filesIn(audio).empty());

    // A non-empty folder where the playback file was: no removal takes it.
    const auto played = output.playTalkie(clip);
    test::runTask(players->firstPlaying(), std::chrono::seconds(60));
    const auto path = players->made[0]->path;
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    std::ofstream(path + "/inside") << "x";
    const auto failedStop = output.stop();
    test::runTask(settledClip(failedStop), std::chrono::seconds(30));
    EXPECT_EQ(failureOf(failedStop), std::string("Cannot remove playback file"));
    EXPECT_FALSE(output.available());
    EXPECT_EQ(failureOf(output.playTalkie(clip)), std::string(ScopedAacAudioOutput::kUnavailable));
    std::filesystem::remove(path + "/inside");
    test::runTask(test::awaitResult(output.stop()), std::chrono::seconds(30));
    EXPECT_TRUE(output.available());
    EXPECT_TRUE(filesIn(audio).empty());
    test::runTask(test::awaitResult(output.close()), std::chrono::seconds(30));
}


}  // namespace
}  // namespace ulvox

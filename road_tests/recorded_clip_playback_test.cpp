// A recorded clip on its way to the listener's ears, through the real
// platform player over GStreamer: a talkie clip recorded through the codec
// library, archived, checked and decoded by a playback session, and a voice
// note encoded as the recorder encodes one (AAC-LC, 16 kHz, mono, 20 kbit/s,
// in MP4, made here with GStreamer's own encoder), each play over their
// session's loopback address to their end. The player and the sessions are
// libraries side by side that only the composition joins, so the road tests
// hold what needs both.
#include "ulvoxen_app/platform/media_players/qt_media_players.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_opus/testing/talkie_audio.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvoxen_app/files/attachments/attachment_types.h"
#include "ulvoxen_app/files/attachments/owned_attachment_source.h"
#include "ulvoxen_app/media/playback/attachment_playback.h"
#include "ulvoxen_app/media/playback/attachment_playback_sessions.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"

namespace ulvox {
namespace {

// Holds one clip in memory and serves it under any name: the name passed to each method is
// ignored. A test must fill bytes before it builds a source from their size.
class MemoryStore final : public test::UnusedAttachmentStore {
public:
    Bytes bytes;
    QCoro::Task<Bytes> read(std::string) override { co_return Bytes(bytes); }
    QCoro::Task<std::int64_t> length(std::string) override { co_return static_cast<std::int64_t>(bytes.size()); }
    QCoro::Task<std::shared_ptr<AttachmentReader>> openReader(std::string) override {
        class Reader final : public AttachmentReader {
        public:
            // Keeps a reference, not a copy, so the store must outlive each reader and its bytes
            // must not change while one is open. Both tests declare the store before the sessions,
            // so it is destroyed after them.
            explicit Reader(const Bytes& bytes) : m_bytes(bytes) {}
            QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) override {
                // The range is half-open and its end is cut to the clip: of 100 bytes, a read from
                // 90 to 120 yields the 10 bytes 90 to 99. The start is not cut, so it must not lie
                // past the end.
                end = std::min<std::int64_t>(end, static_cast<std::int64_t>(m_bytes.size()));
                co_return Bytes(m_bytes.begin() + start, m_bytes.begin() + end);
            }
            QCoro::Task<void> close() override { co_return; }

        private:
            const Bytes& m_bytes;
        };
        co_return std::make_shared<Reader>(bytes);
    }
};

// Turns the loop until the player reports the end (a real-time limit only
// catches a hang: nothing here waits for a duration).
bool playsToTheEnd(AudioPlayer& player) {
    QEventLoop loop;
    bool completed = false;
    // With the loop as context object the connection dies with it on return, so a later state
    // change cannot write to the local flag that the lambda captures by reference.
    QObject::connect(&player, &AudioPlayer::stateChanged, &loop, [&] {
        if (player.state().processing == PlayerProcessing::completed) {
            completed = true;
            loop.quit();
        }
    });
    // A failure and the time limit below both leave the flag false, so the caller learns of either
    // as "did not complete" and prints the text its own handler collected.
    QObject::connect(&player, &AudioPlayer::playbackFailed, &loop, [&] { loop.quit(); });
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, &loop, &QEventLoop::quit);
    safety.start(30000);
    loop.exec();
    return completed;
}

class RecordedClipPlaybackTest : public test::AsyncTest {};

TEST_F(RecordedClipPlaybackTest, ATalkieClipPlaysToItsEndFromItsSession) {
    test::TalkieToneEncoder encoder{ULVOX_OPUS_LIBRARY};
    ASSERT_EQ(encoder.loadFailure(), "");
    const auto tone = encoder.encode(8000);
    const Bytes archive = archiveTalkieOpus(tone.packets, tone.lookahead48k, 8000);
    // Exactly 8000 samples must come back, with no encoder lead-in left over. This runs before any
    // playback, so a bad archive is told apart from a player fault.
    ASSERT_EQ(test::decodeWithOpusdec(archive).size(), 8000u) << "opusdec checks the archive apart";
    auto store = std::make_shared<MemoryStore>();
    store->bytes = archive;
    test::TemporaryFolder folder;
    AttachmentPlaybackSessions::Options options;
    options.timers = &timers;
    options.videoBase = folder.file("tmp");
    // Only this test sets a decoder; the voice note goes through open() with its media type and
    // needs none here.
    options.decodeTalkie = opusTalkieWaveDecoder(ULVOX_OPUS_LIBRARY);
    AttachmentPlaybackSessions sessions(std::move(options));
    auto source = std::make_shared<OwnedAttachmentSource>(store, static_cast<std::int64_t>(archive.size()), "clip.ogg",
                                                          "/files/clip.ogg");
    // The digest is taken over the whole archive, the same bytes the store serves.
    auto playback = run(sessions.openTalkieArchive(source, [] { return true; }, hexEncode(crypto::sha256(archive))));

    QtAudioPlayerFactory players;
    auto player = players.createAudioPlayer();
    std::string failure;
    // Connected before setUrl, so that a failure while loading is recorded too, not just one
    // during play.
    QObject::connect(player.get(), &AudioPlayer::playbackFailed,
                     [&failure](const QString& text) { failure = text.toStdString(); });
    run(player->setUrl(playback->url()));
    run(player->play());
    EXPECT_TRUE(playsToTheEnd(*player)) << failure;
    ASSERT_TRUE(player->duration().has_value()) << failure;
    // 8000 / 16000 is half a second, so 440 to 560 ms passes.
    EXPECT_NEAR(static_cast<double>(player->duration()->count()), 500, 60) << "8000 samples at 16 kHz";
    // The player goes first, so it no longer reads from the loopback address when the sessions
    // close.
    player->dispose();
    run(sessions.onClose());
}

TEST_F(RecordedClipPlaybackTest, AVoiceNotePlaysToItsEndFromItsSession) {
    const QString launcher = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    ASSERT_FALSE(launcher.isEmpty()) << "gstreamer1.0-tools makes the clip";
    test::TemporaryFolder folder;
    const std::string clip = folder.file("note.m4a");
    QProcess encoding;
    // Ten buffers of 1600 samples are 16000 samples, one second at 16 kHz. The finite count
    // matters: the end of the stream makes mp4mux complete the file and the launcher exit. No
    // shell is involved, so "!" needs no quoting.
    encoding.start(launcher, {QStringLiteral("-q"), QStringLiteral("audiotestsrc"), QStringLiteral("num-buffers=10"),
                              QStringLiteral("samplesperbuffer=1600"), QStringLiteral("!"),
                              QStringLiteral("audio/x-raw,rate=16000,channels=1"), QStringLiteral("!"),
                              QStringLiteral("audioconvert"), QStringLiteral("!"), QStringLiteral("voaacenc"),
                              QStringLiteral("bitrate=20000"), QStringLiteral("!"), QStringLiteral("mp4mux"),
                              QStringLiteral("!"), QStringLiteral("filesink"),
                              QStringLiteral("location=") + QString::fromStdString(clip)});
    // Also false when the process could not start, so the exit code is read only after a real
    // finish.
    ASSERT_TRUE(encoding.waitForFinished(30000));
    ASSERT_EQ(encoding.exitCode(), 0);
    std::ifstream in(clip, std::ios::binary);
    auto store = std::make_shared<MemoryStore>();
    // Playback is served from this copy, not from the file. A file that could not be opened gives
    // no bytes, which the size check below catches.
    store->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_GT(store->bytes.size(), 100u);
    AttachmentPlaybackSessions::Options options;
    options.timers = &timers;
    options.videoBase = folder.file("tmp");
    AttachmentPlaybackSessions sessions(std::move(options));
    auto source = std::make_shared<OwnedAttachmentSource>(store, static_cast<std::int64_t>(store->bytes.size()),
                                                          "note.m4a", "/files/note.m4a");
    auto playback = run(sessions.open(source, "audio/mp4", [] { return true; }));
    QtAudioPlayerFactory players;
    auto player = players.createAudioPlayer();
    std::string failure;
    QObject::connect(player.get(), &AudioPlayer::playbackFailed,
                     [&failure](const QString& text) { failure = text.toStdString(); });
    run(player->setUrl(playback->url()));
    run(player->play());
    EXPECT_TRUE(playsToTheEnd(*player)) << failure;
    ASSERT_TRUE(player->duration().has_value()) << failure;
    // The margin is wider than the talkie's, as AAC-LC codes whole frames of 1024 samples: 16000
    // samples need 16 frames, 1024 ms, and one more frame of encoder delay makes 1088 ms, still
    // within 850 to 1150.
    EXPECT_NEAR(static_cast<double>(player->duration()->count()), 1000, 150) << "ten tenths of a second";
    player->dispose();
    run(sessions.onClose());
}

}  // namespace
}  // namespace ulvox

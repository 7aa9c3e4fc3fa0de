// The inline audio player on a scripted platform player: a talkie clip
// opens nothing before the first press, pauses with the background and
// loads again from the start after it, resumes where the button paused it,
// restarts after completion; an ordinary file loads at once; a wrong
// digest and a playback error show the failed view; the clock reads
// 61.2 s as 1:02 and 59.9 s as 0:59.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/files/attachments/attachment_types.h"
#include "ulvoxen_app/files/attachments/owned_attachment_source.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/media/playback/attachment_playback.h"
#include "ulvoxen_app/media/playback/attachment_playback_sessions.h"
#include "ulvoxen_app/screens/conversation/attachment_audio_player_model.h"
#include "ulvoxen_app/screens/conversation/group_attachment_tile_model.h"
#include "ulvoxen_app/screens/conversation/group_poll_form_model.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"

namespace ulvox {
namespace {

// Stands in for the platform player. Each command writes one entry to the shared log, changes the
// state at once and signals it, with no suspension, so the tests can check the exact order of
// commands.
class ScriptedAudioPlayer final : public AudioPlayer {
public:
    explicit ScriptedAudioPlayer(std::vector<std::string>& log) : m_log(log) {}
    QCoro::Task<void> setUrl(QUrl url) override {
        // The last four characters are enough to tell a .wav from an .m4a and keep the rest of the
        // path out of the expected logs.
        m_log.push_back("url " + url.path().right(4).toStdString());
        urls.push_back(url);
        // A load ends ready but not playing, at position zero. Playback therefore needs its own
        // play entry in the log.
        m_state = {false, PlayerProcessing::ready};
        m_position = std::chrono::milliseconds(0);
        Q_EMIT stateChanged();
        co_return;
    }
    QCoro::Task<void> play() override {
        m_log.push_back("play");
        m_state.playing = true;
        Q_EMIT stateChanged();
        co_return;
    }
    QCoro::Task<void> pause() override {
        m_log.push_back("pause");
        m_state.playing = false;
        Q_EMIT stateChanged();
        co_return;
    }
    QCoro::Task<void> stop() override {
        m_log.push_back("stop");
        m_state = {false, PlayerProcessing::idle};
        Q_EMIT stateChanged();
        co_return;
    }
    QCoro::Task<void> seek(std::chrono::milliseconds position) override {
        m_log.push_back("seek " + std::to_string(position.count()));
        m_position = position;
        // Seeking out of the completed state makes the player ready again, which a replay relies
        // on. The playing flag is left as it was.
        if (m_state.processing == PlayerProcessing::completed) m_state.processing = PlayerProcessing::ready;
        Q_EMIT positionChanged();
        co_return;
    }
    void dispose() override { m_log.push_back("dispose"); }
    AudioPlayerState state() const override { return m_state; }
    std::optional<std::chrono::milliseconds> duration() const override { return m_duration; }
    std::chrono::milliseconds position() const override { return m_position; }

    // Puts the player into a given state without a log entry, as if the platform had moved on by
    // itself. It emits the state signal but not the position signal.
    void script(std::optional<std::chrono::milliseconds> duration, std::chrono::milliseconds position,
                AudioPlayerState state) {
        m_duration = duration;
        m_position = position;
        m_state = state;
        Q_EMIT stateChanged();
    }

    // Full addresses, kept beside the shortened log entries so that a test can tell two loads of
    // the same kind apart.
    std::vector<QUrl> urls;

private:
    // Owned by the factory, which must outlive the players it has made.
    std::vector<std::string>& m_log;
    AudioPlayerState m_state;
    std::optional<std::chrono::milliseconds> m_duration;
    std::chrono::milliseconds m_position{0};
};

// Hands out scripted players that share one log, so entries of successive players appear in a
// single order.
class ScriptedPlayers final : public AudioPlayerFactory {
public:
    std::unique_ptr<AudioPlayer> createAudioPlayer() override {
        auto player = std::make_unique<ScriptedAudioPlayer>(log);
        // A borrowed pointer: the caller owns the player, and this is usable just as long as that
        // player lives.
        last = player.get();
        return player;
    }
    std::vector<std::string> log;
    ScriptedAudioPlayer* last = nullptr;
};

// Serves attachment bytes from a map keyed by path. A path that was not put in first throws from
// the map's at().
class MemoryStore final : public test::UnusedAttachmentStore {
public:
    std::map<std::string, Bytes> files;
    // A copy: QCoro's co_return moves out of a non-const lvalue.
    QCoro::Task<Bytes> read(std::string path) override { co_return Bytes(files.at(path)); }
    QCoro::Task<std::int64_t> length(std::string path) override {
        co_return static_cast<std::int64_t>(files.at(path).size());
    }
    QCoro::Task<std::shared_ptr<AttachmentReader>> openReader(std::string path) override {
        class Reader final : public AttachmentReader {
        public:
            // The reader holds its own copy of the bytes, so changing the map later does not
            // affect a reader that is already open.
            explicit Reader(Bytes bytes) : m_bytes(std::move(bytes)) {}
            QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) override {
                // A range past the end is cut to the size: 0 to 65536 on a 3000-byte file yields
                // 3000 bytes. The start is not adjusted and must lie within the file.
                end = std::min<std::int64_t>(end, static_cast<std::int64_t>(m_bytes.size()));
                co_return Bytes(m_bytes.begin() + start, m_bytes.begin() + end);
            }
            QCoro::Task<void> close() override { co_return; }

        private:
            Bytes m_bytes;
        };
        co_return std::make_shared<Reader>(files.at(path));
    }
};

class AttachmentAudioPlayerTest : public test::ScreenFixture {
protected:
    // Both services are registered before any model is attached, and the app starts in the
    // foreground, so a test that needs the background has to ask for it.
    AttachmentAudioPlayerTest() {
        AttachmentPlaybackSessions::Options options;
        options.timers = &timers;
        options.videoBase = "/nonexistent";
        // Decoding just copies the bytes. The clips are filler and not real audio, so a true
        // decoder would have nothing to work on.
        options.decodeTalkie = [](ByteView archive) { return std::make_shared<Bytes>(archive.begin(), archive.end()); };
        sessions = std::make_shared<AttachmentPlaybackSessions>(std::move(options));
        graph().registerService<AttachmentPlaybackSessions>(sessions);
        graph().registerService<AudioPlayerFactory>(players);
        setLifecycle(AppLifecycleState::resumed);
    }
    void TearDown() override {
        ScreenFixture::TearDown();
        // The view was given a plain pointer to the model, so the fixture is torn down before the
        // model goes. The sessions are closed last, after their user.
        model.reset();
        run(sessions->onClose());
    }
    // The clip is 3000 equal bytes. The digest is either the real SHA-256 of them in hex or a
    // string of the same 64 characters' length that does not match, so the wrong one fails on
    // comparison and not on its form.
    AttachmentAudioPlayerModel::Inputs talkieInputs(bool rightDigest = true) {
        const Bytes clip(3000, 9);
        store->files["/f/clip.ogg"] = clip;
        AttachmentAudioPlayerModel::Inputs inputs;
        inputs.filePath = "/f/clip.ogg";
        inputs.source = std::make_shared<OwnedAttachmentSource>(store, 3000, "clip.ogg", "/f/clip.ogg");
        inputs.talkieDigest = rightDigest ? hexEncode(crypto::sha256(clip)) : std::string(64, 'a');
        return inputs;
    }
    // The model is attached to the graph before the view loads. Replacing the pointer destroys a
    // model left from an earlier call.
    void attach(AttachmentAudioPlayerModel::Inputs inputs) {
        model = std::make_unique<AttachmentAudioPlayerModel>();
        model->attach(graph(), std::move(inputs));
        // On screen: the visible content a talkie clip is bound to.
        load(moduleUrl("Conversation", "AttachmentAudioPlayer.qml"), {360, 200},
             {{QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get())}});
        settle();
    }
    // Calls the toggle directly in place of a tap on the button, then lets the resulting work run.
    void press() {
        model->toggle();
        settle();
    }
    // One step can queue the next, so a single pass may not reach the end. Five passes let such
    // chains finish without waiting on a real clock.
    void settle() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }

    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<ScriptedPlayers> players = std::make_shared<ScriptedPlayers>();
    std::shared_ptr<AttachmentPlaybackSessions> sessions;
    std::unique_ptr<AttachmentAudioPlayerModel> model;
};

TEST_F(AttachmentAudioPlayerTest, ATalkieClipOpensNothingBeforeThePress) {
    attach(talkieInputs());
    EXPECT_EQ(sessions->openPlaybacks(), 0u);
    EXPECT_FALSE(model->sliderEnabled());
    EXPECT_FALSE(model->busy());
    // With no player opened there is neither a position nor a duration, so both halves of the
    // clock read zero.
    EXPECT_EQ(model->timeText(), QStringLiteral("0:00 / 0:00"));
    EXPECT_TRUE(players->log.empty());
    press();
    EXPECT_EQ(sessions->openPlaybacks(), 1u);
    // The file is an .ogg but the player is given a .wav address: a talkie clip is played in its
    // decoded form. One press both loads and starts it.
    EXPECT_EQ(players->log, (std::vector<std::string>{"url .wav", "play"}));
}

TEST_F(AttachmentAudioPlayerTest, TheBackgroundPausesAndThePressAfterItLoadsAgain) {
    attach(talkieInputs());
    press();
    // Copied before the app goes away, to be compared with the address of the second load.
    const QUrl first = players->last->urls.back();
    setLifecycle(AppLifecycleState::paused);
    settle();
    EXPECT_EQ(players->log.back(), "pause");
    EXPECT_FALSE(model->playing());
    setLifecycle(AppLifecycleState::resumed);
    settle();
    press();
    // Two addresses on the same player object show that it was reused for the second load. A new
    // player would have replaced the pointer and hold one.
    ASSERT_EQ(players->last->urls.size(), 2u) << "loaded again";
    // The new load must come from a new address and not from that of the closed session.
    EXPECT_NE(players->last->urls.back(), first);
    EXPECT_EQ(players->log.back(), "play");
    EXPECT_EQ(sessions->openPlaybacks(), 1u) << "the earlier session was closed";
}

TEST_F(AttachmentAudioPlayerTest, AClipPausedWithTheButtonResumesInPlace) {
    attach(talkieInputs());
    press();
    // The clip now stands 2 s into 5 s and is playing, so the next press is a pause.
    players->last->script(std::chrono::milliseconds(5000), std::chrono::milliseconds(2000), {true, PlayerProcessing::ready});
    press();
    EXPECT_EQ(players->log.back(), "pause");
    press();
    EXPECT_EQ(players->log.back(), "play");
    EXPECT_EQ(players->last->urls.size(), 1u) << "not loaded again";
    // The scripted play leaves the position alone, so 2000 ms still reads 0:02. The total is (5000
    // + 999) / 1000 = 5.
    EXPECT_EQ(model->timeText(), QStringLiteral("0:02 / 0:05"));
}

TEST_F(AttachmentAudioPlayerTest, ACompletedClipRestartsFromZero) {
    attach(talkieInputs());
    press();
    // Position equal to duration and no longer playing, as at the natural end of a clip.
    players->last->script(std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
                          {false, PlayerProcessing::completed});
    EXPECT_EQ(model->buttonIcon(), QStringLiteral("replay"));
    EXPECT_EQ(model->buttonTooltip(), QStringLiteral("Replay"));
    press();
    // The first press has already logged a load and a start, so there are at least two entries to
    // take. The seek has to come before the play, or the clip would start from its end.
    const std::vector<std::string> tail(players->log.end() - 2, players->log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"seek 0", "play"}));
}

TEST_F(AttachmentAudioPlayerTest, TheClockTakesTheTotalUpAndTheElapsedDown) {
    attach(talkieInputs());
    press();
    players->last->script(std::chrono::milliseconds(61200), std::chrono::milliseconds(59900),
                          {true, PlayerProcessing::ready});
    // 59900 / 1000 gives 59 for the elapsed side, and (61200 + 999) / 1000 gives 62 for the total.
    EXPECT_EQ(model->timeText(), QStringLiteral("0:59 / 1:02"));
    // The slider keeps the exact milliseconds; rounding affects the clock text alone.
    EXPECT_DOUBLE_EQ(model->sliderMaximum(), 61200);
}

// The mismatch comes to light at the press, when the clip is read. The test also makes sure that
// the failed attempt leaves no playback open.
TEST_F(AttachmentAudioPlayerTest, AWrongDigestShowsTheFailedView) {
    attach(talkieInputs(false));
    press();
    EXPECT_TRUE(model->failed());
    EXPECT_EQ(model->unavailableText(), QStringLiteral("Unable to open this file."));
    EXPECT_EQ(model->retryText(), QStringLiteral("Try playing again"));
    EXPECT_EQ(sessions->openPlaybacks(), 0u);
}

TEST_F(AttachmentAudioPlayerTest, AnOrdinaryFileLoadsAtOnceAndAnErrorFailsIt) {
    store->files["/f/note.m4a"] = Bytes(500, 1);
    // No talkie digest is set, and that is what makes this an ordinary file.
    AttachmentAudioPlayerModel::Inputs inputs;
    inputs.filePath = "/f/note.m4a";
    inputs.source = std::make_shared<OwnedAttachmentSource>(store, 500, "note.m4a", "/f/note.m4a");
    attach(inputs);
    // Loaded on attaching but not started: there is no play entry yet.
    EXPECT_EQ(players->log, (std::vector<std::string>{"url .m4a"}));
    EXPECT_FALSE(model->busy());
    model->setInputs(inputs);
    settle();
    EXPECT_EQ(players->log.size(), 1u) << "the same inputs neither reload nor stop";
    Q_EMIT players->last->playbackFailed(QStringLiteral("decoder error"));
    // Checked without settling, so the failure has to reach the model within the signal itself.
    EXPECT_TRUE(model->failed());
    model->retry();
    settle();
    EXPECT_FALSE(model->failed());
    EXPECT_EQ(players->log.back(), "url .m4a");
}

TEST_F(AttachmentAudioPlayerTest, ACoveringRoutePausesAnOrdinaryFile) {
    store->files["/f/note.m4a"] = Bytes(500, 1);
    AttachmentAudioPlayerModel::Inputs inputs;
    inputs.filePath = "/f/note.m4a";
    inputs.source = std::make_shared<OwnedAttachmentSource>(store, 500, "note.m4a", "/f/note.m4a");
    attach(inputs);
    press();
    EXPECT_EQ(players->log.back(), "play");
    // Stands for another screen opening on top of this one.
    model->setRouteCurrent(false);
    settle();
    EXPECT_EQ(players->log.back(), "pause");
    // The toggle is pressed while covered; a start would put a play entry after the pause.
    press();
    EXPECT_EQ(players->log.back(), "pause") << "no start while covered";
}

TEST_F(AttachmentAudioPlayerTest, AnOrdinaryFileShownInTheBackgroundLoadsOnceTheWindowIsBack) {
    store->files["/f/note.m4a"] = Bytes(500, 1);
    AttachmentAudioPlayerModel::Inputs inputs;
    inputs.filePath = "/f/note.m4a";
    inputs.source = std::make_shared<OwnedAttachmentSource>(store, 500, "note.m4a", "/f/note.m4a");
    // Both states are tried because either one alone has to hold back the load. The trace prints
    // the state's number when a check fails.
    for (const auto away : {AppLifecycleState::inactive, AppLifecycleState::paused}) {
        SCOPED_TRACE(static_cast<int>(away));
        // Drops whatever the previous round logged, including the closing of its player, so that
        // each round can compare the whole log.
        players->log.clear();
        // Set before attaching, so that the very first load already meets the background.
        setLifecycle(away);
        attach(inputs);
        EXPECT_FALSE(model->failed()) << "a dropped load is not a failure";
        EXPECT_TRUE(players->log.empty());
        EXPECT_EQ(sessions->openPlaybacks(), 0u);
        setLifecycle(AppLifecycleState::resumed);
        settle();
        EXPECT_FALSE(model->failed());
        // The whole log is compared: coming back loads the file exactly once and does not start
        // it.
        EXPECT_EQ(players->log, (std::vector<std::string>{"url .m4a"}));
        press();
        EXPECT_EQ(players->log.back(), "play");
        // Destroyed while the app is in the foreground, so the next round begins with no model
        // reacting to its lifecycle change.
        model.reset();
        settle();
    }
}

// The same player signal means two things depending on the lifecycle: away from the foreground it
// closes the playback quietly, in the foreground it is a real failure. Both are played through
// here in turn.
TEST_F(AttachmentAudioPlayerTest, AReadRefusedInTheBackgroundIsNoFailureAndTheFileLoadsAgainOnReturn) {
    store->files["/f/note.m4a"] = Bytes(500, 1);
    AttachmentAudioPlayerModel::Inputs inputs;
    inputs.filePath = "/f/note.m4a";
    inputs.source = std::make_shared<OwnedAttachmentSource>(store, 500, "note.m4a", "/f/note.m4a");
    attach(inputs);
    ASSERT_EQ(players->log, (std::vector<std::string>{"url .m4a"}));
    // Inactive is enough; the app need not be fully paused for a refused read to be expected.
    setLifecycle(AppLifecycleState::inactive);
    settle();
    // The playback refuses a read while the player may not play.
    Q_EMIT players->last->playbackFailed(QStringLiteral("Not Found"));
    settle();
    EXPECT_FALSE(model->failed());
    EXPECT_EQ(sessions->openPlaybacks(), 0u) << "the refused playback is closed";
    setLifecycle(AppLifecycleState::resumed);
    settle();
    EXPECT_FALSE(model->failed());
    // The return alone brings the second load, without a press. The assertion stops the test here
    // if it is missing, since the last check needs a loaded file.
    ASSERT_EQ(players->last->urls.size(), 2u) << "loaded again";
    EXPECT_EQ(sessions->openPlaybacks(), 1u);
    // A failure while the player may play still shows the failed view.
    Q_EMIT players->last->playbackFailed(QStringLiteral("decoder error"));
    EXPECT_TRUE(model->failed());
}

// The shared views side by side, as the conversations show them: written
// as pictures under Xvfb at phone and desktop width, dark, and at text
// scale 2; they assert nothing.
TEST_F(AttachmentAudioPlayerTest, ScreenshotConversationViews) {
    attach(talkieInputs());
    press();
    // Partway through, so the picture shows a filled part of the slider and the clock at 0:21 /
    // 1:02.
    players->last->script(std::chrono::milliseconds(61200), std::chrono::milliseconds(21000),
                          {true, PlayerProcessing::ready});
    GroupPollCardModel poll;
    // By the masks, the first option has two votes, the local member's among them, the second none
    // and the third one. The vote callback finishes at once and does nothing.
    poll.bind(QStringLiteral("Where do we meet tonight?"),
              *GroupPoll::create({"At the bridge", "By the school", "Not tonight"}, false), false,
              {{"me", 0b1}, {"ana", 0b1}, {"bo", 0b100}}, "me", GroupPollCardModel::Vote(
                  [](int) -> QCoro::Task<void> { co_return; }), {}, graphTexts(graph()));
    GroupAttachmentTileModel tile;
    tile.attach(graph(), {});
    tile.setPost("g", "p", {"route-map.pdf", std::string(64, 'a'), 2'400'000, false, false}, false);
    // The folder is deleted with this object, so it has to last until the final variant has been
    // loaded.
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("Gallery.qml"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The page's three required properties carry the names that the load call below passes;
    // renaming one means renaming the other.
    file.write(R"(import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation
Page {
    id: gallery
    title: "Conversation views"
    Accessible.name: title
    required property var audio
    required property var poll
    required property var tile
    background: Rectangle { color: AppTheme.pageBackground }
    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: Math.min(parent.width, 640) - 32
            x: 16
            spacing: 16
            Item { Layout.preferredHeight: 8 }
            Row {
                spacing: 12
                StatusIndicator { status: 1; anchors.verticalCenter: parent.verticalCenter }
                StatusIndicator { status: 3; anchors.verticalCenter: parent.verticalCenter }
                StatusIndicator { status: 2; anchors.verticalCenter: parent.verticalCenter }
                MessageStatusIndicator { status: 6 }
                MessageStatusIndicator { status: 10 }
            }
            QuotedMessage { Layout.fillWidth: true; text: "Are you still at the bridge? The road along the river is closed after the flood."; removable: true }
            QuotedMessage { Layout.fillWidth: true; text: undefined }
            MessageReactions { Layout.fillWidth: true; choices: [1, 0, 5]; pending: true }
            MessageReactionPicker { Layout.fillWidth: true; current: 1 }
            AttachmentAudioPlayer { Layout.fillWidth: true; model: gallery.audio }
            GroupAttachmentTile { Layout.fillWidth: true; model: gallery.tile }
            GroupPollCard { Layout.fillWidth: true; model: gallery.poll }
            MessageComposer {
                Layout.fillWidth: true
                model: ComposerModel { canSend: true; hasVoice: true; hasAttach: true; hasQuickMessage: true }
            }
            MessageComposer {
                Layout.fillWidth: true
                model: ComposerModel { canSend: true; hasVoice: true; text: "On my way, ten minutes" }
            }
        }
    }
}
)");
    // Closing flushes the text to disk before the engine reads the file.
    file.close();
    const QString out = QString::fromUtf8(ULVOX_SCREENSHOT_DIR);
    // Saving an image does not create folders, so the path is made first.
    QDir().mkpath(out);
    struct Variant {
        const char* name;
        QSize size;
        bool dark;
        double scale;
    };
    // Doubled text makes the content taller, so that variant gets 1800 instead of 1100 at the same
    // width.
    for (const Variant& variant : {Variant{"phone", {360, 1100}, false, 1}, Variant{"desktop", {1280, 1000}, false, 1},
                                   Variant{"dark", {360, 1100}, true, 1}, Variant{"scale2", {360, 1800}, false, 2}}) {
        // The theme is set before the page loads, so it is built with the variant's colours and
        // text size.
        theme().setSystemDark(variant.dark);
        theme().setTextScale(variant.scale);
        load(QUrl::fromLocalFile(path), variant.size,
             {{QStringLiteral("audio"), QVariant::fromValue<QObject*>(model.get())},
              {QStringLiteral("poll"), QVariant::fromValue<QObject*>(&poll)},
              {QStringLiteral("tile"), QVariant::fromValue<QObject*>(&tile)}});
        // The window is grabbed after its frames have settled, so the picture shows the finished
        // layout.
        settleFrames();
        window().grabWindow().save(out + QStringLiteral("/conversation_views_") + QString::fromLatin1(variant.name) +
                                   QStringLiteral(".png"));
    }
    // Puts back the scale and the light theme that the last variants changed.
    theme().setTextScale(1);
    theme().setSystemDark(false);
}

}  // namespace
}  // namespace ulvox

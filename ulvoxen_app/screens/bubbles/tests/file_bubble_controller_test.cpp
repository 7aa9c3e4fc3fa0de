// The file bubble's controller on a store in memory: an image is read once
// and previewed at the 32 MiB limit, never read above it, and read also
// when its size is unknown; a late preview for a bubble that shows another
// message by then is dropped; an audio file whose stored length changed
// shows "Unable to open this file."; a talkie clip without a digest opens
// nothing; the stop and connect buttons reach the messaging; sending the
// application to the background while a video opens releases the session.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QBuffer>
#include <QCoroTask>
#include <QImage>
#include <QPointer>
#include <QTest>
#include <QUrl>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/playback/attachment_playback_sessions.h"
#include "ulvoxen_app/media/ports/media_player_ports.h"
#include "ulvoxen_app/screens/bubbles/file_bubble_controller.h"
#include "ulvoxen_app/screens/bubbles/tests/bubble_test_support.h"
#include "ulvoxen_app/files/attachments/attachment_types.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"

namespace ulvox {
namespace test {

// Stands in for the attachment store over plain maps. `reads` and `measured` log the calls, so a
// test can also prove that the controller did not touch the store.
class BubbleMemoryStore final : public UnusedAttachmentStore {
public:
    // Keyed by full path, such as "/files/song.mp3". `at()` throws for a missing path, so a test
    // adds the file before it shows a message that makes the controller read it.
    std::map<std::string, Bytes> files;
    // A stored length that differs from the bytes, by path.
    std::map<std::string, std::int64_t> lengths;
    // Filled before the gate is awaited, so a read that is still waiting already counts. Reads
    // through `openReader` are not logged here.
    std::vector<std::string> reads;
    std::vector<std::string> measured;
    // While set, a read waits for it.
    std::optional<SharedResult<void>> readGate;

    QCoro::Task<Bytes> read(std::string path) override {
        reads.push_back(path);
        if (readGate) {
            // The local copy shares its result with `readGate` and lives in the coroutine's frame,
            // so the wait doesn't depend on the optional keeping its value.
            const SharedResult<void> gate = *readGate;
            co_await gate;
        }
        // A copy: QCoro's co_return moves out of a non-const lvalue.
        co_return Bytes(files.at(path));
    }
    QCoro::Task<std::int64_t> length(std::string path) override {
        measured.push_back(path);
        // An entry in `lengths` wins over the real size: 16 bytes can report 33554433, which tests
        // the limit without allocating 32 MiB.
        if (const auto found = lengths.find(path); found != lengths.end()) co_return found->second;
        co_return static_cast<std::int64_t>(files.at(path).size());
    }
    // The reader gets its own copy of the bytes, so changing `files` afterwards doesn't affect a
    // reader that is already open.
    QCoro::Task<std::shared_ptr<AttachmentReader>> openReader(std::string path) override {
        class Reader final : public AttachmentReader {
        public:
            explicit Reader(Bytes bytes) : m_bytes(std::move(bytes)) {}
            QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) override {
                // Only the end is clamped: for 5000 bytes, a read from 4096 to 8192 yields the
                // last 904. The caller must keep `start` between 0 and the clamped end.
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

}  // namespace test

namespace {

// Encodes a real PNG in memory, so the preview tests go through actual decoding and the resulting
// size can be checked.
Bytes bubblePng(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(data.begin(), data.end());
}

// A video controller whose initialization waits for the test.
class BubbleGatedVideo final : public VideoPlayerController {
public:
    // The log is held by reference and belongs to the factory, which must outlive each controller
    // it creates. The gate is a copy that shares its result with the factory's gate.
    BubbleGatedVideo(std::vector<std::string>& log, SharedResult<void> gate) : m_log(log), m_gate(std::move(gate)) {}
    QCoro::Task<void> initialize() override {
        // Logged before the wait, so "initialize" without a later entry shows that the opening is
        // being held at this point.
        m_log.push_back("initialize");
        // Awaiting a copy in the coroutine's frame keeps the wait off the member, and no member is
        // used after it, so the controller may be destroyed in the meantime.
        const SharedResult<void> gate = m_gate;
        co_await gate;
    }
    QCoro::Task<void> play() override {
        m_log.push_back("play");
        co_return;
    }
    QCoro::Task<void> pause() override {
        m_log.push_back("pause");
        co_return;
    }
    QCoro::Task<void> seekTo(std::chrono::microseconds) override { co_return; }
    QCoro::Task<void> dispose() override {
        m_log.push_back("dispose");
        co_return;
    }
    VideoPlayerValue value() const override { return {}; }

private:
    std::vector<std::string>& m_log;
    SharedResult<void> m_gate;
};

// Hands out gated controllers that write to one common log, so the order of creation, start and
// disposal can be compared as one list.
class BubbleGatedVideos final : public VideoPlayerFactory {
public:
    std::unique_ptr<VideoPlayerController> createVideoPlayer(QUrl) override {
        log.push_back("create");
        return std::make_unique<BubbleGatedVideo>(log, gate);
    }
    std::vector<std::string> log;
    // Completing it releases the controllers that wait and lets later ones pass straight through,
    // so a test can complete it before or after `openVideo`.
    SharedResult<void> gate;
};

// Registers the fakes as services and keeps shared pointers to them, so a test inspects the same
// objects that the controller works with.
class FileBubbleControllerTest : public test::ScreenFixture {
protected:
    FileBubbleControllerTest() {
        AttachmentPlaybackSessions::Options options;
        options.timers = &timers;
        options.videoBase = "/nonexistent";
        sessions = std::make_shared<AttachmentPlaybackSessions>(std::move(options));
        graph().registerService<AttachmentStore>(store);
        graph().registerService<FileTransferView>(transfers);
        graph().registerService<AttachmentPlaybackSessions>(sessions);
        graph().registerService<VideoPlayerFactory>(videos);
        // Tests start in the foreground; the background test moves to `paused` from here.
        setLifecycle(AppLifecycleState::resumed);
    }
    void TearDown() override {
        // The bubble goes first, while its services still exist. Settling then lets its remaining
        // work finish before the sessions are closed, and the base fixture is torn down last.
        bubble.reset();
        settle();
        run(sessions->onClose());
        ScreenFixture::TearDown();
    }
    // The first call creates and attaches the bubble; later calls give the same bubble another
    // message, which is how the tests reproduce reuse.
    void show(const Message& message) {
        if (!bubble) {
            bubble = std::make_unique<FileBubbleController>();
            FileBubbleController::Options options;
            options.nativeMedia = true;
            bubble->attach(graph(), options);
        }
        bubble->setMessage(message, {});
        settle();
    }
    void settle() {
        // Several rounds, because a resumed coroutine can post further events that a single pass
        // might leave in the queue.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        // The decoding runs on the thread pool: wait until its result is back.
        if (bubble && bubble->previewKind() == FilePreviewKind::image && !store->readGate) {
            // A failed ASSERT returns only from `settle`; the calling test carries on with its own
            // checks.
            ASSERT_TRUE(QTest::qWaitFor([this] { return bubble->previewState() != QStringLiteral("loading"); }, 10000));
        }
        // Delivers whatever the finished decoding has queued in turn.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }

    std::shared_ptr<test::BubbleMemoryStore> store = std::make_shared<test::BubbleMemoryStore>();
    std::shared_ptr<test::BubbleTransfers> transfers = std::make_shared<test::BubbleTransfers>();
    std::shared_ptr<AttachmentPlaybackSessions> sessions;
    std::shared_ptr<BubbleGatedVideos> videos = std::make_shared<BubbleGatedVideos>();
    std::unique_ptr<FileBubbleController> bubble;
};

TEST_F(FileBubbleControllerTest, AnImageIsReadOnceAndPreviewedUpToTheLimit) {
    struct Case {
        const char* label;
        std::optional<std::int64_t> recorded;
        bool previewed;
    };
    // The stored PNG is small in each case; only the recorded size changes. The limit is
    // inclusive: 32 * 1024 * 1024 = 33554432 is still previewed.
    const std::vector<Case> cases{
        {"exactly 33554432 bytes", 33'554'432, true},
        {"one byte more", 33'554'433, false},
        {"unknown size", std::nullopt, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string name = "photo" + std::to_string(index++) + ".png";
        store->files["/files/" + name] = bubblePng(1600, 900);
        // The store and the bubble are shared by the cases, so the log is emptied to count the
        // reads of this case alone.
        store->reads.clear();
        show(test::bubbleFileMessage("image-" + name, name, c.recorded));
        EXPECT_EQ(bubble->previewKind() == FilePreviewKind::image, c.previewed) << c.label;
        EXPECT_EQ(store->reads.size(), c.previewed ? 1u : 0u) << c.label;
        if (!c.previewed) continue;
        EXPECT_EQ(bubble->previewState(), QStringLiteral("ready")) << c.label;
        const QImage shown = bubble->previewImage().value<QImage>();
        // The 1600 by 900 source arrives halved to 800 by 450, so the preview is scaled down with
        // its 16:9 ratio kept.
        EXPECT_EQ(shown.width(), 800) << c.label;
        EXPECT_EQ(shown.height(), 450) << c.label;
        // The same message again reads nothing more.
        bubble->setMessage(test::bubbleFileMessage("image-" + name, name, c.recorded), {});
        settle();
        EXPECT_EQ(store->reads.size(), 1u) << c.label;
    }
}

TEST_F(FileBubbleControllerTest, AStoredFileAboveTheLimitIsNeverReadWhateverItsRecordSays) {
    store->files["/files/huge.png"] = Bytes(16, 1);
    store->lengths["/files/huge.png"] = 33'554'433;
    // Without a recorded size, the length reported by the store is what must stop the read.
    show(test::bubbleFileMessage("huge", "huge.png", std::nullopt));
    EXPECT_TRUE(store->reads.empty());
    EXPECT_EQ(bubble->previewState(), QStringLiteral("unavailable"));
}

TEST_F(FileBubbleControllerTest, UndecodableBytesShowUnavailable) {
    // The recorded and stored sizes agree at 200, so the failure comes from the decoding: the
    // repeated byte 7 forms no image.
    store->files["/files/broken.png"] = Bytes(200, 7);
    show(test::bubbleFileMessage("broken", "broken.png", 200));
    EXPECT_EQ(bubble->previewState(), QStringLiteral("unavailable"));
    EXPECT_EQ(bubble->texts().value(QStringLiteral("unavailable")).toString(), QStringLiteral("Unable to open this file."));
}

TEST_F(FileBubbleControllerTest, ALatePreviewForAReusedBubbleIsDropped) {
    store->files["/files/first.png"] = bubblePng(100, 100);
    store->files["/files/second.pdf"] = Bytes(10, 1);
    // Set before the message is shown, so the first read is logged and then held.
    store->readGate = SharedResult<void>();
    show(test::bubbleFileMessage("first", "first.png", std::nullopt));
    ASSERT_EQ(store->reads.size(), 1u);
    const auto before = bubble->generation();
    show(test::bubbleFileMessage("second", "second.pdf", 10));
    EXPECT_GT(bubble->generation(), before);
    // The first image's bytes arrive only now, when the bubble already shows the PDF. Completing
    // the gate earlier would not test the late result.
    store->readGate->complete();
    settle();
    EXPECT_TRUE(bubble->previewImage().isNull());
    EXPECT_EQ(bubble->previewKind(), FilePreviewKind::none);
}

TEST_F(FileBubbleControllerTest, AChangedStoredLengthShowsUnavailableInPlaceOfThePlayer) {
    store->files["/files/song.mp3"] = Bytes(5000, 3);
    // One byte less than the 5000 recorded in the message is enough to refuse the player.
    store->lengths["/files/song.mp3"] = 4999;
    show(test::bubbleFileMessage("song", "song.mp3", 5000));
    EXPECT_EQ(bubble->previewKind(), FilePreviewKind::audio);
    EXPECT_EQ(bubble->audioState(), QStringLiteral("unavailable"));
    EXPECT_EQ(bubble->audioModel(), nullptr);

    store->lengths.erase("/files/song.mp3");
    // With the entry erased, the length falls back to the real 5000 bytes and matches. The new id
    // makes this another message for the same file.
    show(test::bubbleFileMessage("song-2", "song.mp3", 5000));
    EXPECT_EQ(bubble->audioState(), QStringLiteral("ready"));
    EXPECT_NE(bubble->audioModel(), nullptr);
}

TEST_F(FileBubbleControllerTest, ATalkieClipWithoutDigestOpensNothing) {
    Message clip = test::bubbleFileMessage("clip", "talkie.opus", 3000);
    clip.ptt = true;
    store->files["/files/talkie.opus"] = Bytes(3000, 1);
    show(clip);
    EXPECT_EQ(bubble->previewKindName(), QStringLiteral("unavailable"));
    EXPECT_TRUE(store->reads.empty());
    // Not even the length is asked for, so the clip is refused before the store is touched.
    EXPECT_TRUE(store->measured.empty());
    EXPECT_EQ(sessions->openPlaybacks(), 0u);
}

TEST_F(FileBubbleControllerTest, StopAndConnectReachTheMessaging) {
    Message file = test::bubbleFileMessage("big", "big.zip", 262'145);
    file.sent = true;
    file.status = MessageStatus::pending;
    store->files["/files/big.zip"] = Bytes(1, 0);
    show(file);
    EXPECT_TRUE(bubble->showWaitingFast());
    EXPECT_TRUE(bubble->showConnect());
    bubble->connectDirect();
    bubble->stop();
    settle();
    // The log keeps the call order: `connectDirect` arrives as a retry and `stop` as a cancel,
    // both with the message's id.
    EXPECT_EQ(transfers->log, (std::vector<std::string>{"retry big", "cancel big"}));
    // Once a transfer state exists the progress view takes the row's place.
    FileTransferFacts facts;
    facts.transfer = FileTransferState{};
    facts.transfer->uniqueId = "big";
    facts.transfer->status = MessageStatus::sending;
    facts.transfer->progress = 0.5;
    // No events are processed between this and the checks, so the change must reach the bubble
    // within the call.
    transfers->set("big", facts);
    EXPECT_EQ(bubble->progressKind(), QStringLiteral("progress"));
    EXPECT_EQ(bubble->progressStatus(), QStringLiteral("50%"));
}

TEST_F(FileBubbleControllerTest, TheBackgroundWhileAVideoOpensReleasesTheSession) {
    store->files["/files/clip.mp4"] = Bytes(4096, 5);
    show(test::bubbleFileMessage("video", "clip.mp4", 4096));
    bubble->openVideo();
    settle();
    ASSERT_EQ(videos->log, (std::vector<std::string>{"create", "initialize"}));
    EXPECT_TRUE(bubble->opening());
    // The session counts as open while initialization still waits, so there is something to
    // release.
    EXPECT_EQ(sessions->openPlaybacks(), 1u);
    // The order matters: the application is paused first, and only then does initialization
    // finish, so the opening flow resumes in the background.
    setLifecycle(AppLifecycleState::paused);
    videos->gate.complete();
    settle();
    EXPECT_FALSE(bubble->opening());
    EXPECT_FALSE(bubble->holdsVideo());
    EXPECT_EQ(sessions->openPlaybacks(), 0u);
    EXPECT_EQ(videos->log.back(), "dispose");
    // Nothing played and nothing was reported for a flow that lost its screen.
    EXPECT_EQ(std::count(videos->log.begin(), videos->log.end(), "play"), 0);
    EXPECT_TRUE(messages.empty());
}

TEST_F(FileBubbleControllerTest, AnotherMessageWhileAVideoPlaysReleasesIt) {
    store->files["/files/clip.mp4"] = Bytes(4096, 5);
    show(test::bubbleFileMessage("video", "clip.mp4", 4096));
    bubble->openVideo();
    settle();
    ASSERT_EQ(sessions->openPlaybacks(), 1u);
    // The gate is still closed, so the bubble changes message while the video waits in
    // `initialize`.
    show(test::bubbleFileMessage("other", "notes.txt", 10));
    settle();
    EXPECT_EQ(sessions->openPlaybacks(), 0u);
    // The late end of initialization must not bring the released session back.
    videos->gate.complete();
    settle();
    EXPECT_FALSE(bubble->opening());
    EXPECT_EQ(sessions->openPlaybacks(), 0u);
}

// The video's page closed by Back, with the application's animated pop:
// its model was a value of the opening flow, gone as the route settled
// while the page's bindings still read it through the transition.
TEST_F(FileBubbleControllerTest, TheVideoPagesModelGoesWithThePageOnceClosed) {
    loadAnimatedRoot({420, 800});
    // Puts a page beneath the video page, so that Back has somewhere to pop to.
    ASSERT_TRUE(navigator().push(RouteKind::page, moduleUrl("Home", "PlaceholderPage.qml"),
                                 {{QStringLiteral("pageName"), QStringLiteral("Home")}}));
    store->files["/files/clip.mp4"] = Bytes(4096, 5);
    show(test::bubbleFileMessage("video", "clip.mp4", 4096));
    // Completed in advance, so initialization doesn't hold up the opening and the page can appear.
    videos->gate.complete();
    bubble->openVideo();
    settle();
    stepFrames(40);
    ASSERT_NE(find(QStringLiteral("attachment-video-page")), nullptr);
    const auto property = find(QStringLiteral("attachment-video-page"))->property("model");
    ASSERT_TRUE(property.isValid());
    QObject* view = find(QStringLiteral("attachment-video-page"));
    // A QPointer turns null when its object is destroyed, so page and model can be checked after
    // deletion, when the raw `view` would dangle.
    const QPointer<QObject> model = property.value<QObject*>();
    const QPointer<QObject> shown = view;
    EXPECT_TRUE(navigator().handleBack());
    int framesWithoutModel = 0;
    // Steps one frame at a time to catch a model that disappears even briefly before its page. The
    // bound ends the loop if the page stays, and the check after it then fails.
    for (int frame = 0; frame < 125 && !shown.isNull(); ++frame) {
        stepFrames(1);
        if (!shown.isNull() && model.isNull()) ++framesWithoutModel;
    }
    EXPECT_TRUE(shown.isNull()) << "the page was destroyed once its pop ended";
    EXPECT_TRUE(model.isNull()) << "the model went with its page";
    EXPECT_EQ(framesWithoutModel, 0);
    settle();
    EXPECT_EQ(videos->log.back(), "dispose");
    EXPECT_FALSE(bubble->holdsVideo());
}

}  // namespace
}  // namespace ulvox

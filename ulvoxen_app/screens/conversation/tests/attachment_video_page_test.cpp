// The video page's display state on a scripted controller: seeks drained
// one at a time and coalesced to the latest, an ended video started again
// from zero, a zero-length or failed video with its controls disabled, and
// the clock.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/conversation/attachment_video_page_model.h"

namespace ulvox {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Stands in for a real player: it logs play, pause and seek in one list and can hold seeks at a
// gate or make them fail. The page model is bound to it and follows its state, so a test pushes a
// state with set, acts through release or toggle, turns the event loop and then reads the log and
// the model. Log and order matter together, because several rules are about which call comes first
// or is left out. The last test puts the same model behind the real page in a window.
class ScriptedVideo final : public VideoPlayerController {
public:
    QCoro::Task<void> initialize() override { co_return; }
    QCoro::Task<void> play() override {
        calls.push_back(-1);
        m_value.playing = true;
        Q_EMIT valueChanged();
        co_return;
    }
    QCoro::Task<void> pause() override {
        calls.push_back(-2);
        m_value.playing = false;
        Q_EMIT valueChanged();
        co_return;
    }
    QCoro::Task<void> seekTo(microseconds position) override {
        // Logged before the wait, so a held seek is already in the list. Whole division turns
        // microseconds into the milliseconds that release takes: 1,000,000 gives 1000.
        calls.push_back(position.count() / 1000);
        SharedResult<void> gate;
        // The stored copy shares its state with the local one, so completing it from the test
        // resumes this coroutine, and the local copy stays valid after the test pops the other.
        if (holdSeeks) gates.push_back(gate);
        else gate.complete();
        co_await gate;
        // Read after the gate, so a held seek can still be made to fail. A failed seek leaves the
        // position alone and signals no change.
        if (failSeeks) throw StateError("seek refused");
        m_value.position = position;
        Q_EMIT valueChanged();
    }
    QCoro::Task<void> dispose() override { co_return; }
    VideoPlayerValue value() const override { return m_value; }
    // Replaces the whole state as if the player had reported it, and adds nothing to the log.
    void set(VideoPlayerValue value) {
        m_value = value;
        Q_EMIT valueChanged();
    }
    // Positions of the seeks in milliseconds; -1 play, -2 pause.
    std::vector<std::int64_t> calls;
    // Held seeks, the oldest in front. A test completes the front one and then pops it.
    std::deque<SharedResult<void>> gates;
    bool holdSeeks = false;
    bool failSeeks = false;

private:
    VideoPlayerValue m_value;
};

// Handling one event may queue the next step of a coroutine, so the loop is turned several times
// before a test looks at the result.
void turn() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

class AttachmentVideoPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        VideoPlayerValue value;
        value.duration = seconds(3725);
        value.initialized = true;
        value.playing = true;
        value.aspectRatio = 16.0 / 9.0;
        // Set before bind, so the page starts on a ready, playing video.
        video.set(value);
        page.bind(&video, lookupAppLocalizations(LocaleCode::parse(u"en")));
    }
    // Declared before the page, so it is destroyed after the page that was given a pointer to it.
    ScriptedVideo video;
    AttachmentVideoPageModel page;
};

TEST_F(AttachmentVideoPageTest, ThreeReleasesDuringOneSeekGiveTwoSeeks) {
    video.holdSeeks = true;
    page.release(1000);
    turn();
    // These arrive while the seek to 1000 is held. Each replaces the one waiting, so 2000 and 3000
    // never reach the player and 4000 goes out once the gate opens.
    page.release(2000);
    page.release(3000);
    page.release(4000);
    turn();
    ASSERT_EQ(video.calls, (std::vector<std::int64_t>{1000}));
    EXPECT_DOUBLE_EQ(page.sliderValue(), 4000) << "the slider shows the request";
    video.gates.front().complete();
    video.gates.pop_front();
    turn();
    ASSERT_EQ(video.calls, (std::vector<std::int64_t>{1000, 4000}));
    video.gates.front().complete();
    video.gates.pop_front();
    // One more turn after the last gate, to show that no third seek follows.
    turn();
    EXPECT_EQ(video.calls, (std::vector<std::int64_t>{1000, 4000}));
    EXPECT_FALSE(page.draining());
    EXPECT_DOUBLE_EQ(page.sliderValue(), 4000);
    EXPECT_FALSE(page.failed());
}

TEST_F(AttachmentVideoPageTest, AFailedSeekIsAnnouncedUntilOneSucceeds) {
    video.failSeeks = true;
    page.release(1000);
    turn();
    EXPECT_TRUE(page.failed());
    // The text is the general one; the reason carried by the exception does not appear in it.
    EXPECT_EQ(page.unavailableText(), QStringLiteral("Unable to open this file."));
    video.failSeeks = false;
    page.release(2000);
    turn();
    EXPECT_FALSE(page.failed());
}

TEST_F(AttachmentVideoPageTest, AnEndedVideoStartsAgainFromZero) {
    VideoPlayerValue ended = video.value();
    ended.playing = false;
    // Standing at the full length and not playing is what counts as ended. Toggle then has to seek
    // to 0 before it plays, hence 0, -1 in that order.
    ended.position = ended.duration;
    video.set(ended);
    page.toggle();
    turn();
    EXPECT_EQ(video.calls, (std::vector<std::int64_t>{0, -1}));
    EXPECT_TRUE(page.playing());
    EXPECT_EQ(page.toggleTooltip(), QStringLiteral("Pause"));
}

TEST_F(AttachmentVideoPageTest, NoRestartWhileASeekIsDrained) {
    video.holdSeeks = true;
    VideoPlayerValue ended = video.value();
    ended.playing = false;
    ended.position = ended.duration;
    video.set(ended);
    page.release(5000);
    turn();
    // The held seek has not moved the position, so the video still looks ended. A restart here
    // would add a seek to 0 and throw away the requested 5000, so only the play is expected.
    page.toggle();
    turn();
    EXPECT_EQ(video.calls, (std::vector<std::int64_t>{5000, -1}));
    // Lets the held seek finish while the controller and the page still exist.
    video.gates.front().complete();
    turn();
}

TEST_F(AttachmentVideoPageTest, AZeroLengthOrFailedVideoDisablesTheControls) {
    VideoPlayerValue empty;
    empty.initialized = true;
    video.set(empty);
    EXPECT_FALSE(page.ready());
    EXPECT_FALSE(page.toggleEnabled());
    // The maximum is 1 and not 0, so the slider keeps a range even without a length.
    EXPECT_DOUBLE_EQ(page.sliderMaximum(), 1);
    page.release(10);
    EXPECT_TRUE(video.calls.empty()) << "no seek on a disabled slider";
    VideoPlayerValue broken = video.value();
    broken.duration = seconds(10);
    // The length of 10 seconds would be valid, so it is the error alone that makes the page not
    // ready.
    broken.errorDescription = "decoder missing";
    video.set(broken);
    EXPECT_TRUE(page.videoError());
    EXPECT_FALSE(page.ready());
}

TEST_F(AttachmentVideoPageTest, TheClock) {
    // 3725 seconds are 3600 + 2 x 60 + 5. Minutes are padded only behind an hour, so 65 seconds
    // below read 1:05.
    EXPECT_EQ(page.durationText(), QStringLiteral("1:02:05"));
    VideoPlayerValue value = video.value();
    value.duration = seconds(65);
    // A position before the start is shown as 0:00 and not as a negative time.
    value.position = microseconds(-5'000'000);
    video.set(value);
    EXPECT_EQ(page.durationText(), QStringLiteral("1:05"));
    EXPECT_EQ(page.positionText(), QStringLiteral("0:00"));
    // A ratio of 0 gives no usable shape, so the page falls back to a square.
    value.aspectRatio = 0;
    video.set(value);
    EXPECT_DOUBLE_EQ(page.aspectRatio(), 1);
}

class AttachmentVideoWindowTest : public test::ScreenFixture {};

TEST_F(AttachmentVideoWindowTest, ThePageShowsTheTimesAndPausesOnTheButton) {
    ScriptedVideo video;
    VideoPlayerValue value;
    value.duration = seconds(65);
    value.position = seconds(3);
    value.initialized = true;
    value.playing = true;
    video.set(value);
    AttachmentVideoPageModel model;
    model.bind(&video, lookupAppLocalizations(LocaleCode::parse(u"en")));
    load(moduleUrl("Conversation", "AttachmentVideoPlayerPage.qml"), {360, 640},
         {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}});
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("attachment-video-position")), QStringLiteral("0:03"));
    EXPECT_EQ(textOf(QStringLiteral("attachment-video-duration")), QStringLiteral("1:05"));
    tap(QStringLiteral("attachment-video-toggle"));
    // The video was set as playing, so the button's only effect is one pause, with no seek before
    // it.
    EXPECT_EQ(video.calls, (std::vector<std::int64_t>{-2}));
    EXPECT_FALSE(shows(QStringLiteral("attachment-video-failed")));
}

}  // namespace
}  // namespace ulvox

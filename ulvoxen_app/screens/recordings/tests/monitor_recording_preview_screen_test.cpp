// The preview screen's rules over the real store and a scripted player:
// the background stops playback and the return offers Play, an unfocused
// open waits for the retry, a drag seeks only when it ends, deleting closes
// with nothing, keeping shows the kept card, and audio never shows a
// picture.
#include "ulvoxen_app/screens/recordings/monitor_recording_preview_screen.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/monitor/recordings/selected_recording_preview_output.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/screens/recordings/monitor_recording_preview.h"
#include "ulvoxen_app/screens/recordings/recording_screens_port.h"
#include "ulvoxen_app/screens/recordings/tests/recording_screen_host.h"
#include "ulvoxen_app/screens/recordings/tests/recording_screens_fixture.h"

namespace ulvox {
namespace {

using test::awaitResult;

// Drives the real preview screen over the fixture's store with a scripted host. open() starts a
// screen and lets it finish, and the tests then read the screen's state, the fixture's log of
// player calls and the host's recorded pops.
class MonitorRecordingPreviewScreenTest : public test::RecordingScreensFixture {
protected:
    void TearDown() override {
        // The screen goes first because it is built over the services, the port and the host; the
        // registry is then reset to its end before the fixture's own teardown runs.
        if (screen) run(screen->dispose());
        screen.reset();
        run(awaitResult(services.reset()));
        test::RecordingScreensFixture::TearDown();
    }

    MonitorRecordingPreviewScreen& open(const MonitorRecording& recording) {
        screen = std::make_unique<MonitorRecordingPreviewScreen>(services, direct, host, store, recording,
                                                                 QStringLiteral("Ana"), test::englishTexts());
        screen->start();
        finish();
        return *screen;
    }

    // Lets every step the screen started end.
    void finish() {
        settle();
        // A screen that has begun no preparation has none to wait for; busy() is polled last,
        // since steps such as a toggle or a seek are not part of the preparation.
        if (auto preparing = screen->preparing()) run(awaitResult(*preparing));
        waitFor([this] { return !screen->busy(); });
    }

    // Dereferences the controller without a check, so a test must first know that the installation
    // succeeded.
    MonitorRecordingPreview& preview() { return *screen->controller(); }

    AppServices services;
    DirectRecordingScreens direct{[this] { return permitted; }, previewHooks()};
    test::ScriptedRecordingScreenHost host;
    std::unique_ptr<MonitorRecordingPreviewScreen> screen;
};

TEST_F(MonitorRecordingPreviewScreenTest, TheBackgroundStopsPlaybackAndTheReturnOffersPlay) {
    open(readyRecording());
    ASSERT_TRUE(preview().loaded());
    EXPECT_TRUE(screen->sliderEnabled());
    screen->toggle();
    finish();
    // The player's state and position are set by hand here: playing, then 2 s into the recording,
    // the position that must survive the background.
    outputs.back()->report(true, PlayerProcessing::ready);
    outputs.back()->move(std::chrono::seconds(2));
    EXPECT_EQ(screen->playLabel(), test::englishTexts().pauseMediaAction());
    screen->lifecycleChanged(false);
    finish();
    EXPECT_FALSE(preview().playing());
    EXPECT_EQ(store->openedRead(), nullptr);
    screen->lifecycleChanged(true);
    finish();
    EXPECT_EQ(screen->playLabel(), test::englishTexts().playMediaAction());
    EXPECT_EQ(screen->playIcon(), QStringLiteral("play_arrow"));
    // With nothing loaded there is nothing to seek in, yet the slider keeps the 2 s, written as
    // 2,000,000 microseconds.
    EXPECT_FALSE(screen->sliderEnabled());
    EXPECT_EQ(screen->sliderValue(), 2'000'000.0);
    EXPECT_TRUE(screen->showsPlayer());
    // Play opens the recording again and plays it.
    log.clear();
    screen->toggle();
    // The whole log is compared, so the order counts as well as the calls: load comes first
    // because the background closed the recording.
    waitFor([this] { return log.size() >= 3; });
    EXPECT_EQ(log, (std::vector<std::string>{"load", "activate", "play"}));
}

TEST_F(MonitorRecordingPreviewScreenTest, AnUnfocusedOpenShowsTheRetryThatOpensOnceFocused) {
    // Without focus the preview's visibility check fails, so the installation throws and no
    // controller exists until the retry.
    host.focused = false;
    const MonitorRecording recording = readyRecording();
    screen = std::make_unique<MonitorRecordingPreviewScreen>(services, direct, host, store, recording, std::nullopt,
                                                             test::englishTexts());
    screen->start();
    finish();
    // The installation itself refuses a preview that nobody sees.
    EXPECT_TRUE(screen->showsError());
    EXPECT_TRUE(screen->showsRetry());
    EXPECT_EQ(store->openedRead(), nullptr);
    host.focused = true;
    screen->retry();
    finish();
    ASSERT_TRUE(screen->controller());
    EXPECT_TRUE(preview().loaded());
    EXPECT_FALSE(screen->showsError());
}

TEST_F(MonitorRecordingPreviewScreenTest, ADragSeeksOnlyWhenItEnds) {
    open(readyRecording());
    log.clear();
    screen->drag(3'000'000);
    screen->drag(4'000'000);
    finish();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(screen->sliderValue(), 4'000'000.0);
    // The slider works in fractions, the player in whole microseconds: 4,000,000.4 becomes a seek
    // to 4,000,000. The two drags before left no entry.
    screen->dragEnded(4'000'000.4);
    finish();
    EXPECT_EQ(log, (std::vector<std::string>{"seek 4000000"}));
    // Beyond the end lands at the end.
    log.clear();
    // 60 s is past the fixture's recording of 10 s, so the seek is held at 10,000,000
    // microseconds.
    screen->dragEnded(60'000'000);
    finish();
    EXPECT_EQ(log, (std::vector<std::string>{"seek 10000000"}));
}

TEST_F(MonitorRecordingPreviewScreenTest, DeletingAsksAndClosesWithNothing) {
    open(readyRecording());
    screen->remove();
    waitFor([this] { return !host.pops.empty(); });
    EXPECT_EQ(host.confirmations, 1);
    ASSERT_EQ(host.pops.size(), 1u);
    EXPECT_FALSE(host.pops.front());
    EXPECT_TRUE(run(store->recentPage(std::nullopt)).recordings.empty());
    // The pop comes after the release, so the preview is no longer registered by the time the pop
    // is recorded.
    EXPECT_FALSE(services.contains<MonitorRecordingPreview>());
}

TEST_F(MonitorRecordingPreviewScreenTest, KeepingShowsTheKeptCardAndClosesWithTheKeptRecord) {
    open(readyRecording());
    EXPECT_TRUE(screen->showsKeep());
    screen->keep();
    waitFor([this] { return !screen->showsKeep(); });
    EXPECT_FALSE(screen->showsKeep());
    EXPECT_EQ(screen->summary().value(QStringLiteral("state")).toString(), test::englishTexts().babyMonitorKept());
    screen->leave();
    waitFor([this] { return !host.pops.empty(); });
    ASSERT_EQ(host.pops.size(), 1u);
    ASSERT_TRUE(host.pops.front());
    EXPECT_EQ(host.pops.front()->state(), MonitorRecordingState::retained);
    EXPECT_EQ(store->openedRead(), nullptr);
}

TEST_F(MonitorRecordingPreviewScreenTest, AudioNeverShowsAPicture) {
    open(readyRecording());
    // Ready and completed both leave an audio recording without a picture and without the wait for
    // one; the loop ends on completed, which the replay icon below depends on.
    for (const PlayerProcessing processing : {PlayerProcessing::ready, PlayerProcessing::completed}) {
        outputs.back()->report(false, processing);
        EXPECT_TRUE(screen->showsPlayer());
        EXPECT_FALSE(screen->showsPicture());
        EXPECT_FALSE(screen->showsWaiting());
    }
    EXPECT_EQ(screen->playIcon(), QStringLiteral("replay"));
}

// The shell's native preview player as the test scripts it: every control
// answers the state the test holds, with its picture once `imageReady`.
class NativePlayerScreenTest : public MonitorRecordingPreviewScreenTest {
protected:
    // Replaces only the output factory of the fixture's hooks; the native handler is set before
    // any screen exists, so the first call of a player finds it.
    NativePlayerScreenTest() {
        channels.setNativeHandler(
            "fr.korvaldi.ulvoxen/monitor_recordings",
            [this](std::string method, Value arguments) -> QCoro::Task<Value> { co_return answer(method, arguments); });
        auto hooks = previewHooks();
        hooks.createOutput = [this](MonitorRecordingKind kind) -> std::shared_ptr<RecordingPreviewOutput> {
            if (kind != MonitorRecordingKind::audioVideo) return nullptr;
            return std::make_shared<SelectedRecordingPreviewOutput>(channels, timers);
        };
        native = std::make_unique<DirectRecordingScreens>([this] { return permitted; }, hooks);
    }

    // Copies the request's identifying keys into the reply when present, then adds either the
    // release or the full state. Needs shown to be set, since the state takes the size and hash
    // from it.
    Value answer(const std::string& method, const Value& arguments) {
        if (method == "ulvoxApplePreviewCapabilities") return Value(3);
        ValueMap reply;
        for (const char* key : {"version", "requestToken", "fileId", "recordingKind", "playerToken", "kind"}) {
            if (const Value* value = arguments.asMap().find(key)) reply.set(key, *value);
        }
        if (method == "ulvoxApplePreviewStop") {
            reply.set("released", true);
            return Value(std::move(reply));
        }
        // Built on each call, so imageReady and shown count as they are at that moment. The state
        // is the same for every remaining method: playing stays false even after a play request.
        const ValueMap state{{"released", false},
                             {"ready", true},
                             {"failed", false},
                             {"playing", false},
                             {"completed", false},
                             {"bytes", *shown->bytes()},
                             {"sha256", *shown->sha256()},
                             {"positionUs", std::int64_t{0}},
                             {"durationUs", inspection->durationUs},
                             {"textureId", std::int64_t{7}},
                             {"width", std::int64_t{1280}},
                             {"height", std::int64_t{960}},
                             {"imageReady", imageReady}};
        for (const auto& [key, value] : state) reply.set(key, value);
        return Value(std::move(reply));
    }

    MonitorRecordingPreviewScreen& openNative() {
        // Set before the screen starts, because answer() dereferences it during the opening.
        shown = readyRecording("monitor", MonitorRecordingKind::audioVideo);
        screen = std::make_unique<MonitorRecordingPreviewScreen>(services, *native, host, store, *shown, std::nullopt,
                                                                 test::englishTexts());
        screen->start();
        finish();
        return *screen;
    }

    PlatformChannels channels;
    // Destroyed before the base's screen, which uses it; TearDown has reset the screen by then.
    std::unique_ptr<DirectRecordingScreens> native;
    std::optional<MonitorRecording> shown;
    bool imageReady = true;
};

TEST_F(NativePlayerScreenTest, AVideoRecordingShowsThePlayersPictureAtItsAspect) {
    openNative();
    ASSERT_TRUE(preview().loaded());
    EXPECT_TRUE(screen->showsPicture());
    // The id and the size come from answer(): texture 7 and 1280 by 960, an aspect of about 1.33.
    EXPECT_EQ(screen->pictureTextureId(), 7);
    EXPECT_DOUBLE_EQ(screen->pictureAspect(), 1280.0 / 960.0);
    EXPECT_FALSE(screen->showsWaiting());
    // Closing the read on the controller itself, without a step of the screen, must be enough to
    // take the picture away.
    run(awaitResult(preview().closeRead()));
    EXPECT_FALSE(screen->showsPicture());
}

TEST_F(NativePlayerScreenTest, AVideoRecordingWaitsForItsFirstPicture) {
    // Has to come before openNative(), whose calls already read it. The recording still loads, and
    // only the picture is held back.
    imageReady = false;
    openNative();
    ASSERT_TRUE(preview().loaded());
    EXPECT_FALSE(screen->showsPicture());
    EXPECT_TRUE(screen->showsWaiting());
}

}  // namespace
}  // namespace ulvox

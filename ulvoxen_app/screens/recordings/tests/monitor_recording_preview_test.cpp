// The recording preview on the real store over its catalogue and files,
// with a scripted player and audio session: one open at a time, toggling a
// suspended or finished preview, seeks within the effective duration, the
// player's own duration, interruptions, removal and erasure while playing,
// a lost permission, and the refusals of a bad load.
#include "ulvoxen_app/screens/recordings/monitor_recording_preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/recordings/tests/recording_screens_fixture.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::awaitResult;
using test::expectTaskError;

class MonitorRecordingPreviewTest : public test::RecordingScreensFixture {
protected:
    void TearDown() override {
        if (preview && !preview->isClosed()) run(preview->onClose());
        preview.reset();
        test::RecordingScreensFixture::TearDown();
    }

    MonitorRecordingPreview& make() {
        preview = std::make_shared<MonitorRecordingPreview>(store, previewHooks());
        preview->onInit();
        return *preview;
    }

    void openLoaded(const MonitorRecording& recording) {
        run(awaitResult(preview->open(recording)));
        settle();
        ASSERT_TRUE(preview->loaded());
    }

    void play() {
        run(awaitResult(preview->toggle()));
        settle();
        outputs.back()->report(true, PlayerProcessing::ready);
        ASSERT_TRUE(preview->playing());
    }

    std::shared_ptr<MonitorRecordingPreview> preview;
};

TEST_F(MonitorRecordingPreviewTest, TheSameOpenTwiceIsOneOpenAndAnotherIsRefused) {
    const MonitorRecording first = readyRecording();
    const MonitorRecording second = readyRecording();
    make();
    const SharedResult<void> opening = preview->open(first);
    const SharedResult<void> again = preview->open(first);
    EXPECT_TRUE(opening.sameAs(again));
    expectTaskError<StateError>(awaitResult(preview->open(second)), "Another recording is loading");
    run(awaitResult(opening));
    settle();
    EXPECT_TRUE(preview->loaded());
    ASSERT_TRUE(preview->selected());
    EXPECT_EQ(preview->selected()->id(), first.id());
    EXPECT_EQ(outputs.size(), 1u);
    // A loaded preview still owns its read: a new open must close it first.
    expectTaskError<StateError>(awaitResult(preview->open(second)), "Recording preview remains owned");
}

TEST_F(MonitorRecordingPreviewTest, OpeningWhileNotVisibleOrUnsupportedIsRefused) {
    const MonitorRecording recording = readyRecording();
    make();
    visible = false;
    expectTaskError<StateError>(awaitResult(preview->open(recording)), "Visible recording preview unavailable");
    visible = true;
    auto hooks = previewHooks();
    hooks.supported = false;
    MonitorRecordingPreview unsupported(store, hooks);
    expectTaskError<StateError>(awaitResult(unsupported.open(recording)), "Visible recording preview unavailable");
    run(unsupported.onClose());
    EXPECT_EQ(store->openedRead(), nullptr);
}

TEST_F(MonitorRecordingPreviewTest, ToggleOnASuspendedPreviewReopensAndPlaysAndAfterTheEndSeeksToZero) {
    const MonitorRecording recording = readyRecording();
    make();
    openLoaded(recording);
    play();
    run(awaitResult(preview->closeRead()));
    settle();
    EXPECT_FALSE(preview->loaded());
    EXPECT_FALSE(preview->playing());
    ASSERT_TRUE(preview->selected());
    EXPECT_EQ(store->openedRead(), nullptr);

    log.clear();
    run(awaitResult(preview->toggle()));
    settle();
    EXPECT_TRUE(preview->loaded());
    EXPECT_EQ(outputs.size(), 2u);
    EXPECT_EQ(log, (std::vector<std::string>{"load", "activate", "play"}));

    outputs.back()->report(true, PlayerProcessing::ready);
    outputs.back()->move(10s);
    outputs.back()->report(true, PlayerProcessing::completed);
    EXPECT_TRUE(preview->completed());
    EXPECT_FALSE(preview->playing());
    log.clear();
    run(awaitResult(preview->toggle()));
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"seek 0", "activate", "play"}));
}

TEST_F(MonitorRecordingPreviewTest, SeeksStayWithinTheEffectiveDurationAndOneAtATime) {
    const MonitorRecording recording = readyRecording();
    make();
    openLoaded(recording);
    const auto end = *preview->effectiveDuration();
    struct Case {
        std::chrono::microseconds asked;
        std::chrono::microseconds landed;
    };
    for (const Case& c : {Case{-5s, 0s}, Case{3s, 3s}, Case{end + 1s, end}}) {
        log.clear();
        run(awaitResult(preview->seek(c.asked)));
        settle();
        EXPECT_EQ(log, (std::vector<std::string>{"seek " + std::to_string(c.landed.count())})) << c.asked.count();
    }
    SharedResult<void> gate;
    outputs.back()->seekGate = gate;
    log.clear();
    const SharedResult<void> first = preview->seek(1s);
    const SharedResult<void> second = preview->seek(2s);
    EXPECT_TRUE(second.isFinished());
    gate.complete();
    run(awaitResult(first));
    EXPECT_EQ(log, (std::vector<std::string>{"seek 1000000"}));
}

TEST_F(MonitorRecordingPreviewTest, AShorterReportedDurationWinsAndALongerOneIsIgnored) {
    struct Case {
        std::optional<std::chrono::microseconds> reported;
        std::chrono::microseconds effective;
    };
    inspection->durationUs = 10'000'000;
    for (const Case& c : {Case{4s, 4s}, Case{12s, 10s}, Case{std::nullopt, 10s}}) {
        const MonitorRecording recording = readyRecording();
        nextDuration = c.reported;
        make();
        openLoaded(recording);
        EXPECT_EQ(preview->effectiveDuration(), c.effective);
        run(preview->onClose());
    }
}

TEST_F(MonitorRecordingPreviewTest, ABadLoadOrADeniedFocusLeavesTheErrorAndGivesTheReadBack) {
    const MonitorRecording recording = readyRecording();
    nextDuration = std::optional<std::chrono::microseconds>(0us);
    make();
    expectTaskError<FormatError>(awaitResult(preview->open(recording)), "Invalid recording playback duration");
    settle();
    EXPECT_TRUE(preview->lastError());
    EXPECT_EQ(store->openedRead(), nullptr);
    EXPECT_TRUE(outputs.back()->disposed);

    nextDuration.reset();
    openLoaded(recording);
    EXPECT_FALSE(preview->lastError());
    sessions.back()->grants = false;
    run(awaitResult(preview->toggle()));
    settle();
    ASSERT_TRUE(preview->lastError());
    test::expectError<StateError>([&] { std::rethrow_exception(preview->lastError()); },
                                  "Recording playback focus denied");
    EXPECT_TRUE(preview->selected());
    EXPECT_EQ(store->openedRead(), nullptr);
}

TEST_F(MonitorRecordingPreviewTest, VideoWithoutTheNativePlayerIsUnsupported) {
    const MonitorRecording recording = readyRecording("monitor", MonitorRecordingKind::audioVideo);
    make();
    expectTaskError<UnsupportedError>(awaitResult(preview->open(recording)),
                                      "Native recording video preview unavailable");
    settle();
    EXPECT_EQ(store->openedRead(), nullptr);
    EXPECT_FALSE(preview->image());
}

TEST_F(MonitorRecordingPreviewTest, AnInterruptionOrUnpluggedHeadphonesStopPlaybackAndKeepTheSelection) {
    const MonitorRecording recording = readyRecording();
    make();
    for (const bool interruption : {true, false}) {
        openLoaded(recording);
        play();
        log.clear();
        if (interruption) {
            sessions.back()->interrupt();
        } else {
            sessions.back()->unplug();
        }
        settle();
        EXPECT_FALSE(preview->playing());
        EXPECT_FALSE(preview->loaded());
        ASSERT_TRUE(preview->selected());
        EXPECT_EQ(preview->selected()->id(), recording.id());
        EXPECT_EQ(store->openedRead(), nullptr);
        EXPECT_EQ(log, (std::vector<std::string>{"dispose, file present", "deactivate"}));
    }
}

TEST_F(MonitorRecordingPreviewTest, APlaybackFailureSuspendsWithTheError) {
    const MonitorRecording recording = readyRecording();
    make();
    openLoaded(recording);
    play();
    outputs.back()->fail(QStringLiteral("Local recording decoder failed"));
    settle();
    ASSERT_TRUE(preview->lastError());
    test::expectError<StateError>([&] { std::rethrow_exception(preview->lastError()); },
                                  "Local recording decoder failed");
    EXPECT_FALSE(preview->playing());
    EXPECT_EQ(store->openedRead(), nullptr);
}

TEST_F(MonitorRecordingPreviewTest, ARemovalWhilePlayingDisposesThePlayerBeforeTheFileGoes) {
    const MonitorRecording recording = readyRecording();
    make();
    openLoaded(recording);
    play();
    const std::string file = outputs.back()->file;
    log.clear();
    run(store->remove(recording));
    settle();
    EXPECT_EQ(log.front(), "dispose, file present");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(preview->loaded());
    EXPECT_FALSE(preview->playing());
    // The selection stays until the screen acts again.
    EXPECT_TRUE(preview->selected());
}

TEST_F(MonitorRecordingPreviewTest, RemovingTheSelectedShowsItDeletingUntilTheStoreRemovedIt) {
    const MonitorRecording recording = readyRecording();
    make();
    openLoaded(recording);
    std::vector<MonitorRecordingState> seen;
    QObject::connect(preview.get(), &AppLifecycle::changed, [&] {
        if (preview->selected()) seen.push_back(preview->selected()->state());
    });
    run(preview->removeSelected());
    EXPECT_FALSE(preview->selected());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), MonitorRecordingState::deleting);
    EXPECT_EQ(run(store->recentPage(std::nullopt)).recordings.size(), 0u);
    visible = false;
    expectTaskError<StateError>(preview->keepSelected(), "Recording selection retired");
}

TEST_F(MonitorRecordingPreviewTest, KeepingReplacesTheSelectionWithTheKeptRecord) {
    const MonitorRecording recording = readyRecording();
    make();
    openLoaded(recording);
    run(preview->keepSelected());
    ASSERT_TRUE(preview->selected());
    EXPECT_EQ(preview->selected()->state(), MonitorRecordingState::retained);
}

TEST_F(MonitorRecordingPreviewTest, AnErasureOfTheContactsHistoryOrALostPermissionClearsTheSelection) {
    const MonitorRecording recording = readyRecording("monitor");
    make();
    // An erasure of another contact's history leaves the preview alone.
    openLoaded(recording);
    SharedResult<void> release;
    auto elsewhere = eraseConversation("garden", release);
    settle();
    EXPECT_TRUE(preview->selected());
    release.complete();
    run(std::move(elsewhere));

    SharedResult<void> held;
    auto erasing = eraseConversation("monitor", held);
    EXPECT_FALSE(preview->selected());
    settle();
    EXPECT_FALSE(preview->loaded());
    held.complete();
    run(std::move(erasing));
    EXPECT_EQ(store->openedRead(), nullptr);

    // The erasures took their contacts' recordings with them.
    openLoaded(readyRecording("garden"));
    permitted = false;
    preview->checkPermission();
    EXPECT_FALSE(preview->selected());
    settle();
    EXPECT_EQ(store->openedRead(), nullptr);
}

TEST_F(MonitorRecordingPreviewTest, NothingIsLoadedWhileAReadCloses) {
    const MonitorRecording recording = readyRecording();
    make();
    openLoaded(recording);
    const SharedResult<void> closing = preview->closeRead();
    EXPECT_FALSE(preview->loaded());
    log.clear();
    EXPECT_TRUE(preview->seek(1s).isFinished());
    run(awaitResult(closing));
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string("seek 1000000")), 0);
}

}  // namespace
}  // namespace ulvox

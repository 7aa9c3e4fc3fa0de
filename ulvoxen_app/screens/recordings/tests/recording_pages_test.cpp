// The recordings pages in a window over the real store: the empty list, the
// cards with Play only for what can be played, the preview page's player
// without a picture for audio, Play and Keep tapped, every control named;
// and the screenshots of both pages in the looks a page is checked in.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QCoroTask>
#include <QQuickItem>

#include "test_support/async_test.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/screens/recordings/monitor_recording_preview.h"
#include "ulvoxen_app/screens/recordings/monitor_recording_preview_screen.h"
#include "ulvoxen_app/screens/recordings/monitor_recordings_controller.h"
#include "ulvoxen_app/screens/recordings/monitor_recordings_screen.h"
#include "ulvoxen_app/screens/recordings/recording_screens.h"
#include "ulvoxen_app/screens/recordings/recording_screens_port.h"
#include "ulvoxen_app/screens/recordings/tests/recording_screen_host.h"
#include "ulvoxen_app/screens/recordings/tests/recording_screens_fixture.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using test::awaitResult;

// Loads each page straight over a screen object whose host is scripted, so previews opened and
// routes popped are noted in `host` instead of being carried out. Nothing here goes through the
// navigator; the tests of the real routes are in RecordingScreensShownTest.
class RecordingPagesTest : public test::RecordingScreensFixtureOf<test::ScreenFixture> {
protected:
    void TearDown() override {
        // The page goes first, then what it showed.
        load(moduleUrl("Home", "PlaceholderPage.qml"), {480, 800},
             {{QStringLiteral("pageName"), QStringLiteral("Home")}});
        // A screen is disposed to the end before it is destroyed, since disposal is a coroutine
        // that still uses the object. Either pointer may be null: a test shows only the pages it
        // needs, and the screenshots clear the preview themselves.
        if (list) run(list->dispose());
        if (preview) run(preview->dispose());
        list.reset();
        preview.reset();
        run(awaitResult(services.reset()));
        // The base closes the store, the guards and the database, so this comes after the screens
        // that read from that store.
        RecordingScreensFixtureOf::TearDown();
    }

    // May be called again within one test: the earlier screen is disposed before the new one is
    // built over the same store.
    void showList(QSize size = {480, 800}, const AppLocalizations& texts = test::englishTexts()) {
        if (list) run(list->dispose());
        list = std::make_unique<MonitorRecordingsScreen>(services, direct, host, store, texts);
        load(moduleUrl("Recordings", "MonitorRecordingsPage.qml"), size,
             {{QStringLiteral("screen"), QVariant::fromValue<QObject*>(list.get())}});
        // The catalogue answers from a worker thread, so the list is empty and busy at first.
        // Without this wait the tests would look at a page that has not loaded yet.
        waitFor([this] { return !list->busy(); });
        settleScreen();
    }

    // Works like showList() for one recording. The peer's name is fixed to "Ana", and busy()
    // covers the loading that the scripted player answers.
    void showPreview(const MonitorRecording& recording, QSize size = {480, 800},
                     const AppLocalizations& texts = test::englishTexts()) {
        if (preview) run(preview->dispose());
        preview = std::make_unique<MonitorRecordingPreviewScreen>(services, direct, host, store, recording,
                                                                  QStringLiteral("Ana"), texts);
        load(moduleUrl("Recordings", "MonitorRecordingPreviewPage.qml"), size,
             {{QStringLiteral("screen"), QVariant::fromValue<QObject*>(preview.get())}});
        waitFor([this] { return !preview->busy(); });
        settleScreen();
    }

    AppServices services;
    // The lambda and the hooks hold `this` and read the fixture's flags when called, so a test may
    // change `permitted` or `visible` after construction. The base class is built first, so both
    // exist by then.
    DirectRecordingScreens direct{[this] { return permitted; }, previewHooks()};
    test::ScriptedRecordingScreenHost host;
    // Null until showList() runs; the tests reach the screen's state through it.
    std::unique_ptr<MonitorRecordingsScreen> list;
    std::unique_ptr<MonitorRecordingPreviewScreen> preview;
};

TEST_F(RecordingPagesTest, AnEmptyListSaysSoAndOffersNothingMore) {
    showList();
    // The page is compared with the catalogue's text, not with a literal, so a changed wording
    // does not break the test.
    EXPECT_TRUE(shows(QStringLiteral("recordingsEmpty")));
    EXPECT_EQ(textOf(QStringLiteral("recordingsEmpty")), test::englishTexts().babyMonitorNoRecordings());
    EXPECT_FALSE(shows(QStringLiteral("recordingsMore")));
    EXPECT_FALSE(shows(QStringLiteral("recordingsBusy")));
    EXPECT_TRUE(unnamedControls().empty());
}

TEST_F(RecordingPagesTest, TheListOffersPlayOnlyForWhatCanBePlayed) {
    // Both recordings are in the store before the page loads, so one load has to show them both.
    const MonitorRecording ready = readyRecording();
    const MonitorRecording pending = pendingRecording();
    showList();
    const QString readyId = QString::fromStdString(ready.id());
    const QString pendingId = QString::fromStdString(pending.id());
    EXPECT_TRUE(shows(QStringLiteral("recordingCard-") + readyId));
    EXPECT_TRUE(shows(QStringLiteral("recordingCard-") + pendingId));
    EXPECT_TRUE(shows(QStringLiteral("recordingPlay-") + readyId));
    // The pending recording was cut short: it gets a card and Delete, but no Play.
    EXPECT_FALSE(shows(QStringLiteral("recordingPlay-") + pendingId));
    EXPECT_TRUE(shows(QStringLiteral("recordingDelete-") + pendingId));
    EXPECT_FALSE(shows(QStringLiteral("recordingsEmpty")));
    tap(QStringLiteral("recordingPlay-") + readyId);
    // The host's openPreview() returns at once because `duringPreview` is unset, so previewing()
    // falls again without a preview page appearing. What was asked for is then read from
    // `host.previews`.
    waitFor([this] { return !list->previewing(); });
    ASSERT_EQ(host.previews.size(), 1u);
    EXPECT_EQ(host.previews.front().id(), ready.id());
    // No dialog opens here: the host answers confirmDeletion() with `confirms`, which is true by
    // default. The card goes once the store has deleted the recording and the list has followed.
    tap(QStringLiteral("recordingDelete-") + pendingId);
    waitFor([this, &pendingId] { return !shows(QStringLiteral("recordingCard-") + pendingId); });
    EXPECT_TRUE(unnamedControls().empty());
}

TEST_F(RecordingPagesTest, ThePreviewPlaysAudioWithoutAPictureAndKeeps) {
    showPreview(readyRecording());
    // Fatal on purpose: without a loaded player the checks below would only repeat the same
    // failure.
    ASSERT_TRUE(preview->controller()->loaded());
    for (const char* name : {"recordingPreviewPlay", "recordingPreviewSlider", "recordingPreviewPosition",
                             "recordingPreviewSummary", "recordingPreviewKeep", "recordingPreviewDelete"}) {
        EXPECT_TRUE(shows(QString::fromLatin1(name))) << name;
    }
    // readyRecording() makes an audio recording by default, so the picture must be absent, and
    // after a clean load so must the waiting, error and retry parts.
    for (const char* name : {"recordingPreviewPicture", "recordingPreviewWaiting", "recordingPreviewError",
                             "recordingPreviewLeaveRetry"}) {
        EXPECT_FALSE(shows(QString::fromLatin1(name))) << name;
    }
    EXPECT_EQ(item(QStringLiteral("recordingPreviewPlay"))->property("label").toString(),
              test::englishTexts().playMediaAction());
    tap(QStringLiteral("recordingPreviewPlay"));
    // The step is read from the scripted player's log. Being the last entry shows that nothing,
    // such as a pause, followed the play.
    waitFor([this] { return !log.empty() && log.back() == "play"; });
    tap(QStringLiteral("recordingPreviewKeep"));
    // The screen's own state changes first; the settling after it lets the page catch up before
    // its items are checked.
    waitFor([this] { return !preview->showsKeep(); });
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("recordingPreviewKeep")));
    EXPECT_EQ(textOf(QStringLiteral("recordingSummaryState")), test::englishTexts().babyMonitorKept());
    EXPECT_TRUE(unnamedControls().empty());
}

// Runs the pages through the real navigator and service graph, as the app opens them. The dialogs
// and the Back handling are therefore the real ones, and the store and the player are still the
// fixture's.
class RecordingScreensShownTest : public test::RecordingScreensFixtureOf<test::ScreenFixture> {
protected:
    void SetUp() override {
        // The port gets the same hooks as the page tests, so its players and audio sessions also
        // land in the fixture's log and lists.
        graph().registerService<RecordingScreensPort>(
            std::make_shared<DirectRecordingScreens>([this] { return permitted; }, previewHooks()));
        loadRoot();
    }
    void TearDown() override {
        // A test that stopped halfway may leave these in the graph. They go before the base closes
        // the store they work over.
        run(graph().remove<MonitorRecordingPreview>());
        run(graph().remove<MonitorRecordingsController>());
        RecordingScreensFixtureOf::TearDown();
    }
};

TEST_F(RecordingScreensShownTest, BackFromThePreviewReleasesItFirstAndAnswersTheRecordingAsItStands) {
    const MonitorRecording recording = readyRecording();
    // Two levels: the outer one says that the route has returned at all, the inner one whether it
    // brought a recording back.
    std::optional<std::optional<MonitorRecording>> answer;
    // A named closure: the coroutine reads its captures after it suspends,
    // past the end of the statement that would end a temporary one.
    auto show = [&]() -> QCoro::Task<void> {
        auto shown = showMonitorRecordingPreview(graph(), store, recording, QStringLiteral("Ana"));
        answer = co_await shown;
    };
    // The task is kept for the whole test: it runs up to its first suspension now and is awaited
    // by run() once the page has closed.
    auto showing = show();
    // Waiting for the open read as well makes the later check for null meaningful: the file was
    // held, and Back gave it back.
    waitFor([this] { return shows(QStringLiteral("recordingPreviewKeep")) && store->openedRead() != nullptr; });
    tap(QStringLiteral("recordingPreviewKeep"));
    waitFor([this] { return !shows(QStringLiteral("recordingPreviewKeep")); });
    // Back is the screen's: it gives the read back, and only then pops.
    EXPECT_TRUE(navigator().handleBack());
    waitFor([&] { return answer.has_value(); });
    run(std::move(showing));
    EXPECT_EQ(store->openedRead(), nullptr);
    EXPECT_FALSE(graph().contains<MonitorRecordingPreview>());
    // Checks both levels before the answer is dereferenced below.
    ASSERT_TRUE(answer && *answer);
    // The recording passed in was `ready`. The answer has to carry the state after Keep was
    // tapped, not the copy the page was opened with.
    EXPECT_EQ((*answer)->state(), MonitorRecordingState::retained);
}

TEST_F(RecordingScreensShownTest, TheListOpensThePreviewAndRefreshesOnItsReturn) {
    const MonitorRecording recording = readyRecording();
    const QString id = QString::fromStdString(recording.id());
    // Set only after the list's route has returned, so it tells a closed page from one that is
    // still closing.
    bool closed = false;
    auto show = [&]() -> QCoro::Task<void> {
        auto shown = showMonitorRecordings(graph(), store);
        co_await shown;
        closed = true;
    };
    auto showing = show();
    waitFor([&] { return shows(QStringLiteral("recordingPlay-") + id); });
    tap(QStringLiteral("recordingPlay-") + id);
    // The preview now lies over the list. Its read must be open before Delete is tapped, so that
    // the deletion meets a file in use.
    waitFor([this] { return shows(QStringLiteral("recordingPreviewDelete")) && store->openedRead() != nullptr; });
    tap(QStringLiteral("recordingPreviewDelete"));
    waitFor([this] { return shows(QStringLiteral("recordingActionConfirm")); });
    tap(QStringLiteral("recordingActionConfirm"));
    // The store's change and the return from the preview each reload.
    waitFor([&] {
        // The empty text can already show after the first reload while the second still runs, so
        // loading() has to be false too.
        return shows(QStringLiteral("recordingsEmpty")) && !graph().read<MonitorRecordingsController>()->loading();
    });
    EXPECT_FALSE(shows(QStringLiteral("recordingCard-") + id));
    EXPECT_FALSE(shows(QStringLiteral("recordingsError")));
    EXPECT_TRUE(navigator().handleBack());
    waitFor([&] { return closed; });
    run(std::move(showing));
    // Once its route has returned, the list must not leave its controller behind in the graph.
    EXPECT_FALSE(graph().contains<MonitorRecordingsController>());
}

// Fills the list with ready and pending recordings of two peers, then saves both pages once per
// look, under names such as `recordings_list_` followed by the look's name.
TEST_F(RecordingPagesTest, Screenshot) {
    readyRecording("monitor");
    readyRecording("garden");
    pendingRecording("garden");
    // Made last and kept, as the recording that every preview screenshot shows.
    const MonitorRecording shown = readyRecording("monitor");
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        const QString suffix = u'_' + QString::fromLatin1(look.name);
        // Called on the spot so that `texts` can be const. A look whose locale cannot be parsed or
        // looked up is drawn with the English texts instead of ending the test.
        const AppLocalizations texts = [&look] {
            try {
                return lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(look.locale)));
            } catch (const std::exception&) {
                return test::englishTexts();
            }
        }();
        showList(look.size, texts);
        saveScreenshot(QStringLiteral("recordings_list") + suffix);
        showPreview(shown, look.size, texts);
        saveScreenshot(QStringLiteral("recordings_preview") + suffix);
        // Disposed and cleared here, so the null checks in showPreview() and TearDown() skip it
        // instead of disposing it a second time.
        run(preview->dispose());
        preview.reset();
    }
}

}  // namespace
}  // namespace ulvox

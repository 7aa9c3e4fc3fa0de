// The public walkie-talkie and the public voice preview on the page
// fixture over a scripted public area: the area's walkie-talkie entry and
// a card's voice button, the entry's refusals and its
// replacement of an open room, the introduction with its acceptance and
// failure, invisible mode, the preview covered by another route, a second
// preview, saving where there is no clip player, and screenshots.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QFile>
#include <QQuickItem>
#include <QTest>

#include "test_support/temporary_folder.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/files/export/export_saver.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/ports/audio_ports.h"
#include "ulvoxen_app/screens/area/area_ports.h"
#include "ulvoxen_app/screens/area/public_area_controller.h"
#include "ulvoxen_app/screens/area/public_talkie_page.h"
#include "ulvoxen_app/screens/area/public_voice_preview_page.h"
#include "ulvoxen_app/screens/area/tests/area_fakes.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/screens/talkie/talkie_page_controller.h"
#include "ulvoxen_app/screens/talkie/tests/reviewed_voice_note.h"
#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/talkie/public_voice_preview_controller.h"
#include "ulvoxen_app/talkie/testing/scripted_public_voice_area.h"

namespace ulvox {
namespace {
namespace public_talkie_screens {

// A microphone nobody records from here: the room only needs it free or taken.
class IdleRecorder final : public AudioRecorder {
public:
    // Granted at once, so permission can't be the reason a room is refused while this recorder is
    // in place.
    QCoro::Task<bool> hasPermission() override { co_return true; }
    // With no co_await or co_return in the body this is a plain function, so the error leaves at
    // the call itself, before any task exists to await. A test that starts a recording by mistake
    // stops there.
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { throw StateError("not recorded here"); }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        throw StateError("not recorded here");
    }
    // No path, since nothing was ever written.
    QCoro::Task<std::optional<std::string>> stop() override { co_return std::nullopt; }
    QCoro::Task<void> dispose() override { co_return; }
};

// Answers a path once the case lets it (a save still running until then).
class HeldSaveDialog final : public SaveFileDialog {
public:
    explicit HeldSaveDialog(std::string path) : m_path(std::move(path)) {}
    QCoro::Task<std::optional<std::string>> chooseSavePath(std::string, std::string suggested) override {
        // Noted before the wait, so a test can check the suggested name while the save is still
        // held.
        names.push_back(suggested);
        if (gate) {
            // The coroutine waits on its own copy, which stays in its frame while it is suspended,
            // whatever happens to the member meanwhile.
            const auto pending = *gate;
            co_await pending;
        }
        co_return std::optional<std::string>(m_path);
    }
    std::vector<std::string> names;
    // Empty means the dialog answers at once. A test that wants to see the screen mid-save sets it
    // before tapping and calls complete() on it later.
    std::optional<SharedResult<void>> gate;

private:
    std::string m_path;
};

class PublicTalkieScreensTest : public test::ScreenFixture {
protected:
    // The fixture's own teardown goes first, then the recording service and finally the database.
    // Both are null unless the test called takeMicrophone or openDatabase, hence the checks.
    void TearDown() override {
        ScreenFixture::TearDown();
        if (recording) run(recording->onClose());
        if (database) run(database->closeAndWait());
    }
    // The storage worker that exports write through.
    void openDatabase() {
        database = std::make_shared<DatabaseService>(
            encryptedHistoryOptions(folder.file("history.db"), test::historyKey()), clock.function());
        // Opened before it is registered, so whoever reads it from the graph finds a database that
        // is ready.
        run(database->open());
        graph().registerService<DatabaseService>(database);
    }
    // The area page stands under the screens, as in the application.
    void showArea(QSize size) {
        load(moduleUrl("Home", "PlaceholderPage.qml"), size, {{QStringLiteral("pageName"), QStringLiteral("Area")}});
    }
    // An adult who accepted the terms; `acknowledged` the public notice.
    void start(bool acknowledged = false, bool withArea = true) {
        // The stored values go in before the reload and the services are registered after it, so
        // the services start from these values. Seeding after the reload would leave the reloaded
        // preferences without them.
        services.preferences.stored.emplace(kCommunityTermsKey, std::int64_t{3});
        // Without the acknowledgement the key is left out altogether rather than stored as false,
        // as for a person who has never seen the notice.
        if (acknowledged) services.preferences.stored.emplace(kPublicNoticeKey, true);
        services.storedBirthDate() = "2000-01-01";
        run(services.preferences.reload());
        services.registerOn(graph(), timers);
        // A test can leave the area out and register it later, to show that the same entry works
        // differently once the port is there.
        if (withArea) graph().registerService<PublicVoiceArea>(area);
        settle();
    }
    void openTalkie(QSize size = {480, 800}) {
        // The page underneath is loaded only when there is no root yet. A second call therefore
        // stacks another screen over the first, and its size argument has no effect.
        if (!appRoot()) showArea(size);
        navigator().startScreen([this] { return showPublicTalkie(graph()); }, "public talkie test");
        settleScreen();
    }
    void openPreview(const AreaPost& post, QSize size = {480, 800}) {
        if (!appRoot()) showArea(size);
        // The post is captured by copy, so the started screen doesn't lean on the caller's
        // reference.
        navigator().startScreen([this, post] { return showPublicVoicePreview(graph(), post); }, "voice preview test");
        settleScreen();
    }
    void back() {
        navigator().handleBack();
        settleScreen();
    }
    TalkiePageController* talkiePage() const {
        // Null while the page isn't found, so tests assert on the result before using it.
        QQuickItem* shown = item(QStringLiteral("publicTalkiePage"));
        return shown ? qvariant_cast<TalkiePageController*>(shown->property("controller")) : nullptr;
    }
    PublicVoicePreviewPageController* previewPage() const {
        QQuickItem* shown = item(QStringLiteral("publicVoicePreviewPage"));
        return shown ? qvariant_cast<PublicVoicePreviewPageController*>(shown->property("controller")) : nullptr;
    }
    std::shared_ptr<PublicVoicePreviewController> registeredPreview() {
        // Null stands for no registered preview, so tests can compare directly. The shared pointer
        // also keeps a controller alive after it leaves the graph, which lets a test still ask
        // whether it was closed.
        return graph().contains<PublicVoicePreviewController>() ? graph().read<PublicVoicePreviewController>()
                                                                : nullptr;
    }
    // Takes the microphone, as a voice note in another screen would.
    void takeMicrophone() {
        recording = graph().registerService(std::make_shared<AudioRecordingService>(
            graph(), std::make_shared<IdleRecorder>(), fixedAudioDirectory(folder.file("audio")), timers,
            [] { return std::int64_t{1'700'000'000'000}; }));
        // The lease is kept in the fixture and nothing here gives it back, so the microphone stays
        // taken for the rest of the test.
        lease = recording->acquireLease();
        ASSERT_TRUE(lease);
    }
    AreaPost& voicePost(const std::string& id, const std::string& author = "rosa", const std::string& name = "Rosa") {
        AreaPost& post = area->add(id, author, name);
        // Set through the reference that add returned, so the area's post has the clip as well as
        // any copy the caller takes.
        post.voice = AreaVoiceDescriptor::fromClip(test::talkieClip().bytes());
        return post;
    }
    // "none" stands for a silent refusal. A shown message is expected as a bar followed by its
    // text, and only the latest one counts, so tests clear the list before a step they want to
    // judge alone.
    std::string lastMessage() const { return messages.empty() ? std::string("none") : messages.back(); }

    // Declared first and so destroyed last: the history file and the audio folder lie inside it,
    // and the members using them go before it does.
    test::TemporaryFolder folder;
    test::TestClock clock;
    std::shared_ptr<DatabaseService> database;
    test::FirstRunServices services;
    // Runs on the same timers that start() hands to the services, so the area and the services
    // share one notion of time.
    std::shared_ptr<test::ScriptedPublicVoiceArea> area = std::make_shared<test::ScriptedPublicVoiceArea>(timers);
    std::shared_ptr<AudioRecordingService> recording;
    // Declared after the recording service, so this reference to the lease is dropped before the
    // one to its service.
    std::shared_ptr<AudioRecordingLease> lease;
    const AppLocalizations texts = test::englishTexts();
};

// Six openings that must leave no trace would be easy to confuse, so each case checks three
// things: no page, no registered controller and the exact message. A missing, uninstalled or
// forbidden area is refused silently, while a failed room or a taken microphone is explained.
TEST_F(PublicTalkieScreensTest, TheEntryRefusesWithoutPublicVoiceWhileBusyAndOnFailure) {
    start(true, false);
    openTalkie();
    EXPECT_FALSE(shows(QStringLiteral("publicTalkiePage"))) << "no public voice port: nothing happens";
    graph().registerService<PublicVoiceArea>(area);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
    };
    // The taken microphone has to stay last. The loop resets the three flags of the area but can't
    // release the lease, so a case placed after it would be refused for the microphone instead of
    // its own reason.
    const Case cases[] = {
        {"not installed", [this] { area->installedNow = false; }, "none"},
        {"not permitted", [this] { area->permitted = false; }, "none"},
        {"room cannot be made", [this] { area->failListen = true; }, "|" + texts.error_generic().toStdString()},
        {"microphone taken", [this] { takeMicrophone(); }, "|" + texts.talkieBusy().toStdString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise a silent case could pass or fail on the message of the case before it.
        messages.clear();
        area->installedNow = true;
        area->permitted = true;
        area->failListen = false;
        c.arrange();
        openTalkie();
        EXPECT_FALSE(shows(QStringLiteral("publicTalkiePage")));
        // A room that could not be made must not stay registered, or the next opening would find a
        // leftover.
        EXPECT_FALSE(graph().contains<PublicTalkieController>());
        EXPECT_EQ(lastMessage(), c.message);
    }
}

TEST_F(PublicTalkieScreensTest, AVoiceNoteUnderReviewKeepsTheRoomClosedUntilItIsDone) {
    start(true);
    // The helper gets the fixture's run as a generic lambda, because the tasks it has to drive can
    // differ in type.
    const auto conversation =
        test::voiceNoteUnderReview(graph(), folder.file("note.m4a"), [this](auto task) { run(std::move(task)); });
    ASSERT_TRUE(conversation->isReviewingVoiceMessage());
    openTalkie();
    EXPECT_FALSE(shows(QStringLiteral("publicTalkiePage")));
    EXPECT_FALSE(graph().contains<PublicTalkieController>());
    EXPECT_EQ(lastMessage(), "|" + texts.talkieBusy().toStdString());

    // The note discarded, the room opens.
    conversation->cancelVoiceMessageRecording();
    // The busy message from the refused attempt is still in the list, and lastMessage would return
    // it below.
    messages.clear();
    openTalkie();
    EXPECT_TRUE(shows(QStringLiteral("publicTalkiePage")));
    EXPECT_TRUE(graph().contains<PublicTalkieController>());
    EXPECT_EQ(lastMessage(), "none");
}

TEST_F(PublicTalkieScreensTest, OpeningAgainReplacesTheRoomAndLeavingClosesIt) {
    start(true);
    openTalkie();
    ASSERT_TRUE(graph().contains<PublicTalkieController>());
    // Holding the pointer keeps the first room alive after the graph lets go of it, so closed()
    // can still be asked.
    const auto first = graph().read<PublicTalkieController>();
    EXPECT_TRUE(first->active()) << "the shown room is in context";
    EXPECT_EQ(textOf(QStringLiteral("talkieHeading")), texts.talkieTitle());
    EXPECT_TRUE(unnamedControls().empty());

    openTalkie();
    EXPECT_TRUE(first->closed()) << "the earlier room closed before the new one opened";
    ASSERT_TRUE(graph().contains<PublicTalkieController>());
    const auto second = graph().read<PublicTalkieController>();
    EXPECT_NE(second.get(), first.get());
    // Two pages are on the stack now. This step leaves the later one, which takes its room out of
    // the graph; the next step leaves the earlier one, whose room is already closed.
    back();
    EXPECT_TRUE(second->closed());
    EXPECT_FALSE(graph().contains<PublicTalkieController>());
    back();
    EXPECT_FALSE(graph().contains<PublicTalkieController>()) << "the first page removes nothing of another's";
}

// The earlier page leaves while the later room is open (it is taken off the
// stack from under the later page): the later room stays registered and in
// context.
TEST_F(PublicTalkieScreensTest, AnEarlierRoomPageRemovesOnlyTheRoomItRegistered) {
    start(true);
    openTalkie();
    // Taken before the second opening, because afterwards the current route is the later page.
    const auto firstRoute = navigator().currentRoute();
    ASSERT_TRUE(firstRoute);
    const auto first = graph().read<PublicTalkieController>();
    openTalkie();
    ASSERT_TRUE(graph().contains<PublicTalkieController>());
    const auto second = graph().read<PublicTalkieController>();
    ASSERT_NE(second.get(), first.get());
    ASSERT_TRUE(first->closed());

    ASSERT_TRUE(navigator().removeRoute(*firstRoute));
    settle();
    settleScreen();
    ASSERT_TRUE(graph().contains<PublicTalkieController>()) << "the earlier page removed the later room";
    // The identity is compared, since contains() alone would also be satisfied by a newly made
    // room.
    EXPECT_EQ(graph().read<PublicTalkieController>().get(), second.get());
    EXPECT_FALSE(second->closed());
    EXPECT_TRUE(second->active());
    back();
    EXPECT_FALSE(graph().contains<PublicTalkieController>());
}

TEST_F(PublicTalkieScreensTest, TheIntroductionAcceptsTheNoticeAndKeepsTheButtonAfterAFailure) {
    start(false);
    // Publishing is off and the notice is not yet accepted, which together bring up the
    // introduction instead of a usable talk button.
    area->canPublish = false;
    openTalkie();
    ASSERT_TRUE(shows(QStringLiteral("publicTalkieAgree")));
    EXPECT_EQ(textOf(QStringLiteral("publicTalkieSummary")), texts.communityPublicSummary());
    ASSERT_NE(talkiePage(), nullptr);
    EXPECT_EQ(talkiePage()->availability(), texts.communityPublicSummary());
    tap(QStringLiteral("publicTalkieHint-header"));
    EXPECT_EQ(textOf(QStringLiteral("publicTalkieHintText")),
              texts.talkiePublicHint() + QStringLiteral("\n\n") + texts.talkiePublicPrivacy());

    // The acknowledgement has to be stored, so refusing writes makes the acceptance fail after the
    // tap.
    services.preferences.refuseWrites = true;
    tap(QStringLiteral("publicTalkieAgree"));
    settle();
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("publicTalkieAgree"))) << "a failed acknowledgement keeps the button";
    // Visible is not enough: a button left disabled by the failed attempt could not be used to try
    // again.
    EXPECT_TRUE(item(QStringLiteral("publicTalkieAgree"))->isEnabled());
    EXPECT_EQ(textOf(QStringLiteral("publicTalkieError")), texts.error_generic());

    services.preferences.refuseWrites = false;
    // Holds the second attempt midway so the busy state can be observed. It goes on only after
    // release() below.
    services.held.hold = true;
    tap(QStringLiteral("publicTalkieAgree"));
    settleScreen();
    EXPECT_FALSE(item(QStringLiteral("publicTalkieAgree"))->isEnabled()) << "disabled while busy";
    EXPECT_FALSE(shows(QStringLiteral("publicTalkieError"))) << "the error clears as it starts again";
    services.held.release();
    settle();
    settleScreen();
    EXPECT_TRUE(services.community->publicNoticeAcknowledged.value());
    EXPECT_FALSE(shows(QStringLiteral("publicTalkieAgree")));
    EXPECT_TRUE(unnamedControls().empty());
}

TEST_F(PublicTalkieScreensTest, InvisibleModeHasNoAcceptButtonAndExplainsInvisibleMode) {
    start(false);
    services.login->discoverable = false;
    area->canPublish = false;
    openTalkie();
    ASSERT_TRUE(shows(QStringLiteral("publicTalkiePage")));
    EXPECT_FALSE(shows(QStringLiteral("publicTalkieAgree")));
    ASSERT_NE(talkiePage(), nullptr);
    EXPECT_EQ(talkiePage()->availability(), texts.areaInvisible());
    // Changed while the page is open, without loading it again: the button and the summary must
    // follow the login state live. The notice is still not accepted, so the acceptance is what
    // appears.
    services.login->discoverable = true;
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("publicTalkieAgree")));
    EXPECT_EQ(talkiePage()->availability(), texts.communityPublicSummary());
}

TEST_F(PublicTalkieScreensTest, TheAreaOffersTheWalkieTalkieAndACardsVoiceMessageOnlyWithPublicVoice) {
    auto posts = std::make_shared<test::FakeAreaTransport>();
    // Only this post gets a clip; the other one is there to show that a plain text card never
    // offers the button.
    posts->add("v1", "alias-r", "Rosa", "Voice message").voice = AreaVoiceDescriptor::fromClip(Bytes(9000, 3));
    posts->add("t1", "alias-s", "Sam", "Water at the school");
    graph().registerService<AreaScreensTransport>(posts);
    start(true);
    // The port decides by post id; the area's own posts carry the same ids.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool talkie;
        bool voice;
    };
    // The two columns vary separately. An unusable post hides its voice button but leaves the
    // walkie-talkie, a missing permission does the reverse, and only an uninstalled area removes
    // both.
    const Case cases[] = {
        {"public voice", [] {}, true, true},
        {"post not usable", [this] { area->unusable.insert("v1"); }, true, false},
        {"voice not permitted", [this] { area->permitted = false; }, false, true},
        {"not installed", [this] { area->installedNow = false; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        area->unusable.clear();
        area->permitted = true;
        area->installedNow = true;
        c.arrange();
        // Loaded again for each case and after arrange(), so the page is built with the flags
        // already in place.
        QQuickItem* shown = load(moduleUrl("Area", "PublicAreaPage.qml"), {360, 640});
        ASSERT_NE(shown, nullptr);
        auto* page = qvariant_cast<PublicAreaController*>(shown->property("controller"));
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->showTalkie(), c.talkie);
        const auto rowOf = [page](const char* id) {
            return page->posts()->get(page->posts()->indexOf(QString::fromLatin1(id)));
        };
        EXPECT_EQ(rowOf("v1").value(QStringLiteral("voice")).toBool(), c.voice);
        EXPECT_FALSE(rowOf("t1").value(QStringLiteral("voice")).toBool()) << "a post without a clip has no button";
        EXPECT_EQ(shows(QStringLiteral("area-voice-v1")), c.voice);
    }
    // The card's button opens the post's preview.
    area->unusable.clear();
    // The last case left the area uninstalled, so the flags are restored and the page loaded once
    // more before the tap.
    area->permitted = true;
    area->installedNow = true;
    load(moduleUrl("Area", "PublicAreaPage.qml"), {360, 640});
    tap(QStringLiteral("area-voice-v1"));
    settle();
    settleScreen();
    ASSERT_TRUE(registeredPreview());
    EXPECT_EQ(registeredPreview()->post().id, "v1");
    EXPECT_TRUE(shows(QStringLiteral("publicVoicePreviewPage")));
}

TEST_F(PublicTalkieScreensTest, ThePreviewRefusesAPostThatMayNotBeUsed) {
    start(true);
    AreaPost post = voicePost("p1");
    area->unusable.insert("p1");
    openPreview(post);
    EXPECT_FALSE(shows(QStringLiteral("publicVoicePreviewPage")));
    EXPECT_EQ(registeredPreview(), nullptr);
    // The same post is now usable, so the second refusal comes from the failing listener alone,
    // and this one shows a message.
    area->unusable.clear();
    area->failListen = true;
    openPreview(post);
    EXPECT_FALSE(shows(QStringLiteral("publicVoicePreviewPage")));
    EXPECT_EQ(lastMessage(), "|" + texts.error_generic().toStdString());
}

TEST_F(PublicTalkieScreensTest, ACoveredPreviewStopsFetchingAndGoesOnWithTheSameController) {
    start(true);
    const AreaPost post = voicePost("p1");
    openPreview(post);
    ASSERT_TRUE(shows(QStringLiteral("publicVoicePreviewPage")));
    const auto preview = registeredPreview();
    ASSERT_TRUE(preview);
    // A plain pointer that keeps nothing alive. It is read only while the preview is open, before
    // the last step back closes it.
    test::ScriptedTalkieOutput* output = area->lastOutput;
    ASSERT_NE(output, nullptr);
    ASSERT_FALSE(area->scopes.empty());
    // Picked before the room opens, so the later checks stay with the preview's own scope. The
    // shared pointer still answers closed() after the preview is gone.
    const auto scope = area->scopes.back();
    EXPECT_FALSE(scope->autoplay());
    EXPECT_TRUE(scope->inContext());
    EXPECT_EQ(textOf(QStringLiteral("voicePreviewAuthor")), QStringLiteral("Rosa"));
    EXPECT_EQ(textOf(QStringLiteral("voicePreviewStart")), texts.playMediaAction());
    EXPECT_TRUE(unnamedControls().empty());

    openTalkie();
    EXPECT_FALSE(scope->inContext()) << "covered, the preview fetches nothing";
    EXPECT_FALSE(preview->canStart());
    back();
    EXPECT_TRUE(scope->inContext());
    EXPECT_EQ(registeredPreview(), preview) << "no new controller on return";

    tap(QStringLiteral("voicePreviewStart"));
    settle();
    settleScreen();
    // Exactly one claim, so neither the opening nor the return from the covering room claimed
    // playback before the tap.
    EXPECT_EQ(area->claims, std::vector<std::string>{"p1"});
    EXPECT_EQ(output->plays, 1);
    back();
    EXPECT_EQ(registeredPreview(), nullptr);
    EXPECT_TRUE(scope->closed());
}

TEST_F(PublicTalkieScreensTest, ASecondPreviewClosesTheFirst) {
    start(true);
    const AreaPost first = voicePost("p1");
    const AreaPost second = voicePost("p2", "ben", "Ben");
    openPreview(first);
    const auto firstPreview = registeredPreview();
    ASSERT_TRUE(firstPreview);
    openPreview(second);
    const auto secondPreview = registeredPreview();
    ASSERT_TRUE(secondPreview);
    EXPECT_NE(secondPreview, firstPreview);
    EXPECT_TRUE(firstPreview->isClosed());
    EXPECT_EQ(secondPreview->post().id, "p2");
    // Leaving the second preview must not bring the closed first one back into the graph.
    back();
    EXPECT_EQ(registeredPreview(), nullptr);
}

TEST_F(PublicTalkieScreensTest, APreviewScreenRemovesOnlyThePreviewItRegistered) {
    start(true);
    const AreaPost post = voicePost("p1");
    PublicVoicePreviewInputs inputs;
    // There is no navigator behind these controllers, so the route is simply reported as current.
    inputs.routeCurrent = [] { return true; };
    auto first = std::make_unique<PublicVoicePreviewPageController>(graph(), post, inputs, texts);
    first->attach();
    ASSERT_EQ(registeredPreview().get(), first->preview());
    // Another screen's preview took its place, as the entry does.
    run(graph().remove<PublicVoicePreviewController>());
    auto second = std::make_unique<PublicVoicePreviewPageController>(graph(), post, inputs, texts);
    second->attach();
    // Disposed after its preview was replaced: it must compare what is registered with its own
    // preview and leave a different one alone.
    run(first->dispose());
    EXPECT_EQ(registeredPreview().get(), second->preview()) << "the later preview stays";
    EXPECT_FALSE(second->preview()->isClosed());
    run(second->dispose());
    EXPECT_EQ(registeredPreview(), nullptr);
}

TEST_F(PublicTalkieScreensTest, WithoutAPlayerTheClipIsSavedAndCancelWaitsForTheSave) {
    start(true);
    openDatabase();
    // Without an output there is nothing to play on, and the start button offers saving instead,
    // as its label below shows.
    area->withOutput = false;
    const std::string path = folder.file("voice.m4a");
    auto dialog = std::make_shared<HeldSaveDialog>(path);
    // Set before the tap, so the first path request already waits.
    dialog->gate = SharedResult<void>();
    graph().registerService<SaveFileDialog>(dialog);
    openPreview(voicePost("p1"));
    ASSERT_TRUE(shows(QStringLiteral("publicVoicePreviewPage")));
    EXPECT_EQ(textOf(QStringLiteral("voicePreviewStart")), texts.saveFile());

    tap(QStringLiteral("voicePreviewStart"));
    settle();
    settleScreen();
    EXPECT_EQ(dialog->names, std::vector<std::string>{"Ulvoxen-voice.m4a"});
    ASSERT_TRUE(shows(QStringLiteral("voicePreviewCancel"))) << "a run is in progress";
    EXPECT_FALSE(item(QStringLiteral("voicePreviewCancel"))->isEnabled()) << "disabled while saving";
    EXPECT_FALSE(item(QStringLiteral("voicePreviewStart"))->isEnabled());

    dialog->gate->complete();
    // The file is written on the storage worker's thread.
    const auto preview = registeredPreview();
    ASSERT_TRUE(preview);
    // Waits in real time, up to ten seconds, while Qt events are still handled, because the
    // worker's progress doesn't depend on the test's own steps.
    ASSERT_TRUE(QTest::qWaitFor([&preview] { return !preview->running(); }, 10000));
    settle();
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("voicePreviewSaved")), texts.fileSavedLabel());
    EXPECT_TRUE(shows(QStringLiteral("voicePreviewSaved")));
    EXPECT_FALSE(shows(QStringLiteral("voicePreviewCancel")));
    QFile saved(QString::fromStdString(path));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    const auto clip = test::talkieClip();
    EXPECT_EQ(bytes.size(), static_cast<qsizetype>(clip.bytes().size()));
    EXPECT_TRUE(area->claims.empty()) << "saving claims no playback";
}

TEST_F(PublicTalkieScreensTest, ScreenshotPublicTalkieAndVoicePreview) {
    start(false);
    area->canPublish = false;
    // Added once before the loop, so the area holds a single post under this id however many looks
    // follow.
    const AreaPost post = voicePost("p1", "rosa", "Rosa Martínez");
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        const QString suffix = u'_' + QString::fromLatin1(look.name);
        // Needed for every look: once a root exists, openTalkie and openPreview no longer load a
        // page, so their size arguments alone would leave the first look's size in place.
        showArea(look.size);
        openTalkie(look.size);
        saveScreenshot(QStringLiteral("public_talkie_notice") + suffix);
        back();
        openPreview(post, look.size);
        saveScreenshot(QStringLiteral("public_voice_preview") + suffix);
        back();
    }
}

}  // namespace public_talkie_screens
}  // namespace
}  // namespace ulvox

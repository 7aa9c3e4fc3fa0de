// The talkie page over a room controller on scripted parts: what it shows
// without a microphone, while the contact holds the floor, after a refused
// public post and after sending; that the label area keeps its height at
// text scale 2; that losing the foreground cancels a recording; that every
// control is named; and screenshots in every look (under Xvfb only).
#include "ulvoxen_app/screens/talkie/talkie_page_controller.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>
#include <string>

#include <QCoroTask>
#include <QQuickItem>

#include "test_support/temporary_folder.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/talkie_scopes.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/screens/sharing/app_invitation_page_controller.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/talkie/talkie_room_entries.h"
#include "ulvoxen_app/screens/talkie/tests/reviewed_voice_note.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/talkie/talkie_room_controllers.h"
#include "ulvoxen_app/talkie/testing/talkie_test_support.h"

namespace ulvox {
namespace {
// Named, so that the screen tests' unity batches keep these names apart.
namespace talkie_page {

// Borrowed pointers to parts that the room controller owns. They are valid only while that
// controller lives, and each call of open replaces them; the input is not written when the room is
// made without a microphone.
struct RoomParts {
    test::ScriptedTalkieRoom* room = nullptr;
    test::ScriptedTalkieInput* input = nullptr;
    test::ScriptedTalkieOutput* output = nullptr;
};

// Holds a real page controller over a real room controller, with only the room's port, input and
// output scripted. The page is declared last and is therefore destroyed first, while the floor,
// guards and claimed clips it works with still exist.
class TalkiePageTest : public test::ScreenFixture {
protected:
    // Disposing is a coroutine, so it is run to its end before any member goes. Tests that dispose
    // the page themselves leave the pointer set, so dispose has to accept a second call.
    ~TalkiePageTest() override {
        if (page) run(page->dispose());
    }

    // A page over a private (or public) room; `withInput` false: no free microphone.
    TalkiePageController& open(bool publicRoom = false, bool withInput = true, AppLocalizations texts = test::englishTexts()) {
        TalkiePageInputs inputs;
        inputs.heading = publicRoom ? QStringLiteral("Walkie-talkie") : QStringLiteral("Bea");
        inputs.publicRoom = publicRoom;
        inputs.timers = &timers;
        inputs.lifecycle = &AppLifecycleBinding::instance();
        // Route and focus are fixed to true, which leaves the application's lifecycle as the one
        // condition a test changes to take the room out of context.
        inputs.routeCurrent = [] { return true; };
        inputs.focus = [] { return std::optional<bool>(true); };
        inputs.tapFeedback = [this] { ++taps; };
        // Runs when the page controller makes its room, not when the inputs are filled in. It
        // captures the fixture, whose parts it points at the new objects.
        inputs.create = [this, publicRoom, withInput](AppServices&, std::function<bool()>) {
            TalkieControllerParts made;
            auto room = std::make_unique<test::ScriptedTalkieRoom>(timers, claimed);
            auto output = std::make_unique<test::ScriptedTalkieOutput>();
            // The raw pointers are noted before the unique_ptrs are moved into the parts, after
            // which the locals are empty.
            parts.room = room.get();
            parts.output = output.get();
            if (withInput) {
                auto input = std::make_unique<test::ScriptedTalkieInput>();
                parts.input = input.get();
                made.input = std::move(input);
            }
            made.room = std::move(room);
            made.output = std::move(output);
            made.port = floor.port(publicRoom ? 256 : 1);
            made.guards = guards;
            made.timers = &timers;
            if (publicRoom) {
                made.scope = std::make_shared<PublicTalkieScope>("me");
                return std::shared_ptr<TalkieController>(
                    std::make_shared<PublicTalkieController>(std::move(made), nullptr));
            }
            made.scope = std::make_shared<PrivateTalkieScope>("me", "peer");
            return std::shared_ptr<TalkieController>(std::make_shared<PrivateTalkieController>(std::move(made)));
        };
        // Has to name the same controller type that the maker above returns, because the tests
        // look the room up in the graph under that type.
        inputs.registration = publicRoom ? talkieRoomRegistration<PublicTalkieController>()
                                         : talkieRoomRegistration<PrivateTalkieController>();
        page = std::make_unique<TalkiePageController>(graph(), std::move(inputs), std::move(texts));
        page->attach();
        // Passes the 350 ms during which the controls ignore presses, so a test can press as soon
        // as this returns.
        timers.advance(std::chrono::milliseconds(400));
        return *page;
    }
    // Needs open to have run, since the QML page is bound to that controller. The view gets only a
    // raw pointer, and the fixture remains the owner.
    void show(QSize size = {480, 800}) {
        load(moduleUrl("Talkie", "TalkiePage.qml"), size,
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(page.get())}});
        settleScreen();
    }

    test::ClaimedClips claimed = std::make_shared<std::set<std::string>>();
    std::shared_ptr<MessageHistoryGuards> guards = std::make_shared<MessageHistoryGuards>();
    test::ScriptedFloor floor;
    RoomParts parts;
    int taps = 0;
    std::unique_ptr<TalkiePageController> page;
};

// The missing input disables talking only: the controls are off and the busy text is shown, while
// the room listens and its countdown stands at the full ten seconds.
TEST_F(TalkiePageTest, ARoomWithoutMicrophoneSaysSoAndStillListens) {
    auto& shown = open(false, false);
    EXPECT_EQ(shown.availability(), test::englishTexts().talkieBusy());
    EXPECT_FALSE(shown.controls()->enabled());
    EXPECT_TRUE(shown.listeningShown());
    EXPECT_TRUE(shown.listening()) << "a private room listens from the start";
    EXPECT_EQ(shown.countdown(), QStringLiteral("Time remaining: 0:10"));
    show();
    EXPECT_TRUE(shows(QStringLiteral("talkieAvailability")));
    EXPECT_TRUE(unnamedControls().empty());
}

TEST_F(TalkiePageTest, TheContactHoldingTheFloorDisablesTheButton) {
    auto& shown = open();
    // The signal comes from the id that open gives the private scope as the contact. The context
    // change below makes the page take the new floor state in before it is read.
    floor.observe("peer", TalkieFloorSignal(newToken(), true), "Bea");
    shown.contextChanged();
    // The two escapes are Unicode isolates around the name, which keep a name written in the other
    // direction from reordering the sentence. They are part of the text and have to be in the
    // expected string.
    EXPECT_EQ(shown.floorText(), QStringLiteral("\u2068Bea\u2069 is recording a voice message…"));
    EXPECT_EQ(shown.floorCountdown(), QStringLiteral("Time remaining: 0:11"));
    EXPECT_TRUE(shown.countdown().isEmpty()) << "the own countdown hides";
    EXPECT_FALSE(shown.controls()->enabled());
    EXPECT_TRUE(shown.availability().isEmpty());
    // Compared as a difference, so the test does not depend on feedback given earlier.
    const int before = taps;
    shown.controls()->pointerPressed();
    shown.controls()->pointerReleased(TalkieControlsController::TalkButton);
    EXPECT_EQ(taps, before + 1) << "a press on the disabled button is felt";
    // Five of the eleven seconds pass on the virtual clock, which leaves 0:06.
    timers.advance(std::chrono::milliseconds(5'000));
    EXPECT_EQ(shown.floorCountdown(), QStringLiteral("Time remaining: 0:06"));
    show();
    EXPECT_TRUE(shows(QStringLiteral("talkieFloor")));
    EXPECT_TRUE(unnamedControls().empty());
}

// Sends one clip in each kind of room with the same two taps: the first starts a locked recording,
// the second sends it. The private room confirms that the clip is queued; the public room is
// refused and shows the waiting text instead.
TEST_F(TalkiePageTest, SendingConfirmsAndThePublicRateLimitAsksToWait) {
    for (const bool publicRoom : {false, true}) {
        SCOPED_TRACE(publicRoom);
        // The private page has to be closed before the public one replaces it, because destroying
        // the controller does not wait for the room to close. The first round has no page yet.
        if (page) run(page->dispose());
        page.reset();
        auto& shown = open(publicRoom);
        EXPECT_EQ(shown.listening(), !publicRoom) << "the public room starts silent";
        // Set after open, which has just pointed parts.room at this round's room, and before the
        // second tap, which does the sending.
        if (publicRoom) parts.room->sendFailure = "Public rate limit";
        shown.controls()->pointerPressed();
        shown.controls()->pointerReleased(TalkieControlsController::TalkButton);
        // Starting is asynchronous, so the pending work has to run before the second tap; only a
        // talk that is already recording is sent by it.
        settle();
        ASSERT_EQ(shown.room()->capture().state(), TalkieCaptureState::recording);
        shown.controls()->pointerPressed();
        shown.controls()->pointerReleased(TalkieControlsController::TalkButton);
        settle();
        const auto texts = test::englishTexts();
        if (publicRoom) {
            EXPECT_EQ(shown.errorText(), texts.areaWait());
            // A refused clip must not also be confirmed, so both texts are checked in both rounds.
            EXPECT_TRUE(shown.confirmation().isEmpty());
        } else {
            EXPECT_TRUE(shown.errorText().isEmpty());
            EXPECT_EQ(shown.confirmation(), texts.talkieQueued());
        }
    }
}

// The tap has locked the talk, so no finger is holding it, and leaving the foreground cancels it
// all the same. That differs from a lost pointer, which spares a locked talk.
TEST_F(TalkiePageTest, LeavingTheForegroundCancelsARecording) {
    auto& shown = open();
    shown.controls()->pointerPressed();
    shown.controls()->pointerReleased(TalkieControlsController::TalkButton);
    settle();
    ASSERT_EQ(shown.room()->capture().state(), TalkieCaptureState::recording);
    setLifecycle(AppLifecycleState::paused);
    settle();
    EXPECT_EQ(shown.room()->capture().state(), TalkieCaptureState::idle);
    EXPECT_FALSE(shown.wanted());
    setLifecycle(AppLifecycleState::resumed);
    // The room is wanted again as soon as the application resumes, with no work to run in between.
    EXPECT_TRUE(shown.wanted());
}

TEST_F(TalkiePageTest, DisposingRemovesAndClosesTheRoom) {
    auto& shown = open();
    // This reference keeps the controller, and with it the scripted input, alive after the graph
    // has dropped it, so both can be asked below whether they were closed.
    const auto room = std::static_pointer_cast<PrivateTalkieController>(graph().read<PrivateTalkieController>());
    ASSERT_EQ(room.get(), shown.room());
    run(shown.dispose());
    EXPECT_FALSE(graph().contains<PrivateTalkieController>());
    EXPECT_TRUE(room->closed());
    EXPECT_TRUE(parts.input->closed);
}

// Rooms of scripted parts, one floor per contact.
class ScriptedEntries final : public TalkieRoomEntries {
public:
    ScriptedEntries(VirtualTimerFactory& timers, test::ClaimedClips claimed, std::shared_ptr<MessageHistoryGuards> guards)
        : m_timers(timers), m_claimed(std::move(claimed)), m_guards(std::move(guards)) {}
    // Builds fresh parts on each call and records the id, so the length of the list is the number
    // of rooms made. The floor for an id appears on first use, and a std::map does not move its
    // elements when others are added, so a port made earlier keeps a valid floor.
    TalkieControllerParts privateRoom(const std::string& contactId, const std::string&,
                                      std::function<bool()> wanted) override {
        opened.push_back(contactId);
        wantedTests.push_back(std::move(wanted));
        TalkieControllerParts made;
        made.room = std::make_unique<test::ScriptedTalkieRoom>(m_timers, m_claimed);
        made.output = std::make_unique<test::ScriptedTalkieOutput>();
        made.input = std::make_unique<test::ScriptedTalkieInput>();
        made.port = floors[contactId].port(1);
        made.guards = m_guards;
        made.scope = std::make_shared<PrivateTalkieScope>("me", contactId);
        made.timers = &m_timers;
        return made;
    }
    // Reuses the private parts and then corrects what differs: the recorded id becomes the group's
    // and the scope a group scope. The floor is the one kept under the member's id, so all groups
    // made here share it.
    TalkieControllerParts groupRoom(const std::string& groupId, const std::string& voiceLabel,
                                    std::function<bool()> wanted) override {
        voiceLabels.push_back(voiceLabel);
        auto parts = privateRoom("group-member", "", std::move(wanted));
        opened.back() = groupId;
        parts.scope = std::make_shared<GroupTalkieScope>("me", groupId);
        return parts;
    }
    std::vector<std::string> opened;
    std::vector<std::string> voiceLabels;
    std::vector<std::function<bool()>> wantedTests;
    std::map<std::string, test::ScriptedFloor> floors;

private:
    VirtualTimerFactory& m_timers;
    test::ClaimedClips m_claimed;
    std::shared_ptr<MessageHistoryGuards> m_guards;
};

// The first entry is still waiting for its page to close when the second one starts. The second
// removes the first room from the graph before making its own, which is why one registered type
// never stands for two contacts.
TEST_F(TalkiePageTest, TheSecondContactsRoomClosesTheFirst) {
    // The entries need a UI with a root; without one they return silently and push no page.
    loadRoot({480, 800});
    auto entries = std::make_shared<ScriptedEntries>(timers, claimed, guards);
    graph().registerService<TalkieRoomEntries>(entries);
    // Only starts the screen and lets it settle. The entry's coroutine lives on with the
    // navigator, so the page is still open when this returns.
    const auto openRoom = [this](std::string name, std::string id) {
        navigator().startScreen([this, name, id] { return showPrivateTalkie(graph(), name, id); }, "talkie test");
        settleScreen();
    };
    openRoom("Ann", "ann");
    ASSERT_TRUE(graph().contains<PrivateTalkieController>());
    // Held beyond the room's removal from the graph, so that its closed state can be read after
    // the second room has opened.
    const auto first = graph().read<PrivateTalkieController>();
    EXPECT_TRUE(shows(QStringLiteral("talkiePage")));
    EXPECT_EQ(textOf(QStringLiteral("talkieHeading")), QStringLiteral("Ann"));
    EXPECT_TRUE(first->active()) << "the shown room is in context";
    EXPECT_TRUE(unnamedControls().empty());

    openRoom("Bea", "bea");
    EXPECT_TRUE(first->closed()) << "the first room closed before the second opened";
    ASSERT_TRUE(graph().contains<PrivateTalkieController>());
    const auto second = graph().read<PrivateTalkieController>();
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(entries->opened, (std::vector<std::string>{"ann", "bea"}));

    // Going back closes the route, which wakes the waiting entry; it disposes the page controller,
    // and that removes the room from the graph.
    navigator().handleBack();
    settleScreen();
    EXPECT_TRUE(second->closed()) << "leaving the page closes its room";
    EXPECT_FALSE(graph().contains<PrivateTalkieController>());

    // A group's room is a room of its own kind, posted with the voice
    // message label.
    navigator().startScreen([this] { return showGroupTalkie(graph(), "g1", "Night watch"); }, "talkie test");
    settleScreen();
    ASSERT_TRUE(graph().contains<GroupTalkieController>());
    EXPECT_EQ(entries->opened.back(), "g1");
    // Exactly one label shows that the group entry took the text from the localized strings and
    // that the two private rooms opened earlier passed none.
    EXPECT_EQ(entries->voiceLabels, std::vector<std::string>{test::englishTexts().voiceMessageLabel().toStdString()});
    navigator().handleBack();
    settleScreen();
    EXPECT_FALSE(graph().contains<GroupTalkieController>());
}

// A microphone nobody records from here: the entries only need it free or taken.
class IdleRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return true; }
    // Throws so that a recording started by mistake shows up as an error. The test needs the
    // service only for its lease, which touches no recorder.
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { throw StateError("not recorded here"); }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        throw StateError("not recorded here");
    }
    QCoro::Task<std::optional<std::string>> stop() override { co_return std::nullopt; }
    QCoro::Task<void> dispose() override { co_return; }
};

// Both kinds refuse with talkieBusy, making no room, while the microphone
// is taken or a voice note waits for review, and open once neither holds.
TEST_F(TalkiePageTest, BothEntriesSayBusyWhileTheMicrophoneIsTakenOrANoteWaitsForReview) {
    loadRoot({480, 800});
    test::TemporaryFolder folder;
    auto entries = std::make_shared<ScriptedEntries>(timers, claimed, guards);
    graph().registerService<TalkieRoomEntries>(entries);
    const auto recording = graph().registerService(std::make_shared<AudioRecordingService>(
        graph(), std::make_shared<IdleRecorder>(), fixedAudioDirectory(folder.file("audio")), timers,
        [] { return std::int64_t{1'700'000'000'000}; }));
    std::shared_ptr<AudioRecordingLease> lease;
    std::shared_ptr<MessagesController> conversation;
    // The entry passes an empty first argument to the message call, so the expected record starts
    // with the separator.
    const std::string busy = "|" + test::englishTexts().talkieBusy().toStdString();

    // Pairs an entry with the test for its own registered room type, so the loop below can treat
    // both kinds alike.
    struct Kind {
        const char* name;
        std::function<QCoro::Task<void>()> open;
        std::function<bool()> registered;
    };
    const Kind kinds[] = {
        {"private", [this] { return showPrivateTalkie(graph(), "Ann", "ann"); },
         [this] { return graph().contains<PrivateTalkieController>(); }},
        {"group", [this] { return showGroupTalkie(graph(), "g1", "Night watch"); },
         [this] { return graph().contains<GroupTalkieController>(); }},
    };
    // A reason to refuse, as a pair of steps. Give has to undo take completely, since the same
    // graph serves the next combination.
    struct Hold {
        const char* name;
        std::function<void()> take;
        std::function<void()> give;
    };
    // A failed ASSERT in these callables leaves only the callable, not the test, so the checks
    // after it still run and may report more failures.
    const Hold holds[] = {
        {"microphone taken",
         [&] {
             // The microphone counts as taken for as long as this lease is held; resetting the
             // pointer gives it back.
             lease = recording->acquireLease();
             ASSERT_TRUE(lease);
         },
         [&] { lease.reset(); }},
        {"voice note under review",
         [&] {
             // The helper registers the conversation controller once and puts a note under review
             // on each call. In the first round no such controller exists yet, so the microphone
             // test is exercised alone; later it stays registered but has nothing under review
             // after the cancel.
             conversation = test::voiceNoteUnderReview(graph(), folder.file("note.m4a"),
                                                       [this](auto task) { run(std::move(task)); });
             ASSERT_TRUE(conversation->isReviewingVoiceMessage());
         },
         [&] { conversation->cancelVoiceMessageRecording(); }},
    };
    // Two kinds and two reasons make four rounds. Each tries the entry while held and again after
    // giving back, so the refusal can only come from the hold.
    for (const Kind& kind : kinds) {
        for (const Hold& hold : holds) {
            SCOPED_TRACE(std::string(kind.name) + ", " + hold.name);
            // Read anew in every round, because each successful second attempt adds a room: the
            // count starts at 0, 1, 2 and 3.
            const std::size_t made = entries->opened.size();
            const int depth = navigator().depth();
            // Cleared before each attempt, so that a message left from an earlier one cannot
            // satisfy the check.
            messages.clear();
            hold.take();
            navigator().startScreen(kind.open, "talkie test");
            settleScreen();
            EXPECT_EQ(navigator().depth(), depth) << "no page was pushed";
            EXPECT_FALSE(kind.registered());
            EXPECT_EQ(entries->opened.size(), made) << "no room was made";
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.back(), busy);

            // From here the same entry must succeed: one page deeper, its room registered, and no
            // message shown.
            hold.give();
            messages.clear();
            navigator().startScreen(kind.open, "talkie test");
            settleScreen();
            EXPECT_EQ(navigator().depth(), depth + 1);
            EXPECT_TRUE(kind.registered());
            EXPECT_TRUE(messages.empty());
            // The page itself leaves (Back would first dismiss the message).
            ASSERT_TRUE(navigator().pop());
            settleScreen();
            // The room has to be gone before the next round, which expects its refused attempt to
            // leave none registered.
            EXPECT_FALSE(kind.registered());
        }
    }
    // The recording service is closed while the temporary folder it was given still exists.
    run(recording->onClose());
}

// Checked before, during and after one room. The first check shows that the answer is not false
// from the start, and the last that disposing the page is enough to free the media.
TEST_F(TalkiePageTest, AnOpenRoomKeepsTheMediaFromBeingIdle) {
    EXPECT_TRUE(appSharingMediaIdle(graph()));
    auto& shown = open();
    EXPECT_FALSE(appSharingMediaIdle(graph())) << "sharing the application waits for the room";
    run(shown.dispose());
    EXPECT_TRUE(appSharingMediaIdle(graph()));
}

TEST_F(TalkiePageTest, TheLabelAreaKeepsItsHeightAtTextScaleTwo) {
    // Set before the page is loaded, so the first measured height already belongs to the doubled
    // text.
    theme().setTextScale(2.0);
    auto& shown = open();
    show({360, 900});
    // Measured with the idle label. The tap below changes the label to the send text, and the
    // button must not grow or shrink under the finger when that happens.
    const auto height = item(QStringLiteral("talkieTalkButton"))->height();
    shown.controls()->pointerPressed();
    shown.controls()->pointerReleased(TalkieControlsController::TalkButton);
    settle();
    ASSERT_EQ(shown.room()->capture().state(), TalkieCaptureState::recording);
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("talkieTalkLabel")), test::englishTexts().sendMessageAction());
    EXPECT_EQ(item(QStringLiteral("talkieTalkButton"))->height(), height);
    // Comparing the two heights alone would also pass for a collapsed button, so a lower bound is
    // checked as well.
    EXPECT_GE(height, 112.0);
}

// Takes four pictures per look: an idle private room, the contact holding the floor, the own
// recording, and a public room without a microphone. The first three use one page in sequence, so
// each step starts from the state before it.
TEST_F(TalkiePageTest, ScreenshotTalkiePage) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        const QString suffix = u'_' + QString::fromLatin1(look.name);
        // Called on the spot so that the texts can be const. A look whose locale cannot be parsed
        // or has no texts is pictured in English instead of ending the whole run.
        const AppLocalizations texts = [&look] {
            try {
                return lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(look.locale)));
            } catch (const std::exception&) {
                return test::englishTexts();
            }
        }();
        // Closes the public page that the look before left open; the last one is closed by the
        // fixture's destructor.
        if (page) run(page->dispose());
        page.reset();
        auto& idle = open(false, true, texts);
        show(look.size);
        saveScreenshot(QStringLiteral("talkie_idle") + suffix);
        floor.observe("peer", TalkieFloorSignal(newToken(), true), "Bea");
        idle.contextChanged();
        settleScreen();
        saveScreenshot(QStringLiteral("talkie_floor") + suffix);
        // The contact's floor runs for eleven seconds, as the 0:11 countdown shows. Letting it run
        // out enables the button again; otherwise the tap below would be refused and no recording
        // would be pictured.
        timers.advance(std::chrono::milliseconds(11'000));
        idle.controls()->pointerPressed();
        idle.controls()->pointerReleased(TalkieControlsController::TalkButton);
        settle();
        settleScreen();
        saveScreenshot(QStringLiteral("talkie_recording") + suffix);
        // The private room closes before the public page takes its place and before open redirects
        // the borrowed part pointers.
        run(page->dispose());
        page.reset();
        open(true, false, texts);
        show(look.size);
        saveScreenshot(QStringLiteral("talkie_public_busy") + suffix);
    }
}

}  // namespace talkie_page
}  // namespace
}  // namespace ulvox

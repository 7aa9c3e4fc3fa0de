// The public room over a scripted public area: which authors are heard and
// which clips never play, the permission that a changed profile, the terms
// or the service withdraw, recording that waits for the public notice while
// listening still plays, and one new post for every recording.
#include "ulvoxen_app/talkie/public_talkie_room.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvoxen_app/history/talkie_scopes.h"
#include "ulvoxen_app/talkie/testing/scripted_public_voice_area.h"

namespace ulvox {
namespace {

using State = TalkieCaptureState;

// Each case scripts `area` first and then calls `open()`, which builds the controller over it and
// puts it on screen. Afterwards the case changes the area or `wanted` and looks at the controller,
// the room, or what the area recorded. The destructor closes a controller the case left open.
class PublicTalkieRoomTest : public test::AsyncTest {
protected:
    ~PublicTalkieRoomTest() override {
        // Closing is a coroutine, so it has to be run here, while the fixture's loop and members
        // still exist. An exception leaving a destructor would end the whole test program, so it
        // is caught.
        if (controller) {
            try {
                run(controller->onClose());
            } catch (const std::exception&) {
            }
        }
    }
    // The lambda reads `wanted` when it is called, so a case can withdraw the wish after opening
    // without building a new controller.
    PublicTalkieController& open() {
        controller = makePublicTalkieController(
            area, [this] { return wanted; }, "Voice message");
        controller->onInit();
        controller->context(true, true);
        return *controller;
    }
    // The cast is unchecked and relies on the public factory making a PublicTalkieRoom. The
    // reference belongs to the present controller, so it has to be fetched again after `open()`
    // replaces that controller.
    PublicTalkieRoom& room() { return static_cast<PublicTalkieRoom&>(controller->room()); }
    // An ASSERT that fails here returns from this helper only. The calling case goes on, and its
    // own count of sends then fails too.
    void recordAndSend() {
        ASSERT_TRUE(run(test::awaitResult(controller->capture().start(false))));
        ASSERT_EQ(controller->capture().state(), State::recording);
        run(test::awaitResult(controller->capture().finish()));
        settle();
    }

    std::shared_ptr<test::ScriptedPublicVoiceArea> area = std::make_shared<test::ScriptedPublicVoiceArea>(timers);
    bool wanted = true;
    std::shared_ptr<PublicTalkieController> controller;
};

TEST_F(PublicTalkieRoomTest, TheRoomIsMadeOfThePublicScopeOfItsProfileAndStartsSilent) {
    auto& opened = open();
    const auto* scope = dynamic_cast<const PublicTalkieScope*>(&opened.scope());
    ASSERT_NE(scope, nullptr);
    EXPECT_FALSE(opened.listeningSwitch()) << "listening is off when the page opens";
    ASSERT_EQ(area->scopes.size(), 1u);
    EXPECT_TRUE(area->scopes[0]->autoplay());
    EXPECT_FALSE(area->scopes[0]->inContext()) << "nothing is fetched while listening is off";
    opened.setListening(true);
    // The same scope goes in and out of context with the switch, and no second one is made for it.
    EXPECT_TRUE(area->scopes[0]->inContext());
    opened.setListening(false);
    EXPECT_FALSE(area->scopes[0]->inContext());
    run(opened.onClose());
    EXPECT_TRUE(area->scopes[0]->closed()) << "the room's scope closes with it";
    // Already closed above, so it is dropped here to keep the destructor from closing it a second
    // time.
    controller.reset();
}

TEST_F(PublicTalkieRoomTest, OnlyUsableAuthorsAreHeardAndFlaggedOrHiddenClipsNeverPlay) {
    area->add("ann-1", "ann", "Ann");
    area->add("bob-1", "bob", "Bob");
    area->add("cat-1", "cat", "Cat");
    area->add("dan-1", "dan", "Dan");
    // Three ways to be refused: bob's clip is flagged, cat's is both hidden and unusable, and
    // dan's is unusable only.
    area->flagged.insert("bob-1");
    area->hidden.push_back("cat-1");
    area->unusable.insert("cat-1");
    area->unusable.insert("dan-1");
    auto& opened = open();
    EXPECT_EQ(room().allowedAuthors(), (std::set<std::string>{"ann"}));
    // dan-1 is not listed although it never plays: it is kept out through its author, who is
    // missing from `allowedAuthors()`. The two sets therefore have to be applied together.
    EXPECT_EQ(room().excludedClips(), (std::set<std::string>{"bob-1", "cat-1"}));
    EXPECT_EQ(room().authorName("ann"), std::optional<std::string>("Ann"));
    EXPECT_EQ(room().authorName("bob"), std::nullopt) << "a flagged author has no name here";

    const auto readOf = [this](const std::string& id) { return run(room().readMessage(id)); };
    const auto message = readOf("ann-1");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->uniqueId, "ann-1");
    EXPECT_EQ(message->fromDeviceId, "ann");
    EXPECT_TRUE(message->ptt);
    for (const char* id : {"bob-1", "cat-1", "dan-1", "unknown"}) EXPECT_FALSE(readOf(id)) << id;

    opened.setListening(true);
    // The refused clips become ready before ann's, while nothing else could account for a play.
    // The single play that follows shows that listening did work all along.
    for (const char* id : {"bob-1", "cat-1", "dan-1"}) area->ready(id);
    settle();
    EXPECT_EQ(area->lastOutput->plays, 0) << "no flagged, hidden or unusable clip plays";
    area->ready("ann-1");
    settle();
    EXPECT_EQ(area->lastOutput->plays, 1);
    // The refused clips were neither claimed nor fetched, so they are dropped before the area is
    // asked for anything. The `readMessage` calls above left no entry in `reads` either.
    EXPECT_EQ(area->claims, std::vector<std::string>{"ann-1"});
    EXPECT_EQ(area->reads, std::vector<std::string>{"ann-1"});
}

TEST_F(PublicTalkieRoomTest, ThePermissionFollowsTheScreenTheProfileTheTermsAndTheService) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // Each change breaks exactly one condition and leaves the others true, so a refusal can be
    // traced to that condition.
    const Case cases[] = {
        {"not wanted", [this] { wanted = false; }},
        {"another profile", [this] { area->device = "someone-else"; }},
        {"terms", [this] { area->terms = false; }},
        {"service unavailable", [this] { area->available = false; }},
        {"voice not permitted", [this] { area->permitted = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A change stays in the area it was made to, so each pass takes a new area and sets
        // `wanted` back before opening.
        area = std::make_shared<test::ScriptedPublicVoiceArea>(timers);
        wanted = true;
        area->add("ann-1", "ann", "Ann");
        if (controller) run(controller->onClose());
        open();
        ASSERT_TRUE(room().permitted());
        // No `changed()` follows, so `permitted()`, `send` and `claimPlayback` have to look at the
        // present state when they are called and cannot wait for a notification.
        c.change();
        EXPECT_FALSE(room().permitted());
        // The caller's own check answers true here, which leaves the lost permission as the reason
        // for the refusal.
        EXPECT_FALSE(run(room().send(test::talkieClip(), [] { return true; })));
        EXPECT_TRUE(area->sends.empty()) << "nothing is sent";
        EXPECT_FALSE(run(room().claimPlayback("ann-1")));
        EXPECT_TRUE(area->claims.empty()) << "nothing is claimed";
    }
}

TEST_F(PublicTalkieRoomTest, ANewProfileStopsTheOpenRoomUntilItOpensAgain) {
    area->add("ann-1", "ann", "Ann");
    auto& opened = open();
    opened.setListening(true);
    ASSERT_TRUE(opened.canRecord());
    area->device = "second-profile";
    area->changed();
    settle();
    EXPECT_FALSE(opened.canRecord());
    EXPECT_FALSE(opened.mayHear());
    // The clip becomes ready only after the profile changed. Listening is still switched on, so it
    // is the changed profile that keeps it silent.
    area->ready("ann-1");
    settle();
    EXPECT_EQ(area->lastOutput->plays, 0);
    run(opened.onClose());
    // This replaces the controller that `opened` refers to, so from here on only `room()` and
    // `controller` may be used.
    open();
    EXPECT_EQ(room().deviceId(), "second-profile") << "a room opened again takes the present profile";
    EXPECT_TRUE(room().permitted());
}

TEST_F(PublicTalkieRoomTest, BeforeTheNoticeNothingRecordsWhileListeningStillPlays) {
    area->canPublish = false;
    area->add("ann-1", "ann", "Ann");
    auto& opened = open();
    opened.setListening(true);
    EXPECT_FALSE(opened.canRecord());
    EXPECT_FALSE(opened.capture().canStart());
    (void)run(test::awaitResult(opened.capture().start(false)));
    // The result of the start is ignored above. What counts is the state and that the input was
    // not started even once.
    EXPECT_NE(opened.capture().state(), State::recording);
    EXPECT_EQ(area->lastInput->starts, 0) << "the microphone is not opened";
    area->ready("ann-1");
    settle();
    EXPECT_EQ(area->lastOutput->plays, 1) << "incoming clips still play";

    area->canPublish = true;
    area->changed();
    settle();
    EXPECT_TRUE(opened.canRecord()) << "the acknowledgement opens recording";
}

TEST_F(PublicTalkieRoomTest, EveryRecordingBecomesOneNewPostWithThePostText) {
    open();
    recordAndSend();
    // Both recordings go through the same open controller, so a key made once per room would show
    // up as a repeated key.
    recordAndSend();
    ASSERT_EQ(area->sends.size(), 2u);
    EXPECT_NE(area->sends[0].key, area->sends[1].key) << "each recording under a key of its own";
    for (const auto& sent : area->sends) {
        EXPECT_EQ(sent.text, "Voice message");
        EXPECT_TRUE(sent.current);
    }
    EXPECT_EQ(controller->capture().sentCount(), 2u);
}

}  // namespace
}  // namespace ulvox

/*
 * Exercises the voice preview controller without a page: a start loads the stored note, then plays
 * it if a player is available or saves it if not. The controller has to be initialised, told its
 * context and only then started. start() returns a shared result that stays pending while the note
 * plays or is being saved, so a test can keep it, settle, look at the state in between, and then
 * stop the playback or release the save. Erasing history and losing the owner end playback from
 * outside.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_voice_preview_controller.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/screens/bitchat/tests/bitchat_voice_preview_test_ports.h"

namespace ulvox {
namespace {

// Builds a new token on each call, over a check that always answers true, so no start here fails
// because its token went stale.
PreviewToken previewToken() { return std::make_shared<SocialProfileAction>([] { return true; }); }

// Turns a stored error into its message for comparison and gives an empty string when there is
// none. Only types derived from std::exception are caught; anything else would leave this function
// as a throw.
std::string previewErrorText(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

class BitchatVoicePreviewTest : public test::AsyncTest {
protected:
    void TearDown() override {
        // Tests that build their own controllers never call open(), so this pointer can be null.
        if (controller) test::runTask(controller->onClose());
        AsyncTest::TearDown();
    }
    // The order matters to the tests: init first, then the context with the page both visible and
    // held, and only then may a test call start().
    BitchatVoicePreviewController& open() {
        controller = ports.make();
        controller->onInit();
        controller->context(true, true);
        return *controller;
    }
    // Takes the shared result by value, so a test can hand over its const copy and still ask that
    // copy whether it has finished.
    void await(SharedResult<void> job) { test::runTask(test::awaitResult(std::move(job))); }

    // Declared before controller and so destroyed after it: the opener inside the controller keeps
    // a raw pointer to these ports.
    test::FakePreviewPorts ports;
    std::shared_ptr<BitchatVoicePreviewController> controller;
};

TEST_F(BitchatVoicePreviewTest, TheOpenerTheGuardsAndTheOutputAreRequired) {
    struct Case {
        const char* name;
        std::function<void(std::shared_ptr<BitchatVoicePreviewOpener>&, BitchatVoicePreviewSettings&)> change;
    };
    const std::vector<Case> cases{
        {"no opener", [](auto& opener, auto&) { opener.reset(); }},
        {"no guards", [](auto&, auto& settings) { settings.guards.reset(); }},
        {"no output", [](auto&, auto& settings) { settings.output.reset(); }},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        std::shared_ptr<BitchatVoicePreviewOpener> opener = ports.opener();
        BitchatVoicePreviewSettings settings = ports.settings();
        // Takes one port away from an otherwise complete set, so the error can be blamed on that
        // port. The reset clears the local copies and leaves the fixture's ports whole.
        entry.change(opener, settings);
        test::expectError<ArgumentError>([&] { BitchatVoicePreviewController preview(opener, settings); },
                                         "Voice preview ports required");
    }
}

// Play, stop and save: what one start ends in.
TEST_F(BitchatVoicePreviewTest, PlayStopAndSave) {
    struct Case {
        const char* name;
        bool player;
        bool saveAnswer;
        int plays;
        int saves;
        bool saved;
    };
    const std::vector<Case> cases{
        {"played and stopped", true, true, 1, 0, false},
        {"saved", false, true, 0, 1, true},
        {"save refused", false, false, 0, 1, false},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        test::FakePreviewPorts fresh;
        fresh.output->isAvailable = entry.player;
        fresh.saveAnswer = entry.saveAnswer;
        auto preview = fresh.make();
        preview->onInit();
        preview->context(true, true);
        EXPECT_EQ(preview->embedded(), entry.player);
        // With a player this stays pending for as long as the note plays; without one it ends with
        // the save's answer.
        const SharedResult<void> starting = preview->start(previewToken());
        settle();
        if (entry.player) {
            ASSERT_TRUE(fresh.output->isPlaying());
            EXPECT_FALSE(preview->canStart());
            fresh.output->sound();
            settle();
            EXPECT_TRUE(preview->playing());
            EXPECT_FALSE(starting.isFinished());
            // The fake player never ends by itself, so without this cancel the await below would
            // not return.
            await(preview->cancel());
        }
        await(starting);
        EXPECT_EQ(fresh.output->plays, entry.plays);
        EXPECT_EQ(fresh.saves, entry.saves);
        EXPECT_EQ(preview->saved(), entry.saved);
        // Holds for the refused save too: a save that answers false leaves saved() false but is
        // not an error.
        EXPECT_EQ(preview->error(), nullptr);
        EXPECT_TRUE(preview->duration().has_value());
        EXPECT_TRUE(preview->canStart());
        // The controller must be closed inside the loop, while the ports it points to are still in
        // scope.
        test::runTask(preview->onClose());
        EXPECT_EQ(fresh.output->closes, 1);
    }
}

TEST_F(BitchatVoicePreviewTest, TheFirstStartFixesWhetherThePlayerIsUsed) {
    open();
    const SharedResult<void> first = controller->start(previewToken());
    settle();
    await(controller->cancel());
    await(first);
    // The player goes away between two starts. The controller keeps the choice made by the first,
    // so the second start fails instead of quietly turning into a save, and saves stays 0.
    ports.output->isAvailable = false;
    EXPECT_TRUE(controller->embedded());
    await(controller->start(previewToken()));
    EXPECT_EQ(previewErrorText(controller->error()), kVoiceOutputRequiresRetry);
    EXPECT_EQ(ports.saves, 0);
}

TEST_F(BitchatVoicePreviewTest, OnPlayingIsToldOncePerStart) {
    open();
    for (int round = 1; round <= 2; ++round) {
        const SharedResult<void> starting = controller->start(previewToken());
        settle();
        // One sound() calls back twice, yet the reports go 1, then 2. Passing every call on would
        // give 2, then 4.
        ports.output->sound();
        settle();
        EXPECT_EQ(ports.playingReports, round);
        await(controller->cancel());
        await(starting);
    }
}

TEST_F(BitchatVoicePreviewTest, AnErasureOfAllHistoryStopsPlaybackBeforeItRuns) {
    open();
    const SharedResult<void> starting = controller->start(previewToken());
    settle();
    ASSERT_TRUE(ports.output->isPlaying());
    // Both flags start as true so that the checks fail if the erasure's body never runs.
    bool playingWhileErased = true;
    bool activeWhileErased = true;
    auto erasing = SharedResult<void>::fromTask(ports.guards->run(MessageHistoryScope::allHistory(), [&]() -> QCoro::Task<void> {
        // Read inside the erasure itself: by then the player must have stopped and the pending
        // start must have finished. Afterwards the controller is active again without an error.
        playingWhileErased = ports.output->isPlaying() || !starting.isFinished();
        activeWhileErased = controller->active();
        co_return;
    }));
    await(erasing);
    EXPECT_FALSE(playingWhileErased);
    EXPECT_FALSE(activeWhileErased);
    EXPECT_TRUE(controller->active());
    EXPECT_EQ(controller->error(), nullptr);
}

TEST_F(BitchatVoicePreviewTest, AnErasureOfOneConversationLeavesPlaybackToTheOwner) {
    open();
    const SharedResult<void> starting = controller->start(previewToken());
    settle();
    await(SharedResult<void>::fromTask(ports.guards->run(MessageHistoryScope::privateConversation("a", "b"),
                                                         []() -> QCoro::Task<void> { co_return; })));
    EXPECT_TRUE(ports.output->isPlaying());
    // The narrower erasure left the player running. Playback ends once refresh() makes the
    // controller ask the owner check again, so the await needs no cancel.
    ports.ownerCurrent = false;
    controller->refresh();
    await(starting);
    EXPECT_FALSE(ports.output->isPlaying());
    EXPECT_FALSE(controller->active());
}

TEST_F(BitchatVoicePreviewTest, ANoteNoLongerStoredFails) {
    ports.stored.reset();
    open();
    await(controller->start(previewToken()));
    EXPECT_EQ(previewErrorText(controller->error()), kVoiceUnavailable);
}

TEST_F(BitchatVoicePreviewTest, AHiddenButHeldPageKeepsItsSave) {
    ports.output->isAvailable = false;
    // An uncompleted gate keeps the save pending, which gives the test time to hide the page in
    // the middle of it.
    ports.saveGate = SharedResult<void>();
    open();
    const SharedResult<void> starting = controller->start(previewToken());
    settle();
    ASSERT_TRUE(controller->saving());
    // The platform's save dialog over the page.
    controller->context(false, true);
    ports.saveGate->complete();
    await(starting);
    EXPECT_TRUE(controller->saved());
}

}  // namespace
}  // namespace ulvox

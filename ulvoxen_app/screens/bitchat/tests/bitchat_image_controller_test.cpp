/*
 * Drives the photo controller through reveal, send, save and display reports against a fake
 * opener, and checks which state survives each interruption. A test arranges the opener first,
 * then initialises the controller and gives it a context before asking for work. Gates in the
 * opener hold an operation at a chosen point, so a test can start it, let it settle, change
 * visibility or begin an erasure, and only then complete the gate. Results are read from the
 * controller's state, since a failed operation is stored in failure() for these tests to inspect.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_image_controller.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/screens/bitchat/tests/bitchat_image_test_opener.h"

namespace ulvox {
namespace {

using test::FakeImageOpener;
using test::runTask;

// Its check always answers true, so no test here is refused because of the gesture. Each call
// makes a new token.
BitchatImageToken imageGestureToken() { return std::make_shared<SocialProfileAction>([] { return true; }); }

// Gives an empty string for no failure, so one comparison covers success and the expected error
// alike. An exception not derived from std::exception would escape from here.
std::string imageFailureText(const std::exception_ptr& failure) {
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    }
}

class BitchatImageControllerTest : public test::AsyncTest {
protected:
    void TearDown() override {
        // Controllers are closed before the base class tears down, and while the opener they were
        // built from still exists, because members are destroyed only after TearDown.
        for (const auto& controller : opened) {
            auto closing = controller->onClose();
            runTask(std::move(closing));
        }
        AsyncTest::TearDown();
    }

    // Brings a controller into its working state and keeps it for closing in TearDown. A
    // controller that skips this helper has to be closed by its test.
    std::shared_ptr<BitchatImageController> open(std::shared_ptr<BitchatImageController> controller) {
        controller->onInit();
        controller->context(true, true);
        opened.push_back(controller);
        return controller;
    }

    FakeImageOpener opener;
    std::vector<std::shared_ptr<BitchatImageController>> opened;
};

TEST_F(BitchatImageControllerTest, OnlyOneWholeFormIsAccepted) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // Starts from complete settings and lets the case spoil one part, so a refusal can only come
    // from that part. The settings are built when the case runs, not when the table is made.
    const auto sendingWith = [this](std::function<void(BitchatImageSending&)> change) {
        return [this, change] {
            BitchatImageSending settings = opener.sendingSettings();
            change(settings);
            BitchatImageController refused(opener.sender(), opener.guards, std::move(settings));
        };
    };
    // The null openers are written as typed shared pointers because a bare nullptr would not say
    // whether the viewing or the sending form is meant.
    const std::vector<Case> cases{
        {"no viewing opener",
         [this] { BitchatImageController refused(std::shared_ptr<BitchatImageViewingOpener>(), opener.guards); }},
        {"no sending opener",
         [this] {
             BitchatImageController refused(std::shared_ptr<BitchatImageSendingOpener>(), opener.guards,
                                            opener.sendingSettings());
         }},
        {"viewing without guards", [this] { BitchatImageController refused(opener.viewer(), nullptr); }},
        {"sending without guards",
         [this] { BitchatImageController refused(opener.sender(), nullptr, opener.sendingSettings()); }},
        {"sending without a preparer", sendingWith([](BitchatImageSending& s) { s.preparer = nullptr; })},
        {"sending without a file name", sendingWith([](BitchatImageSending& s) { s.fileName.clear(); })},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        test::expectError<ArgumentError>(entry.make, kBitchatImagePurposeRequired);
    }
    // The counterpart to the table: both complete forms must construct, otherwise a constructor
    // that always throws would pass.
    EXPECT_NO_THROW(opener.viewing());
    EXPECT_NO_THROW(opener.sending());
}

// What one reveal and send of a picked photo ends in.
TEST_F(BitchatImageControllerTest, SendingOutcomes) {
    struct Case {
        const char* name;
        std::function<void(FakeImageOpener&)> arrange;
        // Whether a photo is still on show at the end, after the send if there was one. It is
        // therefore false for a successful send as well as for a refused photo.
        bool shown;
        std::string failure;
        BitchatImageFailureKind kind;
        bool sent;
    };
    // The 449 pixel picture is only 200 high, so its width alone is enough to refuse it. 524,289
    // bytes is 512 * 1024 + 1.
    const std::vector<Case> cases{
        {"pick cancelled", [](FakeImageOpener& o) { o.picks = false; }, false, "", BitchatImageFailureKind::other,
         false},
        {"not a JPEG", [](FakeImageOpener& o) { o.prepared = test::bitchatPicture(QSize(300, 300), "PNG"); }, false,
         "ImagePreparationException", BitchatImageFailureKind::other, false},
        {"449 pixels wide", [](FakeImageOpener& o) { o.prepared = test::bitchatPicture(QSize(449, 200)); },
         false, "ImagePreparationException", BitchatImageFailureKind::other, false},
        {"524,289 bytes", [](FakeImageOpener& o) { o.prepared = test::paddedBitchatJpeg(524'289); }, false,
         "ImagePreparationException", BitchatImageFailureKind::other, false},
        {"over the link's budget", [](FakeImageOpener& o) { o.frameBytes = 64; }, false, "BitchatImageTooLarge",
         BitchatImageFailureKind::tooLarge, false},
        {"not admitted", [](FakeImageOpener& o) { o.admitAnswer = false; }, true, kBitchatImageNotAdmitted,
         BitchatImageFailureKind::other, false},
        {"sent", [](FakeImageOpener&) {}, false, "", BitchatImageFailureKind::other, true},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // A new opener for each case keeps the arrangement and the admit count from carrying over;
        // the count must be exactly 1 after a send.
        FakeImageOpener fresh;
        entry.arrange(fresh);
        auto controller = fresh.sending();
        controller->onInit();
        controller->context(true, true);
        ASSERT_TRUE(controller->canReveal());
        runTask(test::awaitResult(controller->reveal(imageGestureToken())));
        // Only the last two cases get this far; in the others the reveal leaves no photo to send.
        if (controller->clip() != nullptr) {
            EXPECT_TRUE(controller->canSend());
            runTask(test::awaitResult(controller->send(imageGestureToken())));
            EXPECT_EQ(fresh.admits, 1);
        }
        EXPECT_EQ(controller->clip() != nullptr, entry.shown);
        EXPECT_EQ(imageFailureText(controller->failure()), entry.failure);
        // The kind is compared only when something failed, so its value in the cancelled and sent
        // rows has no effect.
        if (controller->failure()) EXPECT_EQ(bitchatImageFailureKind(controller->failure()), entry.kind);
        EXPECT_EQ(controller->sent(), entry.sent);
        // A refused photo leaves the choice open; a refused send the photo.
        EXPECT_EQ(controller->canReveal(), !entry.shown && !entry.sent);
        // A cancelled pick ends with reveal allowed and send not, a send that was not admitted the
        // other way round, and a completed send with neither.
        EXPECT_EQ(controller->canSend(), entry.shown);
        // Closed by hand, since this controller did not go through open() and TearDown does not
        // know it.
        runTask(controller->onClose());
    }
}

TEST_F(BitchatImageControllerTest, TheBackgroundMidPreparationDropsThePhoto) {
    opener.prepareGate = SharedResult<void>();
    auto controller = open(opener.sending());
    auto revealing = controller->reveal(imageGestureToken());
    // Lets the reveal run up to the gate, so the loss of visibility really falls in the middle of
    // the preparation.
    settle();
    EXPECT_TRUE(controller->revealing());
    controller->context(false, true);
    opener.prepareGate->complete();
    runTask(test::awaitResult(revealing));
    // Dropping the photo this way is not reported as an error.
    EXPECT_EQ(controller->failure(), nullptr);
    // Visibility returns before the photo is checked, so a null clip means it was discarded and
    // not just withheld while hidden.
    controller->context(true, true);
    EXPECT_EQ(controller->clip(), nullptr);
    EXPECT_TRUE(controller->canReveal());
}

TEST_F(BitchatImageControllerTest, AShownPhotoGoesWithVisibilityAndTheFileDialogKeepsWorkAlive) {
    auto controller = open(opener.viewing());
    runTask(test::awaitResult(controller->reveal(imageGestureToken())));
    ASSERT_NE(controller->clip(), nullptr);
    controller->context(false, true);
    EXPECT_EQ(controller->clip(), nullptr);
    // Coming back does not restore the photo; it takes a new reveal.
    controller->context(true, true);
    EXPECT_EQ(controller->clip(), nullptr);
    EXPECT_TRUE(controller->canReveal());

    // Covered but present: a save in flight still lands.
    runTask(test::awaitResult(controller->reveal(imageGestureToken())));
    opener.saveGate = SharedResult<void>();
    auto saving = controller->save(imageGestureToken());
    settle();
    // The photo goes at this point, but the save already started is not cancelled, unlike the
    // preparation in the previous test.
    controller->context(false, true);
    controller->context(true, true);
    opener.saveGate->complete();
    runTask(test::awaitResult(saving));
    EXPECT_TRUE(controller->saved());
}

TEST_F(BitchatImageControllerTest, AViewedPhotoNoLongerStoredFails) {
    // Nothing is stored any more, so the reveal ends in a failure while the choice to reveal stays
    // open.
    opener.stored.reset();
    auto controller = open(opener.viewing());
    runTask(test::awaitResult(controller->reveal(imageGestureToken())));
    EXPECT_EQ(imageFailureText(controller->failure()), kBitchatImageUnavailable);
    EXPECT_TRUE(controller->canReveal());
}

TEST_F(BitchatImageControllerTest, AnErasureOfAllHistoryWaitsForTheSaveAndBlocksNewWork) {
    auto controller = open(opener.viewing());
    runTask(test::awaitResult(controller->reveal(imageGestureToken())));
    opener.saveGate = SharedResult<void>();
    auto saving = controller->save(imageGestureToken());
    settle();
    ASSERT_TRUE(controller->saving());
    bool erased = false;
    // The erasure starts at once, but its body sets the flag only when the guards let it run,
    // which makes the waiting visible.
    auto erasing = SharedResult<void>::fromTask(
        opener.guards->run(MessageHistoryScope::allHistory(), [&erased]() -> QCoro::Task<void> {
            erased = true;
            co_return;
        }));
    settle();
    EXPECT_FALSE(erased);
    EXPECT_FALSE(controller->active());
    EXPECT_FALSE(controller->canReveal());
    EXPECT_FALSE(controller->canSave());
    // Nothing starts meanwhile.
    runTask(test::awaitResult(controller->reveal(imageGestureToken())));
    EXPECT_EQ(controller->clip(), nullptr);
    // The save has to finish first: awaiting the erasure before completing this gate would never
    // return.
    opener.saveGate->complete();
    runTask(test::awaitResult(saving));
    runTask(test::awaitResult(erasing));
    EXPECT_TRUE(erased);
    // The retired save counts for nothing.
    EXPECT_FALSE(controller->saved());
    EXPECT_TRUE(controller->active());
    EXPECT_TRUE(controller->canReveal());
}

TEST_F(BitchatImageControllerTest, AnErasureOfOneConversationLeavesThePhoto) {
    auto controller = open(opener.viewing());
    runTask(test::awaitResult(controller->reveal(imageGestureToken())));
    // The same guards with a narrower scope. Unlike an erasure of all history, it does not retire
    // the controller's photo.
    runTask(opener.guards->run(MessageHistoryScope::privateConversation("a", "b"),
                               []() -> QCoro::Task<void> { co_return; }));
    EXPECT_NE(controller->clip(), nullptr);
}

TEST_F(BitchatImageControllerTest, DisplayReportsNeverOverlapForOnePhoto) {
    opener.displayGate = SharedResult<void>();
    auto controller = open(opener.viewing());
    runTask(test::awaitResult(controller->reveal(imageGestureToken())));
    bool visible = false;
    // The callback captures the flag by reference, so the same photo can be reported as hidden now
    // and as visible further down.
    runTask(test::awaitResult(controller->displayed([&visible] { return visible; })));
    EXPECT_EQ(opener.displayedReports, 0);
    visible = true;
    auto first = controller->displayed([&visible] { return visible; });
    auto second = controller->displayed([&visible] { return visible; });
    settle();
    // The second call ends immediately while the first still waits at the gate. It is dropped, not
    // queued, so the count remains 1 after the gate opens.
    EXPECT_TRUE(second.isFinished());
    EXPECT_EQ(opener.displayedReports, 1);
    opener.displayGate->complete();
    runTask(test::awaitResult(first));
    EXPECT_EQ(opener.displayedReports, 1);
}

TEST_F(BitchatImageControllerTest, AFailedDisplayReportIsShownWhileThePhotoIs) {
    opener.displayFails = true;
    auto controller = open(opener.viewing());
    runTask(test::awaitResult(controller->reveal(imageGestureToken())));
    runTask(test::awaitResult(controller->displayed([] { return true; })));
    EXPECT_EQ(imageFailureText(controller->failure()), "report failed");
    // A later report may run again.
    runTask(test::awaitResult(controller->displayed([] { return true; })));
    // The failed report counts as one of the two, and it must not leave the controller believing
    // that a report is still running.
    EXPECT_EQ(opener.displayedReports, 2);
}

TEST_F(BitchatImageControllerTest, TheOwnerEndingHidesEverything) {
    auto controller = open(opener.viewing());
    runTask(test::awaitResult(controller->reveal(imageGestureToken())));
    opener.ownerCurrent = false;
    // The controller is told to look again after each change of the owner's state; the test does
    // not expect it to notice by itself.
    controller->refresh();
    EXPECT_FALSE(controller->active());
    EXPECT_EQ(controller->clip(), nullptr);
    opener.ownerCurrent = true;
    controller->refresh();
    // The owner's token stays retired.
    EXPECT_FALSE(controller->active());
}

TEST_F(BitchatImageControllerTest, APeersHugePhotoIsRefused) {
    // A PNG header claiming 5000 x 5000 pixels.
    Bytes png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
              0,    0,   0x13, 0x88, 0, 0, 0x13, 0x88, 8, 6, 0, 0, 0, 0, 0, 0, 0};
    // The array ends with the header and holds no picture data, so the refusal has to come from
    // the claimed 25,000,000 pixels and not from decoding them.
    opener.stored = png;
    auto controller = open(opener.viewing());
    runTask(test::awaitResult(controller->reveal(imageGestureToken())));
    EXPECT_EQ(controller->clip(), nullptr);
    EXPECT_EQ(imageFailureText(controller->failure()), kBitchatImageTooLargeToShow);
}

}  // namespace
}  // namespace ulvox

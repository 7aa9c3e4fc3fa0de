// The gathering join screen on its ports: which invitation texts can be
// joined (a table), a code read from a PNG that qrencode drew fills the
// field without joining, a picture without a code, a join that succeeds,
// fails or fails to close, leaving while waiting, and the page with its
// top bar at a large text scale.
#include "ulvoxen_app/screens/groups/gathering_join_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QQuickItem>
#include <QTemporaryDir>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/utils/qr/portable_qr.h"

namespace ulvox {
namespace {

// Both ids are 24 characters long, the length of the token in codeOf; the second breaks off in its
// fifth repeat to reach it.
const std::string kPicnic = "PicnicPicnicPicnicPicnic";
const std::string kOther = "OtherOtherOtherOtherOthe";

// The seeds are fixed, so the host's keys are the same in each run. Both statics are built on the
// first call and live until the program ends, which keeps the returned reference valid.
const InvitationKeys& hostKeys() {
    static const MeshIdentity rotating = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x41), Bytes(32, 0x42));
    static const InvitationKeys keys = InvitationKeys::fromIdentity(rotating.publicKeys());
    return keys;
}

// Just the group and the open flag vary. The token and the host's keys are the same for each code,
// so a different outcome between two cases cannot come from them.
QString codeOf(const std::string& group, bool open) {
    return QString::fromStdString(GatheringQr(group, "TokenTokenTokenTokenTok_", open, hostKeys()).encode());
}

// Counts the joins whose wait has ended, whatever its outcome.
struct EndCount {
    // Points into the JoinWorld, which must therefore outlive the coroutine that holds this
    // counter.
    int* ended;
    ~EndCount() { ++*ended; }
};

// The result is taken by value, so the coroutine's frame keeps its own handle while it waits, even
// if the world's field is assigned a new result.
QCoro::Task<std::string> joinedAfter(SharedResult<std::string> joined, int* ended) {
    // A named local declared before the wait: its destructor runs when the coroutine returns, when
    // the awaited join throws and when the waiting frame is destroyed. An unnamed temporary would
    // be gone at the end of this statement and count too early.
    const EndCount counting{ended};
    co_return co_await joined;
}

// The outside of the join screen, held in plain fields. The port lambdas capture its address, so a
// world must stay where it is and outlive the controllers built on its ports.
struct JoinWorld {
    bool restricted = false;
    // Read by the checks that capture hands out; setting it to false plays a screen that was left
    // or covered.
    bool current = true;
    // What the next join does: throws at once, or waits for `joined`.
    bool refuses = false;
    // The test settles this after join() has handed a handle to the controller, which is how it
    // decides when and how the waiting ends.
    SharedResult<std::string> joined;
    // Completed from the start, so closing succeeds without a wait unless a test puts a failed
    // result here before the close.
    SharedResult<void> closing = SharedResult<void>::completed();
    std::vector<std::string> joinedCodes;
    int closes = 0;
    int joinsEnded = 0;
    int haptics = 0;
    // A list and not a flag, so finishing twice would show as two entries.
    std::vector<std::string> finished;
    // The file dialog answers once this completes.
    SharedResult<void> picking = SharedResult<void>::completed();
    // What the dialog answers; empty stands for a cancelled pick.
    std::optional<QString> picked;
    // Keeps the jobs handed to the controller, so that finishScan can wait for the same ones and a
    // test can count how many reads were started.
    std::vector<std::shared_ptr<QrDecodeJob>> scans;

    // The lambdas read the world's fields when they are called, not when the ports are made, so a
    // test may change a field after it has built the controller.
    GatheringJoinPorts ports() {
        GatheringJoinPorts p;
        p.restricted = [this] { return restricted; };
        p.capture = [this](bool) {
            // The flag is shared by copies of one check and latches: once the check has run while
            // `current` was false, it keeps answering false even if `current` turns true again. A
            // new capture starts with a fresh flag.
            auto failed = std::make_shared<bool>(false);
            return GatheringJoinPorts::Check([this, failed] {
                if (!current) *failed = true;
                return !*failed;
            });
        };
        p.join = [this](GatheringQr code, GatheringJoinPorts::Check) {
            // Thrown before anything is recorded, so a refused join leaves joinedCodes empty and
            // has no attempt to close.
            if (refuses) throw GroupAdmissionCancelled();
            joinedCodes.push_back(code.encode());
            GatheringJoinAttempt attempt;
            // The handle is copied when the join starts, but the wait and its EndCount begin when
            // the controller calls this.
            attempt.joined = [this, result = joined] { return joinedAfter(result, &joinsEnded); };
            // As the exchange's close does: a join still waiting ends with it.
            attempt.close = [this] {
                // Counted before the outcome is known, so a close that then fails still counts as
                // one.
                ++closes;
                // The result may already hold the group here, as after a successful join, and
                // LeavingWhileWaitingClosesTheParticipation completes it after this call, so both
                // orders of completing and failing occur.
                joined.fail(std::make_exception_ptr(GroupAdmissionCancelled()));
                return closing;
            };
            return attempt;
        };
        // The captured pointer lives in the lambda object and not in the coroutine's frame, so the
        // ports must outlive a pick that still waits. `picked` is read after the wait; a test that
        // wants the dialog to stay open must replace `picking` before it presses the button.
        p.pick = [this](GatheringPictureSource) -> QCoro::Task<std::optional<QString>> {
            co_await picking;
            // A copy: QCoro's co_return moves out of a non-const lvalue.
            co_return std::optional<QString>(picked);
        };
        // Decodes the file for real. The same job goes to the controller and to `scans`.
        p.scan = [this](QString path) {
            auto job = scanQrImage(std::move(path));
            scans.push_back(job);
            return job;
        };
        // No camera is switched on here; the page test expects the gallery button without the
        // camera's.
        p.gallery = true;
        p.selectionClick = [this] { ++haptics; };
        p.finish = [this](std::string id) { finished.push_back(id); };
        return p;
    }
};

class GatheringJoinTest : public test::ScreenFixture {
protected:
    // Pages bind their controllers until the fixture drops the window, so
    // both outlive the test's body.
    std::vector<std::unique_ptr<JoinWorld>> worlds;
    // Declared after `worlds`, so the controllers are destroyed first: one that still waits closes
    // its join on the way out and reaches into its world.
    std::vector<std::unique_ptr<GatheringJoinController>> screens;
    QTemporaryDir folder;
    int pictures = 0;

    // The vector holds pointers, so a returned reference stays valid when later worlds make the
    // vector grow.
    JoinWorld& makeWorld() { return *worlds.emplace_back(std::make_unique<JoinWorld>()); }
    // Without a group the screen takes a code of whichever group; with one, codes of other groups
    // are turned down.
    GatheringJoinController& makeScreen(JoinWorld& world, std::optional<std::string> group = std::nullopt) {
        return *screens.emplace_back(
            std::make_unique<GatheringJoinController>(std::move(group), world.ports(), test::englishTexts()));
    }
    void loadScreen(GatheringJoinController& screen, QSize size = {480, 800}) {
        load(moduleUrl("Groups", "GatheringJoinPage.qml"), size,
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(&screen)}});
    }

    // A QR picture of the text drawn by Debian's qrencode.
    QString picture(const QString& text) {
        const QString path = folder.filePath(QStringLiteral("code-%1.png").arg(++pictures));
        QProcess qrencode;
        // The arguments go to the program as a list, without a shell, so characters such as & in a
        // code need no quoting. The picture has modules of 6 pixels and error correction level M.
        qrencode.start(QStringLiteral("qrencode"), {QStringLiteral("-o"), path, QStringLiteral("-s"), QStringLiteral("6"),
                                                   QStringLiteral("-l"), QStringLiteral("M"), text});
        // Also false when the program cannot be started. EXPECT is used because ASSERT needs a
        // function that returns void.
        EXPECT_TRUE(qrencode.waitForFinished(30'000)) << "qrencode (Debian's qrencode) is needed";
        EXPECT_EQ(qrencode.exitCode(), 0);
        return path;
    }

    // The scan runs on a worker: turns the loop until the screen is idle.
    void finishScan(JoinWorld& world, GatheringJoinController& screen) {
        // The picked path arrives on a later turn; then the scan's worker reads it.
        for (int turn = 0; turn < 200 && world.scans.empty() && screen.busy(); ++turn) {
            settle();
            QEventLoop loop;
            loop.processEvents(QEventLoop::AllEvents, 20);
        }
        // The outcome itself is dropped: whether the picture held a code is judged by the screen's
        // input and notice.
        for (const auto& job : world.scans) (void)run(test::captureOutcome(test::awaitResult(job->result())));
        // A finished job does not mean that the controller has taken its answer in, which needs
        // further turns of the loop.
        for (int turn = 0; turn < 200 && screen.busy(); ++turn) {
            settle();
            QEventLoop loop;
            loop.processEvents(QEventLoop::WaitForMoreEvents, 20);
        }
        // The loops above stop after 200 turns, so a screen that stays busy fails here instead of
        // hanging the test.
        EXPECT_FALSE(screen.busy());
    }
};

TEST_F(GatheringJoinTest, OnlyACanonicalCodeOfTheScreensGroupCanBeJoined) {
    struct Case {
        const char* name;
        std::optional<std::string> group;
        QString input;
        bool restricted;
        bool enabled;
    };
    const QString closed = codeOf(kPicnic, false);
    const QString open = codeOf(kPicnic, true);
    // Restriction bars open codes but leaves closed ones joinable. Blanks around a code are
    // forgiven, while a valid code with something appended to it is not.
    const std::vector<Case> cases = {
        {"a closed code", std::nullopt, closed, false, true},
        {"surrounded by blanks", std::nullopt, QStringLiteral("  ") + closed + QStringLiteral("\n"), false, true},
        {"an open code", std::nullopt, open, false, true},
        {"the screen's own group", kPicnic, closed, false, true},
        {"another group's code", kOther, closed, false, false},
        {"an open code while restricted", std::nullopt, open, true, false},
        {"a closed code while restricted", std::nullopt, closed, true, true},
        {"not canonical", std::nullopt, closed + QStringLiteral("&x=1"), false, false},
        {"an app invitation", std::nullopt, QStringLiteral("ulvox://invite/v1/abc"), false, false},
        {"empty", std::nullopt, QString(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JoinWorld world;
        world.restricted = c.restricted;
        {
            // The inner scope destroys the screen while its world is still alive, so the effects
            // of leaving can be checked after it.
            GatheringJoinController screen(c.group, world.ports(), test::englishTexts());
            screen.setInput(c.input);
            EXPECT_EQ(screen.joinEnabled(), c.enabled);
            EXPECT_EQ(screen.restricted(), c.restricted);
            screen.join();
            // join() is called for disabled cases too, so the controller itself has to refuse and
            // cannot lean on a disabled button.
            EXPECT_EQ(world.joinedCodes.size(), c.enabled ? 1U : 0U);
            // Nothing completes `joined` in this scope, so an accepted join is still waiting here.
            EXPECT_EQ(screen.busy(), c.enabled);
            // False in both kinds of case: either the code was refused, or a join is already under
            // way.
            EXPECT_FALSE(screen.joinEnabled());
        }
        // Leaving the screen closed the join it started, which ends it.
        settle();
        // For an enabled case the destructor's close fails `joined`, joinedAfter resumes with that
        // error and EndCount adds 1. For a refused one no wait began, so the count stays 0.
        EXPECT_EQ(world.joinsEnded, c.enabled ? 1 : 0);
    }
}

TEST_F(GatheringJoinTest, AJoinClosesItsParticipationAndEndsTheScreenWithTheGroup) {
    JoinWorld world;
    GatheringJoinController screen(std::nullopt, world.ports(), test::englishTexts());
    screen.setInput(codeOf(kPicnic, true));
    screen.join();
    EXPECT_TRUE(screen.pending());
    EXPECT_TRUE(screen.busy());
    // A second press while waiting joins nothing more.
    screen.join();
    EXPECT_EQ(world.joinedCodes.size(), 1U);
    world.joined.complete(kPicnic);
    settle();
    EXPECT_EQ(world.finished, std::vector<std::string>{kPicnic});
    EXPECT_EQ(world.haptics, 1);
    // A successful join has to be closed as well, and by the time the screen is idle this has
    // happened exactly once.
    EXPECT_EQ(world.closes, 1);
    EXPECT_FALSE(screen.pending());
    EXPECT_FALSE(screen.busy());
    EXPECT_EQ(screen.notice(), QString());
}

TEST_F(GatheringJoinTest, AFailedJoinAsksToMoveCloserAndAnEditClearsIt) {
    struct Case {
        const char* name;
        bool refuses;
        std::optional<std::string> joined;
        bool closeFails;
        bool finished;
    };
    const std::vector<Case> cases = {
        {"cannot start", true, std::nullopt, false, false},
        {"the exchange ends", false, std::nullopt, false, false},
        {"joined but the close fails", false, kPicnic, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JoinWorld world;
        world.refuses = c.refuses;
        // Set before the join, because close returns whatever the world holds at that moment.
        if (c.closeFails) world.closing = SharedResult<void>::failed(StateError("Gathering exchange ended"));
        GatheringJoinController screen(std::nullopt, world.ports(), test::englishTexts());
        screen.setInput(codeOf(kPicnic, false));
        screen.join();
        if (c.joined) {
            world.joined.complete(*c.joined);
        } else {
            // In the case that cannot start nobody waits for this result, so failing it changes
            // nothing there.
            world.joined.fail(std::make_exception_ptr(StateError("Gathering exchange ended")));
        }
        settle();
        // The notice appears in the third case too: there the group was joined and the screen
        // finished, and the failing close is still reported.
        EXPECT_EQ(screen.notice(), test::englishTexts().gatheringRetryNear());
        EXPECT_EQ(world.finished.size(), c.finished ? 1U : 0U);
        EXPECT_EQ(world.closes, c.refuses ? 0 : 1);
        EXPECT_FALSE(screen.busy());
        // The code stays in the field after a failure, so the user can try again without typing it
        // anew.
        EXPECT_TRUE(screen.joinEnabled());
        // A trailing blank leaves the code joinable, so it is the edit itself that clears the
        // notice.
        screen.setInput(screen.input() + QStringLiteral(" "));
        EXPECT_EQ(screen.notice(), QString());
    }
}

TEST_F(GatheringJoinTest, LeavingWhileWaitingClosesTheParticipation) {
    JoinWorld world;
    auto screen = std::make_unique<GatheringJoinController>(std::nullopt, world.ports(), test::englishTexts());
    screen->setInput(codeOf(kPicnic, true));
    screen->join();
    ASSERT_TRUE(screen->pending());
    screen.reset();
    // Checked before the loop turns again: the destructor itself must start the close.
    EXPECT_EQ(world.closes, 1);
    // The join ending afterwards finishes nothing and closes once more at most.
    world.current = false;
    world.joined.complete(kPicnic);
    settle();
    EXPECT_TRUE(world.finished.empty());
    EXPECT_EQ(world.haptics, 0);
}

TEST_F(GatheringJoinTest, ALeftScreenDropsALateJoin) {
    JoinWorld world;
    GatheringJoinController screen(std::nullopt, world.ports(), test::englishTexts());
    screen.setInput(codeOf(kPicnic, true));
    screen.join();
    // Must come before the completion, so that the screen's check is already false when the join's
    // result arrives. The controller still exists here, unlike in the test above.
    world.current = false;
    world.joined.complete(kPicnic);
    settle();
    EXPECT_TRUE(world.finished.empty());
    EXPECT_EQ(world.haptics, 0);
    // Dropping the result does not drop the duty to close the participation.
    EXPECT_EQ(world.closes, 1);
}

TEST_F(GatheringJoinTest, APictureFillsTheFieldAndDoesNotJoin) {
    struct Case {
        const char* name;
        // The text drawn, or none for a file that is no picture.
        std::optional<QString> drawn;
        bool invalid;
    };
    const std::vector<Case> cases = {
        {"a gathering code", codeOf(kPicnic, false), false},
        {"another text", QStringLiteral("hello"), true},
        {"no picture", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JoinWorld& world = makeWorld();
        GatheringJoinController& screen = makeScreen(world);
        if (c.drawn) {
            world.picked = picture(*c.drawn);
        } else {
            const QString path = folder.filePath(QStringLiteral("text.png"));
            // The name ends in .png but the content is plain text, so the read has to fail on the
            // content.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("not a picture");
            file.close();
            world.picked = path;
        }
        // While the dialog is open the inputs rest.
        world.picking = SharedResult<void>();
        screen.pickGallery();
        EXPECT_TRUE(screen.busy());
        EXPECT_FALSE(screen.joinEnabled());
        // A second press while the dialog is open; the single entry in `scans` below shows that it
        // was ignored.
        screen.pickGallery();
        world.picking.complete();
        finishScan(world, screen);
        EXPECT_EQ(world.scans.size(), 1U) << "one picture read at a time";
        EXPECT_EQ(screen.notice(), c.invalid ? test::englishTexts().appInviteInvalid() : QString());
        // The text is put in the field even when it is no invitation: "hello" is shown there
        // together with the notice.
        if (c.drawn) EXPECT_EQ(screen.input(), *c.drawn);
        EXPECT_EQ(screen.joinEnabled(), !c.invalid);
        EXPECT_TRUE(world.joinedCodes.empty());
    }
    // A cancelled pick says nothing.
    JoinWorld& world = makeWorld();
    GatheringJoinController& screen = makeScreen(world);
    // In this fresh world `picking` is already completed and `picked` is empty, so the dialog
    // answers at once with nothing.
    screen.pickGallery();
    settle();
    EXPECT_FALSE(screen.busy());
    EXPECT_EQ(screen.notice(), QString());
    // No camera is offered: asking for it does nothing.
    screen.pickCamera();
    EXPECT_FALSE(screen.busy());
}

TEST_F(GatheringJoinTest, TheFormsBarIsTallOnceTwentyPointsDrawAboveForty) {
    struct Case {
        double scale;
        int height;
    };
    // The limit is strict: 20 × 2.0 is 40 and gives 0, while 20 × 2.01 is 40.2 and gives 72. The 0
    // is not the drawn height, since the page's bar is at least 64 high at scale 1.
    for (const Case& c : std::vector<Case>{{1.0, 0}, {2.0, 0}, {2.01, 72}, {3.0, 72}}) {
        SCOPED_TRACE(c.scale);
        EXPECT_EQ(gatheringFormBarHeight(c.scale), c.height);
    }
}

TEST_F(GatheringJoinTest, ThePageJoinsATypedCodeWithEveryControlNamed) {
    JoinWorld& world = makeWorld();
    GatheringJoinController& screen = makeScreen(world);
    loadScreen(screen);
    EXPECT_FALSE(item(QStringLiteral("gatheringJoinSubmit"))->isEnabled());
    EXPECT_FALSE(shows(QStringLiteral("gatheringProtectedJoin")));
    EXPECT_FALSE(shows(QStringLiteral("gatheringJoinCamera")));
    EXPECT_TRUE(shows(QStringLiteral("gatheringJoinGallery")));
    EXPECT_EQ(textOf(QStringLiteral("gatheringJoinHint")),
              QStringLiteral("Paste the invitation or read its QR from an image, then choose Join the group."));
    typeInto(QStringLiteral("gathering-invitation-input"), codeOf(kPicnic, true));
    EXPECT_TRUE(item(QStringLiteral("gatheringJoinSubmit"))->isEnabled());
    EXPECT_TRUE(unnamedControls().empty()) << testing::PrintToString(unnamedControls());
    tap(QStringLiteral("gatheringJoinSubmit"));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("gatheringJoinPending")));
    EXPECT_FALSE(item(QStringLiteral("gathering-invitation-input"))->isEnabled());
    // The page shows the same notice for a cancelled admission as the controller test expects for
    // other errors.
    world.joined.fail(std::make_exception_ptr(GroupAdmissionCancelled()));
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("gatheringJoinPending")));
    EXPECT_EQ(textOf(QStringLiteral("gatheringJoinNotice")), test::englishTexts().gatheringRetryNear());
    expectNoBindingFaults();
}

TEST_F(GatheringJoinTest, ThePageShowsTheProtectedHintAndATallBarAtLargeText) {
    JoinWorld& world = makeWorld();
    world.restricted = true;
    GatheringJoinController& screen = makeScreen(world);
    // At 2.5 a title of 20 points draws at 50, above 40, so the tall bar of 72 applies.
    theme().setTextScale(2.5);
    loadScreen(screen, {360, 640});
    EXPECT_TRUE(shows(QStringLiteral("gatheringProtectedJoin")));
    EXPECT_EQ(item(QStringLiteral("gatheringFormBar"))->height(), 72);
    // At most two lines, drawn inside the bar.
    QQuickItem* title = item(QStringLiteral("gatheringFormTitle"));
    EXPECT_LE(title->property("lineCount").toInt(), 2);
    EXPECT_LE(title->property("paintedHeight").toReal(), 72);
    typeInto(QStringLiteral("gathering-invitation-input"), codeOf(kPicnic, true));
    EXPECT_FALSE(item(QStringLiteral("gatheringJoinSubmit"))->isEnabled());
    // Changes the scale under a page that is already loaded, so the bar and its title have to
    // follow without a reload.
    theme().setTextScale(1.0);
    settleScreen();
    EXPECT_GE(item(QStringLiteral("gatheringFormBar"))->height(), 64);
    EXPECT_EQ(item(QStringLiteral("gatheringFormTitle"))->property("lineCount").toInt(), 1);
}

TEST_F(GatheringJoinTest, ScreenshotGatheringJoinPage) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        JoinWorld& world = makeWorld();
        // Together with a closed code this shows the protected hint while the code can still be
        // joined.
        world.restricted = true;
        GatheringJoinController& screen = makeScreen(world);
        screen.setInput(codeOf(kPicnic, false));
        loadScreen(screen, look.size);
        saveScreenshot(QStringLiteral("gathering_join_") + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox

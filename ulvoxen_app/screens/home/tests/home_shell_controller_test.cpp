// The home shell: tabs built on their first selection, back to Chats, and
// the announcement of the interface: once after the first frame, again on
// every return to the foreground, never while another page covers the home;
// the transport started once; the notification offer only where it may
// show.
#include "ulvoxen_app/screens/home/home_shell_controller.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_ui.h"

namespace ulvox {
namespace {

// The ports write their calls into the counters below and read the flags at the moment of the
// call, so a test can change a flag while a shell is already attached. A shell is a local of its
// test and goes before the fixture its ports point to.
class HomeShellTest : public test::AsyncTest {
protected:
    HomeShellPorts ports() {
        HomeShellPorts made;
        made.uiReady = [this] { ++readies; };
        made.uiUnavailable = [this] { ++unavailable; };
        made.startTransport = [this]() -> QCoro::Task<void> {
            ++starts;
            if (startFails) throw std::runtime_error("no radio");
            co_return;
        };
        made.bluetoothStartSettled = [this]() -> QCoro::Task<void> {
            // The wait holds its own copy, so giving bluetooth a new result for the next case does
            // not change what an earlier wait is for. Copies share their completion:
            // bluetooth.complete() ends the wait on this one.
            const SharedResult<void> waiting = bluetooth;
            co_await waiting;
        };
        made.requestStartupNotifications = [this](std::function<bool()> mayOffer) -> QCoro::Task<void> {
            ++offers;
            // Asked when the request arrives, so offers counts requests and offersThatMayShow only
            // those whose gate was open at that moment.
            if (mayOffer()) ++offersThatMayShow;
            co_return;
        };
        made.canCommunicate = [this] { return communicate; };
        made.contentVisible = [this] { return visible; };
        return made;
    }

public:
    int readies = 0;
    int unavailable = 0;
    int starts = 0;
    int offers = 0;
    int offersThatMayShow = 0;
    bool startFails = false;
    bool communicate = true;
    bool visible = true;
    // Already completed, so a test that is not about Bluetooth gets its offer without completing
    // anything.
    SharedResult<void> bluetooth = SharedResult<void>::completed();
};

TEST_F(HomeShellTest, ATabNeverSelectedIsNeverBuiltAndBackReturnsToChats) {
    HomeShellController shell;
    shell.attach(ports());
    EXPECT_EQ(shell.builtTabs(), QList<int>{0});
    shell.selectTab(1, QStringLiteral("Ana"));
    EXPECT_EQ(shell.renewalName(), QStringLiteral("Ana"));
    // Selecting without a name clears the old one, so "Ana" does not stick to a later visit of the
    // area tab.
    shell.selectTab(0);
    EXPECT_TRUE(shell.renewalName().isEmpty());
    shell.selectTab(3);
    EXPECT_EQ(shell.builtTabs(), (QList<int>{0, 1, 3}));
    EXPECT_FALSE(shell.tabBuilt(2));
    EXPECT_TRUE(shell.back()) << "the back gesture on Settings selects Chats";
    EXPECT_EQ(shell.selectedIndex(), 0);
    EXPECT_FALSE(shell.back()) << "on Chats it leaves the home";
    // Valid indexes run from 0 to 3; 7 is ignored and the selection stays where back() left it.
    shell.selectTab(7);
    EXPECT_EQ(shell.selectedIndex(), 0);
}

TEST_F(HomeShellTest, TheReadyAnnouncementOnceAfterTheFrameAndAgainOnResume) {
    HomeShellController shell;
    shell.attach(ports());
    EXPECT_EQ(readies, 0) << "after the current frame";
    settle();
    EXPECT_EQ(readies, 1);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(offersThatMayShow, 1);

    // Being covered and uncovered is no return to the foreground, so a home already announced
    // stays at one announcement.
    shell.setPageCurrent(false);
    shell.setPageCurrent(true);
    settle();
    EXPECT_EQ(readies, 1) << "once per home";

    shell.setResumed(false);
    shell.setResumed(true);
    settle();
    EXPECT_EQ(readies, 2) << "again on resume";
    EXPECT_EQ(offers, 2);
    EXPECT_EQ(starts, 1) << "the transport is started once";
}

TEST_F(HomeShellTest, NeverAnnouncedWhileCovered) {
    HomeShellController shell;
    shell.setPageCurrent(false);
    shell.attach(ports());
    settle();
    EXPECT_EQ(readies, 0);
    EXPECT_FALSE(shell.started());

    // Covered between the decision and the frame: tried again later.
    shell.setPageCurrent(true);
    // No settle between the two calls: the announcement decided on by the first finds the home
    // covered when the frame comes. started() has to stay false there, or the next uncovering
    // would announce nothing.
    shell.setPageCurrent(false);
    settle();
    EXPECT_EQ(readies, 0);
    EXPECT_FALSE(shell.started());
    shell.setPageCurrent(true);
    settle();
    EXPECT_EQ(readies, 1);
    EXPECT_EQ(starts, 1);
}

TEST_F(HomeShellTest, TheOfferWaitsForBluetoothAndIsGated) {
    struct Case {
        const char* name;
        std::function<void(HomeShellTest&, HomeShellController&)> arrange;
        bool mayShow;
    };
    const Case cases[] = {
        {"on Chats in front", [](HomeShellTest&, HomeShellController&) {}, true},
        {"another tab", [](HomeShellTest&, HomeShellController& shell) { shell.selectTab(3); }, false},
        {"covered", [](HomeShellTest&, HomeShellController& shell) { shell.setPageCurrent(false); }, false},
        {"content hidden", [](HomeShellTest& test, HomeShellController&) { test.visible = false; }, false},
        {"may not communicate", [](HomeShellTest& test, HomeShellController&) { test.communicate = false; }, false},
        {"in the background", [](HomeShellTest&, HomeShellController& shell) { shell.setResumed(false); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offers = 0;
        offersThatMayShow = 0;
        visible = true;
        communicate = true;
        // A fresh result that is not completed holds the offer back until the case has been
        // arranged.
        bluetooth = SharedResult<void>();
        HomeShellController shell;
        shell.attach(ports());
        settle();
        EXPECT_EQ(offers, 0) << "Bluetooth's own prompts come first";
        // Arranged after the shell has begun to wait, so the gate must read the state at the time
        // of the offer and not the state at the start, which was open in all rows.
        c.arrange(*this, shell);
        bluetooth.complete();
        settle();
        // The request is made in all rows and only its gate differs: with another tab selected
        // offers is 1 and offersThatMayShow is 0.
        EXPECT_EQ(offers, 1);
        EXPECT_EQ(offersThatMayShow, c.mayShow ? 1 : 0);
    }
}

// startFails stays true throughout. The resume reaches the offer only because it does not call
// startTransport again; a second attempt would throw as well and leave offers at 0.
TEST_F(HomeShellTest, AFailedTransportStartStopsTheAnnouncementUntilTheNextResume) {
    startFails = true;
    HomeShellController shell;
    shell.attach(ports());
    settle();
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(offers, 0);
    EXPECT_TRUE(shell.started());
    shell.setResumed(false);
    shell.setResumed(true);
    settle();
    EXPECT_EQ(offers, 1);
    EXPECT_EQ(starts, 1);
}

TEST_F(HomeShellTest, RegistersInAppUiAndLetsGoWhenDisposed) {
    AppLifecycleBinding& binding = AppLifecycleBinding::instance();
    auto ui = std::make_shared<AppUi>(&binding);
    {
        HomeShellController shell;
        shell.attach(ports(), ui);
        ASSERT_TRUE(ui->homeOwner());
        ASSERT_TRUE(ui->openPeople());
        ui->openPeople()(QStringLiteral("Bo"));
        EXPECT_EQ(shell.selectedIndex(), 1);
        EXPECT_EQ(shell.renewalName(), QStringLiteral("Bo"));
        EXPECT_EQ(ui->peopleRequests(), 1);
    }
    EXPECT_FALSE(ui->homeOwner());
    EXPECT_FALSE(ui->openPeople());
    // Destroying the shell reports the interface as unavailable, once, besides clearing what it
    // registered in AppUi.
    EXPECT_EQ(unavailable, 1);
    // The binding is shared by the whole process, so its state is reset for the tests that follow.
    binding.reset();
}

TEST_F(HomeShellTest, TheMomentsButtonShowsOnChatsWithSociableModeAndOpensOnlyInFront) {
    struct Case {
        const char* name;
        std::function<void(HomeShellController&)> arrange;
        bool available;
        bool registered;
        // Showing and opening are separate columns because they have separate conditions. A
        // covered or paused home keeps its button, and so does one whose runtime is no longer
        // registered, but openMoments() refuses in all three rows.
        bool shown;
        bool opens;
    };
    const auto nothing = [](HomeShellController&) {};
    const Case cases[] = {
        {"on Chats in front with sociable mode", nothing, true, true, true, true},
        {"sociable mode off or the runtime not current", nothing, false, true, false, false},
        {"another tab", [](HomeShellController& shell) { shell.selectTab(1); }, true, true, false, false},
        {"covered by another page", [](HomeShellController& shell) { shell.setPageCurrent(false); }, true, true, true,
         false},
        {"in the background", [](HomeShellController& shell) { shell.setResumed(false); }, true, true, true, false},
        {"a runtime no longer the registered one", nothing, true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int opened = 0;
        HomeShellPorts made = ports();
        // c refers to an element of the cases array, which outlives the shell of this round, so
        // capturing it by reference holds.
        made.momentsAvailable = [&c] { return c.available; };
        made.momentsRegistered = [&c] { return c.registered; };
        made.openMoments = [&opened] { ++opened; };
        HomeShellController shell;
        shell.attach(std::move(made));
        settle();
        c.arrange(shell);
        EXPECT_EQ(shell.momentsShown(), c.shown);
        EXPECT_EQ(shell.openMoments(), c.opens);
        EXPECT_EQ(opened, c.opens ? 1 : 0);
    }

    // A graph without a moment runtime has no button.
    HomeShellController plain;
    plain.attach(ports());
    EXPECT_FALSE(plain.momentsShown());
    EXPECT_FALSE(plain.openMoments());
}

}  // namespace
}  // namespace ulvox

// AppUi: the visibility guard, the group and Bitchat views, occlusions,
// opening routes and messages on the screens root; the Navigator's routes,
// results, "is current" and back handling, and the screens' coroutines it
// owns.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"

namespace ulvox {
namespace {

// Checks when content counts as seen by the user, and how routes, their results and the coroutines
// waiting on them end. The AppUi tests begin with everything visible, take away one condition at a
// time and restore it before the next, so each refusal has a single cause. The Navigator tests
// mount a navigator first, because an unmounted one accepts no route. A popped route's result
// reaches a waiting coroutine through the event loop, so those tests process events for a few
// turns, while unmounting or cancelling must end the wait with no turn at all.
class AppUiTest : public ::testing::Test {
protected:
    // The lifecycle binding is shared by the whole process, so a state left by an earlier test is
    // reset here before anything is checked.
    AppUiTest() { lifecycle.setState(AppLifecycleState::resumed); }

    // Owners are told apart by identity, not by value: two calls give two different owners
    // although both hold 0.
    UiOwner owner() const { return std::make_shared<int>(0); }

    AppLifecycleBinding& lifecycle = AppLifecycleBinding::instance();
    AppUi ui;
    // Declared after `ui` because attaching needs a constructed AppUi.
    ScreensRoot& root = attachScreensRoot(ui);
};

TEST_F(AppUiTest, GuardsDieWhenContentWasHiddenOnce) {
    const auto beforeHide = ui.captureVisibleContent();
    EXPECT_TRUE(beforeHide());
    ui.setContentVisibility(false);
    // Captured while nothing is visible, this guard is refused from the start, and showing the
    // content later does not revive it.
    const auto whileHidden = ui.captureVisibleContent();
    EXPECT_FALSE(beforeHide());
    ui.setContentVisibility(true);
    EXPECT_TRUE(ui.hasVisibleContent());
    EXPECT_FALSE(beforeHide()) << "hide then show";
    EXPECT_FALSE(whileHidden()) << "captured while hidden";
    // Only a guard captured after the content came back is good again, so work begun before the
    // hide cannot carry on unnoticed.
    const auto afterShow = ui.captureVisibleContent();
    EXPECT_TRUE(afterShow());
}

TEST_F(AppUiTest, SettingTheSameVisibilityChangesNothing) {
    const auto guard = ui.captureVisibleContent();
    QSignalSpy revisions(&ui, &AppUi::visibilityRevisionChanged);
    ui.setContentVisibility(true);
    // Content starts out visible, so showing it again is no change and the revision stays at 0.
    EXPECT_EQ(ui.visibilityRevision(), 0);
    EXPECT_TRUE(guard());
    ui.setContentVisibility(false);
    ui.setContentVisibility(false);
    // Two hides in a row count once, in the number and in the signal alike.
    EXPECT_EQ(ui.visibilityRevision(), 1);
    EXPECT_EQ(revisions.count(), 1);
}

TEST_F(AppUiTest, GroupVisibility) {
    // Group visibility also depends on a mounted navigator, so without this line each check below
    // would fail for that reason alone.
    root.navigator().setMounted(true);
    const auto page = owner();
    const auto older = owner();
    ui.setGroupView(page, u"g1"_qs, true);
    EXPECT_TRUE(ui.isGroupVisible(u"g1"_qs));
    EXPECT_FALSE(ui.isGroupVisible(u"g2"_qs));
    // Goes through the states other than resumed; even inactive is enough to make the group not
    // visible.
    for (const auto state : {AppLifecycleState::inactive, AppLifecycleState::hidden, AppLifecycleState::paused,
                             AppLifecycleState::detached}) {
        lifecycle.setState(state);
        EXPECT_FALSE(ui.isGroupVisible(u"g1"_qs)) << appLifecycleStateName(state);
    }
    // Back to resumed, so the next refusal can come only from the hidden content.
    lifecycle.setState(AppLifecycleState::resumed);
    ui.setContentVisibility(false);
    EXPECT_FALSE(ui.isGroupVisible(u"g1"_qs));
    ui.setContentVisibility(true);
    ui.clearGroupView(older);
    EXPECT_TRUE(ui.isGroupVisible(u"g1"_qs)) << "another page's clear leaves the record";
    // The same owner replaces its own record, here with the flag off, and the group is no longer
    // visible although the page still has a view set.
    ui.setGroupView(page, u"g1"_qs, false);
    EXPECT_FALSE(ui.isGroupVisible(u"g1"_qs));
    ui.setGroupView(page, u"g1"_qs, true);
    root.navigator().setMounted(false);
    EXPECT_FALSE(ui.isGroupVisible(u"g1"_qs));
    // Mounted again before the clear; otherwise the last check would pass because of the unmounted
    // navigator and prove nothing about clearing.
    root.navigator().setMounted(true);
    ui.clearGroupView(page);
    EXPECT_FALSE(ui.isGroupVisible(u"g1"_qs));
}

TEST_F(AppUiTest, BitchatVisibility) {
    root.navigator().setMounted(true);
    const auto page = owner();
    bool current = true;
    // The last field is a question asked at each check. `current` is captured by reference, so
    // changing the variable changes the answer without setting the view again.
    ui.setBitchatView(page, {u"acct"_qs, u"persona"_qs, u"noise"_qs, [&] { return current; }});
    EXPECT_TRUE(ui.isBitchatVisible(u"acct"_qs, u"persona"_qs, u"noise"_qs));
    EXPECT_FALSE(ui.isBitchatVisible(u"acct"_qs, u"persona"_qs, u"other"_qs));
    current = false;
    EXPECT_FALSE(ui.isBitchatVisible(u"acct"_qs, u"persona"_qs, u"noise"_qs));
    // Restored so that the refusal after the next line is owed to the lifecycle state alone.
    current = true;
    lifecycle.setState(AppLifecycleState::inactive);
    EXPECT_FALSE(ui.isBitchatVisible(u"acct"_qs, u"persona"_qs, u"noise"_qs));
    lifecycle.setState(AppLifecycleState::resumed);
    ui.clearBitchatView(owner());
    // Looks at the record itself: a clear by an owner that did not set the view must leave it in
    // place.
    EXPECT_TRUE(ui.bitchatView().has_value());
    ui.clearBitchatView(page);
    EXPECT_FALSE(ui.isBitchatVisible(u"acct"_qs, u"persona"_qs, u"noise"_qs));
}

TEST_F(AppUiTest, OcclusionGeometry) {
    struct Case {
        const char* name;
        ScreenRect text;
        std::vector<std::optional<ScreenRect>> occluders;
        bool uncovered;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Rectangles are left, top, right and bottom, not width and height: {50, 0, 100, 50} is the
    // right half of this box.
    const ScreenRect box{0, 0, 100, 50};
    // Text counts as uncovered while any part of it is free. The bands reach from -10 to 25 and
    // from 25 to 60, so they meet and hide the whole height of 50, whereas the hole leaves the
    // strip from 20 to 30. The neighbour only touches the edge at 100. An occluder whose right
    // edge 5 lies left of its left edge 10 hides nothing. Sizes that cannot be judged go the other
    // way: empty or infinite text is not uncovered, and an infinite occluder covers even though it
    // is only 10 high.
    const std::vector<Case> cases{
        {"no occluder", box, {}, true},
        {"empty text", {10, 10, 10, 20}, {}, false},
        {"infinite text", {0, 0, inf, 10}, {}, false},
        {"exact cover", box, {box}, false},
        {"left half", box, {ScreenRect{0, 0, 50, 50}}, true},
        {"two halves", box, {ScreenRect{0, 0, 50, 50}, ScreenRect{50, 0, 100, 50}}, false},
        {"top and bottom bands", box, {ScreenRect{-10, -10, 110, 25}, ScreenRect{-10, 25, 110, 60}}, false},
        {"a hole remains", box, {ScreenRect{0, 0, 100, 20}, ScreenRect{0, 30, 100, 50}}, true},
        {"beside", box, {ScreenRect{100, 0, 200, 50}}, true},
        {"nothing returned", box, {std::nullopt}, true},
        {"empty occluder", box, {ScreenRect{10, 10, 5, 20}}, true},
        {"infinite occluder", box, {ScreenRect{0, 0, inf, 10}}, false},
        {"inside", box, {ScreenRect{10, 10, 20, 20}}, true},
    };
    for (const auto& row : cases) {
        // A new AppUi for each row, so occluders of earlier rows do not add up.
        AppUi fresh;
        std::vector<UiOwner> owners;
        for (const auto& occluder : row.occluders) {
            // Each occluder needs an owner of its own, since a second one under the same owner
            // would replace the first. The vector keeps the owners alive until the check.
            owners.push_back(owner());
            fresh.addBitchatOcclusion(owners.back(), [occluder] { return occluder; });
        }
        EXPECT_EQ(fresh.isBitchatTextUncovered(row.text), row.uncovered) << row.name;
    }
}

TEST_F(AppUiTest, OcclusionsCountRevisionsAndFailingOwnersCover) {
    const auto sheet = owner();
    // An occluder that cannot say where it is counts as covering, so the text is treated as
    // hidden.
    ui.addBitchatOcclusion(sheet, []() -> std::optional<ScreenRect> { throw std::runtime_error("gone"); });
    EXPECT_EQ(ui.visibilityRevision(), 1);
    EXPECT_FALSE(ui.isBitchatTextUncovered({0, 0, 10, 10}));
    // Replaces the throwing callback of the same owner. Had it been added beside it, the text
    // would still be covered.
    ui.addBitchatOcclusion(sheet, [] { return std::optional<ScreenRect>(); });
    EXPECT_EQ(ui.visibilityRevision(), 2);
    EXPECT_TRUE(ui.isBitchatTextUncovered({0, 0, 10, 10}));
    // An owner without an occlusion removes nothing, so the revision stays at 2.
    ui.removeBitchatOcclusion(owner());
    EXPECT_EQ(ui.visibilityRevision(), 2);
    ui.removeBitchatOcclusion(sheet);
    EXPECT_EQ(ui.visibilityRevision(), 3);
    // With no occluder left, hidden content alone is enough to make the text count as covered.
    ui.setContentVisibility(false);
    EXPECT_FALSE(ui.isBitchatTextUncovered({0, 0, 10, 10}));
}

TEST_F(AppUiTest, OpenAndMessageNeedTheMountedRoot) {
    QSignalSpy pushes(&root.navigator(), &Navigator::pushed);
    QSignalSpy messages(&root.messenger(), &UiMessenger::messageRequested);
    // Without a mounted root the call returns no result and pushes nothing, so callers have to
    // check before they use it.
    EXPECT_FALSE(ui.open(QUrl(u"qrc:/page.qml"_qs)));
    ui.message("Title", "Body");
    EXPECT_EQ(pushes.count(), 0);
    EXPECT_EQ(messages.count(), 0);
    EXPECT_FALSE(ui.hasContext());
    EXPECT_FALSE(ui.locale());

    // Navigator and messenger are mounted separately. The counts of one further down also show
    // that the earlier calls were dropped and not kept for this moment.
    root.navigator().setMounted(true);
    root.messenger().setMounted(true);
    ui.setLocale(LocaleCode::parse(u"en"));
    EXPECT_EQ(ui.locale(), LocaleCode::parse(u"en"));
    auto result = ui.open(QUrl(u"qrc:/page.qml"_qs), {{u"name"_qs, u"x"_qs}});
    ASSERT_TRUE(result);
    ASSERT_EQ(pushes.count(), 1);
    // The URL is the third argument of the signal.
    EXPECT_EQ(pushes[0][2].toUrl(), QUrl(u"qrc:/page.qml"_qs));
    ui.message("Title", "Body", 0xFF000000u);
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages[0][0].toString(), u"Title"_qs);
    EXPECT_EQ(messages[0][2].value<quint32>(), 0xFF000000u);
    // No value was given for this argument, so it arrives as an invalid variant and not as some
    // default.
    EXPECT_FALSE(messages[0][3].isValid());
    EXPECT_EQ(messages[0][4].toInt(), 5000);
    root.navigator().pop(QVariant(7));
    // runTask() takes a task, so a small coroutine awaits the shared result. The lambda captures
    // nothing and takes the result by value, which puts it into the coroutine's frame, where it
    // lasts as long as the wait.
    EXPECT_EQ(test::runTask([](SharedResult<QVariant> r) -> QCoro::Task<QVariant> { co_return co_await r; }(*result)),
              QVariant(7));
    EXPECT_EQ(ui.errorTexts().errorDatabase, "Unable to save data. Please try again.");
}

// Takes the virtual timers of AsyncTest, so that the dismissal can be checked to the millisecond.
class UiMessengerTest : public test::AsyncTest {};

TEST_F(UiMessengerTest, AMessageIsDismissedFiveSecondsAfterTheNewestOne) {
    UiMessenger messenger(&timers);
    QSignalSpy dismissed(&messenger, &UiMessenger::messageDismissed);
    messenger.setMounted(true);
    messenger.show(u"A"_qs, u"a"_qs, {}, {});
    timers.advance(std::chrono::milliseconds(4000));
    messenger.show(u"B"_qs, u"b"_qs, {}, {});
    // The clock now stands at 8999 ms. The first message would have been due at 5000, but the
    // second, shown at 4000, moved the dismissal to 9000.
    timers.advance(std::chrono::milliseconds(4999));
    EXPECT_EQ(dismissed.count(), 0);
    timers.advance(std::chrono::milliseconds(1));
    // One dismissal for two messages: the replaced one gets none of its own.
    EXPECT_EQ(dismissed.count(), 1);
}

TEST(NavigatorTest, PushAndPopWithResults) {
    Navigator navigator;
    EXPECT_FALSE(navigator.push(RouteKind::page, QUrl(u"qrc:/a.qml"_qs)));
    navigator.setMounted(true);
    const auto home = navigator.push(RouteKind::page, QUrl(u"qrc:/home.qml"_qs));
    const auto details = navigator.push(RouteKind::page, QUrl(u"qrc:/details.qml"_qs));
    const auto dialog = navigator.push(RouteKind::dialog, QUrl(u"qrc:/dialog.qml"_qs));
    // The pushes return optionals that are dereferenced from here on, so the test stops if one is
    // empty.
    ASSERT_TRUE(home && details && dialog);
    EXPECT_EQ(navigator.depth(), 3);
    EXPECT_FALSE(navigator.isCurrent(details->id)) << "a page under a dialog";
    EXPECT_TRUE(navigator.isCurrent(dialog->id));
    EXPECT_TRUE(navigator.pop(QVariant(u"ok"_qs)));
    // The result can be read right after the pop; only a coroutine waiting for it needs the event
    // loop.
    EXPECT_EQ(dialog->result.value(), QVariant(u"ok"_qs));
    EXPECT_TRUE(navigator.isCurrent(details->id));
    // Popping a route below the top pops the ones above with empty results.
    const auto sheet = navigator.push(RouteKind::bottomSheet, QUrl(u"qrc:/sheet.qml"_qs));
    EXPECT_TRUE(navigator.popRoute(details->id, QVariant(3)));
    EXPECT_EQ(details->result.value(), QVariant(3));
    // The sheet lay above the popped page and ended with it. Its result is finished but invalid,
    // which tells a waiting caller that nothing was chosen.
    EXPECT_TRUE(sheet->result.isFinished());
    EXPECT_FALSE(sheet->result.value().isValid());
    // A route can be popped once; its id is unknown afterwards and the call reports false.
    EXPECT_FALSE(navigator.popRoute(details->id));
    navigator.setMounted(false);
    // Unmounting ends the remaining routes as well, so no one waits for a page that can no longer
    // close.
    EXPECT_TRUE(home->result.isFinished());
    EXPECT_EQ(navigator.depth(), 0);
}

TEST(NavigatorTest, BackHandlingPerRoute) {
    Navigator navigator;
    navigator.setMounted(true);
    const auto home = navigator.push(RouteKind::page, QUrl(u"qrc:/home.qml"_qs));
    EXPECT_FALSE(navigator.handleBack()) << "the only page stays";
    const auto form = navigator.push(RouteKind::page, QUrl(u"qrc:/form.qml"_qs));
    int asked = 0;
    bool keep = true;
    // The handler answers whether the page wants to stay. `keep` is captured by reference, so the
    // test changes the answer later.
    navigator.setBackHandler(form->id, [&] {
        ++asked;
        return keep;
    });
    // True although the form stays: the back press was used up by the handler.
    EXPECT_TRUE(navigator.handleBack());
    EXPECT_TRUE(navigator.isCurrent(form->id));
    keep = false;
    const auto dialog = navigator.push(RouteKind::dialog, QUrl(u"qrc:/dialog.qml"_qs));
    EXPECT_TRUE(navigator.handleBack()) << "the dialog closes first";
    EXPECT_FALSE(navigator.contains(dialog->id));
    // Still 1, because the dialog was on top and the form's handler was not asked.
    EXPECT_EQ(asked, 1);
    // Now the form is on top again, its handler answers false and the page is popped.
    EXPECT_TRUE(navigator.handleBack());
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(navigator.isCurrent(home->id));
}

// A screen's coroutine as the openers write it: its state lives in the frame
// until its route closes.
QCoro::Task<void> showScreen(Navigator& navigator, std::shared_ptr<int> state,
                             std::shared_ptr<std::optional<QVariant>> result) {
    // Pushing happens before the first wait, so a test finds the route as soon as startScreen()
    // returns. The shared pointers are parameters by value and live in the frame, which is how
    // `state` shows whether the frame still exists.
    const auto pushed = navigator.push(RouteKind::page, QUrl(u"qrc:/screen.qml"_qs));
    if (!pushed) co_return;
    auto closing = navigator.routeClosed(*pushed);
    *result = co_await closing;
}

// The application quitting on a page unmounts the navigator, or destroys it,
// and no event-loop turn follows: a screen still waiting for its route
// resumes right there, so nothing of it outlives the application.
TEST(NavigatorTest, AScreensCoroutineEndsAtOnceWhenItsNavigatorIsUnmountedOrDestroyed) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "unmounted");
        // Held by pointer so that one of the two passes can destroy it while a screen is waiting.
        auto navigator = std::make_unique<Navigator>();
        navigator->setMounted(true);
        auto state = std::make_shared<int>(0);
        // Watches the state without keeping it alive.
        const std::weak_ptr<int> held = state;
        auto result = std::make_shared<std::optional<QVariant>>();
        navigator->startScreen([on = navigator.get(), state, result] { return showScreen(*on, state, result); });
        // Drops the test's own reference; from here on only the screen holds the state.
        state.reset();
        ASSERT_EQ(navigator->runningScreens(), 1u);
        ASSERT_FALSE(held.expired());
        if (destroy) {
            navigator.reset();
        } else {
            navigator->setMounted(false);
            EXPECT_EQ(navigator->runningScreens(), 0u);
        }
        // No events are processed before this check, so a frame released only by a later turn
        // would fail it.
        EXPECT_TRUE(held.expired()) << "the screen's frame still holds its state";
        EXPECT_FALSE(result->has_value()) << "an ended screen hears no result";
    }
}

TEST(NavigatorTest, AfterARemountAScreenHearsItsRouteResult) {
    Navigator navigator;
    navigator.setMounted(true);
    // The unmount must not leave anything behind that would end screens started after the second
    // mount.
    navigator.setMounted(false);
    navigator.setMounted(true);
    auto result = std::make_shared<std::optional<QVariant>>();
    navigator.startScreen(
        [on = &navigator, result] { return showScreen(*on, std::make_shared<int>(0), result); });
    ASSERT_EQ(navigator.depth(), 1);
    EXPECT_TRUE(navigator.pop(QVariant(7)));
    // The result reaches the screen from the event loop.
    for (int turn = 0; turn < 10 && navigator.runningScreens() != 0; ++turn) QCoreApplication::processEvents();
    // Holds the popped value, so the screen resumed normally; an ended one would have left it
    // empty.
    EXPECT_EQ(*result, std::optional<QVariant>(QVariant(7)));
}

// A screen whose page reads its controller: the route's result settles as
// the page's pop transition starts, so the controller stays with the
// page's item until the item goes; without an item it goes at once.
QCoro::Task<void> showControlledScreen(Navigator& navigator, std::unique_ptr<QObject> controller,
                                       std::shared_ptr<std::optional<Navigator::RouteId>> route) {
    const auto pushed = navigator.push(RouteKind::page, QUrl(u"qrc:/screen.qml"_qs));
    // Without a route there is no item to take the controller, so it goes with the frame.
    if (!pushed) co_return;
    *route = pushed->id;
    // The controller is passed along so that closing can hand it to the route's item; otherwise it
    // would die with this frame while the page may still read it.
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

TEST(NavigatorTest, AClosedRoutesControllerGoesWithTheRoutesItem) {
    enum class View { kept, none, goneFirst };
    struct Case {
        const char* name;
        View view;
    };
    const Case cases[] = {{"an item", View::kept}, {"no item", View::none}, {"the item gone first", View::goneFirst}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Navigator navigator;
        navigator.setMounted(true);
        auto made = std::make_unique<QObject>();
        // Becomes null when the object is deleted, so it shows the controller's end without owning
        // it.
        const QPointer<QObject> controller = made.get();
        auto route = std::make_shared<std::optional<Navigator::RouteId>>();
        // The lambda has to be mutable because it moves the controller out of its capture, so it
        // can make the screen only once.
        navigator.startScreen([on = &navigator, held = std::move(made), route]() mutable {
            return showControlledScreen(*on, std::move(held), route);
        });
        ASSERT_TRUE(route->has_value());
        auto view = std::make_unique<QObject>();
        if (c.view != View::none) navigator.setRouteView(**route, view.get());
        // Destroyed after it was set and before the pop: the navigator has to notice that the item
        // is gone and treat the route as one without an item.
        if (c.view == View::goneFirst) view.reset();
        EXPECT_TRUE(navigator.pop());
        for (int turn = 0; turn < 10 && navigator.runningScreens() != 0; ++turn) QCoreApplication::processEvents();
        ASSERT_EQ(navigator.runningScreens(), 0u);
        if (c.view == View::kept) {
            ASSERT_FALSE(controller.isNull()) << "the controller went before its page";
            // Qt deletes children with their parent, so this parent is what ties the controller's
            // life to the item.
            EXPECT_EQ(controller->parent(), view.get());
            view.reset();
        }
        EXPECT_TRUE(controller.isNull());
    }
}

// A dialog that an object's own coroutine waits for (a page controller's
// confirmation): the wait ends at once when the object goes, or when the
// navigator goes, and otherwise hears the dialog's result.
TEST(NavigatorTest, AWaitOnTheOwnersTokenEndsWithTheOwnerTheNavigatorOrTheResult) {
    enum class End { owner, unmount, result };
    for (const End end : {End::owner, End::unmount, End::result}) {
        SCOPED_TRACE(static_cast<int>(end));
        Navigator navigator;
        navigator.setMounted(true);
        // Plays the object that waits; cancelling it is what its destruction would do.
        CancellationSource owner;
        const auto pushed = navigator.push(RouteKind::dialog, QUrl(u"qrc:/dialog.qml"_qs));
        ASSERT_TRUE(pushed);
        // The wait begins right away, and the shared result lets the test look at its state
        // without awaiting it.
        const auto waiting = SharedResult<QVariant>::fromTask(navigator.routeClosed(*pushed, owner.token()));
        ASSERT_FALSE(waiting.isFinished());
        EXPECT_EQ(navigator.waitingRoutes(), 1u);
        if (end == End::owner) owner.cancel();
        if (end == End::unmount) navigator.setMounted(false);
        // Only this end goes through the event loop and delivers a value, so it skips the
        // cancellation checks below.
        if (end == End::result) {
            EXPECT_TRUE(navigator.pop(QVariant(5)));
            for (int turn = 0; turn < 10 && !waiting.isFinished(); ++turn) QCoreApplication::processEvents();
            ASSERT_TRUE(waiting.isFinished());
            EXPECT_EQ(waiting.value(), QVariant(5));
            continue;
        }
        // Checked without processing events: both cancelling and unmounting have to finish the
        // wait on the spot.
        ASSERT_TRUE(waiting.isFinished()) << "the wait outlived its end";
        EXPECT_EQ(navigator.waitingRoutes(), 0u);
        EXPECT_TRUE(waiting.isFailed());
        // Both ends report the same exception, so the waiting code needs one handler and cannot
        // mistake either for a result.
        EXPECT_THROW(std::rethrow_exception(waiting.error()), OperationCancelled);
    }
}

}  // namespace
}  // namespace ulvox

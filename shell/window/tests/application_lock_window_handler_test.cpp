// The shell's lock window channel as the application calls it: each method
// with and without a window, the exact refusals of bad arguments and of an
// unknown method, and paint tickets confirmed only by the swap of a frame
// synchronized after the ticket was handed out.
#include "shell/window/application_lock_window_handler.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QQuickWindow>
#include <QTest>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/screens/lock/quick_lock_window.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/lock/application_lock_window.h"

namespace ulvox {
namespace {

// Drives the lock window channel from both ends in one process: requests enter through a raw
// MethodChannel or the typed ChannelApplicationLockWindow, cross the PlatformChannels, and are
// mostly answered by an ApplicationLockWindowHandler that shares one QuickApplicationLockWindow
// with the test. Raw calls can carry arguments the typed client cannot express, and the native
// object is read directly to see what a call really did. Frames are imitated by emitting the
// window's own signals, except in the last test, which shows the window. Reports held as a
// SharedResult need event loop turns to move on, which the helper here gives, four in a row.
void lockWindowHandlerSettle() {
    test::runTask([]() -> QCoro::Task<void> {
        for (int i = 0; i < 4; ++i) {
            auto turn = yieldToEventLoop();
            co_await std::move(turn);
        }
    }());
}

// Takes both entries as Value rather than as text and bool, so the refusal rows can put a number
// or a text where setProtected wants another kind.
Value lockWindowProtectArguments(Value window, Value enabled) {
    ValueMap arguments;
    arguments.set(Value("window"), std::move(window));
    arguments.set(Value("enabled"), std::move(enabled));
    return Value(std::move(arguments));
}

// Member order matters: native is built before the handler that receives it, and channels before
// the client that uses them; the constructor body installs the handler once all of them exist.
// Destruction runs the other way, so quickWindow, declared first, is still there when native goes.
class ApplicationLockWindowHandlerTest : public ::testing::Test {
protected:
    ApplicationLockWindowHandlerTest() { handler.install(channels); }

    Value call(const std::string& method, Value arguments = {}) {
        return test::runTask(MethodChannel(channels, kApplicationLockWindowChannel).invokeMethod(method, arguments));
    }

    // The window is never shown: no frame is drawn unless the test says so.
    void attachWindow() { native->setWindow(&quickWindow); }

    QQuickWindow quickWindow;
    std::shared_ptr<QuickApplicationLockWindow> native = std::make_shared<QuickApplicationLockWindow>();
    ApplicationLockWindowHandler handler{native};
    PlatformChannels channels;
    ChannelApplicationLockWindow client{channels};
};

TEST_F(ApplicationLockWindowHandlerTest, WithoutAWindowNothingIsNamedProtectedOrTicketed) {
    EXPECT_EQ(call("identity"), Value());
    EXPECT_EQ(call("setProtected", lockWindowProtectArguments(Value("w"), Value(true))), Value(false));
    EXPECT_EQ(call("paintTicket"), Value());
    EXPECT_EQ(call("painted", Value("t")), Value(false));
    EXPECT_FALSE(native->isProtected());
}

TEST_F(ApplicationLockWindowHandlerTest, TheWindowIsNamedAndProtectedOnlyUnderItsOwnIdentity) {
    attachWindow();
    const std::optional<QString> identity = test::runTask(client.identity());
    ASSERT_TRUE(identity);
    EXPECT_FALSE(identity->isEmpty());
    EXPECT_EQ(call("identity"), Value(identity->toStdString())) << "the same window, the same name";

    // A name that differs by one trailing character is answered with false, not with an error, and
    // must leave the protection as it was.
    EXPECT_FALSE(test::runTask(client.protect(*identity + u"x"_qs, true)));
    EXPECT_FALSE(native->isProtected());
    EXPECT_TRUE(test::runTask(client.protect(*identity, true)));
    EXPECT_TRUE(native->isProtected());
    EXPECT_FALSE(test::runTask(client.screenshotsBlocked()));
    EXPECT_TRUE(test::runTask(client.protect(*identity, false)));
    EXPECT_FALSE(native->isProtected());

    // A replaced window has a name of its own; the old name protects nothing.
    QQuickWindow replacement;
    native->setWindow(&replacement);
    const std::optional<QString> renamed = test::runTask(client.identity());
    ASSERT_TRUE(renamed);
    EXPECT_NE(*renamed, *identity);
    EXPECT_FALSE(test::runTask(client.protect(*identity, true)));
    native->setWindow(nullptr);
}

TEST_F(ApplicationLockWindowHandlerTest, ArgumentsOfTheWrongKindAreRefused) {
    attachWindow();
    const auto identity = call("identity");
    // The table's rows hold references to these two strings, so they must outlive it.
    const std::string protectRefusal = "Expected a window text and an enabled flag";
    const std::string ticketRefusal = "Expected a ticket text";
    // Nothing is converted between kinds: the text "true" and the number 1 are refused as flags
    // just like an entry left out, and painted wants the bare ticket text, not a map holding one.
    const struct {
        const char* name;
        const char* method;
        Value arguments;
        const std::string& message;
    } refused[] = {
        {"protect without arguments", "setProtected", Value(), protectRefusal},
        {"protect with a text", "setProtected", identity, protectRefusal},
        {"protect without a window", "setProtected", Value(ValueMap{{Value("enabled"), Value(true)}}), protectRefusal},
        {"protect without the flag", "setProtected", Value(ValueMap{{Value("window"), identity}}), protectRefusal},
        {"protect with a number for the window", "setProtected", lockWindowProtectArguments(Value(7), Value(true)),
         protectRefusal},
        {"protect with a text for the flag", "setProtected", lockWindowProtectArguments(identity, Value("true")),
         protectRefusal},
        {"protect with a number for the flag", "setProtected", lockWindowProtectArguments(identity, Value(1)),
         protectRefusal},
        {"painted without a ticket", "painted", Value(), ticketRefusal},
        {"painted with a number", "painted", Value(7), ticketRefusal},
        {"painted with a map", "painted", Value(ValueMap{{Value("ticket"), Value("t")}}), ticketRefusal},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        test::expectTaskError<PlatformException>(
            MethodChannel(channels, kApplicationLockWindowChannel).invokeMethod(row.method, row.arguments),
            row.message);
        // The same request goes out a second time because expectTaskError compares type and
        // message but not the code. If nothing is thrown, the first request has already recorded
        // the failure.
        try {
            call(row.method, row.arguments);
        } catch (const PlatformException& error) {
            EXPECT_EQ(error.code(), "invalid-arguments");
        }
    }
    EXPECT_FALSE(native->isProtected());
}

TEST_F(ApplicationLockWindowHandlerTest, AnUnknownMethodOrAMissingHandlerHasNoImplementation) {
    test::expectTaskError<MissingPluginException>(
        MethodChannel(channels, kApplicationLockWindowChannel).invokeMethod("blockScreenshots"),
        "No implementation found for method blockScreenshots on channel com.ulvoxen/application_lock_window");
    // Channels with no handler installed give the same exception as a handler that does not know
    // the method, so its type does not tell the two apart.
    PlatformChannels bare;
    ChannelApplicationLockWindow unanswered(bare);
    test::expectTaskError<MissingPluginException>(
        unanswered.identity(),
        "No implementation found for method identity on channel com.ulvoxen/application_lock_window");
}

// What the application takes from a shell's answers of other kinds: a
// flag only when exactly true, a name or ticket only when a text.
TEST(ChannelApplicationLockWindowTest, AnswersOfOtherKindsCountAsFalseOrNone) {
    const Value answers[] = {Value(), Value(1), Value("true"), Value(Bytes{1}), Value(ValueMap{})};
    for (const Value& answer : answers) {
        PlatformChannels shell;
        shell.setNativeHandler(kApplicationLockWindowChannel,
                               [answer](std::string, Value) -> QCoro::Task<Value> { co_return answer; });
        ChannelApplicationLockWindow window(shell);
        EXPECT_FALSE(test::runTask(window.protect(u"w"_qs, true)));
        EXPECT_FALSE(test::runTask(window.painted(u"t"_qs)));
        // Value("true") is a text, thus an acceptable name or ticket although not an acceptable
        // flag. That row stops here, after the two flag checks.
        if (answer.text() != nullptr) continue;
        EXPECT_EQ(test::runTask(window.identity()), std::nullopt);
        EXPECT_EQ(test::runTask(window.ticket()), std::nullopt);
    }
}

// The render loop's signals, raised by the test in the order a frame takes.
enum class LockWindowFrameStep { synchronize, swap };

TEST_F(ApplicationLockWindowHandlerTest, OnlyTheSwapOfAFrameSynchronizedAfterTheTicketConfirmsIt) {
    using Step = LockWindowFrameStep;
    // Signals in beforeTicket decide whether a frame is already in flight at the hand-out. In the
    // second row the first swap belongs to the synchronization made before the ticket and must not
    // count; the synchronize and swap after it confirm. In the third row no synchronization
    // follows the ticket, so three swaps confirm nothing.
    const struct {
        const char* name;
        std::vector<Step> beforeTicket;
        std::vector<Step> afterTicket;
        bool confirmed;
    } cases[] = {
        {"a frame synchronized after the hand-out", {}, {Step::synchronize, Step::swap}, true},
        {"the frame in flight swaps first, the next one confirms",
         {Step::synchronize},
         {Step::swap, Step::synchronize, Step::swap},
         true},
        {"only the frame in flight, swapped again and again",
         {Step::synchronize},
         {Step::swap, Step::swap, Step::swap},
         false},
        {"a synchronization whose frame never swaps", {}, {Step::synchronize}, false},
    };
    attachWindow();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto raise = [this](Step step) {
            if (step == Step::synchronize) {
                Q_EMIT quickWindow.beforeSynchronizing();
            } else {
                Q_EMIT quickWindow.frameSwapped();
            }
            lockWindowHandlerSettle();
        };
        for (const Step step : row.beforeTicket) raise(step);
        const std::optional<QString> ticket = test::runTask(client.ticket());
        ASSERT_TRUE(ticket);
        // The report has to be under way while the signals are raised. Waiting for it with runTask
        // would hold this thread in the event loop, and the steps below that end the wait would
        // not be reached.
        auto reported = SharedResult<bool>::fromTask(client.painted(*ticket));
        for (const Step step : row.afterTicket) raise(step);
        // An unconfirmed report may still be waiting for a swap. Taking the window away ends it
        // with false, and the same window is attached again because the next row uses it.
        if (!row.confirmed && !reported.isFinished()) {
            // Not answered yet: the window is gone before a later frame.
            native->setWindow(nullptr);
            lockWindowHandlerSettle();
            attachWindow();
        }
        ASSERT_TRUE(reported.isFinished());
        EXPECT_EQ(reported.value(), row.confirmed);
        // A ticket is reported once.
        EXPECT_FALSE(test::runTask(client.painted(*ticket)));
    }
}

TEST_F(ApplicationLockWindowHandlerTest, AReportWaitingOnAWindowThatGoesEndsUnconfirmed) {
    // A window of its own, destroyed without being replaced first, as when
    // the application's window closes under a waiting report.
    auto window = std::make_unique<QQuickWindow>();
    native->setWindow(window.get());
    const std::optional<QString> ticket = test::runTask(client.ticket());
    ASSERT_TRUE(ticket);
    auto reported = SharedResult<bool>::fromTask(client.painted(*ticket));
    auto frame = SharedResult<void>::fromTask(native->nextFrame());
    lockWindowHandlerSettle();
    // Without this check a report that answered at once would pass unnoticed, since the expected
    // answer is false in either case.
    ASSERT_FALSE(reported.isFinished());
    ASSERT_FALSE(frame.isFinished());
    window.reset();
    lockWindowHandlerSettle();
    EXPECT_TRUE(frame.isFinished());
    ASSERT_TRUE(reported.isFinished());
    EXPECT_FALSE(reported.value());
}

TEST_F(ApplicationLockWindowHandlerTest, TicketsLeftUnreportedAreForgottenOldestFirst) {
    attachWindow();
    std::vector<QString> tickets;
    // The bound is inclusive, so one ticket more than the limit is handed out. Were the limit 3, i
    // would run from 0 to 3 and give four tickets: the first is pushed out and tickets[1] is the
    // oldest kept.
    for (int i = 0; i <= QuickApplicationLockWindow::kMaxPendingTickets; ++i) {
        tickets.push_back(*test::runTask(client.ticket()));
    }
    // One frame serves the tickets still held, and it is swapped before the reports are made, so a
    // late report is still answered with true. Reporting the newest first must not cost the older
    // one its answer.
    Q_EMIT quickWindow.beforeSynchronizing();
    Q_EMIT quickWindow.frameSwapped();
    EXPECT_FALSE(test::runTask(client.painted(tickets.front())));
    EXPECT_TRUE(test::runTask(client.painted(tickets.back())));
    EXPECT_TRUE(test::runTask(client.painted(tickets[1])));
}

TEST_F(ApplicationLockWindowHandlerTest, AShownWindowConfirmsATicketWithItsNextFrame) {
    attachWindow();
    quickWindow.resize(200, 200);
    quickWindow.show();
    // The frame signals come from Qt's own rendering here, which needs an exposed window. The
    // report below then has to end within runTask's ten second limit.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&quickWindow));
    const std::optional<QString> ticket = test::runTask(client.ticket());
    ASSERT_TRUE(ticket);
    EXPECT_TRUE(test::runTask(client.painted(*ticket)));
}

}  // namespace
}  // namespace ulvox

// The application's end of the notification-action channel against a fake
// native side: what a shell without the channel answers, when the handler
// for the shell's calls appears, how the pending list is read, and the
// notification platform's answers on the systems without a dialog.
#include "ulvoxen_app/platform/notification_action_bridge.h"

#include <gtest/gtest.h>

#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/platform/attention_feedback.h"
#include "ulvoxen_app/platform/local_notifications.h"
#include "ulvoxen_app/platform/notification_platform.h"

namespace ulvox {
namespace {

using std::chrono::milliseconds;

// Checks the bridge for notification actions, the notification platform's answers and the
// attention feedback, each against native handlers living in the test. The bridge's fixture starts
// without a handler, which is how a shell without the channel looks, and installNative() adds one
// that records calls and answers by method name. Calls also go the other way: the shell announces
// "pending", and the bridge turns that into its change signal once it is listening. The tests
// therefore follow both what the bridge sends and when it begins and stops to listen.
constexpr const char* kBridgeCommand =
    R"({"token":"Tok_en-0123456789abcdefX","kind":"read","input":"","gestureAt":1700000001000,)"
    R"("context":{"version":1,"scope":"contact","owner":"me","target":"peer","reference":"m",)"
    R"("revision":0,"issuedAt":1700000000000,"sos":false,"choices":{},"extensions":{}}})";

struct BridgeCall {
    std::string method;
    Value arguments;
};

// Answers are looked up at call time, so a test may set them after installNative(). The bridges
// are locals of the tests and so are gone before m_channels is destroyed.
class NotificationActionBridgeTest : public ::testing::Test {
protected:
    // A native side that records every call and answers from `answers`.
    void installNative() {
        m_channels.setNativeHandler(kNotificationActionsChannel,
                                    [this](std::string method, Value arguments) -> QCoro::Task<Value> {
                                        m_calls.push_back({method, arguments});
                                        const auto answer = m_answers.find(method);
                                        // A method without a prepared answer gets null, as from a
                                        // shell that has nothing to report.
                                        co_return answer != nullptr ? *answer : Value();
                                    });
    }

    // The shell calls "pending"; answers whether `changes` fired.
    bool shellAnnouncesPending() {
        // Compares the counter before and after, so earlier announcements do not matter. It can
        // answer true only after count() has connected the bridge's signal.
        const int before = m_changes;
        try {
            test::runTask(m_channels.invokeApplication(kNotificationActionsChannel, "pending", Value()));
        } catch (const MissingPluginException&) {
            // Nobody answers on the application's side.
        }
        // Lets work queued by the call run before the counter is read; otherwise a late signal
        // would be missed.
        VirtualTimerFactory::settle();
        return m_changes > before;
    }

    // Connecting to the signal is itself a use of the bridge and makes it install its handler, so
    // calling this too early would spoil a test that expects nobody to listen.
    void count(PlatformNotificationActionBridge& bridge) {
        QObject::connect(&bridge, &PlatformNotificationActionBridge::changes, [this] { ++m_changes; });
    }

    PlatformChannels m_channels;
    ValueMap m_answers;
    std::vector<BridgeCall> m_calls;
    int m_changes = 0;
};

TEST_F(NotificationActionBridgeTest, WithoutTheNativeChannelEveryOperationIsQuiet) {
    // Both bridges give the same empty answers here: the unsupported one because it sends nothing,
    // the supported one because it treats the missing channel as nothing to report.
    for (const bool supported : {true, false}) {
        SCOPED_TRACE(supported);
        PlatformNotificationActionBridge bridge(m_channels, supported);
        EXPECT_EQ(test::runTask(bridge.takeOpen()), std::nullopt);
        EXPECT_TRUE(test::runTask(bridge.pending(ProtocolTime{})).empty());
        test::runTask(bridge.configure("me"));
        test::runTask(bridge.purge(NotificationScope::contact, std::string("peer")));
        EXPECT_FALSE(test::runTask(bridge.post(ValueMap{{"id", 1}})));
        EXPECT_FALSE(test::runTask(bridge.retireEnrichedPreviews("me", {}, "View SOS", "SOS", "Open")));
        // The supported bridge listens even though the native side is absent, since its own
        // handler does not depend on the shell's.
        EXPECT_EQ(bridge.listening(), supported);
    }
}

TEST_F(NotificationActionBridgeTest, ReportsAreSentUnlessUnsupportedAndAMissingShellFailsThem) {
    // A report lost to a missing shell would leave the press pending and
    // carried out again, so it fails; an unsupported bridge sends nothing.
    const std::vector<std::pair<const char*, std::function<QCoro::Task<void>(PlatformNotificationActionBridge&)>>>
        reports = {
            {"complete", [](auto& bridge) { return bridge.complete("Tok_en-0123456789abcdefX", "Saved"); }},
            {"deferred", [](auto& bridge) { return bridge.deferred("Tok_en-0123456789abcdefX", "Open"); }},
        };
    for (const auto& [method, send] : reports) {
        SCOPED_TRACE(method);
        {
            PlatformNotificationActionBridge absent(m_channels);
            // Needs the channel without a native handler, which is why each pass removes the
            // handler again at its end.
            EXPECT_THROW(test::runTask(send(absent)), MissingPluginException);
        }
        installNative();
        {
            PlatformNotificationActionBridge unsupported(m_channels, false);
            test::runTask(send(unsupported));
            EXPECT_TRUE(m_calls.empty());
            PlatformNotificationActionBridge disposed(m_channels);
            // A disposed bridge behaves like an unsupported one: the report ends without an error
            // and without a call.
            disposed.dispose();
            test::runTask(send(disposed));
            EXPECT_TRUE(m_calls.empty());
        }
        PlatformNotificationActionBridge bridge(m_channels);
        test::runTask(send(bridge));
        ASSERT_EQ(m_calls.size(), 1U);
        EXPECT_EQ(m_calls[0].method, method);
        EXPECT_EQ(m_calls[0].arguments["token"], Value("Tok_en-0123456789abcdefX"));
        // Only the type is checked, because the two reports carry different texts.
        EXPECT_TRUE(m_calls[0].arguments["feedback"].isText());
        m_calls.clear();
        m_channels.setNativeHandler(kNotificationActionsChannel, {});
    }
}

TEST_F(NotificationActionBridgeTest, AnUnsupportedBridgeNeverCalls) {
    installNative();
    // The shell would accept the post, so the false below comes from the bridge itself.
    m_answers.set(Value("post"), Value(true));
    PlatformNotificationActionBridge bridge(m_channels, false);
    // On a supported bridge this connection would install the handler; here the shell's
    // announcement still finds nobody.
    QObject::connect(&bridge, &PlatformNotificationActionBridge::changes, [this] { ++m_changes; });
    EXPECT_FALSE(test::runTask(bridge.post(ValueMap{})));
    EXPECT_EQ(test::runTask(bridge.takeOpen()), std::nullopt);
    EXPECT_TRUE(m_calls.empty());
    EXPECT_FALSE(shellAnnouncesPending());
}

TEST_F(NotificationActionBridgeTest, TheShellsCallsAreHeardOnlyOnceTheBridgeWasUsed) {
    installNative();
    // Each way the bridge is first used installs the handler.
    const std::vector<std::pair<const char*, std::function<void(PlatformNotificationActionBridge&)>>> firstUses = {
        {"takeOpen", [](auto& bridge) { test::runTask(bridge.takeOpen()); }},
        {"pending", [](auto& bridge) { test::runTask(bridge.pending(ProtocolTime{})); }},
        {"configure", [](auto& bridge) { test::runTask(bridge.configure("me")); }},
        {"post", [](auto& bridge) { test::runTask(bridge.post(ValueMap{})); }},
        {"changes", [this](auto& bridge) { count(bridge); }},
    };
    // Each pass uses a new bridge, because a bridge goes on listening after its first use and
    // would hide whether the next way installs the handler.
    for (const auto& [name, use] : firstUses) {
        SCOPED_TRACE(name);
        m_changes = 0;
        PlatformNotificationActionBridge bridge(m_channels);
        EXPECT_FALSE(shellAnnouncesPending()) << "nobody listens yet";
        use(bridge);
        EXPECT_TRUE(bridge.listening());
        // The "changes" case has already connected the counter. A second connection would count
        // the one announcement twice and give 2 where 1 is expected below.
        if (std::string(name) != "changes") count(bridge);
        EXPECT_TRUE(shellAnnouncesPending());
        // A method the bridge does not know is answered with null and raises no signal.
        EXPECT_EQ(test::runTask(m_channels.invokeApplication(kNotificationActionsChannel, "other", Value())),
                  Value());
        VirtualTimerFactory::settle();
        EXPECT_EQ(m_changes, 1) << "only \"pending\" announces changes";
        bridge.dispose();
        // Disposing takes the handler away again, so the same announcement that was heard a moment
        // ago is now lost.
        EXPECT_FALSE(shellAnnouncesPending());
    }
}

TEST_F(NotificationActionBridgeTest, PendingKeepsTheEntriesThatReadAsCommands) {
    installNative();
    PlatformNotificationActionBridge bridge(m_channels);
    const auto valid = parseJson(kBridgeCommand);
    auto malformed = valid;
    // A single unknown kind makes an otherwise valid command unreadable.
    malformed.map()->set(Value("kind"), Value("coming"));
    // The valid command stands between two bad entries, so the result shows that a bad entry is
    // skipped and does not end the reading of the list.
    m_answers.set(Value("pending"), Value(ValueList{malformed, valid, Value("text")}));
    // A moment is sent as UTC milliseconds, whatever its microseconds.
    const auto commands = test::runTask(bridge.pending(ProtocolTime(std::chrono::microseconds(1'700'000'002'345'678))));
    ASSERT_EQ(commands.size(), 1U);
    EXPECT_EQ(commands[0], *NotificationCommand::parse(valid));
    ASSERT_EQ(m_calls.size(), 1U);
    EXPECT_EQ(m_calls[0].method, "pending");
    // The 678 microseconds at the end are cut off: 2'345'678 becomes 2'345 and not the rounded
    // 2'346.
    EXPECT_EQ(m_calls[0].arguments, Value(ValueMap{{"now", std::int64_t{1'700'000'002'345}}}));

    // Anything but a list counts as no commands, including the text "[]", which is not parsed as
    // JSON.
    for (const auto& answer : {Value(), Value(ValueMap{}), Value("[]")}) {
        m_answers.set(Value("pending"), answer);
        EXPECT_TRUE(test::runTask(bridge.pending(ProtocolTime{})).empty()) << answer.debugString();
    }
}

TEST_F(NotificationActionBridgeTest, TheArgumentsAndAnswersOfEachMethod) {
    installNative();
    PlatformNotificationActionBridge bridge(m_channels);
    m_answers.set(Value("takeOpen"), Value(R"({"action":"OPEN_DEVICE_ACTIVITY"})"));
    // An integer 1 on purpose: it must not pass for an accepted post.
    m_answers.set(Value("post"), Value(1));
    m_answers.set(Value("retireEnrichedPreviews"), Value(true));
    EXPECT_EQ(test::runTask(bridge.takeOpen()), R"({"action":"OPEN_DEVICE_ACTIVITY"})");
    EXPECT_FALSE(test::runTask(bridge.post(ValueMap{{"id", 1}}))) << "only the boolean true counts";
    test::runTask(bridge.configure("owner-1"));
    test::runTask(bridge.purge(NotificationScope::group, std::nullopt, std::string("post-1")));
    EXPECT_TRUE(test::runTask(bridge.retireEnrichedPreviews("owner-1", {"sos-1"}, "View SOS", "Alert", "Open")));
    ASSERT_EQ(m_calls.size(), 5U);
    EXPECT_EQ(m_calls[1].arguments, Value(ValueMap{{"id", 1}}));
    EXPECT_EQ(m_calls[2].arguments, Value(ValueMap{{"owner", "owner-1"}}));
    // The missing target is sent as an explicit null, so the key is present in the call even when
    // nothing was given for it.
    EXPECT_EQ(m_calls[3].arguments,
              Value(ValueMap{{"scope", "group"}, {"target", Value()}, {"reference", "post-1"}}));
    // The body comes before the title in the method's parameters, so "View SOS" lands in sosBody
    // and "Alert" in sosTitle. Both are plain texts, and swapping them would compile.
    EXPECT_EQ(toJsonText(m_calls[4].arguments),
              R"({"owner":"owner-1","sosTitle":"Alert","sosBody":"View SOS","publicSos":["sos-1"],)"
              R"("genericBody":"Open"})");
}

TEST_F(NotificationActionBridgeTest, NativeFailuresReachTheCaller) {
    m_channels.setNativeHandler(kNotificationActionsChannel, [](std::string, Value) -> QCoro::Task<Value> {
        throw PlatformException("unavailable", "Notification service unavailable");
        // Never reached, but needed: the co_return makes the lambda a coroutine, so the exception
        // is carried by the returned task and does not escape from the call itself.
        co_return Value();
    });
    // A platform error is passed on by each of these methods, unlike a missing channel, which they
    // treat as an empty answer.
    PlatformNotificationActionBridge bridge(m_channels);
    test::expectTaskError<PlatformException>(bridge.takeOpen(), "Notification service unavailable");
    test::expectTaskError<PlatformException>(bridge.pending(ProtocolTime{}), "Notification service unavailable");
    test::expectTaskError<PlatformException>(bridge.configure("me"), "Notification service unavailable");
    // The handler would still throw, so the empty results below prove that it is no longer called.
    bridge.dispose();
    EXPECT_EQ(test::runTask(bridge.takeOpen()), std::nullopt) << "nothing is called once disposed";
    EXPECT_FALSE(test::runTask(bridge.retireEnrichedPreviews("me", {}, "", "", "")));
}

// Answers each request at once and keeps nothing, since the platform under test only needs some
// facility to be constructed with.
class NotificationPlatformFacility final : public LocalNotifications {
public:
    QCoro::Task<bool> initialize() override { co_return true; }
    QCoro::Task<std::optional<bool>> enabled() override { co_return true; }
    QCoro::Task<void> show(LocalNotification) override { co_return; }
    QCoro::Task<void> cancel(std::int32_t) override { co_return; }
    QCoro::Task<void> cancelAll() override { co_return; }
    QCoro::Task<void> schedule(LocalNotification, milliseconds) override { co_return; }
    std::vector<LocalNotification> pendingRequests() const override { return {}; }
};

TEST(NotificationPlatformTest, OnlyMobileAndAppleSystemsHaveAPermissionDialog) {
    NotificationPlatformFacility facility;
    using System = NotificationPlatform::System;
    const std::pair<System, bool> cases[] = {{System::android, true},     {System::ios, true},
                                             {System::macos, true},       {System::linuxDesktop, false},
                                             {System::windows, false}};
    for (const auto& [system, dialog] : cases) {
        NotificationPlatform platform(facility, system);
        EXPECT_EQ(platform.hasPermissionDialog(), dialog) << static_cast<int>(system);
        // The request ends without an answer on each system, also where a dialog exists and
        // although the facility reports notifications as enabled.
        EXPECT_EQ(test::runTask(platform.permission(true)), std::nullopt);
        EXPECT_TRUE(test::runTask(platform.channelAvailable("baby_monitor_alerts_v1")));
    }
    // Ties the test to a Linux desktop build; the loop above passes the system explicitly and does
    // not depend on it.
    EXPECT_EQ(NotificationPlatform::kHere, System::linuxDesktop);
}

TEST(AttentionFeedbackTest, PlaysOnlyWhenEnabledAndNeverFails) {
    PlatformChannels channels;
    std::vector<Value> calls;
    // The handler below reads this by reference, so changing it later changes the next answer.
    Value answer(true);
    PlatformAttentionFeedback disabled(channels, false);
    PlatformAttentionFeedback enabled(channels, true);
    // With no handler on the channel the enabled feedback reports false and raises nothing.
    EXPECT_FALSE(test::runTask(enabled.play(AttentionKind::sos, "sos_received_channel_id")))
        << "no native handler";
    channels.setNativeHandler(kDiscoveryChannel, [&](std::string method, Value arguments) -> QCoro::Task<Value> {
        // Other methods raise the same error as an absent handler, so a call under a wrong name
        // would end as false and fail the expectation of true.
        if (method != "attention") throw MissingPluginException(kDiscoveryChannel, method);
        calls.push_back(arguments);
        // A copy: QCoro's co_return moves out of a non-const lvalue.
        co_return Value(answer);
    });
    EXPECT_FALSE(test::runTask(disabled.play(AttentionKind::message, "chat_received_channel_id")));
    EXPECT_TRUE(calls.empty()) << "disabled: nothing is asked";
    EXPECT_TRUE(test::runTask(enabled.play(AttentionKind::alert, "baby_monitor_alerts_v1")));
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0]["kind"], Value("alert"));
    EXPECT_EQ(calls[0]["channelId"], Value("baby_monitor_alerts_v1"));
    EXPECT_TRUE(calls[0]["pattern"].isList());
    // The text "true" is not the boolean, so the feedback counts as not played.
    answer = Value("true");
    EXPECT_FALSE(test::runTask(enabled.play(AttentionKind::message, "chat_received_channel_id")));
}

}  // namespace
}  // namespace ulvox

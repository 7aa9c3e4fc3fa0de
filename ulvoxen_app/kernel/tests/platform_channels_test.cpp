// Method channels between the application and the native shell: exact-true
// answers, missing handlers on either side, and calls of the shell arriving
// as events of the loop.
#include "ulvoxen_app/kernel/platform/platform_channels.h"

#include <gtest/gtest.h>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"

namespace ulvox {
namespace {

// The coroutine reads the captured answer through the lambda object rather than from its own
// frame, so the handler has to outlive each task it returns.
PlatformChannelHandler answering(Value answer) {
    return [answer](std::string, Value) -> QCoro::Task<Value> { co_return answer; };
}

TEST(PlatformChannelsTest, OnlyTheBooleanTrueCountsAsTrue) {
    struct Case {
        const char* name;
        Value answer;
        bool expected;
    };
    // Beside true itself, the rows hold values a loose test could take for true: the number 1, the
    // text "true", and a list and a map that merely contain true.
    const Case cases[] = {
        {"true", Value(true), true},
        {"false", Value(false), false},
        {"nothing", Value(), false},
        {"one", Value(1), false},
        {"text true", Value("true"), false},
        {"list with true", Value(Value::List{Value(true)}), false},
        {"map with true", Value(ValueMap{{Value("value"), Value(true)}}), false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // A new set of channels for each row keeps the handler of one row from answering the next.
        PlatformChannels channels;
        channels.setNativeHandler("test/flags", answering(item.answer));
        const MethodChannel channel(channels, "test/flags");
        EXPECT_EQ(test::runTask(channel.invokeFlag("ask")), item.expected);
        // The same answers go to the free function directly, so that the channel and the bare
        // check cannot come to differ.
        EXPECT_EQ(answeredTrue(item.answer), item.expected);
    }
}

TEST(PlatformChannelsTest, CallsReachTheHandlerWithMethodAndArguments) {
    PlatformChannels channels;
    std::string seenMethod;
    Value seenArguments;
    // The handler writes to locals by reference. This works because runTask finishes the call
    // before the expectations read them.
    channels.setNativeHandler("test/echo", [&](std::string method, Value arguments) -> QCoro::Task<Value> {
        seenMethod = method;
        seenArguments = arguments;
        co_return Value(Bytes{1, 2, 3});
    });
    const MethodChannel channel(channels, "test/echo");
    const auto answer = test::runTask(channel.invokeMethod("store", Value(ValueMap{{Value("slot"), Value("a")}})));
    EXPECT_EQ(seenMethod, "store");
    EXPECT_EQ(seenArguments["slot"], Value("a"));
    EXPECT_EQ(answer, Value(Bytes{1, 2, 3}));
}

TEST(PlatformChannelsTest, AMissingHandlerFailsUnlessTheCallerMayGoWithoutIt) {
    PlatformChannels channels;
    const MethodChannel channel(channels, "test/absent");
    // The message is part of the expectation: it has to name both the method and the channel.
    test::expectTaskError<MissingPluginException>(channel.invokeMethod("resetLocalData"),
                                                  "No implementation found for method resetLocalData on channel "
                                                  "test/absent");
    // The same call as above, but here the missing handler turns into an empty Value instead of an
    // exception.
    EXPECT_EQ(test::runTask(channel.invokeIgnoringMissing("resetLocalData")), Value());

    // Only the missing handler is forgiven: the handler's own failure passes.
    channels.setNativeHandler("test/absent", [](std::string, Value) -> QCoro::Task<Value> {
        throw PlatformException("unavailable", "Native key file unavailable");
        // Never reached, yet needed: co_return makes the lambda a coroutine. Without it the body
        // would be a plain function, and the exception would leave the call itself instead of
        // arriving through the task.
        co_return Value();
    });
    test::expectTaskError<PlatformException>(channel.invokeIgnoringMissing("resetLocalData"),
                                             "Native key file unavailable");

    // Setting an empty handler removes the earlier one, and the channel counts as having none
    // again.
    channels.setNativeHandler("test/absent", {});
    EXPECT_FALSE(channels.hasNativeHandler("test/absent"));
}

TEST(PlatformChannelsTest, CallsOfTheShellArriveAsEventsOfTheLoop) {
    PlatformChannels channels;
    const MethodChannel channel(channels, "test/discovery");
    bool handled = false;
    channel.setMethodCallHandler([&](std::string method, Value) -> QCoro::Task<Value> {
        handled = true;
        // The answer depends on the method name, so the true expected below also shows that the
        // name arrived unchanged.
        co_return Value(method == "sleepRuntime");
    });
    auto call = channels.invokeApplication("test/discovery", "sleepRuntime", Value());
    // The shell's call has returned to it; the application has not run yet.
    EXPECT_FALSE(handled);
    // Running the task turns the loop, which lets the handler run and its answer come back.
    EXPECT_EQ(test::runTask(std::move(call)), Value(true));
    EXPECT_TRUE(handled);

    // Nothing listens on this channel, so the shell gets the same kind of error and wording as the
    // application does in the other direction.
    test::expectTaskError<MissingPluginException>(channels.invokeApplication("test/other", "uiDetached", Value()),
                                                  "No implementation found for method uiDetached on channel "
                                                  "test/other");
}

}  // namespace
}  // namespace ulvox

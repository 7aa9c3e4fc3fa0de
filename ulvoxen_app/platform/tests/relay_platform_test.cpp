// The relay bridge against a fake shell: what an unsupported bridge does
// without calling, how answers are read, the arguments sent, the incoming
// "changed" call and the disposal.
#include "ulvoxen_app/platform/relay_platform.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"

namespace ulvox {
namespace {

// The defaulted comparison lets a test check a whole list of calls at once, with their order and
// arguments.
struct RelayCall {
    std::string method;
    Value arguments;
    bool operator==(const RelayCall&) const = default;
};

class RelayPlatformTest : public test::AsyncTest {
protected:
    // Installs the fake shell; calling it again puts a new answer in place of the last one. The
    // call is recorded before the answer is worked out, so a call whose answer throws is in the
    // list too. Such an exception leaves the coroutine through its task, which is how a test plays
    // a failing shell.
    void shell(std::function<Value(const std::string&)> answer) {
        m_channels.setNativeHandler(kRelayChannel, [this, answer](std::string method, Value arguments) -> QCoro::Task<Value> {
            calls.push_back({method, arguments});
            co_return answer(method);
        });
    }
    // The opposite direction: the shell calls into the application, and the call has finished when
    // this returns.
    void shellCalls(const std::string& method) {
        run(m_channels.invokeApplication(kRelayChannel, method, Value()));
    }
    PlatformChannels& channels() { return m_channels; }

    std::vector<RelayCall> calls;

private:
    PlatformChannels m_channels;
};

TEST_F(RelayPlatformTest, AnUnsupportedBridgeNeverCallsAndNeverEmits) {
    // This shell would say true to everything, so the empty reading and the false below can only
    // come from the bridge itself.
    shell([](const std::string&) { return Value(true); });
    RelayPlatform platform(channels(), false);
    int changes = 0;
    QObject::connect(&platform, &RelayPlatform::changes, [&changes] { ++changes; });
    EXPECT_EQ(run(platform.powered()), std::nullopt);
    EXPECT_FALSE(run(platform.setActive(true)));
    // No handler for incoming calls was installed either, so the shell's call fails before any
    // disposal.
    test::expectTaskError<MissingPluginException>(
        channels().invokeApplication(kRelayChannel, "changed", Value()),
        "No implementation found for method changed on channel com.ulvoxen/relay");
    run(platform.dispose());
    EXPECT_TRUE(platform.disposed());
    // Checked after the disposal, which therefore sent nothing to the shell.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(changes, 0);
    // The background-launch calls go to the shell all the same.
    EXPECT_TRUE(run(platform.backgroundLaunchRegistered()));
    EXPECT_EQ(calls, (std::vector<RelayCall>{{"backgroundLaunchRegistered", Value()}}));
}

TEST_F(RelayPlatformTest, AnswersAreReadStrictly) {
    struct Case {
        const char* name;
        Value state;
        std::optional<bool> powered;
    };
    // A missing or mistyped value becomes an empty reading and not false: the integer 1 is not
    // taken for true, and an answer that is no map counts like a map without the key.
    const std::vector<Case> cases = {
        {"powered", ValueMap{{"powered", true}}, true},
        {"on battery", ValueMap{{"powered", false}}, false},
        {"not a boolean", ValueMap{{"powered", 1}}, std::nullopt},
        {"no key", ValueMap{}, std::nullopt},
        {"no map", Value(), std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        shell([&testCase](const std::string&) { return testCase.state; });
        RelayPlatform platform(channels(), true);
        EXPECT_EQ(run(platform.powered()), testCase.powered);
    }
    // Only claimHiddenExit gets a real boolean; the other methods get the text "true", which must
    // read as false.
    shell([](const std::string& method) { return method == "claimHiddenExit" ? Value(true) : Value("true"); });
    RelayPlatform platform(channels(), true);
    EXPECT_FALSE(run(platform.setActive(true))) << "only the boolean true counts";
    EXPECT_FALSE(run(platform.isHiddenLaunch()));
    EXPECT_TRUE(run(platform.claimHiddenExit()));
    // An empty answer is read as false and raises no error.
    shell([](const std::string&) { return Value(); });
    EXPECT_FALSE(run(platform.setActive(true)));
}

TEST_F(RelayPlatformTest, TheArgumentsSent) {
    shell([](const std::string&) { return Value(true); });
    RelayPlatform platform(channels(), true);
    run(platform.setActive(true));
    run(platform.setBackground(true));
    run(platform.setBackground(false, std::string("power settings")));
    run(platform.cancelBackgroundEnable());
    // The "reason" key is present only when a reason was given; the first setBackground call has
    // no such key, not an empty one. A method without arguments sends an empty value.
    EXPECT_EQ(calls, (std::vector<RelayCall>{
                         {"active", ValueMap{{"enabled", true}}},
                         {"setBackground", ValueMap{{"enabled", true}}},
                         {"setBackground", ValueMap{{"enabled", false}, {"reason", "power settings"}}},
                         {"cancelBackgroundEnable", Value()},
                     }));
}

TEST_F(RelayPlatformTest, ChangesAreHeardFromTheFirstReadingUntilDispose) {
    // Only "active" fails here. Readings still work, while the switch-off sent by the disposal
    // ends in an error.
    shell([](const std::string& method) {
        if (method == "active") throw PlatformException("unavailable", "Shell gone");
        return Value(ValueMap{{"powered", true}});
    });
    RelayPlatform platform(channels(), true);
    int changes = 0;
    QObject::connect(&platform, &RelayPlatform::changes, [&changes] { ++changes; });
    // This reading must come first, because it is what makes the bridge listen for the shell's
    // calls.
    run(platform.powered());
    shellCalls("changed");
    shellCalls("somethingElse");
    // Of the two incoming calls only "changed" is passed on; the unknown method is accepted
    // without an error and without a signal.
    EXPECT_EQ(changes, 1);
    // A failed switch-off still removes the handler before it is reported.
    test::expectTaskError<PlatformException>(platform.dispose(), "Shell gone");
    EXPECT_TRUE(platform.disposed());
    test::expectTaskError<MissingPluginException>(
        channels().invokeApplication(kRelayChannel, "changed", Value()),
        "No implementation found for method changed on channel com.ulvoxen/relay");
    // A reading after the disposal still completes, and the count of changes stays at one.
    run(platform.powered());
    EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace ulvox

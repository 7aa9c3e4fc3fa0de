// The hotspot service over its channel, against a double of the shell that
// keeps the channel's method contract and can hold or fail each answer.
#include "ulvoxen_app/links/hotspot/method_channel_hotspot_native.h"

#include <gtest/gtest.h>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvoxen_app/links/platform_hotspot/hotspot_native_factory.h"
#include "ulvoxen_app/links/testing/hotspot_test_support.h"

namespace ulvox {
namespace {

// Drives the hotspot service through its public calls and checks two sides at once: what the
// caller gets back and which calls the shell double recorded. The channel table, the shell and two
// tokens are shared within a test, while make() builds the service, so a loop can start each case
// with a service that has no owner. A test scripts an answer, a failure or a hold in the shell
// first and calls the service afterwards, because the script must stand before the call arrives. A
// successful host() makes its token the owner, and stop() or close() ends that.
class HotspotNativeTest : public test::AsyncTest {
protected:
    // The body runs after the members below are constructed, so the shell double exists when its
    // handler is wired in.
    HotspotNativeTest() { channels.setNativeHandler(kHotspotChannel, shell.handler()); }

    // The two flags are fixed for the life of a service: supported decides whether claims are
    // possible at all, and byInterface decides which form of join answer it accepts.
    std::unique_ptr<MethodChannelHotspotNative> make(bool supported = true, bool byInterface = false) {
        return std::make_unique<MethodChannelHotspotNative>(MethodChannel(channels, kHotspotChannel), supported,
                                                            byInterface);
    }

    PlatformChannels channels;
    test::HotspotShellDouble shell;
    const std::string token = test::hotspotToken('A');
    const std::string other = test::hotspotToken('B');
};

// Each case gives one reason for refusal. Both kinds of claim must fail with the same error, and
// the shell must hear nothing, so the check has to come before the channel call.
TEST_F(HotspotNativeTest, ClaimsAreRefusedBeforeAnyCall) {
    struct Case {
        const char* name;
        bool supported;
        bool owned;
        bool closing;
        std::string token;
    };
    // The last two cases split the token check: 23 letters fail by length, while 23 letters and a
    // dot make 24 characters, leaving the dot as the fault.
    const Case cases[] = {
        {"unsupported", false, false, false, test::hotspotToken('A')},
        {"owned by another token", true, true, false, test::hotspotToken('A')},
        {"closing", true, false, true, test::hotspotToken('A')},
        {"23 characters", true, false, false, std::string(23, 'A')},
        {"a character outside the token alphabet", true, false, false, std::string(23, 'A') + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto native = make(c.supported);
        if (c.owned) {
            run(native->host(other));
        }
        // Closing needs an owner here, since it is the owner's stop that can be held. While the
        // shell holds that stop, close() stays unfinished, and the owner is still recorded because
        // the stop has not been answered.
        if (c.closing) {
            shell.hold("stop");
            run(native->host(other));
            auto closing = native->close();
            settle();
            EXPECT_TRUE(native->ownerToken().has_value());
        }
        // Forgets the host and stop calls made while arranging the case, so that the empty list
        // below speaks for the refused claims alone.
        shell.calls.clear();
        test::expectTaskError<StateError>(native->host(c.token), kHotspotUnavailableOrOwned);
        test::expectTaskError<StateError>(native->join(c.token, test::hotspotParameters()), kHotspotUnavailableOrOwned);
        EXPECT_EQ(shell.calls, std::vector<std::string>{});
        // Lets the held stop answer, so the close begun above can finish before close() is called
        // again. The cases that held nothing pass through here too.
        shell.release("stop");
        settle();
        run(native->close());
    }
}

// The shell's answer is checked field by field before a network is built from it. Wrong types, a
// missing map and values out of range all give the same FormatError.
TEST_F(HotspotNativeTest, HostAnswers) {
    const Value good = test::hostAnswer("Ulvoxen 12", "password1", {"192.168.49.1"});
    struct Case {
        const char* name;
        Value answer;
        bool valid;
    };
    const Case cases[] = {
        {"valid", good, true},
        {"two addresses", test::hostAnswer("Ulvoxen 12", "password1", {"192.168.49.1", "10.0.0.7"}), true},
        {"a loopback address", test::hostAnswer("Ulvoxen 12", "password1", {"127.0.0.1"}), false},
        {"a public address", test::hostAnswer("Ulvoxen 12", "password1", {"8.8.8.8"}), false},
        {"no address", test::hostAnswer("Ulvoxen 12", "password1", {}), false},
        {"a 7-character password", test::hostAnswer("Ulvoxen 12", "passwor", {"192.168.49.1"}), false},
        {"a 33-byte SSID", test::hostAnswer(std::string(33, 's'), "password1", {"192.168.49.1"}), false},
        {"a control character in the SSID", test::hostAnswer("Ulv\noxen", "password1", {"192.168.49.1"}), false},
        {"no map", Value(), false},
        {"SSID as bytes",
         Value(ValueMap{{"ssid", Bytes{1}}, {"password", "password1"}, {"addresses", test::textList({"10.0.0.1"})}}),
         false},
        {"addresses as text", Value(ValueMap{{"ssid", "s"}, {"password", "password1"}, {"addresses", "10.0.0.1"}}),
         false},
        {"an address that is no text",
         Value(ValueMap{{"ssid", "s"}, {"password", "password1"}, {"addresses", Value::List{Value(10)}}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto native = make();
        shell.answers["host"] = c.answer;
        if (c.valid) {
            const HotspotHostNetwork network = run(native->host(token));
            // The expected values are read back from the scripted answer, so the case with two
            // addresses expects a size of 2 without a column of its own.
            EXPECT_EQ(network.ssid(), *c.answer["ssid"].text());
            EXPECT_EQ(network.password(), "password1");
            EXPECT_EQ(network.addresses().size(), c.answer["addresses"].list()->size());
        } else {
            test::expectTaskError<FormatError>(native->host(token), kInvalidLocalHotspotNetwork);
        }
        // A failed host leaves the token the owner until it is stopped.
        EXPECT_EQ(native->ownerToken(), token);
        // Even after a rejected answer the caller has to stop with the same token, and that stop
        // clears the owner.
        run(native->stop(token));
        EXPECT_FALSE(native->ownerToken().has_value());
        run(native->close());
    }
}

// An answer is judged by the form the service was built for, not by the form it happens to have. A
// proxy answer to an interface service therefore fails with the interface error, and the reverse
// fails with the proxy error.
TEST_F(HotspotNativeTest, JoinAnswersInBothForms) {
    const Bytes secret(32, 7);
    struct Case {
        const char* name;
        bool byInterface;
        Value answer;
        const char* error;  // none: accepted
    };
    // Ports run from 1 to 65535, so 0 and 65536 sit just outside, and a secret must have exactly
    // 32 bytes, so 31 and 33 are both refused. In the interface form a proxy key holding null
    // counts as absent, but one holding a value spoils the answer.
    const Case cases[] = {
        {"proxy", false, Value(ValueMap{{"proxyPort", 40000}, {"proxySecret", secret}}), nullptr},
        {"proxy port 65535", false, Value(ValueMap{{"proxyPort", 65535}, {"proxySecret", secret}}), nullptr},
        {"proxy port 0", false, Value(ValueMap{{"proxyPort", 0}, {"proxySecret", secret}}), kInvalidLocalHotspotProxy},
        {"proxy port 65536", false, Value(ValueMap{{"proxyPort", 65536}, {"proxySecret", secret}}),
         kInvalidLocalHotspotProxy},
        {"proxy port as text", false, Value(ValueMap{{"proxyPort", "40000"}, {"proxySecret", secret}}),
         kInvalidLocalHotspotProxy},
        {"a 31-byte secret", false, Value(ValueMap{{"proxyPort", 40000}, {"proxySecret", Bytes(31, 7)}}),
         kInvalidLocalHotspotProxy},
        {"a 33-byte secret", false, Value(ValueMap{{"proxyPort", 40000}, {"proxySecret", Bytes(33, 7)}}),
         kInvalidLocalHotspotProxy},
        {"a source address in the proxy form", false, Value(ValueMap{{"sourceAddress", "192.168.49.2"}}),
         kInvalidLocalHotspotProxy},
        {"interface", true, Value(ValueMap{{"sourceAddress", "192.168.49.2"}}), nullptr},
        {"interface with null proxy keys", true,
         Value(ValueMap{{"sourceAddress", "192.168.49.2"}, {"proxyPort", Value()}, {"proxySecret", Value()}}), nullptr},
        {"interface with a proxy port", true, Value(ValueMap{{"sourceAddress", "192.168.49.2"}, {"proxyPort", 4000}}),
         kInvalidJoinedHotspotInterface},
        {"interface with a proxy secret", true,
         Value(ValueMap{{"sourceAddress", "192.168.49.2"}, {"proxySecret", secret}}), kInvalidJoinedHotspotInterface},
        {"interface on loopback", true, Value(ValueMap{{"sourceAddress", "127.0.0.1"}}),
         kInvalidJoinedHotspotInterface},
        {"interface without an address", true, Value(ValueMap{}), kInvalidJoinedHotspotInterface},
        {"interface as a proxy", true, Value(ValueMap{{"proxyPort", 40000}, {"proxySecret", secret}}),
         kInvalidJoinedHotspotInterface},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto native = make(true, c.byInterface);
        shell.answers["join"] = c.answer;
        if (c.error == nullptr) {
            const HotspotJoinedNetwork joined = run(native->join(token, test::hotspotParameters()));
            // Just one form is filled in a joined network: the address without port and secret, or
            // the port and secret without the address.
            if (c.byInterface) {
                EXPECT_EQ(joined.sourceAddress, "192.168.49.2");
                EXPECT_FALSE(joined.proxyPort.has_value());
                EXPECT_EQ(joined.proxySecret, nullptr);
            } else {
                EXPECT_EQ(joined.proxyPort, *c.answer["proxyPort"].integer());
                // Asserted rather than expected, because the next line dereferences the secret.
                ASSERT_NE(joined.proxySecret, nullptr);
                EXPECT_TRUE(sameBytes(joined.proxySecret->view(), secret));
                EXPECT_FALSE(joined.sourceAddress.has_value());
            }
        } else {
            test::expectTaskError<FormatError>(native->join(token, test::hotspotParameters()), c.error);
        }
        run(native->close());
    }
    // The shell hears the token and the host's private map.
    const Value& sent = shell.arguments.at("join");
    EXPECT_EQ(*sent["token"].text(), token);
    EXPECT_EQ(*sent["ssid"].text(), test::hotspotParameters().ssid());
    EXPECT_EQ(*sent["port"].integer(), test::hotspotParameters().port());
}

// Asking for the state turns a missing map, a missing handler or a platform failure into "can do
// neither". An error of another kind still reaches the caller, as the end of the test shows.
TEST_F(HotspotNativeTest, StateAnswers) {
    struct Case {
        const char* name;
        // Run inside the loop rather than when the table is built, since the cases change the
        // shared shell and channels and would otherwise overwrite one another.
        std::function<void()> arrange;
        HotspotNativeState expected;
    };
    // The value 1 and the text "true" both read as false: the check is for the boolean itself, not
    // for something that could be converted to it.
    const Case cases[] = {
        {"both", [&] { shell.answers["state"] = Value(ValueMap{{"canHost", true}, {"canJoin", true}}); },
         {true, true}},
        {"only exactly true counts",
         [&] { shell.answers["state"] = Value(ValueMap{{"canHost", 1}, {"canJoin", "true"}}); }, {false, false}},
        {"a missing map", [&] { shell.answers["state"] = Value(); }, {false, false}},
        {"no handler in the shell", [&] { channels.setNativeHandler(kHotspotChannel, {}); }, {false, false}},
        {"a platform failure", [&] { shell.failures["state"] = 1; }, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the case before may have left: one case removes the handler and another
        // scripts a failure.
        channels.setNativeHandler(kHotspotChannel, shell.handler());
        shell.failures.clear();
        c.arrange();
        auto native = make();
        EXPECT_EQ(run(native->state()), c.expected);
        run(native->close());
    }
    channels.setNativeHandler(kHotspotChannel, shell.handler());
    shell.failures.clear();
    // This error is not swallowed like the platform failure in the table; it comes out of state()
    // with its own message.
    shell.stateError = true;
    auto native = make();
    test::expectTaskError<StateError>(native->state(), "Shell state broken");
}

// A stop by a token that is not the owner succeeds quietly without a call, and two stops by the
// owner that overlap share one call to the shell.
TEST_F(HotspotNativeTest, StopsOnlyTheOwnerAndOnce) {
    auto native = make();
    run(native->host(token));
    shell.calls.clear();
    run(native->stop(other));
    EXPECT_EQ(shell.calls, std::vector<std::string>{});

    // The hold keeps the first stop unanswered, so the second one surely arrives while it is still
    // under way.
    shell.hold("stop");
    auto first = SharedResult<void>::fromTask(native->stop(token));
    auto second = SharedResult<void>::fromTask(native->stop(token));
    settle();
    EXPECT_EQ(shell.calls, std::vector<std::string>{"stop"});
    shell.release("stop");
    // Both callers get the outcome of the single call, so neither is left waiting.
    run(test::awaitResult(first));
    run(test::awaitResult(second));
    EXPECT_EQ(shell.calls, std::vector<std::string>{"stop"});
    EXPECT_FALSE(native->ownerToken().has_value());
    // A stop that is no longer the owner's makes no call.
    run(native->stop(token));
    EXPECT_EQ(shell.calls.size(), 1u);
}

TEST_F(HotspotNativeTest, AFailedStopKeepsTheOwnerUntilALaterStopSucceeds) {
    auto native = make();
    run(native->host(token));
    // The number counts the calls that fail: 1 makes the next stop fail, and the stop after it
    // succeeds without clearing anything.
    shell.failures["stop"] = 1;
    test::expectTaskError<PlatformException>(native->stop(token), "stop refused");
    // After a failed stop the hotspot may still be up in the shell, so the token stays the owner
    // and blocks other claims until a stop gets through.
    EXPECT_EQ(native->ownerToken(), token);
    test::expectTaskError<StateError>(native->host(other), kHotspotUnavailableOrOwned);
    run(native->stop(token));
    EXPECT_FALSE(native->ownerToken().has_value());
    run(native->host(other));
}

TEST_F(HotspotNativeTest, AnAnswerAfterTheStopBeganIsCancelled) {
    auto native = make();
    shell.hold("host");
    auto hosting = SharedResult<HotspotHostNetwork>::fromTask(native->host(token));
    settle();
    // The stop is held too, so it has begun but not ended when the host answer arrives. That the
    // answer is good does not help: the claim ends as cancelled.
    shell.hold("stop");
    auto stopping = SharedResult<void>::fromTask(native->stop(token));
    shell.release("host");
    EXPECT_EQ(run(test::captureOutcome(hosting)),
              test::errorOutcome<StateError>(kHotspotPreparationCancelled));
    shell.release("stop");
    run(test::awaitResult(stopping));
}

// A failed close leaves the service between open and closed: it takes no new work, but a second
// close() tries the owner's stop again.
TEST_F(HotspotNativeTest, CloseStopsTheOwnerAndATailedStopFailsTheClose) {
    auto native = make();
    run(native->host(token));
    shell.failures["stop"] = 1;
    test::expectTaskError<PlatformException>(native->close(), "stop refused");
    EXPECT_FALSE(native->isClosed());
    // Closing: no state, no claim, but the owner's stop still runs.
    EXPECT_EQ(run(native->state()), HotspotNativeState{});
    test::expectTaskError<StateError>(native->host(other), kHotspotUnavailableOrOwned);
    shell.calls.clear();
    run(native->close());
    // The second close makes one call, the owner's stop, and only then does the service count as
    // closed and its stream of lost tokens end.
    EXPECT_EQ(shell.calls, std::vector<std::string>{"stop"});
    EXPECT_TRUE(native->isClosed());
    EXPECT_TRUE(native->lostTokens().ended());
    run(native->stop(token));
    EXPECT_EQ(shell.calls.size(), 1u);
}

// Here the calls run the other way, from the shell to the application. A report with a malformed
// token fails back to the shell and does not reach the listener.
TEST_F(HotspotNativeTest, LostTokensReachListenersUntilClose) {
    auto native = make();
    std::vector<std::string> lost;
    bool ended = false;
    auto subscription = native->lostTokens().listen([&](const std::string& t) { lost.push_back(t); },
                                                    [&] { ended = true; });
    run(channels.invokeApplication(kHotspotChannel, kHotspotLostMethod, Value(ValueMap{{"token", token}})));
    test::expectTaskError<PlatformException>(
        channels.invokeApplication(kHotspotChannel, kHotspotLostMethod, Value(ValueMap{{"token", "short"}})),
        "Invalid hotspot report");
    EXPECT_EQ(lost, std::vector<std::string>{token});
    run(native->close());
    EXPECT_TRUE(ended);
    // Closing also takes the service's handler off the channel, so a late report is answered as if
    // the method did not exist.
    test::expectTaskError<MissingPluginException>(
        channels.invokeApplication(kHotspotChannel, kHotspotLostMethod, Value(ValueMap{{"token", token}})),
        "No implementation found for method lost on channel fr.korvaldi.ulvoxen/hotspot");
}

// Goes through the factory instead of make(), to cover the choice made for the platform. The
// shell's handler is wired in, so a call would show in its list.
TEST_F(HotspotNativeTest, OnLinuxTheDeviceCanNeitherHostNorJoinAndTheShellIsNeverAsked) {
    auto native = createHotspotNative(FastLanePlatform::linux, channels);
    EXPECT_EQ(run(native->state()), HotspotNativeState{});
    test::expectTaskError<StateError>(native->host(token), kHotspotUnavailableOrOwned);
    test::expectTaskError<StateError>(native->join(token, test::hotspotParameters()), kHotspotUnavailableOrOwned);
    // Stopping with no owner and closing an unsupported service both succeed, so callers need no
    // special case for this platform.
    run(native->stop(token));
    run(native->close());
    EXPECT_EQ(shell.calls, std::vector<std::string>{});
}

}  // namespace
}  // namespace ulvox

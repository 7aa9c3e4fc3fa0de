// The native finding host: no native call where the platform lacks the
// service, one host per channel, the claim and state replies, the native
// clock and its margin, the echo rule, the native deadline, the UWB switch,
// the beacon clock, and the native side's calls that must not reach a lease
// they do not name.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ulvoxen_app/finding/tests/finding_native_fixture.h"

namespace ulvox::finding::native_test {
namespace {

using HostTest = NativeHostTest;

// Both initialize() and refresh() run to their end and answer false without throwing, and the
// double has still seen no call.
TEST_F(HostTest, WithoutPlatformSupportNothingIsCalled) {
    // The fixture's first host is dropped here unclaimed; the empty call list below shows that
    // this sends nothing either.
    host = makeHost(false);
    EXPECT_FALSE(claim());
    EXPECT_FALSE(refresh());
    EXPECT_TRUE(native.calls().empty());
    EXPECT_FALSE(host->registered());
    EXPECT_FALSE(host->canPrepareSearch());
    EXPECT_FALSE(host->available());
}

// Creation checks the lock and the account's form, and reports both with the same error. The
// account here has the right length but is in capitals.
TEST_F(HostTest, ConstructionNeedsTheProfileAndAnAccount) {
    ownership->held = false;
    expectError<StateError>([&] { makeHost(); }, kFindingProfileOwnershipUnavailable);
    ownership->held = true;
    expectError<StateError>(
        [&] {
            FindingNativeHost::create(channels, std::string(64, 'A'), {}, ownership, {});
        },
        kFindingProfileOwnershipUnavailable);
    // The fixture's host already has its callback from makeHost, so this second binding is the one
    // refused.
    expectError<StateError>([&] { host->bindNativeWithdrawals([](FindingNativeRevocation) -> QCoro::Task<void> {
                                co_return;
                            }); },
                            kFindingWithdrawalCallbackAlreadyBound);
}

TEST_F(HostTest, ASecondHostOnTheSameChannelsIsRefused) {
    ASSERT_TRUE(claim());
    // Creating a second host is allowed; the channel is contested only when it initializes.
    auto second = makeHost();
    expectTaskError<StateError>(awaitResult(second->initialize()), kFindingEngineAlreadyOwned);
    // Once the first host is gone the channel is free again.
    host.reset();
    // The refused second host is still alive at this point, so the third host's success also shows
    // that a refused claim leaves nothing held.
    auto third = makeHost();
    EXPECT_TRUE(runTask(awaitResult(third->initialize())));
}

TEST_F(HostTest, NoNativeHandlerLeavesFindingOffAndUnregistered) {
    // A missing handler counts as an absent service rather than a failure: the claim and refresh
    // answer false, and nothing goes to the error reporter.
    native.uninstall();
    EXPECT_FALSE(claim());
    EXPECT_FALSE(host->registered());
    EXPECT_FALSE(host->claimed());
    EXPECT_FALSE(refresh());
    EXPECT_TRUE(reported.empty());
}

// Changes one part of a good claim reply at a time. The outcomes are a thrown error, a quiet "not
// ready", ready without search, and fully ready.
TEST_F(HostTest, ClaimRepliesAsATable) {
    struct Case {
        const char* name;
        std::function<void(ValueMap&)> edit;
        // Empty means that the claim must not throw, and `ready` is then also the value it
        // returns.
        std::string error;
        bool ready;
        bool search;
    };
    // The foreign host token has the usual 24 characters, so it fails for being different and not
    // for its form. A flag sent as the integer 1 is not taken as true. A missing or malformed
    // clock costs the search capability but leaves the host ready.
    const std::vector<Case> cases{
        {"confirmed", [](ValueMap&) {}, "", true, true},
        {"another host token", [](ValueMap& reply) { reply.set("host", "OtherOtherOtherOtherOthe"); },
         kFindingNativeClaimUnconfirmed, false, false},
        {"version 2", [](ValueMap& reply) { reply.set("version", 2); }, kFindingNativeClaimUnconfirmed, false, false},
        {"ready without canFence", [](ValueMap& reply) { reply.set("canFence", false); }, "", false, false},
        {"claimed as 1", [](ValueMap& reply) { reply.set("claimed", 1); }, kFindingNativeClaimUnconfirmed, false,
         false},
        {"no clock", [](ValueMap& reply) { reply.erase("clockMs"); }, "", true, false},
        {"a negative clock", [](ValueMap& reply) { reply.set("clockMs", -1); }, "", true, false},
        {"a clock as text", [](ValueMap& reply) { reply.set("clockMs", "5000"); }, "", true, false},
        {"extra entries", [](ValueMap& reply) { reply.set("shellBuild", "1.2"); }, "", true, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The previous host must let go of the channels before a new one can claim them.
        host.reset();
        // A new double for each case, so no edit or state carries over from the case before.
        testing::FindingNativeDouble fresh(channels);
        fresh.edit("claim", [&entry](ValueMap& reply, const ValueMap&) { entry.edit(reply); });
        host = makeHost();
        if (!entry.error.empty()) {
            expectTaskError<StateError>(awaitResult(host->initialize()), entry.error);
            // Still registered and claimed, so a later refresh is not refused.
            EXPECT_TRUE(host->registered());
            EXPECT_TRUE(host->claimed());
        } else {
            EXPECT_EQ(claim(), entry.ready);
        }
        EXPECT_EQ(host->ready(), entry.ready);
        EXPECT_EQ(host->searchCapable(), entry.search);
        // `fresh` is destroyed at the end of this pass, so the host that talks to it has to go
        // first.
        host.reset();
    }
}

// The state reply becomes an empty map, so the entries the host looks for are all missing. The
// refresh answers false instead of throwing, and the refusal reaches the test through the error
// reporter.
TEST_F(HostTest, AStateThatIsNotAMapTurnsEverythingOff) {
    ASSERT_TRUE(claim());
    native.edit("state", [](ValueMap& reply, const ValueMap&) { reply = ValueMap{}; });
    EXPECT_FALSE(refresh());
    EXPECT_FALSE(host->ready());
    EXPECT_FALSE(host->canSearch());
    EXPECT_FALSE(host->canFeedback());
    EXPECT_FALSE(host->canUwb());
    // The journal step refused the reply too: not ready until a retry.
    EXPECT_FALSE(host->revocationJournalAvailable());
    EXPECT_EQ(reported, (std::vector<std::string>{kForeignFindingWithdrawalJournal}));
    native.edits().clear();
    // A good state reply alone is not enough here: the withdrawal journal refused earlier stays
    // unavailable until retryRevocations() runs, and readiness depends on it.
    EXPECT_FALSE(refresh());
    EXPECT_TRUE(runTask(host->retryRevocations()));
    EXPECT_TRUE(host->ready());
}

// The bound itself is accepted: kMaximum - 20000 is a usable clock, and one millisecond more is
// not.
TEST_F(HostTest, TheClockMarginIsTwentySecondsBelowTheLargestInteger) {
    native.clockMs = FindingNativeHost::kMaximum - 20000;
    ASSERT_TRUE(claim());
    EXPECT_EQ(host->clockMs(), std::optional<std::int64_t>(FindingNativeHost::kMaximum - 20000));
    EXPECT_TRUE(host->searchCapable());
    native.clockMs = FindingNativeHost::kMaximum - 19999;
    EXPECT_TRUE(refresh());
    EXPECT_EQ(host->clockMs(), std::nullopt);
    EXPECT_FALSE(host->searchCapable());
    // The second reading is one millisecond later than the first, so the clock is out of range but
    // has not gone back. The host stays ready and the clock is not marked as broken.
    EXPECT_FALSE(host->clockBroken());
}

// One millisecond backwards is enough to break the clock. The break is remembered, so later good
// readings do not bring back the work that needs a clock.
TEST_F(HostTest, AClockGoingBackTurnsClockedWorkOffForGood) {
    ASSERT_TRUE(claim());
    EXPECT_TRUE(host->canSearch() && host->canLost() && host->canFeedback() && host->canCapturePoint() &&
                host->canUwb());
    native.clockMs -= 1;
    EXPECT_TRUE(refresh());
    EXPECT_TRUE(host->clockBroken());
    // Puts the clock far above the first reading, so the checks below can fail only on the
    // remembered break. Readiness does not depend on it.
    native.clockMs += 100000;
    EXPECT_TRUE(refresh());
    EXPECT_TRUE(host->ready());
    EXPECT_FALSE(host->canSearch());
    EXPECT_FALSE(host->canLost());
    EXPECT_FALSE(host->canFeedback());
    EXPECT_FALSE(host->canCapturePoint());
    EXPECT_FALSE(host->canUwb());
    expectError<StateError>([&] { host->deadline(5s); }, kFindingNativeClockUnavailable);
}

// A reply confirms a request when the whole binding comes back unchanged, the version is 1 and the
// named flag is the boolean true. Additional entries do no harm.
TEST_F(HostTest, TheEchoRuleAsATable) {
    const ValueMap binding{{"host", "HostHostHostHostHostHost"}, {"account", kAccount}, {"token", "t"}};
    const auto reply = [&binding](const std::function<void(ValueMap&)>& edit) {
        // Starts from a copy of the shared binding and a good reply, so a case differs from a
        // confirmed one by its own edit alone.
        ValueMap map = binding;
        map.set("version", 1);
        map.set("closed", true);
        edit(map);
        return Value(map);
    };
    struct Case {
        const char* name;
        std::function<void(ValueMap&)> edit;
        bool confirmed;
    };
    const std::vector<Case> cases{
        {"as sent", [](ValueMap&) {}, true},
        {"extra entries", [](ValueMap& map) { map.set("more", 1); }, true},
        {"version 2", [](ValueMap& map) { map.set("version", 2); }, false},
        {"another account", [](ValueMap& map) { map.set("account", std::string(64, 'c')); }, false},
        {"a binding entry missing", [](ValueMap& map) { map.erase("token"); }, false},
        {"the flag as 1", [](ValueMap& map) { map.set("closed", 1); }, false},
        {"the flag false", [](ValueMap& map) { map.set("closed", false); }, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(FindingNativeHost::echo(reply(entry.edit), binding, "closed"), entry.confirmed);
    }
    // A reply that is not a map is answered with false, not with an exception.
    EXPECT_FALSE(FindingNativeHost::echo(Value(ValueList{}), binding, "closed"));
}

// The deadline is the observed native clock, plus the whole milliseconds since then on the
// stopwatch, plus the whole milliseconds of the span, less one.
TEST_F(HostTest, DeadlinesCountFromTheObservedNativeClock) {
    expectError<StateError>([&] { host->deadline(5s); }, kFindingNativeClockUnavailable);
    ASSERT_TRUE(claim());
    const std::int64_t clock = native.clockMs;
    expectError<StateError>([&] { host->deadline(0ms); }, kFindingNativeDeadlineUnavailable);
    // A span of 1 ms gives clock + 0 + 1 - 1, which is the clock itself. A span of zero, refused
    // above, has an error of its own.
    EXPECT_EQ(host->deadline(1ms), clock);
    stopwatch += 7'300;  // 7 whole milliseconds and a little more
    EXPECT_EQ(host->deadline(2ms), clock + 7 + 1);
    // Both parts are rounded down before they are added: 7300 us count as 7 and 2999 us as 2, so
    // the result is clock + 7 + 2 - 1. Adding first would give 10299 us and a deadline one
    // millisecond later.
    EXPECT_EQ(host->deadline(2999us), clock + 7 + 1);
    // The stopwatch now reads 997300, below the 1000000 it showed when the native clock was
    // observed, so the elapsed time would be negative.
    stopwatch -= 10'000;
    expectError<StateError>([&] { host->deadline(5s); }, kFindingNativeClockUnavailable);
}

TEST_F(HostTest, TheDeadlineNeverPassesTheLargestInteger) {
    native.clockMs = FindingNativeHost::kMaximum - 20000;
    ASSERT_TRUE(claim());
    // Exactly the limit: kMaximum - 20000 + 20001 - 1. One millisecond more is refused rather than
    // cut down to the limit.
    EXPECT_EQ(host->deadline(20001ms), FindingNativeHost::kMaximum);
    expectError<StateError>([&] { host->deadline(20002ms); }, kFindingNativeDeadlineUnavailable);
}

// Readiness, the UWB capability and the option revision change separately, so the replies below
// turn off one without the others.
TEST_F(HostTest, UwbStateAndTheSwitch) {
    ASSERT_TRUE(claim());
    EXPECT_TRUE(host->canUwb());
    EXPECT_EQ(host->uwbRevision(), std::optional<std::int64_t>(7));
    // A state without "canFence" keeps the fence capability.
    native.state.erase("canFence");
    // Without the entry the host is not ready, yet UWB stays possible because the earlier fence
    // capability is kept.
    EXPECT_FALSE(refresh());
    EXPECT_TRUE(host->canUwb());
    native.state.set("canFence", true);
    // A revision that is not an integer reads as none, and UWB is off without one, while the host
    // itself stays ready.
    native.state.set("uwbRevision", "seven");
    EXPECT_TRUE(refresh());
    EXPECT_FALSE(host->canUwb());
    EXPECT_EQ(host->uwbRevision(), std::nullopt);
    native.state.set("uwbRevision", 8);
    native.state.set("canUwb", false);
    EXPECT_TRUE(refresh());
    EXPECT_FALSE(runTask(awaitResult(host->configureUwb(true))));
    // True answers a switch to off, so the result is not the UWB state itself. Turning UWB off
    // works even where the native side cannot offer it.
    EXPECT_TRUE(runTask(awaitResult(host->configureUwb(false))));
    // The reply now says UWB is on after a request to turn it off, and that contradiction is an
    // error, not a false result.
    native.edit("configureUwb", [](ValueMap& reply, const ValueMap&) { reply.set("uwbEnabled", true); });
    expectTaskError<StateError>(awaitResult(host->configureUwb(false)), kFindingUwbSettingUnconfirmed);
}

TEST_F(HostTest, UwbIsOffWhileASwitchRuns) {
    ASSERT_TRUE(claim());
    native.hold("configureUwb");
    const SharedResult<bool> switching = host->configureUwb(true);
    // Nothing has been awaited since the switch was requested, so configureUwb() itself must turn
    // UWB off before it returns.
    EXPECT_FALSE(host->canUwb());
    native.release("configureUwb");
    EXPECT_TRUE(runTask(awaitResult(switching)));
    EXPECT_TRUE(host->canUwb());
}

// Reading the beacon clock needs a claimed host. The elapsed time must leave 3600000 ms, one hour,
// below the largest integer: a reading at that bound passes and one millisecond above it fails.
TEST_F(HostTest, TheBeaconClockAndItsBounds) {
    expectTaskError<StateError>(host->readBeaconClock(), kBeaconClockOwnerUnavailable);
    ASSERT_TRUE(claim());
    EXPECT_EQ(runTask(host->readBeaconClock()), (FindingBeaconClock{3, native.clockMs}));
    struct Case {
        const char* name;
        // Held as Value and not as integers, so a case can also send text.
        Value boot;
        Value elapsed;
        std::string error;
    };
    const std::vector<Case> cases{
        {"at the bound", 3, FindingNativeHost::kMaximum - 3600000, ""},
        {"above the bound", 3, FindingNativeHost::kMaximum - 3599999, kBeaconClockUnavailable},
        {"a negative boot", -1, 10, kBeaconClockUnavailable},
        {"elapsed as text", 3, "10", kBeaconClockUnavailable},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        native.edit(
            "beaconClock",
            [&entry](ValueMap& reply, const ValueMap&) {
                reply.set("boot", entry.boot);
                reply.set("elapsedMs", entry.elapsed);
            },
            1);
        if (entry.error.empty()) {
            // The dereference needs an integer in the case, which holds for the one case that
            // expects no error.
            EXPECT_EQ(runTask(host->readBeaconClock()).elapsedMs, *entry.elapsed.integer());
        } else {
            expectTaskError<StateError>(host->readBeaconClock(), entry.error);
        }
    }
    // A reply in another host's name gets a different error from a reply with unusable numbers.
    native.edit("beaconClock", [](ValueMap& reply, const ValueMap&) { reply.set("host", "OtherOtherOtherOtherOthe"); },
                1);
    expectTaskError<StateError>(host->readBeaconClock(), kBeaconClockOwnerChanged);
}

// A native call acts on a lease when its binding matches and its method belongs to that kind of
// lease. The first group of calls breaks one of these conditions at a time, and none may have an
// effect.
TEST_F(HostTest, NativeCallsReachOnlyTheLeaseTheyName) {
    ASSERT_TRUE(claim());
    int searchStops = 0;
    int ringStops = 0;
    int withdrawals = 0;
    const auto count = [](int& counter) {
        // Captures the caller's counter by reference. The counters are declared before the leases
        // and so outlive the callbacks stored in them.
        return [&counter]() -> QCoro::Task<void> {
            ++counter;
            co_return;
        };
    };
    auto search = host->reserveSearch(searchWork(), {}, count(searchStops), count(withdrawals));
    auto ring = host->reserveRing(ringWork(), {}, count(ringStops), count(withdrawals));
    const auto with = [](ValueMap binding, const char* key, Value value) {
        // Changes a copy, so the lease's own binding stays valid for the matching calls further
        // down.
        binding.set(key, std::move(value));
        return binding;
    };
    callApplication("searchRevoke", with(search->binding(), "grant", "OtherOtherOtherOtherOthe"));
    callApplication("revoke", with(ring->binding(), "grant", "OtherOtherOtherOtherOthe"));
    callApplication("stop", with(ring->binding(), "host", "OtherOtherOtherOtherOthe"));
    callApplication("searchStop", with(search->binding(), "account", std::string(64, 'c')));
    callApplication("navigationFix", search->binding());
    callApplication("navigationEnded", ring->binding());
    // An unknown method is ignored: a failing call would throw out of callApplication.
    callApplication("unknownMethod", ring->binding());
    EXPECT_FALSE(search->retired());
    EXPECT_FALSE(ring->retired());
    EXPECT_EQ(searchStops + ringStops + withdrawals, 0);

    // A revocation runs both callbacks, stop and withdrawal. The plain stop that follows runs the
    // stop callback alone, so the withdrawal count stays at 1.
    callApplication("searchRevoke", search->binding());
    EXPECT_TRUE(search->retired());
    EXPECT_EQ(searchStops, 1);
    EXPECT_EQ(withdrawals, 1);
    callApplication("stop", ring->binding());
    EXPECT_TRUE(ring->retired());
    EXPECT_EQ(ringStops, 1);
    EXPECT_EQ(withdrawals, 1);
    runTask(awaitResult(search->close()));
    runTask(awaitResult(ring->close()));
}

TEST_F(HostTest, AFailingStopCallbackStillWithdrawsAndFailsTheCall) {
    ASSERT_TRUE(claim());
    int withdrawals = 0;
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // error arrives through the returned task instead of leaving the call directly.
    auto ring = host->reserveRing(
        ringWork(), {}, []() -> QCoro::Task<void> { throw StateError("stop failed"); co_return; },
        [&withdrawals]() -> QCoro::Task<void> {
            ++withdrawals;
            co_return;
        });
    // The stop error does not end the revocation: the withdrawal callback still runs, and the
    // error then both fails the native call and is reported once.
    expectTaskError<StateError>(native.callApplication("revoke", ring->binding()), "stop failed");
    EXPECT_EQ(withdrawals, 1);
    EXPECT_EQ(reported, (std::vector<std::string>{"stop failed"}));
    runTask(awaitResult(ring->close()));
}

}  // namespace
}  // namespace ulvox::finding::native_test

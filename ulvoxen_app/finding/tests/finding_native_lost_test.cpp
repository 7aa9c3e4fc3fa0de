// The lost indication and the UWB permission prompt: their reservations,
// lease calls with their sequence, the native side ending them, a refresh
// taking their ground away, and a request without the native service.
#include <gtest/gtest.h>

#include <string>

#include "ulvoxen_app/finding/native/finding_native_lost.h"
#include "ulvoxen_app/finding/tests/finding_native_fixture.h"

namespace ulvox::finding::native_test {
namespace {

// Tests two native resources with a single slot each, driven by what their owners say about the
// work behind them. A lost lease takes its remaining time from `session`, which the tests shorten
// through `left`, and tells it of its end through `retired`. A permission prompt asks a callback
// instead. Each lease goes from reservation through its native calls to a close, which frees the
// slot.
class LostTest : public NativeHostTest {
protected:
    void SetUp() override { ASSERT_TRUE(claim()); }
    std::shared_ptr<SteeredLostSession> session = std::make_shared<SteeredLostSession>();
};

TEST_F(LostTest, TheIndicationIsPreparedWithSequenceZeroThenRenewed) {
    auto lost = host->reserveLost(session, {"Lost", "Help me", "Stop", false});
    // The slot is taken, so a different session is refused too.
    expectError<StateError>([&] { host->reserveLost(std::make_shared<SteeredLostSession>(), {}); },
                            kLostIndicationUnavailable);
    runTask(awaitResult(lost->prepare()));
    const auto prepared = native.last("prepareLost");
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->arguments.get("sequence"), Value(0));
    EXPECT_EQ(prepared->arguments.get("purpose"), Value("lost"));
    EXPECT_EQ(prepared->arguments.get("stop"), Value("Stop"));
    // The lost labels have no revoke text, and the key is left out of the call.
    EXPECT_FALSE(prepared->arguments.contains("revoke"));
    runTask(awaitResult(lost->renew()));
    EXPECT_EQ(native.last("renewLost")->arguments.get("sequence"), Value(1));
    // A renewal that is not confirmed does not retire the indication.
    native.withhold("renewLost", 1);
    EXPECT_EQ(messageOf(lost->renew()), "Lost indication renewLost unconfirmed");
    EXPECT_FALSE(lost->retired());
    // The lease's own binding names it in the call, as the native side would when it ends the
    // indication.
    ValueMap ended = lost->binding();
    callApplication("lostEnded", ended);
    EXPECT_TRUE(lost->retired());
    // The end has to reach the session as well, or its owner would take the indication for still
    // showing.
    EXPECT_TRUE(session->retired);
    runTask(awaitResult(lost->close()));
    EXPECT_EQ(host->lost(), nullptr);
}

TEST_F(LostTest, TooLittleTimeLeftSendsNothing) {
    // One millisecond does not suffice for an indication, so the lease refuses before any call is
    // made.
    session->left = 1ms;
    auto lost = host->reserveLost(session, {});
    EXPECT_EQ(messageOf(lost->prepare()), kLostIndicationRetired);
    EXPECT_EQ(native.count("prepareLost"), 0u);
    runTask(awaitResult(lost->close()));
}

TEST_F(LostTest, ARefreshWithoutLostSupportRetiresIt) {
    auto lost = host->reserveLost(session, {});
    runTask(awaitResult(lost->prepare()));
    native.state.set("canLost", false);
    // The host itself stays ready, so the refresh succeeds; losing `canLost` touches the
    // indication alone.
    EXPECT_TRUE(refresh());
    EXPECT_TRUE(lost->retired());
    // The refresh sends the fence by itself, but the native close waits until the owner asks for
    // it.
    EXPECT_EQ(native.count("fenceLost"), 1u);
    runTask(awaitResult(lost->close()));
    EXPECT_EQ(native.count("closeLost"), 1u);
}

TEST_F(LostTest, ThePermissionPrompt) {
    // The check runs during the reservation. A refusal and a throwing check both give null, no
    // exception gets out, and the slot stays free for the next line.
    EXPECT_EQ(host->reserveUwbPermission([] { return false; }), nullptr);
    EXPECT_EQ(host->reserveUwbPermission([]() -> bool { throw StateError("gone"); }), nullptr);
    auto prompt = host->reserveUwbPermission([] { return true; });
    ASSERT_TRUE(prompt);
    EXPECT_EQ(host->reserveUwbPermission([] { return true; }), nullptr);
    EXPECT_TRUE(runTask(awaitResult(prompt->request())));
    EXPECT_EQ(native.last("requestUwbPermission")->arguments.get("version"), Value(1));
    runTask(awaitResult(prompt->close()));
    EXPECT_EQ(native.count("closeUwbPermission"), 1u);
    EXPECT_EQ(host->uwbPermission(), nullptr);

    auto unconfirmed = host->reserveUwbPermission([] { return true; });
    // Without `granted` the reply is neither yes nor no. It becomes an error that retires the
    // prompt, so a caller cannot mistake it for a refusal by the user.
    native.edit("requestUwbPermission", [](ValueMap& reply, const ValueMap&) { reply.erase("granted"); }, 1);
    EXPECT_EQ(messageOf(unconfirmed->request()), kFindingUwbPermissionUnconfirmed);
    EXPECT_TRUE(unconfirmed->retired());
    runTask(awaitResult(unconfirmed->close()));
}

TEST_F(LostTest, ThePermissionRequestWithoutTheNativeService) {
    auto prompt = host->reserveUwbPermission([] { return true; });
    // With no handler on the channel, the request answers false instead of failing. The native
    // side holds nothing, so the close completes without a confirmation.
    native.uninstall();
    EXPECT_FALSE(runTask(awaitResult(prompt->request())));
    EXPECT_TRUE(prompt->retired());
    EXPECT_FALSE(prompt->nativeHeld());
    runTask(awaitResult(prompt->close()));
    EXPECT_TRUE(prompt->closed());
}

}  // namespace
}  // namespace ulvox::finding::native_test

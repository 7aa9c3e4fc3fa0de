/*
 * Drives a discovery runtime through its life on the shared test bed: making, binding to the
 * transport, starting, losing and regaining Bluetooth, failing, retrying and closing. The bed's
 * fakes write each creation and close to one log, so the order of the parts can be compared as a
 * list of names. A room is made first, then the private side, then the radio run, which also needs
 * Bluetooth. Work goes on asynchronously, so a case changes a fake, lets the bed settle and then
 * reads the log and the runtime's getters.
 */
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_runtime.h"

#include <gtest/gtest.h>

#include "test_support/expect_error.h"
#include "ulvoxen_app/bitchat/runtime/tests/runtime_test_bed.h"

namespace ulvox::bitchat::runtime_testing {
namespace {

class BitchatDiscoveryRuntimeTest : public RuntimeBed {};

// The mode is built over a second AppServices while the runtime gets the bed's own services. The
// constructor itself must throw, before anything is bound.
TEST_F(BitchatDiscoveryRuntimeTest, RefusesAnotherAccountGraph) {
    AppServices elsewhere;
    auto foreignMode = std::make_shared<FakeMode>(elsewhere, transport.get());
    try {
        BitchatDiscoveryRuntime made(BitchatMediaOptimizer{}, foreignMode, {}, {}, services, transport,
                                     BitchatMediaOptimizer{}, options());
        FAIL() << "a runtime of another graph was made";
    } catch (const ArgumentError& error) {
        EXPECT_STREQ(error.what(), "Bitchat requires its original account graph");
    }
}

TEST_F(BitchatDiscoveryRuntimeTest, BindingIsRefusedWhileAnotherOwnerIsBound) {
    transport->otherOwner = true;
    // Making the runtime succeeds even here: the binding is attempted in onInit, which is why that
    // call sits inside the try.
    runtime = makeRuntime();
    try {
        runtime->onInit();
        FAIL() << "bound over another owner";
    } catch (const StateError& error) {
        EXPECT_STREQ(error.what(), "Original Bitchat owner unavailable");
    }
}

// Bluetooth is not started, so the pass stops after the private side: room and persona scope
// exist, the run stays null.
TEST_F(BitchatDiscoveryRuntimeTest, WithoutRadioKeepsRoomAndScopeButNoRun) {
    start();
    EXPECT_EQ(log.only({"room.create", "private.create"}), (std::vector<std::string>{"room.create", "private.create"}));
    EXPECT_NE(runtime->room(), nullptr);
    EXPECT_NE(runtime->personaScope(), nullptr);
    EXPECT_EQ(runtime->activeRun(), nullptr);
    EXPECT_FALSE(runtime->running());
    EXPECT_TRUE(runtime->people().empty());
    // A second onInit binds nothing new and starts nothing.
    runtime->onInit();
    settle();
    EXPECT_EQ(log.count("room.create"), 1u);
}

TEST_F(BitchatDiscoveryRuntimeTest, PartsAreMadeInOrderAndClosedInReverse) {
    startBluetooth();
    start();
    ASSERT_TRUE(runUntil([&] { return runtime->running(); }));
    // The filter given to only() names the events of interest; what comes back keeps their order
    // in the log and their repeats.
    EXPECT_EQ(log.only({"room.create", "private.create", "radio.attach"}),
              (std::vector<std::string>{"room.create", "private.create", "radio.attach"}));
    EXPECT_TRUE(ble->bitchatDiscovery());
    closeRuntime();
    // Closing goes from the part made last to the one made first, so the radio stops before the
    // private side and room it was started over.
    EXPECT_EQ(log.only({"radio.close", "private.close", "room.close"}),
              (std::vector<std::string>{"radio.close", "private.close", "room.close"}));
    EXPECT_FALSE(ble->bitchatDiscovery());
    EXPECT_EQ(transport->releases, 1);
    EXPECT_TRUE(runtime->isClosed());
}

TEST_F(BitchatDiscoveryRuntimeTest, ModeOffClosesEverything) {
    startBluetooth();
    start();
    ASSERT_TRUE(runUntil([&] { return runtime->running(); }));
    // The runtime itself is not closed here; its parts go because the mode changed. The count of
    // one room.create at the end shows that the later passes did not build the room again.
    mode->turnOff();
    settleFor(1s);
    EXPECT_EQ(log.only({"radio.close", "private.close", "room.close"}),
              (std::vector<std::string>{"radio.close", "private.close", "room.close"}));
    EXPECT_EQ(runtime->activeRun(), nullptr);
    EXPECT_EQ(runtime->personaScope(), nullptr);
    EXPECT_EQ(runtime->room(), nullptr);
    EXPECT_FALSE(ble->bitchatDiscovery());
    EXPECT_EQ(log.count("room.create"), 1u);
}

TEST_F(BitchatDiscoveryRuntimeTest, BluetoothLostThenBackGivesANewRun) {
    startBluetooth();
    start();
    ASSERT_TRUE(runUntil([&] { return runtime->running(); }));
    const auto first = runtime->activeRun();
    // Losing Bluetooth ends the run alone. Room and persona scope outlive it, so the new run joins
    // the same room and room.create stays at one.
    run(ble->pause());
    settleFor(1s);
    EXPECT_EQ(runtime->activeRun(), nullptr);
    EXPECT_NE(runtime->room(), nullptr);
    EXPECT_NE(runtime->personaScope(), nullptr);
    startBluetooth();
    ASSERT_TRUE(runUntil([&] { return runtime->running(); }));
    EXPECT_NE(runtime->activeRun(), first);
    EXPECT_EQ(log.count("room.create"), 1u);
}

TEST_F(BitchatDiscoveryRuntimeTest, AChangeDuringAPassIsNotLost) {
    // An unfinished result holds the private side's binding, which keeps the first pass open until
    // complete() is called below.
    SharedResult<void> bind;
    nextBindGate = bind;
    start();
    ASSERT_EQ(rooms.size(), 1u);
    // The pass waits on the private side; meanwhile the room lapses.
    rooms[0]->retired = true;
    mode->changes.update();
    bind.complete();
    settle();
    // The first pass still ends with its old room; the change noted meanwhile brings another pass
    // that closes the private data, then the retired room, and makes a second one. Three names are
    // filtered but four entries expected, since room.create occurs twice.
    EXPECT_EQ(log.only({"room.create", "private.closeData", "room.close"}),
              (std::vector<std::string>{"room.create", "private.closeData", "room.close", "room.create"}));
    ASSERT_EQ(rooms.size(), 2u);
    EXPECT_EQ(runtime->room(), rooms[1]);
}

TEST_F(BitchatDiscoveryRuntimeTest, FailedUntilOneSharedRetry) {
    // The first room is made, but its readiness fails, which puts the runtime in its failed state
    // and reports the error once.
    nextRoomReady = SharedResult<void>::failed(StateError("history unavailable"));
    start();
    EXPECT_TRUE(runtime->failed());
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "Bitchat: history unavailable");
    // Changes clean up but start nothing while failed.
    mode->changes.update();
    maintenance();
    EXPECT_EQ(rooms.size(), 1u);
    EXPECT_EQ(runtime->room(), nullptr);
    // The retry waits on the next room's readiness: a second retry meanwhile
    // shares it.
    SharedResult<void> ready;
    nextRoomReady = ready;
    EXPECT_FALSE(runtime->retrying());
    const SharedResult<void> retried = runtime->retry();
    settle();
    EXPECT_FALSE(retried.isFinished());
    EXPECT_TRUE(runtime->retrying());
    // A retry under way hands out its own result again, so two callers cannot start two rooms:
    // rooms.size() ends at 2, the failed one and its successor.
    EXPECT_TRUE(runtime->retry().sameAs(retried));
    ready.complete();
    settle();
    ASSERT_TRUE(retried.isFinished());
    EXPECT_FALSE(retried.isFailed());
    EXPECT_FALSE(runtime->retrying());
    EXPECT_FALSE(runtime->failed());
    EXPECT_EQ(rooms.size(), 2u);
    EXPECT_NE(runtime->room(), nullptr);
}

TEST_F(BitchatDiscoveryRuntimeTest, ASecondCloseSharesTheFirstUnlessItFailed) {
    start();
    // The room refuses its first close. The private side was closed before it and is not closed
    // again by the second attempt, hence one private.close but two room.close entries.
    rooms[0]->failClose = 1;
    const SharedResult<void> first = runtime->close();
    settle();
    ASSERT_TRUE(first.isFailed());
    EXPECT_FALSE(runtime->isClosed());
    const SharedResult<void> second = runtime->close();
    EXPECT_FALSE(second.sameAs(first));
    settle();
    ASSERT_TRUE(second.isFinished());
    EXPECT_FALSE(second.isFailed());
    // Once a close has succeeded, later calls get that same result and close nothing more.
    EXPECT_TRUE(runtime->close().sameAs(second));
    EXPECT_EQ(log.only({"private.close", "private.close.retry"}),
              (std::vector<std::string>{"private.close"}));
    EXPECT_EQ(log.count("room.close"), 2u);
    EXPECT_TRUE(runtime->isClosed());
}

// With Bluetooth off there is a room but no run, so the list is empty and looking up a person by a
// 16-character id gives nullopt, not an error.
TEST_F(BitchatDiscoveryRuntimeTest, PeopleNeedARunAndARoomThatAllowsThem) {
    start();
    EXPECT_TRUE(runtime->people().empty());
    EXPECT_EQ(runtime->publicConversationPerson(std::string(16, 'a')), std::nullopt);
}

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing

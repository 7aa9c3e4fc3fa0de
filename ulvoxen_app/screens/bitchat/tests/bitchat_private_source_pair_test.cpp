// The private page's binding to the runtime on two devices in range over the
// memory air: what the page reads and does through its source. A request
// from B is answered on A, texts go both ways and turn "Delivered", then
// "Read" once the other side's page reads them; a refusal withdraws the
// peer's notices at once and leaves nothing queued.
#include "ulvoxen_app/screens/bitchat/bitchat_private_source.h"

#include <gtest/gtest.h>

#include "ulvoxen_app/bitchat/private_generation/tests/private_pair_bed.h"

namespace ulvox::bitchat::runtime_testing {
namespace {

// Gives each device of the pair bed a page source, so a test can act as either person's page. The
// devices come from the base fixture; the sources are built on top of them after its setup and
// released before its teardown.
class BitchatPrivateSourcePairTest : public BitchatPrivatePairTest {
protected:
    void SetUp() override {
        BitchatPrivatePairTest::SetUp();
        // A source is made from nothing but a device's service registry, so the runtimes are
        // registered first. The assertions below stop the setup if either source comes back null.
        for (Device* device : {&a, &b}) device->services.registerService<BitchatDiscoveryRuntime>(device->runtime);
        sourceA = bitchatRuntimePrivateSource(a.services);
        sourceB = bitchatRuntimePrivateSource(b.services);
        ASSERT_NE(sourceA, nullptr);
        ASSERT_NE(sourceB, nullptr);
    }
    // Undoes SetUp in reverse: sources, then the runtime registrations, then the base. Removing a
    // service returns a task, and it is run to its end here so the base does not start tearing
    // down devices halfway through a removal.
    void TearDown() override {
        sourceA.reset();
        sourceB.reset();
        for (Device* device : {&a, &b}) {
            run(device->services.remove<BitchatDiscoveryRuntime>());
        }
        BitchatPrivatePairTest::TearDown();
    }

    // The source's rows of the thread with the other device, as the page
    // loads them.
    std::vector<SqlRow> page(BitchatPrivateSource& source, const Device&, const Device& other) {
        // Before a conversation exists the result is an empty list, so callers can poll the size
        // and simply see 0 until the peer is there.
        const auto live = source.conversation(other.peer());
        if (!live) return {};
        return run(source.threadPage(std::nullopt, source.capturePrivateRead(), live->persona, live->noise));
    }
    // A null state becomes -1, which lets the polls compare plain integers instead of unwrapping
    // an optional each time.
    static std::int64_t stateOf(const SqlRow& row) { return row.get("state").optionalInteger().value_or(-1); }
    void send(BitchatPrivateSource& source, const Device& other, const std::string& body) {
        const auto live = source.conversation(other.peer());
        // A fatal assertion inside a helper leaves just the helper. With no conversation the
        // failure is recorded, nothing is sent, and the calling test goes on.
        ASSERT_TRUE(live);
        run(source.send(live->identity, BitchatTextPlan::privateMessage(body), gesture()));
    }

    std::unique_ptr<BitchatPrivateSource> sourceA;
    std::unique_ptr<BitchatPrivateSource> sourceB;
};

TEST_F(BitchatPrivateSourcePairTest, ARequestAnsweredThenTextsBothWaysAreDeliveredAndRead) {
    // B writes first: A holds a request.
    run(BitchatPrivateServices(b.runtime).startPrivate(a.peer(), gesture()));
    // Both sides are awaited, because the next steps use B's view of the conversation first and
    // A's view later.
    ASSERT_TRUE(runUntil([&] { return sourceA->conversation(b.peer()) && sourceB->conversation(a.peer()); }, 20s));
    const auto onB = sourceB->conversation(a.peer());
    run(sourceB->decide(onB->identity, true, [] { return true; }));
    settle();
    send(*sourceB, a, "hello Ada");
    // B's text is in A's thread while A has not decided yet. The checks below rely on that:
    // consent is still undecided and the conversation counts as a request.
    ASSERT_TRUE(runUntil([&] { return page(*sourceA, a, b).size() == 1; }, 10s));
    const auto onA = sourceA->conversation(b.peer());
    ASSERT_TRUE(onA);
    EXPECT_EQ(sourceA->consent(onA->identity), ::ulvox::BitchatPrivateConsent::undecided);
    EXPECT_TRUE(sourceA->requested(onA->identity));
    run(sourceA->decide(onA->identity, true, [] { return true; }));
    settle();
    EXPECT_EQ(sourceA->consent(onA->identity), ::ulvox::BitchatPrivateConsent::accepted);

    constexpr auto delivered = static_cast<std::int64_t>(BitchatStoredState::delivered);
    constexpr auto read = static_cast<std::int64_t>(BitchatStoredState::read);
    // One direction of travel. The same script runs from A to B and then from B to A, on threads
    // that keep growing.
    struct Way {
        BitchatPrivateSource* from;
        Device* fromDevice;
        BitchatPrivateSource* to;
        Device* toDevice;
        const char* body;
    };
    for (const Way& way : {Way{sourceA.get(), &a, sourceB.get(), &b, "on my way"},
                           Way{sourceB.get(), &b, sourceA.get(), &a, "see you at the gate"}}) {
        SCOPED_TRACE(way.body);
        // The new text is recognised by growth. On the first pass A's thread already holds "hello
        // Ada", so before is 1 and the poll waits for 2 rows with the last one delivered.
        const std::size_t before = page(*way.from, *way.fromDevice, *way.toDevice).size();
        send(*way.from, *way.toDevice, way.body);
        ASSERT_TRUE(runUntil(
            [&] {
                const auto rows = page(*way.from, *way.fromDevice, *way.toDevice);
                return rows.size() == before + 1 && stateOf(rows.back()) == delivered;
            },
            10s));
        const std::vector<SqlRow> received = page(*way.to, *way.toDevice, *way.fromDevice);
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.back().get("body").optionalText(), way.body);
        const std::string id = received.back().get("message_id").optionalText().value_or("");
        const auto live = way.to->conversation(way.fromDevice->peer());
        ASSERT_TRUE(live);
        ASSERT_NE(way.to->receivedRevision(live->identity, id), nullptr);
        // Not on screen: nothing read.
        EXPECT_FALSE(run(way.to->read(live->identity, id, [] { return false; })));
        // A receipt that was wrongly sent would need time to cross the air. Without this wait the
        // sender's row would still say delivered and the check would prove nothing.
        settleFor(2s);
        EXPECT_EQ(stateOf(page(*way.from, *way.fromDevice, *way.toDevice).back()), delivered);
        EXPECT_TRUE(run(way.to->read(live->identity, id, [] { return true; })));
        EXPECT_TRUE(runUntil([&] { return stateOf(page(*way.from, *way.fromDevice, *way.toDevice).back()) == read; },
                             10s));
    }
}

TEST_F(BitchatPrivateSourcePairTest, ARefusalWithdrawsTheNoticesAtOnceAndKeepsNothingQueued) {
    run(BitchatPrivateServices(b.runtime).startPrivate(a.peer(), gesture()));
    ASSERT_TRUE(runUntil([&] { return sourceA->conversation(b.peer()) && sourceB->conversation(a.peer()); }, 20s));
    run(sourceB->decide(sourceB->conversation(a.peer())->identity, true, [] { return true; }));
    settle();
    send(*sourceB, a, "are you there?");
    ASSERT_TRUE(runUntil([&] { return !a.notices.empty() && page(*sourceA, a, b).size() == 1; }, 10s));
    const auto onA = sourceA->conversation(b.peer());
    ASSERT_TRUE(onA);
    const std::shared_ptr<BitchatPrivateNotice> notice = a.notices.back();
    // Shows that the notice is still live at this point, so the change seen below comes from the
    // refusal.
    ASSERT_FALSE(notice->retired());
    // The decision is started and held as a result instead of being run to its end, which lets the
    // next check look at the notice while the refusal is still under way.
    const SharedResult<void> refusing =
        SharedResult<void>::fromTask(sourceA->decide(onA->identity, false, [] { return true; }));
    // Gone before the refusal is even saved.
    EXPECT_TRUE(notice->retired());
    run(test::awaitResult(refusing));
    settle();
    EXPECT_EQ(sourceA->consent(onA->identity), ::ulvox::BitchatPrivateConsent::refused);
    const auto outbox = a.privates()->outbox(a.conversationWith(b));
    // Having no outbox for the conversation counts as nothing queued; if there is one, it must be
    // empty.
    if (outbox) EXPECT_EQ(outbox->queued(), 0u);
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors.front());
}

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing

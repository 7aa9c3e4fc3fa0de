// The inbox: a wrap past its route's end dropped before any key is lent,
// one wrap from two relays delivered once, the 200 remembered ids with the
// event store settling the 201st, and a flood held to 200 tasks.
#include <gtest/gtest.h>

#include "ulvoxen_app/private_internet/private_internet_inbox.h"
#include "ulvoxen_app/private_internet/tests/private_internet_gateway_fixture.h"

namespace ulvox::private_internet::test {
namespace {

// Feeds wraps from Alice straight into Bob's inbox, without a gateway or sockets. The hooks stand
// in for what surrounds the inbox: a single reservation for Bob's route, a set of finished ids in
// place of the event store, and a delivery that only notes the id. lent counts how often the
// receive key was asked for, and gate, when set, holds deliveries open so that a test can look at
// the inbox in the middle of its work.
class InboxTest : public TwoWayTest {
protected:
    void SetUp() override {
        TwoWayTest::SetUp();
        auto made = std::make_shared<PrivateInternetReceiveReservation>();
        made->receiveKey = bobRoute->local().recipientKey();
        made->expiry = epochSeconds(bobRoute->expiresAt());
        made->key = [this]() -> QCoro::Task<std::optional<SecretBytes>> {
            // Counted before the key is borrowed, so zero proves that the inbox never asked.
            ++lent;
            auto borrowing = bob->borrowKey(bobRoute, [] { return true; }, true);
            co_return co_await borrowing;
        };
        made->senderKey = nostrBytes(bobRoute->remote()->senderKey(), 32);
        reservation = made;
        PrivateInternetInbox::Hooks hooks;
        hooks.now = [this] { return seconds(); };
        hooks.reservation = [this](const std::string& key) {
            // An unknown receive key gets a null reservation.
            return key == reservation->receiveKey ? reservation : nullptr;
        };
        hooks.admitted = [this](std::string id, std::int64_t) -> QCoro::Task<bool> {
            co_return finished.contains(id);
        };
        hooks.deliver = [this](ReceivedParcel parcel, std::function<bool()>) -> QCoro::Task<bool> {
            // Noted before the gate, so delivered counts deliveries that have started, not only
            // those that ended.
            delivered.push_back(parcel.eventId);
            if (gate) {
                // Copies the handle, so the waiting coroutine doesn't depend on the optional
                // member; completing gate still releases it.
                const SharedResult<void> waiting = *gate;
                co_await waiting;
            }
            co_return true;
        };
        inbox = std::make_unique<PrivateInternetInbox>(testWrap(), std::move(hooks));
    }
    void TearDown() override {
        // The hooks capture this fixture and the key comes from Bob's catalog, so the inbox closes
        // before the base class shuts the database.
        run(inbox->close());
        TwoWayTest::TearDown();
    }

    ReservationRef reservation;
    std::unique_ptr<PrivateInternetInbox> inbox;
    std::vector<std::string> delivered;
    std::set<std::string> finished;
    std::optional<SharedResult<void>> gate;
    int lent = 0;
};

TEST_F(InboxTest, AWrapPastItsRoutesEndIsDroppedUnopened) {
    const std::int64_t end = epochSeconds(bobRoute->expiresAt());
    // The wrap's lifetime is at most a day from its rumor: move the clock
    // close to the route's end so that one second more lies past it.
    skew = std::chrono::seconds(604800 - 3600);
    // One second past the route's end: dropped on its expiry alone, with no key lent.
    run(inbox->receive(fromAlice(end + 1)));
    EXPECT_EQ(lent, 0);
    EXPECT_TRUE(delivered.empty());
    // An expiry equal to the route's end is still accepted, so the limit is inclusive.
    run(inbox->receive(fromAlice(end)));
    EXPECT_EQ(lent, 1);
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(InboxTest, OneWrapFromTwoRelaysIsDeliveredOnce) {
    const NostrEvent wrap = fromAlice(seconds() + 600);
    gate = SharedResult<void>();
    auto first = inbox->receive(wrap);
    // Arrives while the first delivery is held at the gate, so the id must already be taken before
    // a delivery ends.
    auto second = inbox->receive(wrap);
    drain();
    gate->complete();
    run(std::move(first));
    run(std::move(second));
    // Comes after both have finished, so this repeat is caught by the remembered ids and not by
    // work in progress.
    run(inbox->receive(wrap));
    EXPECT_EQ(delivered, std::vector<std::string>{wrap.id()});
    // A wrap that does not open for this route is dropped.
    NostrEvent other = fromAlice(seconds() + 600);
    // Only the catalog changes. The reservation hook still answers for this receive key, so the
    // wrap gets past that lookup and is dropped later.
    run(bob->withdraw(Pair::kAlice));
    run(inbox->receive(other));
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(InboxTest, The201stIdPushesOutTheOldestWhoseRepeatTheEventStoreSettles) {
    std::vector<NostrEvent> wraps;
    for (int i = 0; i < 201; ++i) wraps.push_back(fromAlice(seconds() + 600));
    for (const NostrEvent& wrap : wraps) run(inbox->receive(wrap));
    EXPECT_EQ(delivered.size(), 201u);
    EXPECT_EQ(inbox->remembered(), kInboxBound);
    // The 201 wraps pushed out only wraps[0], so wraps[1] is still remembered and dropped without
    // help from the store.
    run(inbox->receive(wraps[1]));
    EXPECT_EQ(delivered.size(), 201u);
    // The inbox has forgotten wraps[0], so now the admitted hook has to stop it.
    finished.insert(wraps[0].id());
    run(inbox->receive(wraps[0]));
    EXPECT_EQ(delivered.size(), 201u);
    finished.clear();
    // The hook would let this wrap through now. The count stays at 201 because the previous call
    // made the inbox remember the id again.
    run(inbox->receive(wraps[0]));
    EXPECT_EQ(delivered.size(), 201u);
}

TEST_F(InboxTest, AFloodIsHeldToTwoHundredTasks) {
    const NostrEvent wrap = fromAlice(seconds() + 600);
    gate = SharedResult<void>();
    std::vector<QCoro::Task<void>> receiving;
    std::vector<NostrEvent> wraps;
    for (int i = 0; i < 250; ++i) wraps.push_back(fromAlice(seconds() + 600));
    // Each of the 250 wraps comes four times, so the flood has both repeats and more distinct ids
    // than the bound.
    for (int i = 0; i < 1000; ++i) receiving.push_back(inbox->receive(wraps[static_cast<std::size_t>(i % 250)]));
    drain();
    // The gate holds every started delivery, so the tasks pile up to the bound and the rest of the
    // flood is not kept.
    EXPECT_EQ(inbox->pending(), kInboxBound);
    EXPECT_LE(delivered.size(), kInboxBound);
    gate->complete();
    // Every receive must end, including those turned away, and pending() must fall back to zero.
    for (auto& task : receiving) run(std::move(task));
    EXPECT_EQ(inbox->pending(), 0u);
    EXPECT_LE(delivered.size(), kInboxBound);
    EXPECT_LE(inbox->remembered(), kInboxBound);
    (void)wrap;
}

}  // namespace
}  // namespace ulvox::private_internet::test

// The LAN advertiser against a recording broadcaster: what is published,
// replaced, skipped and withdrawn, in which order, and what a failing
// platform leaves behind.
#include "ulvox_transport/lan/lan_advertiser.h"

#include "ulvox_async/rendezvous.h"
#include "test_support/async_test.h"

namespace ulvox {
namespace {

// Records every platform call as "name:port step"; steps may be held until
// the test lets them go, or fail.
class RecordingBroadcaster final : public DnsSdBroadcaster {
public:
    // One list serves all broadcasts of this recorder, so the calls of an old and a new broadcast
    // appear in the order they really interleave.
    std::vector<std::string> calls;
    // Entries are whole call strings such as "Ulvoxen-0123456789:1 stop" and must match exactly,
    // so a failure hits one step on one port. Creation consults neither this set nor the holding
    // one.
    std::set<std::string> failing;
    std::set<std::string> holding;
    std::vector<std::shared_ptr<detail::Rendezvous<void>>> held;

    std::unique_ptr<DnsSdBroadcast> create(const DnsSdService& service) override {
        const auto label = service.name + ":" + std::to_string(service.port);
        calls.push_back(label + " create");
        return std::make_unique<Broadcast>(*this, label);
    }

    void releaseHeld() {
        // The list is swapped for an empty one before anyone is woken, so a step that is held
        // during the loop joins the new list and cannot disturb the iteration.
        for (auto& waiting : std::exchange(held, {})) waiting->setValue(detail::Wake::queued);
    }

private:
    class Broadcast final : public DnsSdBroadcast {
    public:
        Broadcast(RecordingBroadcaster& owner, std::string label) : m_owner(owner), m_label(std::move(label)) {}
        QCoro::Task<void> initialize() override { return step("initialize"); }
        QCoro::Task<void> start() override { return step("start"); }
        QCoro::Task<void> stop() override { return step("stop"); }

    private:
        // The name is taken by value because the coroutine may suspend below and still needs it
        // for the error text afterwards.
        QCoro::Task<void> step(std::string name) {
            const auto call = m_label + " " + name;
            // Recording comes before holding and failing, so a refused or still waiting step is
            // already in the list.
            m_owner.calls.push_back(call);
            if (m_owner.holding.contains(call)) {
                auto waiting = std::make_shared<detail::Rendezvous<void>>();
                m_owner.held.push_back(waiting);
                co_await detail::Rendezvous<void>::awaitable(waiting);
            }
            // Checked after the wait, so a step in both sets is held first and throws once
            // released. The message leaves out the port: a refused stop reads "Platform refused
            // stop".
            if (m_owner.failing.contains(call)) throw StateError("Platform refused " + name);
        }

        RecordingBroadcaster& m_owner;
        std::string m_label;
    };
};

// Equal arguments describe equal services, so a test can call this again later to compute the key
// it expects.
DnsSdService lanService(std::uint16_t port, LanAttributes attributes = {{"id", "a"}, {"consent", "1"}}) {
    return DnsSdService{"Ulvoxen-0123456789", "_ulvoxen._tcp", port, std::move(attributes)};
}

class LanAdvertiserTest : public test::AsyncTest {
protected:
    // Drives the wish to its end before returning, so the recorded calls can be compared at once.
    // Tests that need overlapping wishes or an error call the advertiser directly.
    void publish(std::optional<DnsSdService> service) { run(test::awaitResult(advertiser.publish(std::move(service)))); }

    RecordingBroadcaster broadcaster;
    // Declared after the recorder and therefore destroyed before it: each broadcast keeps a
    // reference to the recorder that made it.
    LanAdvertiser advertiser{broadcaster};
};

TEST_F(LanAdvertiserTest, DescribesTheHostFromThePublicProfile) {
    PeerProfile profile;
    profile.id = "abcdef0123456789abcdef";
    profile.name = "  Alice \n";
    profile.gender = "female";
    const auto service = LanAdvertiser::describe(profile, 45821, std::string("room"));
    // The name is the prefix plus the first ten characters of the id: "abcdef0123456789abcdef"
    // gives "abcdef0123".
    EXPECT_EQ(service.name, "Ulvoxen-abcdef0123");
    EXPECT_EQ(service.type, "_ulvoxen._tcp");
    EXPECT_EQ(service.port, 45821);
    auto expected = LanAnnouncement::lanAttributes(profile);
    expected.emplace_back("liveVideo", "room");
    EXPECT_EQ(service.attributes, expected);

    // Sixteen entries of 40 characters are 640 by themselves, beside a name of 300. For such a
    // profile describe must throw and not return a service.
    profile.name = std::string(300, 'n');
    profile.recognition = std::vector<std::string>(16, std::string(40, 't'));
    test::expectError<StateError>([&] { LanAdvertiser::describe(profile, 1); }, "Discovery TXT exceeds its budget");
}

TEST_F(LanAdvertiserTest, TheKeyIgnoresTheOrderOfAttributes) {
    const auto a = lanService(1, {{"id", "a"}, {"consent", "1"}, {"r0", "x,y"}});
    const auto b = lanService(1, {{"r0", "x,y"}, {"consent", "1"}, {"id", "a"}});
    EXPECT_EQ(LanAdvertiser::announcementKey(a), LanAdvertiser::announcementKey(b));
    // The attributes come out sorted by name, consent, id, r0, an order that neither input uses.
    EXPECT_EQ(LanAdvertiser::announcementKey(a),
              "[\"Ulvoxen-0123456789\",\"_ulvoxen._tcp\",1,{\"consent\":\"1\",\"id\":\"a\",\"r0\":\"x,y\"}]");

    // Three wishes with one key lead to a single create, initialize and start, and to no stop in
    // between.
    publish(a);
    publish(b);
    publish(a);
    EXPECT_EQ(broadcaster.calls, (std::vector<std::string>{"Ulvoxen-0123456789:1 create", "Ulvoxen-0123456789:1 initialize",
                                                           "Ulvoxen-0123456789:1 start"}));
}

TEST_F(LanAdvertiserTest, AChangedPortOrValueReplacesTheBroadcast) {
    // The first wish costs three calls and each replacement four, since the old broadcast is
    // stopped before the new one is created: 3 + 4 + 4 = 11. Labels carry only the port, so the
    // last replacement shows as a stop and create on port 2 again.
    publish(lanService(1));
    publish(lanService(2));
    publish(lanService(2, {{"id", "a"}, {"consent", "1"}, {"liveVideo", "room"}}));
    EXPECT_EQ(broadcaster.calls,
              (std::vector<std::string>{"Ulvoxen-0123456789:1 create", "Ulvoxen-0123456789:1 initialize",
                                        "Ulvoxen-0123456789:1 start", "Ulvoxen-0123456789:1 stop",
                                        "Ulvoxen-0123456789:2 create", "Ulvoxen-0123456789:2 initialize",
                                        "Ulvoxen-0123456789:2 start", "Ulvoxen-0123456789:2 stop",
                                        "Ulvoxen-0123456789:2 create", "Ulvoxen-0123456789:2 initialize",
                                        "Ulvoxen-0123456789:2 start"}));
}

TEST_F(LanAdvertiserTest, WishesMadeDuringAStartAreAppliedInTurn) {
    // Holding this step keeps the first run open halfway through its start, so the next two wishes
    // arrive while it is busy.
    broadcaster.holding = {"Ulvoxen-0123456789:1 start"};
    auto first = advertiser.publish(lanService(1));
    auto second = advertiser.publish(lanService(2));
    auto third = advertiser.publish(lanService(3));
    // All three callers share one result, so awaiting the first below also covers the wish for
    // port 3.
    EXPECT_TRUE(first.sameAs(second));
    EXPECT_TRUE(first.sameAs(third));
    settle();
    EXPECT_FALSE(first.isFinished());
    broadcaster.releaseHeld();
    run(test::awaitResult(first));
    // Only the latest wish is started after the one under way.
    EXPECT_EQ(broadcaster.calls,
              (std::vector<std::string>{"Ulvoxen-0123456789:1 create", "Ulvoxen-0123456789:1 initialize",
                                        "Ulvoxen-0123456789:1 start", "Ulvoxen-0123456789:1 stop",
                                        "Ulvoxen-0123456789:3 create", "Ulvoxen-0123456789:3 initialize",
                                        "Ulvoxen-0123456789:3 start"}));
    EXPECT_EQ(advertiser.activeKey(), LanAdvertiser::announcementKey(lanService(3)));
}

TEST_F(LanAdvertiserTest, WithdrawingNothingTouchesNothing) {
    publish(std::nullopt);
    EXPECT_TRUE(broadcaster.calls.empty());
}

TEST_F(LanAdvertiserTest, AfterCloseOnlyAWithdrawalActs) {
    publish(lanService(1));
    run(test::awaitResult(advertiser.close()));
    EXPECT_EQ(broadcaster.calls.back(), "Ulvoxen-0123456789:1 stop");
    // Counted after the closing stop, so a later wish that reached the platform would raise the
    // number. That wish still completes without an error.
    const auto calls = broadcaster.calls.size();
    publish(lanService(2));
    EXPECT_EQ(broadcaster.calls.size(), calls);
    EXPECT_EQ(advertiser.activeKey(), std::nullopt);
}

TEST_F(LanAdvertiserTest, AFailedStartIsStoppedAndForgotten) {
    // The expected calls differ in their end: a refused initialize is not followed by a stop, a
    // refused start is.
    struct Case {
        const char* failing;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases{
        {"initialize",
         {"Ulvoxen-0123456789:1 create", "Ulvoxen-0123456789:1 initialize"}},
        {"start",
         {"Ulvoxen-0123456789:1 create", "Ulvoxen-0123456789:1 initialize", "Ulvoxen-0123456789:1 start",
          "Ulvoxen-0123456789:1 stop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        // Each case gets its own recorder and advertiser, so neither calls nor an active key carry
        // over from the case before.
        RecordingBroadcaster platform;
        LanAdvertiser failing(platform);
        platform.failing = {std::string("Ulvoxen-0123456789:1 ") + c.failing};
        test::expectTaskError<StateError>(test::awaitResult(failing.publish(lanService(1))),
                                          std::string("Platform refused ") + c.failing);
        EXPECT_EQ(platform.calls, c.calls);
        EXPECT_EQ(failing.activeKey(), std::nullopt);
        // The next wish starts afresh.
        platform.failing.clear();
        // This repeats the very wish that failed. Had its key been kept, the advertiser would take
        // it for already published and skip it.
        run(test::awaitResult(failing.publish(lanService(1))));
        EXPECT_EQ(failing.activeKey(), LanAdvertiser::announcementKey(lanService(1)));
    }
}

TEST_F(LanAdvertiserTest, AFailedStopKeepsTheBroadcastForTheNextRun) {
    publish(lanService(1));
    broadcaster.failing = {"Ulvoxen-0123456789:1 stop"};
    test::expectTaskError<StateError>(test::awaitResult(advertiser.publish(lanService(2))), "Platform refused stop");
    // The refused stop ends the run before port 2 is created, and the key still names the
    // broadcast that could not be stopped.
    EXPECT_EQ(advertiser.activeKey(), LanAdvertiser::announcementKey(lanService(1)));
    broadcaster.failing.clear();
    // The withdrawal tries the stop of port 1 again, which shows that the advertiser had kept that
    // broadcast and not just its key.
    publish(std::nullopt);
    EXPECT_EQ(broadcaster.calls.back(), "Ulvoxen-0123456789:1 stop");
    EXPECT_EQ(advertiser.activeKey(), std::nullopt);
}

}  // namespace
}  // namespace ulvox

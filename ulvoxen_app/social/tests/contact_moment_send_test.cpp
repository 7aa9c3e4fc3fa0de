#include "ulvoxen_app/social/contact_moment_send.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::seconds;

QCoro::Task<Bytes> sealedBytes() { co_return Bytes{1, 2, 3}; }

QCoro::Task<void> directSent() { co_return; }
// The gate is taken by value, so the coroutine frame keeps its own copy while it is suspended.
// Captures of a coroutine lambda would live in the lambda object instead and could be gone by the
// time it resumes.
QCoro::Task<void> heldMoment(SharedResult<void> gate) { co_await gate; }
QCoro::Task<int> answered(SharedResult<void> gate) {
    co_await gate;
    co_return 7;
}

class ContactMomentSendTest : public ::testing::Test {
protected:
    ContactMomentSendTest() {
        self.id = identity.id();
        self.identity = identity.publicKeys();
        contactId = MeshIdentity::create().id();
    }

    ContactMomentSend send() {
        ContactMomentSend hooks;
        hooks.portCurrent = [this] { return portCurrent; };
        hooks.guard = [this] { return guard; };
        hooks.now = [this] { return clock; };
        hooks.lifetime = [this] { return lifetime; };
        hooks.contactId = contactId;
        hooks.localProfile = self;
        // This lambda has no co_await, so it is a plain function: the frame is recorded and the
        // clock moved during the call, before the returned task is awaited.
        hooks.seal = [this](Bytes frame) -> QCoro::Task<Bytes> {
            sealedFrames.push_back(frame);
            // The clock may move while the datagram is sealed.
            clock += clockStepWhileSealing;
            return sealedBytes();
        };
        hooks.sendDirect = [this](Bytes, microseconds sentLifetime, std::function<microseconds()> remaining,
                                  std::function<bool()>) -> QCoro::Task<void> {
            directLifetimes.push_back(sentLifetime);
            remainingAtSend.push_back(remaining());
            return directSent();
        };
        return hooks;
    }
    // Signed by the fixture's own identity for whichever contact is named. The last argument is
    // fixed because the frame check compares the bytes of two separate calls for the same contact.
    SignedMoment moment(const std::string& to) const {
        return SignedMoment::publish(
            MomentAudience::contact(to), self, [] { return true; }, identity, "At the well",
            "abcdefghijklmnopqrstuvwx");
    }

    MeshIdentity identity = MeshIdentity::create();
    PeerProfile self;
    std::string contactId;
    bool portCurrent = true;
    bool guard = true;
    ProtocolTime clock{seconds(4'000'000)};
    microseconds lifetime = hours(1);
    // Added to the clock inside the seal hook; a negative value makes the clock go back between
    // the start of a send and its direct step.
    microseconds clockStepWhileSealing{0};
    std::vector<Bytes> sealedFrames;
    std::vector<microseconds> directLifetimes;
    std::vector<microseconds> remainingAtSend;
};

TEST_F(ContactMomentSendTest, AcceptsLifetimesUpToADayOnly) {
    struct Case {
        const char* name;
        microseconds lifetime;
        bool sent;
    };
    // The upper bound is inclusive: 86,400,000,000 µs is sent and one more is refused. Zero and
    // negative lifetimes are refused as well.
    const Case cases[] = {{"24 hours", hours(24), true},
                          {"24 hours and 1 µs", hours(24) + microseconds(1), false},
                          {"zero", microseconds(0), false},
                          {"negative", microseconds(-5), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lifetime = c.lifetime;
        // Cleared so that the size checks count one case at a time. The sealed frames are kept,
        // which leaves the 24-hour case's frame at index 0 for the check after the loop.
        directLifetimes.clear();
        if (c.sent) {
            test::runTask(sendContactMoment(send(), moment(contactId)));
            ASSERT_EQ(directLifetimes.size(), 1u);
            EXPECT_EQ(directLifetimes[0], c.lifetime);
        } else {
            test::expectTaskError<MomentOperationCancelled>(sendContactMoment(send(), moment(contactId)),
                                                            "Moment operation cancelled");
            EXPECT_TRUE(directLifetimes.empty());
        }
    }
    // The frame is the "moment" application frame with the packet under "data".
    const auto map = BinaryCodec::decodeMap(BinaryCodec::parse(sealedFrames.at(0)).payload);
    EXPECT_EQ(*map.get("type").text(), "moment");
    EXPECT_EQ(*map.get("payload").map()->get("data").bytes(), moment(contactId).bytes());
}

TEST(MomentSendLifetime, OnlyEverShortensAndEndsWhenTheClockGoesBack) {
    ProtocolTime now{seconds(100)};
    microseconds lifetime = seconds(60);
    // The clock is read at construction: at 100 s with 60 s to live the deadline is 160 s, which
    // leaves 50 s at 110 s. A lifetime of 600 s would end at 710 s and is ignored, while 20 s
    // moves the deadline to 130 s.
    MomentSendLifetime remaining([&] { return now; }, [&] { return lifetime; });
    now += seconds(10);
    EXPECT_EQ(remaining.remaining(), seconds(50));
    lifetime = seconds(600);  // longer: the deadline stays
    EXPECT_EQ(remaining.remaining(), seconds(50));
    lifetime = seconds(20);  // shorter: the deadline moves earlier
    EXPECT_EQ(remaining.remaining(), seconds(20));
    now -= microseconds(1);
    EXPECT_EQ(remaining.remaining(), microseconds(0));
    // The clock is now ahead of every earlier reading and still before the 130 s deadline, yet
    // nothing remains: one step back ends the lifetime for good.
    now += seconds(5);
    EXPECT_EQ(remaining.remaining(), microseconds(0));
}

TEST_F(ContactMomentSendTest, StopsWhenTheClockGoesBackOrTheGuardFails) {
    clockStepWhileSealing = -seconds(1);
    test::expectTaskError<MomentOperationCancelled>(sendContactMoment(send(), moment(contactId)),
                                                    "Moment operation cancelled");
    // Sealing did happen, so the clock is checked again between the seal and the direct send.
    EXPECT_EQ(sealedFrames.size(), 1u);
    EXPECT_TRUE(directLifetimes.empty());

    clockStepWhileSealing = {};
    guard = false;
    test::expectTaskError<MomentOperationCancelled>(sendContactMoment(send(), moment(contactId)),
                                                    "Moment operation cancelled");
    // The guard is restored before the port fails, so each cancellation has a single cause.
    guard = true;
    portCurrent = false;
    test::expectTaskError<MomentOperationCancelled>(sendContactMoment(send(), moment(contactId)),
                                                    "Moment operation cancelled");
    portCurrent = true;
    // A moment signed for another contact is refused before anything is sealed.
    const std::size_t sealed = sealedFrames.size();
    test::expectTaskError<FormatError>(sendContactMoment(send(), moment(MeshIdentity::create().id())),
                                       "Moment audience changed");
    EXPECT_EQ(sealedFrames.size(), sealed);
    auto hooks = send();
    // The moment's audience does not match this id either, so the expected message also shows that
    // the id is checked before the audience.
    hooks.contactId = "a|b";
    test::expectTaskError<FormatError>(sendContactMoment(hooks, moment(contactId)), "Invalid moment contact");
}

TEST(ContactMomentBinding, RunsUnderItAndCloseWaitsForThemAll) {
    std::function<void()> changed;
    int stopped = 0;
    // The factory receives the callback that reports a policy change and returns the function that
    // stops the listening.
    auto binding = ContactMomentBinding::create([&](std::function<void()> onChange) {
        changed = std::move(onChange);
        return std::function<void()>([&stopped] { ++stopped; });
    });
    const auto token = binding->policyToken();
    changed();
    EXPECT_NE(binding->policyToken(), token);

    const SharedResult<void> gate;
    // Started before the close and held by the gate, so both closes have an operation to wait for.
    auto running = SharedResult<int>::fromTask(binding->run<int>([gate] { return answered(gate); }));
    auto first = SharedResult<void>::fromTask(binding->close());
    auto second = SharedResult<void>::fromTask(binding->close());
    VirtualTimerFactory::settle();
    EXPECT_FALSE(first.isFinished());
    // The listener is stopped at once, without waiting for the running operation, and one time for
    // the two closes.
    EXPECT_EQ(stopped, 1);
    // The gate is still shut here, so an operation let in after the close would wait on it instead
    // of failing.
    test::expectTaskError<MomentOperationCancelled>(binding->run<void>([gate] { return heldMoment(gate); }),
                                                    "Moment operation cancelled");
    gate.complete();
    VirtualTimerFactory::settle();
    EXPECT_EQ(running.value(), 7);
    EXPECT_TRUE(first.isFinished() && second.isFinished());
}

}  // namespace
}  // namespace ulvox

/*
 * Exercises the asking and the answering side of profile queries on one virtual clock. Links made
 * by the fixture record what is sent, and a test builds the reply from the recorded query and
 * hands it back itself. Protocol time is the virtual clock plus `skew`, so a test can let time
 * pass for expiry without firing timers. The cases cover matching a reply to its exchange,
 * timeout, cancelling, closing, the request budgets and the lifetime of an availability.
 */
#include "ulvoxen_app/social/social_profile_requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

using std::chrono::seconds;

QCoro::Task<void> sentAtOnce() { co_return; }

// Links between two in-process sides on one virtual clock: what a link sends
// is recorded and, when a peer is given, read back and handed to it.
class SocialProfileRequestsTest : public ::testing::Test {
protected:
    // Advancing the timers moves this clock too, while `skew` moves it alone. With the timers 20
    // seconds on and a skew of 31 seconds it reads 2,000,051 seconds.
    ProtocolTime now() const {
        return ProtocolTime(seconds(2'000'000)) + std::chrono::duration_cast<std::chrono::microseconds>(timers->now()) +
               skew;
    }

    SocialProfileLink linkTo(std::string deviceId, ProfileSurface surface = ProfileSurface::encryptedProfile,
                             std::string audience = "a") {
        SocialProfileLink link;
        link.deviceId = std::move(deviceId);
        link.surface = surface;
        link.audience = SocialProfileAudience{{std::move(audience)}};
        link.current = [this] { return linksCurrent; };
        link.send = [this](SocialProfileControl control, std::function<bool()> stillWanted) -> QCoro::Task<void> {
            // Whether the request is still wanted is asked at the moment of sending, and a refusal
            // leaves nothing in `sent`.
            if (!stillWanted()) throw SocialProfileRequestCancelled();
            sent.push_back(control);
            return sentAtOnce();
        };
        return link;
    }

    // The reply carries the token and surface of the query, which is how the asking side finds the
    // request it belongs to.
    ReceivedSocialProfileControl replyTo(const SocialProfileControl& query) {
        SocialProfileProjection shown;
        shown.surface = query.surface();
        shown.visible = true;
        shown.about = "Hello";
        const auto reply = SocialProfileControl::reply(query.token(), shown, std::nullopt);
        return *SocialProfileControl::readPayload(reply.toPayload(), query.surface());
    }

    // Declared ahead of `requests` and `responder`: members are initialised in order, and
    // `requests` is given the timers while both clocks read `timers` and `skew`.
    std::shared_ptr<VirtualTimerFactory> timers = std::make_shared<VirtualTimerFactory>();
    std::chrono::microseconds skew{0};
    bool linksCurrent = true;
    std::vector<SocialProfileControl> sent;
    std::shared_ptr<SocialProfileRequests> requests =
        std::make_shared<SocialProfileRequests>([this] { return now(); }, timers);
    std::shared_ptr<SocialProfileResponder> responder =
        std::make_shared<SocialProfileResponder>([this] { return now(); });
};

TEST_F(SocialProfileRequestsTest, AReplyOnTheSameExchangeCompletesTheRequest) {
    const auto link = linkTo("peer");
    auto request = requests->request(link, [] { return true; });
    VirtualTimerFactory::settle();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method(), SocialProfileMethod::query);
    const auto reply = replyTo(sent[0]);
    // Another audience, surface or device is another exchange.
    EXPECT_FALSE(requests->receive(linkTo("peer", ProfileSurface::encryptedProfile, "b"), reply));
    EXPECT_FALSE(requests->receive(linkTo("other"), reply));
    // The refused attempts above must leave the request pending, or the right link could no longer
    // complete it.
    EXPECT_TRUE(requests->receive(link, reply));
    const auto profile = test::runTask(request->result());
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->about, "Hello");
}

TEST_F(SocialProfileRequestsTest, TimesOutCancelsAndCloses) {
    const auto link = linkTo("peer");
    auto timedOut = requests->request(link, [] { return true; });
    // Twenty seconds on the virtual clock is enough to reach the request's timeout.
    timers->advance(seconds(20));
    test::expectTaskError<TimeoutError>(timedOut->result(), "Profile request timed out");

    bool wanted = true;
    auto unwanted = requests->request(link, [&] { return wanted; });
    // Settling first makes sent.back() this request's own query, so the reply built from it has
    // the right token and is turned down only because it is no longer wanted.
    VirtualTimerFactory::settle();
    wanted = false;
    EXPECT_FALSE(requests->receive(link, replyTo(sent.back())));
    test::expectTaskError<SocialProfileRequestCancelled>(unwanted->result(), "Social profile request cancelled");

    auto open = requests->request(link, [] { return true; });
    // Closing cancels the open request, and a second close simply completes. Afterwards request()
    // throws at the call itself, without handing out a request that fails later.
    auto closing = requests->close();
    test::runTask(std::move(closing));
    test::runTask(requests->close());
    test::expectTaskError<SocialProfileRequestCancelled>(open->result(), "Social profile request cancelled");
    test::expectError<SocialProfileRequestCancelled>([&] { (void)requests->request(link, [] { return true; }); },
                                                     "Social profile request cancelled");
}

TEST_F(SocialProfileRequestsTest, ThrottlesPerPeerAndSurfaceAndInAll) {
    const auto always = [] { return true; };
    // Cancelling does not give budget back: ten requests cancelled at once still use up what this
    // peer has on this surface, and the eleventh throws.
    for (int i = 0; i < 10; ++i) requests->request(linkTo("peer"), always)->cancel();
    test::expectError<SocialProfileRequestThrottled>([&] { (void)requests->request(linkTo("peer"), always); },
                                                     "Social profile request throttled");
    // The other surface has its own budget.
    EXPECT_NO_THROW((void)requests->request(linkTo("peer", ProfileSurface::encryptedPublicProfile), always));
    std::vector<std::shared_ptr<SocialProfileRequest>> held;
    for (int i = 0; i < 20; ++i) {
        // By now 10 requests to "peer", 1 on its other surface and 19 to p0 through p18 have been
        // taken, 30 in all. The one to p19 is throttled by the shared limit, though that peer has
        // asked for nothing yet.
        if (i == 19) {
            test::expectError<SocialProfileRequestThrottled>(
                [&] { (void)requests->request(linkTo("p" + std::to_string(i)), always); },
                "Social profile request throttled");
        } else {
            held.push_back(requests->request(linkTo("p" + std::to_string(i)), always));
        }
    }
    // A minute later both the peer's budget and the shared one have room again.
    timers->advance(seconds(60));
    EXPECT_NO_THROW((void)requests->request(linkTo("peer"), always));
}

TEST_F(SocialProfileRequestsTest, TheResponderAnswersOnceWithTheRemainingAvailability) {
    const auto link = linkTo("asker");
    SocialProfileProjection projection;
    projection.surface = ProfileSurface::encryptedProfile;
    projection.visible = true;
    projection.about = "Here";
    projection.availability = ProfileAvailability::available;
    // The availability has 30 seconds left, counted from when the source is made.
    const SocialProfileSource source(
        projection, [] { return true; }, seconds(30));
    const auto factory = [&] { return std::optional<SocialProfileSource>(source); };
    const auto query = *SocialProfileControl::readPayload(
        SocialProfileControl::query("abcdefghijklmnopqrstuvwx", link.surface).toPayload(), link.surface);

    ASSERT_TRUE(responder->accept(link, query, factory));
    // The same token again so soon is a repeat and is not taken.
    EXPECT_FALSE(responder->accept(link, query, factory));
    // Two seconds pass before the answer is built.
    skew = seconds(2);
    VirtualTimerFactory::settle();
    ASSERT_EQ(sent.size(), 1u);
    const auto read = SocialProfileControl::readPayload(sent[0].toPayload(), link.surface);
    ASSERT_TRUE(read && read->profile);
    // The 30 seconds less the 2 that passed, so the asker does not show the availability for
    // longer than its owner meant.
    EXPECT_EQ(read->profile->remaining, seconds(28));

    // After 20 seconds the same query is answered again; past the
    // availability nothing is sent.
    skew = {};
    timers->advance(seconds(20));
    ASSERT_TRUE(responder->accept(link, query, factory));
    // The query was taken, but by the time the answer is built 31 seconds of skew have outrun the
    // 30 of availability, so it is dropped and the count stays at one.
    skew = seconds(31);
    VirtualTimerFactory::settle();
    EXPECT_EQ(sent.size(), 1u);

    // A query on another surface than the link's is not taken.
    EXPECT_FALSE(responder->accept(linkTo("asker", ProfileSurface::encryptedPublicProfile), query, factory));
    test::runTask(responder->close());
    // A new device that has sent no query before is still refused once the responder has closed.
    EXPECT_FALSE(responder->accept(linkTo("late"), query, factory));
}

}  // namespace
}  // namespace ulvox

/*
 * Drives a SocialProfileEndpoint through hooks that read the fixture's own fields, so that a test
 * changes the endpoint's answers by assigning a member and calling it again. Each profile the
 * source hook is asked for is logged in `asked`, which shows the audience and surface the endpoint
 * chose. Work the endpoint starts in the background runs when the virtual clock is settled, so
 * results are checked after settling. The tests cover what is announced to strangers, the answers
 * to queries, and a close that has to wait for work already begun.
 */
#include "ulvoxen_app/social/social_profile_endpoint.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

// The gate is taken by value, so the coroutine frame holds its own copy while suspended.
// Completing any copy lets this finish, with no link.
QCoro::Task<std::optional<SocialProfileLink>> preparedAfter(SharedResult<void> gate) {
    co_await gate;
    co_return std::nullopt;
}

// A separate coroutine lets the send hook below be an ordinary lambda: it records the control at
// the call, and none of its captures are needed after a suspension.
QCoro::Task<void> endpointSent() { co_return; }

class SocialProfileEndpointTest : public ::testing::Test {
protected:
    SocialProfileEndpointTest() {
        SocialProfileEndpoint::Hooks hooks;
        hooks.enabled = [this] { return enabled; };
        hooks.source = [this](ProfileAudience audience, ProfileSurface surface) -> std::optional<SocialProfileSource> {
            asked.emplace_back(audience, surface);
            // The projection echoes the surface asked for, and its check always holds, so a
            // missing answer comes from the endpoint or another hook.
            SocialProfileProjection projection;
            projection.surface = surface;
            projection.visible = true;
            projection.about = "Near the river";
            projection.availability = ProfileAvailability::busy;
            return SocialProfileSource(projection, [] { return true; });
        };
        hooks.photos = std::make_shared<ProfilePhotoNetwork>(ProfilePhotoNetwork::Hooks{{}, {}, {}, {}, timers});
        hooks.publicPhotoScope = [this]() -> std::shared_ptr<const void> {
            // A throwing hook has to count as no scope; the exception must not come out of
            // publicPhotosEnabled().
            if (scopeFails) throw std::runtime_error("scope unreadable");
            return scope;
        };
        hooks.viewerPermitted = [this] { return permitted; };
        hooks.timers = timers;
        endpoint = SocialProfileEndpoint::create(std::move(hooks));
    }

    // These initialisers run before the constructor body, which hands `timers` to the hooks.
    std::shared_ptr<VirtualTimerFactory> timers = std::make_shared<VirtualTimerFactory>();
    bool enabled = true;
    bool permitted = true;
    bool scopeFails = false;
    std::shared_ptr<const void> scope = std::make_shared<int>(1);
    std::vector<std::pair<ProfileAudience, ProfileSurface>> asked;
    std::shared_ptr<SocialProfileEndpoint> endpoint;
};

TEST_F(SocialProfileEndpointTest, AnnouncesAndEnablesPublicPhotosOnlyWhenEveryHookAgrees) {
    const auto announcement = endpoint->announcement();
    ASSERT_TRUE(announcement);
    EXPECT_EQ(announcement->profile.availability, ProfileAvailability::busy);
    EXPECT_EQ(asked.back(), std::make_pair(ProfileAudience::stranger, ProfileSurface::publicAnnouncement));
    EXPECT_TRUE(endpoint->publicPhotosEnabled());

    struct Case {
        const char* name;
        bool enabled;
        bool permitted;
        bool scopeFails;
        bool scope;
    };
    // Each row departs from the agreeing values true, true, false, true in one place. The failing
    // scope row still has a scope set, so the throw alone explains its result.
    const Case off[] = {{"disabled", false, true, false, true},
                        {"viewer not permitted", true, false, false, true},
                        {"scope hook fails", true, true, true, true},
                        {"no public photo", true, true, false, false}};
    for (const auto& c : off) {
        enabled = c.enabled;
        permitted = c.permitted;
        scopeFails = c.scopeFails;
        scope = c.scope ? std::make_shared<int>(2) : nullptr;
        EXPECT_FALSE(endpoint->publicPhotosEnabled()) << c.name;
    }
    enabled = false;
    EXPECT_FALSE(endpoint->announcement());
}

TEST_F(SocialProfileEndpointTest, AnswersQueriesForTheLinksSurfaceAndAudience) {
    std::vector<SocialProfileControl> sent;
    SocialProfileLink link;
    link.deviceId = "contact";
    link.surface = ProfileSurface::encryptedProfile;
    link.current = [] { return true; };
    link.send = [&sent](SocialProfileControl control, std::function<bool()>) -> QCoro::Task<void> {
        sent.push_back(control);
        return endpointSent();
    };
    // Writing the query to a payload and reading it back gives the received form that receive()
    // takes.
    const auto query = *SocialProfileControl::readPayload(
        SocialProfileControl::query("abcdefghijklmnopqrstuvwx", link.surface).toPayload(), link.surface);
    endpoint->receive(link, query, ProfileAudience::chosenVerifiedContact);
    VirtualTimerFactory::settle();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method(), SocialProfileMethod::reply);
    EXPECT_EQ(asked.back(), std::make_pair(ProfileAudience::chosenVerifiedContact, ProfileSurface::encryptedProfile));

    enabled = false;
    // A new token makes this a different query from the first, so the unchanged count is not down
    // to a repeat.
    const auto another = *SocialProfileControl::readPayload(
        SocialProfileControl::query("ABCDEFGHIJKLMNOPQRSTUVWX", link.surface).toPayload(), link.surface);
    endpoint->receive(link, another, ProfileAudience::consentedContact);
    VirtualTimerFactory::settle();
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(SocialProfileEndpointTest, CloseIsSingleAndWaitsForRunningPreparations) {
    const SharedResult<void> gate;
    // The preparation must be running before close() is called, as one begun later is refused.
    auto preparing = SharedResult<std::optional<SocialProfileLink>>::fromTask(
        endpoint->runPreparation([gate] { return preparedAfter(gate); }));
    auto first = SharedResult<void>::fromTask(endpoint->close());
    // Called while the first close is still pending, the second has to end along with it and not
    // fail.
    auto second = SharedResult<void>::fromTask(endpoint->close());
    VirtualTimerFactory::settle();
    EXPECT_FALSE(first.isFinished());
    // The endpoint retires as soon as closing begins, though close() itself is still waiting for
    // the gate.
    EXPECT_FALSE(endpoint->active());
    EXPECT_FALSE(endpoint->announcement());
    // The gate is still open here, so the error shows that the preparation was refused and not
    // merely left waiting.
    test::expectTaskError<StateError>(endpoint->runPreparation([gate] { return preparedAfter(gate); }),
                                      "Profile endpoint retired");
    gate.complete();
    VirtualTimerFactory::settle();
    EXPECT_TRUE(preparing.isFinished());
    EXPECT_TRUE(first.isFinished() && second.isFinished());
    EXPECT_FALSE(first.isFailed());
}

}  // namespace
}  // namespace ulvox

// A person's profile page state over a scripted port: the private link for
// a consenting contact and the public one otherwise, no request without
// social-profile support, an availability that ends after 30 minutes of
// protocol time, a public photo refused once the policy changes, the
// background retiring the request, the download and the hello, a report
// hiding the details, late results dropped without a message, and the hello
// that counts as sent when the transport holds it pending.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/social/social_peer_profile.h"
#include "ulvoxen_app/screens/social/tests/social_peer_fakes.h"

namespace ulvox {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace social_test;

class SocialPeerProfileTest : public test::AsyncTest {
protected:
    SocialPeerProfileTest() {
        // The fixture's virtual timers, lent to the page for its lifetime.
        const std::shared_ptr<TimerFactory> lent(std::shared_ptr<void>(), &timers);
        state = std::make_shared<SocialPeerProfileState>(port, AppLocalizations::forLocaleName(u"en"), lent,
                                                         [this] { ++changes; });
        state->setRouteCurrent(true);
    }
    ~SocialPeerProfileTest() override { test::runTask(state->dispose()); }

    void turn() {
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    }
    // Starts the page and answers its first query.
    void shown(const std::optional<ReceivedSocialProfile>& profile) {
        state->start();
        turn();
        ASSERT_FALSE(port->queries.empty());
        port->queries.back()->answer.complete(profile);
        turn();
    }

    std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
    std::shared_ptr<SocialPeerProfileState> state;
    int changes = 0;
};

TEST_F(SocialPeerProfileTest, AConsentingContactIsAskedPrivatelyAnyoneElsePublicly) {
    struct Case {
        const char* name;
        bool consent;
        ProfileSurface surface;
    };
    for (const Case& test : {Case{"contact", true, ProfileSurface::encryptedProfile},
                             Case{"stranger", false, ProfileSurface::encryptedPublicProfile}}) {
        SCOPED_TRACE(test.name);
        port->consent = test.consent;
        port->linksAsked.clear();
        state->refresh();
        turn();
        ASSERT_EQ(port->linksAsked, std::vector{test.surface});
        port->queries.back()->answer.complete(received());
        turn();
        ASSERT_TRUE(state->link().has_value());
        EXPECT_EQ(state->link()->surface, test.surface);
        EXPECT_TRUE(state->detailsShown());
        EXPECT_FALSE(state->loading());
        EXPECT_TRUE(state->message().isEmpty());
    }
}

TEST_F(SocialPeerProfileTest, WithoutSupportNothingIsAskedAndWithoutALinkItSaysSo) {
    port->supports = false;
    state->start();
    turn();
    EXPECT_TRUE(port->linksAsked.empty());
    EXPECT_FALSE(state->loading());

    port->supports = true;
    port->publicAvailable = false;
    state->refresh();
    turn();
    EXPECT_TRUE(port->queries.empty());
    EXPECT_FALSE(state->loading());
    EXPECT_EQ(state->message(), u"Something went wrong. Please try again."_s);
}

TEST_F(SocialPeerProfileTest, AnAvailabilityOfThirtyMinutesEndsWithoutANewRequest) {
    shown(received(false, 30min));
    const int before = changes;
    EXPECT_TRUE(state->availabilityValid());
    port->clock += 29min;
    advance(29min);
    EXPECT_TRUE(state->availabilityValid());
    port->clock += 1min;
    advance(1min);
    EXPECT_FALSE(state->availabilityValid());
    EXPECT_GT(changes, before);
    EXPECT_EQ(port->queries.size(), 1u);
    EXPECT_TRUE(state->profile().has_value());
}

TEST_F(SocialPeerProfileTest, APublicPhotoIsRefusedOnceThePolicyChanges) {
    shown(received());
    state->showPhoto(state->generation());
    turn();
    ASSERT_EQ(port->downloads.size(), 1u);
    EXPECT_TRUE(state->photoLoading());
    port->downloads[0]->answer.complete(ProfileThumbnail::make(peerJpeg()));
    turn();
    ASSERT_TRUE(state->thumbnail().has_value());
    EXPECT_FALSE(state->photoLoading());

    // The owner's public photo policy moved: the shown photo goes and stays
    // refused even when the scope comes back.
    const auto scope = port->scope;
    port->scope = std::make_shared<int>(2);
    state->publicPhotoChanged();
    EXPECT_FALSE(state->thumbnail().has_value());
    port->scope = scope;
    EXPECT_FALSE(state->photoPermitted());
    state->showPhoto(state->generation());
    EXPECT_EQ(port->downloads.size(), 1u);
    // A new refresh starts over.
    state->refresh();
    turn();
    port->queries.back()->answer.complete(received());
    turn();
    EXPECT_TRUE(state->photoPermitted());
}

TEST_F(SocialPeerProfileTest, ThePrivatePhotoNeedsNoPublicPermission) {
    port->consent = true;
    port->viewerPermitted = false;
    shown(received());
    EXPECT_TRUE(state->photoPermitted());
    state->showPhoto(state->generation());
    turn();
    EXPECT_EQ(port->downloads.size(), 1u);
    // A failed download says so.
    port->downloads[0]->answer.fail(std::make_exception_ptr(StateError("gone")));
    turn();
    EXPECT_EQ(state->message(), u"Unable to open this file."_s);
    EXPECT_FALSE(state->photoLoading());
}

TEST_F(SocialPeerProfileTest, TheBackgroundRetiresTheRequestTheDownloadAndTheHello) {
    shown(received());
    state->showPhoto(state->generation());
    state->sendWave();
    turn();
    ASSERT_EQ(port->downloads.size(), 1u);
    ASSERT_EQ(port->waves.size(), 1u);
    state->refresh();
    turn();
    ASSERT_EQ(port->queries.size(), 2u);
    const auto request = port->queries.back();
    state->setResumed(false);
    turn();
    EXPECT_TRUE(request->cancelled);
    EXPECT_FALSE(port->waves[0]->current());
    EXPECT_FALSE(state->sending());
    EXPECT_FALSE(state->loading());
    EXPECT_FALSE(state->profile().has_value());
    EXPECT_TRUE(state->message().isEmpty());
    // On return nothing is asked again until Retry.
    state->setResumed(true);
    turn();
    EXPECT_EQ(port->queries.size(), 2u);
    EXPECT_FALSE(state->detailsShown());
    // The late hello answer is dropped without a message.
    port->wave.complete(false);
    turn();
    EXPECT_TRUE(state->message().isEmpty());
}

TEST_F(SocialPeerProfileTest, AReportHidesTheDetailsAndRetiresWhatIsHeld) {
    shown(received());
    ASSERT_TRUE(state->detailsShown());
    // The report dialog hides the profile's content: the can-view rule
    // turns false and the held data goes.
    port->viewable = false;
    state->dependenciesChanged();
    turn();
    EXPECT_FALSE(state->detailsShown());
    EXPECT_FALSE(state->holdsWork());
    // A Retry does nothing while the profile may not be shown.
    state->refresh();
    turn();
    EXPECT_EQ(port->queries.size(), 1u);
}

TEST_F(SocialPeerProfileTest, AHelloPendingAtTheTransportCountsAsSent) {
    shown(received());
    struct Case {
        const char* name;
        bool fails;
        bool answer;
        bool pending;
        bool error;
    };
    const std::vector<Case> cases{
        {"sent", false, true, false, false},
        {"refused", false, false, false, true},
        {"failed, not pending", true, false, false, true},
        {"failed after it was held pending", true, false, true, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        port->pending = false;
        port->wave = SharedResult<bool>();
        state->sendWave();
        turn();
        EXPECT_TRUE(state->sending());
        // Only one hello at a time.
        state->sendWave();
        port->pending = test.pending;
        if (test.fails)
            port->wave.fail(std::make_exception_ptr(StateError("no session")));
        else
            port->wave.complete(test.answer);
        turn();
        EXPECT_FALSE(state->sending());
        EXPECT_EQ(!state->message().isEmpty(), test.error);
        EXPECT_FALSE(port->waves.back()->current());
    }
    EXPECT_EQ(port->waves.size(), cases.size());
}

TEST_F(SocialPeerProfileTest, ALateProfileOfAnOldGenerationIsDropped) {
    state->start();
    turn();
    const auto first = port->queries.back();
    // The route stops being current and comes back: a new generation.
    state->setRouteCurrent(false);
    state->setRouteCurrent(true);
    EXPECT_TRUE(first->cancelled);
    EXPECT_FALSE(state->profile().has_value());
    EXPECT_TRUE(state->message().isEmpty());
    EXPECT_FALSE(state->loading());
}

}  // namespace
}  // namespace ulvox

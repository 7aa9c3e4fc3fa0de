/*
 * Runs a profile runtime on the shared social graph and checks what others get to see of it. A
 * test calls `start`, saves through the runtime's local profile, and then reads the result from
 * the transport's endpoint and last announcement. Time moves only through the virtual timers, and
 * `settle` lets queued work finish before a check. The cases cover account and age changes, timed
 * availability, the attached owners, photo picks and closing.
 */
#include "ulvoxen_app/social/profile/social_profile_runtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/social/profile/testing/social_graph_fixture.h"

namespace ulvox {
namespace {

using test::awaitResult;
using test::expectError;
using test::expectTaskError;
using test::runTask;

// A public photo side that only answers the runtime's questions.
class StillPublisher final : public PublicPhotoPublisher {
public:
    // The pointer is only compared, never followed. Passing null gives a publisher that was made
    // for no runtime at all.
    explicit StillPublisher(const SocialProfileRuntime* owner) : m_owner(owner) {}
    bool madeFor(const SocialProfileRuntime& runtime) const override { return &runtime == m_owner; }
    std::optional<SocialProfileSource> publication(std::function<bool()>) override { return std::nullopt; }
    std::optional<ProfilePhotoSource> sourceFor(const ProfilePhotoLink&) override { return std::nullopt; }
    bool viewerPermitted() override { return true; }
    std::shared_ptr<const void> scope() override { return m_scope; }
    QCoro::Task<void> closePublisher() override {
        ++closed;
        co_return;
    }
    // Counts the closes, so a test can see that the runtime closed its publisher, and did so once.
    int closed = 0;

private:
    const SocialProfileRuntime* m_owner;
    std::shared_ptr<const void> m_scope = std::make_shared<int>(1);
};

class SocialProfileRuntimeTest : public test::SocialGraphTest {
protected:
    // Builds the graph first, since the runtime is handed its access, login, store and transport,
    // and returns only when the runtime is ready. A test may therefore save at once.
    std::shared_ptr<SocialProfileRuntime> start(int years = 30) {
        buildGraph(years);
        runtime = services.registerService(std::make_shared<SocialProfileRuntime>(
            access, login, [this](const std::string& text) { errors.push_back(text); }, nullptr, services, store,
            transport));
        runTask(awaitResult(runtime->ready()));
        return runtime;
    }
    // Shows availability and interests to everyone, because an announcement goes to strangers and
    // would leave out anything narrower. Without a deadline the busy state has no end.
    LocalSocialProfileRecord saveBusy(std::optional<ProfileAvailabilityDeadline> deadline) {
        SocialProfileFields fields;
        fields.availability = ProfileAvailability::busy;
        fields.availabilityVisibility = ProfileVisibility::everyone;
        fields.interests = std::vector<ProfileInterest>{ProfileInterest::music};
        fields.interestsVisibility = ProfileVisibility::everyone;
        return runTask(awaitResult(runtime->local()->save(action(), deadline, std::nullopt, SocialProfile(fields))));
    }
    // Clears the last announcement before the refresh, so an old one cannot pass for the answer.
    // Nullopt means that the refresh announced nothing.
    std::optional<ProfileAvailability> announcedAvailability() {
        transport->lastAnnouncement.reset();
        runTask(transport->refreshSocialProfile());
        if (!transport->lastAnnouncement) return std::nullopt;
        return transport->lastAnnouncement->profile.availability;
    }

    std::shared_ptr<SocialProfileRuntime> runtime;
};

TEST_F(SocialProfileRuntimeTest, AttachesItsEndpointAndPublishesOnceLoaded) {
    start();
    ASSERT_EQ(transport->profileEndpoint, runtime->endpoint());
    EXPECT_TRUE(runtime->endpoint()->active());
    EXPECT_EQ(runtime->local()->ownerId(), test::kSocialOwner);
    // The default profile shows a stranger nothing worth announcing.
    EXPECT_FALSE(transport->profileEndpoint->announcement());
    saveBusy(std::nullopt);
    const auto announcement = transport->profileEndpoint->announcement();
    ASSERT_TRUE(announcement);
    EXPECT_EQ(announcement->profile.availability, ProfileAvailability::busy);
}

// The change counts at once: `current` is false and `ready` fails before `settle` has run. Closing
// the endpoint and dropping the account follow as queued work, so they are checked after it.
TEST_F(SocialProfileRuntimeTest, ADeviceIdChangeClosesItAndFailsReady) {
    start();
    login->userId = QStringLiteral("device-2");
    EXPECT_FALSE(runtime->current());
    expectTaskError<FeatureAdmissionCancelled>(awaitResult(runtime->ready()), "FeatureAdmissionCancelled");
    settle();
    EXPECT_TRUE(runtime->isClosed());
    EXPECT_FALSE(transport->profileEndpoint);
    EXPECT_TRUE(runtime->endpoint()->closed());
    EXPECT_FALSE(runtime->local()->account());
    // Coming back to the first account does not revive it.
    login->userId = test::kSocialAccount;
    // Closing is final. The runtime does not compare the account afresh, or it would be current
    // again here.
    EXPECT_FALSE(runtime->current());
}

TEST_F(SocialProfileRuntimeTest, ATimedAvailabilityEndsOnItsTimerAndLeavesTheAnnouncement) {
    start();
    const auto deadline = ProfileAvailabilityDeadline::start(transport->now(), std::chrono::seconds(90));
    saveBusy(deadline);
    settle();
    ASSERT_TRUE(runtime->expiryEnd());
    EXPECT_EQ(*runtime->expiryEnd(), transport->now() + std::chrono::seconds(90));
    EXPECT_EQ(announcedAvailability(), ProfileAvailability::busy);
    // Taken after `announcedAvailability`, whose refresh may itself announce and would otherwise
    // be counted as the timer's work.
    const int before = transport->announcements;
    // One second short of the 90: nothing may be announced yet. The next second brings the end, a
    // new announcement without the busy state, and no expiry left.
    virtualTimers->advance(std::chrono::seconds(89));
    EXPECT_EQ(transport->announcements, before);
    virtualTimers->advance(std::chrono::seconds(1));
    EXPECT_GT(transport->announcements, before);
    ASSERT_TRUE(transport->lastAnnouncement);
    EXPECT_EQ(transport->lastAnnouncement->profile.availability, ProfileAvailability::none);
    EXPECT_FALSE(runtime->expiryEnd());
}

// Saves the same deadline again after 30 of its 90 seconds. End, due time and timer count must all
// stay as they were, so the second save neither prolongs the time nor adds a timer. 60 seconds
// more then reach the end, as 30 + 60 = 90.
TEST_F(SocialProfileRuntimeTest, TheSameDeadlineSavedAgainKeepsTheTimer) {
    start();
    const auto deadline = ProfileAvailabilityDeadline::start(transport->now(), std::chrono::seconds(90));
    saveBusy(deadline);
    settle();
    const auto end = runtime->expiryEnd();
    const auto running = virtualTimers->activeTimerCount();
    virtualTimers->advance(std::chrono::seconds(30));
    const auto due = virtualTimers->nextDue();
    saveBusy(deadline);
    settle();
    EXPECT_EQ(runtime->expiryEnd(), end);
    EXPECT_EQ(virtualTimers->nextDue(), due);
    EXPECT_EQ(virtualTimers->activeTimerCount(), running);
    virtualTimers->advance(std::chrono::seconds(60));
    EXPECT_FALSE(runtime->expiryEnd());
    // Once the time is over, no announcement and one without availability are equally right, so
    // both count as `none`.
    EXPECT_EQ(announcedAvailability().value_or(ProfileAvailability::none), ProfileAvailability::none);
}

// A source handed out earlier asks again on each `allowed`. When the age goes from 30 to 31
// without any save, the old source must refuse, and only one fetched afterwards is allowed.
TEST_F(SocialProfileRuntimeTest, AnAgeChangeRetiresHandedOutSourcesAndAnnouncesAgain) {
    start();
    saveBusy(std::nullopt);
    const auto handedOut = runtime->profileSource(ProfileAudience::stranger, ProfileSurface::publicAnnouncement);
    ASSERT_TRUE(handedOut);
    EXPECT_TRUE(handedOut->allowed());
    const int before = transport->announcements;
    gate->age = 31;
    settle();
    EXPECT_FALSE(handedOut->allowed());
    EXPECT_GT(transport->announcements, before);
    EXPECT_EQ(runtime->profileAge(), 31);
    const auto fresh = runtime->profileSource(ProfileAudience::stranger, ProfileSurface::publicAnnouncement);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->allowed());
}

TEST_F(SocialProfileRuntimeTest, OneOwnerOfEachKindAtATime) {
    start();
    auto first = std::make_shared<StillPublisher>(runtime.get());
    const auto detachFirst = runtime->attachPublicPhotos(first);
    // A second owner is refused with an error and does not replace the first, which keeps its
    // place until its own detach function is called.
    expectError<StateError>([&] { runtime->attachPublicPhotos(std::make_shared<StillPublisher>(runtime.get())); },
                            kPublicPhotoOwnerUnavailable);
    expectError<StateError>([&] { runtime->attachPublicPhotos(std::make_shared<StillPublisher>(nullptr)); },
                            kPublicPhotoOwnerUnavailable);
    EXPECT_TRUE(runtime->endpoint()->publicPhotosEnabled());
    detachFirst();
    EXPECT_FALSE(runtime->endpoint()->publicPhotosEnabled());
    runtime->attachPublicPhotos(std::make_shared<StillPublisher>(runtime.get()));

    const auto detachOld = runtime->attachSociableSource([] { return WaveAgeBand::adults; }, nullptr);
    expectError<StateError>([&] { runtime->attachSociableSource(nullptr, nullptr); }, kSociableSourceOwnerUnavailable);
    detachOld();
    runtime->attachSociableSource([] { return WaveAgeBand::teenagers; }, nullptr);
    // Calling an old detach function again must not remove the owner attached since. The band
    // stays `teenagers`, the value of the newer source.
    detachOld();
    EXPECT_EQ(runtime->sociableBand(), WaveAgeBand::teenagers);
}

TEST_F(SocialProfileRuntimeTest, ClosingWaitsForAPhotoPickAndItsOwners) {
    start();
    auto publisher = std::make_shared<StillPublisher>(runtime.get());
    runtime->attachPublicPhotos(publisher);
    int sociableClosed = 0;
    runtime->attachSociableSource([] { return std::nullopt; }, [&]() -> QCoro::Task<void> {
        ++sociableClosed;
        co_return;
    });
    // Stays open until the test completes it, and the copy in the lambda shares its state. This
    // holds the pick at a known point while the runtime closes.
    SharedResult<std::shared_ptr<const AttachmentSource>> held;
    auto picking = runtime->choosePhoto([] { return true; }, [held]() -> QCoro::Task<std::shared_ptr<const AttachmentSource>> {
        co_return co_await held;
    });
    // Started as a shared result and not awaited, since waiting here would never end: closing
    // needs the pick, and the pick needs the `complete` further down.
    auto closing = SharedResult<void>::fromTask(runtime->onClose());
    settle();
    EXPECT_FALSE(closing.isFinished());
    // Both owners are already closed while the pick is still open, so only the pick holds up the
    // closing.
    EXPECT_EQ(sociableClosed, 1);
    EXPECT_EQ(publisher->closed, 1);
    held.complete(std::make_shared<NamedMemoryFile>(test::smallJpeg(), "photo.jpg"));
    runTask(awaitResult(closing));
    // The file did arrive, but after closing had begun, so the caller gets a cancellation and not
    // the file.
    expectTaskError<FeatureAdmissionCancelled>(awaitResult(picking), "FeatureAdmissionCancelled");
    EXPECT_FALSE(transport->profileEndpoint);
}

// Three picks: one undisturbed, which yields the very file; one with a save in between; and one
// whose own check says no.
TEST_F(SocialProfileRuntimeTest, APickYieldsTheFileOnlyWhileItsEpochHolds) {
    start();
    auto file = std::make_shared<NamedMemoryFile>(test::smallJpeg(), "photo.jpg");
    const auto picked = runTask(awaitResult(runtime->choosePhoto([] { return true; }, [file]() -> QCoro::Task<std::shared_ptr<const AttachmentSource>> {
        co_return file;
    })));
    EXPECT_EQ(picked, file);
    SharedResult<std::shared_ptr<const AttachmentSource>> held;
    auto picking = runtime->choosePhoto([] { return true; }, [held]() -> QCoro::Task<std::shared_ptr<const AttachmentSource>> {
        co_return co_await held;
    });
    // The save ends the epoch in which the pick began. The file that arrives afterwards is
    // dropped, although the caller's check still says yes.
    saveBusy(std::nullopt);
    held.complete(file);
    expectTaskError<FeatureAdmissionCancelled>(awaitResult(picking), "FeatureAdmissionCancelled");
    expectTaskError<FeatureAdmissionCancelled>(
        awaitResult(runtime->choosePhoto([] { return false; }, [file]() -> QCoro::Task<std::shared_ptr<const AttachmentSource>> {
            co_return file;
        })),
        "FeatureAdmissionCancelled");
}

}  // namespace
}  // namespace ulvox

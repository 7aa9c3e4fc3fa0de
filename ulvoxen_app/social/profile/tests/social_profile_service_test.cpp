/*
 * Runs the profile service against an in-memory record store, an owner whose answers a test can
 * change, and a photo preparer that the test completes by hand. A test usually calls loaded() to
 * build the service and wait for its first read, then saves or asks for a publication, and
 * compares what the service reports with what storedRecord() decodes from the store. Because the
 * owner, store and preparer are shared with the service, changing a field on one of them takes
 * effect in the middle of an operation.
 */
#include "ulvoxen_app/social/profile/social_profile_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "test_support/async_test.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/social/profile/testing/social_records_fixture.h"

namespace ulvox {
namespace {

using test::awaitResult;
using test::expectError;
using test::expectTaskError;
using test::MemoryRecordStore;
using test::runTask;

// An id in the shape the constructor accepts. The first test shows that 63 characters, an
// uppercase 'A' or a 'g' are refused.
const std::string kOwner(64, 'a');
// storedRecord() looks here, so this must equal the namespace the service writes to; otherwise the
// tests would see an empty store.
const std::string kNamespace = "social_profile_v1:" + kOwner;

// The fields are plain and public so that a test can change an answer between two calls, or even
// during a commit.
class TestOwner final : public SocialProfileOwner {
public:
    bool current() override { return isCurrent; }
    SocialToken generation() override { return token; }
    bool shareAge() override { return share; }
    std::optional<std::int64_t> profileAge() override { return age; }
    std::optional<WaveAgeBand> ageBand() override { return band; }
    ProtocolTime now() override { return at; }

    bool isCurrent = true;
    SocialToken token = newSocialToken();
    bool share = false;
    std::optional<std::int64_t> age = 30;
    std::optional<WaveAgeBand> band = WaveAgeBand::adults;
    // The clock stands still unless a test moves it, so elapsed time can't change a result.
    ProtocolTime at = ProtocolTime(std::chrono::microseconds(1'767'225'600'000'000));
};

// A preparation the test finishes.
class HeldPreparer final : public ProfilePhotoPreparer {
public:
    QCoro::Task<Bytes> prepare(std::shared_ptr<const AttachmentSource>) override {
        ++started;
        // The result is copied before the wait, so a test that later assigns a new one to held
        // doesn't disturb a preparation already running.
        const SharedResult<Bytes> result = held;
        co_return co_await result;
    }
    SharedResult<Bytes> held;
    int started = 0;
};

class SocialProfileServiceTest : public test::AsyncTest {
protected:
    std::shared_ptr<SocialProfileService> makeService() {
        return std::make_shared<SocialProfileService>(owner, kOwner, preparer, services, store);
    }
    // Replaces the service but keeps the store, so a second call acts like a restart over the same
    // records.
    std::shared_ptr<SocialProfileService> loaded() {
        service = makeService();
        runTask(awaitResult(service->ready()));
        return service;
    }
    // Makes a new action per call, because an action that has admitted one operation refuses the
    // next.
    static std::shared_ptr<SocialProfileAction> action() {
        return std::make_shared<SocialProfileAction>([] { return true; });
    }
    // The text is visible to everyone so that it shows up in a stranger's projection. The age
    // visibility keeps its default.
    static SocialProfile about(const std::string& text, ProfileVisibility photo = ProfileVisibility::contacts) {
        SocialProfileFields fields;
        fields.about = text;
        fields.aboutVisibility = ProfileVisibility::everyone;
        fields.photoVisibility = photo;
        return SocialProfile(fields);
    }
    // Decodes the store's own text instead of asking the service, so a test can tell a written
    // record from one held in memory. Nothing written gives nullopt.
    std::optional<LocalSocialProfileRecord> storedRecord() const {
        const auto text = store->stored(kNamespace, "local");
        if (!text) return std::nullopt;
        return LocalSocialProfileRecord::decode(*text, kOwner);
    }
    SharedResult<LocalSocialProfileRecord> save(SocialProfile profile,
                                                std::optional<ProfileThumbnail> photo = std::nullopt) {
        return service->save(action(), std::nullopt, std::move(photo), std::move(profile));
    }
    std::optional<SocialProfileSource> strangerSource() {
        return service->publication(ProfileAudience::stranger, [] { return true; }, false, false,
                                    ProfileSurface::encryptedProfile);
    }

    AppServices services;
    std::shared_ptr<TestOwner> owner = std::make_shared<TestOwner>();
    std::shared_ptr<MemoryRecordStore> store = std::make_shared<MemoryRecordStore>();
    std::shared_ptr<HeldPreparer> preparer = std::make_shared<HeldPreparer>();
    std::shared_ptr<SocialProfileService> service;
};

TEST_F(SocialProfileServiceTest, RefusesAnOwnerThatIsNoAccountId) {
    // Empty, one character short, uppercase, and a letter beyond 'f'.
    for (const std::string& bad : {std::string(), std::string(63, 'a'), std::string(64, 'A'), std::string(64, 'g')}) {
        expectError<ArgumentError>(
            [&] { std::make_shared<SocialProfileService>(owner, bad, preparer, services, store); },
            kInvalidSocialProfileOwner);
    }
}

TEST_F(SocialProfileServiceTest, AFirstStartSettlesTheAgeVisibilityOnlyWhenTheAgeIsShared) {
    struct Case {
        bool share;
        std::optional<std::int64_t> age;
        std::optional<ProfileVisibility> written;
    };
    // With sharing off nothing is written. With it on, 17 and a missing age both give contacts,
    // and 18 is the first age that gives everyone.
    const Case cases[] = {
        {false, 30, std::nullopt},
        {true, 17, ProfileVisibility::contacts},
        {true, std::nullopt, ProfileVisibility::contacts},
        {true, 18, ProfileVisibility::everyone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.share << " " << c.age.value_or(-1));
        // Without a stored record each round is a first start; a record left by the previous round
        // would already have settled the visibility.
        store->records.clear();
        owner->share = c.share;
        owner->age = c.age;
        loaded();
        ASSERT_TRUE(service->known());
        const auto stored = storedRecord();
        EXPECT_EQ(stored.has_value(), c.written.has_value());
        if (stored) EXPECT_EQ(stored->profile().ageVisibility(), *c.written);
        // When nothing was written the service still has a record in memory, and its age
        // visibility is nobody.
        EXPECT_EQ(service->record()->profile().ageVisibility(), c.written.value_or(ProfileVisibility::nobody));
        runTask(service->onClose());
    }
}

TEST_F(SocialProfileServiceTest, TheOneTimeAgeRewriteIsRefusedWhenTheAgeGateMovesMeanwhile) {
    owner->share = true;
    owner->age = 17;
    // The gate's age changes while the rewrite's commit waits.
    store->duringCommit = [this] { owner->age = 18; };
    service = makeService();
    // The rewrite was worked out for 17, but the gate says 18 by the time of the commit, so the
    // write is dropped and the store stays empty.
    expectTaskError<FeatureAdmissionCancelled>(awaitResult(service->ready()), "FeatureAdmissionCancelled");
    EXPECT_FALSE(service->known());
    EXPECT_FALSE(store->stored(kNamespace, "local"));
    ASSERT_TRUE(service->failure());
    // The next read settles it with the new age.
    runTask(awaitResult(service->retryRead()));
    EXPECT_EQ(storedRecord()->profile().ageVisibility(), ProfileVisibility::everyone);
}

TEST_F(SocialProfileServiceTest, TwoQuickSavesWriteOnlyTheSecond) {
    loaded();
    // Neither save is awaited before the other is made, so the second overtakes the first while it
    // is still queued.
    auto first = save(about("first"));
    auto second = save(about("second"));
    expectTaskError<FeatureAdmissionCancelled>(awaitResult(first), "FeatureAdmissionCancelled");
    const auto saved = runTask(awaitResult(second));
    EXPECT_EQ(saved.profile().about(), "second");
    // The load wrote nothing because sharing is off by default, so the one commit belongs to the
    // second save.
    EXPECT_EQ(store->commits, 1);
    EXPECT_EQ(storedRecord()->profile().about(), "second");
    EXPECT_TRUE(service->canPublish());
}

TEST_F(SocialProfileServiceTest, ACommitThatFailedAfterWritingCountsAsDone) {
    loaded();
    // The store writes the record and then reports an error. The save must still succeed, since
    // the stored record is the one it wanted.
    store->nextFailure = MemoryRecordStore::Failure::afterWrite;
    const auto saved = runTask(awaitResult(save(about("landed"))));
    EXPECT_EQ(saved.profile().about(), "landed");
    EXPECT_TRUE(service->canPublish());
    EXPECT_FALSE(service->failure());
    EXPECT_EQ(service->record()->profile().about(), "landed");
}

TEST_F(SocialProfileServiceTest, ACommitThatFailedBeforeWritingStopsPublishingUntilALaterSave) {
    loaded();
    // Shows that publishing worked before the failure, so the refusals below come from the failed
    // save.
    ASSERT_TRUE(strangerSource());
    store->nextFailure = MemoryRecordStore::Failure::beforeWrite;
    expectTaskError<StateError>(awaitResult(save(about("lost"))), "Disk full");
    EXPECT_FALSE(service->canPublish());
    EXPECT_FALSE(strangerSource());
    // The unsaved text stays available as a draft although it never reached the store.
    EXPECT_EQ(service->draft()->profile().about(), "lost");
    // Reading again is refused while the failed save is unresolved; the later save is what clears
    // it.
    expectTaskError<StateError>(awaitResult(service->retryRead()), kProfileOperationOwned);
    runTask(awaitResult(save(about("again"))));
    EXPECT_TRUE(service->canPublish());
    const auto source = strangerSource();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->projection().about, "again");
}

TEST_F(SocialProfileServiceTest, AnEveryoneAgeIsLoweredToContactsUnderEighteen) {
    struct Case {
        std::optional<std::int64_t> age;
        ProfileVisibility stored;
    };
    // The request is everyone in each case: 16 and an unknown age are lowered to contacts, while
    // 18 keeps everyone.
    const Case cases[] = {{16, ProfileVisibility::contacts},
                          {std::nullopt, ProfileVisibility::contacts},
                          {18, ProfileVisibility::everyone}};
    loaded();
    for (const auto& c : cases) {
        owner->age = c.age;
        SocialProfileFields fields;
        fields.ageVisibility = ProfileVisibility::everyone;
        const auto saved = runTask(awaitResult(save(SocialProfile(fields))));
        EXPECT_EQ(saved.profile().ageVisibility(), c.stored);
        EXPECT_EQ(storedRecord()->profile().ageVisibility(), c.stored);
    }
}

TEST_F(SocialProfileServiceTest, AnActionAdmitsOneOperationOnly) {
    loaded();
    // One action is shared by three operations. The first uses it up, so the second save and the
    // photo preparation are both refused.
    const auto gesture = action();
    runTask(awaitResult(service->save(gesture, std::nullopt, std::nullopt, about("once"))));
    expectTaskError<FeatureAdmissionCancelled>(
        awaitResult(service->save(gesture, std::nullopt, std::nullopt, about("twice"))), "FeatureAdmissionCancelled");
    auto picked = std::make_shared<NamedMemoryFile>(test::smallJpeg(), "photo.jpg");
    expectTaskError<FeatureAdmissionCancelled>(awaitResult(service->preparePhoto(picked, gesture)),
                                               "FeatureAdmissionCancelled");
    // The refusal comes before the preparer is called, so no work starts for a used action.
    EXPECT_EQ(preparer->started, 0);
    EXPECT_EQ(storedRecord()->profile().about(), "once");
}

TEST_F(SocialProfileServiceTest, ASourceHandedOutBeforeASaveStopsAfterIt) {
    loaded();
    const auto source = strangerSource();
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->allowed());
    runTask(awaitResult(save(about("new"))));
    // A source belongs to the record it was made from. After a save the old one stops, and a new
    // one must be asked for.
    EXPECT_FALSE(source->allowed());
    EXPECT_TRUE(strangerSource()->allowed());
}

TEST_F(SocialProfileServiceTest, TheWavePhotoFollowsTheVisibilityAndTheBand) {
    loaded();
    const auto photo = ProfileThumbnail::make(test::smallJpeg());
    // The band matches here, so the missing source is due to the photo's visibility alone.
    runTask(awaitResult(save(about("hidden photo", ProfileVisibility::nobody), photo)));
    EXPECT_FALSE(service->wavePhotoPublication(WaveAgeBand::adults, [] { return true; }));
    runTask(awaitResult(save(about("shown photo"), photo)));
    // The photo is now visible, but the owner's band is adults, so a request for teenagers gets
    // nothing.
    EXPECT_FALSE(service->wavePhotoPublication(WaveAgeBand::teenagers, [] { return true; }));
    const auto source = service->wavePhotoPublication(WaveAgeBand::adults, [] { return true; });
    ASSERT_TRUE(source);
    EXPECT_EQ(source->thumbnail, photo);
    EXPECT_TRUE(source->current());
    owner->band = WaveAgeBand::teenagers;
    EXPECT_FALSE(source->current());
    // Going back to the matching band doesn't revive the source: once its check has failed it
    // stays failed.
    owner->band = WaveAgeBand::adults;
    EXPECT_FALSE(source->current());
}

TEST_F(SocialProfileServiceTest, TheCommittedRecordIsReadBehindTheQueuedWrites) {
    loaded();
    // The load stored nothing, so there is no committed record to read yet.
    expectTaskError<StateError>(awaitResult(service->readCommittedRecord()), kCommittedProfileUnavailable);
    auto saving = save(about("queued"));
    // Asked after the save: the read sees the write's epoch, so it waits for
    // it and gives the written record.
    const auto committed = runTask(awaitResult(service->readCommittedRecord()));
    runTask(awaitResult(saving));
    EXPECT_EQ(committed.profile().about(), "queued");
}

TEST_F(SocialProfileServiceTest, ClosingWaitsForAPhotoPreparationAndRetiresIt) {
    loaded();
    auto picked = std::make_shared<NamedMemoryFile>(test::smallJpeg(), "photo.jpg");
    auto preparing = service->preparePhoto(picked, action());
    // Lets the queued turns run so that the preparation has really started before the service is
    // closed.
    settle();
    ASSERT_EQ(preparer->started, 1);
    auto closing = SharedResult<void>::fromTask(service->onClose());
    settle();
    // Closing can't finish while the preparer still holds the picked file's work.
    EXPECT_FALSE(closing.isFinished());
    preparer->held.complete(test::smallJpeg());
    runTask(awaitResult(closing));
    // The bytes arrived, but after closing began, so the caller gets a cancellation and no
    // thumbnail.
    expectTaskError<FeatureAdmissionCancelled>(awaitResult(preparing), "FeatureAdmissionCancelled");
    EXPECT_FALSE(service->account());
    expectTaskError<FeatureAdmissionCancelled>(awaitResult(service->ready()), "FeatureAdmissionCancelled");
}

TEST_F(SocialProfileServiceTest, APreparedPhotoBecomesAThumbnail) {
    loaded();
    auto picked = std::make_shared<NamedMemoryFile>(test::smallJpeg(), "photo.jpg");
    // Completed before the call, so the preparation finds its result waiting.
    preparer->held.complete(test::smallJpeg(448));
    const auto thumbnail = runTask(awaitResult(service->preparePhoto(picked, action())));
    EXPECT_EQ(thumbnail.bytes(), test::smallJpeg(448));
    // The first result is already completed, so the second round needs a new one. 448 is accepted
    // and 449 refused, which pins the limit from both sides.
    auto oversized = SharedResult<Bytes>();
    preparer->held = oversized;
    oversized.complete(test::smallJpeg(449));
    expectTaskError<FormatError>(awaitResult(service->preparePhoto(picked, action())), "Oversized profile thumbnail");
}

TEST_F(SocialProfileServiceTest, AnOwnerThatIsNoLongerCurrentRetiresTheService) {
    loaded();
    const auto source = strangerSource();
    owner->isCurrent = false;
    // This call is where the service sees that its owner is gone.
    EXPECT_FALSE(service->known());
    EXPECT_FALSE(source->allowed());
    owner->isCurrent = true;
    // Retirement is final: the owner is current again, yet the account stays empty and a save is
    // cancelled.
    EXPECT_FALSE(service->account());
    expectTaskError<FeatureAdmissionCancelled>(awaitResult(save(about("late"))), "FeatureAdmissionCancelled");
}

}  // namespace
}  // namespace ulvox

/*
 * Tests how approval of a public profile photo is granted, kept and withdrawn, with three real
 * runtimes (profile, sociable mode, public photo) over an in-memory store and a fake transport. An
 * approval names the token of the sociable choice it was given under, so it ends when that choice
 * changes. A withdrawal writes an intent record, saves the profile for contacts and then deletes
 * the intent; several tests look into the store between or after those commits. The runtimes are
 * built in the order profile, sociable, photos and close in the reverse order.
 */
#include "ulvoxen_app/social/profile/public_profile_photo_runtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"
#include "ulvoxen_app/social/profile/testing/social_graph_fixture.h"

namespace ulvox {
namespace {

using test::awaitResult;
using test::expectError;
using test::expectTaskError;
using test::runTask;

// These two must equal the namespaces the runtimes write to, because tests seed and read the
// records directly.
const std::string kProfileNamespace = std::string("social_profile_v1:") + test::kSocialOwner;
const std::string kPhotoNamespace = std::string("public_profile_photo_v1:") + test::kSocialOwner;

// Adds the three runtimes to the account's graph, with helpers that bring it to the state a test
// starts from and read back what was stored.
class PublicProfilePhotoTest : public test::SocialGraphTest {
public:
    // The sociable runtime takes the profile, and the photo runtime takes both, so they are built
    // in this order. All three are registered before the first ready() is awaited.
    void start(std::optional<std::string> birthDate) {
        buildGraph(std::move(birthDate));
        const auto reporter = [this](const std::string& text) { errors.push_back(text); };
        profile = services.registerService(
            std::make_shared<SocialProfileRuntime>(access, login, reporter, nullptr, services, store, transport));
        sociable = services.registerService(
            std::make_shared<SociableRuntime>(access, login, reporter, profile, services, store));
        photos = services.registerService(
            std::make_shared<PublicProfilePhotoRuntime>(reporter, profile, services, sociable));
        runTask(awaitResult(profile->ready()));
        runTask(awaitResult(sociable->ready()));
        runTask(awaitResult(photos->ready()));
    }
    void start(int years) { start(test::birthDateAged(years)); }
    // Valid only after `photos` has been set, as start() does; the same holds for `profile` and
    // local() below.
    PublicProfilePhotoOwner& owner() { return *photos->approval(); }
    SocialProfileService& local() { return *profile->local(); }

    // A failed ASSERT leaves this helper and not the test that called it, so the test would go on
    // with the mode off.
    void turnSociableOn() { ASSERT_TRUE(runTask(awaitResult(sociable->mode()->setEnabled(true, action())))); }
    // Saves against the current epoch, as a save based on an older one is refused. The `false`
    // makes it a non-public save, so the photo is stored for contacts even if it was public
    // before.
    void savePhoto() {
        runTask(awaitResult(owner().saveProfile(action(), std::nullopt, local().epoch(), photo, false,
                                                local().record()->profile())));
    }
    // An adult with sociable mode on, a photo and the public photo approved.
    void startApproved(std::optional<std::string> birthDate = test::birthDateAged(30)) {
        start(std::move(birthDate));
        turnSociableOn();
        savePhoto();
        // Comes last because the approval needs both the photo and the committed sociable choice.
        runTask(awaitResult(owner().approve(action())));
        ASSERT_TRUE(owner().approved());
    }
    // Reads the store directly and so can be called from a commit hook, where awaiting a read
    // would not do.
    std::optional<std::string> intent() const { return store->stored(kPhotoNamespace, "withdrawal"); }
    std::optional<LocalSocialProfileRecord> storedRecord() const {
        const auto text = store->stored(kProfileNamespace, "local");
        if (!text) return std::nullopt;
        return LocalSocialProfileRecord::decode(*text, test::kSocialOwner);
    }
    // The profile is saved while the intent record exists, and it is gone
    // afterwards.
    void expectWithdrawn() {
        // Checks the stored record as well as the owner's state in memory, since either could be
        // right while the other is stale.
        const auto stored = storedRecord();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->profile().photoVisibility(), ProfileVisibility::contacts);
        EXPECT_FALSE(stored->publicPhotoApproval());
        EXPECT_FALSE(intent());
        EXPECT_FALSE(owner().approved());
        EXPECT_FALSE(owner().withdrawing());
    }
    // A link whose own `current` check holds, so whether it is served depends on the device being
    // in the transport's `ownedPublic`.
    ProfilePhotoLink publicLink(const std::string& device) {
        ProfilePhotoLink link;
        link.deviceId = device;
        link.purpose = ProfilePhotoPurpose::publicProfile;
        link.current = [] { return true; };
        return link;
    }

    ProfileThumbnail photo = ProfileThumbnail::make(test::smallJpeg());
    std::shared_ptr<SocialProfileRuntime> profile;
    std::shared_ptr<SociableRuntime> sociable;
    std::shared_ptr<PublicProfilePhotoRuntime> photos;
};

// Each case builds a record the policy should approve, spoils at most one thing and asks the
// policy directly. The record is not stored, so no withdrawal mixes into the answer. Eighteen
// today means born on 2008-12-16 and is approved; born on 2008-12-17 is still 17 and refused.
TEST_F(PublicProfilePhotoTest, TheApprovalPolicyAsATable) {
    struct Case {
        const char* name;
        std::string birthDate;
        // Applied to the approved state before the policy is asked.
        std::function<void(PublicProfilePhotoTest&, LocalSocialProfileRecord::Fields&)> change;
        bool approved;
    };
    const auto none = [](PublicProfilePhotoTest&, LocalSocialProfileRecord::Fields&) {};
    const Case cases[] = {
        {"adult", test::birthDateAged(30), none, true},
        {"18 on the birthday", test::birthDateAged(18, 0), none, true},
        {"17 on the day before", test::birthDateAged(18, -1), none, false},
        {"an approval dated tomorrow", test::birthDateAged(30),
         [](PublicProfilePhotoTest& t, LocalSocialProfileRecord::Fields& fields) {
             // 2026-12-17 lies after the gate's local date, and an approval from the future does
             // not count.
             const QDate tomorrow = t.today.addDays(1);
             fields.publicPhotoApproval = PublicProfilePhotoApproval(
                 fields.publicPhotoApproval->photoId(), tomorrow.year(), static_cast<unsigned>(tomorrow.month()),
                 static_cast<unsigned>(tomorrow.day()));
         },
         false},
        {"the mode off and on again", test::birthDateAged(30),
         [](PublicProfilePhotoTest& t, LocalSocialProfileRecord::Fields&) {
             // Each switch makes a new token, so after off and on the mode is enabled again but
             // the approval in `fields` still names the first choice.
             ASSERT_FALSE(runTask(awaitResult(t.sociable->mode()->setEnabled(false, t.action()))));
             ASSERT_TRUE(runTask(awaitResult(t.sociable->mode()->setEnabled(true, t.action()))));
         },
         false},
        {"restricted", test::birthDateAged(30),
         [](PublicProfilePhotoTest& t, LocalSocialProfileRecord::Fields&) { t.access->restrictionChosen = true; },
         false},
        {"photo for contacts", test::birthDateAged(30),
         [](PublicProfilePhotoTest&, LocalSocialProfileRecord::Fields& fields) {
             fields.profile = fields.profile.copyWith({.photoVisibility = ProfileVisibility::contacts});
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.birthDate);
        // Seventeen is old enough for sociable mode, so the 17 case gets a token too and is
        // refused for the approval, not for lack of a choice.
        turnSociableOn();
        const auto token = sociable->mode()->committedChoiceToken();
        ASSERT_TRUE(token);
        // Starting from the real local record keeps its owner and token; only the photo, its
        // visibility and the approval are filled in.
        LocalSocialProfileRecord::Fields fields = local().record()->fields();
        fields.profile = fields.profile.copyWith({.photoVisibility = ProfileVisibility::everyone});
        fields.photo = photo;
        fields.publicPhotoApproval =
            PublicProfilePhotoApproval(*token, today.year(), static_cast<unsigned>(today.month()),
                                       static_cast<unsigned>(today.day()));
        // Runs after the fields are filled, so a case can leave them behind the graph's state or
        // alter them while the graph stays the same.
        c.change(*this, fields);
        EXPECT_EQ(owner().publicProfilePhotoApproved(LocalSocialProfileRecord(fields)), c.approved);
        // Closes this case's runtimes while their transport is still in place. The next case then
        // gets empty endpoint slots and a store without the earlier sociable choice, which would
        // otherwise be read as already on.
        runTask(awaitResult(services.reset()));
        transport = std::make_shared<test::FakeSocialTransport>(virtualTimers);
        store->records.clear();
    }
}

// The viewer is an adult and the approval stands, so the two links differ only in whether the
// transport owns their device.
TEST_F(PublicProfilePhotoTest, AnApprovalServesThePhotoToAdultsOnOwnedLinksOnly) {
    startApproved();
    EXPECT_TRUE(photos->viewerPermitted());
    transport->ownedPublic.insert("stranger");
    const auto source = photos->sourceFor(publicLink("stranger"));
    ASSERT_TRUE(source);
    EXPECT_EQ(source->thumbnail, photo);
    EXPECT_TRUE(source->current());
    EXPECT_FALSE(photos->sourceFor(publicLink("elsewhere")));
    const auto publication = profile->profileSource(ProfileAudience::stranger, ProfileSurface::encryptedPublicProfile);
    ASSERT_TRUE(publication);
    EXPECT_TRUE(publication->projection().photo);
    EXPECT_TRUE(profile->endpoint()->publicPhotosEnabled());
}

// At 17 sociable mode and a saved photo are still possible; viewing public photos and approving
// one's own are not. The refused approval leaves the stored photo visible to contacts.
TEST_F(PublicProfilePhotoTest, ASeventeenYearOldIsNoViewerAndCannotApprove) {
    start(17);
    turnSociableOn();
    savePhoto();
    EXPECT_FALSE(photos->viewerPermitted());
    EXPECT_FALSE(owner().adultChoicePermitted());
    expectTaskError<FeatureAdmissionCancelled>(awaitResult(owner().approve(action())), "FeatureAdmissionCancelled");
    transport->ownedPublic.insert("stranger");
    EXPECT_FALSE(photos->sourceFor(publicLink("stranger")));
    EXPECT_EQ(storedRecord()->profile().photoVisibility(), ProfileVisibility::contacts);
}

// No case calls withdraw() itself: each changes one thing the approval rests on, and the
// withdrawal has to follow by itself while settle() runs.
TEST_F(PublicProfilePhotoTest, EveryPolicyChangeWithdrawsWithTheIntentPresentOnlyMeanwhile) {
    struct Case {
        const char* name;
        std::function<void(PublicProfilePhotoTest&)> change;
    };
    const Case cases[] = {
        {"the contact restriction", [](PublicProfilePhotoTest& t) { t.access->restrictionChosen = true; }},
        {"sociable mode off",
         [](PublicProfilePhotoTest& t) {
             // The task is deliberately not awaited; settle() below runs the switch and the
             // withdrawal it sets off.
             static_cast<void>(t.sociable->mode()->setEnabled(false, t.action()));
         }},
        {"discoverability off", [](PublicProfilePhotoTest& t) { t.login->discoverable = false; }},
        {"the age gate's revision", [](PublicProfilePhotoTest& t) { t.gate->refresh(); t.gate->age = 30; t.gate->revision = std::make_shared<const AgeGateRevision>(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startApproved();
        std::vector<bool> intentDuringSaves;
        // The store drops the hook after one run, so it sees the first commit after the change.
        // The next test follows all the commits of a withdrawal.
        store->duringCommit = [this, &intentDuringSaves] { intentDuringSaves.push_back(intent().has_value()); };
        c.change(*this);
        settle();
        expectWithdrawn();
        ASSERT_FALSE(intentDuringSaves.empty());
        EXPECT_TRUE(errors.empty());
        runTask(awaitResult(services.reset()));
        transport = std::make_shared<test::FakeSocialTransport>(virtualTimers);
        store->records.clear();
        // A hook that is still set would refer to this case's vector, which ends with the loop
        // body.
        store->duringCommit = nullptr;
    }
}

TEST_F(PublicProfilePhotoTest, TheProfileSaveBetweenIntentWritesSeesTheIntent) {
    startApproved();
    std::vector<std::pair<std::string, bool>> seen;
    int commit = 0;
    // Declared before it is assigned because the lambda names itself in order to be installed
    // again.
    std::function<void()> watch;
    watch = [&] {
        seen.emplace_back(std::to_string(commit++), intent().has_value());
        // The store takes the hook out before running it, so without this line only the first
        // commit would be seen.
        store->duringCommit = watch;
    };
    store->duringCommit = watch;
    runTask(awaitResult(owner().withdraw()));
    // The hook refers to locals of this test, so it must be gone before they are, as closing the
    // services could still commit.
    store->duringCommit = nullptr;
    // The intent write, the profile save and the intent deletion.
    ASSERT_EQ(seen.size(), 3U);
    // The hook runs before its commit writes. The first commit therefore sees no intent yet, and
    // the third still sees the intent it is about to delete.
    EXPECT_FALSE(seen[0].second);
    EXPECT_TRUE(seen[1].second);
    EXPECT_TRUE(seen[2].second);
    expectWithdrawn();
}

TEST_F(PublicProfilePhotoTest, AStoredIntentIsFinishedBeforeReady) {
    // What a withdrawal killed between its intent and its profile save left.
    LocalSocialProfileRecord::Fields fields;
    fields.owner = test::kSocialOwner;
    fields.token = newToken();
    fields.profile = SocialProfile({.photoVisibility = ProfileVisibility::everyone});
    fields.photo = photo;
    fields.publicPhotoApproval = PublicProfilePhotoApproval(newToken(), 2026, 12, 16);
    // Both records are in place before start(), so the runtimes meet them when they first load and
    // must finish the withdrawal before ready() does.
    store->records[{kProfileNamespace, "local"}] = LocalSocialProfileRecord(fields).encode(transport->now());
    store->records[{kPhotoNamespace, "withdrawal"}] = PublicPhotoWithdrawal::write(test::kSocialOwner);
    start(test::birthDateAged(30));
    EXPECT_TRUE(owner().known());
    expectWithdrawn();
}

TEST_F(PublicProfilePhotoTest, AnUnreadableIntentFailsReadyUntilItIsReadable) {
    // Built by hand because start() awaits the photo runtime's ready(), which has to fail here.
    buildGraph(test::birthDateAged(30));
    // The version is right and the owner is not, so the record counts as unreadable and is not
    // taken for a missing intent.
    store->records[{kPhotoNamespace, "withdrawal"}] = R"({"version":1,"owner":"someone else"})";
    const auto reporter = [this](const std::string& text) { errors.push_back(text); };
    profile = services.registerService(
        std::make_shared<SocialProfileRuntime>(access, login, reporter, nullptr, services, store, transport));
    sociable = services.registerService(
        std::make_shared<SociableRuntime>(access, login, reporter, profile, services, store));
    photos = services.registerService(std::make_shared<PublicProfilePhotoRuntime>(reporter, profile, services, sociable));
    expectTaskError<FormatError>(awaitResult(photos->ready()), "Unavailable public photo withdrawal");
    EXPECT_TRUE(owner().lastError());
    store->records[{kPhotoNamespace, "withdrawal"}] = PublicPhotoWithdrawal::write(test::kSocialOwner);
    // Asking ready() again reads the record anew. Now that it can be read, the withdrawal is
    // finished, the intent deleted and the earlier error cleared.
    runTask(awaitResult(photos->ready()));
    EXPECT_FALSE(intent());
    EXPECT_FALSE(owner().lastError());
}

TEST_F(PublicProfilePhotoTest, ASaveThatLandedButFailedWasAdmittedToTheNewEpoch) {
    start(30);
    const auto gesture = action();
    // The commit lands and then throws, and the read-back that could have forgiven it fails too.
    // So the commit's own error reaches the caller, not the one from the read.
    store->nextFailure = test::MemoryRecordStore::Failure::afterWrite;
    store->failReads = true;
    auto saving = owner().saveProfile(gesture, std::nullopt, local().epoch(), photo, false, local().record()->profile());
    expectTaskError<StateError>(awaitResult(saving), "Commit reply lost");
    store->failReads = false;
    // Although the save failed for its caller, the owner can tell that this gesture led to the
    // present epoch. A different action gets no such answer for the same epoch.
    EXPECT_TRUE(owner().profileSaveWasAdmittedTo(gesture, local().epoch()));
    EXPECT_FALSE(owner().profileSaveWasAdmittedTo(action(), local().epoch()));
    EXPECT_TRUE(storedRecord()->photo());
}

TEST_F(PublicProfilePhotoTest, SavesKeepOrRenewTheApproval) {
    startApproved();
    // A save based on an older epoch writes nothing.
    const auto old = local().epoch();
    savePhoto();
    const int commits = store->commits;
    expectTaskError<FeatureAdmissionCancelled>(
        awaitResult(owner().saveProfile(action(), std::nullopt, old, photo, true, local().record()->profile())),
        "FeatureAdmissionCancelled");
    // An unchanged count shows that the refusal came before the store was written, not after.
    EXPECT_EQ(store->commits, commits);
    // A non-public save of a photo for everyone stores it for contacts.
    EXPECT_EQ(storedRecord()->profile().photoVisibility(), ProfileVisibility::contacts);
    EXPECT_FALSE(owner().approved());
    // Approved again, then saved with a new photo publicly: a new approval of today.
    runTask(awaitResult(owner().approve(action())));
    ASSERT_TRUE(owner().approved());
    // A side of 100 instead of 64 gives other bytes, so the comparison at the end can tell the new
    // photo from the old.
    const auto newPhoto = ProfileThumbnail::make(test::smallJpeg(100));
    runTask(awaitResult(owner().saveProfile(action(), std::nullopt, local().epoch(), newPhoto, true,
                                            local().record()->profile())));
    EXPECT_TRUE(owner().approved());
    EXPECT_EQ(storedRecord()->publicPhotoApproval()->dayText(), "2026-12-16");
    EXPECT_EQ(storedRecord()->photo(), newPhoto);
}

// The runtimes have started but no photo is public, so withdraw() has nothing to protect with an
// intent and makes no commit.
TEST_F(PublicProfilePhotoTest, WithdrawingWithNothingPublicWritesNothing) {
    start(30);
    const int commits = store->commits;
    runTask(awaitResult(owner().withdraw()));
    EXPECT_EQ(store->commits, commits);
    EXPECT_FALSE(owner().withdrawing());
}

TEST_F(PublicProfilePhotoTest, ClosingTheSociableRuntimeClosesThisRuntimeAndItsOwner) {
    startApproved();
    // Called directly, without closing the profile. Closing reaches what stands on the sociable
    // runtime, the photo runtime and its owner, and not the profile beneath it.
    runTask(sociable->onClose());
    EXPECT_TRUE(photos->isClosed());
    EXPECT_TRUE(owner().isClosed());
    EXPECT_FALSE(profile->endpoint()->publicPhotosEnabled());
    EXPECT_FALSE(profile->isClosed());
}

TEST_F(PublicProfilePhotoTest, ADeviceIdChangeClosesAllThreeRuntimesInOrder) {
    startApproved();
    // The runtimes belong to the account they were started with, so another user id ends all
    // three. settle() lets the closings run one after another.
    login->userId = QStringLiteral("device-2");
    settle();
    EXPECT_TRUE(photos->isClosed());
    EXPECT_TRUE(owner().isClosed());
    EXPECT_TRUE(sociable->isClosed());
    EXPECT_TRUE(profile->isClosed());
    // The photo runtime attaches nothing to the transport and so has no entry; the other two show
    // the sociable endpoint leaving before the profile it depends on.
    EXPECT_EQ(transport->events, (std::vector<std::string>{"sociable detached", "profile detached"}));
    EXPECT_FALSE(photos->viewerPermitted());
    EXPECT_FALSE(owner().approved());
}

TEST_F(PublicProfilePhotoTest, RefusesAForeignGraph) {
    start(30);
    AppServices foreign;
    // The profile and the sociable runtime are the real ones and only the container differs, so
    // the refusal in the constructor is about the container alone.
    expectError<ArgumentError>([&] { PublicProfilePhotoRuntime(nullptr, profile, foreign, sociable); },
                               PublicProfilePhotoRuntime::kForeignGraph);
}

}  // namespace
}  // namespace ulvox

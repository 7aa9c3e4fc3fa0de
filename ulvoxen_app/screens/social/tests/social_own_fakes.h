// A scripted port of the own profile page: each wait ends when the test
// ends it, and the service's revision, pending failure and the public
// photo owner's answers are plain fields the test sets.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/screens/social/social_own_profile.h"

namespace ulvox::social_test {

// Lets tests play the service behind the own profile page step by step. Code under test calls the
// port's coroutines, which note the call and then wait on a shared result until the test completes
// or fails it. Plain and public saves land in the same list, each with its own result. A test that
// plays a successful save sets the new record and revision first and completes the result last,
// because completing it lets the waiting code go on and read them. The helpers supply records and
// fresh tokens for those fields.
inline std::shared_ptr<const LocalSocialProfileRecord> ownRecord(SocialProfile profile,
                                                                 std::optional<ProfileThumbnail> photo = std::nullopt) {
    LocalSocialProfileRecord::Fields fields;
    fields.owner = std::string(64, 'a');
    fields.token = "AAAAAAAAAAAAAAAAAAAAAAAA";
    fields.profile = std::move(profile);
    fields.photo = std::move(photo);
    return std::make_shared<LocalSocialProfileRecord>(std::move(fields));
}

// Each call allocates anew, so two tokens differ by address although both hold 0. Assigning a new
// one to a field is how a test signals a change.
inline SocialPageToken newPageToken() { return std::make_shared<int>(0); }

class ScriptedOwnPort final : public SocialOwnProfilePort {
public:
    // One recorded call of save or ownerSave. A plain save leaves publicChoice false and revision
    // null, since it receives neither.
    struct Save {
        std::shared_ptr<SocialProfileAction> action;
        SocialProfile profile;
        std::optional<ProfileThumbnail> photo;
        std::optional<ProfileAvailabilityDeadline> deadline;
        bool publicChoice = false;
        SocialPageToken revision;
        // Belongs to this call alone, so several pending saves can be ended separately and in any
        // order.
        SharedResult<void> done;
    };

    bool runtime = true;
    SharedResult<void> readyResult;
    SharedResult<void> retryResult;
    // Starts as a stored but blank profile. A null pointer here stands for a profile that could
    // not be read.
    std::shared_ptr<const LocalSocialProfileRecord> record = ownRecord(SocialProfile());
    SocialPageToken currentRevision = newPageToken();
    bool failedPending = false;
    // Keyed by the action's address, which is only compared and does not keep the action alive. An
    // action without an entry yields a null token from savedRevision.
    std::map<const SocialProfileAction*, SocialPageToken> produced;
    std::vector<std::shared_ptr<Save>> saves;
    std::optional<std::int64_t> age = 30;
    bool contactsRestricted = false;
    bool sociable = false;
    bool notDiscoverable = false;
    int refreshes = 0;
    // Moves now() away from its fixed base: an offset of 60 seconds gives 1800000060 seconds. Time
    // does not advance by itself.
    std::chrono::microseconds clockOffset{0};

    SharedResult<std::shared_ptr<const AttachmentSource>> picked;
    int picks = 0;
    // Holds the guard of the latest pick, so a test can call it while the pick is still waiting.
    std::function<bool()> pickGuard;
    SharedResult<ProfileThumbnail> prepared;
    std::vector<std::shared_ptr<SocialProfileAction>> preparations;

    bool attached = false;
    // Counts only while attached is true, because publicCurrent() requires both. The default of
    // true therefore has no effect on an unattached port.
    bool publicIsCurrent = true;
    SharedResult<void> publicReadyResult;
    bool permitted = true;
    bool eligible = true;
    bool approved = false;
    bool failedChoice = false;
    SocialPageToken scope = newPageToken();
    bool admitted = false;
    SharedResult<void> withdrawal;
    int withdrawals = 0;

    bool runtimeCurrent() override { return runtime; }
    std::optional<bool> nativeFocus() override { return std::nullopt; }
    QCoro::Task<void> ready() override { co_await readyResult; }
    QCoro::Task<void> retryRead() override { co_await retryResult; }
    void refresh() override { ++refreshes; }
    std::shared_ptr<const LocalSocialProfileRecord> draft() override { return record; }
    SocialPageToken revision() override { return currentRevision; }
    bool pendingFailed() override { return failedPending; }
    SocialPageToken savedRevision(const std::shared_ptr<SocialProfileAction>& action) override {
        const auto found = produced.find(action.get());
        return found == produced.end() ? nullptr : found->second;
    }
    QCoro::Task<void> save(std::shared_ptr<SocialProfileAction> action,
                           std::optional<ProfileAvailabilityDeadline> deadline, std::optional<ProfileThumbnail> photo,
                           SocialProfile profile) override {
        // Held by shared pointer because the suspended coroutine and the list both need it: later
        // saves may grow the list without moving this entry.
        auto entry = std::make_shared<Save>();
        entry->action = std::move(action);
        entry->profile = std::move(profile);
        entry->photo = std::move(photo);
        entry->deadline = deadline;
        // Listed before the wait begins, so the test can see the call and reach its result while
        // the save is still pending.
        saves.push_back(entry);
        co_await entry->done;
    }
    std::optional<std::int64_t> profileAge() override { return age; }
    bool restricted() override { return contactsRestricted; }
    QString nickname() override { return QStringLiteral("Mira"); }
    bool sociableRegistered() override { return sociable; }
    bool hidden() override { return notDiscoverable; }
    ProtocolTime now() override { return ProtocolTime{std::chrono::seconds(1800000000)} + clockOffset; }

    QCoro::Task<std::shared_ptr<const AttachmentSource>> choosePhoto(std::function<bool()> guard) override {
        ++picks;
        // The guard is kept but not called here; the fake returns the picked source whatever the
        // guard would say.
        pickGuard = guard;
        co_return co_await picked;
    }
    QCoro::Task<ProfileThumbnail> preparePhoto(std::shared_ptr<const AttachmentSource>,
                                               std::shared_ptr<SocialProfileAction> action) override {
        preparations.push_back(action);
        co_return co_await prepared;
    }

    bool publicAttached() override { return attached; }
    bool publicCurrent() override { return attached && publicIsCurrent; }
    QCoro::Task<void> publicReady() override { co_await publicReadyResult; }
    bool viewerPermitted() override { return permitted; }
    bool ownerEligible() override { return eligible; }
    bool ownerApproved() override { return approved; }
    bool ownerFailed() override { return failedChoice; }
    SocialPageToken choiceScope() override { return scope; }
    // Ignores the action and the scope it is given and answers every request with the one flag.
    bool ownerAdmitted(const std::shared_ptr<SocialProfileAction>&, const SocialPageToken&) override {
        return admitted;
    }
    QCoro::Task<void> ownerSave(std::shared_ptr<SocialProfileAction> action,
                                std::optional<ProfileAvailabilityDeadline> deadline, SocialPageToken revision,
                                std::optional<ProfileThumbnail> photo, bool publicChoice,
                                SocialProfile profile) override {
        auto entry = std::make_shared<Save>();
        entry->action = std::move(action);
        entry->profile = std::move(profile);
        entry->photo = std::move(photo);
        entry->deadline = deadline;
        entry->publicChoice = publicChoice;
        entry->revision = std::move(revision);
        saves.push_back(entry);
        co_await entry->done;
    }
    QCoro::Task<void> withdraw() override {
        // Counted when the call starts, so a test can see a withdrawal that has not finished.
        ++withdrawals;
        co_await withdrawal;
    }
};

}  // namespace ulvox::social_test

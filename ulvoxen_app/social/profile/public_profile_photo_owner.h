// PublicProfilePhotoOwner: an adult user's choice to show the profile photo
// to strangers nearby. It approves it, saves profile edits that keep or drop
// it, withdraws it whenever anything it rests on changes (the contact
// restriction, the age data, the sociable choice), and answers at every
// moment whether the public photo is approved and may be published.
//
// The photo, its visibility and the approval live in the local social
// profile record, written only through the social profile service. The owner
// keeps one record of its own, the withdrawal intent: written before a
// public photo is made private and deleted afterwards, so that a withdrawal
// cut short by a stop of the application is finished at the next start,
// before `ready` reports ready.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/social/profile/social_profile_runtime.h"
#include "ulvoxen_app/social/profile/sociable_mode_service.h"

namespace ulvox {

class AgeGateService;
class ContactAccessService;

inline constexpr const char* kPublicPhotoForeignGraph = "Public photo requires the original account graph";

class PublicProfilePhotoOwner : public AppComponent, public std::enable_shared_from_this<PublicProfilePhotoOwner> {
    Q_OBJECT
public:
    static constexpr int kAdultAge = 18;

    // ArgumentError kPublicPhotoForeignGraph unless the local and mode
    // services belong to `services`, have one owner and one database.
    PublicProfilePhotoOwner(std::function<bool()> current, std::shared_ptr<AgeGateService> gate,
                            SocialErrorReporter report, std::shared_ptr<SocialProfileService> local,
                            std::shared_ptr<ContactAccessService> access, AppServices& services,
                            std::shared_ptr<SociableModeService> mode);
    ~PublicProfilePhotoOwner() override;

    void onInit() override;
    QCoro::Task<void> onClose() override;

    bool account();
    bool known() { return m_readyDone && m_intentRead && account(); }
    bool adultChoicePermitted();
    bool eligible();
    bool approved();
    SocialToken choiceScope() { return account() ? m_choiceScope : nullptr; }
    const SocialToken& publicationScope() const { return m_publicationScope; }
    std::exception_ptr lastError() const { return m_lastError; }
    bool intentStored() const { return m_intentStored; }
    bool withdrawing() const { return m_withdrawing; }
    std::string nameSpace() const;

    // Whether the approval policy holds for `record`; never throws.
    bool publicProfilePhotoApproved(const LocalSocialProfileRecord& record);

    SharedResult<void> ready();
    SharedResult<void> saveProfile(std::shared_ptr<SocialProfileAction> action,
                                   std::optional<ProfileAvailabilityDeadline> deadline, SocialToken epoch,
                                   std::optional<ProfileThumbnail> photo, bool publicChoiceCurrent,
                                   SocialProfile profile);
    bool profileSaveWasAdmittedTo(const std::shared_ptr<SocialProfileAction>& action, const SocialToken& epoch);
    // Saves the local record's profile with the photo shown to everyone and
    // a fresh approval.
    SharedResult<void> approve(std::shared_ptr<SocialProfileAction> action);
    SharedResult<void> withdraw();
    std::optional<SocialProfileSource> publication(std::function<bool()> validity);
    std::optional<ProfilePhotoSource> photoPublication(std::function<bool()> validity);

    const std::shared_ptr<SocialProfileService>& local() const { return m_local; }
    const std::shared_ptr<SociableModeService>& mode() const { return m_mode; }

private:
    struct SaveRequest {
        std::shared_ptr<SocialProfileAction> caller;
        std::optional<ProfileAvailabilityDeadline> deadline;
        SocialToken epoch;
        std::optional<ProfileThumbnail> photo;
        bool publicChoiceCurrent = false;
        SocialProfile profile;
        bool allowEmptyPhoto = false;
        std::optional<PublicProfilePhotoApproval> retained;
    };
    struct SavePlan;

    void retire();
    bool restricted() const;
    std::optional<int> storedAge() const;
    SharedResult<void> save(SaveRequest request);
    SharedResult<void> own(SharedResult<void> run);
    void profileChanged();
    void modeChanged();
    void policyChanged();
    void report(const std::exception_ptr& error) const;
    static QCoro::Task<void> readySteps(std::shared_ptr<PublicProfilePhotoOwner> self);
    static QCoro::Task<void> saveSteps(std::shared_ptr<PublicProfilePhotoOwner> self, std::shared_ptr<SavePlan> plan);
    static QCoro::Task<void> withdrawAfterReady(std::shared_ptr<PublicProfilePhotoOwner> self);
    static QCoro::Task<void> withdrawSteps(std::shared_ptr<PublicProfilePhotoOwner> self);
    static QCoro::Task<void> saveIntent(std::shared_ptr<PublicProfilePhotoOwner> self, bool present,
                                        std::function<bool()> guard);
    static QCoro::Task<void> closeSteps(std::shared_ptr<PublicProfilePhotoOwner> self);

    std::function<bool()> m_current;
    std::shared_ptr<AgeGateService> m_gate;
    SocialErrorReporter m_report;
    std::shared_ptr<SocialProfileService> m_local;
    std::shared_ptr<ContactAccessService> m_access;
    std::shared_ptr<SociableModeService> m_mode;
    SocialToken m_choiceScope = newSocialToken();
    SocialToken m_publicationScope = newSocialToken();
    std::optional<std::string> m_publishedToken;
    std::optional<SharedResult<void>> m_readyRun;
    std::optional<SharedResult<void>> m_saveRun;
    std::optional<SharedResult<void>> m_withdrawalRun;
    std::optional<SharedResult<void>> m_closing;
    bool m_initialized = false;
    bool m_readyDone = false;
    bool m_retired = false;
    bool m_checking = false;
    bool m_intentRead = false;
    bool m_intentStored = false;
    bool m_withdrawing = false;
    std::exception_ptr m_lastError;
    std::map<std::uint64_t, SharedResult<void>> m_owned;
    std::uint64_t m_nextOwned = 1;
    std::map<const SocialProfileAction*, std::pair<std::weak_ptr<SocialProfileAction>, std::shared_ptr<SocialProfileAction>>>
        m_admitted;
    std::vector<std::function<void()>> m_observers;
    std::vector<QMetaObject::Connection> m_listeners;
    TaskOwner m_tasks;
};

}  // namespace ulvox

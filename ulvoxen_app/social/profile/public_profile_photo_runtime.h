// PublicProfilePhotoRuntime: the account's public-photo feature as the rest
// of the system sees it. It makes the PublicProfilePhotoOwner, hooks it into
// the social profile runtime (the public surface and the public photo
// links) and the sociable runtime (which closes it), decides to whom public
// photos are shown at all (`viewerPermitted`), and withdraws the public
// photo when the login or the sociable policy changes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/social/profile/public_profile_photo_owner.h"
#include "ulvoxen_app/social/profile/social_profile_runtime.h"

namespace ulvox {

class SociableRuntime;

inline constexpr const char* kPublicPhotosForeignGraph = "Public photos require the original private graph";

class PublicProfilePhotoRuntime : public AppComponent,
                                  public PublicPhotoPublisher,
                                  public std::enable_shared_from_this<PublicProfilePhotoRuntime> {
    Q_OBJECT
public:
    static constexpr const char* kForeignGraph = kPublicPhotosForeignGraph;

    // ArgumentError kForeignGraph unless the sociable runtime belongs to this
    // social profile runtime, both to `services`, and the login has an age
    // gate.
    PublicProfilePhotoRuntime(SocialErrorReporter report, std::shared_ptr<SocialProfileRuntime> social,
                              AppServices& services, std::shared_ptr<SociableRuntime> sociable);
    ~PublicProfilePhotoRuntime() override;

    bool current();
    SharedResult<void> ready();
    // Never throws.
    bool viewerPermitted() override;
    std::shared_ptr<const void> scope() override;
    std::optional<SocialProfileSource> publication(std::function<bool()> stillWanted) override;
    std::optional<ProfilePhotoSource> sourceFor(const ProfilePhotoLink& link) override;
    bool madeFor(const SocialProfileRuntime& runtime) const override { return m_social.get() == &runtime; }
    QCoro::Task<void> closePublisher() override { return onClose(); }

    void onInit() override;
    QCoro::Task<void> onClose() override;

    const std::shared_ptr<PublicProfilePhotoOwner>& approval() const { return m_approval; }
    const std::shared_ptr<SociableRuntime>& sociable() const { return m_sociable; }
    const std::shared_ptr<SocialProfileRuntime>& social() const { return m_social; }

private:
    void changed();
    void policyChanged();
    static QCoro::Task<void> readySteps(std::shared_ptr<PublicProfilePhotoRuntime> self);
    static QCoro::Task<void> closeSteps(std::shared_ptr<PublicProfilePhotoRuntime> self);

    SocialErrorReporter m_report;
    std::shared_ptr<SocialProfileRuntime> m_social;
    std::shared_ptr<SociableRuntime> m_sociable;
    std::shared_ptr<PublicProfilePhotoOwner> m_approval;
    SocialToken m_scope = newSocialToken();
    std::vector<std::function<void()>> m_observers;
    std::vector<QMetaObject::Connection> m_listeners;
    std::function<void()> m_detachSocial;
    std::function<void()> m_detachSociable;
    std::optional<SharedResult<void>> m_readyRun;
    std::optional<SharedResult<void>> m_closing;
    bool m_closingStarted = false;
    TaskOwner m_tasks;
};

}  // namespace ulvox

// SocialProfileRuntime: the social-profile feature of one account. It owns
// the local profile service, the photo network and the social-profile
// endpoint it attaches to the transport, and answers the endpoint: whether
// the profile may be published now, which source answers an audience on a
// surface, which photo a link serves. It keeps the announcement fresh: every
// change of the local profile, of the age gate or of a timed availability
// makes the transport announce the profile again.
//
// It serves the account whose device id the login controller held when it
// was made; when that id changes or the transport closes it retires for
// good and closes. The public photo runtime and the sociable runtime attach
// to it and are closed with it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvox_protocol/wave_wire.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/social/profile/social_profile_service.h"

namespace ulvox {

class AttachmentSource;
class ContactAccessService;
class LoginController;
class ProfilePhotoNetwork;
class SocialProfileEndpoint;
class SocialProfileTransport;
class Timer;

inline constexpr const char* kPublicPhotoOwnerUnavailable = "Public profile photo owner unavailable";
inline constexpr const char* kSociableSourceOwnerUnavailable = "Sociable source owner unavailable";

// Logs a tolerated failure.
using SocialErrorReporter = std::function<void(const std::string& text)>;

class SocialProfileRuntime;

// What the runtime uses of an attached public profile photo runtime.
class PublicPhotoPublisher {
public:
    virtual ~PublicPhotoPublisher();
    // Whether it was made for `runtime`.
    virtual bool madeFor(const SocialProfileRuntime& runtime) const = 0;
    // The public-surface source for a stranger, or none.
    virtual std::optional<SocialProfileSource> publication(std::function<bool()> stillWanted) = 0;
    // The photo a public link serves, or none.
    virtual std::optional<ProfilePhotoSource> sourceFor(const ProfilePhotoLink& link) = 0;
    virtual bool viewerPermitted() = 0;
    virtual std::shared_ptr<const void> scope() = 0;
    virtual QCoro::Task<void> closePublisher() = 0;
};

class SocialProfileRuntime : public AppComponent, public std::enable_shared_from_this<SocialProfileRuntime> {
    Q_OBJECT
public:
    using Pick = std::function<QCoro::Task<std::shared_ptr<const AttachmentSource>>()>;
    using BandHook = std::function<std::optional<WaveAgeBand>()>;
    using CloseHook = std::function<QCoro::Task<void>()>;

    SocialProfileRuntime(std::shared_ptr<ContactAccessService> access, std::shared_ptr<LoginController> login,
                         SocialErrorReporter report, std::shared_ptr<ProfilePhotoPreparer> photos,
                         AppServices& services, std::shared_ptr<SocialRecordStore> store,
                         std::shared_ptr<SocialProfileTransport> transport);
    ~SocialProfileRuntime() override;

    // False for good once retired or closed; turns false (and retires) when
    // the login's device id is no longer the bound one or the transport
    // closed.
    bool current();
    // FeatureAdmissionCancelled when not current; else the login's readiness
    // and the local profile's, made once until retryRead.
    SharedResult<void> ready();
    SharedResult<void> retryRead();
    // The age gate's age while its access is allowed.
    std::optional<std::int64_t> profileAge() const;
    // The change handling: the expiry, the listeners and the announcement.
    void refresh();
    // One photo pick for the own-profile screen; FeatureAdmissionCancelled
    // when refused or when it ended after the runtime retired, the local
    // epoch moved or the caller stopped wanting it.
    SharedResult<std::shared_ptr<const AttachmentSource>> choosePhoto(std::function<bool()> stillWanted, Pick pick);

    // StateError kPublicPhotoOwnerUnavailable unless current, made for this
    // runtime and none attached. The detach removes only its own.
    std::function<void()> attachPublicPhotos(std::shared_ptr<PublicPhotoPublisher> publisher);
    // StateError kSociableSourceOwnerUnavailable unless current and none
    // attached. The detach clears only its own attachment.
    std::function<void()> attachSociableSource(BandHook band, CloseHook close);
    // The profile source factory the endpoint asks for every accepted query
    // and for the announcement; its source holds while the runtime is
    // current and the profile generation is the one it was made under.
    std::optional<SocialProfileSource> profileSource(ProfileAudience audience, ProfileSurface surface);
    // The attached sociable source's band, or none.
    std::optional<WaveAgeBand> sociableBand();

    void onInit() override;
    QCoro::Task<void> onClose() override;

    const std::shared_ptr<SocialProfileService>& local() const { return m_local; }
    const std::shared_ptr<ProfilePhotoNetwork>& photos() const { return m_photos; }
    const std::shared_ptr<SocialProfileEndpoint>& endpoint() const { return m_endpoint; }
    const std::shared_ptr<LoginController>& login() const { return m_login; }
    const std::shared_ptr<ContactAccessService>& access() const { return m_access; }
    const std::shared_ptr<SocialRecordStore>& store() const { return m_store; }
    const std::shared_ptr<SocialProfileTransport>& transport() const { return m_transport; }
    const SocialToken& generation() const { return m_generation; }
    const std::string& boundDevice() const { return m_account; }
    // When the running availability timer ends, if one runs.
    std::optional<ProtocolTime> expiryEnd() const { return m_expiryEnd; }

private:
    class Owner;

    bool hidden() const;
    bool restricted() const;
    std::optional<ProfilePhotoSource> contactPhoto(const ProfilePhotoLink& link);
    void changed();
    void scheduleExpiry();
    void report(const std::exception_ptr& error, const char* what) const;
    static QCoro::Task<void> readySteps(std::shared_ptr<SocialProfileRuntime> self);
    static QCoro::Task<void> retrySteps(std::shared_ptr<SocialProfileRuntime> self);
    static QCoro::Task<std::shared_ptr<const AttachmentSource>> pickSteps(std::shared_ptr<SocialProfileRuntime> self,
                                                                          std::function<bool()> stillWanted, Pick pick,
                                                                          SocialToken epoch);
    static QCoro::Task<void> closeSteps(std::shared_ptr<SocialProfileRuntime> self);

    std::shared_ptr<ContactAccessService> m_access;
    std::shared_ptr<LoginController> m_login;
    SocialErrorReporter m_report;
    std::shared_ptr<ProfilePhotoPreparer> m_preparer;
    std::shared_ptr<SocialRecordStore> m_store;
    std::shared_ptr<SocialProfileTransport> m_transport;
    std::string m_account;
    std::shared_ptr<SocialProfileService> m_local;
    std::shared_ptr<ProfilePhotoNetwork> m_photos;
    std::shared_ptr<SocialProfileEndpoint> m_endpoint;
    std::function<QCoro::Task<void>()> m_detachTransport;
    std::optional<SharedResult<void>> m_ready;
    std::optional<SharedResult<void>> m_closing;
    bool m_initialized = false;
    bool m_retired = false;
    std::unique_ptr<Timer> m_expiryTimer;
    std::optional<ProtocolTime> m_expiryEnd;
    SocialToken m_expiryGeneration = newSocialToken();
    std::vector<std::function<void()>> m_observers;
    QMetaObject::Connection m_localListener;
    SocialToken m_generation = newSocialToken();
    SocialToken m_sociableToken;
    BandHook m_sociableBand;
    CloseHook m_sociableClose;
    // Weak: the public photo runtime keeps this runtime, and the registry
    // keeps both.
    std::weak_ptr<PublicPhotoPublisher> m_public;
    std::map<std::uint64_t, SharedResult<std::shared_ptr<const AttachmentSource>>> m_picks;
    std::uint64_t m_nextPick = 1;
    TaskOwner m_tasks;
};

}  // namespace ulvox

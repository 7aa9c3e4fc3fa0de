// A person's profile page state: it asks the person's device for the
// profile over a private link (a consenting contact) or a public one, shows
// the photo only when asked to, sends a hello, and retires everything it
// started as soon as the page stops being the visible, current page of the
// current account (route, life cycle, runtime, the can-view rule). Each
// retirement raises the generation; every late result of an older one is
// dropped without a message. Nothing is fetched again by itself: the profile
// after the first frame and on "Retry", the photo on "Show photo".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QString>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/social_profile_wire.h"
#include "ulvoxen_app/model/local_social_profile_record.h"
#include "ulvoxen_app/social/profile_photo_link.h"
#include "ulvoxen_app/social/profile_photo_network.h"
#include "ulvoxen_app/social/social_profile_link.h"

namespace ulvox {

class AppLocalizations;
class SocialProfileAction;
class Timer;
class TimerFactory;

inline constexpr const char* kProfileLinkUnavailable = "Profile link unavailable";

// One profile query; `cancel` ends it.
class SocialPeerProfileQuery {
public:
    virtual ~SocialPeerProfileQuery();
    virtual QCoro::Task<std::optional<ReceivedSocialProfile>> result() = 0;
    virtual void cancel() = 0;
};

// What the page reads and asks, all about its one person.
class SocialPeerProfilePort {
public:
    virtual ~SocialPeerProfilePort();
    virtual bool runtimeCurrent() = 0;
    // The profile may be shown now (entry available, profile not hidden).
    virtual bool canView() = 0;
    virtual bool supportsSocialProfile() = 0;
    // The application shell's foreground gate (no report: true).
    virtual bool foreground() = 0;
    virtual bool hasConversationConsent() = 0;
    virtual QCoro::Task<std::optional<SocialProfileLink>> preparePrivateLink(std::function<bool()> stillWanted) = 0;
    virtual std::optional<SocialProfileLink> publicLink() = 0;
    virtual std::shared_ptr<SocialPeerProfileQuery> request(const SocialProfileLink& link,
                                                            std::function<bool()> stillWanted) = 0;
    // The public photo runtime's scope marker while it is attached and
    // current; none otherwise.
    virtual std::shared_ptr<const void> publicPhotoScope() = 0;
    // The attached runtime is current, its viewer permitted and its present
    // scope is `scope`.
    virtual bool publicPhotoPermitted(const std::shared_ptr<const void>& scope) = 0;
    virtual std::optional<ProfilePhotoLink> photoLink(bool publicProfile) = 0;
    virtual std::shared_ptr<ProfilePhotoDownload> openPhoto(ProfilePhotoLink link,
                                                            std::function<bool()> stillWanted) = 0;
    // A sociable runtime of this profile runtime that is current with an
    // age band (the wave owner).
    virtual bool waveOwner() = 0;
    virtual bool canSendWave() = 0;
    virtual bool wavePending() = 0;
    virtual bool canRequestPeer() = 0;
    virtual QCoro::Task<bool> sendWave(std::shared_ptr<SocialProfileAction> action) = 0;
    virtual ProtocolTime now() = 0;
};

class SocialPeerProfileState : public std::enable_shared_from_this<SocialPeerProfileState> {
public:
    SocialPeerProfileState(std::shared_ptr<SocialPeerProfilePort> port, const AppLocalizations& texts,
                           std::shared_ptr<TimerFactory> timers, std::function<void()> changed);
    ~SocialPeerProfileState();

    // What the page reports of itself.
    void setMounted(bool mounted);
    void setRouteCurrent(bool current);
    // Absent or resumed keeps it; anything else retires at once.
    void setResumed(bool resumed);
    // The runtime, the sociable runtime or a reactive value changed: a lapse
    // retires (deferred) what is held.
    void dependenciesChanged();
    void publicPhotoChanged();
    // After the first frame.
    void start();
    void refresh();
    void showPhoto(std::uint64_t generation);
    void sendWave();
    // Retires at once and waits for the page's work.
    QCoro::Task<void> dispose();
    // A message of the page's own actions (a block that was not saved).
    void showMessage(QString message);
    const QString& genericError() const { return m_genericError; }

    bool current();
    bool canView();
    bool photoPermitted();
    bool waveAvailable();
    // Details are shown: viewable, a link held and current.
    bool detailsShown();
    bool availabilityValid();

    std::uint64_t generation() const { return m_generation; }
    bool loading() const { return m_loading; }
    bool photoLoading() const { return m_photoLoading; }
    bool sending() const { return m_sending; }
    const std::optional<ReceivedSocialProfile>& profile() const { return m_profile; }
    const std::optional<ProfileThumbnail>& thumbnail() const { return m_thumbnail; }
    const std::optional<SocialProfileLink>& link() const { return m_link; }
    const QString& message() const { return m_message; }
    bool holdsWork() const;

private:
    void retire(bool deferIo = false);
    void notify();
    bool linkCurrent() const;
    static QCoro::Task<void> refreshSteps(std::shared_ptr<SocialPeerProfileState> self, std::uint64_t generation);
    static QCoro::Task<void> photoSteps(std::shared_ptr<SocialPeerProfileState> self, std::uint64_t generation,
                                        ProfilePhotoLink photoLink);
    static QCoro::Task<void> waveSteps(std::shared_ptr<SocialPeerProfileState> self, std::uint64_t generation,
                                       std::shared_ptr<SocialProfileAction> action);

    std::shared_ptr<SocialPeerProfilePort> m_port;
    QString m_genericError;
    QString m_publicPhotoUnavailable;
    QString m_attachmentUnavailable;
    std::shared_ptr<TimerFactory> m_timers;
    std::function<void()> m_changed;
    bool m_mounted = true;
    bool m_routeCurrent = false;
    bool m_resumed = true;
    bool m_disposed = false;
    std::uint64_t m_generation = 0;
    std::shared_ptr<SocialProfileAction> m_waveAction;
    bool m_sending = false;
    std::shared_ptr<SocialPeerProfileQuery> m_request;
    std::optional<SocialProfileLink> m_link;
    std::optional<ReceivedSocialProfile> m_profile;
    std::shared_ptr<const void> m_publicScope;
    bool m_photoRefused = false;
    std::optional<ProfileThumbnail> m_thumbnail;
    std::shared_ptr<ProfilePhotoDownload> m_download;
    std::unique_ptr<Timer> m_availabilityTimer;
    std::optional<ProtocolTime> m_availabilityDeadline;
    bool m_loading = false;
    bool m_photoLoading = false;
    QString m_message;
    TaskOwner m_tasks;
};

}  // namespace ulvox

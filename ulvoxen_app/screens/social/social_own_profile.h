// The own profile page's state: a draft copy of the stored profile, edited
// through the sheets, saved through the profile service (or through the
// public photo owner when public photos are attached), and the photo picked
// and prepared for it. Every long operation runs under a page action, the
// page's generation and the service's revision token, so that whatever
// ends after the page was left, covered, sent to the background, or after
// the stored profile moved elsewhere is dropped instead of applied.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <QCoroFwd>
#include <QString>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/model/local_social_profile_record.h"
#include "ulvoxen_app/screens/social/social_profile_labels.h"

namespace ulvox {

class AppLocalizations;
class AttachmentSource;
class SocialProfileAction;
class TimerFactory;

// A token compared by identity (the service's revision, the owner's choice
// scope).
using SocialPageToken = std::shared_ptr<const void>;

// What the page reads and asks of its runtime, its profile service and the
// public photo owner. Every wait may throw.
class SocialOwnProfilePort {
public:
    virtual ~SocialOwnProfilePort();
    // The runtime the page was opened with is still the registered one and
    // current.
    virtual bool runtimeCurrent() = 0;
    // The application shell's focus report (none where the platform has
    // none).
    virtual std::optional<bool> nativeFocus() = 0;
    virtual QCoro::Task<void> ready() = 0;
    virtual QCoro::Task<void> retryRead() = 0;
    virtual void refresh() = 0;
    // The service's pending record, else its committed one once loaded.
    virtual std::shared_ptr<const LocalSocialProfileRecord> draft() = 0;
    virtual SocialPageToken revision() = 0;
    // The service holds a recorded failure of its pending record.
    virtual bool pendingFailed() = 0;
    // The revision `action`'s own save produced, or none.
    virtual SocialPageToken savedRevision(const std::shared_ptr<SocialProfileAction>& action) = 0;
    virtual QCoro::Task<void> save(std::shared_ptr<SocialProfileAction> action,
                                   std::optional<ProfileAvailabilityDeadline> deadline,
                                   std::optional<ProfileThumbnail> photo, SocialProfile profile) = 0;
    virtual std::optional<std::int64_t> profileAge() = 0;
    virtual bool restricted() = 0;
    virtual QString nickname() = 0;
    virtual bool sociableRegistered() = 0;
    // The user is not discoverable.
    virtual bool hidden() = 0;
    virtual ProtocolTime now() = 0;

    // The runtime's photo choice around the platform's image picker.
    virtual QCoro::Task<std::shared_ptr<const AttachmentSource>> choosePhoto(std::function<bool()> guard) = 0;
    virtual QCoro::Task<ProfileThumbnail> preparePhoto(std::shared_ptr<const AttachmentSource> picked,
                                                       std::shared_ptr<SocialProfileAction> action) = 0;

    // A public photo runtime is attached to the runtime now.
    virtual bool publicAttached() = 0;
    // The runtime attached at start is current and still the attached one.
    virtual bool publicCurrent() = 0;
    virtual QCoro::Task<void> publicReady() = 0;
    virtual bool viewerPermitted() = 0;
    virtual bool ownerEligible() = 0;
    virtual bool ownerApproved() = 0;
    virtual bool ownerFailed() = 0;
    virtual SocialPageToken choiceScope() = 0;
    virtual bool ownerAdmitted(const std::shared_ptr<SocialProfileAction>& action, const SocialPageToken& revision) = 0;
    virtual QCoro::Task<void> ownerSave(std::shared_ptr<SocialProfileAction> action,
                                        std::optional<ProfileAvailabilityDeadline> deadline, SocialPageToken revision,
                                        std::optional<ProfileThumbnail> photo, bool publicChoice,
                                        SocialProfile profile) = 0;
    virtual QCoro::Task<void> withdraw() = 0;
};

// What the visibility sheet of one field opens with.
struct SocialVisibilityRequest {
    SocialProfileField field = SocialProfileField::avatar;
    ProfileVisibility current = ProfileVisibility::contacts;
    std::optional<std::int64_t> age;
    bool restricted = false;
    bool publicAllowed = false;
    QString photoHint;
    bool publicOffered = false;
};

class SocialOwnProfileState : public std::enable_shared_from_this<SocialOwnProfileState> {
public:
    static constexpr std::chrono::seconds kForegroundLimit{20};

    SocialOwnProfileState(std::shared_ptr<SocialOwnProfilePort> port, const AppLocalizations& texts,
                          std::shared_ptr<TimerFactory> timers, std::function<void()> changed);
    ~SocialOwnProfileState();

    // Reads whether public photos are attached, prepares them, loads.
    void start();
    void setMounted(bool mounted);
    void setRouteCurrent(bool current);
    // None or resumed keeps the work; anything else retires the actions
    // (the picker's wait for the foreground stays).
    void setLifecycle(std::optional<bool> resumed);
    // The state at start, without acting on it.
    void takeLifecycle(std::optional<bool> resumed) { m_resumed = resumed; }
    void localChanged();
    void publicChanged();
    QCoro::Task<void> dispose();

    void load(bool retry = false);
    void reload();
    void save();
    // Whether a sheet of the field may open now.
    bool canEdit();
    void applyAvatar(ComposedProfileAvatar avatar);
    void applyAbout(const std::string& about);
    void applyAvailability(ProfileAvailability availability, std::optional<ProfileAvailabilityDeadline> deadline);
    void applyInterests(std::vector<ProfileInterest> interests);
    std::optional<SocialVisibilityRequest> visibilityRequest(SocialProfileField field);
    void applyVisibility(SocialProfileField field, ProfileVisibility value);
    // The photo menu's hint; whether it offers "Remove photo".
    QString photoMenuHint();
    void removePhoto();
    void choosePhoto();
    void retryPublic();

    bool current();
    bool publicCurrent();
    bool publicChoiceCurrent();
    bool publicOffered();
    bool publicAllowed();
    bool busy();
    // Stale, or the owner's failed sharing choice (which comes first).
    bool noticeShown();
    bool publicFailureShown();

    std::uint64_t generation() const { return m_generation; }
    bool loading() const { return m_loading; }
    bool saving() const { return m_saving; }
    bool photoBusy() const { return m_photoBusy; }
    bool stale() const { return m_stale; }
    bool dirty() const { return m_dirty; }
    bool photoTouched() const { return m_photoTouched; }
    bool publicChoice() const { return m_publicChoice; }
    bool publicPrepared() const { return m_publicPrepared; }
    const std::optional<SocialProfile>& draftProfile() const { return m_profile; }
    const std::optional<ProfileThumbnail>& draftPhoto() const { return m_photo; }
    const std::optional<ProfileAvailabilityDeadline>& draftDeadline() const { return m_deadline; }
    const SocialPageToken& revisionSeen() const { return m_revision; }
    const std::optional<QString>& status() const { return m_status; }
    std::size_t liveActions() const { return m_actions.size(); }
    bool pickerWaiting() const { return static_cast<bool>(m_pickerWait); }
    bool hadPublic() const { return m_hadPublic; }

private:
    std::shared_ptr<SocialProfileAction> action();
    std::shared_ptr<SocialProfileAction> action(std::function<bool()> check);
    void release(const std::shared_ptr<SocialProfileAction>& action);
    void retireActions(bool retirePicker);
    void notify();
    bool adopted(const std::shared_ptr<SocialProfileAction>& action);
    static QCoro::Task<void> loadSteps(std::shared_ptr<SocialOwnProfileState> self, bool retry);
    static QCoro::Task<void> saveSteps(std::shared_ptr<SocialOwnProfileState> self);
    static QCoro::Task<void> photoSteps(std::shared_ptr<SocialOwnProfileState> self);
    static QCoro::Task<void> retrySteps(std::shared_ptr<SocialOwnProfileState> self);
    static QCoro::Task<void> prepareSteps(std::shared_ptr<SocialOwnProfileState> self);

    std::shared_ptr<SocialOwnProfilePort> m_port;
    QString m_storageUnavailable;
    QString m_updated;
    QString m_attachmentUnavailable;
    QString m_publicModeHint;
    QString m_choosePhoto;
    QString m_publicNotice;
    QString m_sociableHint;
    QString m_photoHint;
    std::shared_ptr<TimerFactory> m_timers;
    std::function<void()> m_changed;
    bool m_hadPublic = false;
    bool m_mounted = true;
    bool m_routeCurrent = false;
    std::optional<bool> m_resumed;
    std::optional<SocialProfile> m_profile;
    std::optional<ProfileThumbnail> m_photo;
    std::optional<ProfileAvailabilityDeadline> m_deadline;
    SocialPageToken m_revision;
    bool m_loading = true;
    bool m_saving = false;
    bool m_photoBusy = false;
    bool m_stale = false;
    bool m_dirty = false;
    bool m_photoTouched = false;
    bool m_publicPrepared = false;
    bool m_publicChoice = false;
    SocialPageToken m_choiceScope;
    std::uint64_t m_generation = 0;
    std::optional<QString> m_status;
    std::shared_ptr<CancellationSource> m_pickerWait;
    std::set<std::shared_ptr<SocialProfileAction>> m_actions;
    TaskOwner m_tasks;
};

}  // namespace ulvox

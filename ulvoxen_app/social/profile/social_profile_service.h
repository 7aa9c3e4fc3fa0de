// SocialProfileService: the user's own social profile of one account. It
// loads the stored local record (settling a missing age visibility once),
// saves new versions one after another, prepares a picked photo as a
// thumbnail, and hands out what others may see of it: the projection for an
// audience on a surface, the photo for a contact and the photo for a wave.
//
// The record lives in the feature record "local" of "social_profile_v1:" +
// owner. Every save makes a new epoch: sources handed out under an older one
// stop being allowed. A save is pending until its write lands; while it is
// pending, or after it failed, nothing is published and `draft` shows it.
//
// The social profile runtime owns the service and answers its owner port.
// Everything runs on the event loop.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvox_protocol/wave_wire.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/model/local_social_profile_record.h"
#include "ulvoxen_app/social/profile_photo_link.h"

namespace ulvox {

class AttachmentSource;
class MediaOptimizationService;
class SocialRecordStore;

inline constexpr const char* kInvalidSocialProfileOwner = "Invalid social profile owner";
inline constexpr const char* kProfileOperationOwned = "A profile operation is still owned";
inline constexpr const char* kCommittedProfileUnavailable = "Committed social profile unavailable";

// A token object compared by identity; a new one ends what the old one
// admitted.
using SocialToken = std::shared_ptr<const void>;
SocialToken newSocialToken();

// Whether text is an account id: 64 lower-case hexadecimal digits.
bool isSocialOwnerId(const std::string& text);

// What the service asks of its runtime. Each may throw; a failing `current`
// retires the service, any other failure counts as "no".
class SocialProfileOwner {
public:
    virtual ~SocialProfileOwner();
    virtual bool current() = 0;
    // The runtime's profile generation token (renewed on age-gate changes).
    virtual SocialToken generation() = 0;
    virtual bool shareAge() = 0;
    virtual std::optional<std::int64_t> profileAge() = 0;
    // The attached sociable source's wave age band.
    virtual std::optional<WaveAgeBand> ageBand() = 0;
    virtual ProtocolTime now() = 0;
};

// Re-encodes a picked photo for the profile photo and gives its bytes.
class ProfilePhotoPreparer {
public:
    virtual ~ProfilePhotoPreparer();
    virtual QCoro::Task<Bytes> prepare(std::shared_ptr<const AttachmentSource> picked) = 0;
};

// The media optimization service's profile-photo preparation. The prepared
// file is read only when it can be a thumbnail (at most 262144 bytes, else
// FormatError "Invalid profile thumbnail").
class MediaProfilePhotoPreparer final : public ProfilePhotoPreparer {
public:
    explicit MediaProfilePhotoPreparer(std::shared_ptr<MediaOptimizationService> media);
    QCoro::Task<Bytes> prepare(std::shared_ptr<const AttachmentSource> picked) override;

private:
    std::shared_ptr<MediaOptimizationService> m_media;
};

class SocialProfileService : public AppComponent, public std::enable_shared_from_this<SocialProfileService> {
    Q_OBJECT
public:
    using Record = LocalSocialProfileRecord;
    using RecordPtr = std::shared_ptr<const LocalSocialProfileRecord>;

    // ArgumentError kInvalidSocialProfileOwner unless `ownerId` is an account id.
    SocialProfileService(std::shared_ptr<SocialProfileOwner> owner, std::string ownerId,
                         std::shared_ptr<ProfilePhotoPreparer> photos, AppServices& services,
                         std::shared_ptr<SocialRecordStore> store);
    ~SocialProfileService() override;

    const std::string& ownerId() const { return m_ownerId; }
    std::string nameSpace() const;
    const std::shared_ptr<SocialRecordStore>& store() const { return m_store; }

    // False for good once retired or closed, or once the owner's `current`
    // failed.
    bool account();
    bool known() { return m_loaded && account(); }
    bool canPublish() { return known() && !m_pending && !m_failure; }
    bool loaded() const { return m_loaded; }
    bool loading() const { return m_loading.has_value(); }
    // The pending record, else the loaded one.
    RecordPtr draft() const { return m_pending ? m_pending : m_record; }
    RecordPtr record() const { return m_record; }
    RecordPtr pending() const { return m_pending; }
    std::exception_ptr failure() const { return m_failure; }
    const SocialToken& epoch() const { return m_epoch; }
    bool currentEpoch(const SocialToken& token) { return canPublish() && token == m_epoch; }
    // The epoch that `action`'s save was admitted to, or none.
    SocialToken admittedEpoch(const SocialProfileAction* action) const;

    SharedResult<void> ready();
    // StateError kProfileOperationOwned while a load runs or a save is pending.
    SharedResult<void> retryRead();
    SharedResult<LocalSocialProfileRecord> save(std::shared_ptr<SocialProfileAction> action,
                                                std::optional<ProfileAvailabilityDeadline> deadline,
                                                std::optional<ProfileThumbnail> thumbnail, SocialProfile profile,
                                                std::optional<PublicProfilePhotoApproval> publicPhotoApproval =
                                                    std::nullopt);
    // The record as stored now, read behind every queued write.
    SharedResult<LocalSocialProfileRecord> readCommittedRecord();
    SharedResult<ProfileThumbnail> preparePhoto(std::shared_ptr<const AttachmentSource> picked,
                                                std::shared_ptr<SocialProfileAction> action);

    std::optional<SocialProfileSource> publication(ProfileAudience audience, std::function<bool()> stillWanted,
                                                   bool hidden, bool restricted, ProfileSurface surface,
                                                   bool adultPublicPhotoApproved = false,
                                                   std::optional<std::int64_t> age = std::nullopt);
    std::optional<ProfilePhotoSource> photoPublication(ProfileAudience audience, std::function<bool()> stillWanted,
                                                       bool hidden, bool restricted);
    std::optional<ProfilePhotoSource> wavePhotoPublication(WaveAgeBand band, std::function<bool()> stillWanted);

    // Once: every captured epoch goes stale and every admission is refused.
    void retire();
    // Retires, then waits for the load, the writes and the photo
    // preparations.
    QCoro::Task<void> onClose() override;

private:
    static QCoro::Task<void> load(std::shared_ptr<SocialProfileService> self, std::uint64_t serial);
    static QCoro::Task<LocalSocialProfileRecord> persist(std::shared_ptr<SocialProfileService> self, RecordPtr record,
                                                         std::shared_ptr<SocialProfileAction> action);
    static QCoro::Task<LocalSocialProfileRecord> readCommitted(std::shared_ptr<SocialProfileService> self,
                                                               SocialToken epoch);
    static QCoro::Task<ProfileThumbnail> prepare(std::shared_ptr<SocialProfileService> self,
                                                 std::shared_ptr<const AttachmentSource> picked,
                                                 std::shared_ptr<SocialProfileAction> action, SocialToken epoch);
    static QCoro::Task<void> closeSteps(std::shared_ptr<SocialProfileService> self);
    ProtocolTime now();
    std::optional<std::int64_t> ageNow();
    SocialToken generationNow();
    bool shareAgeNow();

    std::shared_ptr<SocialProfileOwner> m_owner;
    std::string m_ownerId;
    std::shared_ptr<ProfilePhotoPreparer> m_photos;
    std::shared_ptr<SocialRecordStore> m_store;
    bool m_loaded = false;
    bool m_retired = false;
    bool m_checking = false;
    RecordPtr m_record;
    RecordPtr m_pending;
    std::exception_ptr m_failure;
    SocialToken m_epoch = newSocialToken();
    std::optional<SharedResult<void>> m_loading;
    std::uint64_t m_loadSerial = 0;
    std::map<const SocialProfileAction*, std::pair<std::weak_ptr<SocialProfileAction>, SocialToken>> m_admitted;
    std::map<std::uint64_t, SharedResult<ProfileThumbnail>> m_preparations;
    std::uint64_t m_nextPreparation = 1;
    std::optional<SharedResult<void>> m_closing;
    OperationChain m_writes;
};

}  // namespace ulvox

/*
 * Keeps one owner's profile record: reads it from the store, saves replacements, prepares
 * thumbnails and turns the record into sources for an audience. account() stands in front of the
 * work and retires the service for good at the first refusal. m_record is the record in use and
 * m_pending the one being saved. The epoch token changes with each admitted save and on
 * retirement, and the checks given to sources and running work compare it, so what was built on an
 * older record ends by itself. Saves and committed reads both go through m_writes, which closing
 * drains.
 */
#include "ulvoxen_app/social/profile/social_profile_service.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/latched_gate.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/media/media_optimization_service.h"
#include "ulvoxen_app/social/profile/social_record_store.h"

namespace ulvox {

namespace {

constexpr std::int64_t kAdultAge = 18;

// Not shared gives nobody; shared gives everyone at 18 or more, and contacts at 17 or when the age
// is unknown.
ProfileVisibility settledAgeVisibility(bool share, std::optional<std::int64_t> age) {
    if (!share) return ProfileVisibility::nobody;
    return age && *age >= kAdultAge ? ProfileVisibility::everyone : ProfileVisibility::contacts;
}

bool asks(const std::function<bool()>& check) {
    try {
        return check && check();
    } catch (...) {
        // A check that cannot answer does not admit.
        return false;
    }
}

}  // namespace

// Only the address counts, not the 0. A holder keeps its token allocated, so a later token cannot
// get the same address and pass for it.
SocialToken newSocialToken() { return std::make_shared<int>(0); }

// Exactly 64 lowercase hex digits; the same id in capitals is refused, which keeps one id from
// naming two namespaces.
bool isSocialOwnerId(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

SocialProfileOwner::~SocialProfileOwner() = default;
ProfilePhotoPreparer::~ProfilePhotoPreparer() = default;

MediaProfilePhotoPreparer::MediaProfilePhotoPreparer(std::shared_ptr<MediaOptimizationService> media)
    : m_media(std::move(media)) {}

QCoro::Task<Bytes> MediaProfilePhotoPreparer::prepare(std::shared_ptr<const AttachmentSource> picked) {
    const auto media = m_media;
    if (!media) throw StateError(MediaOptimizationService::kClosed);
    PrepareAttachmentOptions options;
    options.imageHint = true;
    options.purpose = AttachmentPurpose::profilePhoto;
    auto preparing = media->prepareAttachment(std::move(picked), false, options);
    const std::shared_ptr<const AttachmentSource> prepared = co_await std::move(preparing);
    auto measuring = prepared->length();
    const std::int64_t length = co_await std::move(measuring);
    // Nothing larger can be a thumbnail: it is refused before it is read.
    if (length < 0 || length > static_cast<std::int64_t>(ProfileThumbnail::kLargest)) {
        throw FormatError("Invalid profile thumbnail");
    }
    auto reading = prepared->read(0, length);
    co_return co_await std::move(reading);
}

SocialProfileService::SocialProfileService(std::shared_ptr<SocialProfileOwner> owner, std::string ownerId,
                                           std::shared_ptr<ProfilePhotoPreparer> photos, AppServices& services,
                                           std::shared_ptr<SocialRecordStore> store)
    : AppComponent(services),
      m_owner(std::move(owner)),
      m_ownerId(std::move(ownerId)),
      m_photos(std::move(photos)),
      m_store(std::move(store)) {
    // Checked here because the id becomes part of the store's namespace. m_photos may be null;
    // preparePhoto then refuses.
    if (!isSocialOwnerId(m_ownerId)) throw ArgumentError(kInvalidSocialProfileOwner);
    if (!m_owner || !m_store) throw ArgumentError("Social profile needs its owner and store");
}

SocialProfileService::~SocialProfileService() = default;

std::string SocialProfileService::nameSpace() const {
    return std::string(LocalSocialProfileRecord::kNamespacePrefix) + m_ownerId;
}

// Refusal is permanent, since it ends in retire(). If m_owner->current() asks back into this
// method, the inner call retires the service, and the outer one sees m_retired and also answers
// false, whatever the owner said.
bool SocialProfileService::account() {
    if (m_retired || isClosed()) return false;
    if (m_checking) {
        // The owner's check asked back into this one: it cannot be answered.
        retire();
        return false;
    }
    m_checking = true;
    bool answer = false;
    try {
        answer = m_owner->current();
    } catch (...) {
        // An owner that cannot say it is current is not.
        answer = false;
    }
    m_checking = false;
    if (!answer || m_retired) {
        retire();
        return false;
    }
    return true;
}

// The new epoch ends the sources and preparations made before. Both fields are set before
// update(), so a listener that asks back already finds the service retired.
void SocialProfileService::retire() {
    if (m_retired) return;
    m_retired = true;
    m_epoch = newSocialToken();
    update();
}

ProtocolTime SocialProfileService::now() { return m_owner->now(); }

std::optional<std::int64_t> SocialProfileService::ageNow() {
    try {
        return m_owner->profileAge();
    } catch (...) {
        // An age that cannot be read is unknown.
        return std::nullopt;
    }
}

SocialToken SocialProfileService::generationNow() {
    try {
        return m_owner->generation();
    } catch (...) {
        // No generation: nothing captured under one holds.
        return nullptr;
    }
}

bool SocialProfileService::shareAgeNow() {
    try {
        return m_owner->shareAge();
    } catch (...) {
        // Unknown counts as not shared.
        return false;
    }
}

// The map is keyed by a bare address, which a later action can reuse. The weak pointer beside the
// epoch tells the two apart: if the first action is gone, its entry does not count.
SocialToken SocialProfileService::admittedEpoch(const SocialProfileAction* action) const {
    const auto found = m_admitted.find(action);
    if (found == m_admitted.end() || found->second.first.expired()) return nullptr;
    return found->second.second;
}

// A failed load leaves m_loaded false and m_loading empty, so the next call reads the store again;
// callers during a load share its result.
SharedResult<void> SocialProfileService::ready() {
    if (!account()) return SharedResult<void>::failed(FeatureAdmissionCancelled());
    if (m_loaded) return SharedResult<void>::completed();
    if (m_loading) return *m_loading;
    const auto serial = ++m_loadSerial;
    auto loading = SharedResult<void>::fromTask(load(shared_from_this(), serial));
    // A load that ended at once has already forgotten itself.
    if (!loading.isFinished()) m_loading = loading;
    return loading;
}

// Refused while a save is pending, which includes one that failed, because persist leaves its
// record in m_pending. m_record stays as it is until the new load replaces it.
SharedResult<void> SocialProfileService::retryRead() {
    if (m_loading || m_pending) return SharedResult<void>::failed(StateError(kProfileOperationOwned));
    m_loaded = false;
    return ready();
}

QCoro::Task<void> SocialProfileService::load(std::shared_ptr<SocialProfileService> self, std::uint64_t serial) {
    std::exception_ptr failure;
    try {
        auto reading = self->m_store->read(self->nameSpace(), LocalSocialProfileRecord::kRecordId);
        const std::optional<std::string> stored = co_await std::move(reading);
        if (!self->account()) throw FeatureAdmissionCancelled();
        std::optional<LocalSocialProfileRecord> record;
        bool settle = false;
        if (!stored) {
            LocalSocialProfileRecord::Fields fields;
            fields.owner = self->m_ownerId;
            fields.token = newToken();
            record.emplace(std::move(fields));
            // With sharing off, a new record is not written: it lives only in memory, and
            // readCommittedRecord fails with kCommittedProfileUnavailable until a save has landed.
            settle = self->shareAgeNow();
        } else {
            record.emplace(LocalSocialProfileRecord::decode(*stored, self->m_ownerId));
            settle = !record->ageVisibilityKnown();
        }
        if (settle) {
            // The visibility is derived from these values, so they are captured once and the guard
            // compares them again when the commit asks it. With sharing on, an age going from 17
            // to 18 meanwhile makes the guard answer false, because contacts was settled for 17.
            const auto age = self->ageNow();
            const auto generation = self->generationNow();
            const bool share = self->shareAgeNow();
            const SocialToken epoch = self->m_epoch;
            LocalSocialProfileRecord::Fields fields = record->fields();
            SocialProfileFields change;
            change.ageVisibility = settledAgeVisibility(share, age);
            fields.profile = fields.profile.copyWith(change);
            fields.ageVisibilityKnown = true;
            record.emplace(std::move(fields));
            const std::weak_ptr<SocialProfileService> weak = self;
            const LatchedGate guard(
                [weak, epoch, age, generation, share] {
                    const auto service = weak.lock();
                    // A null generation refuses too: without that test two unknown generations
                    // would compare equal.
                    return service && service->account() && service->m_epoch == epoch &&
                           service->ageNow() == age && generation && service->generationNow() == generation &&
                           service->shareAgeNow() == share;
                },
                "Social profile age visibility");
            auto committing = commitRecord(*self->m_store, self->nameSpace(), LocalSocialProfileRecord::kRecordId,
                                           record->encode(self->now()), guard);
            co_await std::move(committing);
        }
        if (!self->account()) throw FeatureAdmissionCancelled();
        // A new const object replaces the old one instead of changing it, so a source being built
        // from the earlier pointer still reads one consistent record.
        self->m_record = std::make_shared<const LocalSocialProfileRecord>(std::move(*record));
        self->m_loaded = true;
        self->m_failure = nullptr;
    } catch (...) {
        failure = std::current_exception();
        self->m_failure = failure;
    }
    // Only the newest load clears m_loading. The failure is rethrown after the state is settled
    // and listeners are told.
    if (self->m_loadSerial == serial) self->m_loading.reset();
    self->update();
    if (failure) std::rethrow_exception(failure);
}

SharedResult<LocalSocialProfileRecord> SocialProfileService::save(
    std::shared_ptr<SocialProfileAction> action, std::optional<ProfileAvailabilityDeadline> deadline,
    std::optional<ProfileThumbnail> thumbnail, SocialProfile profile,
    std::optional<PublicProfilePhotoApproval> publicPhotoApproval) {
    std::shared_ptr<const LocalSocialProfileRecord> record;
    try {
        if (!m_loaded || !account() || !action || !action->claim()) throw FeatureAdmissionCancelled();
        // Only everyone is tightened: at 17 or with no known age it becomes contacts, at 18 it
        // stays, and other settings pass unchanged.
        if (profile.ageVisibility() == ProfileVisibility::everyone) {
            const auto age = ageNow();
            if (!age || *age < kAdultAge) {
                SocialProfileFields change;
                change.ageVisibility = ProfileVisibility::contacts;
                profile = profile.copyWith(change);
            }
        }
        // Built from the arguments alone, with nothing carried over from m_record. A caller that
        // wants to keep the photo, the deadline or the approval must pass it again, or the save
        // removes it.
        LocalSocialProfileRecord::Fields fields;
        fields.owner = m_ownerId;
        fields.token = newToken();
        fields.profile = std::move(profile);
        fields.photo = std::move(thumbnail);
        fields.deadline = std::move(deadline);
        fields.ageVisibilityKnown = true;
        fields.publicPhotoApproval = std::move(publicPhotoApproval);
        record = std::make_shared<const LocalSocialProfileRecord>(std::move(fields));
    } catch (...) {
        return SharedResult<LocalSocialProfileRecord>::failed(std::current_exception());
    }
    // Renewed before anything is written, so sources of the old record stop at once and not when
    // the store has finished.
    m_epoch = newSocialToken();
    std::erase_if(m_admitted, [](const auto& entry) { return entry.second.first.expired(); });
    m_admitted[action.get()] = {action, m_epoch};
    // The latest save wins. If A is still waiting when B is saved, m_pending is B, A's guard
    // answers false and A fails with FeatureAdmissionCancelled without touching the store.
    m_pending = record;
    m_failure = nullptr;
    auto self = shared_from_this();
    auto result = m_writes.run([self, record, action] { return persist(self, record, action); });
    update();
    return result;
}

QCoro::Task<LocalSocialProfileRecord> SocialProfileService::persist(std::shared_ptr<SocialProfileService> self,
                                                                    RecordPtr record,
                                                                    std::shared_ptr<SocialProfileAction> action) {
    const std::weak_ptr<SocialProfileService> weak = self;
    const LatchedGate guard(
        [weak, record, action] {
            const auto service = weak.lock();
            return service && service->account() && service->m_pending == record && action->current();
        },
        "Social profile save");
    std::exception_ptr failure;
    try {
        if (!guard()) throw FeatureAdmissionCancelled();
        auto committing = commitRecord(*self->m_store, self->nameSpace(), LocalSocialProfileRecord::kRecordId,
                                       record->encode(self->now()), guard);
        co_await std::move(committing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A save that was replaced tells only its own caller; the service's failure belongs to the
        // newest save.
        if (self->m_pending == record) {
            // The record stays pending: nothing is published until a later
            // save lands.
            self->m_failure = failure;
            self->update();
        }
        std::rethrow_exception(failure);
    }
    self->m_record = record;
    self->m_pending.reset();
    self->m_failure = nullptr;
    self->update();
    co_return *record;
}

SharedResult<LocalSocialProfileRecord> SocialProfileService::readCommittedRecord() {
    if (!m_loaded || !account()) return SharedResult<LocalSocialProfileRecord>::failed(FeatureAdmissionCancelled());
    auto self = shared_from_this();
    const SocialToken epoch = m_epoch;
    // Goes through m_writes like the saves. The epoch is the one at the time of the call, so a
    // save made before the read's turn cancels it.
    return m_writes.run([self, epoch] { return readCommitted(self, epoch); });
}

QCoro::Task<LocalSocialProfileRecord> SocialProfileService::readCommitted(std::shared_ptr<SocialProfileService> self,
                                                                          SocialToken epoch) {
    const auto still = [&] { return self->account() && self->m_epoch == epoch; };
    if (!still()) throw FeatureAdmissionCancelled();
    auto reading = self->m_store->read(self->nameSpace(), LocalSocialProfileRecord::kRecordId);
    const std::optional<std::string> stored = co_await std::move(reading);
    if (!still()) throw FeatureAdmissionCancelled();
    if (!stored) throw StateError(kCommittedProfileUnavailable);
    auto record = LocalSocialProfileRecord::decode(*stored, self->m_ownerId);
    if (!still()) throw FeatureAdmissionCancelled();
    co_return record;
}

SharedResult<ProfileThumbnail> SocialProfileService::preparePhoto(std::shared_ptr<const AttachmentSource> picked,
                                                                  std::shared_ptr<SocialProfileAction> action) {
    if (!m_loaded || !account() || !action || !action->claim() || !m_photos || !picked) {
        return SharedResult<ProfileThumbnail>::failed(FeatureAdmissionCancelled());
    }
    const auto id = m_nextPreparation++;
    auto result = SharedResult<ProfileThumbnail>::fromTask(prepare(shared_from_this(), picked, action, m_epoch));
    if (!result.isFinished()) {
        m_preparations.emplace(id, result);
        const std::weak_ptr<SocialProfileService> weak = shared_from_this();
        // The entry goes when the preparation ends, whatever its outcome.
        auto forget = [](std::weak_ptr<SocialProfileService> weak, std::uint64_t id,
                         SharedResult<ProfileThumbnail> running) -> QCoro::Task<void> {
            try {
                co_await running;
            } catch (...) {
                // Its caller has the failure.
            }
            if (const auto service = weak.lock()) service->m_preparations.erase(id);
        };
        // The lambda captures nothing and gets everything as parameters, which are copied into the
        // coroutine frame. Captures would live in the local object forget, which is gone once this
        // block ends, while the coroutine is still waiting.
        forget(weak, id, result);
    }
    return result;
}

QCoro::Task<ProfileThumbnail> SocialProfileService::prepare(std::shared_ptr<SocialProfileService> self,
                                                            std::shared_ptr<const AttachmentSource> picked,
                                                            std::shared_ptr<SocialProfileAction> action,
                                                            SocialToken epoch) {
    // The photo belongs to the record as it was when the preparation began; a save or retirement
    // in between changes the epoch and the bytes are dropped.
    const auto still = [&] { return self->account() && self->m_epoch == epoch && action->current(); };
    if (!still()) throw FeatureAdmissionCancelled();
    auto preparing = self->m_photos->prepare(std::move(picked));
    const Bytes bytes = co_await std::move(preparing);
    if (!still()) throw FeatureAdmissionCancelled();
    auto thumbnail = ProfileThumbnail::make(bytes);
    if (!still()) throw FeatureAdmissionCancelled();
    co_return thumbnail;
}

std::optional<SocialProfileSource> SocialProfileService::publication(ProfileAudience audience,
                                                                     std::function<bool()> stillWanted, bool hidden,
                                                                     bool restricted, ProfileSurface surface,
                                                                     bool adultPublicPhotoApproved,
                                                                     std::optional<std::int64_t> age) {
    if (!canPublish() || !asks(stillWanted) || !m_record) return std::nullopt;
    const SocialToken epoch = m_epoch;
    const RecordPtr record = m_record;
    // One time for both the projection and the remaining span, so they cannot disagree about a
    // deadline that falls between two readings.
    const ProtocolTime at = now();
    auto projection = record->project(adultPublicPhotoApproved, age, audience, at, surface, hidden, restricted);
    std::optional<std::chrono::microseconds> remaining;
    // The remaining time goes out only with an availability that the projection shows, so an
    // audience that may not see it does not learn its end either.
    if (projection.availability != ProfileAvailability::none && record->deadline()) {
        remaining = record->deadline()->remaining(at);
    }
    const std::weak_ptr<SocialProfileService> weak = shared_from_this();
    const LatchedGate allowed(
        [weak, epoch, stillWanted] {
            const auto service = weak.lock();
            return service && service->currentEpoch(epoch) && stillWanted();
        },
        "Social profile publication");
    return SocialProfileSource(std::move(projection), allowed, remaining);
}

std::optional<ProfilePhotoSource> SocialProfileService::photoPublication(ProfileAudience audience,
                                                                         std::function<bool()> stillWanted,
                                                                         bool hidden, bool restricted) {
    // Held before publication() is asked, so the photo returned comes from this record; the
    // projection only decides whether the audience gets one.
    const RecordPtr record = m_record;
    auto source = publication(audience, std::move(stillWanted), hidden, restricted, ProfileSurface::encryptedProfile);
    if (!source || !source->projection().photo || !record || !record->photo()) return std::nullopt;
    auto check = *source;
    return ProfilePhotoSource{*record->photo(), [check] { return check.allowed(); }};
}

std::optional<ProfilePhotoSource> SocialProfileService::wavePhotoPublication(WaveAgeBand band,
                                                                             std::function<bool()> stillWanted) {
    if (!canPublish() || !m_record || !m_record->photo() ||
        m_record->profile().photoVisibility() == ProfileVisibility::nobody) {
        return std::nullopt;
    }
    const SocialToken epoch = m_epoch;
    const SocialToken generation = generationNow();
    // A null must not be captured: if the owner lost its generation later, null would equal null
    // and the comparison would pass.
    if (!generation) return std::nullopt;
    const std::weak_ptr<SocialProfileService> weak = shared_from_this();
    const LatchedGate check(
        [weak, epoch, generation, band, stillWanted] {
            const auto service = weak.lock();
            if (!service || !service->currentEpoch(epoch) || !stillWanted()) return false;
            const auto now = service->m_owner->ageBand();
            if (!now || *now != band) return false;
            // The epoch is compared a second time because ageBand() and generation() call out to
            // the owner, and the service may have been retired meanwhile.
            return service->m_owner->generation() == generation && service->currentEpoch(epoch);
        },
        "Wave photo publication");
    // Asked once before anything is offered: a band that differs from the owner's present one
    // yields no photo at all.
    if (!check()) return std::nullopt;
    return ProfilePhotoSource{*m_record->photo(), check};
}

QCoro::Task<void> SocialProfileService::onClose() {
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeSteps(shared_from_this()));
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> SocialProfileService::closeSteps(std::shared_ptr<SocialProfileService> self) {
    // Retired first, so running loads, saves and preparations are refused at their next check
    // instead of finishing their work.
    self->retire();
    if (self->m_loading) {
        // Copied, because the load empties m_loading when it ends, while this coroutine is waiting
        // on it.
        const SharedResult<void> loading = *self->m_loading;
        try {
            co_await loading;
        } catch (...) {
            // The load's failure was its caller's; closing goes on.
        }
    }
    const SharedResult<void> writes = self->m_writes.drained();
    co_await writes;
    // Preparations remove their own entries when they end, so the loop starts again from begin()
    // after each wait and holds no iterator across it.
    while (!self->m_preparations.empty()) {
        const auto id = self->m_preparations.begin()->first;
        const SharedResult<ProfileThumbnail> preparing = self->m_preparations.begin()->second;
        try {
            co_await preparing;
        } catch (...) {
            // The preparation's failure was its caller's.
        }
        self->m_preparations.erase(id);
    }
    self->closeLifecycle();
}

}  // namespace ulvox

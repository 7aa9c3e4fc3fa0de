// AreaVoiceStore: the public voice clips this device keeps, in the history
// database. Each clip this device fetches or publishes has one row of
// area_voice_cache (account, post id) with the metadata that ties it to one
// author and one descriptor, the post's deadline and, once complete, the
// clip; at most 128 rows exist. While a clip is incomplete its blocks are a
// public incoming file under the clip's partial id, so they survive a
// restart and are offered to others before the clip is whole.
//
// Every operation on a binding is a guarded transaction: before it starts
// and at both ends of its body it checks that the public history was not
// erased meanwhile ("Public voice history removed") and that the binding is
// still authorized ("Public voice authorization changed"); a failure rolls
// every write of the operation back. The store keeps no state of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/media/aac_container_inspection.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/area_voice/area_voice_binding.h"
#include "ulvoxen_app/model/message_admission.h"

namespace ulvox {

class DatabaseService;

class AreaVoiceStore {
public:
    static constexpr std::int64_t kMaximumRows = 128;
    static constexpr std::int64_t kMaximumRetired = 8192;
    static constexpr const char* kRetiredNamespace = "area_voice_retired";
    static constexpr const char* kMeshNamespace = "area_mesh";

    static constexpr const char* kHistoryRemoved = "Public voice history removed";
    static constexpr const char* kAuthorizationChanged = "Public voice authorization changed";
    static constexpr const char* kBindingUnavailable = "Public voice binding unavailable";
    static constexpr const char* kHistoryRetired = "Public voice history retired";
    static constexpr const char* kBlocksMissing = "Public voice blocks missing";
    static constexpr const char* kBlockIntegrity = "Public voice block integrity failed";
    static constexpr const char* kIntegrity = "Public voice integrity failed";
    static constexpr const char* kInvalidOffset = "Invalid public voice offset";
    static constexpr const char* kSourceChanged = "Public voice source changed";
    static constexpr const char* kAnnouncementChanged = "Public voice announcement changed";

    // account: the present local account; authorized: whether the service
    // allows the binding now. The database outlives the store.
    AreaVoiceStore(DatabaseService& database, std::function<std::string()> account, ProtocolClockFunction now,
                   std::function<bool(const AreaVoiceBinding&)> authorized);

    // The row exists afterwards.
    QCoro::Task<void> admit(AreaVoiceBinding binding, AdmissionCheck check = {});
    QCoro::Task<bool> contains(AreaVoiceBinding binding, AdmissionCheck canUse = {});
    QCoro::Task<FileChunkInventory> inventory(AreaVoiceBinding binding, AdmissionCheck check = {},
                                              bool prepare = false);
    QCoro::Task<FileChunkInventory> persistBlock(AreaVoiceBinding binding, std::int64_t offset, Bytes bytes,
                                                 AdmissionCheck check = {});
    // True when this call assembled the clip.
    QCoro::Task<bool> complete(AreaVoiceBinding binding, AdmissionCheck check = {});
    QCoro::Task<std::optional<LocalAacClip>> read(AreaVoiceBinding binding, AdmissionCheck canUse = {});
    QCoro::Task<std::optional<Bytes>> readBlock(AreaVoiceBinding binding, std::int64_t offset);
    // True exactly once per complete clip.
    QCoro::Task<bool> claimPlayback(AreaVoiceBinding binding, AdmissionCheck check = {});

    // This device's own published clip, complete from the start, with the
    // post's signed frame as the mesh stored it.
    QCoro::Task<void> admitSource(AreaVoiceBinding binding, LocalAacClip clip, std::string frameText,
                                  AdmissionCheck check = {});
    // Expired retirements, then at most 128 expired clips with their files.
    QCoro::Task<void> prune();
    QCoro::Task<std::optional<ProtocolTime>> nextExpiry();
    QCoro::Task<std::set<std::string>> retiredIds(std::string account);
    // Raises the public-history generation, then retires every cached clip
    // until its post's deadline and empties the cache.
    QCoro::Task<void> retireHistory();

private:
    template <typename R, typename Body>
    QCoro::Task<R> guarded(AreaVoiceBinding binding, AdmissionCheck check, Body body,
                           std::optional<std::int64_t> generation = std::nullopt);
    bool authorizedNow(const AreaVoiceBinding& binding, const AdmissionCheck& check) const;
    std::int64_t nowMs() const;

    DatabaseService& m_database;
    std::function<std::string()> m_account;
    ProtocolClockFunction m_now;
    std::function<bool(const AreaVoiceBinding&)> m_authorized;
};

}  // namespace ulvox

// MeshAdmissions: the budgets that bound what any one neighbour, link or
// author can make the mesh router do. Each check is synchronous and records
// its claim in the same step in which it accepts it, so two copies arriving
// together cannot both pass a limit of one; a refusal records nothing.
//
// - rate claims: sliding windows under text keys, 60 seconds for posts and
//   600 for alerts, at most 1024 keys per table (the oldest key goes);
// - the transient budget: per link at most 120 frames and 94208 bytes in any
//   60 seconds;
// - ephemeral admissions of transient and voice frames until their expiry,
//   at most 512 each;
// - the limited-mode filter;
// - the relay deposit quota: long-lived foreign data frames held for others,
//   5 per recognized contact, 2 per stranger and 256 for all strangers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/mesh_frame.h"
#include "ulvox_transport/mesh/mesh_ordered_map.h"

namespace ulvox {

class MeshLinks;
class MeshRouterContext;

// One table of rate windows.
class MeshRateWindows {
public:
    static constexpr std::size_t kKeyLimit = 1024;
    static constexpr std::chrono::seconds kPostWindow{60};
    static constexpr std::chrono::seconds kAlertWindow{600};
    static constexpr std::size_t kPostLimit = 4;
    static constexpr std::size_t kAlertLimit = 3;

    // Claims one use of key + ":alert" or key + ":post" at `now`.
    bool claim(const std::string& key, bool alert, ProtocolTime now, std::optional<std::size_t> maximum = {});
    std::size_t keyCount() const { return m_windows.size(); }
    bool hasKey(const std::string& fullKey) const { return m_windows.contains(fullKey); }

private:
    MeshOrderedMap<std::string, std::deque<ProtocolTime>> m_windows;
};

struct MeshRelayDeposit {
    bool contact = false;
    // The recognized contact's identifier, or the origin's.
    std::string sender;
};

class MeshAdmissions {
public:
    static constexpr std::chrono::seconds kTransientWindow{60};
    static constexpr std::size_t kTransientFrames = 120;
    static constexpr std::int64_t kTransientBytes = 94208;
    static constexpr std::size_t kEphemeralLimit = 512;
    static constexpr std::int64_t kShortLivedMs = 60000;
    static constexpr std::size_t kContactDeposits = 5;
    static constexpr std::size_t kStrangerDeposits = 2;
    static constexpr std::size_t kAllStrangerDeposits = 256;

    // Whether a frame of ours is queued, or a direct receipt awaited, under
    // that limited-mode owner.
    using OwnsLimitedReceipt = std::function<bool(const MeshFrameKey&, const MeshLimitedOwner&)>;
    using IsQueued = std::function<bool(const MeshFrameKey&)>;

    MeshAdmissions(MeshRouterContext& context, const MeshLinks& links, OwnsLimitedReceipt ownsLimitedReceipt,
                   IsQueued isQueued);

    bool claimRate(MeshRateWindows& rates, const std::string& key, bool alert,
                   std::optional<std::size_t> maximum = {});
    bool claimPublicRate(const std::string& key, bool alert, std::optional<std::size_t> maximum = {});
    bool claimTransientIngress(const std::string& linkId, std::int64_t bytes);
    bool admitTransient(const MeshFrameKey& key, ProtocolTime until);
    bool admitVoiceTransient(const MeshFrameKey& key, ProtocolTime until);
    bool acceptLimitedFrame(const ValueMap& body, const MeshLimitedOwner& owner) const;
    bool admitRelayDeposit(const MeshFrameKey& key, const ValueMap& body);

    MeshRateWindows& publicRates() { return m_publicRates; }
    MeshRateWindows& floorRates() { return m_floorRates; }
    MeshRateWindows& selfTestRates() { return m_selfTestRates; }
    std::map<MeshFrameKey, ProtocolTime>& transientAdmissions() { return m_transientAdmissions; }
    std::map<MeshFrameKey, ProtocolTime>& voiceTransientAdmissions() { return m_voiceTransientAdmissions; }
    const std::map<MeshFrameKey, MeshRelayDeposit>& relayDeposits() const { return m_relayDeposits; }
    void forgetRelayDeposit(const MeshFrameKey& key) { m_relayDeposits.erase(key); }
    std::size_t transientEntries(const std::string& linkId) const;

    // Drops the expired ephemeral admissions (tick), or all of them (dispose).
    void pruneEphemeral(ProtocolTime now);
    void clearEphemeral();

private:
    struct TransientEntry {
        ProtocolTime at;
        std::int64_t bytes = 0;
    };

    bool admitEphemeral(std::map<MeshFrameKey, ProtocolTime>& admissions, const MeshFrameKey& key,
                        ProtocolTime until);

    MeshRouterContext& m_context;
    const MeshLinks& m_links;
    OwnsLimitedReceipt m_ownsLimitedReceipt;
    IsQueued m_isQueued;
    MeshRateWindows m_publicRates;
    MeshRateWindows m_floorRates;
    MeshRateWindows m_selfTestRates;
    std::map<std::string, std::vector<TransientEntry>> m_transientIngress;
    std::map<MeshFrameKey, ProtocolTime> m_transientAdmissions;
    std::map<MeshFrameKey, ProtocolTime> m_voiceTransientAdmissions;
    std::map<MeshFrameKey, MeshRelayDeposit> m_relayDeposits;
};

}  // namespace ulvox

// MeshFlooding: the multi-hop sending path of the mesh router.
//
// - send() seals a payload for one recipient, keeps the frame in the transit
//   queue (and, unless the delivery is scoped or live-only, in the queue
//   store), floods it and, when asked, waits for its receipt;
// - flood() is the one routine through which every multi-hop frame leaves
//   the device: per eligible link a write, in parallel, each link in the
//   order of attachment;
// - retain() is the one entry to the transit queue, for own frames and for
//   frames this device relays;
// - retryPending() floods queued frames again with exponential back-off
//   until their receipt arrives or their lifetime ends.
//
// Per-link floods and the retries' floods run as work owned by the router.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/mesh_frame.h"
#include "ulvox_transport/mesh/mesh_router_options.h"
#include "ulvox_transport/mesh/transmission_priority.h"

class QObject;

namespace ulvox {

class MeshAdmissions;
class MeshCustody;
class MeshFrameTables;
class MeshIdentity;
class MeshLinks;
class MeshRouterContext;
class MeshRoutes;
class MeshStore;
class MeshTransitQueue;
class TaskOwner;

struct MeshFloodOptions {
    // The frame is not written while it answers false.
    MeshCurrency current;
    std::optional<std::string> except;
    std::optional<std::string> only;
    // False: done as soon as one link took the frame.
    bool waitForAllLinks = true;
    // The frame's body when the caller has it decoded already.
    std::shared_ptr<const ValueMap> body;
};

struct MeshRetainOptions {
    // The frame custody is prepared against; the frame itself when none.
    std::optional<ValueMap> custodyIncoming;
    // Kept in the transit queue only, never in the store.
    bool ephemeral = false;
    std::optional<std::string> ingressLink;
    std::optional<std::uint64_t> ingressGeneration;
};

// A live-only delivery waiting for its receipt.
struct MeshLiveDelivery {
    std::string recipient;
    std::string sender;
};

class MeshFlooding {
public:
    static constexpr std::size_t kBulkQueueLimit = 448;
    static constexpr std::size_t kLiveDeliveryLimit = 512;
    static constexpr std::size_t kRetriesPerPass = 32;
    static constexpr std::size_t kLocalReferenceLimit = 128;
    static constexpr std::chrono::hours kMaximumLifetime{24};
    static constexpr std::chrono::seconds kBulkReceiptLifetime{60};
    static constexpr std::chrono::seconds kRetryCeiling{60};
    static constexpr int kRetryExponentLimit = 6;
    static constexpr int kRetryJitterMs = 250;
    static constexpr std::int64_t kControlLifetimeMs = 90000;
    static constexpr std::int64_t kReceiptLifetimeMs = 60000;
    static constexpr std::int64_t kSelfTestLifetimeMs = 30000;

    static constexpr const char* kTransitQueueFull = "Transit queue full";
    static constexpr const char* kRelayQuotaFull = "Relay sender quota full";
    static constexpr const char* kReceiptTimedOut = "Mesh receipt timed out";
    static constexpr const char* kPacketExpired = "Mesh packet expired";
    static constexpr const char* kSessionClosed = "Delivery session closed before receipt";

    using Random = std::function<std::uint32_t()>;

    MeshFlooding(MeshRouterContext& context, TaskOwner& tasks, QObject& owner, MeshLinks& links, MeshRoutes& routes,
                 MeshAdmissions& admissions, MeshTransitQueue& queue, MeshFrameTables& frames, MeshCustody& custody,
                 std::shared_ptr<MeshStore> store);

    // The lifetime a body declares, within its kind's maximum; FormatError
    // "Invalid control lifetime", "Invalid self-test lifetime" or "Invalid
    // mesh lifetime/version".
    static std::int64_t lifetimeMs(const ValueMap& body);

    QCoro::Task<void> send(std::string recipient, Bytes data, std::shared_ptr<const MeshIdentity> identity,
                           MeshSendOptions options);
    QCoro::Task<void> flood(MeshFrame frame, MeshFloodOptions options = {});
    QCoro::Task<void> retain(MeshFrame frame, bool bulk, MeshRetainOptions options = {});
    void scheduleRetry(const MeshFrameKey& key);
    QCoro::Task<void> retryPending(bool force = false);
    // Starts a retry pass without waiting for it.
    void retryPendingSoon(bool force);

    // Takes a frame out of the transit queue and its side tables (not the
    // store). By value: callers may name the frame by the queue's own key.
    void forgetQueued(MeshFrameKey key);
    // Removes a frame's stored record; failures are logged.
    QCoro::Task<void> removeStored(MeshFrameKey key);

    std::map<MeshFrameKey, MeshLiveDelivery>& liveDeliveries() { return m_liveDeliveries; }
    std::map<MeshFrameKey, MeshCurrency>& scopedChecks() { return m_scopedChecks; }
    const std::map<MeshFrameKey, ProtocolTime>& nextRetry() const { return m_nextRetry; }
    const std::map<MeshFrameKey, int>& retryCounts() const { return m_retryCounts; }
    void setRandom(Random random) { m_random = std::move(random); }
    bool canBroadcastInMode(const MeshFrame& frame, const ValueMap& body) const;
    // Dispose: live deliveries and scoped checks are gone with their senders.
    void clear();

private:
    struct FloodRun;

    QCoro::Task<void> floodLink(std::shared_ptr<FloodRun> run, std::string linkId, std::uint64_t generation);
    PeerProfile ownProfile() const;

    MeshRouterContext& m_context;
    TaskOwner& m_tasks;
    QObject& m_owner;
    MeshLinks& m_links;
    MeshRoutes& m_routes;
    MeshAdmissions& m_admissions;
    MeshTransitQueue& m_queue;
    MeshFrameTables& m_frames;
    MeshCustody& m_custody;
    std::shared_ptr<MeshStore> m_store;
    Random m_random;
    bool m_retrying = false;
    std::map<MeshFrameKey, ProtocolTime> m_nextRetry;
    std::map<MeshFrameKey, int> m_retryCounts;
    std::map<MeshFrameKey, MeshLiveDelivery> m_liveDeliveries;
    std::map<MeshFrameKey, MeshCurrency> m_scopedChecks;
    // The decoded body of each queued frame the retries flood, with the
    // hash and size of the text it was read from: a frame waits in the
    // queue for hours and is flooded again every few seconds.
    struct RetryBody {
        std::size_t textHash = 0;
        std::size_t textSize = 0;
        std::shared_ptr<const ValueMap> body;
    };
    std::map<MeshFrameKey, RetryBody> m_retryBodies;
    std::shared_ptr<const ValueMap> retryBody(const MeshFrameKey& key, const ValueMap& frame);
};

}  // namespace ulvox

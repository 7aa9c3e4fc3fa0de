// MeshPublicArea: the mesh router's side of the public area, what everybody
// nearby may read: ordinary posts, alerts, SOS posts, mutual-aid posts and the
// authors' later updates.
//
// - Publishing: own posts and updates run one at a time in one chain, so a
//   failing publication never holds back the next; own posts are paced (15 s
//   between ordinary posts, 120 s between alerts, four updates a minute), and
//   publications made through another network share the chain under a token
//   bucket of their own (five at once, then one every 2.5 s).
// - Retention: at most 128 posts in memory and in the public store; the live
//   alerts are kept longest. Updates live in their own journal.
// - Inventories: a neighbour that greets on a link for the first time is
//   offered up to 24 posts (alerts first) and 8 of their updates in signed
//   one-hop control frames; it asks for what it lacks and each offer is
//   answered once, over that link alone.
//
// Everything runs on the router's one event loop; each step asks again after
// its waits whether the router, the link and the arrival still hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_protocol/area/mutual_aid.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvox_transport/mesh/area_update_journal.h"
#include "ulvox_transport/mesh/mesh_frame.h"
#include "ulvox_transport/mesh/mesh_ordered_map.h"
#include "ulvox_transport/mesh/mesh_public_tunnel_offer.h"
#include "ulvox_transport/mesh/mesh_router_options.h"
#include "ulvox_transport/mesh/transmission_priority.h"

namespace ulvox {

class GuardedMeshStore;
class MeshAdmissions;
class MeshCustody;
class MeshFlooding;
class MeshFrameTables;
class MeshIdentity;
class MeshLinks;
class MeshPublicTunnel;
class MeshRouterContext;
class MeshRoutes;
class TaskOwner;

// One received public post or update, as the ingress admitted it.
struct MeshPublicArrival {
    std::string linkId;
    ValueMap outer;
    ValueMap body;
    MeshFrameKey key;
    std::string sender;
    std::int64_t hops = 0;
    ProtocolTime expiry;
    // Set for a frame that came through the Bitchat public tunnel.
    std::function<bool()> tunnelCurrent;
    // The tunnel sink captured at arrival, for a frame from a link.
    std::function<void(MeshPublicTunnelOffer)> egress;
};

// The flags the public area carries in its inventories and answers with.
class MeshPublicFlags {
public:
    virtual ~MeshPublicFlags() = default;
    // The retained frame of a flag id, or null.
    virtual const ValueMap* flagFrame(const std::string& id) const = 0;
    // (flag id, post id) of at most 8 live flags, newest first, on these
    // posts and still within their reach.
    virtual std::vector<std::pair<std::string, std::string>> inventoryFor(
        const std::set<std::string>& postIds) const = 0;
    // Asks the link for the flags it offered whose posts are here now.
    virtual QCoro::Task<void> requestKnownFlags(std::string linkId) = 0;
    // Every flag on a post goes; flags on notices stay.
    virtual QCoro::Task<void> clearPostFlags() = 0;
};

class MeshPublicArea {
public:
    static constexpr std::size_t kRetainedLimit = 128;
    static constexpr std::size_t kInventoryPosts = 24;
    static constexpr std::size_t kInventoryUpdates = 8;
    static constexpr std::size_t kInventoryFlags = 8;
    static constexpr std::size_t kInventoryIdLength = 128;
    static constexpr std::int64_t kControlLifetimeMs = 60000;
    static constexpr std::size_t kLinkRate = 24;
    static constexpr std::size_t kControlRate = 8;
    static constexpr std::chrono::seconds kPostInterval{15};
    static constexpr std::chrono::seconds kAlertInterval{120};
    static constexpr std::chrono::seconds kUpdateWindow{60};
    static constexpr std::size_t kUpdatesPerWindow = 4;
    static constexpr std::chrono::hours kAlertLifetime{6};
    static constexpr std::chrono::hours kPostLifetime{3};
    static constexpr std::int64_t kExternalBudgetUs = 300'000'000;
    static constexpr std::int64_t kExternalCostUs = 60'000'000;
    static constexpr std::int64_t kExternalRefillRate = 24;
    static constexpr std::int64_t kExternalRefillCapUs = 12'500'000;
    static constexpr std::size_t kSosNameLength = 256;
    static constexpr std::size_t kStoredScanLimit = 8192;

    static constexpr const char* kAidNeedsPlainPost = "Aid requires an ordinary post without location";
    static constexpr const char* kVoiceNeedsDirectScope =
        "Public voice requires direct scope and atomic audio admission";
    static constexpr const char* kInvalidDurableSos = "Invalid durable public SOS";
    static constexpr const char* kSosIdentityUnavailable = "SOS signing identity unavailable";
    static constexpr const char* kSosDifferentContent = "SOS identifier has different content";
    static constexpr const char* kSosNoLongerRetained = "SOS no longer retained";
    static constexpr const char* kRateLimit = "Public rate limit";
    static constexpr const char* kSosExpired = "Public SOS expired";
    static constexpr const char* kOriginalUnavailable = "Original public message unavailable";
    static constexpr const char* kInvalidUpdateId = "Invalid public update id";
    static constexpr const char* kUpdateDifferentContent = "Public update id has different content";
    static constexpr const char* kUpdateUnavailable = "Public update unavailable";
    static constexpr const char* kOriginalIdentityUnavailable = "Original signing identity unavailable";
    static constexpr const char* kExternalRetired = "External public publication retired";

    using RemoveLink = std::function<void(const std::string&)>;
    using AreaPostReceiver = std::function<QCoro::Task<void>(AreaPost)>;

    struct Parts {
        MeshRouterContext& context;
        TaskOwner& tasks;
        MeshLinks& links;
        MeshRoutes& routes;
        MeshAdmissions& admissions;
        MeshFrameTables& frames;
        MeshFlooding& flooding;
        MeshCustody& custody;
        std::shared_ptr<GuardedMeshStore> posts;
        std::shared_ptr<GuardedMeshStore> updates;
        RemoveLink removeLink;
        // Receives every post accepted, published or restored; awaited.
        AreaPostReceiver onAreaPost;
    };

    explicit MeshPublicArea(Parts parts);
    ~MeshPublicArea();
    MeshPublicArea(const MeshPublicArea&) = delete;
    MeshPublicArea& operator=(const MeshPublicArea&) = delete;

    // Publishing. Refusals are ArgumentError or StateError with the messages above.
    QCoro::Task<AreaPost> publish(std::string text, bool alert, MeshPublishOptions options = {});
    QCoro::Task<AreaPost> publishUpdate(std::string ref, std::string text, std::optional<std::string> id,
                                        AuthorUpdateStatus status);
    // A publication made through another network, in the same chain under
    // its own budget; a failing one gives its budget back.
    QCoro::Task<void> publishExternalPublic(std::function<bool()> admitted,
                                            std::function<QCoro::Task<void>()> publication);

    // One publication of another companion in the same chain (a voice clip's
    // announcement); within it, publishInChain publishes at once.
    QCoro::Task<AreaPost> runPublication(std::function<QCoro::Task<AreaPost>()> step);
    QCoro::Task<AreaPost> publishInChain(std::string text, MeshPublishOptions options);
    // The kept frame of a post id: in memory, else among the last 8192
    // stored texts (last first); none when neither holds it.
    QCoro::Task<std::optional<ValueMap>> retainedOrStoredFrame(std::string id);
    // Takes an own post back into memory as it was kept, hands it to the
    // owner (whose errors are logged) and floods it again.
    QCoro::Task<AreaPost> resumeOwnPost(MeshFrameKey key, ValueMap frame, ProtocolTime deadline,
                                        ProtocolTime receivedAt, AreaPost post);

    // Every retained live post in retention order, with its live updates.
    std::vector<AreaPost> publicHistory() const;
    QCoro::Task<void> clearPublicHistory();
    std::size_t estimatedAudience(AreaReach reach) const;

    // Start: retained posts, the update journal, updates found among the
    // posts, then the history handed to the owner.
    QCoro::Task<void> restore();
    // The tick: expired posts and updates go.
    QCoro::Task<void> prune();
    QCoro::Task<void> close();

    // Ingress.
    QCoro::Task<void> receivePost(MeshPublicArrival arrival);
    QCoro::Task<void> receivePublicControl(std::string linkId, ValueMap body, std::int64_t hops);
    QCoro::Task<void> sendPublicInventory(std::string linkId);
    QCoro::Task<void> sendUpdateInventory(std::string linkId, std::vector<std::string> postIds);
    QCoro::Task<void> sendPublicControl(std::string linkId, std::string kind, std::vector<std::string> ids,
                                        std::optional<ValueMap> flagPosts = std::nullopt,
                                        std::optional<ValueMap> updatePosts = std::nullopt,
                                        std::function<bool()> available = {});

    // The retained live post of an id, or none.
    std::optional<AreaPost> originalPublicPost(const std::string& id) const;
    // Keeps one public post; false when the store's guard refused.
    QCoro::Task<bool> retainPublic(std::string id, ValueMap frame, MeshFrameKey key, bool received,
                                   std::function<bool()> ingress = {},
                                   std::function<QCoro::Task<void>(std::string, std::string)> persistVoice = {});
    bool reserveExternalPublic(ProtocolTime now);

    AreaUpdateJournal& areaUpdates() { return *m_updates; }
    const AreaUpdateJournal& areaUpdates() const { return *m_updates; }
    bool retains(const std::string& id) const { return m_retained.contains(id); }
    std::vector<std::string> retainedIds() const;
    bool isRetaining(const MeshFrameKey& key) const { return m_retainingPublic.contains(key); }
    const ValueMap* retainedFrame(const std::string& id) const;
    std::optional<ProtocolTime> retainedDeadline(const std::string& id) const;
    const std::map<std::string, std::set<std::string>>& offeredInventory() const { return m_offeredInventory; }
    std::int64_t externalBudget() const { return m_externalBudget; }
    std::size_t clearsInProgress() const { return m_publicClears; }
    const std::shared_ptr<const int>& publicGeneration() const { return m_publicGeneration; }
    // The kept post or update frame of a sender and id, with its local keys.
    std::optional<ValueMap> heldFrame(const MeshFrameKey& key) const;
    // Keeps the custody count of a kept post or update, in its store too;
    // the updated frame, or none when it is no longer kept.
    QCoro::Task<std::optional<ValueMap>> recordCustody(MeshFrameKey key, ValueMap accepted);
    // A removed link's offers go with it.
    void forgetLink(const std::string& linkId);
    // The Bitchat public tunnel that own and received posts are offered to.
    void setTunnel(MeshPublicTunnel* tunnel) { m_tunnel = tunnel; }
    // The flags companion, set once after construction.
    void setFlags(MeshPublicFlags* flags) { m_flags = flags; }
    // Flag id -> post id of what each link's neighbour offered.
    std::map<std::string, std::map<std::string, std::string>>& offeredFlagPosts() { return m_offeredFlagPosts; }
    // Marks ids offered to a link, to be answered once.
    void noteOffered(const std::string& linkId, const std::vector<std::string>& ids);

private:
    struct Retained {
        ValueMap frame;
        ProtocolTime deadline;
        bool alert = false;
        MeshFrameKey key;
        // The frame's body, read once when kept: inventories and lookups read
        // it for every kept post.
        std::shared_ptr<const ValueMap> body;
    };
    static Retained retained(ValueMap frame, ProtocolTime deadline, bool alert, MeshFrameKey key);

    using Egress = std::function<void(MeshPublicTunnelOffer)>;

    QCoro::Task<AreaPost> publishStep(std::string text, bool alert, MeshPublishOptions options, Egress egress);
    QCoro::Task<AreaPost> publishUpdateStep(std::string ref, std::string text, std::optional<std::string> id,
                                            AuthorUpdateStatus status, Egress egress);
    Egress captureEgress() const;
    void offer(const Egress& egress, const ValueMap& frame, const ValueMap& body);
    void offerLinkedSosCopies(const Egress& egress, const AreaPost& post);
    QCoro::Task<void> evictPublicOverflow();
    QCoro::Task<void> removeRetained(std::string id);
    QCoro::Task<void> deliver(AreaPost post);
    void disseminate(MeshFrame frame, std::optional<std::string> except = std::nullopt);
    QCoro::Task<bool> writeToLink(std::string linkId, std::uint64_t generation, Bytes bytes,
                                  TransmissionPriority priority);
    std::shared_ptr<const MeshIdentity> signingIdentityFor(const std::string& id) const;
    ValueMap publicAuthorMap(const MeshIdentity& identity, const std::optional<std::string>& name) const;

    Parts m;
    MeshPublicTunnel* m_tunnel = nullptr;
    std::unique_ptr<AreaUpdateJournal> m_updates;
    MeshOrderedMap<std::string, Retained> m_retained;
    std::set<MeshFrameKey> m_retainingPublic;
    std::optional<ProtocolTime> m_lastPublicPost;
    std::optional<ProtocolTime> m_lastPublicAlert;
    std::map<std::string, std::deque<ProtocolTime>> m_ownUpdates;
    OperationChain m_publications;
    std::shared_ptr<const int> m_publicGeneration = std::make_shared<const int>(0);
    std::size_t m_publicClears = 0;
    std::int64_t m_externalBudget = kExternalBudgetUs;
    std::optional<ProtocolTime> m_externalRefilledAt;
    std::map<std::string, std::set<std::string>> m_offeredInventory;
    std::map<std::string, std::map<std::string, std::string>> m_offeredFlagPosts;
    MeshPublicFlags* m_flags = nullptr;
};

}  // namespace ulvox

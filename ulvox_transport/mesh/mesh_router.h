// MeshRouter: the one mesh router of a running transport service. It keeps
// the links the transports attach, the peers and routes it learns, what it
// remembers about frames, the admissions that bound what a neighbour can make
// it do, and the transit queue with its store; it restores the queue at
// start, runs its duties every second and is disposed on shutdown.
//
// The router is a coordinator over companions, each a class of its own:
// MeshLinks (links and link writes), MeshRoutes (peers and learned routes),
// the received-lifetime rules of mesh_peer.h, MeshAdmissions (rate limits and
// admissions), MeshTransitQueue (queue, store and receipt waiters),
// MeshFrameTables (seen, expiring and delivered frames) and the diagnostics.
// Every local table names a frame by its sender and id (MeshFrameKey). The
// router holds its companions by pointer, so this header only declares
// them; a caller that reaches a companion includes that companion's header.
//
// Work the router starts without awaiting it (link writes, ticks) is owned
// by its TaskOwner and has ended when dispose() completes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/area/author_update.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvox_transport/mesh/mesh_diagnostics.h"
#include "ulvox_transport/mesh/mesh_link_types.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/mesh/mesh_router_context.h"
#include "ulvox_transport/mesh/mesh_router_options.h"

namespace ulvox {

class AreaVoiceControl;
class BitchatPublicTunnelPacket;
class GuardedMeshStore;
class MeshAdmissions;
class MeshAreaFlags;
class MeshAreaNotices;
class MeshAreaVoice;
class MeshAreaVoiceLinks;
class MeshCustody;
class MeshDirect;
class MeshFlooding;
class MeshFrameTables;
class MeshIngress;
class MeshLinks;
class MeshPresence;
class MeshPublicArea;
class MeshPublicTunnel;
class MeshReceipts;
class MeshRoomFrames;
class MeshRoutes;
class MeshSelfTestFrames;
class MeshSelfTestRouter;
class MeshStore;
class MeshTransitQueue;
class Timer;
class TimerFactory;
struct AreaFlag;
struct AreaNotice;
struct AreaNoticeContent;
struct AreaVoiceLink;
struct MeshNoticeFlagTargets;

struct MeshRouterStores {
    // Queued data frames.
    std::shared_ptr<MeshStore> queue;
    // Retained public posts, area flags, author updates and notices.
    std::shared_ptr<GuardedMeshStore> publicPosts;
    std::shared_ptr<GuardedMeshStore> flags;
    std::shared_ptr<GuardedMeshStore> updates;
    std::shared_ptr<GuardedMeshStore> notices;
};

class MeshRouter : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kTickPeriod{1};
    static constexpr std::chrono::seconds kAnnouncementInterval{30};
    static constexpr const char* kAlreadyStarted = "Mesh router already started";
    // The transit queue's text, which its waiters fail with.
    static constexpr const char* kRouterDisposed = "Router disposed";

    MeshRouter(std::shared_ptr<const MeshIdentity> identity, MeshRouterStores stores, MeshRouterCallbacks callbacks,
               TimerFactory& timers, QObject* parent = nullptr);
    ~MeshRouter() override;

    // Restores the stores and arms the tick; once, before any link is added.
    // A store that cannot be read fails it.
    QCoro::Task<void> start();
    // One pass of the periodic duties.
    QCoro::Task<void> tick();
    // Stops the router: waiters fail, links are forgotten, owned work ends.
    // The queue, peers, routes and stores stay as they are.
    QCoro::Task<void> dispose();
    bool isStarted() const { return m_phase == Phase::started; }
    bool isDisposed() const { return m_phase == Phase::disposed; }

    const MeshIdentity& identity() const { return m_context->identity(); }
    // The owner stores a new alias identity here when its alias rotates.
    void setIdentity(std::shared_ptr<const MeshIdentity> identity) { m_context->setIdentity(std::move(identity)); }
    ProtocolTime now() const { return m_context->now(); }
    std::chrono::milliseconds announcementInterval() const;
    // ArgumentError "Outside presence budget" outside 30 to 60 seconds.
    void setAnnouncementInterval(std::chrono::milliseconds interval);

    // Every mesh frame a link delivers; completes when it is fully handled.
    // Errors of decoding and of awaited callees pass to the caller.
    QCoro::Task<void> receive(std::string linkId, Bytes bytes);
    // Seals the payload for the recipient, queues and floods it; with
    // `waitForReceipt`, completes when its receipt arrives.
    QCoro::Task<void> send(std::string recipient, Bytes data, std::shared_ptr<const MeshIdentity> identity = nullptr,
                           MeshSendOptions options = {});
    // Floods presence now.
    QCoro::Task<void> announce();
    // Floods a leave for a retired alias and remembers its departure.
    QCoro::Task<void> retireAlias(std::shared_ptr<const MeshIdentity> alias);
    bool isDeparted(const std::string& peer) const;
    // One retry pass over the transit queue.
    QCoro::Task<void> retryPending(bool force = false);

    // Floods a private-room packet once; nothing while `current` answers false.
    QCoro::Task<void> sendPrivateRoom(PrivateRoomMeshKind kind, Bytes packet, MeshCurrency current,
                                      std::chrono::microseconds lifetime,
                                      std::shared_ptr<const MeshIdentity> identity = nullptr);
    // Floods a talkie floor signal to the neighbours.
    QCoro::Task<void> sendTalkieFloor(TalkieFloorSignal signal, MeshCurrency current, PeerProfile profile,
                                      std::shared_ptr<const MeshIdentity> identity = nullptr);
    // Writes a sealed frame to one of the peer's direct links.
    QCoro::Task<void> sendDirect(std::string recipient, Bytes data, std::chrono::microseconds lifetime,
                                 std::optional<PeerProfile> recipientProfile = std::nullopt,
                                 std::shared_ptr<const MeshIdentity> identity = nullptr,
                                 MeshDirectOptions options = {});
    std::optional<MeshDirectEgress> directEgress(const std::string& peer,
                                                 const std::optional<std::string>& linkId = std::nullopt,
                                                 bool requireGuardedWriter = false) const;
    bool ownsDirectEgress(const MeshDirectEgress& egress) const { return ownsDirectIngress(egress); }
    // Floods a short-lived sealed frame, never queued or retried.
    QCoro::Task<void> sendTransient(std::string recipient, Bytes data, MeshCurrency current,
                                    PeerProfile recipientProfile,
                                    std::shared_ptr<const MeshIdentity> identity = nullptr, bool limitedMode = false);
    // The public area: own posts and updates, one publication at a time;
    // the retained posts with their updates; erasing them all.
    QCoro::Task<AreaPost> publish(std::string text, bool alert, MeshPublishOptions options = {});
    QCoro::Task<AreaPost> publishUpdate(std::string ref, std::string text, std::optional<std::string> id,
                                        AuthorUpdateStatus status);
    QCoro::Task<void> publishExternalPublic(std::function<bool()> admitted,
                                            std::function<QCoro::Task<void>()> publication);
    std::vector<AreaPost> publicHistory() const;
    QCoro::Task<void> clearPublicHistory();
    std::size_t estimatedAudience(AreaReach reach) const;
    MeshPublicArea& publicArea() { return *m_public; }
    const MeshPublicArea& publicArea() const { return *m_public; }
    // Flags on public posts and notices: an own flag (a notice needs
    // `admission`), and every flag kept, oldest first.
    QCoro::Task<void> flagPublic(std::string target, std::function<bool()> admission = {});
    std::vector<AreaFlag> areaFlags() const;
    MeshAreaFlags& flags() { return *m_flags; }

    // Public voice: the links to peers that take part in area voice, the link
    // back to the sender of a received control, sending a control over a
    // direct link, and announcing a clip once.
    MeshAreaVoiceLinks areaVoiceLinks();
    std::optional<AreaVoiceLink> areaVoiceIngress(const MeshPeer& sender);
    std::vector<std::string> areaVoiceLinkIds(const std::string& peer) const;
    QCoro::Task<void> sendAreaVoice(std::string peer, AreaVoiceControl control, std::string linkId);
    QCoro::Task<AreaPost> publishVoiceOnce(std::string id, std::string text, std::function<bool()> admitted,
                                           std::function<QCoro::Task<void>(std::string, std::string)> persistVoice,
                                           AreaVoiceDescriptor voice);
    MeshAreaVoice& areaVoice() { return *m_voice; }

    // The notice board: own notices and their withdrawal, the live notices,
    // and the links ready for notices. StateError "Notice publication
    // unavailable" also when the router has no notice store.
    QCoro::Task<AreaNotice> publishNotice(AreaNoticeContent content, std::function<bool()> admission);
    QCoro::Task<void> withdrawNotice(std::string id, std::function<bool()> admission);
    std::vector<AreaNotice> areaNotices() const;
    std::set<std::string> activeNoticeLinkIds() const;
    // None without a notice store.
    MeshAreaNotices* areaNoticeBoard() { return m_notices.get(); }

    // The Bitchat public tunnel: a packet's frame let into the mesh, and the
    // rate admission of public traffic arriving from Bitchat (content: a
    // public message or file; otherwise a tunnel packet).
    QCoro::Task<void> receivePublicTunnel(std::string sourceKey, std::shared_ptr<BitchatPublicTunnelPacket> packet);
    bool claimExternalPublicIngress(const std::string& authorKey, bool content, const std::string& linkKey);
    // None without the public stores.
    MeshPublicTunnel* publicTunnel() { return m_tunnel.get(); }

    // What the device self-test runs over.
    MeshSelfTestRouter& selfTest();

    // Links. Adding an attached id replaces its attachment.
    QCoro::Task<void> addLink(std::string linkId, MeshLinkWriters writers, MeshLinkOptions options = {});
    void removeLink(const std::string& linkId);
    bool hasLink(const std::string& linkId) const;
    bool hasLinks() const;
    std::set<std::string> activeLinkIds() const;

    // Routes.
    bool hasRoute(const std::string& peer) const;
    std::set<std::string> directLinkIds(const std::string& peer) const;
    bool hasHighBandwidthRoute(const std::string& peer) const;
    std::optional<std::int64_t> routeHops(const std::string& peer) const;
    std::optional<MeshCurrency> captureLearnedRoute(const std::string& peer) const;

    // Received lifetimes.
    std::optional<MeshReceivedLifetime> receivedLifetime(const MeshPeer& peer) const;
    bool ownsReceivedRecipient(const MeshPeer& peer) const;
    bool receivedForCurrentIdentity(const MeshPeer& peer) const;
    bool ownsDirectIngress(const MeshDirectIngress& ingress) const;

    MeshDiagnostics diagnostics() const;
    MeshRelayStatistics relayStatistics() const;

    // The companions, for the steps that move frames and for tests.
    std::weak_ptr<const MeshRouterContext> context() const { return m_context; }
    MeshLinks& links() { return *m_links; }
    MeshRoutes& routes() { return *m_routes; }
    MeshAdmissions& admissions() { return *m_admissions; }
    MeshTransitQueue& queue() { return *m_queue; }
    MeshFrameTables& frames() { return *m_frames; }
    MeshFlooding& flooding() { return *m_flooding; }
    MeshPresence& presence() { return *m_presence; }
    const MeshTransitQueue& queue() const { return *m_queue; }
    std::size_t pendingTasks() const { return m_tasks.pendingCount(); }

Q_SIGNALS:
    // A link was removed, the peers changed, or a tick ended.
    void changes();

private:
    enum class Phase { created, started, disposed };

    void emitChanges();
    // What the area flags ask the notice board; empty without one.
    MeshNoticeFlagTargets noticeFlagTargets();

    std::shared_ptr<MeshRouterContext> m_context;
    MeshRouterStores m_stores;
    Phase m_phase = Phase::created;
    // The companions, each built once in this order and never replaced.
    std::unique_ptr<MeshFrameTables> m_frames;
    std::unique_ptr<MeshLinks> m_links;
    std::unique_ptr<MeshRoutes> m_routes;
    std::unique_ptr<MeshAdmissions> m_admissions;
    std::unique_ptr<MeshTransitQueue> m_queue;
    std::unique_ptr<MeshCustody> m_custody;
    std::unique_ptr<MeshFlooding> m_flooding;
    std::unique_ptr<MeshReceipts> m_receipts;
    std::unique_ptr<MeshPresence> m_presence;
    std::unique_ptr<MeshSelfTestFrames> m_selfTests;
    std::unique_ptr<MeshDirect> m_direct;
    std::unique_ptr<MeshRoomFrames> m_rooms;
    std::unique_ptr<MeshPublicArea> m_public;
    // None without their stores.
    std::unique_ptr<MeshAreaNotices> m_notices;
    std::unique_ptr<MeshPublicTunnel> m_tunnel;
    // Always built.
    std::unique_ptr<MeshAreaFlags> m_flags;
    std::unique_ptr<MeshAreaVoice> m_voice;
    std::unique_ptr<MeshIngress> m_ingress;
    std::unique_ptr<Timer> m_timer;
    // Last: destroyed first, so owned work unwinds while the companions exist.
    TaskOwner m_tasks;
};

}  // namespace ulvox

// FixedGroupLanRoute: one fixed group's route to one member over a WebSocket
// session on the local network, whichever side opened it. The group's
// parcels travel as committed-channel messages in the session's gathering
// packets. Packets wait for the route's admission (the peer connected and
// its edge recorded), so nothing reaches the group engine before the edge
// exists; at most 24 receptions run at once, and a packet from another
// session, one reception too many, a packet once the route no longer stands
// for its member, a failed reception, a failed channel or a closed session
// retire the route. Closing happens once: the channel
// closes, the route's own edge goes (only while it is still the stored
// one), the peer closes, and the close completes after every reception in
// progress has ended.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_transport/mesh/transmission_priority.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_edges.h"

namespace ulvox {

class CommittedChannel;
class GatheringMembershipPairing;
class LanFixedGroupPeer;
class PrivateGroupEngine;
class TimerFactory;
struct ReceivedSessionPacket;

namespace transport {

class FixedGroupLanRoute : public std::enable_shared_from_this<FixedGroupLanRoute> {
public:
    static constexpr std::size_t kMaxReceptions = 24;

    // What a route asks of the routes' owner.
    class Host {
    public:
        virtual ~Host() = default;
        // LAN routes may run now and the transport still has `engine`.
        virtual bool routeAllowed(const std::shared_ptr<PrivateGroupEngine>& engine) const = 0;
        // Records the route's edge once its peer connected;
        // GroupAdmissionCancelled when it may not be recorded.
        virtual QCoro::Task<void> rememberRoute(std::shared_ptr<FixedGroupLanRoute> route) = 0;
        // Closes the route's peer in the background.
        virtual void retireRoute(std::shared_ptr<FixedGroupLanRoute> route) = 0;
        // Removes the edge while the edges still hold that very record, and
        // retires the gathering sends that went with it.
        virtual void forgetRouteEdge(const std::optional<GatheringEdge>& edge) = 0;
    };

    // The peer's purpose must be a membership pairing.
    FixedGroupLanRoute(Host& host, TimerFactory& timers, std::shared_ptr<LanFixedGroupPeer> peer,
                       std::shared_ptr<GatheringMembershipPairing> pairing, std::shared_ptr<PrivateGroupEngine> engine);
    ~FixedGroupLanRoute();
    FixedGroupLanRoute(const FixedGroupLanRoute&) = delete;
    FixedGroupLanRoute& operator=(const FixedGroupLanRoute&) = delete;

    // Starts the admission and the two subscriptions to the session.
    void start();
    // Not closing, the peer current, LAN routes allowed, the same engine.
    bool current() const;
    // Not closing and the peer current: what an edge over the route needs.
    bool live() const;
    // A check of current() that stays safe after the route is gone.
    std::function<bool()> currentCheck() const;
    // Once; later calls answer the same result.
    SharedResult<void> close();
    bool closing() const { return m_closing.has_value(); }
    // The owner goes: nothing reaches it from now on.
    void detach();

    // One parcel over the channel with a receipt, under `check`, withdrawn
    // when `cancelled` fires. GroupAdmissionCancelled once closing.
    QCoro::Task<void> send(Bytes parcel, TransmissionPriority priority, std::function<bool()> check,
                           SharedResult<void> cancelled);

    const std::shared_ptr<LanFixedGroupPeer>& peer() const { return m_peer; }
    const std::shared_ptr<GatheringMembershipPairing>& pairing() const { return m_pairing; }
    std::shared_ptr<PrivateGroupEngine> engine() const { return m_engine.lock(); }
    const std::string& group() const { return m_group; }
    // The alias the pairing expects the peer under.
    std::string peerAlias() const;
    // The session's handshake transcript; "" before it exists.
    std::string transcript() const;
    const std::optional<GatheringEdge>& edge() const { return m_edge; }
    void setEdge(GatheringEdge edge) { m_edge = std::move(edge); }
    const SharedResult<void>& admission() const { return m_admission; }
    std::size_t receptions() const { return m_receiving; }
    // Channel messages handed to the group engine so far.
    std::size_t parcelsStored() const { return m_stored; }

private:
    QCoro::Task<void> admit();
    void receive(const ReceivedSessionPacket& packet);
    QCoro::Task<void> reception(Bytes bytes);
    QCoro::Task<void> store(Bytes bytes);
    void retire();
    // retire() for the route's own coroutines: from the event loop.
    void retireLater();
    QCoro::Task<void> finishClose(SharedResult<void> peerClosed, SharedResult<void> closed);

    Host* m_host;
    TimerFactory& m_timers;
    std::shared_ptr<LanFixedGroupPeer> m_peer;
    std::shared_ptr<GatheringMembershipPairing> m_pairing;
    std::weak_ptr<PrivateGroupEngine> m_engine;
    std::string m_group;
    std::unique_ptr<CommittedChannel> m_channel;
    SharedResult<void> m_admission;
    std::size_t m_receiving = 0;
    std::size_t m_stored = 0;
    std::optional<GatheringEdge> m_edge;
    std::optional<SharedResult<void>> m_closing;
    // The subscriptions and the cancel relays of sends end with it.
    QObject m_context;
    QMetaObject::Connection m_stateSubscription;
    QMetaObject::Connection m_packetSubscription;
    TaskOwner m_receptions;
    // Last: destroyed first, so the route's work unwinds while the rest exists.
    TaskOwner m_tasks;
};

}  // namespace transport
}  // namespace ulvox

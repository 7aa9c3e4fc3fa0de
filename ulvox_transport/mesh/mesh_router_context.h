// MeshRouterContext: what every companion of the mesh router shares: the
// signing identity, the owner's callbacks, the clock, the timers and whether
// the router is disposed. Records that outlive a call (received-recipient
// proofs, lifetime trackers, direct-ingress records) keep a weak reference to
// it, so they name their router by identity and see its disposal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/voice/talkie_floor_signal.h"
#include "ulvox_transport/mesh/mesh_frame.h"
#include "ulvox_transport/mesh/mesh_public_tunnel_offer.h"
#include "ulvox_transport/mesh/mesh_room_frames.h"

namespace ulvox {

class MeshIdentity;
class TimerFactory;
struct AreaPost;
struct MeshPeer;

// The owner's callbacks, bound once at construction.
struct MeshRouterCallbacks {
    // This device's own identity answering to an id: the current alias or a
    // recently retired one; none for any other id.
    std::function<std::shared_ptr<const MeshIdentity>(const std::string&)> aliasRecipient;
    // The identifier of the known contact a profile is recognized as.
    std::function<std::optional<std::string>(const PeerProfile&)> recognizedPeer;
    std::function<PeerProfile()> publicProfile;
    std::function<std::vector<std::string>()> addresses;
    // The notice-policy revision; none while notices are not allowed.
    std::function<std::optional<std::int64_t>()> noticeRevision;
    std::function<bool()> areaVoiceEnabled;
    // The limited-mode owner in force, none outside limited mode.
    std::function<MeshLimitedOwner()> currentLimitedOwner;
    // Told after the router removed a link whose write failed or timed out.
    std::function<void(const std::string&)> onLinkFailed;
    // Receives decrypted payloads addressed to this device.
    std::function<QCoro::Task<void>(MeshPeer, Bytes)> onData;
    // Told of every talkie floor signal heard; not awaited, its errors are logged.
    std::function<void(const PeerProfile&, const TalkieFloorSignal&)> onTalkieFloor;
    // Receives private-room packets with their expiry and a check that holds
    // while the frame lives and its link stays the same attachment.
    std::function<QCoro::Task<void>(PrivateRoomMeshKind, Bytes, ProtocolTime, MeshCurrency)> onPrivateRoom;
    // Told how many relays took custody of an own frame (its id and local
    // reference); errors are logged.
    std::function<void(const std::string&, const std::optional<std::string>&, std::size_t)> onCustodyAccepted;
    // Receives every public post the router accepts, publishes or restores,
    // with its updates; awaited.
    std::function<QCoro::Task<void>(AreaPost)> onAreaPost;
    // The Bitchat public tunnel's sink for offers now, empty when no tunnel runs.
    std::function<MeshPublicTunnelSink()> publicTunnelEgress;
    ProtocolClockFunction now;
    // The router's own choices by chance: the ids of the frames it makes and
    // the jitter of its retries. The system's secure random when empty; a
    // seeded source makes a run repeat exactly (the fuzz targets' replays).
    // Keys and nonces always come from the secure random.
    std::function<Bytes(std::size_t)> randomBytes;
};

class MeshRouterContext {
public:
    MeshRouterContext(std::shared_ptr<const MeshIdentity> identity, MeshRouterCallbacks callbacks,
                      TimerFactory& timers);

    ProtocolTime now() const { return m_callbacks.now(); }
    TimerFactory& timers() const { return m_timers; }
    const MeshRouterCallbacks& callbacks() const { return m_callbacks; }

    const MeshIdentity& identity() const { return *m_identity; }
    std::shared_ptr<const MeshIdentity> sharedIdentity() const { return m_identity; }
    void setIdentity(std::shared_ptr<const MeshIdentity> identity);
    std::string ownId() const;

    // An alias of this device that still answers, or none.
    std::shared_ptr<const MeshIdentity> aliasRecipient(const std::string& id) const;
    // The own identifier or an alias that still answers.
    bool isLocalRecipient(const std::string& id) const;
    std::optional<std::string> recognizedPeer(const PeerProfile& profile) const;
    MeshLimitedOwner currentLimitedOwner() const;
    std::optional<std::int64_t> noticeRevision() const;
    void reportLinkFailed(const std::string& linkId) const;
    // Bytes from the router's random source.
    Bytes randomBytes(std::size_t count) const;
    // A fresh frame id in the token form, from the router's random source.
    std::string newFrameId() const;

    bool isDisposed() const { return m_disposed; }
    void markDisposed() { m_disposed = true; }

private:
    std::shared_ptr<const MeshIdentity> m_identity;
    MeshRouterCallbacks m_callbacks;
    TimerFactory& m_timers;
    bool m_disposed = false;
};

}  // namespace ulvox

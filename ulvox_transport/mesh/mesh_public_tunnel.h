// MeshPublicTunnel: the router's side of the Bitchat public tunnel. Public
// posts, updates and flags of the own mesh may cross to devices reachable
// only over Bitchat, inside Bitchat packets; an SOS may also be copied as a
// plain Bitchat message. This decides which frames are offered and with
// which hop budget, how an SOS copy is found and claimed (once per id, within
// per-author and overall windows), how a frame that arrives through the
// tunnel re-enters the mesh, and the rate limits of public traffic arriving
// from Bitchat.
//
// A frame that came in through the tunnel carries "_localBitchatOrigin" in
// the router's copy and is never offered back. The public generation and the
// identity of the held frame are captured at offer time and asked again
// whenever the Bitchat side asks the offer anything, which may be much later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_frame.h"
#include "ulvox_transport/mesh/mesh_public_tunnel_offer.h"

namespace ulvox {

class MeshFrameTables;
class MeshLinks;
class MeshPublicArea;
class MeshRouterContext;
class MeshTransitQueue;
struct AreaPost;

// A mesh frame admitted from the Bitchat public tunnel, as the router sees
// it; bitchat::BitchatPublicTunnelPacket (ulvox_transport/bitchat) admits
// received envelopes and implements it.
class BitchatPublicTunnelPacket {
public:
    virtual ~BitchatPublicTunnelPacket() = default;
    // None when the packet is not current; otherwise the carried mesh frame
    // with its hop limit, hops and remaining time brought up to date.
    virtual std::optional<Bytes> admissionBytes() = 0;
    // False (for good) once the packet's purpose retired, the clock went
    // back or its deadline passed.
    virtual bool current() = 0;
    virtual ProtocolTime deadline() const = 0;
};

// The tunnel sink bound to the public generation it was captured under.
using MeshPublicTunnelEgress = std::function<void(MeshPublicTunnelOffer)>;

class MeshPublicTunnel {
public:
    static constexpr std::size_t kLinksForShortReach = 6;
    static constexpr std::int64_t kShortTunnelHops = 5;
    static constexpr std::size_t kSosCopies = 24;
    static constexpr std::size_t kExternalContent = 24;
    static constexpr std::size_t kExternalTraffic = 120;
    static constexpr const char* kTunnelPrefix = "bitchat:";
    // The local mark of a frame that came in through the tunnel.
    static constexpr const char* kOriginKey = "_localBitchatOrigin";

    // Hands a tunnel frame to the ingress under its link id, with the
    // tunnel's currency check and deadline.
    using Ingress = std::function<QCoro::Task<void>(std::string, Bytes, MeshCurrency, std::optional<ProtocolTime>)>;

    struct Parts {
        MeshRouterContext& context;
        std::weak_ptr<const MeshRouterContext> anchor;
        MeshLinks& links;
        MeshAdmissions& admissions;
        MeshFrameTables& frames;
        MeshTransitQueue& queue;
        MeshPublicArea& publicArea;
        Ingress ingress;
        // Whether a flag body targets a notice; such flags never leave by the tunnel.
        std::function<bool(const ValueMap&)> isNoticeFlag;
        // The retained flag frame of an id, when area flags keep one.
        std::function<std::optional<ValueMap>(const std::string&)> flagFrame;
    };

    explicit MeshPublicTunnel(Parts parts);
    ~MeshPublicTunnel();
    MeshPublicTunnel(const MeshPublicTunnel&) = delete;
    MeshPublicTunnel& operator=(const MeshPublicTunnel&) = delete;

    // The sink of this moment, or an empty function (no tunnel, disposed, clearing).
    MeshPublicTunnelEgress capturePublicTunnelEgress() const;
    // Never fails: an unmet condition offers nothing.
    void offerPublicTunnel(const MeshPublicTunnelEgress& egress, const ValueMap& frame, const ValueMap& body,
                           bool sosOnly = false);
    void offerLinkedSosCopies(const MeshPublicTunnelEgress& egress, const AreaPost& post);
    static bool publicTunnelKind(const ValueMap& body);
    bool isNoticeFlag(const ValueMap& body) const { return m.isNoticeFlag && m.isNoticeFlag(body); }
    // The frame of an id in the transit queue, the retained posts or the update journal.
    std::optional<ValueMap> cachedFrame(const std::string& id) const;

    QCoro::Task<void> receivePublicTunnel(std::string sourceKey, std::shared_ptr<BitchatPublicTunnelPacket> packet);
    bool claimExternalPublicIngress(const std::string& authorKey, bool content, const std::string& linkKey);
    // Completes when every tunnel reception in progress has ended.
    QCoro::Task<void> drainReceptions();

    // The frames, by sender and id, whose SOS copy has been claimed.
    const std::set<MeshFrameKey>& claimedSosCopies() const { return m_claimedSosCopies; }
    std::size_t receptionsInProgress() const { return m_receptions.size(); }

private:
    std::optional<AreaPost> sosToCopy(const std::string& id, const ValueMap& body) const;
    bool claimSosCopy(const MeshFrameKey& key, const ValueMap& body);
    // Whether the frame of exactly this sender and id is still held and alive.
    bool holdsLive(const MeshFrameKey& key, ProtocolTime now) const;

    Parts m;
    std::set<MeshFrameKey> m_claimedSosCopies;
    MeshRateWindows m_authorSosCopies;
    MeshRateWindows m_totalSosCopies;
    std::uint64_t m_nextReception = 0;
    std::map<std::uint64_t, SharedResult<void>> m_receptions;
};

}  // namespace ulvox

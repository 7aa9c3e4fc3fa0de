// The seams of the Bitchat discovery runtime: what it asks of the Bitchat
// mode of the account (BitchatRuntimeMode) and of the transport service
// (BitchatRuntimeTransport), both bound by the composition root; the public
// room it binds every discovery generation to (BitchatRoom, made by a
// BitchatRoomFactory; its radio bindings, their parts and the recovery of a
// closed room are the room's own types); the private side of a persona generation
// (BitchatPrivateGeneration, whose inert default binds nothing, drops
// private packets and knows no keys); and the relay slot of a generation,
// empty unless a relay factory is given.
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

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bitchat/bitchat_ingress_diagnostics.h"
#include "ulvox_protocol/bitchat/bitchat_private_tunnel_packet.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/bitchat/bitchat_public_cache.h"
#include "ulvox_transport/bitchat/bitchat_public_channel.h"
#include "ulvox_transport/mesh/mesh_public_tunnel.h"
#include "ulvox_transport/mesh/transmission_priority.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_types.h"

namespace ulvox {
struct AreaPost;
class AppLifecycle;
class AppServices;
class BleBitchatLink;
class BleMeshTransport;
class DatabaseService;
}  // namespace ulvox

namespace ulvox::bitchat {

class BitchatDiscoveryGeneration;
class BitchatHistoryStore;
class BitchatPersona;
class BitchatPersonaGeneration;
class BitchatRoomRadio;
class BitchatRuntimeHost;
struct BitchatPersonaSnapshot;

// A check that answers true while the work it was taken for may go on.
using BitchatGate = std::function<bool()>;

// The Bitchat mode of the signed-in account, as the runtime reads it.
class BitchatRuntimeMode {
public:
    virtual ~BitchatRuntimeMode() = default;
    // Latches false, as the mode runtime's own check does.
    virtual bool current() = 0;
    // The mode service's saved choice.
    virtual bool enabled() = 0;
    virtual bool canRead() = 0;
    // Empty unless known.
    virtual std::string nickname() = 0;
    virtual const std::string& account() const = 0;
    virtual BitchatGate captureRead() = 0;
    virtual BitchatGate captureVisibility() = 0;
    virtual BitchatGate captureImages() = 0;
    // The mode service's readiness.
    virtual SharedResult<void> ready() = 0;
    // Emits changed() on every change of the mode.
    virtual AppLifecycle& notifier() = 0;
    // The service registry and the transport service the mode was made in.
    virtual const AppServices& services() const = 0;
    virtual const void* transportIdentity() const = 0;
};

// A contact recognised from the tag in its announcement, lent to a tunnel
// route for as long as `valid` holds.
struct BitchatTunnelContactLease {
    BitchatGate valid;
    // The contact's profile with its identity keys.
    PeerProfile profile;
};

// The transport's builder of one tunnel packet: given the own and the
// contact's 8-byte peer ids, the timestamp in milliseconds and the counter,
// the bytes of the sealed Bitchat packet.
using BitchatTunnelBuild =
    std::function<QCoro::Task<Bytes>(Bytes sender, Bytes recipient, std::int64_t timestampMilliseconds,
                                     std::int64_t counter)>;
// Writes one tunnel packet on a route's links at the priority while the
// gate holds; StateError "Private tunnel route retired" once it does not.
using BitchatPrivateEgress =
    std::function<QCoro::Task<void>(TransmissionPriority priority, BitchatGate live, BitchatTunnelBuild build)>;

// When a public tunnel packet arrived: the protocol time and the wall clock.
struct BitchatPublicTunnelArrival {
    ProtocolTime capturedAt;
    std::int64_t capturedMs = 0;
};

// The headings of the text copies of SOS posts, in the interface's language.
struct BitchatSosTexts {
    std::string title;
    std::string relayed;
    std::string ended;
};

// The transport's leave to write one SOS copy: given back by `release`.
struct BitchatSosCopyLease {
    BitchatGate current;
    std::function<void()> release;
};

// What the runtime lends the transport for its tunnels, asked anew at each use.
struct BitchatTunnelHooks {
    std::function<std::optional<BitchatPrivateEgress>(const std::string& contactId)> privateEgress;
    std::function<MeshPublicTunnelEgress()> publicEgress;
    std::function<std::set<std::string>()> publicIngresses;
};

// A contact's recognition tag lent for one announcement.
struct BitchatAnnouncementLease {
    std::string contactId;
    // False for good once the contact or the tunnel may no longer be used.
    BitchatGate valid;
    Bytes tag;
};

// The transport service, as the runtime reaches it.
class BitchatRuntimeTransport {
public:
    virtual ~BitchatRuntimeTransport() = default;
    virtual bool closed() const = 0;
    virtual bool shuttingDown() const = 0;
    // The transport service behind the port, compared by identity.
    virtual const void* identity() const = 0;
    virtual bool registeredIn(const AppServices& services) const = 0;
    // The Bluetooth transport, or none.
    virtual BleMeshTransport* bluetooth() const = 0;
    // The protocol clock.
    virtual ProtocolTime now() const = 0;
    // StateError "Original Bitchat owner unavailable" while closed, shutting
    // down or bound to another owner.
    virtual void bindOwner(std::function<QCoro::Task<void>()> close, std::function<QCoro::Task<void>()> maintenance,
                           BitchatTunnelHooks tunnels) = 0;
    virtual void releaseOwner() = 0;
    virtual bool relayAllowed() const = 0;
    // The power schedule's token: replaced whenever relayAllowed may change.
    virtual std::uint64_t relayEpoch() const = 0;
    // One admission of Bitchat traffic for `purpose` within the transport's
    // rate window of `key` (120 in any 60 seconds).
    virtual bool claimPublicIngress(const std::string& purpose, const std::string& key) = 0;
    virtual std::chrono::milliseconds announcementInterval() const = 0;
    virtual std::int64_t discoveryGeneration() const = 0;
    virtual std::optional<BitchatAnnouncementLease> borrowTunnelAnnouncement(
        ByteView noiseKey, const std::optional<std::string>& previousContact) = 0;
    // Whether the own mesh router has at least one link.
    virtual bool meshHasLinks() const = 0;
    // The contact a tunnel tag in an announcement with that Noise key belongs to.
    virtual std::optional<BitchatTunnelContactLease> recognizeTunnelContact(ByteView noiseKey, ByteView tag) = 0;
    // Hands a received tunnel packet of the contact to the transport; true
    // when it took the packet. `arrival` says whether the arrival still holds.
    virtual QCoro::Task<bool> receivePrivateTunnel(BitchatPrivateTunnelPacket packet,
                                                   BitchatTunnelContactLease contact, BitchatGate arrival) = 0;
    // Hands an admitted public tunnel frame to the mesh router as coming
    // from the link "bitchat:" followed by `edge`, the link key.
    virtual QCoro::Task<void> receivePublicTunnel(std::string edge,
                                                  std::shared_ptr<ulvox::BitchatPublicTunnelPacket> packet) = 0;
    virtual BitchatSosTexts sosTexts() = 0;
    // Leave to copy that SOS post as plain Bitchat messages, or none.
    virtual std::optional<BitchatSosCopyLease> borrowSosCopy(const AreaPost& post) = 0;
};

// --- the public room

// The local choice about one public author.
struct BitchatAuthorChoice {
    bool muted = false;
    bool blocked = false;
};

class BitchatRoom {
public:
    virtual ~BitchatRoom() = default;
    virtual bool current() = 0;
    virtual SharedResult<void> ready() = 0;
    // StateError "Original public radio still owned or mismatched" while
    // another binding is not closed.
    virtual std::shared_ptr<BitchatRoomRadio> attachRadio(BitchatRoomRadioParts parts) = 0;
    virtual void retireRadio(const std::shared_ptr<BitchatRoomRadio>& radio) = 0;
    virtual SharedResult<void> closeRadio(const std::shared_ptr<BitchatRoomRadio>& radio) = 0;
    // The binding is the room's and current.
    virtual bool ownsRadio(const std::shared_ptr<BitchatRoomRadio>& radio) = 0;
    // One received public packet of the binding; `source` names the link.
    virtual QCoro::Task<void> receive(BitchatFrame frame, std::string source, BitchatGate admission,
                                      std::shared_ptr<BitchatRoomRadio> radio) = 0;
    virtual std::optional<BitchatAuthorChoice> authorChoice(const std::string& author) = 0;
    virtual bool publicAuthorAllowed(const std::string& author) = 0;
    virtual void retire() = 0;
    virtual SharedResult<void> close() = 0;
    // The unsaved author choices of the closed room, for the next one.
    virtual std::optional<BitchatRoomRecovery> recovery() = 0;
};

// What the runtime hands the room it makes.
struct BitchatRoomOptions {
    std::string account;
    std::function<void()> notify;
    BitchatGate current;
    DatabaseService* database = nullptr;
    BitchatGate images;
    std::shared_ptr<BitchatPublicCache> publicMessages;
    std::function<std::string()> nickname;
    std::optional<BitchatRoomRecovery> recovery;
};

using BitchatRoomFactory = std::function<std::shared_ptr<BitchatRoom>(BitchatRoomOptions options)>;

// --- the private side of a persona generation

class BitchatPrivateGeneration {
public:
    virtual ~BitchatPrivateGeneration() = default;
    // Binds the generation's private data to the room (opens its history).
    virtual QCoro::Task<void> bindData(std::shared_ptr<BitchatRoom> room) = 0;
    // The room the data is bound to, or none.
    virtual std::shared_ptr<BitchatRoom> boundRoom() = 0;
    virtual QCoro::Task<void> maintain() = 0;
    // A packet of type 16 or 17 addressed to the persona.
    virtual QCoro::Task<void> receive(BitchatFrame frame, BitchatGate check) = 0;
    // The keys of a peer met in a private session, or a read without keys.
    virtual QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> publicKeys(Bytes peerId) = 0;
    virtual bool retired() const = 0;
    // Marks the generation, its data and its peers retired.
    virtual void retire() = 0;
    virtual void retireData() = 0;
    virtual QCoro::Task<void> closeData() = 0;
    virtual SharedResult<void> close(bool retry) = 0;
};

// What the persona scope hands the private side of a new persona generation.
struct BitchatPrivateContext {
    std::shared_ptr<BitchatPersonaGeneration> generation;
    std::shared_ptr<BitchatPersona> persona;
    std::shared_ptr<const BitchatPersonaSnapshot> snapshot;
    // The persona scope is current.
    BitchatGate scopeCurrent;
    // The runtime that owns the scope: its mode, people, room, run and
    // change notification. It outlives every private generation it makes.
    BitchatRuntimeHost* runtime = nullptr;
};

using BitchatPrivateSide = std::function<std::shared_ptr<BitchatPrivateGeneration>(BitchatPrivateContext context)>;

// Binds nothing, drops every private packet and knows no keys.
BitchatPrivateSide inertBitchatPrivateSide();

// --- the relay slot of a discovery generation

class BitchatRelay {
public:
    virtual ~BitchatRelay() = default;
    virtual bool current() = 0;
    virtual void retire() = 0;
    // Offers a received packet to the other links.
    virtual QCoro::Task<void> receive(BitchatFrame frame, std::shared_ptr<BleBitchatLink> link,
                                      std::vector<std::shared_ptr<BleBitchatLink>> targets) = 0;
};

// The relay of a generation bound to a room radio; none leaves the slot empty.
using BitchatRelayFactory = std::function<std::shared_ptr<BitchatRelay>(
    std::shared_ptr<BitchatDiscoveryGeneration>, std::shared_ptr<BitchatRoom>, std::shared_ptr<BitchatRoomRadio>)>;

}  // namespace ulvox::bitchat

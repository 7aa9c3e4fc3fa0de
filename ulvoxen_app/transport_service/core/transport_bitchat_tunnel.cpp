/*
 * Carries private content between contacts inside Bitchat packets, through a runtime that must
 * bind itself first. A send notes the contact, its consent and its mesh Noise session, seals the
 * bytes to that session if it is open, and wraps them in a packet for the contact's identity. A
 * receive opens the packet and sorts the content into session datagrams, lost-session notices and
 * application steps. Since consent, ownership and sessions can change during an await, both
 * directions capture small check functions at the start and ask them again before each decisive
 * step.
 */
#include "ulvoxen_app/transport_service/core/transport_bitchat_tunnel.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/bitchat/bitchat_private_tunnel_packet.h"
#include "ulvox_protocol/deferred_prekeys.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_protocol/power_schedule.h"
#include "ulvox_protocol/transfer_control_message.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"
#include "ulvoxen_app/transport_service/core/transport_transfer_control.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core/transport_fast_lanes.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/channels/private_transfer_control.h"

namespace ulvox::transport {
namespace {

// Counted from the arrival of a packet that names an unknown session; a notice still unwritten
// after this time is given up.
constexpr std::chrono::seconds kTunnelReplyWindow{60};
constexpr const char* kTunnelPeerLostSession = "Peer lost its Noise session";
constexpr const char* kTunnelMeshEndpoint = "mesh:";
// This frame's payload decodes to a value map, while the next one carries a datagram that names
// its Noise session by token.
constexpr int kTunnelApplicationFrame = 6;
constexpr int kTunnelDatagramFrame = 8;

// The peer's mesh Noise session as it stood at one moment.
struct NoiseSnapshot {
    // Shared ownership keeps the session alive across awaits. It also makes comparing pointers
    // sound, since the address cannot be reused by a newer session while a snapshot holds it.
    std::shared_ptr<SecureSession> session;
    std::string token;
};

// A record yields a snapshot even when its session is no longer open; openness is tested apart,
// with snapshotOpen.
std::optional<NoiseSnapshot> noiseOf(const TransportMeshPort& mesh, const std::string& peer) {
    const auto* record = mesh.meshPrivacy().meshNoise(peer);
    if (record == nullptr) return std::nullopt;
    return NoiseSnapshot{record->session, record->token};
}

bool snapshotOpen(const std::optional<NoiseSnapshot>& snapshot) {
    return snapshot && TransportMeshPrivateChannel::sessionOpen(snapshot->session.get());
}

// The peer's record still holds the same session as the snapshot; both
// absent counts as the same.
bool sameNoise(const TransportMeshPort& mesh, const std::string& peer, const std::optional<NoiseSnapshot>& noted) {
    const auto* record = mesh.meshPrivacy().meshNoise(peer);
    if (record == nullptr || !noted) return record == nullptr && !noted;
    return record->session == noted->session;
}

// The pointer leads into the map, so it must not be used once the map has been moved or destroyed.
const std::string* textAt(const ValueMap& map, const char* key) { return map.get(key).text(); }

// The contact's key as the contact book keeps it.
std::optional<std::string> contactKeyOf(const ContactState& state, const std::string& peer) {
    // Kept in a local because the found pointer leads into it; the caller gets a string of its
    // own.
    const ContactFingerprints keys = state.knownIdentities.value();
    const std::string* key = keys.find(peer);
    if (key == nullptr) return std::nullopt;
    return *key;
}

}  // namespace

// Attaches the tunnel in two places: as the receiver of lost-session notices from the dispatch,
// and as the envelope path's tunnel route. The registered functions capture this object, so the
// registrations held in m_noiseLoss and m_route must end with it.
TransportBitchatTunnel::TransportBitchatTunnel(Ports ports, BitchatTunnelEnvironment environment)
    : m_ports(ports), m_environment(std::move(environment)) {
    // A contact's notice that it lost the mesh Noise session named by the
    // token; the receive path read it once already.
    m_noiseLoss = m_ports.applicationDispatch.receivers.add(
        NoiseSessionLostNotice::kType, [this](PeerProfile sender, ValueMap map, PrivateDelivery) {
            // No further check is passed, so on this path the session token alone decides whether
            // the notice applies.
            return applyNoiseLoss(std::move(sender.id), NoiseSessionLostNotice::read(map).session);
        });
    // The envelope path tries the tunnel after the native paths.
    EnvelopeTunnelRoute route;
    route.hasNativeAlternative = [this](const std::string& peer) { return hasNativeTunnelAlternative(peer); };
    route.carries = [](const ValueMap& envelope) { return isPrivateTunnelMessage(envelope); };
    route.send = [this](std::string peer, Bytes bytes, TransmissionPriority priority,
                        std::shared_ptr<BitchatTunnelEgress> egress, std::function<bool()> check,
                        std::optional<std::chrono::microseconds> lifetime) {
        return sendBitchatTunnel(std::move(peer), std::move(bytes), priority, std::move(egress), std::move(check),
                                 lifetime);
    };
    m_route = m_ports.sendRoutes.addTunnelRoute(std::move(route));
}

TransportBitchatTunnel::~TransportBitchatTunnel() = default;

// --- the owner binding ----------------------------------------------------------

void TransportBitchatTunnel::bindBitchatOwner(
    std::shared_ptr<BitchatTunnelOwner> runtime, std::function<QCoro::Task<void>()> close,
    std::function<std::shared_ptr<BitchatTunnelEgress>(const std::string&)> privateEgress,
    std::function<MeshPublicTunnelEgress()> publicEgress, std::function<QCoro::Task<void>()> maintenance,
    std::function<std::set<std::string>()> publicIngresses) {
    TransportBitchat& bitchat = m_ports.bitchat;
    // One owner at a time: a second bind fails until the first owner is released. The test stands
    // before the assignments, so a refused bind leaves the present hooks untouched.
    if (!runtime || m_ports.life.closed() || bitchat.bound()) throw StateError(kOriginalBitchatOwnerUnavailable);
    bitchat.owner = std::move(runtime);
    bitchat.ownerClose = std::move(close);
    bitchat.privateEgress = std::move(privateEgress);
    bitchat.publicEgress = std::move(publicEgress);
    bitchat.ownerMaintenance = std::move(maintenance);
    bitchat.publicIngresses = std::move(publicIngresses);
}

void TransportBitchatTunnel::releaseBitchatOwner(const std::shared_ptr<BitchatTunnelOwner>& runtime) {
    TransportBitchat& bitchat = m_ports.bitchat;
    // Only the bound runtime can release itself, so a late call from a former owner leaves its
    // successor in place.
    if (!runtime || bitchat.owner != runtime) return;
    // Owner and hooks are cleared together, so no hook outlasts its owner here. Contact checks
    // lent earlier fail from now on, because they compare their owner with this one.
    bitchat = TransportBitchat{};
}

// --- who may use the tunnel -------------------------------------------------------

bool TransportBitchatTunnel::ordinaryUse() const {
    // Evaluated afresh on each call and never cached, so contact checks already lent notice a
    // change the next time they are asked.
    return m_ports.contacts.identityState().identityPersisted() && !m_ports.life.closed() && !m_environment.contactsRestricted() &&
           m_environment.mayCommunicate() && m_environment.discoverable();
}

bool TransportBitchatTunnel::ownsBitchatPrivateTunnel(const std::shared_ptr<BitchatTunnelOwner>& runtime) const {
    return runtime && m_ports.bitchat.owner == runtime && ordinaryUse();
}

bool TransportBitchatTunnel::allowsBitchatTunnelContact(const std::string& peer) const {
    const ContactBook& book = m_ports.contacts.contactBook();
    // Consent alone does not open the tunnel: recognition must be on for this contact too. Lent
    // checks ask this again, so switching it off retires them.
    return book.hasConversationConsent(peer) && !book.blocked(peer) && book.recognitionEnabled(peer);
}

// Returns a function that tells whether the facts noted here still hold: the owner, the discovery
// identity, the contact's key and its revisions. Sending, announcing and recognizing all build on
// it. It captures this object, so it must not be asked after the tunnel is gone.
std::optional<BitchatContactCheck> TransportBitchatTunnel::borrowBitchatTunnelContact(
    const std::shared_ptr<BitchatTunnelOwner>& runtime, const std::string& peer) {
    if (!ownsBitchatPrivateTunnel(runtime) || !allowsBitchatTunnelContact(peer)) return std::nullopt;
    // Held weakly, like the owner below, so that a lent check does not prolong the life of either.
    const std::weak_ptr<DiscoveryIdentity> discovery = m_ports.contacts.identityState().sharedDiscovery();
    const ContactState& state = m_ports.contacts.contactState();
    const std::optional<std::string> noted = contactKeyOf(state, peer);
    // The key alone would look unchanged if a contact were altered and then restored, so the
    // revisions are noted beside it.
    const ContactRevision revision = state.revision(peer);
    // Shared among copies of the check, which therefore retire together. Failure is final: if
    // consent is withdrawn, the check is asked, and consent returns, the answer stays false and a
    // new check has to be borrowed.
    auto failed = std::make_shared<bool>(false);
    const std::weak_ptr<BitchatTunnelOwner> owner = runtime;
    return BitchatContactCheck([this, failed, owner, discovery, noted, revision, peer] {
        if (*failed) return false;
        const ContactState& now = m_ports.contacts.contactState();
        const std::optional<std::string> key = contactKeyOf(now, peer);
        const ContactRevision revised = now.revision(peer);
        const std::shared_ptr<BitchatTunnelOwner> lender = owner.lock();
        // The expired and hasDiscovery tests come before the comparison, because two null pointers
        // would compare as equal.
        const bool holds = lender && ownsBitchatPrivateTunnel(lender) && !discovery.expired() &&
                           m_ports.contacts.identityState().hasDiscovery() &&
                           discovery.lock() == m_ports.contacts.identityState().sharedDiscovery() && key == noted &&
                           revised.contact == revision.contact && revised.verification == revision.verification &&
                           allowsBitchatTunnelContact(peer);
        if (!holds) *failed = true;
        return holds;
    });
}

// A true answer keeps the tunnel out of use: the send and the lost-session reply both treat a
// native route as a reason to stop.
bool TransportBitchatTunnel::hasNativeTunnelAlternative(const std::string& peer) const {
    if (m_ports.fastLanes.hasDirectFastRoute(peer)) return true;
    const MeshRouter& router = m_ports.mesh.mesh();
    if (const auto profile = m_ports.contacts.discoveryIdentity().currentPublicProfile(peer)) {
        if (router.hasRoute(profile->id)) return true;
    }
    // An endpoint "mesh:ab12" is looked up in the router as "ab12". An endpoint without the prefix
    // does not count as a native route here.
    const std::optional<std::string> endpoint = m_ports.meshPrivate.endpointOf(peer);
    return endpoint && endpoint->starts_with(kTunnelMeshEndpoint) &&
           router.hasRoute(endpoint->substr(std::string_view(kTunnelMeshEndpoint).size()));
}

// Admits acknowledgements, pings, pongs and plain text, and refuses whatever it does not
// recognize. With type "text", a payload whose messageType is "chat" passes, and the same payload
// with a fileName does not. The send route and receiveStep share this rule, so a change here
// affects both directions.
bool TransportBitchatTunnel::isPrivateTunnelMessage(const ValueMap& envelope) {
    const ValueMap* payload = envelope.get("payload").map();
    if (payload == nullptr) return false;
    // The presence of this key settles the matter: such an envelope is judged as transfer control,
    // and its type is not looked at.
    if (envelope.find("fastLane") != nullptr) return isTunnelTransferControl(envelope);
    const std::string* type = textAt(envelope, "type");
    if (type == nullptr) return false;
    if (*type == "ack" || *type == "ping" || *type == "pong") return true;
    if (*type != "text" && *type != "chat") return false;
    const std::string* messageType = textAt(*payload, "messageType");
    if (messageType == nullptr || (*messageType != "text" && *messageType != "chat")) return false;
    // The mere presence of one of these keys refuses the message, whatever its value.
    for (const char* key :
         {"filePath", "fileName", "fileSize", "fileHash", "filePayloadId", "fileSegment", "chunk", "chunks"}) {
        if (payload->find(key) != nullptr) return false;
    }
    // Only a boolean true refuses; an absent ptt, false or a value of another kind passes.
    const Value& ptt = payload->get("ptt");
    return !(ptt.isBool() && ptt.asBool());
}

// --- recognition in announcements ---------------------------------------------------

std::optional<BitchatTunnelAnnouncement> TransportBitchatTunnel::borrowBitchatTunnelAnnouncement(
    const std::shared_ptr<BitchatTunnelOwner>& runtime, ByteView announcementKey,
    const std::optional<std::string>& last) {
    if (!ownsBitchatPrivateTunnel(runtime) || !m_environment.recognitionTag) return std::nullopt;
    auto tagged = m_environment.recognitionTag(announcementKey, last);
    if (!tagged) return std::nullopt;
    auto check = borrowBitchatTunnelContact(runtime, tagged->first);
    // If the tagged contact may not use the tunnel, the call yields nothing and does not try
    // another contact.
    if (!check) return std::nullopt;
    return BitchatTunnelAnnouncement{std::move(tagged->first), std::move(*check), std::move(tagged->second)};
}

// The counterpart of borrowBitchatTunnelAnnouncement: it turns a tag heard in an announcement back
// into a contact, together with the check that receiveBitchatPrivateTunnel later asks.
std::optional<BitchatTunnelContact> TransportBitchatTunnel::recognizeBitchatTunnelContact(
    const std::shared_ptr<BitchatTunnelOwner>& runtime, ByteView announcementKey, ByteView tag) {
    if (!ownsBitchatPrivateTunnel(runtime) || !m_environment.recognizeTag) return std::nullopt;
    std::optional<PeerProfile> profile = m_environment.recognizeTag(announcementKey, tag);
    // Without an identity there is nothing to compute the public id from, so the profile cannot be
    // compared with the key on record.
    if (!profile || !profile->identity) return std::nullopt;
    // The keys the profile carries must be the ones on record.
    const std::optional<std::string> key = contactKeyOf(m_ports.contacts.contactState(), profile->id);
    if (!key || *key != MeshIdentity::publicId(*profile->identity)) return std::nullopt;
    auto check = borrowBitchatTunnelContact(runtime, profile->id);
    if (!check) return std::nullopt;
    return BitchatTunnelContact{std::move(*check), std::move(*profile)};
}

// --- send -------------------------------------------------------------------------

QCoro::Task<void> TransportBitchatTunnel::sendBitchatTunnel(std::string peer, Bytes bytes,
                                                            TransmissionPriority priority,
                                                            std::shared_ptr<BitchatTunnelEgress> egress,
                                                            std::function<bool()> current,
                                                            std::optional<std::chrono::microseconds> meshLifetime) {
    // 1
    if (BinaryCodec::isBinary(bytes)) {
        // Checked before anything is noted or written: of deferred content, only the text and
        // offer operations may be sent this way. Other frames, other map types and bytes that are
        // not binary pass this step.
        const ParsedFrame frame = BinaryCodec::parse(bytes);
        if (frame.type == kTunnelApplicationFrame) {
            const ValueMap map = BinaryCodec::decodeMap(frame.payload);
            const std::string* type = textAt(map, "type");
            if (type != nullptr && *type == "deferred") {
                const DeferredPrekeyOperation operation = DeferredPrekeys::operation(bytes, true);
                if (operation != DeferredPrekeyOperation::text && operation != DeferredPrekeyOperation::offer) {
                    throw FormatError(kDeferredFilePartTunnel);
                }
            }
        }
    }
    // 2
    const std::shared_ptr<BitchatTunnelOwner> owner = m_ports.bitchat.owner;
    // Both are needed: the egress does the writing, while the contact check borrowed next is tied
    // to the owner.
    if (!owner || !egress) throw StateError(kPrivateTunnelRetired);
    // 3
    const std::optional<BitchatContactCheck> check = borrowBitchatTunnelContact(owner, peer);
    std::optional<PeerProfile> contact;
    for (PeerProfile& known : m_ports.contacts.contactBook().knownContacts()) {
        if (known.id == peer) contact = std::move(known);
    }
    // A session that exists but is not open is treated as none. The bytes then go into the packet
    // without a Noise layer, under the packet's own sealing.
    std::optional<NoiseSnapshot> noise = noiseOf(m_ports.mesh, peer);
    if (!snapshotOpen(noise)) noise.reset();
    std::optional<ProtocolTime> deadline;
    // Fixing the deadline here makes time spent waiting for the egress count. The comparison is
    // strict: a lifetime of 30 seconds taken at second 100 fails from second 130 on.
    if (meshLifetime) deadline = m_ports.life.now() + *meshLifetime;
    // 4
    auto live = [this, check, current, peer, noise, deadline] {
        if (!check || !(*check)()) return false;
        if (current && !current()) return false;
        // A native route that appears while the send is waiting ends it, so the tunnel does not
        // carry what another path can.
        if (hasNativeTunnelAlternative(peer)) return false;
        if (deadline && !(*deadline > m_ports.life.now())) return false;
        const auto* record = m_ports.mesh.meshPrivacy().meshNoise(peer);
        // The session situation must be the one noted at the start. A sealed send needs the same
        // session, still open; an unsealed one needs that no session has opened meanwhile, so a
        // new session retires it too.
        if (noise) {
            return record != nullptr && record->session == noise->session &&
                   TransportMeshPrivateChannel::sessionOpen(noise->session.get());
        }
        return record == nullptr || !TransportMeshPrivateChannel::sessionOpen(record->session.get());
    };
    // 5, 6
    if (!contact || !live()) throw StateError(kPrivateTunnelRetired);
    // Sealing waits until the egress asks for the packet, so a send refused before that seals
    // nothing. A coroutine lambda reads its captures through the function object, which must
    // therefore outlive the task; the build function below holds a copy for that.
    std::function<QCoro::Task<Bytes>()> inner = [noise, bytes]() -> QCoro::Task<Bytes> {
        if (!noise) co_return bytes;
        auto sealing = noise->session->sealDatagram(bytes, noise->token);
        Bytes sealed = co_await sealing;
        co_return sealed;
    };
    auto writing = writeBitchatTunnelEnvelope(*contact, priority, egress, live, std::move(inner));
    co_await writing;
    TransportMeshPrivacy::Counters& counters = m_ports.mesh.meshPrivacy().counters;
    // Reached only after the write has finished without an error, so failed sends are not counted.
    if (noise) {
        ++counters.meshSealCount;
    } else {
        ++counters.meshSealedPacketCount;
    }
}

QCoro::Task<void> TransportBitchatTunnel::writeBitchatTunnelEnvelope(PeerProfile contact, TransmissionPriority priority,
                                                                     std::shared_ptr<BitchatTunnelEgress> egress,
                                                                     std::function<bool()> live,
                                                                     std::function<QCoro::Task<Bytes>()> inner) {
    if (!egress) throw StateError(kPrivateTunnelRouteRetired);
    // Identity, alias and own profile are taken before the write, so the packet is built from what
    // held at this moment, even if the alias changes while the egress waits. Without a current
    // alias the id is empty.
    const std::shared_ptr<MeshIdentity> identity = m_ports.contacts.identityState().identity();
    const auto alias = m_ports.contacts.discoveryIdentity().keyring().current();
    const std::string aliasId = alias ? alias->id() : std::string();
    const PeerProfile own = m_ports.meshPrivate.profile();
    BitchatTunnelEgress::Build build = [identity, aliasId, own, contact, live, inner](
                                           Bytes sender, Bytes recipient, std::int64_t timestamp,
                                           std::int64_t sequence) -> QCoro::Task<Bytes> {
        auto making = inner();
        const Bytes innerBytes = co_await making;
        // Sealing may have suspended, so the conditions are asked once more before the packet is
        // made.
        if (!live()) throw StateError(kPrivateTunnelSuperseded);
        if (!identity) throw FormatError("Missing private identity");
        const bitchat::BitchatFrame frame = bitchat::BitchatPrivateTunnelPacket::seal(
            sequence, recipient, *identity, innerBytes, contact, own, sender, timestamp, aliasId);
        co_return Bytes(frame.bytes().begin(), frame.bytes().end());
    };
    // The check may be moved now because the build function already holds its own copy.
    auto writing = egress->write(priority, std::move(live), std::move(build));
    co_await writing;
}

// --- receive ------------------------------------------------------------------------

QCoro::Task<bool> TransportBitchatTunnel::receiveBitchatPrivateTunnel(std::shared_ptr<BitchatTunnelOwner> runtime,
                                                                      bitchat::BitchatPrivateTunnelPacket packet,
                                                                      BitchatTunnelContact contact,
                                                                      std::function<bool()> arrival) {
    // 1
    const PeerProfile profile = contact.profile;
    const std::string peer = profile.id;
    // Noted before anything is opened, so that the content is judged by the session at arrival and
    // not by one made while it is being handled.
    const std::optional<NoiseSnapshot> arrived = noiseOf(m_ports.mesh, peer);
    auto same = [this, peer, arrived] { return sameNoise(m_ports.mesh, peer, arrived); };
    const std::weak_ptr<BitchatTunnelOwner> owner = runtime;
    // Covers who may deliver, while same covers the session. An empty contact check or arrival
    // function counts as a failure and not as consent.
    auto live = [this, owner, check = contact.check, arrival] {
        const auto runtimeNow = owner.lock();
        return runtimeNow && ownsBitchatPrivateTunnel(runtimeNow) && check && check() && arrival && arrival();
    };
    // 2
    if (!live()) co_return false;
    // 3
    const auto& egressOf = m_ports.bitchat.privateEgress;
    // Taken at arrival, so a later lost-session reply uses the route lent then. Without an egress
    // the packet is still read, but no reply is possible.
    const std::shared_ptr<BitchatTunnelEgress> egress = egressOf ? egressOf(peer) : nullptr;
    const ProtocolTime replyDeadline = m_ports.life.now() + kTunnelReplyWindow;
    // 4
    const std::shared_ptr<MeshIdentity> identity = m_ports.contacts.identityState().identity();
    if (!identity) co_return false;
    const std::optional<Bytes> inner = packet.open(live, *identity, profile, m_ports.meshPrivate.profile().id);
    if (!inner) co_return false;
    // 5
    if (!live() || !same()) co_return true;
    try {
        std::optional<ParsedFrame> frame;
        if (BinaryCodec::isBinary(*inner)) frame = BinaryCodec::parse(*inner);
        if (frame && frame->type == kTunnelDatagramFrame) {
            // 6
            const std::string session = MeshDeliveryFrame::read(*inner).datagramSession;
            // The token decides. If it names the open session noted at arrival, that session opens
            // the datagram and the payload comes back through receiveStep. A different token of
            // the proper length leads to a lost-session reply, and one of another length is
            // dropped.
            if (snapshotOpen(arrived) && arrived->token == session) {
                // Asked again inside receiveStep, after the session has done its work, which is
                // why it also tests that the session is still open.
                auto sessionCheck = [live, same, arrived] {
                    return live() && same() && TransportMeshPrivateChannel::sessionOpen(arrived->session.get());
                };
                SecureSession::DeliverPacket deliver = [this, profile, sessionCheck](Bytes payload) {
                    return receiveStep(profile, std::move(payload), sessionCheck);
                };
                auto receiving = arrived->session->receiveDatagram(*inner, session, std::move(deliver));
                co_await receiving;
            } else if (egress && session.size() == kMeshNoiseTokenLength) {
                auto replyCheck = [this, live, same, replyDeadline] {
                    return live() && same() && replyDeadline > m_ports.life.now();
                };
                // Started as a task of its own and not awaited, so that a slow write does not hold
                // up the receive path. The captures are copies, because this call may be over
                // before the task runs.
                m_ports.life.lifecycle().tasks().start([this, profile, session, egress, replyCheck] {
                    return replyToLostTunnelSession(profile, session, egress, replyCheck);
                });
            }
        } else if (frame && frame->type == kTunnelApplicationFrame && [&] {
                       // Decodes the map just to choose the branch; an application frame of
                       // another type falls to the last branch, where receiveStep decodes it
                       // again.
                       const ValueMap map = BinaryCodec::decodeMap(frame->payload);
                       const std::string* type = textAt(map, "type");
                       return type != nullptr && *type == NoiseSessionLostNotice::kType;
                   }()) {
            // 7
            const NoiseSessionLostNotice notice = NoiseSessionLostNotice::read(decodeApplicationFrame(*inner));
            // With no session noted at arrival there is nothing for the notice to end.
            if (arrived && same()) {
                auto applying = applyNoiseLoss(peer, notice.session, live);
                co_await applying;
            }
        } else {
            // 8
            auto receiving = receiveStep(profile, *inner, [live, same] { return live() && same(); });
            co_await receiving;
        }
    } catch (const FormatError& error) {
        m_environment.warn(std::string("Tunnel content dropped: ") + error.what());
    } catch (const TypeError& error) {
        m_environment.warn(std::string("Tunnel content dropped: ") + error.what());
    } catch (const AuthenticationError& error) {
        m_environment.warn(std::string("Tunnel content dropped: ") + error.what());
    } catch (const GroupAdmissionCancelled&) {
        m_environment.warn("Tunnel group content no longer admitted");
    } catch (const MessageAdmissionCancelled&) {
        m_environment.warn("Tunnel content no longer admitted");
    }
    // 9
    co_return true;
}

// Takes content out of its tunnel layers and passes on four kinds: group text, deferred text and
// offers, transfer control, and plain messages. The dispatch's typed rows are not consulted, so a
// "moment" or "profile" map arriving this way ends without an error. The check is asked on entry
// and handed on or repeated, because the handlers may suspend.
QCoro::Task<void> TransportBitchatTunnel::receiveStep(PeerProfile profile, Bytes bytes, std::function<bool()> check) {
    // 1
    if (!check()) throw MessageAdmissionCancelled();
    TransportApplicationDispatch& dispatch = m_ports.applicationDispatch;
    // 2
    if (!BinaryCodec::isBinary(bytes)) {
        // The check goes along as the tunnel admission, while the reaction check is left empty.
        auto receiving = dispatch.receiveFeature(std::move(profile), std::move(bytes), {}, check);
        co_await receiving;
        co_return;
    }
    // 3
    if (BinaryCodec::parse(bytes).type != kTunnelApplicationFrame) co_return;
    // 4
    ValueMap map = decodeApplicationFrame(bytes, true);
    const std::string* type = textAt(map, "type");
    if (type != nullptr && *type == "deferred") {
        const DeferredPrekeyOperation operation = DeferredPrekeys::operation(bytes);
        // The same limit as in sendBitchatTunnel, but quiet: the sender gets an exception, whereas
        // a peer's unsuitable frame is just ignored.
        if (operation != DeferredPrekeyOperation::text && operation != DeferredPrekeyOperation::offer) co_return;
        const PrivateFeatureReceiver deferred = dispatch.receivers.find("deferred");
        if (!deferred) {
            m_environment.warn("Tunnel deferred delivery dropped: unavailable");
            co_return;
        }
        PrivateDelivery delivery;
        // Lets the deferred receiver ask whether the delivery is still wanted, as it runs past
        // this point.
        delivery.current = check;
        auto receiving = deferred(std::move(profile), std::move(map), std::move(delivery));
        co_await receiving;
        co_return;
    }
    // 5, 6
    if (!isPrivateTunnelMessage(map)) co_return;
    if (map.find("fastLane") != nullptr) {
        // Over the tunnel a contact may only ask about files it sends to
        // this device or that this device holds for it.
        const std::shared_ptr<DeferredFileInbox> files = m_ports.deferredDelivery.fileInbox();
        // The identity is needed to compute the public id that file ownership is compared with
        // below.
        if (!files || !profile.identity) {
            m_environment.warn("Tunnel transfer control dropped: unavailable");
            co_return;
        }
        const std::string contactPublicId = MeshIdentity::publicId(*profile.identity);
        // Stands between the control channel and the usual handler and refuses by returning
        // nothing. It holds the inbox by shared pointer, so the inbox lives as long as the handler
        // does.
        PrivateTransferControl::Handler handler =
            [this, files, contactPublicId, check](std::string peer, std::string method, ValueMap body,
                                                  std::function<bool()>) -> QCoro::Task<std::optional<ValueMap>> {
            // A capabilities request names no file, so it has no ownership to prove.
            if (method != "capabilities") {
                const std::string* uniqueId = textAt(body, "uniqueId");
                // The limit applies to the length utf16Length returns, not to bytes: an id of 128
                // plain letters passes and one of 129 is refused.
                if (uniqueId == nullptr || uniqueId->empty() || utf16Length(*uniqueId) > 128) co_return std::nullopt;
                auto finding = files->boundSender(*uniqueId);
                const std::optional<std::string> sender = co_await std::move(finding);
                bool owned = false;
                // An inventory request is settled by the bound sender alone, so the outbox is not
                // asked.
                if (method != "fileInventory") {
                    if (const std::shared_ptr<DeferredTextOutbox> outbox = m_ports.deferredDelivery.outbox()) {
                        auto asking = outbox->ownsProtectedFile(*uniqueId, contactPublicId);
                        owned = co_await std::move(asking);
                    }
                }
                // Both lookups may have suspended, so the delivery has to be confirmed again
                // before their answers are used.
                if (!check()) co_return std::nullopt;
                // For fileReady the contact must be the one this device holds the file for. Other
                // methods also accept the contact that sends the file: with a matching sender and
                // owned false, fileInventory is allowed and fileReady is not.
                const bool allowed = method == "fileReady" ? owned : (sender == contactPublicId || owned);
                if (!allowed) co_return std::nullopt;
            }
            // Also covers capabilities, which skipped the block above.
            if (!check()) co_return std::nullopt;
            auto handling = m_ports.transferControl.handle(std::move(peer), std::move(method),
                                                                    std::move(body), check);
            co_return co_await std::move(handling);
        };
        auto receiving = m_ports.transferControl.control().receive(profile.id, std::move(map), check, std::move(handler));
        co_await std::move(receiving);
        co_return;
    }
    const auto& message = dispatch.features.receiveMessage;
    if (!message) {
        m_environment.warn("Tunnel message dropped: unavailable");
        co_return;
    }
    // Asked right before the handover, because the message handler receives no check of its own.
    // The empty last argument means that no stored callback is passed.
    if (!check()) throw MessageAdmissionCancelled();
    auto receiving = message(profile.id, std::move(map), {});
    co_await receiving;
}

// --- lost sessions -------------------------------------------------------------------

Bytes TransportBitchatTunnel::noiseLossNotice(const std::string& session) {
    return NoiseSessionLostNotice{session}.write();
}

QCoro::Task<void> TransportBitchatTunnel::replyToLostTunnelSession(PeerProfile contact, std::string session,
                                                                   std::shared_ptr<BitchatTunnelEgress> egress,
                                                                   std::function<bool()> check) {
    const std::string peer = contact.id;
    // The claim stands last so that it is made only when a notice is really going to be tried.
    if (!check() || hasNativeTunnelAlternative(peer) || !m_ports.mesh.meshPrivacy().noiseRecoveryPolicy().claim(peer, session)) {
        co_return;
    }
    auto live = [this, check, peer] { return check() && !hasNativeTunnelAlternative(peer); };
    // Not sealed to a Noise session, since a missing session is what the notice reports; the
    // packet's own sealing carries it.
    std::function<QCoro::Task<Bytes>()> inner = [session]() -> QCoro::Task<Bytes> {
        co_return noiseLossNotice(session);
    };
    try {
        auto writing =
            writeBitchatTunnelEnvelope(std::move(contact), TransmissionPriority::control, egress, live, inner);
        co_await writing;
        ++m_ports.mesh.meshPrivacy().counters.meshSealedPacketCount;
    } catch (...) {
        // The reply runs as a background task, so a failure is logged here and not passed on.
        m_environment.warn("Lost tunnel session notice not sent: " + describeException(std::current_exception()));
    }
}

QCoro::Task<void> TransportBitchatTunnel::applyNoiseLoss(std::string peer, std::string session,
                                                         std::function<bool()> original) {
    const auto* record = m_ports.mesh.meshPrivacy().meshNoise(peer);
    // A notice applies only to the session now on record: if it names token "A" after "B" has
    // replaced it, nothing is closed.
    if (record == nullptr || record->token != session || (original && !original())) co_return;
    auto closing = m_ports.meshPrivate.closeMeshPrivate(peer, kTunnelPeerLostSession);
    co_await closing;
    // Closing may suspend. When a check was given, a check that fails afterwards or a session made
    // meanwhile stops the resume; without one, the resume follows the close directly.
    if (original && (!original() || m_ports.mesh.meshPrivacy().meshNoise(peer) != nullptr)) co_return;
    if (m_environment.resumeAfterSessionLoss) m_environment.resumeAfterSessionLoss(peer);
}

// --- the public tunnel and publications ------------------------------------------------

QCoro::Task<void> TransportBitchatTunnel::receiveBitchatPublicTunnel(
    std::shared_ptr<BitchatTunnelOwner> runtime, std::string edge,
    std::shared_ptr<BitchatPublicTunnelPacket> packet) {
    // Asks only for the bound owner and an open life; the wider conditions of ordinaryUse are not
    // applied to public frames here.
    if (!runtime || m_ports.bitchat.owner != runtime || m_ports.life.closed()) co_return;
    auto receiving = m_ports.mesh.mesh().receivePublicTunnel(std::move(edge), std::move(packet));
    co_await receiving;
}

bool TransportBitchatTunnel::claimBitchatPublicIngress(const std::string& key, bool content,
                                                       const std::string& source) {
    // Narrower than ordinaryUse: neither discoverability nor a persisted identity is required for
    // a claim.
    if (m_ports.life.closed() || m_environment.contactsRestricted() || !m_environment.mayCommunicate()) return false;
    return m_ports.mesh.mesh().claimExternalPublicIngress(key, content, source);
}

QCoro::Task<void> TransportBitchatTunnel::publishBitchatPublic(std::function<bool()> current,
                                                               std::function<QCoro::Task<void>()> publish) {
    // Given to the router as a function, not as a result, so that it can be evaluated when the
    // publication takes place. An empty current adds no condition.
    auto admitted = [this, current] {
        return !m_ports.life.closed() && m_environment.mayCommunicate() && !m_environment.contactsRestricted() &&
               m_environment.discoverable() && (!current || current());
    };
    auto publishing = m_ports.mesh.mesh().publishExternalPublic(std::move(admitted), std::move(publish));
    co_await publishing;
}

// --- power-dependent answers -----------------------------------------------------------

bool TransportBitchatTunnel::bitchatRelayAllowed() const {
    if (m_ports.life.closed()) return false;
    const std::optional<PowerSchedule>& schedule = m_ports.directLinks.powerSchedule;
    // Without a schedule relaying is allowed. With one, the band or the mode alone can forbid it:
    // a well charged device in powerSaver does not relay.
    if (!schedule) return true;
    const BatteryBand band = schedule->band();
    const RuntimePowerMode mode = schedule->mode();
    return band != BatteryBand::low && band != BatteryBand::critical && mode != RuntimePowerMode::powerSaver &&
           mode != RuntimePowerMode::ultraLowPower;
}

std::chrono::milliseconds TransportBitchatTunnel::bitchatAnnouncementInterval() const {
    const TransportDirectLinks& links = m_ports.directLinks;
    if (links.powerSchedule) return links.powerSchedule->announceInterval();
    // Until a schedule is set, one is resolved on the spot from the foreground state and from
    // whether at least one BLE link is up; it is not stored.
    return PowerSchedule::resolve(links.uiForeground, links.bleLinkCount() > 0).announceInterval();
}

std::int64_t TransportBitchatTunnel::bitchatDiscoveryGeneration() const {
    return m_ports.contacts.discoveryIdentity().keyring().generation();
}

}  // namespace ulvox::transport

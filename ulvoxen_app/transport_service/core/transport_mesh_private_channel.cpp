/*
 * Opens, renews and closes Noise sessions with peers over the mesh, and seals outgoing bytes.
 * prepareMeshSend readies a send: it closes an expired session and waits a limited time for a new
 * one. sealMeshApplication then seals with whatever session is open, or builds a sealed packet
 * from the contact's profile. Openings are kept per peer in m_openings, while records and counters
 * live in the mesh privacy companion and change under other callers too. Consent, blocks and
 * routes are read afresh on each check, so an answer from before a suspension may no longer hold
 * after it.
 */
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/discovery_keyring.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_protocol/private_sealed_packet.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/link/frame_link.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"

namespace ulvox::transport {

namespace {

constexpr const char* kMeshPrefix = "mesh:";
// Must equal the length of kMeshPrefix, because endpoints are cut at it: "mesh:ab12" becomes
// "ab12".
constexpr std::size_t kMeshPrefixSize = 5;
constexpr const char* kOpeningWaitOver = "Mesh Noise opening wait over";

// Characters, not bytes, of a UTF-8 text.
std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (const char byte : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. "é" is C3 A9: C3 masks
        // to C0 and counts, A9 masks to 80 and does not, so the result is 1.
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// Whether two handles name the same session, even after it is gone.
bool sameSession(const std::weak_ptr<SecureSession>& a, const std::shared_ptr<SecureSession>& b) {
    // Ownership order compares control blocks, which a weak handle keeps in being after the
    // session has died. Two empty handles also compare as the same.
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

TransportMeshPrivateChannel::TransportMeshPrivateChannel(Ports ports) : m_ports(std::move(ports)) {}

TransportMeshPrivateChannel::~TransportMeshPrivateChannel() = default;

bool TransportMeshPrivateChannel::sessionOpen(const SecureSession* session) {
    // A session that still reads connected is treated as closed as soon as it has a close reason.
    return session != nullptr && session->state() == SessionState::connected && !session->closeReason().has_value();
}

bool TransportMeshPrivateChannel::consent(const std::string& peer) const {
    return m_ports.contacts.contactBook().hasConversationConsent(peer);
}

bool TransportMeshPrivateChannel::blocked(const std::string& peer) const {
    return m_ports.contacts.contactBook().blocked(peer);
}

void TransportMeshPrivateChannel::warn(const std::string& text) const {
    if (const auto& logging = m_ports.dependencies.logging) logging->logger().warning(text);
}

bool TransportMeshPrivateChannel::meshNoiseOpen(const std::string& peer) const {
    const auto* record = m_ports.mesh.meshPrivacy().meshNoise(peer);
    return record != nullptr && sessionOpen(record->session.get());
}

bool TransportMeshPrivateChannel::meshNoiseReachable(const std::string& peer) const {
    // An open session alone is not enough: consent may have been withdrawn or the route lost since
    // the handshake.
    return meshNoiseOpen(peer) && isSecureReady(peer);
}

std::optional<std::string> TransportMeshPrivateChannel::endpointOf(const std::string& peer) const {
    const auto& connections = m_ports.dependencies.connections;
    const auto service = connections ? connections() : nullptr;
    if (!service) return std::nullopt;
    return service->getEndpointId(peer);
}

// --- preparing and opening ------------------------------------------------------

QCoro::Task<void> TransportMeshPrivateChannel::prepareMeshSend(std::string peer, bool reuseOnly) {
    // Expiry is handled ahead of the reuseOnly exit, so a send that may not open a session does
    // not reuse an expired one either.
    const auto started = m_ports.mesh.meshPrivacy().meshNoiseStarted(peer);
    if (started && m_ports.mesh.meshPrivacy().noisePolicy().expired(*started)) {
        auto closing = closeMeshPrivate(peer, kNoiseSessionExpired);
        co_await closing;
    }
    if (reuseOnly || meshNoiseOpen(peer) || !isSecureReady(peer)) co_return;
    auto& counters = m_ports.mesh.meshPrivacy().counters;
    // Thrown before the count is raised, so a refused send takes no slot.
    if (counters.meshSendsPreparing >= kMaximumPreparingSends) throw StateError(kPrivateSendQueueFull);
    // Holds a slot across the wait. A finished or timed-out opening reaches the decrement at the
    // end, and another failure the one in its handler before the rethrow. A missed decrement would
    // shrink the limit for good.
    ++counters.meshSendsPreparing;
    try {
        auto opening = ensureMeshNoise(peer);
        auto bounded = withTimeout(m_ports.life.timers(), kOpeningWait, opening, kOpeningWaitOver);
        co_await bounded;
    } catch (const TimeoutError&) {
        // The opening goes on by itself; this send is sealed without it.
    } catch (...) {
        --counters.meshSendsPreparing;
        throw;
    }
    --counters.meshSendsPreparing;
}

std::optional<SharedResult<void>> TransportMeshPrivateChannel::pendingOpening(const std::string& peer) const {
    const auto found = m_openings.find(peer);
    if (found == m_openings.end() || !found->second) return std::nullopt;
    return found->second->current();
}

SharedResult<void> TransportMeshPrivateChannel::ensureMeshNoise(const std::string& peer, bool renew) {
    // With renew set, an open session does not end the call; openMeshNoise then waits for a
    // session other than the current one.
    if (!renew && meshNoiseOpen(peer)) return SharedResult<void>::completed();
    auto& flight = m_openings[peer];
    if (!flight) flight = std::make_shared<SingleFlight<void>>();
    // The closure gets a weak handle, since a strong one could make the flight and its own closure
    // keep each other alive.
    std::weak_ptr<SingleFlight<void>> weak = flight;
    return flight->run([this, peer, weak]() -> QCoro::Task<void> {
        // The opening is owned by the service, so it never resumes into a
        // service that is gone.
        auto owned = m_ports.life.lifecycle().tasks().run([this, peer]() -> QCoro::Task<void> {
            auto opening = openMeshNoise(peer);
            co_await opening;
        });
        co_await owned;
        const auto found = m_openings.find(peer);
        // The entry is erased only while it still holds this very flight, so that a newer one
        // stored under the same peer stays.
        if (found != m_openings.end() && !weak.owner_before(found->second) && !found->second.owner_before(weak)) {
            m_openings.erase(found);
        }
    });
}

// A normal return does not promise a session: a missing route, the deadline and most failures all
// end quietly. Callers have to check meshNoiseOpen afterwards.
QCoro::Task<void> TransportMeshPrivateChannel::openMeshNoise(std::string peer) {
    const auto endpoint = endpointOf(peer);
    if (!endpoint || !endpoint->starts_with(kMeshPrefix) || !isSecureReady(peer)) co_return;
    const std::string meshPeer = endpoint->substr(kMeshPrefixSize);
    std::weak_ptr<SecureSession> previous;
    if (const auto* record = m_ports.mesh.meshPrivacy().meshNoise(peer)) previous = record->session;
    // False when there was no record or its session is already gone; then whichever open session
    // appears ends the wait. When true, the old session does not count, even if it is still open.
    const bool hadPrevious = previous.lock() != nullptr;
    try {
        if (pairing.requestMeshPeer) {
            auto requesting = pairing.requestMeshPeer(meshPeer, false);
            co_await requesting;
        }
        // Fixed once, after the pairing request has returned, so repeated changes cannot stretch
        // the wait. If the limit were 8 s and a change came after 3 s, the next wait would get 5
        // s.
        const ProtocolTime deadline = m_ports.life.now() + kOpeningWait;
        while (!m_ports.life.closed() && consent(peer)) {
            const auto* record = m_ports.mesh.meshPrivacy().meshNoise(peer);
            if (record != nullptr && sessionOpen(record->session.get()) &&
                !(hadPrevious && sameSession(previous, record->session))) {
                co_return;
            }
            // With no pairing under way for this mesh peer there is no handshake to wait for, so
            // the wait ends now and not at the deadline. Pairing is asked by the bare mesh id,
            // while the records are keyed by peer.
            if (!pairing.inProgress || !pairing.inProgress(meshPeer)) co_return;
            // The cast drops fractions, so less than one millisecond left counts as zero and ends
            // the wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - m_ports.life.now());
            if (left <= std::chrono::milliseconds::zero()) co_return;
            // Pairing and the records announce every change, so the wait
            // wakes for each one and for nothing else.
            auto change = m_ports.mesh.meshPrivacy().nextMeshNoiseChange();
            try {
                // Nothing suspends between the checks above and taking the change result, so the
                // loop does not yield in between and miss a change.
                auto waiting = withTimeout(m_ports.life.timers(), left, change, kOpeningWaitOver);
                co_await waiting;
            } catch (const TimeoutError&) {
                co_return;
            }
        }
    } catch (const OperationCancelled&) {
        // Cancellation is passed on so that the owning task ends as cancelled; other failures are
        // only logged, which leaves the send free to use a sealed packet.
        throw;
    } catch (...) {
        warn("Mesh Noise session could not be opened: " + describeException(std::current_exception()));
    }
}

// --- sealing --------------------------------------------------------------------

QCoro::Task<Bytes> TransportMeshPrivateChannel::sealMeshApplication(std::string peer, Bytes bytes,
                                                                    std::shared_ptr<const MeshIdentity> alias,
                                                                    std::function<bool()> beaconConsent) {
    std::optional<TransportMeshPrivacy::MeshNoiseSession> record;
    // Copies the record, so its shared pointers keep the session and link alive across the sealing
    // even if takeMeshNoise removes the entry meanwhile.
    if (const auto* found = m_ports.mesh.meshPrivacy().meshNoise(peer)) record = *found;
    // beaconConsent can stand in for missing consent, but it cannot lift a block, which is tested
    // separately below. Both refusals carry the same error.
    if (!consent(peer) && !(beaconConsent && beaconConsent())) throw StateError(kRecipientWithoutConsent);
    if (blocked(peer)) throw StateError(kRecipientWithoutConsent);
    auto& counters = m_ports.mesh.meshPrivacy().counters;
    if (record && sessionOpen(record->session.get())) {
        // The bytes are moved away here, and a failure to seal goes to the caller with no second
        // try as a sealed packet. The counter rises only after success.
        auto sealing = record->session->sealDatagram(std::move(bytes), record->token);
        Bytes sealed = co_await sealing;
        ++counters.meshSealCount;
        co_return sealed;
    }
    for (const PeerProfile& contact : m_ports.contacts.contactBook().knownContacts()) {
        if (contact.id != peer) continue;
        // The alias matters only on this path, as its id goes into the packet; sealing through an
        // open session works without one.
        if (!alias) throw StateError(kUnknownPrivateRecipient);
        Bytes sealed = PrivateSealedPacket::seal(*m_ports.contacts.identityState().identity(), bytes, contact, profile(), alias->id());
        ++counters.meshSealedPacketCount;
        co_return sealed;
    }
    throw StateError(kUnknownPrivateRecipient);
}

// Gives the message id of a chat or text envelope. Type "chat" with a payload whose uniqueId is
// "m1" yields "m1"; another type, a payload that is not a map or an id that is not text yields
// nothing.
std::optional<std::string> TransportMeshPrivateChannel::custodyReference(std::string_view text) {
    const auto envelope = decodeEnvelopeObject(text);
    if (!envelope) return std::nullopt;
    const Value* type = envelope->find("type");
    if (type == nullptr || type->text() == nullptr || (*type->text() != "chat" && *type->text() != "text")) {
        return std::nullopt;
    }
    const Value* payload = envelope->find("payload");
    const ValueMap* body = payload == nullptr ? nullptr : payload->map();
    const Value* id = body == nullptr ? nullptr : body->find("uniqueId");
    if (id == nullptr || id->text() == nullptr) return std::nullopt;
    // The limit counts characters, so an id in a non-Latin script may take more bytes than the
    // limit's number. An empty id is refused too.
    const std::size_t length = characterCount(*id->text());
    if (length < 1 || length > kMaximumCustodyReference) return std::nullopt;
    return *id->text();
}

std::string TransportMeshPrivateChannel::profileId() const {
    const auto& login = m_ports.dependencies.login;
    const auto device = m_ports.contacts.identityState().identity();
    if (!login) return device->id();
    // Contacts know this device by its device identifier, which outlives
    // the identity keys: a device that lost its key store comes back under
    // the same id with new keys, and its contacts see an identity change.
    // Without one, the identity's id stands in.
    std::string deviceId = login->userId.value().toStdString();
    return deviceId.empty() ? device->id() : deviceId;
}

PeerProfile TransportMeshPrivateChannel::profile(bool lanMedia) const {
    const auto& login = m_ports.dependencies.login;
    PeerProfile profile;
    const auto device = m_ports.contacts.identityState().identity();
    profile.identity = device->publicKeys();
    profile.recognition.clear();
    profile.id = profileId();
    // Without a login the profile carries only the public keys and the id.
    if (!login) return profile;
    const BeaconMode* beacon = login->currentBeaconMode();
    // In a beacon mode that does not allow ordinary use, the profile returns early with the
    // beacon's name, or an empty one without a configuration. The username, the social details and
    // the shared gender are thus left out.
    if (beacon != nullptr && !beacon->allowsOrdinary()) {
        const BeaconConfiguration* configuration = beacon->configuration();
        profile.name = configuration == nullptr ? std::string() : configuration->name();
        profile.gender = "unspecified";
        profile.visible = false;
        return profile;
    }
    profile.name = login->username.value().toStdString();
    profile.age = 0;
    profile.ageShared = false;
    // Runs after the age defaults, so it can replace them, and before the gender, visibility and
    // media fields, which are set below whatever it wrote there.
    if (socialProfile) socialProfile(profile);
    profile.gender = "unspecified";
    if (login->shareGender.value()) {
        const QString gender = login->gender.value();
        // A code other than these three leaves "unspecified", the same as when sharing is off.
        if (gender == QStringLiteral("M")) profile.gender = "male";
        if (gender == QStringLiteral("F")) profile.gender = "female";
        if (gender == QStringLiteral("O")) profile.gender = "other";
    }
    const auto& access = m_ports.dependencies.contactAccess;
    // A missing access service counts as restricted, so the profile is then not visible.
    const bool restricted = !access || access->restricted.value();
    profile.visible = !restricted && login->discoverable.value();
    profile.supportsTalkieLive = lanMedia;
    profile.supportsLiveVideo = lanMedia;
    return profile;
}

void TransportMeshPrivateChannel::checkSendPermission(const std::string& peer, const ContactRevision& revision) const {
    // The caller passes the revision it read before its work began. If the contact's revision has
    // since changed, the send is refused even though consent is present now.
    if (m_ports.life.closed() || !consent(peer) || blocked(peer) || m_ports.contacts.contactState().revision(peer) != revision) {
        throw StateError(kConversationRevokedDuringSend);
    }
}

// --- readiness --------------------------------------------------------------------

bool TransportMeshPrivateChannel::isSecureReady(const std::string& peer) const {
    // Consent comes first, so not even an open lane makes a peer ready without it. Blocks are not
    // looked at here; the sealing and queueing checks do that.
    const bool consented = consent(peer);
    if (!consented) return false;
    const auto& paths = m_ports.envelopeSender().paths;
    if (paths.fastLane) {
        const auto lane = paths.fastLane(peer);
        // An open fast lane is enough even when the peer has no endpoint.
        if (lane && lane->open()) return true;
    }
    const auto endpoint = endpointOf(peer);
    if (!endpoint) return false;
    if (sessionOpen(m_ports.directLinks.session(*endpoint))) return true;
    // The last resort is a known mesh route: "mesh:ab12" asks the router for "ab12". Other kinds
    // of endpoint need an open direct session.
    return endpoint->starts_with(kMeshPrefix) && m_ports.mesh.mesh().hasRoute(endpoint->substr(kMeshPrefixSize));
}

bool TransportMeshPrivateChannel::canQueueNativeSealed(const std::string& peer) const {
    // One active link to anyone is enough, as no route to this peer is required. Consent is not
    // checked here, so canQueueSealed tests it first.
    if (m_ports.mesh.mesh().activeLinkIds().empty()) return false;
    const auto current = m_ports.contacts.discoveryIdentity().currentPublicProfile(peer);
    return current && current->identity.has_value();
}

bool TransportMeshPrivateChannel::canQueueSealed(const std::string& peer) const {
    if (!consent(peer) || blocked(peer)) return false;
    if (canQueueNativeSealed(peer)) return true;
    const auto& egress = m_ports.bitchat.privateEgress;
    return egress && egress(peer) != nullptr;
}

bool TransportMeshPrivateChannel::usesMeshDelivery(const std::string& peer) const {
    const auto endpoint = endpointOf(peer);
    // An open direct session wins over the mesh, even when a sealed packet could be queued.
    if (endpoint && sessionOpen(m_ports.directLinks.session(*endpoint))) return false;
    return canQueueSealed(peer);
}

// --- closing ----------------------------------------------------------------------

QCoro::Task<void> TransportMeshPrivateChannel::closeMeshPrivate(std::string peer, std::string reason) {
    // The record is taken out before the first suspension, so lookups stop finding the session
    // while it closes and a second call returns at once. The local copy keeps the session alive
    // for the callbacks below.
    auto record = m_ports.mesh.meshPrivacy().takeMeshNoise(peer);
    if (!record || !record->session) co_return;
    if (closeContactCards) closeContactCards(*record->session);
    if (internetSessionClosed) {
        // This callback is keyed by the peer's known identity, so it is skipped when none is
        // recorded.
        if (const std::string* key = m_ports.contacts.contactState().knownIdentities.value().find(peer)) {
            internetSessionClosed(*key, *record->session);
        }
    }
    // The session closes first, while the link that feeds it still exists; the link follows.
    auto closing = record->session->close(std::move(reason));
    co_await closing;
    if (record->input) {
        auto ending = record->input->close();
        co_await ending;
    }
}

std::string TransportMeshPrivateChannel::publicDiscoveryId() const {
    return m_ports.contacts.discoveryIdentity().keyring().current()->id();
}

}  // namespace ulvox::transport

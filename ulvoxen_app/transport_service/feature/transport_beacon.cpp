/*
 * Gates what a device receives and sends while a finding beacon holds its radio, and builds the
 * sends that belong to that state. The sealing sends share one pattern: capture the beacon,
 * identity, egress and revisions, fold them into a check that reads the ports anew, test it, seal,
 * and hand the check to the router as options.current, so that a change during a suspension can
 * still stop the frame. Refusals throw MessageAdmissionCancelled in the coroutines, while the
 * functions that return an optional answer nullopt.
 */
#include "ulvoxen_app/transport_service/feature/transport_beacon.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/beacon_mesh_frame.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/transport_service/core/transport_radio_ports.h"
#include "ulvoxen_app/transport_service/core/transport_send_routes.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"

namespace ulvox::transport {

namespace {

// An empty check counts as a refusal; calling an empty std::function directly would throw
// std::bad_function_call.
bool beaconHolds(const std::function<bool()>& check) { return check && check(); }

// Empty text is blank too, since all_of holds over an empty range. The character is taken as
// unsigned char because std::isspace is undefined for negative values, which bytes above 127 have
// where char is signed.
bool blankText(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// A check that answers false for good once it answered false or threw.
std::function<bool()> beaconLatch(std::function<bool()> check) {
    // The flag is shared, so copies of the returned function retire together: once one copy reads
    // false, the others answer false without asking again. An empty check ends the same way,
    // because calling it throws inside the try.
    auto retired = std::make_shared<bool>(false);
    return [retired, check = std::move(check)] {
        if (*retired) return false;
        bool answer = false;
        try {
            answer = check();
        } catch (...) {
            answer = false;
        }
        if (!answer) *retired = true;
        return answer;
    };
}

// What the acknowledgement needs after the beacon let go of the radio, kept in one shared record
// so that copies of the deliver function share the single `used` mark. finding is a plain pointer
// that keeps nothing alive, so alive is tested before it is followed.
struct ExitAckState {
    std::weak_ptr<bool> alive;
    const TransportFinding* finding = nullptr;
    std::function<bool()> physical;
    std::shared_ptr<NativeFindingBeacon> beacon;
    std::string recipient;
    Bytes sealed;
    PeerProfile profile;
    std::shared_ptr<const MeshIdentity> identity;
    MeshDirectEgress egress;
    ProtocolTime deadline;
    std::function<ProtocolTime()> now;
    bool used = false;
};

QCoro::Task<void> deliverExitAck(std::shared_ptr<ExitAckState> state) {
    // The radio has to be released by now, the reverse of what sealing required. A call that comes
    // too early throws before `used` is set, so a later call can still deliver, provided physical
    // has not retired.
    if (state->alive.expired() || state->used || !state->physical() || state->beacon->radioCurrent()) {
        throw MessageAdmissionCancelled();
    }
    // Set before the send starts: a second call during the send is refused, and a send that fails
    // does not make the acknowledgement available again.
    state->used = true;
    MeshDirectOptions options;
    const std::string link = state->egress.linkId;
    // Pins the frame to the link its egress was found on: the filter answers true for that id and
    // false for any other, never nullopt.
    options.linkFilter = [link](const std::string& id) -> std::optional<bool> { return id == link; };
    options.current = state->physical;
    options.priority = TransmissionPriority::control;
    options.limitedMode = true;
    options.receiptPath = state->egress;
    // Reads the clock at each call, so time spent waiting comes off. A deadline 12 s ahead gives
    // 12,000,000 microseconds; one already passed gives a negative value.
    options.remainingLifetime = [state] {
        return std::chrono::duration_cast<std::chrono::microseconds>(state->deadline - state->now());
    };
    auto sending = state->finding->sendRoutes().sendMeshDirect(state->recipient, state->sealed,
                                                               TransportBeacon::kDirectLifetime, state->profile,
                                                               state->identity, std::move(options));
    co_await sending;
}

}  // namespace

// Shared by acceptsIngress and send, so that copies of a path work on one peer, egress and
// identity. current must not capture this record: the record owns that function, and a strong
// capture would form a cycle that is never freed. beaconCaptured keeps whether a beacon was held
// when the path was built.
struct TransportBeacon::PathState {
    const TransportFinding* finding = nullptr;
    std::function<bool()> current;
    PeerProfile profile;
    MeshDirectEgress egress;
    std::string peerId;
    std::shared_ptr<const MeshIdentity> identity;
    bool beaconCaptured = false;
};

TransportBeacon::TransportBeacon(TransportFinding& finding, Ports ports)
    : m_finding(finding), m_ports(std::move(ports)) {
    // Without a registry nothing is installed, and m_receiving keeps its default value.
    if (m_ports.receivers == nullptr) return;
    BeaconReceiver receiver;
    receiver.current = [this] { return beaconRadioCurrent(); };
    receiver.receive = [this](MeshPeer peer, Bytes bytes) { return receiveBeaconMesh(std::move(peer), std::move(bytes)); };
    m_receiving = m_ports.receivers->add(kBeaconReceiver, std::move(receiver));
}

TransportBeacon::~TransportBeacon() { *m_alive = false; }

// --- the beacon radio --------------------------------------------------------------

bool TransportBeacon::beaconRadioCurrent() const {
    const std::shared_ptr<NativeFindingBeacon> beacon = m_ports.beacon();
    // A held beacon is not enough: its radio must be current and no transition close may be
    // running. The ports are read anew on each call, so a caller that suspends has to ask again.
    if (!beacon || !beacon->radioCurrent() || m_ports.transitionPending()) return false;
    const BeaconMode* mode = m_ports.beaconMode();
    if (mode == nullptr || mode->configuration() == nullptr || !m_ports.ownerEligible()) return false;
    return !m_ports.shuttingDown() && !m_ports.closed();
}

bool TransportBeacon::beaconFencesOrdinary() const {
    const BeaconMode* mode = m_ports.beaconMode();
    return mode != nullptr && !mode->allowsOrdinary();
}

bool TransportBeacon::hasBeaconConsent(const std::string& contactId) const {
    // Consent includes the radio, so it lapses the moment the beacon lets the radio go, even for a
    // contact that stays permitted. The delivery of an exit acknowledgement therefore cannot rest
    // on it.
    return beaconRadioCurrent() && m_ports.contactPermitted(contactId) && m_ports.allowsRecognition(contactId);
}

// --- the receive path --------------------------------------------------------------

QCoro::Task<void> TransportBeacon::receiveBeaconMesh(MeshPeer peer, Bytes bytes) {
    // 1
    const std::shared_ptr<NativeFindingBeacon> beacon = m_ports.beacon();
    // The beacon captured above is compared again later, so that a beacon replaced during the
    // reception does not answer for the one that took the frame.
    if (!beacon || !beaconRadioCurrent()) throw MessageAdmissionCancelled();
    // 2, 5
    const std::optional<BeaconMeshFrame> frame = BeaconMeshFrame::read(bytes);
    if (!frame) throw MessageAdmissionCancelled();
    const std::weak_ptr<bool> alive = m_alive;
    // 3
    if (frame->kind == BeaconMeshFrame::Kind::noiseDatagram) {
        // A Noise datagram is not opened here; its sender is told which session is lost, by the
        // session named in the frame.
        const std::optional<PeerProfile> sender = m_ports.recognizedProfile(peer);
        // claimRecovery stands last because of the short circuit: an unrecognized or disallowed
        // sender never reaches it. A refused claim ends the reception without a notice.
        if (!sender || !m_finding.contactAllowed(sender->id) || !m_ports.claimRecovery(sender->id, frame->session)) {
            throw MessageAdmissionCancelled();
        }
        const std::string contact = sender->id;
        const Check authorized = [this, alive, beacon, contact] {
            return !alive.expired() && m_ports.beacon() == beacon && m_finding.contactAllowed(contact) &&
                   hasBeaconConsent(contact);
        };
        Bytes notice = NoiseSessionLostNotice{frame->session}.write();
        // authorized is passed twice, as the check for the send and as the beacon consent. In
        // TransportFeatureModel::sendTransientApplication a consent that is present replaces the
        // ordinary contact rule and switches the send to limited mode.
        auto sending =
            m_finding.sendRoutes().sendTransientApplication(contact, std::move(notice), authorized, authorized);
        co_await sending;
        co_return;
    }
    // 4
    const Lookup lookup = [this](const std::string& id) -> std::optional<PeerProfile> {
        // Consent is asked before the contacts are searched, so a known contact without it looks
        // the same to openSealed as an unknown id.
        if (!hasBeaconConsent(id)) return std::nullopt;
        for (const PeerProfile& contact : m_ports.knownContacts()) {
            if (contact.id == id) return contact;
        }
        return std::nullopt;
    };
    auto [payload, sender] = m_ports.openSealed(bytes, peer.id(), lookup);
    // Beacon and consent are asked again, now for the sender that openSealed returned, before its
    // payload is read as a finding control.
    if (m_ports.beacon() != beacon || !hasBeaconConsent(sender.id)) throw MessageAdmissionCancelled();
    const std::optional<FindingControl> control = BeaconMeshFrame::readFinding(payload);
    if (!control) throw MessageAdmissionCancelled();
    auto receiving = m_finding.receiveFindingApplication(sender.id, Value(control->toJson()), peer.directIngress);
    co_await receiving;
}

// --- the recovery path -------------------------------------------------------------

std::optional<MeshDirectEgress> TransportBeacon::findingBeaconEgress(
    const PeerProfile& profile, const std::optional<MeshDirectIngress>& ingress) const {
    // directLinkIds is a set, so links are tried in id order and the first that gives a Bluetooth
    // egress wins. With an ingress, links other than the one it came over are skipped: a reply
    // goes back the same way or not at all.
    for (const std::string& linkId : m_ports.directLinkIds(profile.id)) {
        if (ingress && linkId != ingress->linkId) continue;
        if (!m_ports.bluetoothRunning() || !m_finding.ports().ownsPhysicalLink(linkId)) continue;
        std::optional<MeshDirectEgress> egress = m_ports.directEgress(profile.id, linkId);
        if (egress && egress->medium == MeshLinkMedium::bluetooth) return egress;
    }
    return std::nullopt;
}

std::optional<FindingBeaconPath> TransportBeacon::findingBeaconPath(const FindingContactPort& port,
                                                                    const std::optional<FindingContactPort>& incoming) {
    // 1
    if (!beaconHolds(port.allowed) || !m_ports.authorizedContact(port.peerId)) return std::nullopt;
    // 2
    if (incoming && (!incoming->ingress || !m_finding.opensOwnIngress(*incoming) || !beaconHolds(incoming->allowed) ||
                     incoming->peerId != port.peerId || incoming->fingerprint != port.fingerprint)) {
        // An incoming port has to carry its own ingress and name the same peer and fingerprint as
        // the outgoing one. Otherwise a control received from one contact could open a path to
        // another.
        return std::nullopt;
    }
    // 3
    const TransportFinding::Ports& finding = m_finding.ports();
    const std::optional<PeerProfile> profile = finding.publicProfile(port.peerId);
    if (!profile) return std::nullopt;
    const std::optional<MeshDirectEgress> egress =
        findingBeaconEgress(*profile, incoming ? incoming->ingress : std::nullopt);
    if (!egress) return std::nullopt;
    // 4
    const std::shared_ptr<const MeshIdentity> identity = finding.meshIdentity();
    const std::shared_ptr<NativeFindingBeacon> beacon = m_ports.beacon();
    // 5
    const std::weak_ptr<bool> alive = m_alive;
    const Check outgoing = port.allowed;
    const Check incomingAllowed = incoming ? incoming->allowed : Check();
    const std::string peerId = port.peerId;
    // The ports' checks answer only while their ports are held: the path
    // holds them, for it outlives the reception it was found in.
    const std::pair<std::shared_ptr<const void>, std::shared_ptr<const void>> held{
        port.handle, incoming ? incoming->handle : nullptr};
    auto state = std::make_shared<PathState>();
    state->finding = &m_finding;
    // Captures values, not the record that stores it. A path built without a beacon captures null
    // here and goes stale as soon as one is held. An empty incomingAllowed can only mean that
    // there was no incoming port, since an incoming port with an empty check was refused above.
    state->current = [this, alive, outgoing, incomingAllowed, held, beacon, peerId, identity, egress = *egress] {
        if (alive.expired() || !beaconHolds(outgoing)) return false;
        if (incomingAllowed && !incomingAllowed()) return false;
        const TransportFinding::Ports& ports = m_finding.ports();
        return m_ports.beacon() == beacon && m_ports.authorizedContact(peerId) && ports.meshIdentity() == identity &&
               m_ports.ownsEgress(egress) && ports.hasBluetooth() && ports.ownsPhysicalLink(egress.linkId);
    };
    // Can run before the record is filled, because current reads its own captures. It turns down a
    // path whose identity is no longer the present one or whose egress the router does not own.
    if (!state->current()) return std::nullopt;
    state->profile = *profile;
    state->egress = *egress;
    state->peerId = peerId;
    state->identity = identity;
    state->beaconCaptured = beacon != nullptr;
    // 6
    FindingBeaconPath path;
    path.current = state->current;
    const std::string expectedFingerprint = port.fingerprint;
    path.acceptsIngress = [this, alive, state, expectedFingerprint](const FindingContactPort& other) {
        if (alive.expired()) return false;
        // The ingress is read twice, as m_finding sees it and as the port states it, and the two
        // must agree before the link is compared. A control from the right peer over link B is
        // refused when the path uses link A.
        const std::optional<MeshDirectIngress> entry = m_finding.portIngress(other);
        if (!entry || !state->current()) return false;
        if (other.peerId != state->peerId || other.fingerprint != expectedFingerprint) return false;
        if (!other.ingress || !TransportFinding::sameIngress(*entry, *other.ingress)) return false;
        if (entry->peer != state->profile.id || entry->linkId != state->egress.linkId ||
            entry->medium != MeshLinkMedium::bluetooth) {
            return false;
        }
        return m_finding.ports().ownsIngress(*entry) && beaconHolds(other.allowed);
    };
    // Captures the record and not `this`, and sendOnPath is static. A send started after the
    // TransportBeacon is gone is therefore refused at its first check, where path->current() finds
    // alive expired.
    path.send = [state](FindingControl control, Check current) {
        return sendOnPath(state, std::move(control), std::move(current));
    };
    return path;
}

QCoro::Task<void> TransportBeacon::sendOnPath(std::shared_ptr<PathState> path, FindingControl control,
                                              Check current) {
    // 1
    const FindingMethod method = control.method();
    // beaconExitAck is not among these steps: it goes through prepareFindingBeaconExitAck, which
    // seals before the radio is released and delivers afterwards.
    const bool exitStep = method == FindingMethod::beaconExitRequest ||
                          method == FindingMethod::beaconExitChallenge || method == FindingMethod::beaconExitConfirm;
    if (!exitStep || !path->current() || !beaconHolds(current)) throw MessageAdmissionCancelled();
    // 2
    const Check both = [path, current] { return path->current() && beaconHolds(current); };
    // The consent given to the seal can hold only on a path built with a beacon; on any other it
    // answers false. The path's check and the caller's still guard the send in both cases, through
    // options.current.
    const Check consent = path->beaconCaptured ? both : Check([] { return false; });
    auto sealing = path->finding->ports().seal(path->peerId, TransportFinding::findingControlFrame(control),
                                               path->identity, consent);
    Bytes sealed = co_await sealing;
    // 3
    MeshDirectOptions options;
    const std::string link = path->egress.linkId;
    options.linkFilter = [link](const std::string& id) -> std::optional<bool> { return id == link; };
    options.current = both;
    options.priority = TransmissionPriority::control;
    // Follows the state in which the path was built: limited mode if a beacon was held then,
    // ordinary mode if not.
    options.limitedMode = path->beaconCaptured;
    auto sending = path->finding->sendRoutes().sendMeshDirect(path->profile.id, std::move(sealed), kDirectLifetime,
                                                              path->profile, path->identity, std::move(options));
    co_await sending;
}

// Splits the acknowledgement in two because its halves need opposite states: sealing needs the
// beacon radio current, delivery needs it released. The captures are made before the suspension at
// the seal, and ExitAckState carries them on to the delivery.
QCoro::Task<FindingBeaconExitAck> TransportBeacon::prepareFindingBeaconExitAck(FindingContactPort port,
                                                                               FindingControl control, Check check,
                                                                               ProtocolTime deadline) {
    const TransportFinding::Ports& finding = m_finding.ports();
    // 1
    const std::optional<MeshDirectIngress> ingress = port.ingress;
    const std::optional<PeerProfile> profile = finding.publicProfile(port.peerId);
    const std::shared_ptr<NativeFindingBeacon> beacon = m_ports.beacon();
    const std::shared_ptr<const MeshIdentity> identity = finding.meshIdentity();
    const FindingAccessRevision revision = m_finding.findingAccessRevision(port.peerId);
    std::optional<MeshDirectEgress> egress;
    if (ingress && profile) egress = findingBeaconEgress(*profile, ingress);
    // 2
    if (control.method() != FindingMethod::beaconExitAck || !beacon || !egress || !profile || !ingress ||
        !m_finding.opensOwnIngress(port)) {
        throw MessageAdmissionCancelled();
    }
    // 3
    const std::weak_ptr<bool> alive = m_alive;
    // Leaves out the radio and the port's allowed check, which belong to sealable. With the radio
    // inside this latch, the very release that delivery waits for could retire the acknowledgement
    // for good. Once a call has seen a changed revision or fingerprint, the answer stays false
    // even if the old value comes back.
    const Check physical = beaconLatch([this, alive, beacon, identity, check, revision, peerId = port.peerId,
                                  fingerprint = port.fingerprint, ingress = *ingress, egress = *egress] {
        if (alive.expired() || m_ports.shuttingDown() || m_ports.closed() || m_ports.beacon() != beacon) return false;
        const TransportFinding::Ports& ports = m_finding.ports();
        if (ports.meshIdentity() != identity || !beaconHolds(check)) return false;
        if (!(m_finding.findingAccessRevision(peerId) == revision)) return false;
        if (m_finding.findingStandingFingerprint(peerId) != fingerprint) return false;
        return ports.ownsIngress(ingress) && m_ports.ownsEgress(egress) && ports.ownsPhysicalLink(egress.linkId);
    });
    const Check allowed = port.allowed;
    const Check sealable = [this, alive, physical, allowed] {
        // physical comes first, so the object is not touched once it is gone or the latch has
        // retired.
        return physical() && beaconHolds(allowed) && !alive.expired() && beaconRadioCurrent();
    };
    // 4
    if (!sealable()) throw MessageAdmissionCancelled();
    // 5
    auto sealing = finding.seal(port.peerId, TransportFinding::findingControlFrame(control), identity, sealable);
    Bytes sealed = co_await sealing;
    // 6
    if (alive.expired() || !sealable()) throw MessageAdmissionCancelled();
    // 7
    auto state = std::make_shared<ExitAckState>();
    state->alive = alive;
    state->finding = &m_finding;
    state->physical = physical;
    state->beacon = beacon;
    state->recipient = profile->id;
    state->sealed = std::move(sealed);
    state->profile = *profile;
    state->identity = identity;
    state->egress = *egress;
    state->deadline = deadline;
    state->now = m_ports.now;
    FindingBeaconExitAck ack;
    ack.current = physical;
    // The coroutine takes its own reference to the shared record, so a delivery under way does not
    // depend on the FindingBeaconExitAck it was started from.
    ack.deliver = [state] { return deliverExitAck(state); };
    co_return ack;
}

// --- the beacon's SOS --------------------------------------------------------------

bool TransportBeacon::beaconSosMessage(const Message& message, const std::string& localDeviceId) {
    if (!message.sent || message.fromDeviceId != localDeviceId || message.messageType != MessageType::text) {
        return false;
    }
    if (!message.message || blankText(*message.message)) return false;
    if (message.arrival || message.express || message.replyTo) return false;
    // Exactly one of the two must be present. An SOS that also has an update compares true with
    // true and is refused; a message with neither compares false with false and is refused as
    // well.
    if (message.sos == message.sosUpdate.has_value()) return false;
    if (message.sosUpdate) {
        // An info update has to carry a location and an update of another status must not. A first
        // SOS passes here with or without one.
        const bool info = message.sosUpdate->status == AuthorUpdateStatus::info;
        if (info != message.location.has_value()) return false;
    }
    return true;
}

QCoro::Task<void> TransportBeacon::sendBeaconSos(Message message, SharedResult<void> cancelled, Check current,
                                                 ProtocolTime expiresAt, std::string fingerprint) {
    const TransportFinding::Ports& finding = m_finding.ports();
    // 1
    const std::shared_ptr<NativeFindingBeacon> beacon = m_ports.beacon();
    const std::shared_ptr<const MeshIdentity> identity = finding.meshIdentity();
    const std::string addressee = message.toDeviceId;
    const FindingAccessRevision revision = m_finding.findingAccessRevision(addressee);
    const std::optional<PeerProfile> profile = finding.publicProfile(addressee);
    // 2
    const std::weak_ptr<bool> alive = m_alive;
    const Check authorized = [this, alive, beacon, identity, addressee, revision, expiresAt, current, fingerprint] {
        if (alive.expired() || !beacon || m_ports.beacon() != beacon) return false;
        const TransportFinding::Ports& ports = m_finding.ports();
        if (ports.meshIdentity() != identity || !hasBeaconConsent(addressee)) return false;
        // Both the verified and the identity fingerprint must equal the one the caller gave, so a
        // contact whose identity changed since then gets no SOS under the old approval.
        if (ports.verifiedFingerprint(addressee) != fingerprint || ports.identityFingerprint(addressee) != fingerprint) {
            return false;
        }
        // The comparison is strict: at expiresAt itself the SOS has expired already, since 100 >
        // 100 is false.
        return m_finding.findingAccessRevision(addressee) == revision && expiresAt > m_ports.now() && beaconHolds(current);
    };
    // 3, 4
    if (!profile || !authorized() || !beaconSosMessage(message, m_ports.localDeviceId())) {
        throw MessageAdmissionCancelled();
    }
    // 5
    MessageEnvelope envelope;
    envelope.type = MessageType::chat;
    const Value json = message.toJson();
    // payload points into json, so json has to stay in scope until the copy is made. If toJson
    // gives something other than a map, the envelope keeps its default payload.
    if (const ValueMap* payload = json.map()) envelope.payload = *payload;
    Bytes frame = m_ports.encodeApplication(envelope.toJson());
    auto sealing = finding.seal(addressee, std::move(frame), identity, authorized);
    Bytes sealed = co_await sealing;
    // 6
    if (alive.expired() || !authorized()) throw MessageAdmissionCancelled();
    // authorized was asked again after the seal, because meanwhile the SOS can have expired, the
    // beacon been replaced or the contact's access changed. The router gets the same check, next
    // to the separate cancelled result.
    MeshSendOptions options;
    options.expiresAt = expiresAt;
    options.waitForReceipt = true;
    options.waitForAllLinks = false;
    options.recipientProfile = *profile;
    options.current = authorized;
    options.cancelled = cancelled;
    options.priority = TransmissionPriority::control;
    options.limitedMode = true;
    auto sending = m_finding.sendRoutes().sendMesh(profile->id, std::move(sealed), identity, std::move(options));
    co_await sending;
}

// --- the Bitchat SOS copy ------------------------------------------------------------

std::optional<BitchatSosCopyLease> TransportBeacon::borrowBitchatSosCopy(const std::shared_ptr<const void>& runtime,
                                                                         const AreaPost& post) {
    // 1
    const std::string alias = post.author.id;
    const std::string authorId = m_ports.areaAuthorId(alias);
    const std::string localDevice = m_ports.localDeviceId();
    const std::string postId = post.id;
    // For an update this is the post it refers to, so hiding that post also ends the copy of its
    // update. For a first post both ids are equal and the second hidden test repeats the first.
    const std::string updated = post.update ? post.update->reference : post.id;
    // 2
    const std::weak_ptr<bool> alive = m_alive;
    // Held weakly, so that a lease does not keep the runtime alive. A null runtime fails at lock()
    // and yields no lease.
    const std::weak_ptr<const void> weakRuntime = runtime;
    const Check allowed = [this, alive, weakRuntime, alias, authorId, localDevice, postId, updated] {
        if (alive.expired()) return false;
        const std::shared_ptr<const void> held = weakRuntime.lock();
        if (!held || m_ports.bitchatRuntime() != held || m_ports.closed() || m_ports.shuttingDown()) return false;
        if (m_ports.localDeviceId() != localDevice || !m_ports.canCommunicate() || m_ports.contactsRestricted() ||
            !m_ports.discoverable()) {
            return false;
        }
        // The alias must still lead to the same author id, and both ids are tested, so a block or
        // mute under either one ends the copy.
        if (m_ports.areaAuthorId(alias) != authorId || m_ports.blocked(alias) || m_ports.blocked(authorId)) return false;
        if (m_ports.hidden(postId) || m_ports.hidden(updated)) return false;
        return !m_ports.muted(alias) && !m_ports.muted(authorId);
    };
    // 3
    if (!allowed()) return std::nullopt;
    // 4
    const Check current = beaconLatch(allowed);
    // The observer reads the latch on each policy change, so a change undone before the next read
    // still counts: if the author is muted and unmuted again, the lease stays ended. Conditions
    // outside the observed policies, such as discoverability, are noticed when current is called.
    auto stop = std::make_shared<std::function<void()>>();
    *stop = m_ports.observePolicies([current] { (void)current(); });
    auto released = std::make_shared<bool>(false);
    BitchatSosCopyLease lease;
    lease.current = [current, released] { return !*released && current(); };
    lease.release = [stop, released] {
        // A second release returns here, as does one made from within the removal, because the
        // mark is set before the removal runs. Clearing the function afterwards also drops what it
        // captured.
        if (*released) return;
        *released = true;
        if (*stop) (*stop)();
        *stop = nullptr;
    };
    return lease;
}

}  // namespace ulvox::transport

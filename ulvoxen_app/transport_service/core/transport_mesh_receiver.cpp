/*
 * Runs a mesh payload through an ordered chain of gates and hands what passes to a receiver
 * registered elsewhere. The outer frame type decides first; signed sealed packets and session
 * datagrams then meet in receivePrivateMesh, which checks consent once more and splits on the
 * inner format, and dispatchPrivateMap chooses by the fields of the decoded map. The
 * PrivateDelivery filled on the way carries the session, link and lifetime that later steps test.
 * A refusal is an exception that travels back through the awaits, while a missing hook ends a
 * delivery quietly or with a warning. Contacts and sessions can change during an await, so they
 * are looked up again afterwards.
 */
#include "ulvoxen_app/transport_service/core/transport_mesh_receiver.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/discovery_keyring.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_protocol/private_sealed_packet.h"
#include "ulvox_transport/area/area_voice_control.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"

namespace ulvox::transport {

namespace {

// Two conditions, because the lifetime pointer may be null and an existing lifetime may no longer
// give a sample.
bool hasSample(const PrivateDelivery& delivery) { return delivery.lifetime && delivery.lifetime->sample().has_value(); }

// Moves the router's value into one shared constant object, so that the delivery, the session
// frame and later callbacks can hold the same lifetime after this call has ended. Null when the
// router has none for the peer.
std::shared_ptr<const MeshReceivedLifetime> receivedLifetime(MeshRouter& router, const MeshPeer& peer) {
    auto lifetime = router.receivedLifetime(peer);
    if (!lifetime) return nullptr;
    return std::make_shared<const MeshReceivedLifetime>(std::move(*lifetime));
}

}  // namespace

TransportMeshReceiver::TransportMeshReceiver(Ports ports) : m_ports(ports) {}

TransportMeshReceiver::~TransportMeshReceiver() = default;

void TransportMeshReceiver::warn(const std::string& text) const {
    if (const auto& logging = m_ports.dependencies.logging) logging->logger().warning(text);
}

// Compares the object, not just the contact: a session that was replaced by a newer one fails even
// if it is still open itself. The order of the tests matters, since the pointer is dereferenced in
// sessionOpen only after it has matched the session the record owns.
bool TransportMeshReceiver::stillMeshSession(const std::string& peer, const SecureSession* session) const {
    const auto* record = m_ports.mesh.meshPrivacy().meshNoise(peer);
    return session != nullptr && record != nullptr && record->session.get() == session &&
           TransportMeshPrivateChannel::sessionOpen(session);
}

// --- the data callback -------------------------------------------------------------

QCoro::Task<void> TransportMeshReceiver::onMeshData(MeshPeer peer, Bytes bytes) {
    // 1
    const BeaconReceiver beacon = m_ports.applicationDispatch.beacons.find(kBeaconReceiver);
    // Beacon mode is asked before the login check and before the frame is read. While it is
    // current the payload ends here even when no receive hook is set, so nothing reaches the
    // contact paths below.
    if (beacon.current && beacon.current()) {
        if (beacon.receive) {
            auto receiving = beacon.receive(std::move(peer), std::move(bytes));
            co_await receiving;
        }
        co_return;
    }
    // 2
    const auto& login = m_ports.dependencies.login;
    // A closed service, a disposed lifecycle, an absent login and a login that may not communicate
    // all give the same error, before a byte of the frame is read.
    if (m_ports.life.closed() || m_ports.life.lifecycle().disposed || !login || !login->canCommunicate()) {
        throw StateError(kEligibilityRequired);
    }
    // 3
    const MeshDeliveryFrame frame = MeshDeliveryFrame::read(bytes);
    // 4
    if (frame.isGatheringExchange()) {
        // Settled before the sender is looked up, so no contact is needed. Without a registered
        // receiver the frame is dropped with no error.
        const MeshExchangeReceiver exchange = m_ports.applicationDispatch.exchanges.find(kGatheringExchange);
        if (exchange) exchange(std::move(peer), frame.exchange);
        co_return;
    }
    // 5
    if (frame.type == static_cast<int>(BinaryFrameType::applicationFrame)) {
        // False means that nobody recognised the frame as public. It then goes on to the contact
        // gate, where no branch takes an application frame and the consent refusal ends it unless
        // it counts as a pairing exchange.
        auto publicFrame = receivePublicApplication(peer, bytes);
        if (co_await publicFrame) co_return;
    }
    const std::string meshId = peer.id();
    // 6
    if (frame.type == static_cast<int>(BinaryFrameType::sessionDatagram)) {
        // Waiting comes before the sender lookup, so that a contact, key or session record written
        // by pairing in the meantime is seen by the checks that follow.
        auto holding = holdForPairing(peer, frame);
        co_await holding;
    }
    // 7
    const TransportMeshPairing& pairing = m_ports.meshPrivate.pairing;
    // The authenticated identity for this mesh id wins over recognition by profile. If neither
    // knows the peer, the profile's own id stands in, which lets the blocked and suppressed checks
    // work for strangers too.
    std::optional<PeerProfile> sender = m_ports.contacts.discoveryIdentity().authenticated(meshId);
    if (!sender) sender = m_ports.contacts.contactBook().recognized(peer.profile);
    const std::string senderId = sender ? sender->id : peer.profile.id;
    // Either hook is enough, and a hook that is not set counts as no.
    const bool sociable =
        (pairing.sociableAttached && pairing.sociableAttached()) || (pairing.sociable && pairing.sociable(meshId));
    // Only a pairing exchange during a sociable state skips this block. A pairing exchange outside
    // that state still gets the blocked check, then passes the final throw and continues to the
    // pairing queue.
    if (!frame.isPairingExchange() || !sociable) {
        const ContactBook& book = m_ports.contacts.contactBook();
        if (book.blocked(senderId)) throw StateError(kSenderBlocked);
        if (frame.type == static_cast<int>(BinaryFrameType::signedSealed)) {
            // Consent, the block list and the known contacts must all agree before a profile is
            // given out; otherwise the id counts as unknown to the packet.
            const auto lookup = [&book](const std::string& id) -> std::optional<PeerProfile> {
                if (!book.hasConversationConsent(id) || book.blocked(id)) return std::nullopt;
                for (const PeerProfile& contact : book.knownContacts()) {
                    if (contact.id == id) return contact;
                }
                return std::nullopt;
            };
            // The contact used from here on is the one returned by opening the packet, not the
            // senderId worked out above. This device's profile id and the peer's mesh id are
            // passed in as well, as part of what the packet is opened against.
            auto [payload, contact] = PrivateSealedPacket::open(lookup, *m_ports.contacts.identityState().identity(), bytes,
                                                                m_ports.meshPrivate.profile().id, meshId);
            // socialSession stays null here. dispatchPrivateMap relies on that to tell a sealed
            // packet from a session datagram.
            PrivateDelivery delivery;
            delivery.directIngress = peer.directIngress;
            delivery.lifetime = receivedLifetime(m_ports.mesh.mesh(), peer);
            auto receiving = receivePrivateMesh(std::move(contact), std::move(payload), std::move(delivery));
            co_await receiving;
            co_return;
        }
        if (frame.type == static_cast<int>(BinaryFrameType::sessionDatagram) && sender &&
            book.hasConversationConsent(sender->id) && sender->identity) {
            const std::string* key = m_ports.contacts.contactState().knownIdentities.value().find(sender->id);
            // The identity the sender shows now must give the same public id as the key stored for
            // the contact. With a stored key K1 and a profile that yields K2, the datagram is not
            // opened and falls to the consent refusal below.
            if (key != nullptr && *key == MeshIdentity::publicId(*sender->identity)) {
                auto receiving = receiveDatagram(peer, *sender, std::move(bytes), frame.datagramSession);
                co_await receiving;
                co_return;
            }
        }
        // Whatever found no branch above ends here, including frame types this method does not
        // know; only pairing exchanges continue.
        if (!frame.isPairingExchange()) throw StateError(kSenderWithoutConsent);
    }
    // Reached by pairing exchanges only. A suppressed peer gets no error, just no pairing.
    if (m_ports.contacts.contactState().suppressedPeers.contains(senderId)) co_return;
    // 8
    if (!pairing.enqueuePairing) {
        warn("Pairing exchange dropped: pairing unavailable");
        co_return;
    }
    // Read into a local first: the next call moves peer away, and the evaluation order of function
    // arguments is not fixed.
    auto lifetime = receivedLifetime(m_ports.mesh.mesh(), peer);
    auto enqueuing = pairing.enqueuePairing(std::move(peer), frame.exchange, std::move(lifetime));
    co_await enqueuing;
}

// True means the frame is used up, even if it was dropped because a hook is missing or the author
// is blocked. False sends the caller on to the private path.
QCoro::Task<bool> TransportMeshReceiver::receivePublicApplication(const MeshPeer& peer, const Bytes& bytes) {
    // 5.1
    if (auto control = AreaVoiceControl::decode(bytes)) {
        const AreaVoiceReceiver voice = m_ports.applicationDispatch.areaVoice.find(kAreaVoiceReceiver);
        // The hook may map the mesh id to another author id, and the block list is asked about
        // that one. Without the hook the mesh id itself is the author.
        const std::string author = voice.authorId ? voice.authorId(peer.id()) : peer.id();
        const auto link = voice.ingress ? voice.ingress(peer) : std::nullopt;
        // The control is delivered only while voice is being taken, from an author who is not
        // blocked and over a link the ingress hook accepts. In other cases it is dropped but still
        // counts as handled, so it is not tried as another kind of frame.
        if (voice.taking && voice.taking() && !m_ports.contacts.contactBook().blocked(author) && link &&
            voice.receive) {
            auto receiving = voice.receive(*link, std::move(*control));
            co_await receiving;
        }
        co_return true;
    }
    // 5.2, 5.3
    for (const char* key : {kPublicProfilePhoto, kPublicSocialProfile}) {
        // The photo decoder is tried before the social profile. The first decoder that yields a
        // value owns the frame, whether or not its receive hook is set.
        const PublicControlReceiver receiver = m_ports.applicationDispatch.publicControls.find(key);
        if (!receiver.decode) continue;
        auto control = receiver.decode(bytes);
        if (!control) continue;
        if (receiver.receive) {
            auto receiving = receiver.receive(peer, std::move(*control));
            co_await receiving;
        }
        co_return true;
    }
    // 5.4
    const ValueMap map = decodeApplicationFrame(bytes);
    // A missing or non-text type becomes an empty string, which matches none of the names below.
    const Value* typeValue = map.find("type");
    const std::string type = typeValue == nullptr || typeValue->text() == nullptr ? std::string() : *typeValue->text();
    const Value* payloadValue = map.find("payload");
    const Value payload = payloadValue == nullptr ? Value() : *payloadValue;
    if (type == "gatheringDelegation" || type == "gatheringGroupParcel" || type == "gatheringAnnouncement") {
        const PublicApplicationReceiver receiver = m_ports.applicationDispatch.publicMaps.find(type);
        if (receiver) {
            auto receiving = receiver(peer, payload);
            co_await receiving;
        }
        co_return true;
    }
    // 5.5
    const Value* kind = map.find("kind");
    // Catches maps whose kind carries the voice prefix although the decoder at the top did not
    // accept them. They are dropped here instead of being refused later as a private frame without
    // consent.
    if (kind != nullptr && kind->text() != nullptr && kind->text()->starts_with(AreaVoiceControl::kKindPrefix)) {
        co_return true;
    }
    co_return false;
}

// Parks a datagram that arrived while pairing is still completing the very session it belongs to.
// It returns at once when there is nothing to wait for, and it reports no result: receiveDatagram
// looks at the session record itself afterwards.
QCoro::Task<void> TransportMeshReceiver::holdForPairing(const MeshPeer& peer, const MeshDeliveryFrame& frame) {
    const TransportMeshPairing& pairing = m_ports.meshPrivate.pairing;
    if (!pairing.session || !pairing.token || !pairing.waiter) co_return;
    const std::string meshId = peer.id();
    SecureSession* session = pairing.session(meshId);
    // A session that waits for the local contact to be recorded counts as well as an open one,
    // because its datagrams can arrive before the record exists.
    if (session == nullptr ||
        !(TransportMeshPrivateChannel::sessionOpen(session) || session->waitingForLocalContactRecording())) {
        co_return;
    }
    // Another token means another session, for which this pairing's end would change nothing.
    if (pairing.token(meshId) != frame.datagramSession) co_return;
    const auto waiter = pairing.waiter(meshId);
    if (!waiter || waiter->isFinished()) co_return;
    auto& counters = m_ports.mesh.meshPrivacy().counters;
    // The counter is shared by all peers. With 24 datagrams waiting, the next one is refused
    // before the count goes up, so a refused datagram has nothing to give back.
    if (counters.meshDataCount >= kMaximumWaitingDatagrams) throw StateError(kPrivateReceiveQueueFull);
    ++counters.meshDataCount;
    try {
        auto waiting = withTimeout(m_ports.life.timers(), kPairingWait, *waiter, kPairingWaitTimedOut);
        co_await waiting;
    } catch (...) {
        // The slot must be returned on timeout, failure and cancellation too. If it were not, 24
        // failed waits would leave every later datagram that needs to wait refused.
        --counters.meshDataCount;
        throw;
    }
    --counters.meshDataCount;
}

// Checks the session record, gathers what is known at arrival, then lets the session open the
// datagram and call onPacket with the content. The arrival facts are collected before the commit
// is awaited, so they describe the moment of receipt and not of delivery.
QCoro::Task<void> TransportMeshReceiver::receiveDatagram(const MeshPeer& peer, PeerProfile sender, Bytes bytes,
                                                         std::string token) {
    const auto* record = m_ports.mesh.meshPrivacy().meshNoise(sender.id);
    if (record == nullptr || !TransportMeshPrivateChannel::sessionOpen(record->session.get()) ||
        record->token != token) {
        // Only a token of the expected length earns a notice. The started task captures copies,
        // since it can still be running after this call has thrown and its arguments are gone.
        if (token.size() == kMeshNoiseTokenLength) {
            // The notice goes out on its own; this delivery fails now.
            m_ports.life.lifecycle().tasks().start(
                [this, sender, profile = peer.profile, token]() { return notifyLostNoise(sender, profile, token); });
        }
        throw StateError(kNoMatchingNoiseSession);
    }
    // A shared copy keeps the session alive during the commit even if its record is removed
    // meanwhile.
    const std::shared_ptr<SecureSession> session = record->session;
    std::optional<std::int64_t> scope;
    if (const SessionScopeCapture capture = m_ports.applicationDispatch.sessionScopes.find(kMomentScope)) {
        scope = capture(*session);
    }
    auto lifetime = receivedLifetime(m_ports.mesh.mesh(), peer);
    std::function<void()> onTextStored = firstTextReport(sender.id, peer, *session, lifetime);
    SecureSessionFrame sessionFrame(std::move(bytes), peer.directIngress, lifetime);
    auto onPacket = [this, sender, lifetime, ingress = peer.directIngress, scope, onTextStored,
                     weak = std::weak_ptr<SecureSession>(session)](ReceivedSessionPacket packet) -> QCoro::Task<void> {
        PrivateDelivery delivery;
        delivery.socialSession = packet.session;
        delivery.directIngress = ingress;
        delivery.lifetime = lifetime;
        delivery.originalMomentScope = scope;
        delivery.onTextStored = onTextStored;
        // The bytes are copied out first because the packet itself is moved into the shared
        // receipt on the next line.
        Bytes payload = packet.bytes;
        delivery.originalMomentReceipt = std::make_shared<const ReceivedSessionPacket>(std::move(packet));
        auto receiving = receivePrivateMesh(sender, std::move(payload), std::move(delivery));
        co_await receiving;
    };
    auto committing = session->commitDatagramFrame(std::move(sessionFrame), token, std::move(onPacket));
    co_await committing;
}

// Prepares the diagnostic report for a text that came over Bluetooth. An empty function means
// there is nothing to report.
std::function<void()> TransportMeshReceiver::firstTextReport(
    const std::string& peer, MeshPeer meshPeer, SecureSession& session,
    const std::shared_ptr<const MeshReceivedLifetime>& lifetime) {
    const TransportMeshPairing& pairing = m_ports.meshPrivate.pairing;
    if (!pairing.bluetoothIngress) return {};
    // A session datagram names no direct link of its own: the Bluetooth link
    // it was observed on is the one the frame proves.
    if (!meshPeer.directLinkId && lifetime) meshPeer.directLinkId = lifetime->observedBluetoothLink();
    // The attempt the link belongs to must be the one armed for this session. If the link gives
    // attempt 7 while the session is armed for 6, no report is made.
    const auto attempt = pairing.bluetoothIngress(meshPeer);
    const auto armed = m_ports.mesh.meshPrivacy().fieldAttempt(session);
    if (!attempt || !armed || !armed->armed || armed->attempt != *attempt) return {};
    // The closure may run much later, so it repeats the checks. The QPointer becomes null when the
    // session is destroyed, the session must still be the contact's current one, and the link must
    // still give the same attempt.
    return [this, peer, meshPeer, guarded = QPointer<SecureSession>(&session), attempt = *attempt] {
        const TransportMeshPairing& current = m_ports.meshPrivate.pairing;
        if (guarded.isNull() || !stillMeshSession(peer, guarded.data())) return;
        if (!current.bluetoothIngress || current.bluetoothIngress(meshPeer) != attempt) return;
        const auto& diagnostics = m_ports.dependencies.fieldDiagnostics;
        if (!diagnostics) return;
        const auto& discovery = m_ports.dependencies.discovery;
        const bool hasUi = discovery && discovery->userInterfaceAttached();
        diagnostics->bluetoothFirstText(attempt, hasUi && m_ports.directLinks.uiForeground);
    };
}

// --- private payloads ---------------------------------------------------------------

QCoro::Task<void> TransportMeshReceiver::receivePrivateMesh(PeerProfile sender, Bytes bytes, PrivateDelivery delivery) {
    // Consent is read again although onMeshData has tested it: a datagram gets here through
    // awaits, during which the user may have revoked or blocked the contact.
    const ContactBook& book = m_ports.contacts.contactBook();
    // 1
    if (!book.hasConversationConsent(sender.id) || book.blocked(sender.id)) throw StateError(kConversationRevoked);
    // 2
    if (!BinaryCodec::isBinary(bytes)) {
        // The view borrows from bytes and is finished with before bytes is moved on. Content that
        // is not a binary frame must be valid UTF-8 and a group envelope.
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!isValidUtf8(text) || !isGroupEnvelope(text)) throw FormatError(kInvalidPrivateMeshFormat);
        // hadSession is remembered separately because a QPointer to a destroyed session looks the
        // same as no session. If the session is gone, hadSession is true and the null pointer
        // fails the check; for a sealed packet hadSession is false and the lifetime alone decides.
        std::function<bool()> reactionIngressCurrent = [this, peer = sender.id, lifetime = delivery.lifetime,
                                                        session = delivery.socialSession,
                                                        hadSession = !delivery.socialSession.isNull()] {
            if (!lifetime || !lifetime->sample()) return false;
            return !hadSession || stillMeshSession(peer, session.data());
        };
        auto receiving = m_ports.applicationDispatch.receiveFeature(std::move(sender), std::move(bytes),
                                                                        std::move(reactionIngressCurrent));
        co_await receiving;
        co_return;
    }
    const ParsedFrame frame = BinaryCodec::parse(bytes);
    // 3
    if (frame.type == static_cast<int>(BinaryFrameType::committedMessage)) {
        const PrivateFrameReceiver hook = m_ports.applicationDispatch.frames.find("contactCard");
        if (!hook) {
            warn("Contact card dropped: contact cards unavailable");
            co_return;
        }
        // The hook receives the complete frame, not just the parsed payload.
        auto receiving = hook(std::move(sender), std::move(bytes), std::move(delivery));
        co_await receiving;
        co_return;
    }
    // 4
    if (frame.type != static_cast<int>(BinaryFrameType::applicationFrame)) throw FormatError(kInvalidPrivateMeshData);
    // 5
    ValueMap map = BinaryCodec::decodeMap(frame.payload, true);
    auto dispatching = dispatchPrivateMap(std::move(sender), std::move(map), std::move(delivery));
    co_await dispatching;
}

// The order of the branches is part of the behaviour: Opus repair first, then registered features,
// then the fixed types, and the general application path for the rest. Each branch returns after
// handing over, because sender, map and delivery may have been moved from.
QCoro::Task<void> TransportMeshReceiver::dispatchPrivateMap(PeerProfile sender, ValueMap map,
                                                            PrivateDelivery delivery) {
    TransportApplicationDispatch& dispatch = m_ports.applicationDispatch;
    const Value* typeValue = map.find("type");
    const std::string type = typeValue == nullptr || typeValue->text() == nullptr ? std::string() : *typeValue->text();
    const Value* fastLane = map.find("fastLane");
    const Value* method = fastLane == nullptr || fastLane->map() == nullptr ? nullptr : fastLane->map()->find("method");
    // Repair is recognised by the method inside fastLane, whatever the type says. A map with the
    // type "talkieOpusTransfer" but no such method is not a repair and goes to its own branch
    // further down.
    const bool opusRepair = method != nullptr && method->text() != nullptr && *method->text() == "talkieOpusTransfer";
    // Fixed on entry, so a session that is destroyed during an await is not mistaken later for a
    // sealed delivery.
    const bool session = !delivery.socialSession.isNull();
    // A feature that refuses, or a requirement not met, cancels the admission.
    const auto admit = [&](const PrivateFeatureAdmission& hook, bool required) -> QCoro::Task<void> {
        // The requirement is tested before the hook is called, so a feature never sees a frame
        // that arrived by a route it may not use.
        if (!required || !hook) throw MessageAdmissionCancelled();
        auto admitting = hook(sender, map, delivery);
        if (!co_await admitting) throw MessageAdmissionCancelled();
    };
    // Still the contact's session (or none was used) while the frame lives.
    const auto sessionCurrent = [this, peer = sender.id, weak = delivery.socialSession, session,
                                 lifetime = delivery.lifetime] {
        if (!lifetime || !lifetime->sample()) return false;
        return !session || stillMeshSession(peer, weak.data());
    };
    if (opusRepair) {
        auto admitting = admit(dispatch.admissions.find(kOpusRepairRequest), session && hasSample(delivery));
        co_await admitting;
        co_return;
    }
    const bool bluetooth = delivery.directIngress && delivery.directIngress->medium == MeshLinkMedium::bluetooth;
    // Without a session the ingress is meshSealed even on a Bluetooth link. With a session, a
    // direct Bluetooth link gives bluetoothSession; another medium, or no direct link at all,
    // gives meshSession.
    const FeatureIngress ingress = !session    ? FeatureIngress::meshSealed
                                   : bluetooth ? FeatureIngress::bluetoothSession
                                               : FeatureIngress::meshSession;
    // Asked before the fixed types, so a registered feature that claims a type for this ingress
    // takes precedence over the branches below.
    if (dispatch.registered().claims(type, ingress)) {
        delivery.ingress = ingress;
        delivery.current = sessionCurrent;
        FeatureFrame registered;
        // Copied from delivery before delivery is moved into the frame a few lines down.
        registered.ingress = delivery.ingress;
        registered.sender = std::move(sender);
        registered.map = std::move(map);
        registered.delivery = std::move(delivery);
        auto delivering = dispatch.registered().deliver(std::move(registered));
        co_await delivering;
        co_return;
    }
    if (type == "talkieOpusTransfer") {
        auto admitting = admit(dispatch.admissions.find("talkieOpusTransfer"), session && hasSample(delivery));
        co_await admitting;
        co_return;
    }
    // Reached only if no registered feature claimed the type, and then refused on every ingress.
    if (type == "groupTalkieBle") throw MessageAdmissionCancelled();
    if (type == "talkieBle") {
        const Value* payload = map.find("payload");
        // All of these must hold: a session, a direct Bluetooth link, a live sample and a payload
        // of bytes. The same map in a session over another medium is cancelled.
        auto admitting = admit(dispatch.admissions.find("talkieBle"),
                               session && bluetooth && hasSample(delivery) && payload != nullptr && payload->isBytes());
        co_await admitting;
        co_return;
    }
    if (type == "introduction" || type == "deferred") {
        const bool introduction = type == "introduction";
        // Gives the receiver a check it can repeat later, since the session or the frame's
        // lifetime may end before it acts.
        delivery.current = sessionCurrent;
        if (introduction) {
            auto receiving =
                dispatch.handOn("introduction", "Introduction", std::move(sender), std::move(map), std::move(delivery));
            co_await receiving;
            co_return;
        }
        auto receiving =
            dispatch.handOn("deferred", "Deferred packet", std::move(sender), std::move(map), std::move(delivery));
        co_await receiving;
        co_return;
    }
    if (type == "privateInternet") {
        // A sealed packet cannot carry this control: it needs a session and a lifetime that still
        // gives a sample.
        if (!session || !hasSample(delivery)) throw MessageAdmissionCancelled();
        auto receiving = dispatch.handOn("privateInternet", "Private internet control", std::move(sender),
                                         std::move(map), std::move(delivery));
        co_await receiving;
        co_return;
    }
    if (type == NoiseSessionLostNotice::kType) {
        const NoiseSessionLostNotice notice = NoiseSessionLostNotice::read(map);
        const PrivateFeatureReceiver loss = dispatch.receivers.find(NoiseSessionLostNotice::kType);
        if (!loss) {
            warn("Noise session loss notice dropped: unavailable");
            co_return;
        }
        auto applying = loss(std::move(sender), std::move(map), std::move(delivery));
        co_await applying;
        co_return;
    }
    // Takes every type not matched above, including the empty one.
    auto dispatching = dispatch.receiveApplicationData(sender.id, std::move(map), std::move(delivery));
    co_await dispatching;
}

// --- the lost-session notice ----------------------------------------------------------

QCoro::Task<void> TransportMeshReceiver::notifyLostNoise(PeerProfile sender, PeerProfile meshProfile,
                                                         std::string token) {
    // Repeated datagrams with the same dead token would otherwise each cause a notice. The claim
    // is made before anything is sealed, and a failure further down does not give it back.
    if (!m_ports.mesh.meshPrivacy().noiseRecoveryPolicy().claim(sender.id, token)) co_return;
    try {
        const auto alias = m_ports.contacts.discoveryIdentity().keyring().current();
        const ContactRevision revision = m_ports.contacts.contactState().revision(sender.id);
        const PeerProfile own = m_ports.meshPrivate.profile();
        // Sent as a sealed packet because the session that could carry a datagram is the one
        // missing here.
        Bytes sealed = PrivateSealedPacket::seal(*m_ports.contacts.identityState().identity(), NoiseSessionLostNotice{token}.write(), sender,
                                                 own, alias->id());
        // Compares with the revision read before sealing. A contact that was revoked or blocked
        // makes this throw, and the notice is then logged as not sent.
        m_ports.meshPrivate.checkSendPermission(sender.id, revision);
        MeshSendOptions options;
        options.lifetime = std::chrono::duration_cast<std::chrono::microseconds>(kLostNoticeLifetime);
        options.recipientProfile = meshProfile;
        // Two identities are in play: the packet is sealed for the contact in sender but addressed
        // to the id of the mesh profile the datagram came from.
        auto sending = m_ports.mesh.mesh().send(meshProfile.id, std::move(sealed), alias, std::move(options));
        co_await sending;
    } catch (const OperationCancelled&) {
        // Cancellation must pass through so that the task's owner sees it stop; other failures end
        // in the log, since the delivery that started this has already failed by itself.
        throw;
    } catch (...) {
        warn("Lost Noise session notice not sent: " + describeException(std::current_exception()));
    }
}

}  // namespace ulvox::transport

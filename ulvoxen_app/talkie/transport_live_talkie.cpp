/*
 * Gives a private talkie with one contact two kinds of port: a Bluetooth port kept per mesh
 * session, and a LAN port built anew for each request. The constructor hooks the receive methods
 * into the registries it is given. What they accept is published to the feature model's
 * broadcasts, and each port's signal stream picks out the records of its own session. Port lambdas
 * hold sessions weakly and test a current check before they act, so a port may be kept after its
 * session or its purpose has ended. Refusals surface as MessageAdmissionCancelled.
 */
#include "ulvoxen_app/talkie/transport_live_talkie.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"

namespace ulvox::transport {

namespace {

// Only endpoint keys with this prefix are considered by privateTalkieLive; any other key is passed
// over, even if its session leads to the same contact.
constexpr const char* kTalkieLanPrefix = "lan:";

// One exception for every refusal, so a caller cannot tell which test failed. Because it never
// returns, the code after a guard may dereference what the guard tested.
[[noreturn]] void refuseTalkie() { throw MessageAdmissionCancelled(); }

// A declined session counts as closed even while its state still reads connected.
bool talkieSessionOpen(const SecureSession& session) {
    return session.state() == SessionState::connected && !session.declined();
}

}  // namespace

// The session is held weakly so that the table does not prolong its life. The port may be empty: a
// failed build is stored too, and the next request tries again.
struct TransportLiveTalkie::CachedPort {
    std::weak_ptr<SecureSession> session;
    std::optional<TalkieBlePort> port;
};

TransportLiveTalkie::TransportLiveTalkie(Ports ports) : m_ports(std::move(ports)) {
    // Each registry is optional, and a null one only leaves that receive path unhooked. The
    // callbacks capture this, so the registrations are members and last no longer than the object.
    if (m_ports.directSignals != nullptr) {
        m_signalReceiving = m_ports.directSignals->add(
            "talkieLive", [this](SecureSession& session, Bytes signal) { receiveTalkieLive(session, signal); });
    }
    if (m_ports.admissions == nullptr) return;
    m_receiving = m_ports.admissions->add("talkieBle", [this](PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
        return receiveBleTalkie(std::move(sender), std::move(map), std::move(delivery));
    });
}

TransportLiveTalkie::~TransportLiveTalkie() = default;

// An audio signal without a group grant passes; a release fails, and so does any signal that
// carries a group grant. Sending and receiving both apply this rule.
bool TransportLiveTalkie::validPrivateGrant(const TalkieBleSignal& signal) {
    return signal.method() != TalkieBleMethod::release && !signal.groupGrant();
}

// The session passed in must be the very one the mesh table holds for the contact. With a null or
// replaced session the result is an empty function, which callers test as false.
TransportLiveTalkie::Check TransportLiveTalkie::blePurpose(const std::string& contactId,
                                                           const std::shared_ptr<SecureSession>& session) {
    const TransportMeshPrivacy::MeshNoiseSession* entry = m_ports.mesh.meshPrivacy().meshNoise(contactId);
    if (entry == nullptr || entry->session != session || !session) return {};
    TransportFeatureModel* model = &m_ports.model;
    // The entry belongs to the mesh table and may change later, so the check keeps its own copy of
    // the token and a weak reference to the session instead of the entry pointer.
    const std::weak_ptr<SecureSession> copiedSession = entry->session;
    const std::string token = entry->token;
    // Captured once, here, so later checks ask about this capture and not a newer one. Without the
    // hook the test is skipped.
    const Check visible = m_ports.captureVisibleContent ? m_ports.captureVisibleContent() : Check();
    FeatureBindingItems items = FeatureBindingItems::contactItems(contactId);
    Check check = model->bind(items).check([this, model, contactId, copiedSession, token, visible] {
        if (model->isClosed() || !m_ports.profile) return false;
        if (!model->localLiveMediaContactAllowed(contactId) || !m_ports.life.hasUi()) return false;
        // Unlike the visible-content hook, a missing foreground hook fails the check: without both
        // answers the talkie counts as being in the background.
        if (!m_ports.uiForeground || !m_ports.uiForeground() || !m_ports.foregroundFocus ||
            !m_ports.foregroundFocus()) {
            return false;
        }
        if (visible && !visible()) return false;
        const auto* live = m_ports.mesh.meshPrivacy().meshNoise(contactId);
        const auto held = copiedSession.lock();
        // The table is read again on each check. A new session for the contact, or the same
        // session under another token, ends the purpose.
        if (live == nullptr || !held || live->session != held || live->token != token) return false;
        const auto& peer = held->peerProfile();
        return peer && peer->id == contactId && held->bleTalkieLiveNegotiated();
    });
    // Evaluated once before it is handed out, so a purpose that fails already is never built upon.
    return check() ? check : Check();
}

std::optional<TalkieBlePort> TransportLiveTalkie::privateBleTalkie(const std::string& contactId) {
    (void)m_ports.life.lifecycle().meshRevision();
    const TransportMeshPrivacy::MeshNoiseSession* entry = m_ports.mesh.meshPrivacy().meshNoise(contactId);
    if (entry == nullptr || !entry->session) return std::nullopt;
    // The address serves only as a map key and is not dereferenced.
    const SecureSession* key = entry->session.get();
    // Forget the ports of sessions that are gone.
    std::erase_if(m_blePorts, [this](const auto& cached) { return !heldSession(*cached.second); });
    const auto cached = m_blePorts.find(key);
    // A new session can be allocated at the address of a freed one, so a matching key is not
    // enough: the weak reference must still lead to the entry's session. The port must also be
    // current, or a fresh one is built.
    if (cached != m_blePorts.end() && cached->second->session.lock() == entry->session && cached->second->port &&
        cached->second->port->current()) {
        return cached->second->port;
    }
    auto fresh = std::make_shared<CachedPort>();
    fresh->session = entry->session;
    fresh->port = buildBlePort(contactId);
    // Failed builds are not counted: one failed request followed by a successful one leaves the
    // count at 1.
    if (fresh->port) ++m_blePortsBuilt;
    // Replaces a stale or empty record under the same key, so the table has at most one port per
    // session.
    m_blePorts.insert_or_assign(key, fresh);
    return fresh->port;
}

bool TransportLiveTalkie::heldSession(const CachedPort& cached) const {
    // A session taken out of the mesh table is gone even while a send or a
    // pairing step that began on it still holds it for a moment.
    const auto held = cached.session.lock();
    if (!held) return false;
    const TransportMeshPrivacy& privacy = m_ports.mesh.meshPrivacy();
    // The cache is keyed by session and not by contact, so the records of all peers are searched
    // for the same session object.
    for (const std::string& peer : privacy.meshNoisePeers()) {
        const auto* record = privacy.meshNoise(peer);
        if (record != nullptr && record->session == held) return true;
    }
    return false;
}

// Counts ports whose session is still held, without asking whether they are current. Records of
// failed builds are left out.
std::size_t TransportLiveTalkie::cachedBlePorts() const {
    return static_cast<std::size_t>(std::count_if(m_blePorts.begin(), m_blePorts.end(), [this](const auto& cached) {
        return heldSession(*cached.second) && cached.second->port.has_value();
    }));
}

std::optional<TalkieBlePort> TransportLiveTalkie::buildBlePort(const std::string& contactId) {
    const TransportMeshPrivacy::MeshNoiseSession* entry = m_ports.mesh.meshPrivacy().meshNoise(contactId);
    if (entry == nullptr || !entry->session) return std::nullopt;
    const std::shared_ptr<SecureSession> session = entry->session;
    const std::string token = entry->token;
    // The purpose is settled first, and hasDiscovery is asked before the discovery identity is
    // fetched.
    Check purpose = blePurpose(contactId, session);
    if (!purpose || !m_ports.contacts.identityState().hasDiscovery()) return std::nullopt;
    const DiscoveryIdentity& discovery = m_ports.contacts.discoveryIdentity();
    const std::optional<PeerProfile> profile = discovery.currentPublicProfile(contactId);
    if (!profile) return std::nullopt;
    MeshRouter& router = m_ports.mesh.mesh();
    std::optional<MeshDirectEgress> egress;
    // The first link with a Bluetooth egress wins and is fixed for the port's whole life. A
    // contact reached only over other media gets no port.
    for (const std::string& link : router.directLinkIds(profile->id)) {
        const auto candidate = router.directEgress(profile->id, link, true);
        if (candidate && candidate->medium == MeshLinkMedium::bluetooth) {
            egress = candidate;
            break;
        }
    }
    if (!egress) return std::nullopt;
    const std::shared_ptr<const MeshIdentity> alias = discovery.keyring().current();
    TransportFeatureModel* model = &m_ports.model;
    FeatureBindingItems items;
    items.contact = contactId;
    items.localDevice = true;
    items.discovery = true;
    items.publicProfile = true;
    items.egress = egress;
    // Joins the purpose with the bound items, among them the chosen egress, so the port depends on
    // both.
    const Check current = model->bind(items).check(purpose, false);

    TalkieBlePort port;
    port.authority = TalkieBleFloor::privateAuthority(model->localDeviceId(), contactId) == model->localDeviceId();
    port.current = current;
    const std::weak_ptr<SecureSession> weakSession = session;
    // A record passes only if it came over this session, from this peer and on this link, and is
    // not a group's. The same peer's signal on a second link is dropped. The record's own check
    // runs here as well, so one that expired after it was published is not delivered.
    port.signals = model->broadcasts().bleTalkie.view<TalkieBleSignal>(
        [weakSession, current, profileId = profile->id,
         linkId = egress->linkId](const BleTalkieRecord& record) -> std::optional<TalkieBleSignal> {
            const auto held = weakSession.lock();
            if (!held || record.session.data() != held.get() || record.group || !record.ingress) return std::nullopt;
            if (record.ingress->peer != profileId || record.ingress->linkId != linkId) return std::nullopt;
            if (!current() || !record.current || !record.current()) return std::nullopt;
            return record.signal;
        });
    const BleTalkieProfile* talkieProfile = m_ports.profile ? &*m_ports.profile : nullptr;
    // Copied out so that the send lambda does not reach into the profile later. Without a profile
    // the bound is 0, and hasProfile switches the size test off so that 0 does not refuse every
    // audio signal.
    const int maximumSignalBytes = talkieProfile ? talkieProfile->maximumSignalBytes : 0;
    const bool hasProfile = talkieProfile != nullptr;
    TransportLifePort* life = &m_ports.life;
    MeshRouter* mesh = &router;
    port.send = [current, weakSession, token, alias, recipient = *profile, linkId = egress->linkId, life, mesh,
                 maximumSignalBytes, hasProfile](TalkieBleSignal signal, std::chrono::microseconds lifetime,
                                                 Check caller) -> QCoro::Task<void> {
        // A stale port may outlive the transport: nothing else is read first.
        if (!current()) refuseTalkie();
        // The deadline is fixed before sealing, so time spent sealing is used up from the
        // lifetime. With a lifetime of 2 s and 0.5 s of sealing, the mesh is told that 1.5 s
        // remain.
        const ProtocolTime deadline = life->now() + lifetime;
        const Check live = [current, caller, life, deadline] {
            return current() && (!caller || caller()) && life->now() < deadline;
        };
        // A lifetime of exactly 10,564,000 microseconds passes and one more is refused. Zero is
        // refused too, since now must be strictly before the deadline.
        if (lifetime > kMaxBleLifetime || !live() || !validPrivateGrant(signal)) refuseTalkie();
        const bool audio = signal.method() == TalkieBleMethod::audio;
        ValueMap frame{{Value("type"), Value("talkieBle")}, {Value("payload"), Value(signal.toWire())}};
        // The strong reference ends with this lambda, so this function does not itself hold the
        // session while it waits for the seal.
        auto sealing = [&] {
            const auto held = weakSession.lock();
            if (!held) refuseTalkie();
            return held->sealDatagram(TransportFeatureModel::applicationFrame(frame), token);
        }();
        Bytes sealed = co_await sealing;
        // The bound applies to the sealed bytes, so it can only be tested now. Control signals are
        // exempt.
        if (audio && hasProfile && sealed.size() > static_cast<std::size_t>(maximumSignalBytes)) refuseTalkie();
        // Sealing may have suspended, and the port, the caller's wish or the deadline may have
        // lapsed meanwhile.
        if (!live()) refuseTalkie();
        MeshDirectOptions options;
        // Pins the datagram to the link chosen at build time, the one the port's egress binding
        // names.
        options.linkFilter = [linkId](const std::string& link) -> std::optional<bool> { return link == linkId; };
        options.current = live;
        options.priority = audio ? TransmissionPriority::media : TransmissionPriority::control;
        options.remainingLifetime = [life, deadline] {
            return std::chrono::duration_cast<std::chrono::microseconds>(deadline - life->now());
        };
        auto sending = mesh->sendDirect(recipient.id, std::move(sealed), lifetime, recipient, alias,
                                        std::move(options));
        co_await sending;
        // Reports a lapse during the send as a cancellation, so a refusal here does not prove that
        // nothing went out.
        if (!live()) refuseTalkie();
    };
    return port;
}

// Takes the first LAN endpoint that qualifies, in the order the sessions list them. Nothing is
// cached, so each call yields a port with its own check.
std::optional<TalkieLivePort> TransportLiveTalkie::privateTalkieLive(const std::string& contactId) {
    (void)m_ports.life.lifecycle().meshRevision();
    (void)m_ports.directSessions.contactRevision();
    TransportFeatureModel* model = &m_ports.model;
    if (!model->localLiveMediaContactAllowed(contactId)) return std::nullopt;
    for (const std::string& key : m_ports.directSessions.endpointIds()) {
        if (!key.starts_with(kTalkieLanPrefix)) continue;
        SecureSession* session = m_ports.directSessions.session(key);
        const std::shared_ptr<CommittedChannel> channel = m_ports.directSessions.committedChannel(key);
        if (session == nullptr || !channel || !talkieSessionOpen(*session)) continue;
        const auto& peer = session->peerProfile();
        // Both sides must have announced live talkie, and the router must still hold a link under
        // this key.
        if (!session->localProfile().supportsTalkieLive || !peer || peer->id != contactId ||
            !peer->supportsTalkieLive || !m_ports.mesh.mesh().hasLink(key)) {
            continue;
        }
        // The restriction setting is remembered as it stands. If contacts become restricted after
        // a port was built without restriction, or the reverse, that port goes stale and a new one
        // must be requested.
        const bool restricted = model->contactsRestricted();
        FeatureBindingItems items = FeatureBindingItems::contactItems(contactId);
        items.verification = restricted;
        items.sessionKey = key;
        items.session = session;
        items.channel = channel;
        items.link = true;
        const QPointer<SecureSession> guarded(session);
        const Check current = model->bind(items).check([model, contactId, guarded, restricted] {
            // The null test comes first because the last test dereferences the session.
            return !guarded.isNull() && model->localLiveMediaContactAllowed(contactId) &&
                   model->contactsRestricted() == restricted && talkieSessionOpen(*guarded);
        });
        TalkieLivePort port;
        port.session = guarded;
        port.current = current;
        port.signals = model->broadcasts().talkieLive.view<TalkieLiveSignal>(
            [guarded, current](const TalkieLiveRecord& record) -> std::optional<TalkieLiveSignal> {
                if (guarded.isNull() || record.session.data() != guarded.data() || !current()) return std::nullopt;
                return record.signal;
            });
        port.send = [guarded, current](TalkieLiveSignal signal, Check caller) -> QCoro::Task<void> {
            const Check combined = bothHold(current, std::move(caller));
            if (!combined() || guarded.isNull()) refuseTalkie();
            ValueMap frame{{Value("type"), Value("talkieLive")}, {Value("payload"), Value(signal.toWire())}};
            // The combined check travels with the frame, so the session can ask it again after
            // this function has handed the frame over.
            auto sending = guarded->send(TransportFeatureModel::applicationFrame(frame), TransmissionPriority::control,
                                         combined);
            co_await sending;
        };
        return port;
    }
    return std::nullopt;
}

QCoro::Task<bool> TransportLiveTalkie::receiveBleTalkie(PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
    const auto* entry = m_ports.mesh.meshPrivacy().meshNoise(sender.id);
    SecureSession* carrier = delivery.socialSession.data();
    // The delivery must have come over the session the mesh table now holds for the sender; one
    // from a replaced session is refused.
    if (entry == nullptr || carrier == nullptr || entry->session.get() != carrier) refuseTalkie();
    const Check purpose = blePurpose(sender.id, entry->session);
    const Value* payload = map.find("payload");
    // The ingress is required because the port's stream matches records by peer and link.
    if (!purpose || payload == nullptr || payload->bytes() == nullptr || !delivery.directIngress) refuseTalkie();
    std::optional<TalkieBleSignal> signal;
    try {
        signal = TalkieBleSignal::parse(*payload->bytes());
    } catch (const FormatError&) {
        refuseTalkie();
    }
    if (!validPrivateGrant(*signal)) refuseTalkie();
    const auto lifetime = delivery.lifetime;
    // Evaluated when a reader takes the record, not just now. A missing lifetime, or one whose
    // sample has no value, makes the record count as expired.
    Check current = [purpose, lifetime, own = delivery.current] {
        return purpose() && lifetime && lifetime->sample().has_value() && (!own || own());
    };
    m_ports.model.broadcasts().bleTalkie.publish(
        BleTalkieRecord{std::move(current), std::nullopt, delivery.directIngress, delivery.socialSession, *signal});
    co_return true;
}

// Parsing comes before publishing, so a malformed signal throws and reaches no stream. Matching
// the record to a port is left to that port's view.
void TransportLiveTalkie::receiveTalkieLive(SecureSession& session, const Bytes& signal) {
    m_ports.model.broadcasts().talkieLive.publish(TalkieLiveRecord{&session, TalkieLiveSignal::parse(signal)});
}

}  // namespace ulvox::transport

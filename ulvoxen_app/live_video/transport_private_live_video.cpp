/*
 * Turns a connected direct LAN session with a contact into a signal port for live video, and sorts
 * arriving live-video frames into signals and pending offers. sessionCurrent is the gate shared by
 * the lookup, the receive path and the check inside a built port. Outgoing signals and invitations
 * go through one frame sender. Incoming signals are published on the model's broadcast, from which
 * a port picks those of its own session. The end of the file builds the same kind of port over a
 * LAN peer, whose own check and Qt signals take the place of the session and the broadcast.
 */
#include "ulvoxen_app/live_video/transport_private_live_video.h"

#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/peer_fingerprint.h"
#include "ulvox_transport/lan/lan_live_video.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"

namespace ulvox::transport {

namespace {

// sessionCurrent refuses an endpoint id that does not begin with this text, whatever the state of
// its session.
constexpr const char* kLiveVideoLanPrefix = "lan:";

// A session can be connected and still declined, so the state alone does not decide.
bool liveVideoSessionOpen(const SecureSession& session) {
    return session.state() == SessionState::connected && !session.declined();
}

}  // namespace

TransportPrivateLiveVideo::TransportPrivateLiveVideo(Ports ports) : m_ports(std::move(ports)) {
    if (m_ports.receivers == nullptr) return;
    // The handler holds a bare this, so the registration must not outlive the object. m_receiving
    // is the last member declared and is therefore destroyed first, ahead of the offers the
    // handler works on.
    m_receiving = m_ports.receivers->add(
        "liveVideo", [this](std::string endpointId, SecureSession& session, Value payload, bool invitation) {
            receive(endpointId, session, payload, invitation);
        });
}

TransportPrivateLiveVideo::~TransportPrivateLiveVideo() = default;

// Reads everything afresh and remembers nothing, so a false answer here can become true on a later
// call; the lasting refusal belongs to the check that build makes around it.
bool TransportPrivateLiveVideo::sessionCurrent(const std::string& contactId, const std::string& key,
                                               const SecureSession& session, const CommittedChannel* channel) const {
    if (!key.starts_with(kLiveVideoLanPrefix) || session.verificationOnly()) return false;
    if (!session.localProfile().supportsLiveVideo) return false;
    const auto& peer = session.peerProfile();
    if (!peer || !peer->supportsLiveVideo || peer->id != contactId || !peer->identity) return false;
    // A contact for whom the feature state holds no fingerprint fails, and so does a peer whose
    // announced identity does not give the one held.
    const std::optional<std::string> fingerprint = m_ports.model.state()->fingerprint(contactId);
    if (!fingerprint || *fingerprint != announcedFingerprint(*peer).value_or(std::string())) return false;
    const auto& login = m_ports.dependencies.login;
    const auto gate = login ? login->ageGate() : nullptr;
    if (!gate || !gate->decisionSettled()) return false;
    if (!m_ports.model.localLiveMediaContactAllowed(contactId)) return false;
    if (m_ports.directSessions.bindingJobRuns(session)) return false;
    // The objects are compared by address with what is registered under the key now, so a session
    // or channel that was replaced fails even while it is still connected. A null channel fails
    // too, which lets receive pass its lookup result on untested.
    return channel != nullptr && m_ports.directSessions.session(key) == &session &&
           m_ports.directSessions.channel(key) == channel && liveVideoSessionOpen(session) &&
           !m_ports.life.closed() && m_ports.mesh.mesh().hasLink(key);
}

std::optional<LiveVideoContact> TransportPrivateLiveVideo::privateLiveVideo(const std::string& contactId) {
    // Read so that a binding deriving the port derives it again when
    // sessions or links change.
    (void)m_ports.life.lifecycle().meshRevision();
    (void)m_ports.directSessions.contactRevision();
    // Asked before the walk so that a refused contact costs no session lookups; sessionCurrent
    // asks it again for the session it tests.
    if (!m_ports.model.localLiveMediaContactAllowed(contactId)) return std::nullopt;
    for (const std::string& key : m_ports.directSessions.endpointIds()) {
        SecureSession* session = m_ports.directSessions.session(key);
        // The shared pointer keeps the channel alive while the check uses its raw address and
        // build takes it over.
        const std::shared_ptr<CommittedChannel> channel = m_ports.directSessions.committedChannel(key);
        if (session == nullptr || !channel || !sessionCurrent(contactId, key, *session, channel.get())) continue;
        return build(contactId, key, *session, channel);
    }
    return std::nullopt;
}

// Does not test the session itself: both callers have just seen sessionCurrent hold for the same
// arguments. The closures made here reach the session through a QPointer and the channel through a
// weak pointer, so they have to test both on each use.
LiveVideoContact TransportPrivateLiveVideo::build(const std::string& contactId, const std::string& key,
                                                  SecureSession& session,
                                                  const std::shared_ptr<CommittedChannel>& channel) {
    // The restriction is copied now and compared at each later check, so a change in either
    // direction ends the port: one built while contacts were unrestricted fails once they are
    // restricted, and the reverse.
    const bool restricted = m_ports.model.contactsRestricted();
    FeatureBindingItems items = FeatureBindingItems::contactItems(contactId);
    items.verification = restricted;
    items.ageGate = true;
    items.sessionKey = key;
    items.session = &session;
    items.channel = channel;
    items.link = true;
    const QPointer<SecureSession> guarded(&session);
    const std::weak_ptr<CommittedChannel> weakChannel = channel;
    TransportFeatureModel* model = &m_ports.model;
    const std::weak_ptr<const FeatureBindingState> alive = model->state();
    FeatureBinding::Check current = model->bind(items).check(
        [this, alive, model, contactId, key, guarded, weakChannel, restricted] {
            // The order matters: the state's expiry is tested before the bare model pointer is
            // followed, and the session pointer before it is dereferenced below.
            if (alive.expired() || model->isClosed() || guarded.isNull()) return false;
            if (model->contactsRestricted() != restricted) return false;
            // The lock holds the channel for the length of the call. A channel already gone yields
            // null, which sessionCurrent refuses.
            const auto live = weakChannel.lock();
            return sessionCurrent(contactId, key, *guarded, live.get());
        });

    // Shared by the signal and the invitation sender, which differ in the type text they put in
    // the frame.
    auto sendFrame = [guarded, current](std::string type, Bytes payload,
                                        FeatureBinding::Check caller) -> QCoro::Task<void> {
        // The port's check and the caller's are joined. The result is tested here, before a frame
        // is built, and handed on to the session's send, so it can still be asked after this
        // point.
        FeatureBinding::Check combined = bothHold(current, std::move(caller));
        if (!combined() || guarded.isNull()) throw MessageAdmissionCancelled();
        ValueMap frame{{Value("type"), Value(std::move(type))}, {Value("payload"), Value(std::move(payload))}};
        Bytes bytes = TransportFeatureModel::applicationFrame(frame);
        auto sending = guarded->send(std::move(bytes), TransmissionPriority::control, combined);
        co_await sending;
    };

    LiveVideoContact contact;
    contact.port.link = guarded;
    contact.port.current = current;
    // The broadcast carries signals of different sessions, so a record passes only if it came on
    // this port's session and the port is still current. The null test comes first because a
    // record and a port whose sessions are both gone would otherwise compare as equal.
    contact.port.signals = model->broadcasts().liveVideo.view<LiveVideoSignal>(
        [guarded, current](const LiveVideoRecord& record) -> std::optional<LiveVideoSignal> {
            if (guarded.isNull() || record.session.data() != guarded.data() || !current()) return std::nullopt;
            return record.signal;
        });
    contact.port.send = [sendFrame](LiveVideoSignal signal, FeatureBinding::Check caller) -> QCoro::Task<void> {
        auto sending = sendFrame("liveVideo", signal.toWire(), std::move(caller));
        co_await sending;
    };
    contact.open = [sendFrame](LiveVideoInvitation invitation, FeatureBinding::Check caller) -> QCoro::Task<void> {
        auto sending = sendFrame("liveVideoInvitation", invitation.toWire(), std::move(caller));
        co_await sending;
    };
    return contact;
}

// Hands out a copy, so the caller's offer outlasts an erase or replacement in the map; the port's
// own check then tells whether it still holds.
std::optional<PrivateLiveVideoOffer> TransportPrivateLiveVideo::privateLiveVideoOffer(
    const std::string& contactId) const {
    const auto found = m_offers.find(contactId);
    if (found == m_offers.end() || !found->second.contact.port.current()) return std::nullopt;
    return found->second;
}

// Renewal is offered only for a consent that has expired, so a contact with a running consent gets
// false, as does an instance set up without the consentExpired function.
bool TransportPrivateLiveVideo::canRenewPrivateLiveVideo(const std::string& contactId) const {
    if (m_ports.model.isClosed() || m_ports.life.lifecycle().shuttingDown) return false;
    const auto& community = m_ports.dependencies.communityPolicy;
    if (!community || !community->termsAccepted.value()) return false;
    return m_ports.consentExpired && m_ports.consentExpired(contactId);
}

// The contact comes from the session's peer profile and not from the payload, so an invitation can
// store or withdraw an offer only for the peer that sent it.
void TransportPrivateLiveVideo::receive(const std::string& endpointId, SecureSession& session, const Value& payload,
                                        bool invitation) {
    const auto& peer = session.peerProfile();
    const Bytes* bytes = payload.bytes();
    if (!peer || bytes == nullptr || m_ports.model.isClosed()) return;
    const std::string contactId = peer->id;
    const std::shared_ptr<CommittedChannel> channel = m_ports.directSessions.committedChannel(endpointId);
    if (!sessionCurrent(contactId, endpointId, session, channel.get())) return;
    try {
        if (!invitation) {
            // The session goes along with the signal because the ports' streams filter by it. A
            // parse failure leaves through the catch below, so nothing is published.
            m_ports.model.broadcasts().liveVideo.publish(LiveVideoRecord{&session, LiveVideoSignal::parse(*bytes)});
            return;
        }
        const LiveVideoInvitation received = LiveVideoInvitation::parse(*bytes);
        const auto held = m_offers.find(contactId);
        // An offer is the same only if contact, id and session all agree. If id "a" is held from
        // one session, its repeat there is ignored, while "a" on a newer session replaces the
        // offer, since the held port is tied to the old one. For the same reason a withdrawal on
        // another session changes nothing.
        const bool sameOffer = held != m_offers.end() && held->second.id == received.session() &&
                               held->second.contact.port.link.data() == &session;
        if (received.withdrawn()) {
            if (sameOffer) {
                m_offers.erase(held);
                m_offerRevision = m_offerRevision.value() + 1;
            }
            return;
        }
        if (sameOffer) return;
        // Stale offers go first so that they take no place in the count below. This may erase the
        // entry held points to, so that iterator must not be used from here on.
        std::erase_if(m_offers, [](const auto& entry) { return !entry.second.contact.port.current(); });
        // A full table turns away only new contacts: with 16 current offers a seventeenth
        // contact's invitation is dropped, while one of the 16 can still replace its own.
        if (!m_offers.contains(contactId) && m_offers.size() >= kMaxOffers) return;
        m_offers.insert_or_assign(contactId,
                                  PrivateLiveVideoOffer{build(contactId, endpointId, session, channel),
                                                        received.session()});
        m_offerRevision = m_offerRevision.value() + 1;
    } catch (const FormatError&) {
        // A malformed signal or invitation is dropped; the frame is taken.
    }
}

namespace {

// A listener on a LAN peer's signals: disconnected when the feature drops it.
class PeerSignalSubscription final : public FeatureSubscription {
public:
    ~PeerSignalSubscription() override {
        // A subscription returned for a peer already gone has default-made connections;
        // disconnecting those does nothing but return false.
        QObject::disconnect(received);
        QObject::disconnect(ended);
    }
    QMetaObject::Connection received;
    QMetaObject::Connection ended;
};

}  // namespace

// As soon as one port has a carrier, the carriers alone decide, so an alias port never matches a
// direct-session port, whose carrier is null.
bool LiveVideoPort::sameLink(const LiveVideoPort& other) const {
    if (carrier || other.carrier) return carrier == other.carrier;
    return !link.isNull() && link.data() == other.link.data();
}

LiveVideoPort LiveVideoPort::alias(std::shared_ptr<LanLiveVideoPeer> lanPeer) {
    LiveVideoPort port;
    // Taken before the pointer is moved into the carrier, which is the port's only owning
    // reference. The closures hold the peer weakly, so a copied check or send function does not
    // keep the connection alive.
    std::weak_ptr<LanLiveVideoPeer> weak = lanPeer;
    port.carrier = std::move(lanPeer);
    port.current = [weak] {
        const auto held = weak.lock();
        return held && held->current();
    };
    port.signals.listen = [weak](std::function<void(const LiveVideoSignal&)> onSignal,
                                 std::function<void()> onDone) -> std::shared_ptr<FeatureSubscription> {
        auto subscription = std::make_shared<PeerSignalSubscription>();
        const auto held = weak.lock();
        // For a peer that is gone or retired, onDone runs before listen returns, so the caller
        // must be ready for it before it holds the subscription.
        if (!held || held->retired()) {
            if (onDone) onDone();
            return subscription;
        }
        // Shared by both handlers: onDone runs at most once, and no signal is passed on after it.
        auto done = std::make_shared<bool>(false);
        subscription->received = QObject::connect(held.get(), &LanLiveVideoPeer::signalReceived, held.get(),
                                                  [onSignal, done](const LiveVideoSignal& signal) {
                                                      if (!*done && onSignal) onSignal(signal);
                                                  });
        subscription->ended = QObject::connect(held.get(), &LanLiveVideoPeer::ended, held.get(), [onDone, done] {
            if (*done) return;
            *done = true;
            if (onDone) onDone();
        });
        return subscription;
    };
    port.send = [weak](LiveVideoSignal signal, Check check) -> QCoro::Task<void> {
        // The strong reference lives in the coroutine's frame, so the peer stays alive until the
        // send has finished even if the port is dropped meanwhile.
        const auto held = weak.lock();
        if (!held) throw MessageAdmissionCancelled();
        co_await held->send(signal, std::move(check));
    };
    return port;
}

}  // namespace ulvox::transport

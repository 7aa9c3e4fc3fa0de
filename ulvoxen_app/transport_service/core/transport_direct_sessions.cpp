/*
 * Carries direct peer sessions from attachment through pairing and admission to packet routing and
 * take-down. Attaching builds one shared record per session, and the session's signals fill two
 * queues on it: state events, drained one at a time, and packets, whose handling may overlap while
 * their ordered writes keep the order of arrival. One map says which record owns an endpoint, and
 * a separate list holds the records whose contact binding is unfinished, so a displaced session
 * can still be in the list. Handlers can suspend, so ownership, contact revisions and the session
 * pointer are tested again before work goes on.
 */
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"

#include "ulvoxen_app/transport_service/core/direct_packet_form.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/ordered_turn.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/connections/connection_health_manager.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_book_ports.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"

namespace ulvox::transport {

namespace {

// The front of an endpoint id tells the kind of link, and what follows the prefix is the bare id:
// for "radio:ab" the nearby hooks receive "ab", and for "mesh:ab" the router is asked for a route
// to "ab".
constexpr const char* kLanPrefix = "lan:";
constexpr const char* kRadioPrefix = "radio:";
constexpr const char* kMeshPrefix = "mesh:";

// With a start position of 0, rfind can match only at the very front, so a long text without the
// prefix is not searched through.
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// This build refuses, in the handshake, every peer whose hello does not
// take part in the consent exchange, so the hello of every peer that
// reaches pairing was accepted.
bool helloAccepted(const SecureSession&) { return true; }

// One automatic side is not enough. Only when both ends are automatic must the peer's hello be
// recognised as the same contact, and only then do connection ids decide which of two duplicate
// sessions goes.
bool automaticBothSides(const SecureSession& session) { return session.automatic() && session.peerAutomatic(); }

// The connected state alone does not make a session usable here: one that was declined is treated
// as not open, whatever its state says.
bool connectedAndOpen(const SecureSession& session) {
    return session.state() == SessionState::connected && !session.declined();
}

// An absent identity and one that cannot be turned into a public id both give an empty key. The
// error is absorbed here so that a malformed profile does not throw out of the code that compares
// or names peers.
std::string identityKey(const PeerProfile& profile) {
    if (!profile.identity) return {};
    try {
        return MeshIdentity::publicId(*profile.identity);
    } catch (const Error&) {
        return {};
    }
}

// Who is on the session's mesh link, as the router names the sender of a
// frame: the identifier of the keys the neighbour's presence is signed
// with. That is its current discovery alias, which the session proved
// twice: the hello is signed with it, and the identity exchange signs the
// alias current then. Not the private profile that replaces the hello in
// `peerProfile`: it names the device identity, which never signs a mesh
// frame, so no presence would ever make the link a direct route.
std::optional<std::string> meshLinkPeer(const SecureSession& session) {
    // The order is the rule: the discovery profile is asked first, and the hello serves only when
    // the first is absent or yields an empty key. With neither, the link is added without a named
    // peer.
    for (const auto* profile : {&session.peerDiscoveryProfile(), &session.peerHelloProfile()}) {
        if (!*profile) continue;
        std::string id = identityKey(**profile);
        if (!id.empty()) return id;
    }
    return std::nullopt;
}

}  // namespace

// For example "lan:3" gives localNetwork and "radio:ab" gives accelerator, while "mesh:ab" or an
// id without a known prefix gives unspecified.
MeshLinkMedium directLinkMedium(const std::string& endpointId) {
    if (startsWith(endpointId, kLanPrefix)) return MeshLinkMedium::localNetwork;
    if (startsWith(endpointId, kRadioPrefix)) return MeshLinkMedium::accelerator;
    return MeshLinkMedium::unspecified;
}

// Tracks the contact recording of one session. The completion is what dispose waits for, so every
// way a session can end has to reach finishBinding. The active flag is set when recording starts
// or the session connects, and lets additionStillAllowed accept a session that can record its
// contact but is not verified yet.
struct TransportDirectSessions::BindingJob {
    SharedResult<void> completion;
    bool active = false;
};

// Everything kept about one session. It is shared because queued tasks and the end-of-stream
// handlers need it after the endpoint has gone to a newer session or been erased. The queues and
// counters have no lock and rely on being used from one thread.
struct TransportDirectSessions::Attachment {
    // Turns null when the session object is destroyed, which can happen during any wait, so a test
    // made before a co_await proves nothing after it.
    QPointer<SecureSession> session;
    std::string endpointId;
    // The device the caller meant to reach, if it named one. Pairing compares it with the peer's
    // own id and with the contact the peer is recognised as.
    std::optional<std::string> expectedDeviceId;
    // Set when this pairing replaces the identity of an existing contact. Its contactGeneration is
    // then the revision the admission checks expect, in place of the number copied at attach.
    std::shared_ptr<ContactIdentityChange> identityChange;
    // True when this device asked for the connection, either by the session's own account or
    // through an unexpired entry in allowedRequestedPeers. Pairing then accepts the ordinary
    // request without waiting for a tap.
    bool locallyRequested = false;
    // The time of the request behind this conversation. It comes from the session or the matching
    // allowance at attach, or is filled in when the user accepts the request.
    std::optional<ProtocolTime> requestedConversationAt;
    // The number of the in-person addition that was running at attach. A later addition has
    // another number, so this session cannot be admitted on the strength of it.
    std::optional<std::uint64_t> additionGeneration;
    std::shared_ptr<BindingJob> bindingJob;
    // The contact revisions as they stood at attach. Admission compares them with the current ones
    // to notice a change made while the peers were still pairing.
    std::unordered_map<std::string, std::uint64_t> contactRevisionsAtAttach;
    std::unordered_map<std::string, std::uint64_t> restrictedRevisionsAtAttach;
    // Present once the mesh link has begun to be added. Later callers get this same result, so the
    // link is added only once for the attachment.
    std::optional<SharedResult<void>> meshIngress;
    std::shared_ptr<CommittedChannel> committed;
    std::shared_ptr<PeerConnectionRequest> request;
    // Captured at the first consent, approval or recording and then kept, so every later step of
    // the same session works with the same presentation.
    std::optional<ContactRecordingPresentation> presentation;
    // Added in person: the code is approved on this device.
    bool inPerson = false;
    // The relay admission check is held for the consent expiry.
    bool relayCheckHeld = false;
    // The close was handled; the end of the stream handles it otherwise,
    // for a session destroyed before its close event was taken.
    bool closeHandled = false;
    // What the session said as each state event was queued, for a close
    // handled once the session is gone.
    std::optional<PeerProfile> peerProfile;
    std::optional<std::string> closeReason;
    // Queued state events; none marks the end of the stream. The session
    // itself bounds them: it is ready for consent once, connects once and
    // closes once, and its end is marked by its finish and its destruction.
    std::deque<std::optional<SessionState>> states;
    // Set from the start of the drain task until the queue is found empty. It keeps a second drain
    // from starting, which would let two state handlers of one session overlap.
    bool drainingStates = false;
    // The packets waiting for the window, and their bytes.
    std::deque<Bytes> packets;
    // Must change together with every push, pop and clear of the queue, because the byte limit in
    // enqueuePacket is judged by this sum and not by walking the packets.
    std::size_t packetBytesQueued = 0;
    // The peer filled the queue: nothing more is taken from the session.
    bool packetsRefused = false;
    bool drainingPackets = false;
    // The packets whose handling runs, and their bytes; completed and
    // dropped when one of them ends.
    std::size_t packetsInFlight = 0;
    std::size_t packetBytesInFlight = 0;
    std::optional<SharedResult<void>> packetRoom;
    // Completes once every packet taken so far has queued its ordered
    // writes or ended.
    SharedResult<void> packetsSettled = SharedResult<void>::completed();

    // A peer with no entry at attach counts as revision 0. If it has another number by the time of
    // the check, the contact appeared or changed in between and the admission fails.
    std::uint64_t revisionAtAttach(const std::string& peerId) const {
        const auto found = contactRevisionsAtAttach.find(peerId);
        return found == contactRevisionsAtAttach.end() ? 0 : found->second;
    }
    // Compared with the current verification generation when the contact is bound, so that a
    // verification state changed since attach is not overwritten as verified.
    std::uint64_t restrictedAtAttach(const std::string& peerId) const {
        const auto found = restrictedRevisionsAtAttach.find(peerId);
        return found == restrictedRevisionsAtAttach.end() ? 0 : found->second;
    }
};

// The pairing port and the feature hooks are kept by reference, so both must outlive this object
// and the tasks it runs.
TransportDirectSessions::TransportDirectSessions(DirectSessionEnvironment environment, DirectPairingPort& pairing,
                                                 DirectFeatureHooks& features)
    : m_env(std::move(environment)), m_pairing(pairing), m_features(features) {}

// Destruction only cancels the tasks; it waits for no session and no binding. The orderly end is
// dispose, which has to be awaited beforehand by whoever needs it.
TransportDirectSessions::~TransportDirectSessions() {
    *m_alive = false;
    m_tasks.cancel();
}

void TransportDirectSessions::warn(const std::string& text) const {
    if (m_env.warn) m_env.warn(text);
}

// This is one counter for observers of the whole set of sessions. It is not the per-contact
// generation the admission checks compare, so raising it invalidates no pairing.
void TransportDirectSessions::raiseContactRevision() {
    ++m_contactRevision;
    Q_EMIT contactRevisionChanged();
}

// Counts the LAN endpoints that also have a link in the router, so a session still pairing without
// a link does not count. With "lan:1" linked and "lan:2" not, the count is 1. The signal goes out
// only when the number changes, which lets callers run this after any step that may have touched a
// link.
void TransportDirectSessions::updateLanLinks() {
    MeshRouter* router = m_env.router ? m_env.router() : nullptr;
    int count = 0;
    if (router != nullptr) {
        for (const auto& [endpointId, attachment] : m_endpoints) {
            if (startsWith(endpointId, kLanPrefix) && router->hasLink(endpointId)) ++count;
        }
    }
    if (count == m_lanLinkCount) return;
    m_lanLinkCount = count;
    Q_EMIT lanLinkCountChanged();
}

// Returns null for an unknown endpoint and also for a known one whose session was destroyed but
// whose close has not been handled yet. The pointer is not owning and should not be kept over a
// wait.
SecureSession* TransportDirectSessions::session(const std::string& endpointId) const {
    const auto found = m_endpoints.find(endpointId);
    return found == m_endpoints.end() ? nullptr : found->second->session.data();
}

CommittedChannel* TransportDirectSessions::channel(const std::string& endpointId) const {
    const auto found = m_endpoints.find(endpointId);
    return found == m_endpoints.end() ? nullptr : found->second->committed.get();
}

// Unlike the raw pointer above, the shared one keeps the channel object alive after its endpoint
// is erased. The channel is closed by then, so holding it does not keep it usable.
std::shared_ptr<CommittedChannel> TransportDirectSessions::committedChannel(const std::string& endpointId) const {
    const auto found = m_endpoints.find(endpointId);
    return found == m_endpoints.end() ? nullptr : found->second->committed;
}

// The ids are copied, so a caller can close or attach sessions while walking the result without
// disturbing the map.
std::vector<std::string> TransportDirectSessions::endpointIds() const {
    std::vector<std::string> ids;
    for (const auto& entry : m_endpoints) ids.push_back(entry.first);
    return ids;
}

// Matches on the peer's profile, and so finds only sessions that have one, are connected and were
// not declined. With several sessions to the same peer, the first in the map's order is returned.
std::optional<std::string> TransportDirectSessions::connectedEndpointOf(const std::string& peerId) const {
    for (const auto& [endpointId, attachment] : m_endpoints) {
        const SecureSession* session = attachment->session.data();
        if (session != nullptr && connectedAndOpen(*session) && session->peerProfile() &&
            session->peerProfile()->id == peerId) {
            return endpointId;
        }
    }
    return std::nullopt;
}

// Looks the session up by address, first among the owners of endpoints and then among the
// unfinished bindings. The result is null once the session is in neither, which callers read as a
// plain no.
std::shared_ptr<TransportDirectSessions::Attachment> TransportDirectSessions::attachmentOf(
    const SecureSession& session) const {
    for (const auto& [endpointId, attachment] : m_endpoints) {
        if (attachment->session.data() == &session) return attachment;
    }
    // A session that lost its endpoint to a newer one is still bound.
    for (const auto& attachment : m_binding) {
        if (attachment->session.data() == &session) return attachment;
    }
    return nullptr;
}

bool TransportDirectSessions::inPersonSession(const SecureSession& session) const {
    const auto attachment = attachmentOf(session);
    return attachment && attachment->inPerson;
}

// True from attach until finishBinding, whether or not recording has begun: the list is what
// counts here, not the job's active flag.
bool TransportDirectSessions::bindingJobRuns(const SecureSession& session) const {
    return std::any_of(m_binding.begin(), m_binding.end(),
                       [&session](const auto& attachment) { return attachment->session.data() == &session; });
}

// The stored flag alone does not answer the question. The admission is worked out again at the
// time of the call, so a contact blocked in the meantime gives false although the flag is still
// set.
bool TransportDirectSessions::relayAdmissionHeld(const SecureSession& session) const {
    const auto attachment = attachmentOf(session);
    return attachment && attachment->relayCheckHeld && relayAdmissionCurrent(*attachment);
}

// The pairing port is told even when no request is listed here, as it keeps its own. The change
// signal depends only on this list, so a call for an endpoint without a request stays silent.
void TransportDirectSessions::removeConnectionRequest(const std::string& endpointId) {
    const auto before = m_requests.size();
    std::erase_if(m_requests, [&endpointId](const auto& entry) { return entry.first == endpointId; });
    m_pairing.removeRequest(endpointId);
    if (m_requests.size() != before) Q_EMIT connectionRequestsChanged();
}

// Without a state store every contact has revision 0, which matches the 0 that an attachment
// reports for a contact missing from its copy.
std::uint64_t TransportDirectSessions::contactRevisionOf(const std::string& peerId) const {
    return m_env.state == nullptr ? 0 : m_env.state->contactGeneration(peerId);
}

// The restricted revisions in this class are the store's verification generations, counted apart
// from the contact generations, so one can move without the other.
std::uint64_t TransportDirectSessions::restrictedRevisionOf(const std::string& peerId) const {
    return m_env.state == nullptr ? 0 : m_env.state->verificationGeneration(peerId);
}

// --- attach -------------------------------------------------------------------

void TransportDirectSessions::attach(SecureSession& session, std::optional<std::string> endpointId,
                                     std::optional<std::string> expectedDeviceId) {
    // 1
    if (!m_env.mayCommunicate || !m_env.mayCommunicate()) {
        // Refused before a record exists, so there is no endpoint, binding or signal connection to
        // undo. A missing permission hook refuses as well.
        closeSessionLater(session, kEligibilityRequired);
        return;
    }
    // 2
    if (!endpointId) endpointId = kLanPrefix + std::to_string(m_attachGeneration++);
    // 3
    auto attachment = std::make_shared<Attachment>();
    attachment->session = &session;
    attachment->endpointId = *endpointId;
    attachment->expectedDeviceId = expectedDeviceId;
    attachment->identityChange = m_pairing.identityChangeFor(session);
    const ProtocolTime now = m_env.now();
    std::optional<RequestedPeer> taken;
    // An allowance is looked up only if the session does not itself say that the user asked. It is
    // removed as it is taken, even when it has expired, so one request serves at most one session.
    if (!session.requestedByUser() && expectedDeviceId) {
        const auto found = allowedRequestedPeers.find(*expectedDeviceId);
        if (found != allowedRequestedPeers.end()) {
            taken = found->second;
            allowedRequestedPeers.erase(found);
        }
    }
    // The comparison is strict: an allowance that expires exactly now no longer counts.
    attachment->locallyRequested = session.requestedByUser() || (taken && taken->expires > now);
    // The session's own time comes first. The allowance's time is used only if the allowance was
    // still valid, because in that branch nothing else could have made the attachment locally
    // requested.
    if (session.requestedConversationAt()) {
        attachment->requestedConversationAt = session.requestedConversationAt();
    } else if (attachment->locallyRequested && taken) {
        attachment->requestedConversationAt = taken->at;
    }
    // Left empty when no addition runs. additionStillAllowed then asks whether contacts are
    // restricted instead of comparing generations.
    if (m_pairing.inPersonAdditionActive()) attachment->additionGeneration = inPersonAdditionGeneration;
    if (m_env.state != nullptr) {
        // Both tables are copied whole because the peer's final id may not be known until pairing;
        // the lookup by id comes later, against the numbers of this moment.
        attachment->contactRevisionsAtAttach = m_env.state->contactGenerations;
        attachment->restrictedRevisionsAtAttach = m_env.state->verificationGenerations;
    }
    attachment->bindingJob = std::make_shared<BindingJob>();
    // 4
    m_endpoints.insert_or_assign(*endpointId, attachment);
    // At this point a session attached earlier under the same endpoint id has been displaced. Its
    // record lives on through its signal handlers and, if unfinished, through the binding list,
    // but owns is false for it from here on.
    raiseContactRevision();
    if (m_env.sessionAttached) m_env.sessionAttached(*endpointId, session);
    // 5
    QPointer<SecureSession> guarded(&session);
    // The channel is held by the attachment, so its callbacks hold the attachment weakly; a strong
    // pointer would close a cycle and neither would be freed.
    std::weak_ptr<Attachment> weak = attachment;
    const std::weak_ptr<bool> alive = m_alive;
    CommittedChannelOptions options;
    // The channel can outlive the session, so each writer tests the guarded pointer and fails with
    // kChannelClosed rather than reaching into a destroyed object.
    options.writePrioritized = [guarded](Bytes bytes,
                                         TransmissionPriority priority) -> std::optional<QCoro::Task<void>> {
        if (guarded.isNull()) throw StateError(kChannelClosed);
        return guarded->send(std::move(bytes), priority);
    };
    options.writeGuarded = [guarded](Bytes bytes, TransmissionPriority priority,
                                     CurrentPredicate current) -> QCoro::Task<void> {
        if (guarded.isNull()) throw StateError(kChannelClosed);
        auto sending = guarded->send(std::move(bytes), priority, std::move(current));
        co_await sending;
    };
    // A failed delivery ends the whole session, not just one send. The clean-up then follows the
    // usual path through the closed event.
    options.onFailure = [this, guarded, alive](std::exception_ptr) {
        if (alive.expired() || guarded.isNull()) return;
        closeSessionLater(*guarded, kDirectDeliveryFailed);
    };
    // The two plain callbacks are the channel's two directions: what it delivers after receiving
    // goes to routeMessage, and what it has to put on the wire goes to the session. routePacket is
    // what feeds incoming packets into it.
    attachment->committed = std::make_shared<CommittedChannel>(
        *m_env.timers,
        [this, weak](Bytes bytes) -> QCoro::Task<void> {
            auto locked = weak.lock();
            if (!locked) throw StateError(kChannelClosed);
            auto routing = routeMessage(std::move(locked), std::move(bytes));
            co_await routing;
        },
        [guarded](Bytes bytes) -> QCoro::Task<void> {
            if (guarded.isNull()) throw StateError(kChannelClosed);
            auto sending = guarded->send(std::move(bytes));
            co_await sending;
        },
        std::move(options));
    // 6
    m_binding.push_back(attachment);
    // 7, 8
    QObject::connect(&session, &SecureSession::stateChanged, this, [this, weak, guarded](SessionState state) {
        auto locked = weak.lock();
        if (!locked) return;
        if (guarded) {
            locked->peerProfile = guarded->peerProfile();
            locked->closeReason = guarded->closeReason();
        }
        enqueueState(locked, state);
    });
    QObject::connect(&session, &SecureSession::packetReceived, this, [this, weak](const Bytes& packet) {
        if (auto locked = weak.lock()) enqueuePacket(locked, packet);
    });
    // The end of the stream still finishes the binding of a session that
    // lost its endpoint to a newer one, and the close of a session destroyed
    // before its close was taken, so these two hold the attachment.
    const auto ended = [this, attachment] {
        // Both signals below can fire for one session, which leaves two end marks. The first
        // handles the close if that has not been done, which sets closeHandled; the second then
        // only repeats finishBinding, which tolerates it.
        attachment->states.emplace_back(std::nullopt);
        if (attachment->drainingStates) return;
        attachment->drainingStates = true;
        m_tasks.start([this, attachment]() { return drainStates(attachment); }, "direct session states");
    };
    QObject::connect(&session, &SecureSession::finished, this, ended);
    QObject::connect(&session, &QObject::destroyed, this, ended);
}

// Used where the caller cannot or should not wait. Nothing here takes the endpoint down;
// handleClosed does that once the closed event is drained.
void TransportDirectSessions::closeSessionLater(SecureSession& session, const std::string& reason) {
    // Not awaited: the close's own clean-up runs from the closed event.
    auto closing = session.close(reason);
    (void)closing;
}

// Takes the attachment by value, so the record survives the wait even if the endpoint is erased
// meanwhile. A session that is already gone needs no close.
QCoro::Task<void> TransportDirectSessions::closeSession(std::shared_ptr<Attachment> attachment, std::string reason) {
    if (attachment->session.isNull()) co_return;
    auto closing = attachment->session->close(std::move(reason));
    co_await closing;
}

void TransportDirectSessions::enqueueState(const std::shared_ptr<Attachment>& attachment, SessionState state) {
    attachment->states.emplace_back(state);
    if (attachment->drainingStates) return;
    // Set before the start: if the task ran to its end inside that call, setting the flag
    // afterwards would leave it true with no drain alive, and later events would never be handled.
    attachment->drainingStates = true;
    m_tasks.start([this, attachment]() { return drainStates(attachment); }, "direct session states");
}

void TransportDirectSessions::enqueuePacket(const std::shared_ptr<Attachment>& attachment, const Bytes& packet) {
    if (attachment->packetsRefused) return;
    // The count is tested before the packet is added, the bytes with it included. A single packet
    // larger than the byte limit is therefore refused even by an empty queue. Passing either limit
    // costs the peer the session, since dropping one packet would leave a gap in an ordered
    // stream.
    if (attachment->packets.size() >= kDirectPacketsQueued ||
        attachment->packetBytesQueued + packet.size() > kDirectPacketBytesQueued) {
        refusePackets(attachment);
        return;
    }
    attachment->packets.push_back(packet);
    attachment->packetBytesQueued += packet.size();
    if (attachment->drainingPackets) return;
    attachment->drainingPackets = true;
    m_tasks.start([this, attachment]() { return drainPackets(attachment); }, "direct session packets");
}

void TransportDirectSessions::refusePackets(const std::shared_ptr<Attachment>& attachment) {
    // Set first, so that packets arriving while the close is under way are ignored by
    // enqueuePacket and cannot fill the queue again.
    attachment->packetsRefused = true;
    // Freed now, not when the drain next looks: the packets in the window
    // run on, but none of these will.
    std::deque<Bytes>().swap(attachment->packets);
    attachment->packetBytesQueued = 0;
    warn(kDirectPacketQueueFull);
    if (SecureSession* session = attachment->session.data()) closeSessionLater(*session, kDirectPacketQueueFull);
}

// Runs as the only drain of its attachment, so a handler that waits also holds back the events
// behind it: connected is not handled until pairing has returned. Events that arrive during a wait
// join the queue and are taken by the same loop.
QCoro::Task<void> TransportDirectSessions::drainStates(std::shared_ptr<Attachment> attachment) {
    while (!attachment->states.empty()) {
        const std::optional<SessionState> next = attachment->states.front();
        attachment->states.pop_front();
        if (!next) {
            // A session destroyed without its close handled goes as if it
            // had closed: nothing else would ever take its endpoint down.
            if (attachment->closeHandled) {
                finishBinding(attachment);
            } else {
                handleClosed(attachment);
            }
            continue;
        }
        // A handler's failure is dealt with here and the loop goes on, so the closed event that
        // follows from it is still taken by this drain.
        try {
            auto handling = handleState(attachment, *next);
            co_await handling;
        } catch (const OperationCancelled&) {
            // Cancellation is passed on, because treating it as a failed session would warn and
            // close the session for a reason that is not the peer's.
            throw;
        } catch (...) {
            handleStateError(attachment, std::current_exception());
        }
    }
    // Nothing is awaited between finding the queue empty and clearing the flag, so no event can
    // slip in between and be left without a drain.
    attachment->drainingStates = false;
}

void TransportDirectSessions::startWaveRequestRetirement(const std::shared_ptr<Attachment>& attachment) {
    m_tasks.start(
        [this, attachment]() -> QCoro::Task<void> {
            // The retirement runs in a task of its own so that the state handler need not wait for
            // it. The session can be gone by the time the task runs, hence the test.
            if (attachment->session.isNull()) co_return;
            auto retiring = m_pairing.retireWaveRequest(*attachment->session);
            co_await retiring;
        },
        "direct wave request retirement");
}

// Starts a task per packet and waits in two places: before the start until the window has room,
// and after it until the packet has fixed its place in the order. Handling can thus overlap, while
// the ordered writes cannot overtake each other.
QCoro::Task<void> TransportDirectSessions::drainPackets(std::shared_ptr<Attachment> attachment) {
    while (!attachment->packets.empty()) {
        // One packet is always taken, however large; more only within the
        // bound of what a peer may have this device hold at once.
        // A refused queue is empty when the wait ends.
        while (!attachment->packets.empty() && attachment->packetsInFlight > 0 &&
               (attachment->packetsInFlight >= kDirectPacketsInFlight ||
                attachment->packetBytesInFlight + attachment->packets.front().size() > kDirectPacketBytesInFlight)) {
            // The result is good for one wake-up, so a new one is made for each wait, and the loop
            // tests again afterwards. With a byte bound of 100, 90 in flight and a next packet of
            // 40, a finished packet of 20 leaves 70, and 110 is still too much, so the drain waits
            // once more.
            if (!attachment->packetRoom) attachment->packetRoom.emplace();
            const SharedResult<void> room = *attachment->packetRoom;
            auto waiting = room.wait(m_tasks.token());
            co_await waiting;
        }
        if (attachment->packets.empty()) break;
        Bytes packet = std::move(attachment->packets.front());
        attachment->packets.pop_front();
        // From here the packet's bytes count against the window and no longer against the queue;
        // the two sums together cover what is held for this peer.
        attachment->packetBytesQueued -= packet.size();
        ++attachment->packetsInFlight;
        attachment->packetBytesInFlight += packet.size();
        // The next packet starts once this one's handling has fixed its
        // place in the session's order, at the latest when it ends.
        const TurnOffer turn(attachment->packetsSettled);
        // Links the packets into a chain: the next packet will see this one's settled result as
        // its earlier one. Of A, B and C, C waits on B, which settles only after A.
        attachment->packetsSettled = turn.settled();
        // Read before the start call moves the packet away, because the undo below still needs the
        // size.
        const std::size_t bytes = packet.size();
        const bool started = turn.run([&] {
            return m_tasks.start(
                [this, attachment, turn, packet = std::move(packet)]() mutable {
                    return handlePacket(attachment, std::move(packet), turn);
                },
                "direct session packet");
        });
        // Without a started task there is no handler whose Release would give the window back and
        // settle the turn, so both are done here. Left out, whatever waits on this turn would wait
        // for good.
        if (!started) {
            --attachment->packetsInFlight;
            attachment->packetBytesInFlight -= bytes;
            turn.settle();
            break;
        }
        if (!turn.hasPassed()) {
            auto passing = turn.passed().wait(m_tasks.token());
            co_await passing;
        }
    }
    attachment->drainingPackets = false;
}

QCoro::Task<void> TransportDirectSessions::handlePacket(std::shared_ptr<Attachment> attachment, Bytes packet,
                                                        TurnOffer turn) {
    // Ties the give-back to leaving the coroutine, whether by return, error or cancellation. It
    // refers to the attachment through the coroutine's own shared pointer, which outlives this
    // local.
    struct Release {
        Attachment& attachment;
        TurnOffer turn;
        std::size_t bytes;
        ~Release() {
            turn.settle();
            --attachment.packetsInFlight;
            attachment.packetBytesInFlight -= bytes;
            // The member is emptied before the result completes. A drain that resumes inside
            // complete and has to wait again then makes a fresh result instead of finding the
            // finished one.
            if (attachment.packetRoom) std::exchange(attachment.packetRoom, std::nullopt)->complete();
        }
    } release{*attachment, turn, packet.size()};
    try {
        auto routing = routePacket(attachment, std::move(packet));
        co_await routing;
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // One packet that fails is reported and left at that; the session stays open and the
        // packets behind it go on.
        warn(kDirectPacketNotCommitted + describeException(std::current_exception()));
    }
    // Settled only after every earlier packet, which a handling that ended
    // before an earlier one queued its writes must not pass over.
    if (!turn.earlier().isFinished()) {
        auto earlier = turn.earlier().wait(m_tasks.token());
        co_await earlier;
    }
}

// A packet's handler that does not take part in the turns runs only once
// every earlier packet's ordered writes are queued.
QCoro::Task<void> TransportDirectSessions::awaitEarlierPackets(SharedResult<void> earlier) {
    if (earlier.isFinished()) co_return;
    auto waiting = earlier.wait(m_tasks.token());
    co_await waiting;
}

// --- checks -------------------------------------------------------------------

bool TransportDirectSessions::owns(const Attachment& attachment) const {
    // Compares the record and not only the id. After a newer session took "lan:3", that id is
    // still in the map, but it belongs to another attachment, so the old one gets false.
    const auto found = m_endpoints.find(attachment.endpointId);
    return found != m_endpoints.end() && found->second.get() == &attachment;
}

// Gives two ways to pass. An in-person session that is verified or recording passes even if the
// app left the foreground or the addition ended. Any other needs the foreground, and then either
// unrestricted contacts, if it was attached outside an addition, or the very addition it was
// attached in: one from addition 3 fails once addition 4 runs.
bool TransportDirectSessions::additionStillAllowed(const Attachment& attachment) const {
    if (m_env.closed() || !m_env.mayCommunicate()) return false;
    const SecureSession* session = attachment.session.data();
    if (session == nullptr) return false;
    // Being able to record counts only while the binding job is active, so the ability alone does
    // not admit a session before recording has started.
    const bool verifiedOrRecording =
        session->isVerified() || (attachment.bindingJob->active && session->canRecordContact());
    if (attachment.inPerson && verifiedOrRecording && !session->verificationOnly() &&
        !m_pairing.cancelledVerification(*session)) {
        return true;
    }
    if (!m_env.uiForeground || !m_env.uiForeground()) return false;
    if (!attachment.additionGeneration) return !m_env.contactsRestricted();
    return m_pairing.inPersonAdditionActive() && inPersonAdditionGeneration == *attachment.additionGeneration;
}

// A routed frame's route, as a registered feature reads it: the attachment
// still relays for the session that carried the frame.
class TransportDirectSessions::AttachmentRoute final : public FeatureRoute {
public:
    AttachmentRoute(const TransportDirectSessions& sessions, std::weak_ptr<Attachment> attachment,
                    std::weak_ptr<bool> alive)
        : m_sessions(sessions), m_attachment(std::move(attachment)), m_alive(std::move(alive)) {}

    // The alive test stands before the reference to the sessions object is used, because a feature
    // can keep this route longer than that object lives. The answer is worked out at each call and
    // never stored.
    bool current() const override {
        const auto locked = m_attachment.lock();
        return !m_alive.expired() && locked && m_sessions.relayAdmissionCurrent(*locked);
    }

private:
    const TransportDirectSessions& m_sessions;
    std::weak_ptr<Attachment> m_attachment;
    std::weak_ptr<bool> m_alive;
};

// The main gate for mesh traffic and contact changes. It has no side effects and is handed out as
// a predicate, so whoever holds it asks again at the moment of use and sees a block, a replaced
// endpoint or a changed contact since the last answer.
bool TransportDirectSessions::relayAdmissionCurrent(const Attachment& attachment) const {
    if (m_env.closed() || !owns(attachment)) return false;
    const SecureSession* session = attachment.session.data();
    if (session == nullptr || !session->meshRelayReady() || !session->peerProfile()) return false;
    if (!m_env.mayCommunicate()) return false;
    ContactBook* contacts = m_env.contacts();
    const std::string& peerId = session->peerProfile()->id;
    if (contacts == nullptr || contacts->blocked(peerId)) return false;
    if (m_pairing.cancelledVerification(*session)) return false;
    // A revision of 4 at attach and 5 now means the contact changed under the session, and the
    // admission is over. When the session is replacing an identity, the change carries the number
    // to expect.
    const std::uint64_t expected =
        attachment.identityChange ? attachment.identityChange->contactGeneration : attachment.revisionAtAttach(peerId);
    if (contactRevisionOf(peerId) != expected) return false;
    // Applies to in-person additions. Before the session is connected an open addition is enough;
    // once connected, the code must have been verified as well.
    if (session->codeApprovalRequired() && !session->verificationOnly()) {
        if (!additionStillAllowed(attachment)) return false;
        if (connectedAndOpen(*session) && !session->isVerified()) return false;
    }
    if (!automaticBothSides(*session)) return true;
    // Between two automatic ends no user confirms anything, so the hello must still be recognised
    // as the contact the private profile names. A missing hello or another contact's id ends the
    // admission.
    if (!session->peerHelloProfile()) return false;
    const auto recognized = contacts->recognized(*session->peerHelloProfile());
    return recognized && recognized->id == peerId;
}

// A lighter test than relay admission: it looks at the session and a cancelled verification, not
// at endpoint ownership or contact revisions.
bool TransportDirectSessions::openAndCurrent(const Attachment& attachment) const {
    const SecureSession* session = attachment.session.data();
    return session != nullptr && connectedAndOpen(*session) && !m_pairing.cancelledVerification(*session);
}

std::optional<SharedResult<void>> TransportDirectSessions::prepareMeshIngress(
    const std::shared_ptr<Attachment>& attachment) {
    // Admission is tested before the stored result is returned, so a session that has lost it does
    // not get its existing link back. Callers read an empty result as a refusal and either throw
    // or close.
    if (!relayAdmissionCurrent(*attachment)) return std::nullopt;
    if (attachment->meshIngress) return attachment->meshIngress;
    MeshRouter* router = m_env.router ? m_env.router() : nullptr;
    if (router == nullptr) return std::nullopt;
    std::weak_ptr<Attachment> weak = attachment;
    const std::weak_ptr<bool> alive = m_alive;
    auto current = [this, weak, alive] {
        const auto locked = weak.lock();
        return !alive.expired() && locked && relayAdmissionCurrent(*locked);
    };
    // Tells relayAdmissionHeld that a link now depends on this check. It is cleared when the
    // contact has been remembered, when the session closes or when a state handler fails.
    attachment->relayCheckHeld = true;
    QPointer<SecureSession> guarded = attachment->session;
    MeshLinkWriters writers;
    // Each writer hands the admission test to the session along with the bytes, so the answer can
    // be asked for when they are sent and not only when the link was made.
    writers.plain = [guarded, current](Bytes bytes) -> QCoro::Task<void> {
        if (guarded.isNull()) throw StateError(kUnapprovedMeshLink);
        auto sending = guarded->sendMeshRelay(std::move(bytes), current);
        co_await sending;
    };
    writers.prioritized = [guarded, current](Bytes bytes, TransmissionPriority priority) -> QCoro::Task<void> {
        if (guarded.isNull()) throw StateError(kUnapprovedMeshLink);
        auto sending = guarded->sendMeshRelay(std::move(bytes), current, priority);
        co_await sending;
    };
    writers.guarded = [guarded, current](Bytes bytes, TransmissionPriority priority,
                                         MeshCurrency check) -> QCoro::Task<void> {
        if (guarded.isNull()) throw StateError(kUnapprovedMeshLink);
        // The router's own condition is joined to the admission test. A missing condition counts
        // as met, but the admission test applies in every case.
        std::function<bool()> both = [current, check] { return current() && (!check || check()); };
        auto sending = guarded->sendMeshRelay(std::move(bytes), both, priority);
        co_await sending;
    };
    // The peer's alias rotates while the session stays up, at the earliest
    // every quarter of an hour: its next presence on the link, signed by the
    // new alias, still names the session's contact in its recognition tags,
    // which only that contact and this device can make. Any other presence
    // (a relay passing on someone else's, a stranger's) leaves the peer be.
    router->links().setPeerRenewal("direct sessions", [this, alive](const std::string& linkId,
                                                                    const PeerProfile& announced) {
        // This is registered again under the same name for each new link, so the callback works
        // for all of them: it finds the attachment by the link id and captures none.
        if (alive.expired()) return false;
        const auto found = m_endpoints.find(linkId);
        if (found == m_endpoints.end() || !found->second->meshIngress || !relayAdmissionCurrent(*found->second)) {
            return false;
        }
        DiscoveryIdentity* discovery = m_env.discovery ? m_env.discovery() : nullptr;
        if (discovery == nullptr) return false;
        // An alias already authenticated is looked up directly; only an unknown one goes through
        // recognition.
        std::optional<PeerProfile> known = discovery->authenticated(announced.id);
        if (!known) known = discovery->recognize(announced);
        // The session and its profile can be read here because relayAdmissionCurrent has just
        // required both and nothing was awaited since.
        return known && known->id == found->second->session->peerProfile()->id;
    });
    MeshLinkOptions options;
    options.medium = directLinkMedium(attachment->endpointId);
    options.peer = meshLinkPeer(*attachment->session);
    // The task becomes a shared result because its users differ: handling of the connection waits
    // for it, while mesh frames and recording only need to know that the link was begun.
    auto adding = SharedResult<void>::fromTask(router->addLink(attachment->endpointId, std::move(writers), options));
    attachment->meshIngress = adding;
    return adding;
}

// --- state events -------------------------------------------------------------

QCoro::Task<void> TransportDirectSessions::handleState(std::shared_ptr<Attachment> attachment, SessionState state) {
    SecureSession* session = attachment->session.data();
    // A close queued before its session was destroyed is still a close.
    if (session == nullptr) {
        if (state == SessionState::closed) handleClosed(attachment);
        co_return;
    }
    // 3
    if (state == SessionState::connected) attachment->bindingJob->active = true;
    updateLanLinks();
    // Copied from the session, as the handlers below keep it across waits in which the session may
    // disappear.
    const std::optional<PeerProfile> profile = session->peerProfile();
    // 4, 5
    switch (state) {
        case SessionState::pairing:
            if (profile) {
                auto pairing = handlePairing(attachment, *profile);
                co_await pairing;
            }
            break;
        case SessionState::connected:
            if (profile) {
                auto connected = handleConnected(attachment, *profile);
                co_await connected;
            }
            break;
        case SessionState::closed: handleClosed(attachment); break;
    }
}

void TransportDirectSessions::handleClosed(const std::shared_ptr<Attachment>& attachment) {
    SecureSession* session = attachment->session.data();
    // Set at once, so that a later end mark finishes the binding and does not take the endpoint
    // down a second time.
    attachment->closeHandled = true;
    if (attachment->identityChange) {
        m_pairing.retireIdentityChange(attachment->identityChange, false, true);
    }
    // Done before the ownership test, because a displaced session also has a binding that others
    // may be waiting for.
    finishBinding(attachment);
    // The wave requests forget a destroyed session themselves.
    if (session != nullptr) m_pairing.dropWaveRequest(*session);
    attachment->relayCheckHeld = false;
    attachment->inPerson = false;
    if (!owns(*attachment)) {
        // The endpoint went to a newer session, but this one's channel is
        // still its own: closed with its link, a send waiting on it fails
        // now instead of waiting out a receipt that cannot come.
        if (attachment->committed) attachment->committed->close();
        return;
    }
    const std::string endpointId = attachment->endpointId;
    // 1
    removeConnectionRequest(endpointId);
    // 2
    const std::optional<std::string> reason = session != nullptr ? session->closeReason() : attachment->closeReason;
    if (reason && startsWith(*reason, kUpdateRequiredPrefix) && m_env.showUpdateRequired) {
        m_env.showUpdateRequired();
    }
    // 3
    m_endpoints.erase(endpointId);
    raiseContactRevision();
    // The endpoint has been erased by now, so code that reacts to the closing channel no longer
    // finds this session under it.
    if (attachment->committed) attachment->committed->close();
    if (startsWith(endpointId, kRadioPrefix) && m_env.removeNearbyEndpoint) {
        m_env.removeNearbyEndpoint(endpointId.substr(std::string_view(kRadioPrefix).size()));
    }
    if (MeshRouter* router = m_env.router ? m_env.router() : nullptr) router->removeLink(endpointId);
    updateLanLinks();
    // 4
    const std::optional<PeerProfile> profile = session != nullptr ? session->peerProfile() : attachment->peerProfile;
    if (!profile) return;
    if (const auto connections = m_env.connections ? m_env.connections() : nullptr) {
        // The registry is touched only if it still names this endpoint. When "lan:2" closes after
        // the peer was registered on "radio:ab", the newer registration stays.
        if (connections->getEndpointId(profile->id) == endpointId) {
            m_tasks.start([connections, id = profile->id]() { return connections->unregisterConnection(id); },
                          "direct connection unregistration");
        }
    }
    if (m_env.refreshPeers) {
        auto refresh = m_env.refreshPeers;
        m_tasks.start([refresh]() { return refresh(); }, "direct peer refresh");
    }
}

void TransportDirectSessions::handleStateError(const std::shared_ptr<Attachment>& attachment,
                                               const std::exception_ptr& error) {
    // Finishing the binding comes first, since it is due even for a session that is gone or
    // displaced; nothing further is done for those. For the rest, a neutral request keeps its
    // session and is retired in the background, while any other session loses its mesh link and is
    // closed.
    warn(kLocalSessionError + describeException(error));
    finishBinding(attachment);
    attachment->relayCheckHeld = false;
    SecureSession* session = attachment->session.data();
    if (session == nullptr || !owns(*attachment)) return;
    if (m_pairing.keepNeutralRequest(*session)) {
        startWaveRequestRetirement(attachment);
        return;
    }
    // The link goes before the close starts, so the router stops using a session that is on its
    // way out.
    if (MeshRouter* router = m_env.router ? m_env.router() : nullptr) router->removeLink(attachment->endpointId);
    closeSessionLater(*session, kLocalSessionAdmissionFailed);
}

// Reached from the connected handler, the close, a handler's failure and the end mark, often more
// than once for a session. Removing an absent entry does nothing and the completion is guarded, so
// repeats only raise the revision again.
void TransportDirectSessions::finishBinding(const std::shared_ptr<Attachment>& attachment) {
    std::erase(m_binding, attachment);
    if (!attachment->bindingJob->completion.isFinished()) attachment->bindingJob->completion.complete();
    raiseContactRevision();
}

// Searches only the endpoint map, so a session displaced by a newer one is refused even if its
// binding is still open. A session whose binding has finished is refused too, which prevents
// recording a contact through it again.
QCoro::Task<void> TransportDirectSessions::recordDirectContact(SecureSession& session, ContactConfirmation commit) {
    std::shared_ptr<Attachment> attachment;
    for (const auto& entry : m_endpoints) {
        if (entry.second->session.data() == &session) attachment = entry.second;
    }
    if (!attachment || std::find(m_binding.begin(), m_binding.end(), attachment) == m_binding.end()) {
        throw StateError(kOriginalDirectConnectionEnded);
    }
    auto admitting = admitRecording(std::move(attachment), std::move(commit));
    co_await admitting;
}

QCoro::Task<void> TransportDirectSessions::admitRecording(
    std::shared_ptr<Attachment> attachment, std::function<QCoro::Task<void>(std::function<bool()>)> commit) {
    if (!prepareMeshIngress(attachment)) throw StateError(kMeshAdmissionRetired);
    SecureSession* session = attachment->session.data();
    if (session == nullptr) throw StateError(kMeshAdmissionRetired);
    // From here additionStillAllowed takes the ability to record as enough, so the recording can
    // go on before the session counts as verified.
    attachment->bindingJob->active = true;
    updateLanLinks();
    if (!attachment->presentation) {
        attachment->presentation = m_pairing.captureContactRecordingPresentation(*session);
    }
    // Without a profile the id stays empty and both revisions below are normally those of an
    // unknown contact.
    const std::string peerId = session->peerProfile() ? session->peerProfile()->id : std::string();
    const bool codeApproval = session->codeApprovalRequired();
    std::weak_ptr<Attachment> weak = attachment;
    DirectPairingPort::RecordingAdmission admission;
    admission.commit = std::move(commit);
    admission.consentGestureAt = m_pairing.ordinaryConsentGesture(*session, attachment->requestedConversationAt);
    admission.identityChange = attachment->identityChange;
    admission.codeApprovalRequired = codeApproval;
    admission.presentation = *attachment->presentation;
    admission.endpointId = attachment->endpointId;
    // The numbers from attach are passed on, not the current ones; current ones would hide a
    // change made while the peers were pairing.
    admission.revision = attachment->revisionAtAttach(peerId);
    admission.restrictedRevision = attachment->restrictedAtAttach(peerId);
    const std::weak_ptr<bool> alive = m_alive;
    // Narrower than relay admission: the attachment must own its endpoint, its binding must be
    // unfinished and, with code approval, the addition must still hold. It turns false as soon as
    // finishBinding runs.
    admission.current = [this, weak, codeApproval, alive] {
        const auto locked = weak.lock();
        if (alive.expired() || !locked || !owns(*locked)) return false;
        if (std::find(m_binding.begin(), m_binding.end(), locked) == m_binding.end()) return false;
        return !codeApproval || additionStillAllowed(*locked);
    };
    auto admitting = m_pairing.admitContactRecording(*session, std::move(admission));
    co_await admitting;
}

// --- pairing ------------------------------------------------------------------

QCoro::Task<void> TransportDirectSessions::handlePairing(std::shared_ptr<Attachment> attachment, PeerProfile profile) {
    // The state handler has just tested the session, and no branch uses this reference after a
    // wait. The method ends in one of three ways: the session is refused, a recognised contact
    // goes through without a prompt, or a request is listed for the user.
    SecureSession& session = *attachment->session;
    ContactBook* contacts = m_env.contacts();
    if (contacts == nullptr) co_return;
    // 1
    const bool waved = session.localWaveBand().has_value() || session.peerWaveBand().has_value();
    if (waved) {
        // A wave session needs a request that the pairing port still holds and regards as current,
        // and a wave from the peer must also be visible here. Otherwise the request is retired and
        // nothing is shown.
        if (!m_pairing.hasWaveRequest(session) || !m_pairing.waveRequestCurrent(session) ||
            (session.peerWaveBand() && !session.incomingWaveVisible())) {
            auto retiring = m_pairing.retireWaveRequest(session);
            co_await retiring;
            co_return;
        }
    }
    // 2
    const std::optional<PeerProfile> recognized = contacts->recognized(profile);
    const std::optional<std::string> recognizedId =
        recognized ? std::optional<std::string>(recognized->id) : std::nullopt;
    // Another id than expected is accepted if the peer is recognised as the expected contact. With
    // "A" expected and a profile id "X", recognition as "A" passes, while recognition as "B" or
    // none at all is unexpected. Without an expected id nothing is.
    const bool unexpected = attachment->expectedDeviceId && *attachment->expectedDeviceId != profile.id &&
                            (!recognizedId || *recognizedId != *attachment->expectedDeviceId);
    if (unexpected || contacts->blocked(profile.id)) {
        if (m_pairing.keepNeutralRequest(session)) {
            startWaveRequestRetirement(attachment);
        } else {
            closeSessionLater(session, kIdentityChangedOrBlocked);
        }
        co_return;
    }
    // 3
    const bool codeApproval = session.codeApprovalRequired();
    // A recognised contact needs no new request. A verified identity is approved and any other
    // consents; a wave or an in-person code leaves this path and goes through the steps below.
    if (!waved && recognizedId && !codeApproval) {
        if (!attachment->presentation)
            attachment->presentation = m_pairing.captureContactRecordingPresentation(session);
        if (contacts->hasVerifiedIdentity(*recognizedId)) {
            auto approving = session.approve(true);
            co_await approving;
        } else if (helloAccepted(session)) {
            auto consenting = session.consent(true);
            co_await consenting;
        }
        co_return;
    }
    // 4
    if (codeApproval) {
        // Code approval is taken only on a "lan:" endpoint; a session on any other kind is closed
        // before a request is shown.
        if (!startsWith(attachment->endpointId, kLanPrefix)) {
            auto closing = closeSession(attachment, kInPersonNeedsLanOrBle);
            co_await closing;
            co_return;
        }
        if (!additionStillAllowed(*attachment)) {
            auto closing = closeSession(attachment, kInPersonAdditionEnded);
            co_await closing;
            co_return;
        }
        // Set only after the addition was found open. From now on verification or recording can
        // carry the session through additionStillAllowed without the foreground.
        attachment->inPerson = true;
    } else if (m_env.contactsRestricted()) {
        // With contacts restricted, a stranger outside an in-person addition is declined without
        // asking the user.
        auto declining = session.decline();
        co_await declining;
        co_return;
    }
    // 5
    if (!session.readyCode()) throw StateError("Pairing code unavailable");
    PeerConnectionRequest::Fields fields;
    fields.code = *session.readyCode();
    fields.name = profile.name;
    fields.deviceId = profile.id;
    fields.inPerson = codeApproval;
    DiscoveryIdentity* discovery = m_env.discovery ? m_env.discovery() : nullptr;
    // The peer counts as anonymous unless discovery already authenticates its id; without
    // discovery nobody vouches for it.
    fields.anonymous = discovery == nullptr || !discovery->authenticated(profile.id);
    // Since helloAccepted is true for every session here, this comes down to codeApproval, and
    // legacyPeer below is false.
    fields.verificationOnly = codeApproval || !helloAccepted(session);
    fields.legacyPeer = !helloAccepted(session);
    // Neutral means that neither side asked for a conversation: no local request and none reported
    // by the peer.
    fields.neutral = !attachment->locallyRequested && !session.peerRequestedConversation();
    fields.wave = waved;
    // For a wave the direction follows from whether this device waved; otherwise from who
    // requested the connection.
    fields.outgoing = waved ? session.localWaveBand().has_value() : attachment->locallyRequested;
    std::weak_ptr<Attachment> weak = attachment;
    const std::weak_ptr<bool> alive = m_alive;
    PeerConnectionRequest::Actions actions;
    // The attachment holds the request, so the actions hold the attachment weakly to avoid a
    // cycle. They can be triggered long after pairing, when the session is gone, and then end
    // without doing anything.
    actions.accept = [this, weak, alive]() -> QCoro::Task<void> {
        const auto locked = weak.lock();
        if (alive.expired() || !locked || locked->session.isNull()) co_return;
        SecureSession& pairing = *locked->session;
        if (!locked->presentation) locked->presentation = m_pairing.captureContactRecordingPresentation(pairing);
        // The tap is recorded as the gesture only if no earlier request supplied a time and the
        // port allows it, so a time set at attach is not replaced by a later one.
        if (!locked->locallyRequested && !locked->requestedConversationAt &&
            m_pairing.canRecordOrdinaryConsentGesture(pairing)) {
            locked->requestedConversationAt = m_env.now();
        }
        auto consenting = pairing.consent();
        co_await consenting;
    };
    actions.reject = [this, weak]() -> QCoro::Task<void> {
        const auto locked = weak.lock();
        if (!locked || locked->session.isNull()) co_return;
        auto declining = m_pairing.declineConversation(*locked->session);
        co_await declining;
    };
    actions.verify = [this, weak, codeApproval, alive]() -> QCoro::Task<void> {
        const auto locked = weak.lock();
        if (alive.expired() || !locked || locked->session.isNull()) co_return;
        // The request can stay on screen longer than the addition it belongs to, so the permission
        // is tested at the moment of the tap.
        if (codeApproval && !additionStillAllowed(*locked)) throw StateError(kInPersonAdditionEnded);
        if (!locked->presentation) {
            locked->presentation = m_pairing.captureContactRecordingPresentation(*locked->session);
        }
        auto approving = locked->session->approve();
        co_await approving;
    };
    actions.block = [this, weak]() -> QCoro::Task<void> {
        const auto locked = weak.lock();
        if (!locked || locked->session.isNull()) co_return;
        auto blocking = m_pairing.blockRequest(*locked->session);
        co_await blocking;
    };
    actions.reset = [this, weak]() -> QCoro::Task<void> {
        const auto locked = weak.lock();
        if (!locked || locked->session.isNull()) co_return;
        auto resetting = m_pairing.resetRequest(*locked->session);
        co_await resetting;
    };
    auto request = std::make_shared<PeerConnectionRequest>(std::move(fields), std::move(actions));
    attachment->request = request;
    // 6
    std::erase_if(m_requests, [&attachment](const auto& entry) { return entry.first == attachment->endpointId; });
    // Any earlier request for this endpoint has just been removed, so the list holds at most one
    // per endpoint.
    m_requests.emplace_back(attachment->endpointId, request);
    Q_EMIT connectionRequestsChanged();
    // 7
    const bool localWaveOrNone = !waved || session.localWaveBand().has_value();
    // The user asked for this connection already, so the request accepts itself. That does not
    // extend to a wave sent only by the peer, nor to a request that is for verification alone.
    if (attachment->locallyRequested && localWaveOrNone && helloAccepted(session) &&
        !request->fields().verificationOnly) {
        auto accepting = request->accept();
        co_await accepting;
    }
}

// --- connected ----------------------------------------------------------------

QCoro::Task<void> TransportDirectSessions::handleConnected(std::shared_ptr<Attachment> attachment,
                                                           PeerProfile profile) {
    // The error is kept aside so that the binding finishes on success and failure alike, and is
    // then passed on for drainStates to judge. Without this, an admission that failed would hold
    // up a waiting dispose until the close was handled.
    std::exception_ptr failure;
    try {
        auto admitting = admitConnected(attachment, profile);
        co_await admitting;
    } catch (...) {
        failure = std::current_exception();
    }
    finishBinding(attachment);
    if (failure) std::rethrow_exception(failure);
}

// The steps suspend many times, and the outcome of a failed test follows one pattern: a session
// that is gone or no longer open simply returns, because its closed event does the clean-up, while
// a live session that may not continue is closed with a reason of its own.
QCoro::Task<void> TransportDirectSessions::admitConnected(std::shared_ptr<Attachment> attachment, PeerProfile profile) {
    ContactBook* contacts = m_env.contacts();
    if (contacts == nullptr) co_return;
    const std::string id = profile.id;
    // 1
    if (m_env.forgetFileSupport) m_env.forgetFileSupport(id);
    // 2
    if (!openAndCurrent(*attachment)) co_return;
    // This reference is only as good as the session behind it, so wherever it is used after a
    // wait, the guarded pointer has been tested first.
    SecureSession& session = *attachment->session;
    // 3
    removeConnectionRequest(attachment->endpointId);
    // Code approval without the verification-only flag means that a contact is being added in
    // person, and that needs both a verified code and a permitted addition.
    const bool inPerson = session.codeApprovalRequired() && !session.verificationOnly();
    if (inPerson && (!session.isVerified() || !additionStillAllowed(*attachment))) {
        auto closing = closeSession(attachment, kInPersonAdditionEnded);
        co_await closing;
        co_return;
    }
    // 4
    std::uint64_t revision =
        attachment->identityChange ? attachment->identityChange->contactGeneration : attachment->revisionAtAttach(id);
    // The first look at the contact since attach: a revision of 2 then and 3 now closes the
    // session as revoked before anything is stored for it.
    if (m_env.closed() || contactRevisionOf(id) != revision) {
        auto closing = closeSession(attachment, kPairingRevoked);
        co_await closing;
        co_return;
    }
    // 5
    const std::string key = identityKey(profile);
    const ContactFingerprints known =
        m_env.state != nullptr ? m_env.state->knownIdentities.value() : ContactFingerprints();
    // The pointer refers into the copy above, which therefore has to stay in scope as long as the
    // key is read.
    const std::string* storedKey = known.find(id);
    const std::optional<ProtocolTime> gesture =
        m_pairing.ordinaryConsentGesture(session, attachment->requestedConversationAt);
    // Marks a return to a known conversation: same stored key, not a verified contact, no identity
    // change, not started automatically here, and with a consent gesture. It decides the consent
    // time in the binding and the resumed mark at the end.
    const bool resume = storedKey != nullptr && *storedKey == key && !contacts->hasVerifiedIdentity(id) &&
                        !attachment->identityChange && !session.automatic() && gesture.has_value();
    // 6
    const bool automatic = automaticBothSides(session);
    // The relay admission would fail on the same mismatch. Testing it first lets the close name
    // the changed identity instead of a retired admission.
    if (automatic) {
        const auto recognized =
            session.peerHelloProfile() ? contacts->recognized(*session.peerHelloProfile()) : std::nullopt;
        if (!recognized || recognized->id != id) {
            auto closing = closeSession(attachment, kRecognizedIdentityChanged);
            co_await closing;
            co_return;
        }
    }
    // 7
    auto ingress = prepareMeshIngress(attachment);
    // The link has been started but is not awaited yet. The contact is stored first, and the wait
    // follows shortly before the peer is registered.
    if (!ingress) {
        auto closing = closeSession(attachment, kMeshAdmissionRetired);
        co_await closing;
        co_return;
    }
    updateLanLinks();
    // 8: once connected the recording can no longer be activated, so it is
    // the completed recording that tells a contact bound (or renewed) before
    // connecting.
    if (session.contactRecorded()) {
        if (attachment->identityChange) m_pairing.retireIdentityChange(attachment->identityChange, false, false);
    } else if (!attachment->identityChange) {
        DiscoveryIdentity* discovery = m_env.discovery ? m_env.discovery() : nullptr;
        if (discovery == nullptr) throw StateError(kMeshAdmissionRetired);
        ContactBinding contactBinding;
        // The hello is the alias the peer was met under. Without one, the private profile stands
        // in for both sides of the binding.
        contactBinding.aliasProfile = session.peerHelloProfile().value_or(profile);
        contactBinding.contactProfile = profile;
        contactBinding.secret = session.recognitionSecret().copy();
        contactBinding.inPersonAuthorized = inPerson && session.isVerified();
        contactBinding.consentGestureAt = resume ? gesture : std::nullopt;
        contactBinding.current = session.peerDiscoveryProfile();
        contactBinding.generation = session.peerDiscoveryGeneration();
        // Two automatic ends keep the recognition secret they already share; a session with a user
        // on either side renews it.
        contactBinding.replaceSecret = !automatic;
        // A verified session is not enough by itself. If the verification generation was 1 at
        // attach and is 2 now, the state was changed meanwhile and the contact is bound as
        // unverified.
        contactBinding.verified =
            session.isVerified() && attachment->restrictedAtAttach(id) == restrictedRevisionOf(id);
        auto binding = discovery->bind(std::move(contactBinding));
        co_await binding;
    } else {
        std::weak_ptr<Attachment> weak = attachment;
        const std::weak_ptr<bool> alive = m_alive;
        std::function<bool()> current = [this, weak, alive] {
            const auto locked = weak.lock();
            return !alive.expired() && locked && relayAdmissionCurrent(*locked);
        };
        auto replacing = m_pairing.replaceContactFromPairing(attachment->identityChange, session, gesture, current);
        // The replacement yields the revision that holds from now on. Remembering the contact and
        // the resumed test at the end use it, as the number expected before no longer fits.
        revision = co_await replacing;
    }
    // 9
    if (!openAndCurrent(*attachment)) co_return;
    auto features = contacts->rememberFeatures(id, session.peerSupportsGroups(), session.peerSupportsGroupMedia());
    co_await features;
    if (!openAndCurrent(*attachment)) co_return;
    // The expected revision goes along with the write, and a false result means that the consent
    // no longer holds, so the session is closed.
    auto remembering = contacts->rememberContact(id, key, session.automatic(), revision);
    const bool remembered = co_await remembering;
    if (!remembered) {
        auto closing = closeSession(attachment, kConversationConsentExpired);
        co_await closing;
        co_return;
    }
    if (attachment->session.isNull()) co_return;
    m_pairing.finishContactConfirmation(session);
    // With the contact stored, the relay check is no longer held on behalf of the pending consent.
    attachment->relayCheckHeld = false;
    if (m_env.promoteDiscovery && session.peerHelloProfile()) {
        auto promoting = m_env.promoteDiscovery(session.peerHelloProfile()->id, id);
        co_await promoting;
    }
    if (attachment->session.isNull()) co_return;
    // 10
    if (startsWith(attachment->endpointId, kRadioPrefix) && m_env.nearbyDeviceId) {
        m_env.nearbyDeviceId(attachment->endpointId.substr(std::string_view(kRadioPrefix).size()), id);
    }
    // A peer that has now become or remained a contact is no longer remembered as declined.
    declinedPeers.erase(id);
    // 11
    for (const auto& [otherEndpoint, other] : m_endpoints) {
        if (otherEndpoint == attachment->endpointId) continue;
        SecureSession* otherSession = other->session.data();
        if (otherSession == nullptr || !connectedAndOpen(*otherSession) || !otherSession->peerProfile() ||
            otherSession->peerProfile()->id != id) {
            continue;
        }
        // Between two automatic sessions the one with the greater connection id goes: of 5 and 9
        // it is 9, whichever was admitted last. If either session is not automatic, the one
        // admitted now stays and the other is closed.
        if (automatic && automaticBothSides(*otherSession) && session.connectionId() > otherSession->connectionId()) {
            auto closing = closeSession(attachment, kDuplicateSession);
            co_await closing;
            co_return;
        }
        // A pointer of its own is taken because the loop variable refers to a map entry that the
        // close can erase.
        std::shared_ptr<Attachment> duplicate = other;
        auto closing = closeSession(duplicate, kDuplicateSession);
        co_await closing;
        // The map may have changed during the wait, so the loop must not step on from its old
        // position. One admission closes at most one duplicate.
        break;
    }
    // 12
    try {
        // A link that could not be added throws here, and the failure ends in handleStateError.
        // Registration relies on the link, so it must not start before this.
        co_await *ingress;
    } catch (const OperationCancelled&) {
        throw;
    }
    if (attachment->session.isNull()) co_return;
    MeshRouter* router = m_env.router ? m_env.router() : nullptr;
    // The link can be gone although adding it succeeded, because the session may have closed
    // during the waits above.
    if (!connectedAndOpen(session) || router == nullptr || !router->hasLink(attachment->endpointId)) co_return;
    auto registering = registerPeer(profile, attachment->endpointId);
    co_await registering;
    if (attachment->session.isNull()) co_return;
    if (inPerson) {
        auto offering = m_pairing.offerInPersonContactCard(attachment->additionGeneration, id, session);
        co_await offering;
    }
    if (attachment->session.isNull()) co_return;
    const auto connections = m_env.connections ? m_env.connections() : nullptr;
    // Everything that justified the resumed mark is tested once more: the session still open and
    // in possession of its endpoint, the contact unchanged, and the peer registered on this very
    // endpoint.
    if (resume && connectedAndOpen(session) && owns(*attachment) && contactRevisionOf(id) == revision && connections &&
        connections->getEndpointId(id) == attachment->endpointId) {
        m_pairing.markConversationResumed(session);
    }
}

// --- registration -------------------------------------------------------------

bool TransportDirectSessions::liveForRegistration(const std::string& peerId, const std::string& endpointId) const {
    // Consent and the absence of a block are required in every case. Beyond that one live path is
    // enough: a fast lane to the peer, an open session on the endpoint, or, for "mesh:ab", a route
    // to "ab" in the router.
    ContactBook* contacts = m_env.contacts();
    if (m_env.closed() || contacts == nullptr || contacts->blocked(peerId) ||
        !contacts->hasConversationConsent(peerId)) {
        return false;
    }
    if (m_features.fastLaneConnected && m_features.fastLaneConnected(peerId)) return true;
    const SecureSession* endpointSession = session(endpointId);
    if (endpointSession != nullptr && connectedAndOpen(*endpointSession)) return true;
    if (startsWith(endpointId, kMeshPrefix)) {
        MeshRouter* router = m_env.router ? m_env.router() : nullptr;
        return router != nullptr && router->hasRoute(endpointId.substr(std::string_view(kMeshPrefix).size()));
    }
    return false;
}

// Also takes mesh endpoints, as the liveness test shows, so it must not assume a session behind
// the endpoint id.
QCoro::Task<void> TransportDirectSessions::registerPeer(PeerProfile profile, std::string endpointId) {
    const std::string id = profile.id;
    // 1
    if (!liveForRegistration(id, endpointId)) co_return;
    const auto connections = m_env.connections ? m_env.connections() : nullptr;
    if (!connections) co_return;
    // 2
    const bool changed = connections->getEndpointId(id) != endpointId;
    // Announced even when the endpoint is unchanged, while registering and resuming messages
    // depend on a change.
    if (m_env.routeAvailable) m_env.routeAvailable(id);
    if (changed) {
        auto registering = connections->registerConnection(endpointId, id, profile.name);
        co_await registering;
    }
    // 3
    if (changed || !connections->isReady(id)) {
        // Registering may have waited, so the path is tested again. If it was lost, the
        // registration is taken back, but only while it still names this endpoint; a newer one
        // made during the wait is left alone.
        if (!liveForRegistration(id, endpointId)) {
            if (connections->getEndpointId(id) == endpointId) {
                auto unregistering = connections->unregisterConnection(id);
                co_await unregistering;
            }
            co_return;
        }
        // Heartbeat and health tracking start only after the second test, so they do not begin on
        // a path that has just vanished.
        connections->markDeviceAsReadyForHeartbeat(id);
        if (const auto health = m_env.health ? m_env.health() : nullptr) health->markDeviceReady(id);
    }
    // 4
    if (m_env.showDevice) m_env.showDevice(profile, endpointId, true);
    // 5
    if (changed && m_env.resumePendingMessages) {
        // Limited to a changed endpoint, so registering again on the same path does not set off
        // the pending messages once more.
        auto resuming = m_env.resumePendingMessages(id);
        co_await resuming;
    }
}

// --- routing ------------------------------------------------------------------

QCoro::Task<void> TransportDirectSessions::routePacket(std::shared_ptr<Attachment> attachment, Bytes packet) {
    if (attachment->session.isNull()) co_return;
    std::shared_ptr<CommittedChannel> committed = attachment->committed;
    // Only the channel's delivery to routeMessage takes the packet's turn
    // on; the channel's own receipts complete their sends at once, which no
    // earlier packet's writes bear on.
    OrderedTurn turn = OrderedTurn::claim();
    // A contact card is handed to the pairing port together with the channel instead of going
    // through the channel's own receive. That handler takes no part in the turns, so the earlier
    // packets have to settle first.
    if (m_pairing.committedContactCard(packet)) {
        auto earlier = awaitEarlierPackets(turn.earlierSettled());
        co_await earlier;
        std::weak_ptr<Attachment> weak = attachment;
        const std::weak_ptr<bool> alive = m_alive;
        std::function<bool()> current = [this, weak, alive] {
            const auto locked = weak.lock();
            return !alive.expired() && locked && relayAdmissionCurrent(*locked);
        };
        auto receiving = m_pairing.receiveLanContactCard(std::move(packet), attachment->endpointId,
                                                         *attachment->session, *committed, current);
        co_await receiving;
        co_return;
    }
    // The offer is what lets the next coroutine claim the turn. It travels from here through the
    // channel to routeMessage, on to routeApplication and from there to the message receiver; a
    // link that neither claims nor offers it would stop the overlap of packets.
    auto receiving = turn.offer([&] { return committed->receive(std::move(packet)); });
    co_await receiving;
}

QCoro::Task<void> TransportDirectSessions::routeMessage(std::shared_ptr<Attachment> attachment, Bytes packet) {
    // Mesh and group frames keep the strict order: they run once every
    // earlier packet's writes are queued, and hold the turn to their end.
    OrderedTurn turn = OrderedTurn::claim();
    // The form is read from the raw bytes before they are moved, and decides whether the frame has
    // to wait for the earlier ones.
    const DirectPacketForm form = classifyDirectPacket(packet);
    if (form != DirectPacketForm::application) {
        auto earlier = awaitEarlierPackets(turn.earlierSettled());
        co_await earlier;
    }
    switch (form) {
        case DirectPacketForm::group: {
            auto group = routeGroup(std::move(attachment), std::move(packet));
            co_await group;
            co_return;
        }
        case DirectPacketForm::mesh: {
            auto mesh = routeMesh(std::move(attachment), std::move(packet));
            co_await mesh;
            co_return;
        }
        case DirectPacketForm::application: break;
    }
    auto application = turn.offer([&] { return routeApplication(std::move(attachment), std::move(packet)); });
    co_await application;
}

QCoro::Task<void> TransportDirectSessions::routeMesh(std::shared_ptr<Attachment> attachment, Bytes packet) {
    // Asked for every mesh frame, so a lost admission stops the next frame. A frame that comes
    // before the connected event is handled can also start the link, which the later admission
    // then reuses.
    if (!prepareMeshIngress(attachment)) throw StateError(kUnapprovedMeshLink);
    MeshRouter* router = m_env.router ? m_env.router() : nullptr;
    if (router == nullptr) throw StateError(kUnapprovedMeshLink);
    auto receiving = router->receive(attachment->endpointId, std::move(packet));
    co_await receiving;
}

QCoro::Task<void> TransportDirectSessions::routeGroup(std::shared_ptr<Attachment> attachment, Bytes packet) {
    SecureSession* session = attachment->session.data();
    ContactBook* contacts = m_env.contacts();
    MeshRouter* router = m_env.router ? m_env.router() : nullptr;
    const bool admitted =
        session != nullptr && contacts != nullptr && router != nullptr && connectedAndOpen(*session) &&
        session->peerProfile() && contacts->contactPermitted(session->peerProfile()->id) &&
        router->hasLink(attachment->endpointId) && m_env.state != nullptr && [&] {
            // Being a permitted contact is not enough: the identity on this session must be the
            // one stored for it. The profile can be read here because the conditions to the left
            // have already required it.
            const std::string* stored = m_env.state->knownIdentities.value().find(session->peerProfile()->id);
            return stored != nullptr && *stored == identityKey(*session->peerProfile());
        }();
    if (!admitted) throw StateError(kUnavailableFeaturePeer);
    // A frame from a peer that is not admitted is refused with an error, whereas one from an
    // admitted peer without a receiver for it is dropped quietly.
    if (!m_features.receiveFeature) co_return;
    std::weak_ptr<Attachment> weak = attachment;
    const std::weak_ptr<bool> alive = m_alive;
    // For the receiver to ask later, when the session may have been displaced or closed. It covers
    // the endpoint, the link and the session, and does not repeat the contact checks made above.
    std::function<bool()> ingress = [this, weak, alive] {
        const auto locked = weak.lock();
        if (alive.expired() || !locked || !owns(*locked) || locked->session.isNull()) return false;
        MeshRouter* current = m_env.router ? m_env.router() : nullptr;
        return current != nullptr && current->hasLink(locked->endpointId) && connectedAndOpen(*locked->session);
    };
    auto receiving = m_features.receiveFeature(*session->peerProfile(), std::move(packet), ingress);
    co_await receiving;
}

QCoro::Task<void> TransportDirectSessions::routeApplication(std::shared_ptr<Attachment> attachment, Bytes packet) {
    OrderedTurn turn = OrderedTurn::claim();
    SecureSession* session = attachment->session.data();
    ContactBook* contacts = m_env.contacts();
    MeshRouter* router = m_env.router ? m_env.router() : nullptr;
    // Without a link the frame is refused even on an open session, so application data does not
    // get ahead of the mesh admission.
    bool admitted = session != nullptr && contacts != nullptr && router != nullptr &&
                    router->hasLink(attachment->endpointId) && connectedAndOpen(*session) &&
                    session->peerProfile().has_value();
    if (admitted) {
        const PeerProfile& peer = *session->peerProfile();
        const std::string* stored =
            m_env.state != nullptr ? m_env.state->knownIdentities.value().find(peer.id) : nullptr;
        admitted = !contacts->blocked(peer.id) && stored != nullptr && *stored == identityKey(peer) &&
                   contacts->hasConversationConsent(peer.id);
    }
    if (!admitted) throw StateError(kUnapprovedDirectPeer);
    // Decoding comes after the admission, so the content of a frame from an unapproved peer is
    // never parsed.
    ValueMap map = readDirectApplicationFrame(packet);
    const PeerProfile peer = *session->peerProfile();
    const Value* typeValue = map.find("type");
    const std::string* kind = typeValue != nullptr ? typeValue->text() : nullptr;
    const std::string frameType = kind != nullptr ? *kind : std::string();
    const Value* payloadValue = map.find("payload");
    const Value payload = payloadValue != nullptr ? *payloadValue : Value();
    // Texts, receipts and file parts take part in the turns (the message
    // service queues their writes in the session's order); every other
    // frame, transfer controls among them, runs once the earlier packets'
    // writes are queued and keeps the turn to its end.
    const bool takesTurns = (frameType == "chat" || frameType == "text" || frameType == "ack" || frameType == "file") &&
                            !map.contains("fastLane");
    // A "file" frame, for instance, goes straight on, but one with a "fastLane" entry waits. The
    // second pass finds the earlier packets settled and does not come here again. The packet has
    // to stay unmoved up to this point, since that pass reads it anew.
    if (!takesTurns && !turn.earlierSettled().isFinished()) {
        auto earlier = awaitEarlierPackets(turn.earlierSettled());
        co_await earlier;
        // Checked and read again after the wait; the turn stays here.
        auto routing = turn.offer([&] { return routeApplication(std::move(attachment), std::move(packet)); });
        co_await routing;
        co_return;
    }
    std::weak_ptr<Attachment> weak = attachment;
    const std::weak_ptr<bool> alive = m_alive;
    auto relayCurrent = [this, weak, alive] {
        const auto locked = weak.lock();
        return !alive.expired() && locked && relayAdmissionCurrent(*locked);
    };
    // Asks only whether the attachment still owns a linked endpoint. An introduction needs this as
    // well as relay admission, and a session that is for more than verification.
    auto channelCurrent = [this, weak, alive] {
        const auto locked = weak.lock();
        if (alive.expired() || !locked || !owns(*locked)) return false;
        MeshRouter* current = m_env.router ? m_env.router() : nullptr;
        return current != nullptr && current->hasLink(locked->endpointId);
    };

    if (frameType == "introduction") {
        std::function<bool()> current = [relayCurrent, channelCurrent, weak] {
            const auto locked = weak.lock();
            return relayCurrent() && locked && !locked->session.isNull() && !locked->session->verificationOnly() &&
                   channelCurrent();
        };
        auto receiving = m_pairing.receiveDirectIntroduction(peer, std::move(map), current);
        co_await receiving;
        co_return;
    }
    // The output session a feature may answer on: a LAN session that owns
    // its endpoint and carries more than a verification.
    SecureSession* monitor = nullptr;
    if (startsWith(attachment->endpointId, kLanPrefix) && !session->verificationOnly() && owns(*attachment)) {
        monitor = session;
    }
    // Registered features are asked before the branches below, so a feature that claims one of
    // their types receives the frame in their place. Introductions are out of reach, having been
    // handled above.
    if (m_features.registered != nullptr && m_features.registered->claims(frameType, FeatureIngress::directSession)) {
        FeatureFrame frame;
        frame.ingress = FeatureIngress::directSession;
        frame.sender = peer;
        frame.map = std::move(map);
        frame.delivery.socialSession = session;
        frame.delivery.monitorOutputSession = monitor;
        frame.delivery.ingress = FeatureIngress::directSession;
        frame.endpointId = attachment->endpointId;
        frame.session = session;
        // The route lets the feature ask later whether the session still relays; the plain session
        // pointers in the frame carry no such answer.
        frame.route = std::make_shared<AttachmentRoute>(*this, weak, alive);
        auto delivering = m_features.registered->deliver(std::move(frame));
        co_await delivering;
        co_return;
    }
    if (frameType == "liveVideo" || frameType == "liveVideoInvitation") {
        // Both frame types go to the same receiver, and the last argument tells an invitation from
        // the video itself. Without relay admission or a receiver the frame is dropped.
        const DirectLiveVideoReceiver liveVideo = m_features.liveVideo.find("liveVideo");
        if (!relayCurrent() || !liveVideo) co_return;
        liveVideo(attachment->endpointId, *session, payload, frameType == "liveVideoInvitation");
        co_return;
    }
    if (frameType == "talkieLive") {
        // Needs a LAN endpoint this session still owns, support on both devices and permission for
        // the contact. A missing permission hook counts as a refusal.
        const bool allowed = startsWith(attachment->endpointId, kLanPrefix) && owns(*attachment) &&
                             session->localProfile().supportsTalkieLive && peer.supportsTalkieLive &&
                             m_features.localLiveMediaContactAllowed &&
                             m_features.localLiveMediaContactAllowed(peer.id);
        const DirectTalkieReceiver talkie = m_features.talkie.find("talkieLive");
        if (!allowed || !talkie) co_return;
        const Bytes* signal = payload.bytes();
        if (signal == nullptr) co_return;
        try {
            talkie(*session, *signal);
        } catch (const FormatError&) {
            // A malformed signal is dropped; the frame is still taken.
        }
        co_return;
    }
    if (frameType == "deferred") {
        const DirectDeferredReceiver deferred = m_features.deferred.find("deferred");
        if (!deferred) co_return;
        std::function<bool()> current = [this, weak, alive] {
            const auto locked = weak.lock();
            if (alive.expired() || !locked || !owns(*locked) || locked->session.isNull()) return false;
            MeshRouter* linked = m_env.router ? m_env.router() : nullptr;
            return connectedAndOpen(*locked->session) && linked != nullptr && linked->hasLink(locked->endpointId);
        };
        // The receiver gets the packet in its original bytes, not the decoded map.
        auto receiving = deferred(peer, std::move(packet), current, session, true);
        co_await receiving;
        co_return;
    }
    if (!m_features.receiveApplicationData) co_return;
    // Frames that take part in the turns are passed on with the turn on offer, so the receiver can
    // release the next packet as soon as its writes are queued. The others have already waited and
    // keep the turn until the receiver returns.
    auto receiving =
        takesTurns
            ? turn.offer([&] { return m_features.receiveApplicationData(peer.id, std::move(map), session, monitor); })
            : m_features.receiveApplicationData(peer.id, std::move(map), session, monitor);
    co_await receiving;
}

// Closes only the channels, which ends the sends waiting on them. The sessions and their endpoints
// remain, and displaced sessions are not reached, as they are no longer in the map.
void TransportDirectSessions::closeChannels() {
    for (const auto& [endpointId, attachment] : m_endpoints) {
        if (attachment->committed) attachment->committed->close();
    }
}

QCoro::Task<void> TransportDirectSessions::dispose() {
    // A session still pairing would hold its binding job open for good.
    for (const auto& entry : std::map(m_endpoints)) {
        // The loop walks a copy of the map, because closing a session can lead to its endpoint
        // being erased.
        if (SecureSession* session = entry.second->session.data()) closeSessionLater(*session, kTransportShutdown);
    }
    std::vector<SharedResult<void>> waits;
    // The completions are gathered before the first wait, since finishing a binding removes it
    // from the list this loop walks.
    for (const auto& attachment : m_binding) waits.push_back(attachment->bindingJob->completion);
    for (auto& wait : waits) {
        co_await wait;
    }
    // The tasks are closed last: they drain the closed events that finish the bindings, and
    // without them the waits above would not end.
    auto closing = m_tasks.close();
    co_await closing;
}

}  // namespace ulvox::transport

/*
 * Carries signed moments between this device and its contacts, over a private mesh session or, for
 * a contact without one, over a direct session. One endpoint is attached at a time behind a
 * binding, and ports, authors and receipts are made under that binding. Each port or author keeps
 * a record of the keys, revisions and policy it started from and is checked against the present
 * state again and again. Sending runs from a port through sendOnPort; receiving runs from
 * captureIngress through receive to receiveOn. Coroutines outlive calls, so they test a weak alive
 * token before touching the object again.
 */
#include "ulvoxen_app/social/transport/transport_contact_moments.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/channels/sociable_endpoint.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/social/transport/social_link_checks.h"

namespace ulvox::transport {

// Gives the time a received moment still has, and no negative value. A direct receipt has neither
// packet nor mesh lifetime and asks its own countdown; a mesh receipt samples the lifetime that
// came with its frame. What cannot be measured counts as zero, that is, as ended.
std::chrono::microseconds ContactMomentReceipt::remaining() const {
    if (!lifetime && !packet && directRemaining) {
        try {
            return std::max(directRemaining(), std::chrono::microseconds(0));
        } catch (...) {
            // The clock that receiveDirect hands to the countdown throws once its owner is gone,
            // and that too means no time is left.
            return std::chrono::microseconds(0);
        }
    }
    if (!lifetime) return std::chrono::microseconds(0);
    // One sample serves both the test and the result, so the value returned is the one that was
    // found positive.
    const auto sample = lifetime->sample();
    if (!sample || sample->second <= std::chrono::microseconds(0)) return std::chrono::microseconds(0);
    return sample->second;
}

namespace {

// The endpoint's policy check captured now; none (never holding) when the
// hook is missing or fails.
std::function<bool()> capturedPolicy(const ContactMomentEndpoint& endpoint) {
    try {
        // The hook is called once, here. What it returns is a check that is asked again later,
        // each time the validity of a port or author is tested.
        return endpoint.audiencePolicy ? endpoint.audiencePolicy() : std::function<bool()>();
    } catch (const std::exception&) {
        return {};
    }
}

// The peer said in its session hello that it offers sociable mode.
bool peerAnnouncedSociable(const SecureSession& session) { return session.peerSupportsSociable(); }

// The application frame of a moment with the lifetime a direct session
// cannot carry for it: the frame the send step made, with "lifetime" added
// to its payload.
Bytes withDirectLifetime(const Bytes& frame, std::chrono::microseconds lifetime) {
    // The frame is taken apart and built anew, since the added entry changes the encoded payload.
    const ParsedFrame parsed = BinaryCodec::parse(frame);
    ValueMap map = BinaryCodec::decodeMap(parsed.payload, true);
    Value* payload = map.find("payload");
    ValueMap* body = payload == nullptr ? nullptr : payload->map();
    // Without a map under "payload" there is no place for the lifetime, so the send fails before
    // the channel gets anything.
    if (body == nullptr) throw FormatError("Invalid moment frame");
    // Written as a whole count of microseconds, the unit receiveDirect reads back: 90 seconds left
    // go out as 90000000.
    body->set(Value(TransportContactMoments::kDirectLifetimeKey), Value(static_cast<std::int64_t>(lifetime.count())));
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
}

// A lifetime a direct frame names, counted down from now on the local clock
// and zero for good once the clock went back.
std::function<std::chrono::microseconds()> countedDown(ProtocolClockFunction now, std::chrono::microseconds lifetime) {
    // Shared by the copies of the returned function, so once one copy of a receipt has seen the
    // end, the others see it too.
    struct Count {
        ProtocolTime last;
        ProtocolTime deadline;
        bool ended = false;
    };
    const ProtocolTime at = now();
    auto count = std::make_shared<Count>(Count{at, at + lifetime, false});
    return [now = std::move(now), count] {
        if (count->ended) return std::chrono::microseconds(0);
        const ProtocolTime at = now();
        // Started at 100 s with a lifetime of 30 s, the deadline is 130 s and a call at 110 s
        // gives 20 s. A call at 105 s after that lies before the last reading and ends the count,
        // although the deadline is still ahead.
        if (at < count->last || at >= count->deadline) {
            count->ended = true;
            return std::chrono::microseconds(0);
        }
        // Moved forward by each good call, so a step back is measured from the latest reading and
        // not just from the start.
        count->last = at;
        return std::chrono::duration_cast<std::chrono::microseconds>(count->deadline - at);
    };
}

}  // namespace

// A contact's direct session that can carry moments.
struct TransportContactMoments::DirectRoute {
    std::string endpointId;
    // Borrowed from the direct sessions and meant for use right after the lookup. A port that
    // outlives the call keeps a QPointer instead.
    SecureSession* session = nullptr;
    std::shared_ptr<CommittedChannel> channel;
};

// What a port was made under; the port's handle.
struct TransportContactMoments::PortRecord {
    // A plain pointer, to be followed only after alive was found unexpired.
    TransportContactMoments* owner = nullptr;
    std::weak_ptr<bool> alive;
    // Held weakly, as is the endpoint, so a port somebody keeps does not hold either of them past
    // a detach.
    std::weak_ptr<ContactMomentBinding> binding;
    std::weak_ptr<ContactMomentEndpoint> endpoint;
    std::shared_ptr<SociableEndpoint> sociable;
    std::string contactId;
    // For a received moment this is the policy of the time its datagram came in, for a prepared
    // port the one captured before the session was opened, otherwise the one found while making
    // the port.
    std::function<bool()> policy;
    // Compared as a pointer with the binding's present token. Another token ends the port even
    // where the policy check itself would still hold.
    std::shared_ptr<const void> policyToken;
    std::string ownerId;
    PeerProfile localProfile;
    PeerProfile contactProfile;
    // Derived from the contact's public keys, so a contact whose keys changed under the same id no
    // longer matches.
    std::string fingerprint;
    std::uint64_t conversation = 0;
    FindingAccessRevision access;
    std::weak_ptr<SecureSession> session;
    // For a mesh port the token of the session entry, which sealing needs as well; for a direct
    // port the session's connection id.
    std::string sessionToken;
    // The discovery identity in use when the port was made. It goes along with each mesh send and
    // is compared by pointer, so a rotation ends the port.
    std::shared_ptr<const MeshIdentity> discovery;
    PeerProfile recipient;
    MeshDirectEgress egress;
    // Set only on a port made for a received datagram; null on one this side made for itself.
    std::shared_ptr<const MeshDirectIngress> ingress;
    // A port over a direct session: its endpoint, session and channel.
    bool direct = false;
    std::string endpointId;
    // Turns null by itself when the session object is destroyed, which directCurrent reads as
    // ended.
    QPointer<SecureSession> directSession;
    std::weak_ptr<CommittedChannel> channel;
    // Refers back to this record weakly. A strong reference would form a cycle, and the record
    // would not be freed.
    std::function<bool()> current;
};

// What an author was made under. It resembles a port's record without session, route and
// conversation revision, because signing needs no connection.
struct TransportContactMoments::AuthorRecord {
    TransportContactMoments* owner = nullptr;
    std::weak_ptr<bool> alive;
    std::weak_ptr<ContactMomentBinding> binding;
    std::weak_ptr<ContactMomentEndpoint> endpoint;
    std::shared_ptr<SociableEndpoint> sociable;
    std::string contactId;
    std::function<bool()> policy;
    std::shared_ptr<const void> policyToken;
    std::string ownerId;
    PeerProfile localProfile;
    PeerProfile contactProfile;
    std::string fingerprint;
    FindingAccessRevision access;
    std::function<bool()> current;
};

// The policy captured as a datagram came in, before it was decrypted.
struct TransportContactMoments::Scope {
    // Held weakly, so a scope whose datagram has not been delivered does not keep a detached
    // binding alive.
    std::weak_ptr<ContactMomentBinding> binding;
    std::function<bool()> policy;
    std::shared_ptr<const void> policyToken;
};

// Registers both entry points of receiving: captureIngress for the scope of a datagram and receive
// for frames of type "moment". Either port may be null, which leaves out that entry alone.
TransportContactMoments::TransportContactMoments(Ports ports) : m_ports(std::move(ports)) {
    if (m_ports.scopes != nullptr) {
        m_capturing = m_ports.scopes->add(kMomentScope, [this](SecureSession& session) { return captureIngress(session); });
    }
    if (m_ports.receivers == nullptr) return;
    m_receiving = m_ports.receivers->add("moment", [this](PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
        return receive(std::move(sender), std::move(map), std::move(delivery));
    });
}

TransportContactMoments::~TransportContactMoments() = default;

// Closed and disposed are separate marks, and either one is enough to refuse an attach and to end
// ports and authors.
bool TransportContactMoments::serviceClosed() const {
    return m_ports.life.closed() || m_ports.life.lifecycle().disposed;
}

// Takes the single endpoint slot. It throws when the service is closed, the slot is taken, or the
// endpoint names another sociable object or owner than the service, because portCurrent compares
// both again and no port could become current. The function returned detaches this binding only.
std::function<QCoro::Task<void>()> TransportContactMoments::attach(std::shared_ptr<ContactMomentEndpoint> endpoint) {
    const auto sociable = m_ports.sociable ? m_ports.sociable() : nullptr;
    if (serviceClosed() || m_binding || !endpoint || !endpoint->sociable || endpoint->sociable != sociable ||
        endpoint->ownerId != m_ports.deviceId()) {
        throw StateError(kMomentEndpointUnavailable);
    }
    m_endpoint = endpoint;
    // Without an observation port the binding is given one that ignores its callback and returns a
    // function doing nothing, so it has something to call in either case.
    m_binding = ContactMomentBinding::create(m_ports.observePolicy ? m_ports.observePolicy
                                                                   : ContactMomentBinding::PolicyObservation(
                                                                         [](std::function<void()>) {
                                                                             return std::function<void()>([] {});
                                                                         }));
    // The queued refresh and the detach function both name this binding, so neither acts on one
    // attached later.
    const auto binding = m_binding;
    const std::weak_ptr<bool> alive = m_alive;
    // The refresh runs once attaching has returned.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive, binding] {
            // By the time the queued call runs, the object may be gone or the slot may hold
            // another binding; then nothing is refreshed.
            if (!alive.expired() && m_binding == binding) refreshConnections();
        },
        Qt::QueuedConnection);
    return [this, alive, binding] { return detachBinding(this, alive, binding); };
}

// A static coroutine that takes its arguments by value, so it can finish after the object is
// destroyed. It touches self only while alive has not expired.
QCoro::Task<void> TransportContactMoments::detachBinding(TransportContactMoments* self, std::weak_ptr<bool> alive,
                                                         std::shared_ptr<ContactMomentBinding> binding) {
    auto closing = binding->close();
    co_await std::move(closing);
    // The slot is emptied only after the close has finished, so an attach during the close is
    // still refused. Comparing the bindings keeps a repeated detach from emptying a successor's
    // slot.
    if (!alive.expired() && self->m_binding == binding) {
        self->m_binding.reset();
        self->m_endpoint.reset();
        self->m_portsByContact.clear();
        self->m_scopes.clear();
    }
}

// Runs background work under the binding and turns its failure into a warning, since the starters
// do not wait for a result. The warning is dropped once the owner is gone.
QCoro::Task<void> TransportContactMoments::runLogged(TransportContactMoments* self, std::weak_ptr<bool> alive,
                                                     std::shared_ptr<ContactMomentBinding> binding,
                                                     std::function<QCoro::Task<void>()> operation,
                                                     std::string failure) {
    try {
        auto running = binding->run<void>(std::move(operation));
        co_await std::move(running);
    } catch (const std::exception& error) {
        if (!alive.expired() && self->m_ports.warn) self->m_ports.warn(failure + error.what());
    }
}

// Compares the objects themselves: true only for the very sociable endpoint the attached moment
// endpoint was made with.
bool TransportContactMoments::runsOn(const SociableEndpoint& sociable) const {
    return m_binding && m_endpoint && m_endpoint->sociable.get() == &sociable;
}

// --- contacts ------------------------------------------------------------------------------

std::optional<PeerProfile> TransportContactMoments::knownContact(const std::string& contactId) const {
    for (const PeerProfile& contact : m_ports.contacts.contactBook().knownContacts()) {
        // An entry without an identity counts as unknown, which lets the callers dereference the
        // identity of what they get without a check of their own.
        if (contact.id == contactId && contact.identity) return contact;
    }
    return std::nullopt;
}

// Copies just the id, name and keys, so a port or author hands on nothing else from the contact
// book's profile.
PeerProfile TransportContactMoments::momentProfile(const PeerProfile& contact) {
    PeerProfile profile;
    profile.id = contact.id;
    profile.name = contact.name;
    profile.gender = "unspecified";
    profile.identity = contact.identity;
    return profile;
}

PeerProfile TransportContactMoments::localProfile() const {
    PeerProfile profile;
    profile.id = m_endpoint ? m_endpoint->ownerId : std::string();
    profile.gender = "unspecified";
    // Set on each profile built here, which is why portCurrent and authorCurrent can dereference
    // the identity of the recorded one.
    profile.identity = m_ports.contacts.identityState().identity()->publicKeys();
    return profile;
}

bool TransportContactMoments::contactAdmitted(const std::string& contactId) const {
    const ContactBook& book = m_ports.contacts.contactBook();
    // The restriction comes first and refuses even a contact that passes the book's three tests:
    // permitted, consenting to conversation and not blocked.
    if (social_link::holds(m_ports.contactsRestricted)) return false;
    return book.contactPermitted(contactId) && book.hasConversationConsent(contactId) && !book.blocked(contactId);
}

// --- ports -------------------------------------------------------------------------------

std::optional<ContactMomentPort> TransportContactMoments::makePort(const std::shared_ptr<ContactMomentBinding>& binding,
                                                                  const std::string& contactId,
                                                                  const SecureSession* expectedSession,
                                                                  std::shared_ptr<const MeshDirectIngress> ingress,
                                                                  std::function<bool()> originalPolicy) {
    // 1
    const auto* entry = m_ports.mesh.meshPrivacy().meshNoise(contactId);
    // What may come right later, such as a closed session, an unknown recipient or a missing
    // route, gives an empty result. A session without sociable mode is reported by an exception
    // instead.
    if (entry == nullptr || !TransportMeshPrivateChannel::sessionOpen(entry->session.get())) return std::nullopt;
    // A received moment names the session it came over. If that session was replaced in the
    // meantime, the port must not be made over its successor.
    if (expectedSession != nullptr && expectedSession != entry->session.get()) return std::nullopt;
    // 2
    const auto contact = knownContact(contactId);
    if (!contact || !m_ports.contacts.identityState().hasDiscovery()) return std::nullopt;
    const DiscoveryIdentity& discovery = m_ports.contacts.discoveryIdentity();
    // The mesh route is looked up by the id in this public profile, not by the contact id used in
    // the book.
    const auto recipient = discovery.currentPublicProfile(contactId);
    if (!recipient) return std::nullopt;
    // 3
    if (!entry->session->supportsSociable() || !peerAnnouncedSociable(*entry->session)) {
        // connectedPort and refreshConnections test both flags beforehand, so this exception
        // concerns mainly preparing and receiving.
        throw UnsupportedError(kMomentUpdateRequired);
    }
    // 4
    const std::optional<std::string> preferred =
        ingress ? std::optional<std::string>(ingress->linkId) : std::nullopt;
    // For a received datagram the link it arrived on is passed as the preferred one; otherwise the
    // router chooses without a preference.
    const auto egress = m_ports.mesh.mesh().directEgress(recipient->id, preferred);
    if (!egress) return std::nullopt;
    // 5
    auto record = std::make_shared<PortRecord>();
    record->owner = this;
    record->alive = m_alive;
    record->binding = binding;
    record->endpoint = m_endpoint;
    record->sociable = m_endpoint->sociable;
    record->contactId = contactId;
    // A policy handed in wins over a fresh capture, so a change made between arrival or
    // preparation and this point is not passed over.
    record->policy = originalPolicy ? std::move(originalPolicy) : capturedPolicy(*m_endpoint);
    record->policyToken = binding->policyToken();
    record->ownerId = m_endpoint->ownerId;
    record->localProfile = localProfile();
    record->contactProfile = momentProfile(*contact);
    record->fingerprint = MeshIdentity::publicId(*contact->identity);
    record->conversation = m_ports.contacts.contactState().conversationRevision(contactId);
    record->access = m_ports.accessRevision(contactId);
    record->session = entry->session;
    record->sessionToken = entry->token;
    record->discovery = discovery.keyring().current();
    record->recipient = *recipient;
    record->egress = *egress;
    record->ingress = std::move(ingress);
    const std::weak_ptr<PortRecord> weak = record;
    // The check holds the record weakly because the record owns the check. The alive token is
    // tested before owner is followed, in that order.
    record->current = social_link::latching([weak] {
        const auto held = weak.lock();
        return held && !held->alive.expired() && held->owner->portCurrent(*held);
    });
    // 6
    if (!record->current()) return std::nullopt;
    // The list holds weak references and is swept with each new port, so it does not pile up
    // entries for ports nobody keeps. recordOf searches it to recognise a handle.
    m_records.erase(std::remove_if(m_records.begin(), m_records.end(), [](const auto& w) { return w.expired(); }),
                    m_records.end());
    m_records.push_back(record);

    ContactMomentPort port;
    port.contactId = contactId;
    port.localProfile = record->localProfile;
    port.contactProfile = record->contactProfile;
    // These functions and the handle own the record, so it lives as long as some copy of the port
    // does.
    port.current = [record] { return record->current(); };
    port.send = [record](SignedMoment moment, MomentSendLifetime::Lifetime lifetime, std::function<bool()> guard) {
        return sendOnPort(record, std::move(moment), std::move(lifetime), std::move(guard));
    };
    port.handle = record;
    return port;
}

// Picks the first direct session fit for moments: its peer profile names the contact, it is open
// and not for verification only, and its committed channel and mesh link are both up. An unfit
// endpoint is passed over, since the contact may have another. With an expected session, only that
// one is considered.
std::optional<TransportContactMoments::DirectRoute> TransportContactMoments::directRoute(
    const std::string& contactId, const SecureSession* expectedSession) const {
    if (m_ports.directSessions == nullptr) return std::nullopt;
    const TransportDirectSessions& direct = *m_ports.directSessions;
    for (const std::string& endpointId : direct.endpointIds()) {
        SecureSession* session = direct.session(endpointId);
        if (session == nullptr || (expectedSession != nullptr && session != expectedSession)) continue;
        if (!session->peerProfile() || session->peerProfile()->id != contactId) continue;
        if (!TransportMeshPrivateChannel::sessionOpen(session) || session->verificationOnly()) continue;
        auto channel = direct.committedChannel(endpointId);
        if (!channel || channel->isClosed() || !m_ports.mesh.mesh().hasLink(endpointId)) continue;
        return DirectRoute{endpointId, session, std::move(channel)};
    }
    return std::nullopt;
}

// The direct counterpart of makePort. It needs no discovery profile, egress or ingress, but
// compares the keys the session shows with those known for the contact.
std::optional<ContactMomentPort> TransportContactMoments::makeDirectPort(
    const std::shared_ptr<ContactMomentBinding>& binding, const std::string& contactId,
    const SecureSession* expectedSession, std::function<bool()> originalPolicy) {
    // 1
    if (!m_endpoint) return std::nullopt;
    const auto route = directRoute(contactId, expectedSession);
    if (!route) return std::nullopt;
    // 2: the session proves the contact's keys as the book knows them.
    const auto contact = knownContact(contactId);
    if (!contact) return std::nullopt;
    const PeerProfile& peer = *route->session->peerProfile();
    const std::string* known = m_ports.contacts.contactState().knownIdentities.value().find(contactId);
    // Three ids must agree: the session peer's, the one stored in the contact state, and the one
    // of the book's profile. A matching contact id alone would not tell that the keys are the
    // same.
    if (!peer.identity || known == nullptr || MeshIdentity::publicId(*peer.identity) != *known ||
        MeshIdentity::publicId(*contact->identity) != *known) {
        return std::nullopt;
    }
    // 3: both sides opened it in sociable mode; the peer said so itself.
    if (!route->session->supportsSociable() || !peerAnnouncedSociable(*route->session)) {
        // connectedPort turns this into an empty result and refreshConnections tests the flags
        // first; preparing and receiving pass it on.
        throw UnsupportedError(kMomentUpdateRequired);
    }
    // 4
    auto record = std::make_shared<PortRecord>();
    record->owner = this;
    record->alive = m_alive;
    record->binding = binding;
    record->endpoint = m_endpoint;
    record->sociable = m_endpoint->sociable;
    record->contactId = contactId;
    record->policy = originalPolicy ? std::move(originalPolicy) : capturedPolicy(*m_endpoint);
    record->policyToken = binding->policyToken();
    record->ownerId = m_endpoint->ownerId;
    record->localProfile = localProfile();
    record->contactProfile = momentProfile(*contact);
    record->fingerprint = *known;
    record->conversation = m_ports.contacts.contactState().conversationRevision(contactId);
    record->access = m_ports.accessRevision(contactId);
    // A direct session has no entry token, so its connection id takes that place and directCurrent
    // compares it.
    record->sessionToken = route->session->connectionId();
    record->direct = true;
    record->endpointId = route->endpointId;
    record->directSession = route->session;
    record->channel = route->channel;
    const std::weak_ptr<PortRecord> weak = record;
    record->current = social_link::latching([weak] {
        const auto held = weak.lock();
        return held && !held->alive.expired() && held->owner->portCurrent(*held);
    });
    // 5
    if (!record->current()) return std::nullopt;
    m_records.erase(std::remove_if(m_records.begin(), m_records.end(), [](const auto& w) { return w.expired(); }),
                    m_records.end());
    m_records.push_back(record);

    ContactMomentPort port;
    port.contactId = contactId;
    port.localProfile = record->localProfile;
    port.contactProfile = record->contactProfile;
    port.current = [record] { return record->current(); };
    port.send = [record](SignedMoment moment, MomentSendLifetime::Lifetime lifetime, std::function<bool()> guard) {
        return sendOnPort(record, std::move(moment), std::move(lifetime), std::move(guard));
    };
    port.handle = record;
    return port;
}

// Closes a direct session that was opened without sociable mode, so the next one can be opened
// with it, and returns true if it did. A contact gets this at most once per interval, so a peer
// whose new sessions still lack the mode is not disconnected over and over.
bool TransportContactMoments::renewStaleDirectSession(const std::string& contactId) {
    const auto route = directRoute(contactId, nullptr);
    if (!route || route->session->supportsSociable()) return false;
    if (!m_endpoint || !m_ports.sociable || m_ports.sociable() != m_endpoint->sociable) return false;
    const ProtocolTime now = m_ports.life.now();
    // An entry dated after now, as left by a clock that went back, is dropped along with the
    // outdated ones; otherwise it would block the contact until the clock caught up.
    std::erase_if(m_directRenewals, [now](const auto& entry) {
        return entry.second > now || now - entry.second >= kDirectRenewalInterval;
    });
    // A full table refuses a further contact rather than pushing out an entry, which would lift
    // the limit for the contact pushed out.
    if (m_directRenewals.contains(contactId) || m_directRenewals.size() >= kMaxDirectRenewals) return false;
    // Noted before the close, so anything the close sets off already finds the entry and does not
    // renew a second time.
    m_directRenewals.emplace(contactId, now);
    if (m_ports.warn) m_ports.warn("Moment session renewed: the direct session lacked sociable mode");
    (void)route->session->close();
    return true;
}

// Compares the recorded session, channel and connection id with what stands under the endpoint id
// now. A reconnect under the same endpoint id therefore ends the old port, even for the same
// contact.
bool TransportContactMoments::directCurrent(const PortRecord& record) const {
    if (m_ports.directSessions == nullptr || record.directSession.isNull()) return false;
    const TransportDirectSessions& direct = *m_ports.directSessions;
    SecureSession* session = record.directSession.data();
    const auto channel = record.channel.lock();
    if (direct.session(record.endpointId) != session || !channel || direct.committedChannel(record.endpointId) != channel ||
        channel->isClosed()) {
        return false;
    }
    if (!TransportMeshPrivateChannel::sessionOpen(session) || session->connectionId() != record.sessionToken) return false;
    if (!session->peerProfile() || session->peerProfile()->id != record.contactId) return false;
    return m_ports.mesh.mesh().hasLink(record.endpointId);
}

// True only while everything the record was made under still stands. It reads the present state
// and leaves the record unchanged, so senders and receivers can ask it at each step.
bool TransportContactMoments::portCurrent(const PortRecord& record) const {
    // 1
    const auto binding = record.binding.lock();
    if (serviceClosed() || !binding || binding->closed() || binding != m_binding) return false;
    // The last test is needed because two null pointers would compare as equal.
    if (!m_ports.sociable || m_ports.sociable() != record.sociable || !record.sociable) return false;
    // 2 to 4
    if (!record.sociable->canSend() || !social_link::holds(record.policy)) return false;
    if (binding->policyToken() != record.policyToken) return false;
    // 5 to 7
    if (!m_ports.showsProfile || !m_ports.showsProfile(record.contactId)) return false;
    // The device id and the announced id must both still be the owner's. While the two differ, the
    // port is not current.
    if (m_ports.deviceId() != record.ownerId || m_ports.announcedId() != record.ownerId) return false;
    if (!contactAdmitted(record.contactId)) return false;
    // 8, 9
    const ContactState& state = m_ports.contacts.contactState();
    if (state.conversationRevision(record.contactId) != record.conversation) return false;
    if (!(m_ports.accessRevision(record.contactId) == record.access)) return false;
    const std::string* fingerprint = state.knownIdentities.value().find(record.contactId);
    // A fingerprint that is gone from the contact state ends the port just as a changed one does.
    if (fingerprint == nullptr || *fingerprint != record.fingerprint) return false;
    // 10
    if (m_ports.contacts.identityState().identity()->publicKeys() != *record.localProfile.identity) return false;
    // 11 to 14 for a direct session: the same session, channel and link.
    if (record.direct) return directCurrent(record);
    // 11
    const auto* entry = m_ports.mesh.meshPrivacy().meshNoise(record.contactId);
    const auto session = record.session.lock();
    // Both the object and the token must match: a renewed session is another object, and a new
    // token on the same object ends the port too.
    if (entry == nullptr || !session || entry->session != session || entry->token != record.sessionToken) return false;
    if (!TransportMeshPrivateChannel::sessionOpen(session.get())) return false;
    // 12 to 14
    if (!m_ports.contacts.identityState().hasDiscovery() ||
        m_ports.contacts.discoveryIdentity().keyring().current() != record.discovery) {
        return false;
    }
    const MeshRouter& router = m_ports.mesh.mesh();
    if (!router.ownsDirectEgress(record.egress) || !social_link::holds(record.egress.current)) return false;
    // A port without an ingress passes. One made for a received datagram also ends when the link
    // that datagram arrived on is no longer held.
    return !record.ingress || (router.ownsDirectIngress(*record.ingress) && social_link::holds(record.ingress->current));
}

// Gathers the steps sendContactMoment works with (check, clock, seal, transmit) and runs them
// under the binding. Record and moment are held by value, so they last through each suspension
// even if the caller drops its port.
QCoro::Task<void> TransportContactMoments::sendOnPort(std::shared_ptr<PortRecord> record, SignedMoment moment,
                                                      MomentSendLifetime::Lifetime lifetime,
                                                      std::function<bool()> guard) {
    const auto binding = record->binding.lock();
    // A port kept after its service or binding is gone ends here as cancelled, before owner is
    // followed.
    if (!binding || record->alive.expired()) throw MomentOperationCancelled();
    TransportContactMoments* owner = record->owner;
    ContactMomentSend send;
    send.portCurrent = [record] { return record->current(); };
    send.guard = std::move(guard);
    send.now = [owner] { return owner->m_ports.life.now(); };
    send.lifetime = std::move(lifetime);
    send.contactId = record->contactId;
    send.localProfile = record->localProfile;
    if (record->direct) {
        // The channel's own encryption is the session's: the frame goes as
        // it is, with the lifetime left when it leaves, and the send ends
        // once the contact's side took it.
        send.seal = [](Bytes frame) -> QCoro::Task<Bytes> { co_return frame; };
        send.sendDirect = [record](Bytes frame, std::chrono::microseconds,
                                   std::function<std::chrono::microseconds()> remaining,
                                   std::function<bool()> current) -> QCoro::Task<void> {
            // Locked into a local, so the channel object stays alive until the awaited send has
            // finished.
            const auto channel = record->channel.lock();
            // The time left is asked only now, and the duration passed in stays unused, so waiting
            // is taken off: of 60 s at the start, 5 s spent before this point leave 55 s in the
            // frame.
            const std::chrono::microseconds left = remaining ? remaining() : std::chrono::microseconds(0);
            if (!channel || left <= std::chrono::microseconds(0) || !social_link::holds(current)) {
                throw MomentOperationCancelled();
            }
            CommittedSendOptions options;
            options.current = current;
            options.priority = TransmissionPriority::control;
            options.retainChannelOnReceiptTimeout = true;
            auto sending = channel->send(withDirectLifetime(frame, left), true, std::move(options));
            co_await std::move(sending);
        };
        std::function<QCoro::Task<void>()> operation = [send, moment]() { return sendContactMoment(send, moment); };
        auto running = binding->run<void>(std::move(operation));
        co_await std::move(running);
        co_return;
    }
    send.seal = [record](Bytes frame) -> QCoro::Task<Bytes> {
        // Fetched again at sealing time, because the session may have ended since the port was
        // made. The recorded token goes along, so sealing refers to the session state the port was
        // checked against.
        const auto session = record->session.lock();
        if (!session) throw MomentOperationCancelled();
        return session->sealDatagram(std::move(frame), record->sessionToken);
    };
    send.sendDirect = [record, owner](Bytes sealed, std::chrono::microseconds sentLifetime,
                                      std::function<std::chrono::microseconds()> remaining,
                                      std::function<bool()> current) {
        MeshDirectOptions options;
        const std::string linkId = record->egress.linkId;
        // Each link id gets a definite answer, and only the recorded link can get true. The
        // datagram cannot wander to another route, and the port's state is asked again with each
        // decision.
        options.linkFilter = [linkId, current](const std::string& id) -> std::optional<bool> {
            return id == linkId && social_link::holds(current);
        };
        options.current = current;
        options.remainingLifetime = std::move(remaining);
        // Recipient and discovery identity come from the record, so the send uses the same pair
        // that portCurrent compares.
        return owner->m_ports.mesh.mesh().sendDirect(record->recipient.id, std::move(sealed), sentLifetime,
                                                     record->recipient, record->discovery, std::move(options));
    };
    std::function<QCoro::Task<void>()> operation = [send, moment]() { return sendContactMoment(send, moment); };
    auto running = binding->run<void>(std::move(operation));
    co_await std::move(running);
}

// Turns a port's opaque handle back into its record by looking for the same address among the
// records made here. A handle from elsewhere finds nothing and is never cast.
std::shared_ptr<TransportContactMoments::PortRecord> TransportContactMoments::recordOf(
    const std::shared_ptr<const void>& handle) const {
    if (!handle) return nullptr;
    for (const auto& weak : m_records) {
        auto record = weak.lock();
        if (record && record.get() == handle.get()) return record;
    }
    return nullptr;
}

// The record must stem from the present binding, the endpoint must be the attached one, and the
// port must still be current. A port from before a detach fails on its binding, even when contact
// and session are unchanged.
bool TransportContactMoments::ownsPort(const std::shared_ptr<ContactMomentEndpoint>& endpoint,
                                       const ContactMomentPort& port) const {
    const auto record = recordOf(port.handle);
    if (!record || !m_binding || m_binding->closed() || record->binding.lock() != m_binding) return false;
    if (!endpoint || endpoint != m_endpoint) return false;
    return record->current();
}

// Gives a port for what is connected at this moment and neither opens nor renews a session. An
// earlier port is reused while it still holds; otherwise a new one takes its place in the cache.
std::optional<ContactMomentPort> TransportContactMoments::connectedPort(
    const std::shared_ptr<ContactMomentEndpoint>& endpoint, const std::string& contactId) {
    if (!m_binding || m_binding->closed() || !endpoint || endpoint != m_endpoint) return std::nullopt;
    const auto found = m_portsByContact.find(contactId);
    if (found != m_portsByContact.end() && ownsPort(endpoint, found->second)) return found->second;
    const auto* entry = m_ports.mesh.meshPrivacy().meshNoise(contactId);
    std::optional<ContactMomentPort> port;
    // A mesh entry settles the route: while there is one, the direct session is not tried, even if
    // the mesh session yields no port. receiveDirect follows the same rule from the other side.
    if (entry != nullptr) {
        if (!entry->session || !entry->session->supportsSociable() || !peerAnnouncedSociable(*entry->session)) {
            return std::nullopt;
        }
        port = makePort(m_binding, contactId, nullptr, nullptr, nullptr);
    } else {
        try {
            port = makeDirectPort(m_binding, contactId, nullptr, nullptr);
        } catch (const UnsupportedError&) {
            // A direct session without sociable mode is no error for a caller that merely asks
            // what is connected.
            return std::nullopt;
        }
    }
    if (port) m_portsByContact[contactId] = *port;
    return port;
}

// Starts the endpoint's synchronisation as a background task and returns at once. Binding and
// endpoint are copied beforehand, so a detach in the meantime does not take them away from the
// task.
void TransportContactMoments::synchronize(ContactMomentPort port) {
    const auto binding = m_binding;
    const auto endpoint = m_endpoint;
    if (!binding || !endpoint || !endpoint->synchronize) return;
    std::function<QCoro::Task<void>()> operation = [endpoint, port]() { return endpoint->synchronize(port); };
    const std::weak_ptr<bool> alive = m_alive;
    m_ports.life.lifecycle().tasks().start([this, alive, binding, operation = std::move(operation)]() mutable {
        return runLogged(this, alive, binding, std::move(operation), "Moment synchronisation failed: ");
    });
}

// Brings the cached ports in line with the sessions: drops those whose session is gone, then makes
// and synchronises one for each connected contact lacking a valid port. A port that still holds is
// skipped, so calling this repeatedly does not synchronise the same port again.
void TransportContactMoments::refreshConnections() {
    // 1
    const auto binding = m_binding;
    if (!binding || binding->closed()) return;
    // 2
    const TransportMeshPrivacy& privacy = m_ports.mesh.meshPrivacy();
    for (auto it = m_portsByContact.begin(); it != m_portsByContact.end();) {
        const auto record = recordOf(it->second.handle);
        // A mesh port stays as long as its contact has an entry, even if it no longer holds, since
        // the next step replaces it. A direct port has to hold by itself, because its contact has
        // no such entry.
        const bool kept = record && record->direct ? social_link::holds(it->second.current)
                                                   : privacy.meshNoise(it->first) != nullptr;
        // erase returns the following element, so the loop does not step on from an iterator that
        // is no longer valid.
        it = kept ? std::next(it) : m_portsByContact.erase(it);
    }
    // 3
    for (const std::string& contactId : privacy.meshNoisePeers()) {
        const auto* entry = privacy.meshNoise(contactId);
        if (entry == nullptr || !TransportMeshPrivateChannel::sessionOpen(entry->session.get()) ||
            !entry->session->supportsSociable() || !peerAnnouncedSociable(*entry->session)) {
            continue;
        }
        const auto found = m_portsByContact.find(contactId);
        if (found != m_portsByContact.end() && social_link::holds(found->second.current)) continue;
        std::optional<ContactMomentPort> port;
        try {
            // A failure for one contact becomes a warning, and the loop goes on with the others.
            port = makePort(binding, contactId, nullptr, nullptr, nullptr);
        } catch (const std::exception& error) {
            if (m_ports.warn) m_ports.warn(std::string("Moment port skipped: ") + error.what());
        }
        if (!port) continue;
        m_portsByContact[contactId] = *port;
        synchronize(*port);
    }
    // 4: contacts reached over a direct session only.
    if (m_ports.directSessions == nullptr) return;
    for (const std::string& endpointId : m_ports.directSessions->endpointIds()) {
        const SecureSession* session = m_ports.directSessions->session(endpointId);
        if (session == nullptr || !session->peerProfile()) continue;
        const std::string contactId = session->peerProfile()->id;
        // Contacts with a mesh entry were dealt with above. Making a direct port here as well
        // would overwrite their mesh port in the cache.
        if (privacy.meshNoise(contactId) != nullptr) continue;
        if (!session->supportsSociable() || !peerAnnouncedSociable(*session)) continue;
        const auto found = m_portsByContact.find(contactId);
        if (found != m_portsByContact.end() && social_link::holds(found->second.current)) continue;
        std::optional<ContactMomentPort> port;
        try {
            // The session just inspected is named as the expected one, so the port cannot end up
            // on another endpoint of the same contact.
            port = makeDirectPort(binding, contactId, session, nullptr);
        } catch (const std::exception& error) {
            if (m_ports.warn) m_ports.warn(std::string("Moment port skipped: ") + error.what());
        }
        if (!port) continue;
        m_portsByContact[contactId] = *port;
        synchronize(*port);
    }
}

// Opens or renews what the contact needs and then makes the port. Policy, access revision, token
// and fingerprint are captured before the first suspension, so a change while the session opens
// cancels the preparation instead of letting it go on under newer terms.
QCoro::Task<std::optional<ContactMomentPort>> TransportContactMoments::preparePort(
    std::shared_ptr<ContactMomentEndpoint> endpoint, std::string contactId, std::function<bool()> stillWanted) {
    const auto binding = m_binding;
    if (!binding || binding->closed() || !endpoint || endpoint != m_endpoint) co_return std::nullopt;
    const auto contact = knownContact(contactId);
    if (!contact) co_return std::nullopt;
    const std::function<bool()> audience = capturedPolicy(*endpoint);
    const FindingAccessRevision access = m_ports.accessRevision(contactId);
    const std::shared_ptr<const void> token = binding->policyToken();
    const std::string fingerprint = MeshIdentity::publicId(*contact->identity);
    const std::weak_ptr<bool> alive = m_alive;
    const std::weak_ptr<ContactMomentBinding> weakBinding = binding;
    // This check becomes the port's own policy and is asked for as long as the port is used. It
    // therefore leaves out stillWanted, which counts during the preparation only.
    std::function<bool()> policy = [this, alive, weakBinding, audience, access, token, fingerprint, contactId] {
        try {
            const auto held = weakBinding.lock();
            if (alive.expired() || !held || held->closed() || held != m_binding || serviceClosed()) return false;
            if (!social_link::holds(audience) || !contactAdmitted(contactId)) return false;
            if (!m_ports.showsProfile || !m_ports.showsProfile(contactId)) return false;
            if (held->policyToken() != token || !(m_ports.accessRevision(contactId) == access)) return false;
            const std::string* known = m_ports.contacts.contactState().knownIdentities.value().find(contactId);
            return known != nullptr && *known == fingerprint;
        } catch (...) {
            // A check that throws counts as not holding, so an error in one of the hooks ends the
            // port rather than the caller.
            return false;
        }
    };
    const auto preparing = [policy, stillWanted] { return policy() && social_link::holds(stillWanted); };
    if (!preparing()) co_return std::nullopt;
    std::function<QCoro::Task<std::optional<ContactMomentPort>>()> operation =
        [this, alive, binding, contactId, policy, preparing]() -> QCoro::Task<std::optional<ContactMomentPort>> {
        return preparedPort(this, alive, binding, contactId, policy, preparing);
    };
    auto running = binding->run<std::optional<ContactMomentPort>>(std::move(operation));
    std::optional<ContactMomentPort> port = co_await std::move(running);
    co_return port;
}

// Tries the routes in order: renew a mesh session lacking sociable mode, have a mesh session
// prepared, make a mesh port. Only when the contact has no mesh entry at all does it turn to the
// direct session.
QCoro::Task<std::optional<ContactMomentPort>> TransportContactMoments::preparedPort(
    TransportContactMoments* self, std::weak_ptr<bool> alive, std::shared_ptr<ContactMomentBinding> binding,
    std::string contactId, std::function<bool()> policy, std::function<bool()> preparing) {
    // A session keeps the features it was opened with: one opened before
    // sociable mode was on here (as when the two became contacts first)
    // would refuse every moment for as long as it lives, so it is renewed
    // now that this side offers them.
    if (self->staleSociableSession(contactId) && self->m_ports.renewMeshSession) {
        auto renewing = renewedSession(self, alive, contactId);
        co_await std::move(renewing);
        // Asked again after each wait, with alive first, since self may be gone and the caller may
        // have lost interest in the meantime.
        if (alive.expired() || !preparing()) throw MomentOperationCancelled();
    }
    auto opening = self->m_ports.prepareMeshSend(contactId);
    co_await std::move(opening);
    if (alive.expired() || !preparing()) throw MomentOperationCancelled();
    // The policy is copied here because the direct route below may still need it, and that last
    // use moves it.
    auto port = self->makePort(binding, contactId, nullptr, nullptr, policy);
    if (!port && self->m_ports.mesh.meshPrivacy().meshNoise(contactId) == nullptr) {
        // The new session's route change pushes what waits for the contact.
        if (self->renewStaleDirectSession(contactId)) co_return std::nullopt;
        port = self->makeDirectPort(binding, contactId, nullptr, std::move(policy));
        // Say so when the contact has no path for moments now, since the
        // publication itself stays saved for the next connection.
        if (!port && self->m_ports.warn) {
            self->m_ports.warn("Moment kept for later: no private session with the contact");
        }
    }
    co_return port;
}

// Asks for a new mesh session and returns once it is open or the wait is over. Running out of time
// is not a failure, because preparedPort goes on to prepareMeshSend either way.
QCoro::Task<void> TransportContactMoments::renewedSession(TransportContactMoments* self, std::weak_ptr<bool> alive,
                                                         std::string contactId) {
    std::weak_ptr<SecureSession> previous;
    // Remembered weakly, so the wait does not keep the old session alive. Once that is destroyed,
    // lock gives null and another open session counts as new.
    if (const auto* entry = self->m_ports.mesh.meshPrivacy().meshNoise(contactId)) previous = entry->session;
    auto renewing = self->m_ports.renewMeshSession(contactId);
    const bool asked = co_await std::move(renewing);
    // The side that only invites the peer to open the new session gets here
    // before that session exists: it waits for it, bounded like an opening.
    if (!asked || alive.expired()) co_return;
    const ProtocolTime deadline = self->m_ports.life.now() + kSessionRenewalWait;
    while (!alive.expired()) {
        const TransportMeshPrivacy& privacy = self->m_ports.mesh.meshPrivacy();
        const auto* entry = privacy.meshNoise(contactId);
        if (entry != nullptr && entry->session && entry->session != previous.lock() &&
            TransportMeshPrivateChannel::sessionOpen(entry->session.get())) {
            co_return;
        }
        // Worked out anew in each round, so changes that do not bring the session cannot stretch
        // the wait: with 20 s allowed, wake-ups after 4 s and 9 s leave 16 s and 11 s. Less than a
        // millisecond rounds down to zero and ends it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - self->m_ports.life.now());
        if (left <= std::chrono::milliseconds::zero()) co_return;
        try {
            // A change need not be the one awaited, which is why the loop looks at the entry again
            // after each.
            auto waiting = withTimeout(self->m_ports.life.timers(), left, privacy.nextMeshNoiseChange(),
                                       "Moment session renewal wait over");
            co_await std::move(waiting);
        } catch (const TimeoutError&) {
            co_return;
        }
    }
}

// True only if a session exists, was opened without sociable mode, and this side now runs the
// sociable object its endpoint was attached with. A contact without a session is not stale; it
// just needs an opening.
bool TransportContactMoments::staleSociableSession(const std::string& contactId) const {
    const auto* entry = m_ports.mesh.meshPrivacy().meshNoise(contactId);
    if (entry == nullptr || !entry->session || entry->session->supportsSociable()) return false;
    return m_endpoint && m_ports.sociable && m_ports.sociable() == m_endpoint->sociable;
}

// --- authors -------------------------------------------------------------------------------

bool TransportContactMoments::authorCurrent(const AuthorRecord& record) const {
    // Asks the same questions as portCurrent except for conversation revision, session and route,
    // so a moment can be signed while the contact is out of reach.
    const auto binding = record.binding.lock();
    if (serviceClosed() || !binding || binding->closed() || binding != m_binding) return false;
    if (!m_ports.sociable || m_ports.sociable() != record.sociable || !record.sociable) return false;
    if (!record.sociable->canSend() || !social_link::holds(record.policy)) return false;
    if (binding->policyToken() != record.policyToken) return false;
    if (m_ports.deviceId() != record.ownerId || m_ports.announcedId() != record.ownerId) return false;
    if (!contactAdmitted(record.contactId)) return false;
    if (!m_ports.showsProfile || !m_ports.showsProfile(record.contactId)) return false;
    if (!(m_ports.accessRevision(record.contactId) == record.access)) return false;
    const std::string* fingerprint = m_ports.contacts.contactState().knownIdentities.value().find(record.contactId);
    if (fingerprint == nullptr || *fingerprint != record.fingerprint) return false;
    return m_ports.contacts.identityState().identity()->publicKeys() == *record.localProfile.identity;
}

// Makes an author for one contact; nothing is signed yet. A foreign endpoint or unknown contact
// gives an empty result, while conditions or a guard that fail right away throw
// MomentOperationCancelled.
std::optional<ContactMomentAuthor> TransportContactMoments::prepareAuthor(
    const std::shared_ptr<ContactMomentEndpoint>& endpoint, const std::string& contactId, std::function<bool()> guard) {
    // 1
    if (!m_binding || m_binding->closed() || !endpoint || endpoint != m_endpoint) return std::nullopt;
    const auto contact = knownContact(contactId);
    if (!contact) return std::nullopt;
    // 2, 3
    auto record = std::make_shared<AuthorRecord>();
    record->owner = this;
    record->alive = m_alive;
    record->binding = m_binding;
    record->endpoint = m_endpoint;
    record->sociable = m_endpoint->sociable;
    record->contactId = contactId;
    record->policy = capturedPolicy(*endpoint);
    record->policyToken = m_binding->policyToken();
    record->ownerId = endpoint->ownerId;
    record->localProfile = localProfile();
    record->contactProfile = momentProfile(*contact);
    record->fingerprint = MeshIdentity::publicId(*contact->identity);
    record->access = m_ports.accessRevision(contactId);
    const std::weak_ptr<AuthorRecord> weak = record;
    record->current = social_link::latching([weak] {
        const auto held = weak.lock();
        return held && !held->alive.expired() && held->owner->authorCurrent(*held);
    });
    // 4
    const auto guarded = [record](const std::function<bool()>& check) {
        // Joins the record's own conditions with the caller's check. It runs once now and again at
        // the start of each signing.
        if (!record->current() || !social_link::holds(check)) throw MomentOperationCancelled();
    };
    guarded(guard);
    // 5
    m_authors.erase(std::remove_if(m_authors.begin(), m_authors.end(), [](const auto& w) { return w.expired(); }),
                    m_authors.end());
    // Added only after the guard passed, so a refused author leaves no entry behind. ownsAuthor
    // looks handles up in this list.
    m_authors.push_back(record);

    ContactMomentAuthor author;
    author.contactId = contactId;
    author.localProfile = record->localProfile;
    author.contactProfile = record->contactProfile;
    author.current = [record] { return record->current(); };
    // The function owns the record but reaches the binding weakly. After a detach, an author kept
    // somewhere throws when called, unless the binding is still held elsewhere, and then current
    // decides.
    author.publish = [record, guarded](std::string momentId, std::string text,
                                       std::function<bool()> check) -> QCoro::Task<SignedMoment> {
        const auto binding = record->binding.lock();
        if (!binding) throw MomentOperationCancelled();
        std::function<QCoro::Task<SignedMoment>()> operation = [record, guarded, momentId, text, check] {
            return signedPublication(record, guarded, momentId, text, check);
        };
        return binding->run<SignedMoment>(std::move(operation));
    };
    author.withdraw = [record, guarded](SignedMoment moment, std::function<bool()> check) -> QCoro::Task<SignedMoment> {
        const auto binding = record->binding.lock();
        if (!binding) throw MomentOperationCancelled();
        std::function<QCoro::Task<SignedMoment>()> operation = [record, guarded, moment, check] {
            return signedWithdrawal(record, guarded, moment, check);
        };
        return binding->run<SignedMoment>(std::move(operation));
    };
    author.handle = record;
    return author;
}

// Signs a new moment for the recorded contact. The conditions are checked again first, because
// time may have passed since publish was called.
QCoro::Task<SignedMoment> TransportContactMoments::signedPublication(
    std::shared_ptr<AuthorRecord> record, std::function<void(const std::function<bool()>&)> guarded,
    std::string momentId, std::string text, std::function<bool()> check) {
    guarded(check);
    if (!isMomentPeerId(record->contactId)) throw FormatError("Invalid moment contact");
    // Handed on with the signing call, so the record's conditions and the caller's check can be
    // asked there too, not only beforehand.
    const std::function<bool()> current = [record, check] {
        return record->current() && social_link::holds(check);
    };
    const auto identity = record->owner->m_ports.contacts.identityState().identity();
    co_return SignedMoment::publish(MomentAudience::contact(record->contactId), record->localProfile, current,
                                    *identity, text, momentId);
}

// Follows the same steps as signedPublication, but takes the moment to be withdrawn in place of a
// text and an id.
QCoro::Task<SignedMoment> TransportContactMoments::signedWithdrawal(
    std::shared_ptr<AuthorRecord> record, std::function<void(const std::function<bool()>&)> guarded,
    SignedMoment moment, std::function<bool()> check) {
    guarded(check);
    if (!isMomentPeerId(record->contactId)) throw FormatError("Invalid moment contact");
    const std::function<bool()> current = [record, check] {
        return record->current() && social_link::holds(check);
    };
    const auto identity = record->owner->m_ports.contacts.identityState().identity();
    co_return SignedMoment::withdraw(MomentAudience::contact(record->contactId), record->localProfile, current,
                                     *identity, moment);
}

bool TransportContactMoments::ownsAuthor(const std::shared_ptr<ContactMomentEndpoint>& endpoint,
                                         const ContactMomentAuthor& author) const {
    if (!author.handle || !m_binding || !endpoint || endpoint != m_endpoint) return false;
    for (const auto& weak : m_authors) {
        const auto record = weak.lock();
        // Handles are compared by address, and the first match settles the answer: its record must
        // belong to the present binding and still be current.
        if (!record || record.get() != author.handle.get()) continue;
        return record->binding.lock() == m_binding && record->current();
    }
    return false;
}

// --- receiving -----------------------------------------------------------------------------

std::optional<std::int64_t> TransportContactMoments::captureIngress(SecureSession& session) {
    // Stores the policy in force as a datagram comes in and returns a number, which the delivery
    // brings back as originalMomentScope. Without an endpoint, or on a session lacking sociable
    // mode here, there is no number, and receive refuses the frame.
    if (!m_binding || m_binding->closed() || !m_endpoint || !session.supportsSociable()) return std::nullopt;
    auto scope = std::make_shared<Scope>();
    scope->binding = m_binding;
    scope->policy = capturedPolicy(*m_endpoint);
    scope->policyToken = m_binding->policyToken();
    // The number rises with each scope, so one that was dropped or used up does not match a later
    // scope.
    const std::int64_t id = m_nextScope++;
    // A datagram that does not end up in receive leaves its scope behind. Beyond the limit the
    // oldest is dropped, and a moment arriving for it afterwards is refused.
    m_scopes.emplace_back(id, std::move(scope));
    while (m_scopes.size() > kMaxPendingScopes) m_scopes.pop_front();
    return id;
}

// Tells whether a receipt belongs to the present binding, by address, and whether its port is
// current and time is left. receiveOn asks it both before and after the endpoint has run.
bool TransportContactMoments::ownsReceipt(const ContactMomentReceipt& receipt) const {
    const auto binding = m_binding;
    if (!binding || binding->closed() || !receipt.handle || receipt.handle.get() != binding.get()) return false;
    const auto record = recordOf(receipt.port.handle);
    if (!record || record->binding.lock() != binding || !record->current()) return false;
    if (record->direct) {
        // A direct receipt must have neither packet nor mesh lifetime, so that remaining() takes
        // its value from the countdown.
        return !receipt.packet && !receipt.lifetime && receipt.directRemaining &&
               receipt.remaining() > std::chrono::microseconds(0);
    }
    if (!receipt.packet || !receipt.packet->frame) return false;
    const auto session = record->session.lock();
    // Session, lifetime and ingress must be the very objects of this packet, so a receipt cannot
    // combine parts of different datagrams.
    if (!session || receipt.packet->session.data() != session.get()) return false;
    if (receipt.packet->frame->receivedLifetime() != receipt.lifetime) return false;
    if (receipt.packet->frame->directIngress() != record->ingress) return false;
    return receipt.remaining() > std::chrono::microseconds(0);
}

// Takes frames of type "moment". Those from a direct session go to receiveDirect; the rest need
// the scope captured on arrival and the original packet, and lacking either they are refused with
// a FormatError.
QCoro::Task<void> TransportContactMoments::receive(PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
    if (delivery.ingress == FeatureIngress::directSession) {
        auto receiving = receiveDirect(std::move(sender), std::move(map), std::move(delivery));
        co_await std::move(receiving);
        co_return;
    }
    // 3
    std::shared_ptr<Scope> scope;
    if (delivery.originalMomentScope) {
        for (auto it = m_scopes.begin(); it != m_scopes.end(); ++it) {
            if (it->first != *delivery.originalMomentScope) continue;
            scope = it->second;
            // A scope is used up by the first frame that names it. A second frame with the same
            // number finds none and is refused.
            m_scopes.erase(it);
            break;
        }
    }
    const auto binding = scope ? scope->binding.lock() : nullptr;
    SecureSession* session = delivery.socialSession.data();
    const auto& packet = delivery.originalMomentReceipt;
    const Value* payload = map.find("payload");
    const ValueMap* body = payload == nullptr ? nullptr : payload->map();
    const Value* data = body == nullptr ? nullptr : body->find("data");
    // The session the delivery names must be the one the packet came with, and the frame must
    // still have its lifetime and ingress, since the receipt and its port are built from these.
    if (!binding || binding->closed() || binding != m_binding || session == nullptr || !packet ||
        packet->session.data() != session || !packet->frame || !packet->frame->receivedLifetime() ||
        !packet->frame->directIngress() || data == nullptr || data->bytes() == nullptr) {
        throw FormatError(kOriginalMomentReceiptUnavailable);
    }
    // 4
    const std::weak_ptr<ContactMomentBinding> weakBinding = binding;
    const auto token = scope->policyToken;
    const auto policy = scope->policy;
    // The moment is judged by the policy at arrival. If the binding's token has changed since
    // then, the check fails even if the old policy would still hold.
    std::function<bool()> original = [weakBinding, token, policy] {
        const auto held = weakBinding.lock();
        return held && held->policyToken() == token && social_link::holds(policy);
    };
    // Passing the session and ingress ties the port to the path the datagram took, which
    // ownsReceipt compares afterwards.
    const auto port = makePort(binding, sender.id, session, packet->frame->directIngress(), std::move(original));
    if (!port) throw MomentOperationCancelled();
    // 5
    ContactMomentReceipt receipt{*port, SignedMoment::parse(*data->bytes()), packet, packet->frame->receivedLifetime(),
                                 binding, {}};
    // 6
    auto receiving = receiveOn(this, binding, std::move(receipt));
    co_await std::move(receiving);
}

QCoro::Task<void> TransportContactMoments::receiveDirect(PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
    // Taken only from the contact's own direct session, which carries its
    // moments now (it has no private mesh session), under the policy of
    // the moment it came in.
    const auto binding = m_binding;
    SecureSession* session = delivery.socialSession.data();
    const Value* payload = map.find("payload");
    const ValueMap* body = payload == nullptr ? nullptr : payload->map();
    const Value* data = body == nullptr ? nullptr : body->find("data");
    const Value* lifetime = body == nullptr ? nullptr : body->find(kDirectLifetimeKey);
    // A contact with a mesh entry is refused here, since its moments belong on that route;
    // connectedPort chooses by the same rule when sending.
    if (!binding || binding->closed() || !m_endpoint || session == nullptr || data == nullptr ||
        data->bytes() == nullptr || m_ports.mesh.meshPrivacy().meshNoise(sender.id) != nullptr) {
        throw FormatError(kOriginalMomentReceiptUnavailable);
    }
    // A missing or non-integer value counts as 0 and is refused just below. The upper bound keeps
    // a peer from naming a longer life than a moment may have.
    const std::chrono::microseconds left(lifetime != nullptr && lifetime->integer() != nullptr ? *lifetime->integer()
                                                                                              : 0);
    if (left <= std::chrono::microseconds(0) || left > MomentLifetime::kLongest) {
        throw FormatError(kInvalidDirectMomentLifetime);
    }
    const auto port = makeDirectPort(binding, sender.id, session, capturedPolicy(*m_endpoint));
    if (!port) throw MomentOperationCancelled();
    TransportLifePort* life = &m_ports.life;
    const std::weak_ptr<bool> alive = m_alive;
    ContactMomentReceipt receipt{*port, SignedMoment::parse(*data->bytes()), nullptr, nullptr, binding,
                                 countedDown(
                                     [life, alive] {
                                         // life points into the owner, so the clock tests alive
                                         // first. The exception ends up in remaining(), which
                                         // reads it as zero.
                                         if (alive.expired()) throw MomentOperationCancelled();
                                         return life->now();
                                     },
                                     left)};
    auto receiving = receiveOn(this, binding, std::move(receipt));
    co_await std::move(receiving);
}

// The last step for both kinds of receipt: hands it to the endpoint under the binding. Endpoint
// and receipt are copied into the operation, so a detach during the run does not take them away.
QCoro::Task<void> TransportContactMoments::receiveOn(TransportContactMoments* self,
                                                     std::shared_ptr<ContactMomentBinding> binding,
                                                     ContactMomentReceipt receipt) {
    const std::weak_ptr<bool> alive = self->m_alive;
    const auto endpoint = self->m_endpoint;
    if (!endpoint || !endpoint->receive || !self->ownsReceipt(receipt)) throw MomentOperationCancelled();
    std::function<QCoro::Task<void>()> operation = [endpoint, receipt] { return endpoint->receive(receipt); };
    auto running = binding->run<void>(std::move(operation));
    co_await std::move(running);
    // Checked a second time because conditions may have changed while the endpoint was working.
    // The delivery then ends as cancelled although the hook has run. alive comes first, since self
    // may be gone.
    if (alive.expired() || !self->ownsReceipt(receipt)) throw MomentOperationCancelled();
}

// Passes the contact to the endpoint's hook in a background task. The caller does not wait, and a
// failure shows up only as a warning.
void TransportContactMoments::resumeReadyPeer(const std::string& contactId) {
    const auto binding = m_binding;
    const auto endpoint = m_endpoint;
    if (!binding || binding->closed() || !endpoint || !endpoint->resumeReadyPeer) return;
    std::function<QCoro::Task<void>()> operation = [endpoint, contactId] { return endpoint->resumeReadyPeer(contactId); };
    const std::weak_ptr<bool> alive = m_alive;
    m_ports.life.lifecycle().tasks().start([this, alive, binding, operation = std::move(operation)]() mutable {
        return runLogged(this, alive, binding, std::move(operation), "Moment resume ignored: ");
    });
}

// Closes the binding and then empties the slot, as a detach does. Without a binding it returns at
// once, so it may be called after a detach or a second time.
QCoro::Task<void> TransportContactMoments::close() {
    const auto binding = m_binding;
    if (!binding) co_return;
    const std::weak_ptr<bool> alive = m_alive;
    auto closing = binding->close();
    co_await closing;
    // A detach may have emptied the slot during the wait, or the object may be gone. Testing alive
    // first keeps the member from being read in that case, and the comparison limits the clearing
    // to this binding.
    if (!alive.expired() && m_binding == binding) {
        m_binding.reset();
        m_endpoint.reset();
        m_portsByContact.clear();
        m_scopes.clear();
    }
}

}  // namespace ulvox::transport

/*
 * Carries one envelope to one peer by the first path that takes it: the relay, a fast lane, a
 * direct session's channel, a tunnel and last the mesh. Both sendEnvelope overloads pack their
 * arguments into a Send and give it to run, which asks the paths in that order. A path that
 * answers false passes the envelope on; once it has begun to reserve or send, its failure goes to
 * the caller and no further path is tried. Contacts, sessions and routes can change at each wait,
 * so a path notes what it started with, compares it again afterwards, and for guarded sends also
 * hands the transport a check to call.
 */
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QFuture>
#include <QObject>
#include <QPointer>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/discovery_keyring.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/transport_errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"

namespace ulvox::transport {

namespace {

// The length of "mesh:", which sendMesh cuts off the endpoint: "mesh:ab12" leaves the peer "ab12".
constexpr std::size_t kMeshPeerPrefixSize = 5;
// The path keeps one route of each kind a feature owns.
constexpr const char* kRouteKey = "route";

// Only a real boolean counts: a missing member, the number 1 or the text "true" all read as false.
bool isTrue(const ValueMap& map, std::string_view key) {
    const Value* value = map.find(key);
    return value != nullptr && value->boolean() != nullptr && *value->boolean();
}

bool isMap(const ValueMap& map, std::string_view key) {
    const Value* value = map.find(key);
    return value != nullptr && value->isMap();
}

// A missing member and one that is not text both give none, which equals no literal, so callers
// can compare the result directly.
std::optional<std::string> textOf(const ValueMap& map, std::string_view key) {
    const Value* value = map.find(key);
    if (value == nullptr || value->text() == nullptr) return std::nullopt;
    return *value->text();
}

// The inner "kind" of a group envelope: its "body" member is itself JSON.
std::optional<std::string> groupKind(std::string_view text) {
    // Two parses are needed because "body" is a string holding JSON. An outer body of
    // "{\"kind\":\"post\"}" gives "post", while a body written as a nested object is not text and
    // gives none.
    if (!isGroupEnvelope(text)) return std::nullopt;
    try {
        const Value outer = parseJson(text.substr(kGroupEnvelopePrefixSize));
        const ValueMap* envelope = outer.map();
        const auto body = envelope == nullptr ? std::nullopt : textOf(*envelope, "body");
        if (!body) return std::nullopt;
        const Value inner = parseJson(*body);
        return inner.map() == nullptr ? std::nullopt : textOf(*inner.map(), "kind");
    } catch (const Error&) {
        // A malformed group text is not refused here: it counts as having no kind, so it gets
        // message priority and neither the receipt nor the post treatment in sendMesh.
        return std::nullopt;
    }
}

// What a send given up by its sender fails with.
[[noreturn]] void refuseWithdrawn(bool group) {
    if (group) throw GroupAdmissionCancelled();
    throw MessageAdmissionCancelled();
}

// A signal that finishes with the first of the given ones; none without any.
std::optional<SharedResult<void>> firstEnd(const std::vector<std::optional<SharedResult<void>>>& signals) {
    std::vector<SharedResult<void>> ends;
    for (const auto& signal : signals) {
        if (signal) ends.push_back(*signal);
    }
    if (ends.empty()) return std::nullopt;
    // A single signal is handed back as it is, so no joining result or continuation is made for
    // it.
    if (ends.size() == 1) return ends.front();
    SharedResult<void> first;
    // Each continuation holds its own handle to the joined result, which therefore outlives this
    // call. When several ends finish, complete is called once for each of them.
    for (const auto& end : ends) end.future().then([first] { first.complete(); });
    return first;
}

// Holds a signal connection for the length of a scope.
class ScopedConnection {
public:
    // Starts without a connection; disconnecting an empty one does nothing, so a listener that was
    // never set needs no special case.
    ScopedConnection() = default;
    ~ScopedConnection() { QObject::disconnect(m_connection); }
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;
    // Drops the connection held before taking the new one, so that one object never leaves two
    // connections behind.
    void reset(QMetaObject::Connection connection) {
        QObject::disconnect(m_connection);
        m_connection = connection;
    }

private:
    QMetaObject::Connection m_connection;
};

}  // namespace

// What the checks that run after a path took the envelope read of its send:
// small, so that each such check holds its own copy without the envelope.
struct TransportEnvelopeSender::SendCheck {
    std::string peer;
    // Compared only for a send with a consented fingerprint; see consentCurrent.
    ContactRevision revision;
    std::optional<std::string> consentedFingerprint;
    // This and the end below are both optional: an empty function and a missing end leave
    // protectedLive true.
    std::function<bool()> protectedCurrent;
    std::optional<ProtocolTime> protectedUntil;
    // The reserved deferred copy's end, when there is one.
    std::optional<ProtocolTime> reservedUntil;
};

// The working state of one send. The frame of run owns it and lends it to each path by reference,
// so a path's task has to finish before run does.
struct TransportEnvelopeSender::Send {
    std::string peer;
    std::string text;
    EnvelopeOptions options;
    // Set by the text overload alone; an envelope handed over as a map is sent as a non-group one.
    bool group = false;
    // The contact's revision as run read it before its first wait, against which later consent
    // checks compare.
    ContactRevision revision;
    // Settled in step 3 of run, after the relay has had its try and before any path that uses it.
    TransmissionPriority priority = TransmissionPriority::message;
    // Filled in step 5 of run, so the fast lane is tried without it. None is let through to the
    // mesh only when the private channel can queue sealed data for the peer.
    std::optional<std::string> endpoint;

    // The envelope's JSON object, parsed once for every path that reads it:
    // none for a group envelope or a text that is no JSON object.
    const ValueMap* envelope() const {
        // The flag is set before decoding, so a text that is no JSON object is remembered as such
        // and not decoded again on each call. The returned pointer stays good for as long as this
        // Send, since the decoded map is not replaced afterwards.
        if (!parsed) {
            parsed = true;
            decoded = decodeEnvelopeObject(text);
        }
        return decoded ? &*decoded : nullptr;
    }

    // The bytes to send, handed over to the one path that sends them (a
    // path once chosen is never traded, so nothing reads them again):
    // protected bytes, else the reserved copy, else the encoded text.
    Bytes takeBytes(std::optional<EnvelopeDeferredCopy>& reservation) {
        // Only the bytes are moved out; the optional itself stays engaged. The later tests of
        // protectedBytes in tryTunnel and sendMesh, and the reads of the reservation's end, depend
        // on that, so do not reset either one here.
        if (options.protectedBytes) return std::move(*options.protectedBytes);
        if (reservation) return std::move(reservation->bytes);
        return envelope() != nullptr ? encodeApplicationEnvelope(*envelope()) : encodeApplication(text);
    }

    // Copies what the checks need, with the revision as it stands, so consent can be judged only
    // after run has set it. Without a reservation the reserved end stays empty and reservationLive
    // lets the send pass.
    SendCheck check(const std::optional<EnvelopeDeferredCopy>& reservation) const {
        SendCheck check{peer, revision, options.consentedFingerprint, options.protectedCurrent, options.protectedUntil,
                        std::nullopt};
        if (reservation) check.reservedUntil = reservation->expiresAt;
        return check;
    }

    // A text that is not JSON fails where the paths parse it.
    void requireJson() const {
        // Parses again just to raise the parser's own error. Valid JSON that is no object, such as
        // [1], passes, so callers must still expect envelope() to be null.
        if (envelope() == nullptr) static_cast<void>(parseJson(text));
    }

    // The envelope object the caller built, kept in place of parsing the
    // text written from it.
    void holdEnvelope(ValueMap object) {
        parsed = true;
        decoded = std::move(object);
    }

private:
    mutable bool parsed = false;
    mutable std::optional<ValueMap> decoded;
};

// The checks handed to lanes, channels, the tunnel and the router hold a bare pointer to this
// sender, which must therefore outlive the sends it has begun.
TransportEnvelopeSender::TransportEnvelopeSender(Ports ports) : m_ports(ports) {}

TransportEnvelopeSender::~TransportEnvelopeSender() = default;

EnvelopeTunnelRoutes::Registration TransportEnvelopeSender::addTunnelRoute(EnvelopeTunnelRoute route) {
    return m_tunnelRoutes.add(kRouteKey, std::move(route));
}

// Looked up afresh for each send. Callers test every function of the route before they call it.
EnvelopeTunnelRoute TransportEnvelopeSender::tunnelRoute() const { return m_tunnelRoutes.find(kRouteKey); }

EnvelopeRelayRoutes::Registration TransportEnvelopeSender::addRelayRoute(EnvelopeRelayRoute route) {
    return m_relayRoutes.add(kRouteKey, std::move(route));
}

EnvelopeRelayRoute TransportEnvelopeSender::relayRoute() const { return m_relayRoutes.find(kRouteKey); }

// --- shared members -------------------------------------------------------------

TransmissionPriority TransportEnvelopeSender::applicationPriority(const ValueMap& envelope) {
    // The first match wins, so the order is the ranking. An "ack" is control whatever its payload
    // says, and a payload with both "sos" and "safety" true is emergency because "sos" is tested
    // first.
    const auto type = textOf(envelope, "type");
    if (type == "ack" || type == "ping" || type == "pong") return TransmissionPriority::control;
    if (type == "file") return TransmissionPriority::media;
    const Value* payloadValue = envelope.find("payload");
    const ValueMap* payload = payloadValue == nullptr ? nullptr : payloadValue->map();
    // No payload, or one that is not an object, leaves nothing more to read and gives the ordinary
    // priority.
    if (payload == nullptr) return TransmissionPriority::message;
    if (textOf(*payload, "messageType") == "file") return TransmissionPriority::media;
    if (isTrue(*payload, "sos") || isMap(*payload, "sosUpdate")) return TransmissionPriority::emergency;
    if (isTrue(*payload, "safety")) return TransmissionPriority::control;
    // Here "express" has to be the integer 1: true, 2 or "1" leave the envelope an ordinary
    // message. For "arrival" it is enough that the member is an object.
    const Value* express = payload->find("express");
    if ((express != nullptr && express->integer() != nullptr && *express->integer() == 1) ||
        isMap(*payload, "arrival")) {
        return TransmissionPriority::control;
    }
    return TransmissionPriority::message;
}

TransmissionPriority TransportEnvelopeSender::envelopePriority(std::string_view text, bool bulk) {
    // Bulk wins over the content, so even an envelope that carries an "sos" is sent as media when
    // it is marked bulk.
    if (bulk) return TransmissionPriority::media;
    if (isGroupEnvelope(text)) {
        // A group envelope whose kind cannot be read falls in with the posts and gets message
        // priority.
        return groupKind(text) == "receipt" ? TransmissionPriority::control : TransmissionPriority::message;
    }
    const auto envelope = decodeEnvelopeObject(text);
    return envelope ? applicationPriority(*envelope) : TransmissionPriority::message;
}

Bytes TransportEnvelopeSender::encodeApplication(std::string_view text) { return encodeApplicationEnvelope(text); }

// Goes by the prefix alone and does not ask whether anything is open at the endpoint. No endpoint
// gives false.
bool TransportEnvelopeSender::isSecureEndpoint(const std::optional<std::string>& endpoint) {
    return endpoint &&
           (endpoint->starts_with("lan:") || endpoint->starts_with("mesh:") || endpoint->starts_with("radio:"));
}

bool TransportEnvelopeSender::usesSecureTransport(const std::string& peer) const {
    // A known identity is enough without any endpoint, which is what lets a send to an absent peer
    // get past step 6 of run and on to the sealed queue.
    return isSecureEndpoint(m_ports.meshPrivate.endpointOf(peer)) || m_ports.contacts.contactBook().hasKnownIdentity(peer);
}

bool TransportEnvelopeSender::hasConsentedTextSession(const std::string& peer, const std::string& fingerprint) const {
    // Asked first, so that a closed or disposed service answers false before the contacts are
    // read.
    if (m_ports.life.closed() || m_ports.life.lifecycle().disposed) return false;
    // The identity pinned for the peer must be the very one the consent was given for; a peer with
    // no pinned identity never matches.
    const std::string* pinned = m_ports.contacts.contactState().knownIdentities.value().find(peer);
    if (pinned == nullptr || *pinned != fingerprint) return false;
    const ContactBook& book = m_ports.contacts.contactBook();
    if (!book.hasConversationConsent(peer) || book.blocked(peer)) return false;
    // Either a direct fast route or an open mesh session will do. The mesh session needs only to
    // be open here, not to have its peer within reach.
    if (paths.hasDirectFastRoute && paths.hasDirectFastRoute(peer)) return true;
    return m_ports.meshPrivate.meshNoiseOpen(peer);
}

// --- checks ---------------------------------------------------------------------

bool TransportEnvelopeSender::protectedLive(const SendCheck& send) const {
    // The caller's own condition and the end must both hold. The end is exclusive: a send
    // protected until 12:00:00 is no longer live at exactly 12:00:00.
    if (send.protectedCurrent && !send.protectedCurrent()) return false;
    return !send.protectedUntil || *send.protectedUntil > m_ports.life.now();
}

bool TransportEnvelopeSender::consentCurrent(const SendCheck& send) const {
    // Without a consented fingerprint there is nothing to compare and the answer is true, which is
    // why the lane and channel checks ask the contact book for consent and blocking themselves.
    if (!send.consentedFingerprint) return true;
    // An open session to the same identity is not enough: the contact's revision must also be the
    // one the send began with.
    return m_ports.contacts.contactState().revision(send.peer) == send.revision &&
           hasConsentedTextSession(send.peer, *send.consentedFingerprint);
}

bool TransportEnvelopeSender::reservationLive(const SendCheck& send) const {
    // True without a reservation; otherwise the copy's end must still lie ahead, as with
    // protectedLive.
    return !send.reservedUntil || *send.reservedUntil > m_ports.life.now();
}

QCoro::Task<std::optional<EnvelopeDeferredCopy>> TransportEnvelopeSender::reserve(Send& send,
                                                                                     std::function<bool()> pathCheck) {
    // An outbox that is missing or switched off is no failure: the answer is none and the path
    // goes on with the protected bytes or the encoded text.
    if (!paths.deferredTextOutbox || !paths.deferredTextOutbox() || !paths.reserveDeferredText) co_return std::nullopt;
    auto reserving = paths.reserveDeferredText(send.peer, send.text, std::move(pathCheck));
    std::optional<EnvelopeDeferredCopy> reservation = co_await reserving;
    co_return reservation;
}

void TransportEnvelopeSender::requireReservationLifetime(
    const std::optional<EnvelopeDeferredCopy>& reservation) const {
    if (!reservation) return;
    // Measured after the wait in reserve, so a copy that ran out meanwhile is refused before its
    // bytes go anywhere. A copy with exactly the maximum left still passes, one microsecond more
    // does not.
    const auto remaining = reservation->expiresAt - m_ports.life.now();
    if (remaining <= std::chrono::microseconds::zero() || remaining > kMaximumDeferredLifetime) {
        throw DeferredTextExpired();
    }
}

std::optional<std::chrono::microseconds> TransportEnvelopeSender::deferredLifetime(
    const std::optional<EnvelopeDeferredCopy>& reservation,
    std::optional<std::chrono::microseconds> lifetime) const {
    // Without a reserved copy the caller's lifetime goes through unchanged, even when it is none.
    if (!reservation) return lifetime;
    const auto remaining =
        std::chrono::duration_cast<std::chrono::microseconds>(reservation->expiresAt - m_ports.life.now());
    if (remaining <= std::chrono::microseconds::zero()) throw DeferredTextExpired();
    // The shorter one wins: with 60 s asked for and 45 s left on the copy the answer is 45 s, and
    // with no lifetime asked for it is 45 s too.
    return lifetime ? std::min(*lifetime, remaining) : remaining;
}

// --- the path order ---------------------------------------------------------------

QCoro::Task<void> TransportEnvelopeSender::sendEnvelope(std::string peer, std::string text, EnvelopeOptions options) {
    auto send = std::make_unique<Send>();
    send->peer = std::move(peer);
    send->text = std::move(text);
    send->options = std::move(options);
    send->group = isGroupEnvelope(send->text);
    auto running = run(std::move(send));
    co_await std::move(running);
}

QCoro::Task<void> TransportEnvelopeSender::sendEnvelope(std::string peer, ValueMap envelope, EnvelopeOptions options) {
    auto send = std::make_unique<Send>();
    send->peer = std::move(peer);
    // The text the paths that carry text send, written once: its JSON
    // object reads back as this very map.
    send->text = toJsonText(Value(envelope));
    // This moves the map away, so the text has to be written from it before this line.
    send->holdEnvelope(std::move(envelope));
    send->options = std::move(options);
    auto running = run(std::move(send));
    co_await std::move(running);
}

QCoro::Task<void> TransportEnvelopeSender::run(std::unique_ptr<Send> held) {
    // The paths keep references into this object over their waits, so held must stay in this frame
    // and not be moved on.
    Send& send = *held;
    const EnvelopeOptions& o = send.options;
    // 1
    if (!protectedLive(send.check(std::nullopt))) throw MessageAdmissionCancelled();
    // A delivery given up before the send started is refused before any path is asked.
    if (o.withdrawn && o.withdrawn->isFinished()) refuseWithdrawn(send.group);
    // Read before the first wait, so a change of the contact during any later one shows up in
    // consentCurrent. The consent check on the next line compares against it and has to follow it.
    send.revision = m_ports.contacts.contactState().revision(send.peer);
    if (o.consentedFingerprint && !consentCurrent(send.check(std::nullopt))) throw MessageAdmissionCancelled();
    // 2
    const EnvelopeRelayRoute relay = relayRoute();
    // The relay is given the text, not prepared bytes, so a send with protected bytes is kept from
    // it, as are bulk and large data and text tied to a consented session.
    if (relay.enabled && relay.enabled() && relay.attempt && !o.bulk && !o.large && !o.protectedBytes &&
        !o.consentedFingerprint) {
        auto attempt = relay.attempt(send.peer, send.text, o.onInternetSizeLimit);
        const bool deposited = co_await attempt;
        // A deposit ends the whole send, without a receipt wait even when one was asked for. A
        // refused deposit falls through to the steps below.
        if (deposited) {
            if (o.onInternetDeposit) o.onInternetDeposit();
            co_return;
        }
    }
    // 3
    if (o.priority) {
        // The caller's choice comes before everything read from the envelope, and also before the
        // bulk mark.
        send.priority = *o.priority;
    } else if (o.bulk) {
        send.priority = TransmissionPriority::media;
    } else if (send.group) {
        send.priority = envelopePriority(send.text, false);
    } else {
        send.priority = send.envelope() != nullptr ? applicationPriority(*send.envelope()) : TransmissionPriority::message;
    }
    // 4
    auto lane = tryFastLane(send);
    if (co_await lane) co_return;
    // 5
    TransportMeshPrivateChannel& channel = m_ports.meshPrivate;
    // Read only after the relay and the fast lane have had their waits, so that the remaining
    // paths start from the endpoint as it is now.
    send.endpoint = channel.endpointOf(send.peer);
    if (!send.endpoint && !channel.canQueueSealed(send.peer)) throw StateError(kPeerDisconnected);
    // 6
    if (!usesSecureTransport(send.peer)) {
        // The kind of error follows the send: one that must not be stored is answered as a
        // cancelled group admission, any other as an unsupported route.
        if (o.noStore) throw GroupAdmissionCancelled();
        throw UnsupportedError(kNearbyRequiresAndroid);
    }
    // 7
    if (!m_ports.contacts.contactBook().hasConversationConsent(send.peer)) throw StateError(kRecipientNotConsented);
    // 8
    auto direct = tryDirect(send);
    if (co_await direct) co_return;
    // 9
    auto tunnel = tryTunnel(send);
    if (co_await tunnel) co_return;
    // 10
    if (!send.endpoint && !channel.canQueueNativeSealed(send.peer)) throw StateError(kOrdinaryPeerRouteUnavailable);
    // 11
    if (o.bulk && o.large && !send.group) {
        // Only the mesh is left by now, and a file segment is not sent over it; other large bulk
        // data goes on. The text is parsed first so that broken JSON fails as such and does not
        // pass for an envelope without a payload.
        send.requireJson();
        const ValueMap* envelope = send.envelope();
        const Value* payload = envelope == nullptr ? nullptr : envelope->find("payload");
        if (payload != nullptr && payload->map() != nullptr && payload->map()->find("fileSegment") != nullptr) {
            throw StateError(kDirectFastLinkRequired);
        }
    }
    // 12
    auto mesh = sendMesh(send);
    co_await mesh;
}

QCoro::Task<bool> TransportEnvelopeSender::tryFastLane(Send& send) {
    const EnvelopeOptions& o = send.options;
    // Leaving with false here, or for a lane that is not open, costs nothing: nothing is reserved
    // yet and run tries the next path.
    if (!o.allowFastLane || send.group || !paths.fastLane) co_return false;
    const std::shared_ptr<EnvelopeRoute> lane = paths.fastLane(send.peer);
    if (!lane || !lane->open()) co_return false;
    const ContactBook& book = m_ports.contacts.contactBook();
    // An open lane to a contact who is blocked or has no consent fails the send outright; it does
    // not fall back to another path.
    if (!book.hasConversationConsent(send.peer) || book.blocked(send.peer)) throw StateError(kFastPeerRevoked);
    auto reserving = reserve(send, [] { return true; });
    std::optional<EnvelopeDeferredCopy> reservation = co_await reserving;
    requireReservationLifetime(reservation);
    // Compares route objects, not peers: a lane replaced while the send waited has a new route
    // object and does not match, even if it leads to the same peer. The route is held weakly so
    // that a check kept by the lane does not keep its own route alive.
    const auto stillLane = [this, peer = send.peer, weak = std::weak_ptr<EnvelopeRoute>(lane)] {
        const auto current = paths.fastLane ? paths.fastLane(peer) : nullptr;
        return current && current == weak.lock() && current->open();
    };
    const SendCheck check = send.check(reservation);
    // Throws where the tests above answered false, because a copy may now be reserved for this
    // path and the next path would reserve another.
    if (!stillLane() || (o.consentedFingerprint && !consentCurrent(check))) {
        throw StateError(kOriginalFastSessionRetired);
    }
    EnvelopeRouteSend routeSend{o.waitForReceipt, send.priority, {}, std::nullopt};
    // Plain text without a reserved copy goes out with no check of its own; current then stays
    // empty.
    if (reservation || o.protectedBytes || o.consentedFingerprint) {
        routeSend.current = [this, check, stillLane] {
            // Asked again when the lane calls the check, since consent can be taken back or the
            // contact blocked while the bytes wait.
            const ContactBook& contacts = m_ports.contacts.contactBook();
            return protectedLive(check) && consentCurrent(check) && stillLane() &&
                   contacts.hasConversationConsent(check.peer) && !contacts.blocked(check.peer) &&
                   reservationLive(check);
        };
    }
    auto sending = lane->send(send.takeBytes(reservation), std::move(routeSend));
    co_await sending;
    co_return true;
}

QCoro::Task<bool> TransportEnvelopeSender::tryDirect(Send& send) {
    const EnvelopeOptions& o = send.options;
    // A peer without an endpoint, or whose session is not open, is left to the tunnel and the
    // mesh.
    if (!send.endpoint) co_return false;
    const std::string endpoint = *send.endpoint;
    // The links own the session and may delete it during a wait; the guarded pointer then turns
    // null and does not dangle.
    const QPointer<SecureSession> session(m_ports.directLinks.session(endpoint));
    if (!TransportMeshPrivateChannel::sessionOpen(session.data())) co_return false;
    // An open session always has its committed channel.
    const std::shared_ptr<EnvelopeRoute> channel = paths.directChannel ? paths.directChannel(endpoint) : nullptr;
    // With the session already seen open, a missing channel means the two no longer belong
    // together, so the send fails here and does not go on to another path.
    if (!channel) throw StateError(kOriginalDirectSessionRetired);
    auto reserving = reserve(send, [] { return true; });
    std::optional<EnvelopeDeferredCopy> reservation = co_await reserving;
    requireReservationLifetime(reservation);
    // The null test has to come before the comparison with the links: once the session is gone and
    // its endpoint is empty, both sides would be null and compare equal.
    const auto stillChannel = [this, endpoint, session, weak = std::weak_ptr<EnvelopeRoute>(channel)] {
        const auto current = paths.directChannel ? paths.directChannel(endpoint) : nullptr;
        return current && current == weak.lock() && !session.isNull() &&
               m_ports.directLinks.session(endpoint) == session.data() &&
               TransportMeshPrivateChannel::sessionOpen(session.data());
    };
    const SendCheck check = send.check(reservation);
    if (!stillChannel() || (o.consentedFingerprint && !consentCurrent(check))) {
        throw StateError(kOriginalDirectSessionRetired);
    }
    // As on the mesh: a group route that replaced the delivery, or its
    // sender giving it up, ends its receipt wait at once. Without it, a
    // fixed group's fallback over a direct session kept the member's
    // delivery until that session ended, long after the group route took
    // the parcel over.
    if (o.groupRouteReplacement && o.groupRouteReplacement->isFinished()) throw GroupAdmissionCancelled();
    if (o.withdrawn && o.withdrawn->isFinished()) refuseWithdrawn(send.group);
    EnvelopeRouteSend routeSend{o.waitForReceipt, send.priority, {}, std::nullopt};
    // Passed on only with a receipt wait. With both signals given the first to finish withdraws
    // the write; with neither the option stays empty.
    if (o.waitForReceipt) routeSend.cancelled = firstEnd({o.groupRouteReplacement, o.withdrawn});
    if (reservation || o.protectedBytes || o.consentedFingerprint) {
        routeSend.current = [this, check, stillChannel] {
            const ContactBook& contacts = m_ports.contacts.contactBook();
            return protectedLive(check) && consentCurrent(check) && stillChannel() &&
                   contacts.hasConversationConsent(check.peer) && !contacts.blocked(check.peer) &&
                   reservationLive(check);
        };
    }
    auto sending = channel->send(send.takeBytes(reservation), std::move(routeSend));
    try {
        co_await sending;
    } catch (const OrderedWriteWithdrawn&) {
        // Given up: answered as a send refused before it left.
        if (o.groupRouteReplacement && o.groupRouteReplacement->isFinished()) throw GroupAdmissionCancelled();
        // Asked after the group replacement, so when both signals have finished the caller sees
        // the group exception.
        if (o.withdrawn && o.withdrawn->isFinished()) refuseWithdrawn(send.group);
        // Neither signal has finished, so the withdrawal came from elsewhere and reaches the
        // caller as it is.
        throw;
    }
    co_return true;
}

QCoro::Task<bool> TransportEnvelopeSender::tryTunnel(Send& send) {
    const EnvelopeOptions& o = send.options;
    // Text tied to a consented session and group envelopes never take the tunnel.
    if (o.consentedFingerprint || send.group) co_return false;
    // A protected offer is let through even with protected bytes or as bulk; without that mark any
    // of the three keeps the send off the tunnel.
    if (!o.protectedOffer && (o.bulk || o.large || o.protectedBytes)) co_return false;
    const EnvelopeTunnelRoute tunnel = tunnelRoute();
    // When the route reports a native way to the peer, the send is left to the mesh.
    if (tunnel.hasNativeAlternative && tunnel.hasNativeAlternative(send.peer)) co_return false;
    // Without a bound tunnel there is nothing to decide.
    const auto& egressOf = m_ports.bitchat.privateEgress;
    if (!egressOf || !tunnel.send) co_return false;
    send.requireJson();
    const ValueMap* envelope = send.envelope();
    const bool prekeyInbox = paths.deferredPrekeyInbox && paths.deferredPrekeyInbox();
    // An offer is always taken. Any other envelope must be one the tunnel carries, and if it has a
    // "fastLane" member the prekey inbox must be on as well; with the inbox off such an envelope
    // goes on to the mesh.
    const bool taken = o.protectedOffer || (envelope != nullptr && tunnel.carries && tunnel.carries(*envelope) &&
                                            (envelope->find("fastLane") == nullptr || prekeyInbox));
    if (!taken) co_return false;
    const std::shared_ptr<BitchatTunnelEgress> egress = egressOf(send.peer);
    // No egress for this peer is a refusal by answer, not an error, and it comes before anything
    // is reserved.
    if (!egress) co_return false;
    // Unlike on the mesh, an open session is enough here: the tunnel seals
    // the text inside that session and its egress carries it to the contact,
    // so the mesh's reach (none, or the tunnel would not be taken) is moot.
    auto reserving = reserve(send, [this, peer = send.peer] { return m_ports.meshPrivate.meshNoiseOpen(peer); });
    std::optional<EnvelopeDeferredCopy> reservation = co_await reserving;
    Bytes bytes = send.takeBytes(reservation);
    // Worked out after the reservation's wait; a copy that has run out by now throws here, before
    // the tunnel is called.
    const auto lifetime = deferredLifetime(reservation, o.meshLifetime);
    std::function<bool()> check;
    if (reservation || o.protectedBytes) {
        check = [this, sendCheck = send.check(reservation)] {
            return protectedLive(sendCheck) && reservationLive(sendCheck);
        };
    }
    auto sending = tunnel.send(send.peer, std::move(bytes), send.priority, egress, std::move(check), lifetime);
    co_await sending;
    co_return true;
}

QCoro::Task<void> TransportEnvelopeSender::sendMesh(Send& send) {
    const EnvelopeOptions& o = send.options;
    TransportMeshPrivateChannel& channel = m_ports.meshPrivate;
    DiscoveryIdentity& discovery = m_ports.contacts.discoveryIdentity();
    // 1
    std::optional<PeerProfile> recipient;
    if (send.endpoint) {
        // An endpoint no longer than the prefix gives an empty name, which keeps substr within its
        // range.
        const std::string meshPeer =
            send.endpoint->size() > kMeshPeerPrefixSize ? send.endpoint->substr(kMeshPeerPrefixSize) : std::string();
        if (const MeshPeer* known = m_ports.mesh.mesh().routes().peers().find(meshPeer)) recipient = known->profile;
    }
    // The profile of the router's own peer entry comes first; this one serves a peer with no
    // endpoint or no such entry.
    if (!recipient) recipient = discovery.currentPublicProfile(send.peer);
    if (!recipient) throw StateError(kUnknownPrivateRecipient);
    // 2
    bool control = false;
    bool post = false;
    if (send.group) {
        const auto kind = groupKind(send.text);
        control = kind == "receipt";
        post = kind == "post";
    } else if (const ValueMap* envelope = send.envelope()) {
        const auto type = textOf(*envelope, "type");
        control = type == "ping" || type == "pong" || type == "ack";
    }
    // For pings, pongs, acks and group receipts the fixed control lifetime replaces the caller's,
    // even when one was given.
    const std::optional<std::chrono::microseconds> lifetime =
        control ? std::optional<std::chrono::microseconds>(kControlLifetime) : o.meshLifetime;
    // 3
    const bool reuseOnly = control || o.protectedBytes.has_value() || o.consentedFingerprint.has_value();
    auto preparing = channel.prepareMeshSend(send.peer, reuseOnly);
    co_await preparing;
    // 4
    const std::shared_ptr<const MeshIdentity> alias = discovery.keyring().current();
    // Read anew after the preparation and used by checkSendPermission below. The consent checks
    // still compare with the older revision that run took.
    const ContactRevision revision = m_ports.contacts.contactState().revision(send.peer);
    // Held weakly: a send never keeps a session alive that its record let go.
    std::weak_ptr<SecureSession> weakSession;
    if (const auto* record = m_ports.mesh.meshPrivacy().meshNoise(send.peer)) weakSession = record->session;
    const bool hadSession = !weakSession.expired();
    // A send that began without a session stays current only while there is still none. Otherwise
    // owners are compared in both directions, which tells sessions apart even after the first has
    // expired and another object may lie at its address.
    const auto sessionIsCurrent = [this, peer = send.peer, weakSession, had = hadSession] {
        const auto* record = m_ports.mesh.meshPrivacy().meshNoise(peer);
        if (!had) return record == nullptr;
        return record != nullptr && !weakSession.owner_before(record->session) &&
               !record->session.owner_before(weakSession);
    };
    // 5
    std::optional<EnvelopeDeferredCopy> reservation;
    const bool outbox = paths.deferredTextOutbox && paths.deferredTextOutbox();
    // Control, bulk and large envelopes are never kept as a deferred copy; they go on with their
    // own bytes.
    if (outbox && !control && !o.bulk && !o.large) {
        // A session whose peer went out of reach stays open (it has no
        // keep-alive) until its day is over; a text sent meanwhile is
        // sealed to the peer's deferred prekeys, as for a peer without a
        // session, and is carried as that sealed copy on every later try.
        auto reserving =
            reserve(send, [this, peer = send.peer] { return m_ports.meshPrivate.meshNoiseReachable(peer); });
        reservation = co_await reserving;
        // Stops a send whose session was replaced or dropped during the reservation. One that
        // began without a session is not stopped here if a session has since appeared.
        if (hadSession && !sessionIsCurrent()) throw StateError(kOriginalMeshSessionRetired);
    }
    // Captures by value, since the router may call it after the wait has begun. It leaves out the
    // reserved copy's end, which reaches the router as the expiry and lifetime in step 11.
    const auto meshCheck = [this, check = send.check(std::nullopt), sessionIsCurrent, weakSession, had = hadSession] {
        if (!protectedLive(check) || !sessionIsCurrent() || !consentCurrent(check)) return false;
        // Consent was given for a live session, so such a text is never sent by the route for
        // peers without one.
        if (check.consentedFingerprint && !had) return false;
        // Without a session at the start there is none to test. The locked pointer lives to the
        // end of this expression, so the session cannot go away during the call.
        return !had || TransportMeshPrivateChannel::sessionOpen(weakSession.lock().get());
    };
    // These two borrow the options by reference and so must not leave this function; what the
    // router keeps is built from copies.
    const auto replaced = [&o] { return o.groupRouteReplacement && o.groupRouteReplacement->isFinished(); };
    const auto withdrawn = [&o] { return o.withdrawn && o.withdrawn->isFinished(); };
    // 6
    channel.checkSendPermission(send.peer, revision);
    // The replaced route is asked before the withdrawal here and after sealing, so the group
    // exception wins when both have finished.
    if (replaced()) throw GroupAdmissionCancelled();
    if (withdrawn()) refuseWithdrawn(send.group);
    if (o.consentedFingerprint && !meshCheck()) throw MessageAdmissionCancelled();
    requireReservationLifetime(reservation);
    // 7
    SharedResult<void> sessionEnded;
    ScopedConnection stateListener;
    ScopedConnection endListener;
    // Stays false when nobody listens, so that step 10 does not add an end that could never
    // finish.
    bool listening = false;
    // The strong pointer lasts for this block only; from then on just the two connections refer to
    // the session.
    if (const std::shared_ptr<SecureSession> session = weakSession.lock();
        o.waitForReceipt && TransportMeshPrivateChannel::sessionOpen(session.get())) {
        listening = true;
        // Connected before the sealing wait, so a session that closes while the bytes are being
        // sealed still ends the receipt wait.
        stateListener.reset(
            QObject::connect(session.get(), &SecureSession::stateChanged, [sessionEnded](SessionState state) {
                if (state == SessionState::closed) sessionEnded.complete();
            }));
        // A session that goes away ends the delivery too.
        endListener.reset(
            QObject::connect(session.get(), &QObject::destroyed, [sessionEnded] { sessionEnded.complete(); }));
    }
    // 8
    // The reservation keeps its end once its bytes are handed over.
    auto sealing = channel.sealMeshApplication(send.peer, send.takeBytes(reservation), alias);
    const Bytes sealed = co_await sealing;
    // 9
    channel.checkSendPermission(send.peer, revision);
    // Asked a second time because sealing waits, and a delivery replaced or given up meanwhile
    // must not reach the router.
    if (replaced()) throw GroupAdmissionCancelled();
    if (withdrawn()) refuseWithdrawn(send.group);
    // The last look before the router takes over. Protected bytes are tested here along with
    // consented text, while before sealing only the latter was.
    if ((o.protectedBytes || o.consentedFingerprint) && !meshCheck()) throw MessageAdmissionCancelled();
    // 10
    const bool unreceiptedPost = post && !o.noStore && sealed.size() > 3 &&
                                 sealed[3] == static_cast<std::uint8_t>(BinaryFrameType::signedSealed);
    // A receipt wait ends with the first of: the session going away, the
    // group route replaced, the sender giving the delivery up. Without the
    // last, an owner that waits for its sends at close would wait for the
    // receipt of an absent peer until the router itself is disposed.
    std::optional<SharedResult<void>> cancelled;
    // A storable post whose fourth byte marks a signed sealed frame goes out without a receipt
    // wait, so it has nothing to cancel; the size test keeps that byte within the buffer.
    if (!unreceiptedPost) {
        // With no listener and only the withdrawal given, the result is the withdrawal signal
        // itself.
        cancelled = firstEnd({listening ? std::optional<SharedResult<void>>(sessionEnded) : std::nullopt,
                              o.groupRouteReplacement, o.withdrawn});
    }
    // 11
    MeshSendOptions meshOptions;
    // Uses the time left after sealing, not the time left when the copy was reserved, and throws
    // if none remains.
    meshOptions.lifetime = deferredLifetime(reservation, lifetime);
    // The protected end goes before the copy's own end when both exist.
    if (o.protectedUntil) {
        meshOptions.expiresAt = o.protectedUntil;
    } else if (reservation) {
        meshOptions.expiresAt = reservation->expiresAt;
    }
    // An asked-for receipt is dropped for the posts singled out in step 10.
    meshOptions.waitForReceipt = o.waitForReceipt && !unreceiptedPost;
    meshOptions.bulk = o.bulk;
    meshOptions.large = o.large;
    meshOptions.recipientProfile = recipient;
    // The router takes a cancellation only with a receipt wait, and keeps no
    // custody reference for bulk data.
    if (meshOptions.waitForReceipt) meshOptions.cancelled = cancelled;
    if (!o.consentedFingerprint && !o.bulk) {
        meshOptions.localReference = TransportMeshPrivateChannel::custodyReference(send.text);
    }
    // Other sends carry no check; a reserved copy is bounded by its expiry and lifetime instead.
    if (o.protectedBytes || o.consentedFingerprint) meshOptions.current = meshCheck;
    meshOptions.priority = send.priority;
    meshOptions.noStore = o.noStore;
    // 12: the listeners go with this frame, whether the router's send
    // completes or fails.
    auto routing = m_ports.mesh.mesh().send(recipient->id, sealed, alias, std::move(meshOptions));
    co_await routing;
}

}  // namespace ulvox::transport

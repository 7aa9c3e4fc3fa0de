/*
 * Carries texts to a peer by fast lane, secure session or mesh, keeps conversation consent
 * deadlines, and opens or ends connections, all through the callbacks in m_env. Callbacks that may
 * be absent are tested before use, while now, closed, mayCommunicate and contactsRestricted are
 * called directly and must be set. Sending and disconnecting both turn an endpoint id into a peer
 * id through the connection service and may go on without one. State that can change while a
 * coroutine is suspended is read again afterwards or compared with a value captured before.
 */
#include "ulvoxen_app/transport_service/core/transport_device_sends.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/async_log.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_nearby_sessions.h"

namespace ulvox::transport {

namespace {

// The outgoing routes take text, so bytes that are not valid UTF-8 end the send with FormatError
// before anything is handed to a route.
std::string utf8Text(const Bytes& bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (!isValidUtf8(text)) throw FormatError("Invalid UTF-8");
    return text;
}

}  // namespace

// Each lookup step yields null when the one before it failed, so a JSON array, a missing "type" or
// a non-text "type" all end at nullopt. For example, {"type":"ack"} gives 60 seconds and
// {"type":"note"} gives nullopt.
std::optional<std::chrono::seconds> deviceTextLifetime(const std::string& text) {
    try {
        const Value parsed = parseJson(text);
        const ValueMap* map = parsed.map();
        const Value* type = map != nullptr ? map->find("type") : nullptr;
        const std::string* name = type != nullptr ? type->text() : nullptr;
        if (name != nullptr && (*name == "ping" || *name == "pong" || *name == "ack")) {
            return TransportDeviceSends::kControlLifetime;
        }
    } catch (const Error&) {
        // Not JSON: the router's default lifetime.
    }
    return std::nullopt;
}

TransportDeviceSends::TransportDeviceSends(DeviceSendEnvironment environment) : m_env(std::move(environment)) {}

TransportDeviceSends::~TransportDeviceSends() = default;

// The new value is stored before the signal goes out, so a slot that reads the property sees it.
// Setting the same value again emits nothing.
void TransportDeviceSends::setLanConnecting(bool value) {
    if (value == m_lanConnecting) return;
    m_lanConnecting = value;
    Q_EMIT lanConnectingChanged();
}

void TransportDeviceSends::setContactUnavailable(bool value) {
    if (value == m_contactUnavailable) return;
    m_contactUnavailable = value;
    Q_EMIT contactUnavailableChanged();
}

// Tries the fast lane, then an open session, then the mesh, and uses the first that applies. A
// failure in the chosen route reaches the caller; the next route is not tried.
QCoro::Task<void> TransportDeviceSends::sendBytes(std::string endpointId, Bytes bytes) {
    // 1
    if (!m_env.mayCommunicate()) throw StateError(kEligibilityRequired);
    // 2
    const auto connections = m_env.connections ? m_env.connections() : nullptr;
    const std::optional<std::string> peer = connections ? connections->getDeviceId(endpointId) : std::nullopt;
    // The fast lane is keyed by peer, so an endpoint with no known device id skips it. This route
    // also comes before the secure-endpoint tests below, which therefore do not limit it.
    if (peer && m_env.fastLaneConnected && m_env.fastLaneConnected(*peer) && m_env.sendEnvelope) {
        auto sending = m_env.sendEnvelope(*peer, utf8Text(bytes));
        co_await sending;
        co_return;
    }
    // 3
    const bool secureEndpoint = m_env.isSecureEndpoint && m_env.isSecureEndpoint(endpointId);
    const bool secureTransport = peer && m_env.usesSecureTransport && m_env.usesSecureTransport(*peer);
    // One of the two tests is enough. Without a known peer only the endpoint test can pass,
    // because secureTransport needs the peer id.
    if (!secureEndpoint && !secureTransport) throw UnsupportedError(kNearbyRequiresAndroid);
    // 4
    const std::string text = utf8Text(bytes);
    SecureSession* session = m_env.sessionAt ? m_env.sessionAt(endpointId) : nullptr;
    // A session that is still registered but already closed is passed over, and the text goes on
    // to the mesh.
    if (session != nullptr && session->state() != SessionState::closed && m_env.sendOnSession) {
        auto sending = m_env.sendOnSession(*session, text);
        co_await sending;
        co_return;
    }
    // 5
    const std::optional<std::chrono::seconds> lifetime = deviceTextLifetime(text);
    // Only the mesh needs the peer id as its address, so an unknown peer is an error here and not
    // earlier, where a session could still serve it.
    if (!peer) throw StateError(kUnknownPrivateRecipient);
    if (!m_env.sendOnMesh) throw StateError(kUnknownPrivateRecipient);
    auto sending =
        m_env.sendOnMesh(*peer, endpointId.size() > 5 ? endpointId.substr(5) : std::string(), text, lifetime);
    co_await sending;
}

QCoro::Task<void> TransportDeviceSends::recordLocalMessage(std::string peerId, std::optional<ProtocolTime> activityAt) {
    ContactBook* contacts = m_env.contacts ? m_env.contacts() : nullptr;
    DiscoveryIdentity* discovery = m_env.discovery ? m_env.discovery() : nullptr;
    // 1
    if (contacts == nullptr || discovery == nullptr || m_env.state == nullptr ||
        !contacts->hasConversationConsent(peerId)) {
        co_return;
    }
    // 2
    const bool recognitionBefore = contacts->recognitionEnabled(peerId);
    const std::uint64_t revision = m_env.state->contactGeneration(peerId);
    const ProtocolTime now = m_env.now();
    const ProtocolTime at = activityAt.value_or(now);
    // Future times and times a day old or more are ignored. Counting in seconds with now at
    // 100000, 13600 is refused and 13601 is accepted, giving a deadline of 100001, just ahead of
    // now.
    if (at > now || at <= now - kActivityHorizon) co_return;
    // 3
    const ProtocolTime horizon = at + kActivityHorizon;
    auto& deadlines = m_env.state->consentDeadlines;
    const auto found = deadlines.find(peerId);
    // The deadline only moves forward here, so recording an older message after a newer one cannot
    // shorten the consent.
    if (found == deadlines.end() || found->second < horizon) deadlines.insert_or_assign(peerId, horizon);
    // 4
    auto recording = discovery->recordOutbound(peerId, at);
    co_await recording;
    // 5
    if (m_env.state->contactGeneration(peerId) == revision && !m_env.closed() && !recognitionBefore &&
        contacts->recognitionEnabled(peerId) && m_env.announceProfile) {
        const SharedResult<void> announcing = m_env.announceProfile();
        // The wait runs as a task of its own, so the caller does not wait for the announcement and
        // its failure does not fail the recording.
        m_tasks.start([this, announcing]() -> QCoro::Task<void> {
            try {
                auto waiting = announcing.wait(m_tasks.token());
                co_await waiting;
            } catch (const OperationCancelled&) {
                // Cancellation is passed on to the task owner and so is not logged as a failed
                // announcement.
                throw;
            } catch (...) {
                if (m_env.warn)
                    m_env.warn(kRecognitionAnnouncementUnavailable + describeException(std::current_exception()));
            }
        });
    }
}

// Returns true only after lanConnect has completed. Refusals and connection failures are logged
// and become false instead of an exception.
QCoro::Task<bool> TransportDeviceSends::connect(std::string address) {
    // The user pressed Join: a join that is not tried says why in the log,
    // since the panel shows nothing for a refusal.
    const auto refuse = [this](const char* reason) {
        if (m_env.warn) m_env.warn(std::string(kLocalConnectionRefused) + reason);
    };
    if (m_lanConnecting) {
        refuse(kJoinAlreadyRunning);
        co_return false;
    }
    if (!m_env.mayCommunicate()) {
        refuse(kJoinMayNotCommunicate);
        co_return false;
    }
    const bool restricted = m_env.contactsRestricted();
    // Restricted contacts still allow a join while an in-person addition is active; with no such
    // callback, the restriction holds.
    if (restricted && !(m_env.inPersonAdditionActive && m_env.inPersonAdditionActive())) {
        refuse(kJoinContactsRestricted);
        co_return false;
    }
    // 1
    const std::optional<ProtocolTime> requestedAt =
        restricted ? std::nullopt : std::optional<ProtocolTime>(m_env.now());
    // 2
    setLanConnecting(true);
    setContactUnavailable(false);
    // 3, 4
    try {
        // Thrown inside the try so that a missing LAN transport follows the same path as a failed
        // connection and lanConnecting is reset.
        if (!m_env.lanConnect) throw UnsupportedError(kLocalNetworkUnavailable);
        auto connecting = m_env.lanConnect(std::move(address), requestedAt);
        co_await connecting;
    } catch (...) {
        // Raised before lanConnecting drops, so a listener to that change already finds the
        // failure.
        setContactUnavailable(true);
        if (m_env.warn) m_env.warn(kLocalConnectionFailed + describeException(std::current_exception()));
        setLanConnecting(false);
        co_return false;
    }
    setLanConnecting(false);
    if (m_env.info) m_env.info(kLocalConnectionOpened);
    co_return true;
}

QCoro::Task<void> TransportDeviceSends::disconnect(std::string endpointId) {
    // 1
    const auto connections = m_env.connections ? m_env.connections() : nullptr;
    // The peer id is looked up once, before the closings below, and kept for the final
    // unregistering.
    const std::optional<std::string> peer = connections ? connections->getDeviceId(endpointId) : std::nullopt;
    if (peer) {
        if (m_env.closeMeshPrivate) {
            auto closing = m_env.closeMeshPrivate(*peer, kConversationDisconnected);
            co_await closing;
        }
        if (m_env.decline) m_env.decline(*peer);
        if (m_env.nearbyEndpoint && m_env.removeNearbyEndpoint) {
            if (const auto nearby = m_env.nearbyEndpoint(*peer)) m_env.removeNearbyEndpoint(*nearby);
        }
    }
    // 2
    if (SecureSession* session = m_env.sessionAt ? m_env.sessionAt(endpointId) : nullptr) {
        // The session is looked up only after the mesh closing has finished, so its raw pointer is
        // not held across that suspension.
        auto closing = session->close();
        co_await closing;
    } else if (endpointId.starts_with("mesh:") && peer && connections) {
        // Reached only when no session is found for the endpoint; a mesh endpoint's connection
        // entry is then removed directly.
        auto unregistering = connections->unregisterConnection(*peer);
        co_await unregistering;
    }
}

}  // namespace ulvox::transport

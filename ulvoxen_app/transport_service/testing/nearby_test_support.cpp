/*
 * Each double writes what it is told into public vectors and answers questions from public tables,
 * so a test prepares the tables, runs a manager and then reads the records. The endpoint tables
 * are the exception: prepareNearbySession fills them and removeNearbyEndpoint clears them. The
 * coroutines do not suspend, and a QCoro task starts when it is called, so a record is there even
 * before the caller awaits.
 */
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"

#include "ulvox_protocol/errors.h"

namespace ulvox::test {

// Rows are accepted and dropped, so nothing written here can be read back.
QCoro::Task<void> NoConnectionRows::saveConnection(std::string, std::string, std::string) { co_return; }
QCoro::Task<void> NoConnectionRows::updateConnection(std::string, std::string, std::string) { co_return; }
QCoro::Task<void> NoConnectionRows::removeConnection(std::string) { co_return; }

RecordingNearbyTransport::RecordingNearbyTransport() = default;
RecordingNearbyTransport::~RecordingNearbyTransport() = default;

bool RecordingNearbyTransport::prepareNearbySession(const std::string& endpointId, const std::string& deviceId,
                                                    const std::string& endpointName) {
    // Recorded before the answer is chosen, so a refused attempt shows up too: "prepare e1 d1
    // Phone".
    calls.push_back("prepare " + endpointId + " " + deviceId + " " + endpointName);
    // A refusal leaves both endpoint tables as they were.
    if (!admits) return false;
    sessions.insert(endpointId);
    radioDevices[endpointId] = deviceId;
    return true;
}

QCoro::Task<void> RecordingNearbyTransport::startNearbySession(std::string endpointId, bool initiator) {
    // Written as "start e1 initiator" or "start e1 responder". No prepared session is required, so
    // a start out of order is recorded like any other.
    calls.push_back("start " + endpointId + (initiator ? " initiator" : " responder"));
    co_return;
}

bool RecordingNearbyTransport::hasNearbySession(const std::string& endpointId) const {
    return sessions.contains(endpointId);
}

bool RecordingNearbyTransport::nearbyPeerAllowed(const std::string& deviceId) const {
    // Peers are allowed unless listed, the reverse of the readiness tables, where a device has to
    // be listed.
    return !refused.contains(deviceId);
}

void RecordingNearbyTransport::removeNearbyEndpoint(const std::string& endpointId) {
    calls.push_back("remove " + endpointId);
    // Both entries go together; for an unknown endpoint the erases do nothing, but the call is
    // still recorded.
    sessions.erase(endpointId);
    radioDevices.erase(endpointId);
}

std::optional<std::string> RecordingNearbyTransport::getRadioDeviceId(const std::string& endpointId) const {
    const auto found = radioDevices.find(endpointId);
    if (found == radioDevices.end()) return std::nullopt;
    return found->second;
}

std::optional<ResolvedNearbyPeer> RecordingNearbyTransport::resolveDiscovery(const std::string& identifier) const {
    const auto found = contacts.find(identifier);
    if (found == contacts.end()) return std::nullopt;
    return found->second;
}

void RecordingNearbyTransport::receiveNearbySession(const std::string& endpointId, const Bytes& bytes) {
    received.emplace_back(endpointId, bytes);
}

bool RecordingNearbyTransport::isSecureReady(const std::string& deviceId) const {
    return secureReady.contains(deviceId);
}

bool RecordingNearbyTransport::hasAuthenticatedSession(const std::string& deviceId) const {
    return authenticated.contains(deviceId);
}

void RecordingNearbyTransport::markRouteUnavailable(const std::string& deviceId) {
    // Only recorded: the device stays in secureReady and authenticated until the test takes it
    // out.
    calls.push_back("unavailable " + deviceId);
}

std::optional<std::string> RecordingNearbyTransport::currentDiscoveryId() const { return ownDiscoveryId; }

RecordingNearbyMessages::RecordingNearbyMessages() = default;
RecordingNearbyMessages::~RecordingNearbyMessages() = default;

QCoro::Task<void> RecordingNearbyMessages::sendHeartbeatMessage(std::string deviceId, std::string text) {
    // Thrown before the record, so `heartbeats` holds only those that went through. The error
    // reaches the caller when it awaits the task.
    if (failHeartbeats) throw StateError("No secure route");
    heartbeats.push_back(deviceId + " " + text);
    co_return;
}

QCoro::Task<void> RecordingNearbyMessages::onReceiveMessage(std::string deviceId, NearbyPayload payload) {
    messages.emplace_back(deviceId, payload);
    co_return;
}

QCoro::Task<void> RecordingNearbyMessages::onReceiveFilePayload(std::string sender, std::int64_t payloadId,
                                                                std::string uri) {
    // Joined as sender, payload id and uri, for instance "peer-1 7 some-uri".
    files.push_back(sender + " " + std::to_string(payloadId) + " " + uri);
    co_return;
}

QCoro::Task<void> RecordingNearbyMessages::onFileTransferUpdate(std::string sender, NearbyTransferUpdate update) {
    updates.emplace_back(sender, update);
    co_return;
}

void RecordingNearbyNotifier::showUserNearbyNotification(const Device& device) { shown.push_back(device.id); }

void RecordingLoadingOverlay::show() { calls.push_back("show"); }
void RecordingLoadingOverlay::hide() { calls.push_back("hide"); }

}  // namespace ulvox::test

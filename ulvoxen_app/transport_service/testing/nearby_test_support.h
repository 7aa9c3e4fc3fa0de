// Recording stand-ins of the transport service's and the message service's
// Nearby members, and a connection registry without rows, for the Nearby
// managers' and the connection health manager's tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/transport_service/ports/nearby_ports.h"
#include "ulvoxen_app/links/nearby/nearby_connections.h"

namespace ulvox::test {

// Lets a connection registry run without a database: each write completes at once and leaves
// nothing behind.
class NoConnectionRows final : public ConnectionRowStore {
public:
    QCoro::Task<void> saveConnection(std::string, std::string, std::string) override;
    QCoro::Task<void> updateConnection(std::string, std::string, std::string) override;
    QCoro::Task<void> removeConnection(std::string) override;
};

// The public fields are both the script and the result. A test may change them at any moment,
// because each answer is looked up when the question is asked.
class RecordingNearbyTransport final : public NearbyTransportOperations {
public:
    RecordingNearbyTransport();
    ~RecordingNearbyTransport() override;

    bool prepareNearbySession(const std::string& endpointId, const std::string& deviceId,
                              const std::string& endpointName) override;
    QCoro::Task<void> startNearbySession(std::string endpointId, bool initiator) override;
    bool hasNearbySession(const std::string& endpointId) const override;
    bool nearbyPeerAllowed(const std::string& deviceId) const override;
    void removeNearbyEndpoint(const std::string& endpointId) override;
    std::optional<std::string> getRadioDeviceId(const std::string& endpointId) const override;
    std::optional<ResolvedNearbyPeer> resolveDiscovery(const std::string& identifier) const override;
    void receiveNearbySession(const std::string& endpointId, const Bytes& bytes) override;
    bool isSecureReady(const std::string& deviceId) const override;
    bool hasAuthenticatedSession(const std::string& deviceId) const override;
    void markRouteUnavailable(const std::string& deviceId) override;
    std::optional<std::string> currentDiscoveryId() const override;

    // Present by default; reset it to play a device that has no discovery id at the moment.
    std::optional<std::string> ownDiscoveryId = std::string("own-alias");
    // When false, prepareNearbySession records the call, answers false and opens nothing.
    bool admits = true;
    // Prepare, start, remove and unavailable share this one list, so their order can be compared.
    // Questions and received bytes do not appear in it.
    std::vector<std::string> calls;
    // Endpoints prepared and not yet removed. A test can insert one directly to begin with an open
    // session.
    std::set<std::string> sessions;
    // Device ids for which nearbyPeerAllowed answers false.
    std::set<std::string> refused;
    // Kept apart from `authenticated`, so that a test can have either state without the other.
    std::set<std::string> secureReady;
    std::set<std::string> authenticated;
    // Endpoint id to device id, kept in step with `sessions` by prepare and remove.
    std::map<std::string, std::string> radioDevices;
    // Keyed by the identifier that discovery reports; an identifier not listed resolves to
    // nothing.
    std::map<std::string, ResolvedNearbyPeer> contacts;
    // Endpoint and bytes in order of arrival, whether or not the endpoint has a session.
    std::vector<std::pair<std::string, Bytes>> received;
};

// Payloads and transfer updates are kept whole, while heartbeats and files are flattened to text
// for easy comparison.
class RecordingNearbyMessages final : public NearbyMessageEntries {
public:
    RecordingNearbyMessages();
    ~RecordingNearbyMessages() override;

    QCoro::Task<void> sendHeartbeatMessage(std::string deviceId, std::string text) override;
    QCoro::Task<void> onReceiveMessage(std::string deviceId, NearbyPayload payload) override;
    QCoro::Task<void> onReceiveFilePayload(std::string sender, std::int64_t payloadId, std::string uri) override;
    QCoro::Task<void> onFileTransferUpdate(std::string sender, NearbyTransferUpdate update) override;

    bool failHeartbeats = false;
    // Each entry is the device id, a space and the text.
    std::vector<std::string> heartbeats;
    std::vector<std::pair<std::string, NearbyPayload>> messages;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, NearbyTransferUpdate>> updates;
};

class RecordingNearbyNotifier final : public NearbyUserNotifier {
public:
    void showUserNearbyNotification(const Device& device) override;
    // Only the device's id is kept, once for each notification, so a repeated one is visible.
    std::vector<std::string> shown;
};

class RecordingLoadingOverlay final : public LoadingOverlay {
public:
    void show() override;
    void hide() override;
    // "show" and "hide" in one list, so that a test can check that they come in pairs and in
    // order.
    std::vector<std::string> calls;
};

}  // namespace ulvox::test

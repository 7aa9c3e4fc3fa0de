// Recording stand-ins of the transport service's and the message service's
// Nearby members, and a connection registry without rows, for the Nearby
// managers' and the connection health manager's tests.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/transport_service/ports/nearby_ports.h"
#include "ulvoxen_app/links/nearby/nearby_connections.h"

namespace ulvox::test {

// Lets code that needs Nearby transport, messages, notifications, a loading overlay or connection
// rows run in memory. The fakes answer from public tables and switches that a test sets, and
// append what they were asked to do to public lists that the test reads afterwards. The coroutines
// here contain no suspension point, and a QCoro task starts running when it is called, so a record
// is present as soon as the call returns. The row store keeps nothing and reports success.
class NoConnectionRows final : public ConnectionRowStore {
public:
    QCoro::Task<void> saveConnection(std::string, std::string, std::string) override { co_return; }
    QCoro::Task<void> updateConnection(std::string, std::string, std::string) override { co_return; }
    QCoro::Task<void> removeConnection(std::string) override { co_return; }
};

class RecordingNearbyTransport final : public NearbyTransportOperations {
public:
    bool prepareNearbySession(const std::string& endpointId, const std::string& deviceId,
                              const std::string& endpointName) override {
        // Logged before the admits check, so a refused attempt shows up too. With endpoint e1,
        // device d1 and name Bob the entry reads "prepare e1 d1 Bob".
        calls.push_back("prepare " + endpointId + " " + deviceId + " " + endpointName);
        if (!admits) return false;
        // The session and its device id are entered together and removed together in
        // removeNearbyEndpoint. A refused prepare touches neither, so hasNearbySession stays false
        // and getRadioDeviceId stays empty for a new endpoint.
        sessions.insert(endpointId);
        radioDevices[endpointId] = deviceId;
        return true;
    }
    QCoro::Task<void> startNearbySession(std::string endpointId, bool initiator) override {
        // Only logs: it neither requires nor creates an entry in sessions, so a start without a
        // prepare is visible only through the order of calls.
        calls.push_back("start " + endpointId + (initiator ? " initiator" : " responder"));
        co_return;
    }
    bool hasNearbySession(const std::string& endpointId) const override { return sessions.contains(endpointId); }
    // Answers from the refused set alone. prepareNearbySession does not consult it, so a test that
    // wants both to say no must also clear admits.
    bool nearbyPeerAllowed(const std::string& deviceId) const override { return !refused.contains(deviceId); }
    void removeNearbyEndpoint(const std::string& endpointId) override {
        // Removing an unknown endpoint erases nothing but is still logged, so a repeated removal
        // can be counted.
        calls.push_back("remove " + endpointId);
        sessions.erase(endpointId);
        radioDevices.erase(endpointId);
    }
    std::optional<std::string> getRadioDeviceId(const std::string& endpointId) const override {
        const auto found = radioDevices.find(endpointId);
        if (found == radioDevices.end()) return std::nullopt;
        return found->second;
    }
    std::optional<ResolvedNearbyPeer> resolveDiscovery(const std::string& identifier) const override {
        const auto found = contacts.find(identifier);
        if (found == contacts.end()) return std::nullopt;
        return found->second;
    }
    void receiveNearbySession(const std::string& endpointId, const Bytes& bytes) override {
        // Goes to its own list, not to calls, so the order of received bytes relative to prepare
        // or start is not recorded.
        received.emplace_back(endpointId, bytes);
    }
    // Readiness and authentication are two independent sets that only the test fills; preparing or
    // starting a session changes neither.
    bool isSecureReady(const std::string& deviceId) const override { return secureReady.contains(deviceId); }
    bool hasAuthenticatedSession(const std::string& deviceId) const override {
        return authenticated.contains(deviceId);
    }
    void markRouteUnavailable(const std::string& deviceId) override { calls.push_back("unavailable " + deviceId); }
    std::optional<std::string> currentDiscoveryId() const override { return ownDiscoveryId; }

    std::optional<std::string> ownDiscoveryId = std::string("own-alias");
    bool admits = true;
    std::vector<std::string> calls;
    std::set<std::string> sessions;
    std::set<std::string> refused;
    std::set<std::string> secureReady;
    std::set<std::string> authenticated;
    std::map<std::string, std::string> radioDevices;
    std::map<std::string, ResolvedNearbyPeer> contacts;
    std::vector<std::pair<std::string, Bytes>> received;
};

class RecordingNearbyMessages final : public NearbyMessageEntries {
public:
    QCoro::Task<void> sendHeartbeatMessage(std::string deviceId, std::string text) override {
        // Thrown inside a coroutine, so the error reaches the caller when it awaits the task, not
        // at the call. The failed heartbeat is not added to heartbeats.
        if (failHeartbeats) throw StateError("No secure route");
        heartbeats.push_back(deviceId + " " + text);
        co_return;
    }
    QCoro::Task<void> onReceiveMessage(std::string deviceId, NearbyPayload payload) override {
        messages.emplace_back(deviceId, payload);
        co_return;
    }
    QCoro::Task<void> onReceiveFilePayload(std::string sender, std::int64_t payloadId, std::string uri) override {
        // Flattened to one string for easy comparison: sender s, payload 7 and uri u give "s 7 u".
        files.push_back(sender + " " + std::to_string(payloadId) + " " + uri);
        co_return;
    }
    QCoro::Task<void> onFileTransferUpdate(std::string sender, NearbyTransferUpdate update) override {
        updates.emplace_back(sender, update);
        co_return;
    }

    bool failHeartbeats = false;
    std::vector<std::string> heartbeats;
    std::vector<std::pair<std::string, NearbyPayload>> messages;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, NearbyTransferUpdate>> updates;
};

class RecordingNearbyNotifier final : public NearbyUserNotifier {
public:
    void showUserNearbyNotification(const Device& device) override { shown.push_back(device.id); }
    std::vector<std::string> shown;
};

class RecordingLoadingOverlay final : public LoadingOverlay {
public:
    // Both methods write to one list, so a test can check that each show is followed by its hide.
    void show() override { calls.push_back("show"); }
    void hide() override { calls.push_back("hide"); }
    std::vector<std::string> calls;
};

}  // namespace ulvox::test

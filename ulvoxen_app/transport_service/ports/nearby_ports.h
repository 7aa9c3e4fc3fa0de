// What the Nearby managers and the connection health manager ask of the
// transport service and the message service. Both services implement these
// members when they are built; until then tests give recording fakes. The
// devices controller drives the managers themselves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class Timer;
struct Device;
struct NearbyPayload;
struct NearbyTransferUpdate;

// Pending endpoint-lost timers by endpoint, lent by the devices controller
// to the Nearby connection manager; the controller cancels them all when it
// closes.
using EndpointLostTimers = std::map<std::string, std::unique_ptr<Timer>>;

// A contact that a discovery alias stands for, as the transport service
// recognised it.
struct ResolvedNearbyPeer {
    std::string id;
    std::string name;
};

// FIXME: the transport service's Nearby operations and its route marking;
// the transport service implements this interface once it holds Nearby
// sessions.
class NearbyTransportOperations {
public:
    virtual ~NearbyTransportOperations() = default;

    // Creates the endpoint's session channel and records its device and
    // name; false when the endpoint may not get one.
    virtual bool prepareNearbySession(const std::string& endpointId, const std::string& deviceId,
                                      const std::string& endpointName) = 0;
    // Runs the secure session over the endpoint's channel.
    virtual QCoro::Task<void> startNearbySession(std::string endpointId, bool initiator) = 0;
    virtual bool hasNearbySession(const std::string& endpointId) const = 0;
    virtual bool nearbyPeerAllowed(const std::string& deviceId) const = 0;
    // Closes the endpoint's channel and session and forgets the endpoint.
    virtual void removeNearbyEndpoint(const std::string& endpointId) = 0;
    // The device recorded for a Nearby endpoint.
    virtual std::optional<std::string> getRadioDeviceId(const std::string& endpointId) const = 0;
    // The permitted contact a discovery alias stands for.
    virtual std::optional<ResolvedNearbyPeer> resolveDiscovery(const std::string& identifier) const = 0;
    // Feeds one bytes payload to the endpoint's channel; a failure removes
    // the endpoint.
    virtual void receiveNearbySession(const std::string& endpointId, const Bytes& bytes) = 0;
    // Whether the peer's secure session is ready to carry messages.
    virtual bool isSecureReady(const std::string& deviceId) const = 0;
    // Whether an admitted secure session authenticated this very peer
    // identity; what a device merely announces proves nothing.
    virtual bool hasAuthenticatedSession(const std::string& deviceId) const = 0;
    // Records the time and closes the device's secure session with
    // "Heartbeat timeout".
    virtual void markRouteUnavailable(const std::string& deviceId) = 0;
    // This device's current public discovery identifier, when it has one.
    virtual std::optional<std::string> currentDiscoveryId() const = 0;
};

// FIXME: the message service's Nearby entries and its heartbeat send; the
// message service implements this interface once it receives over Nearby.
class NearbyMessageEntries {
public:
    virtual ~NearbyMessageEntries() = default;

    // Sends "PING:" or "PONG:" and a nonce to the device; failures are
    // reported, not thrown.
    virtual QCoro::Task<void> sendHeartbeatMessage(std::string deviceId, std::string text) = 0;
    virtual QCoro::Task<void> onReceiveMessage(std::string deviceId, NearbyPayload payload) = 0;
    virtual QCoro::Task<void> onReceiveFilePayload(std::string sender, std::int64_t payloadId, std::string uri) = 0;
    virtual QCoro::Task<void> onFileTransferUpdate(std::string sender, NearbyTransferUpdate update) = 0;
};

// FIXME: the notification controller's nearby-user notification; the
// notification controller implements it.
class NearbyUserNotifier {
public:
    virtual ~NearbyUserNotifier() = default;

    // Shows the nearby-user notification for a newly discovered device.
    virtual void showUserNearbyNotification(const Device& device) = 0;
};

// The loading overlay of one screen context; the kit's QuickLoadingOverlay
// shows it on the screens.
class LoadingOverlay {
public:
    virtual ~LoadingOverlay() = default;

    // A modal loading dialog over the context that cannot be dismissed.
    virtual void show() = 0;
    // Closes the topmost route of the context's navigator.
    virtual void hide() = 0;
};

}  // namespace ulvox

// The Nearby connections platform as the application uses it: asking for,
// accepting and refusing connections, sending bytes payloads and
// disconnecting, and the events of endpoints found, connections initiated,
// connection results, disconnections, payloads received and their transfer
// updates. Only Android has the platform; elsewhere no handle exists and
// the device service refuses every operation that needs one.
//
// The handlers given to an operation, and those set for this device's own
// advertising and discovery, are called from the event loop, never inside
// the operation, and are not awaited.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

enum class NearbyPayloadType : std::uint8_t { bytes, file, stream };

// One payload as the platform delivers it: bytes for a bytes payload, the
// location of the received file for a file payload.
struct NearbyPayload {
    std::int64_t id = 0;
    NearbyPayloadType type = NearbyPayloadType::bytes;
    Bytes bytes;
    std::optional<std::string> filePath;
    bool operator==(const NearbyPayload&) const = default;
};

enum class NearbyTransferStatus : std::uint8_t { inProgress, success, failure, canceled };

struct NearbyTransferUpdate {
    std::int64_t payloadId = 0;
    NearbyTransferStatus status = NearbyTransferStatus::inProgress;
    std::int64_t bytesTransferred = 0;
    std::int64_t totalBytes = 0;
    bool operator==(const NearbyTransferUpdate&) const = default;
};

// What the platform reports when a connection is initiated: the remote
// endpoint's name and whether the remote side asked.
struct NearbyConnectionInfo {
    std::string endpointName;
    bool isIncomingConnection = false;
    bool operator==(const NearbyConnectionInfo&) const = default;
};

enum class NearbyStatus : std::uint8_t { connected, rejected, error };

struct NearbyConnectionHandlers {
    std::function<void(const std::string& endpointId, const NearbyConnectionInfo& info)> onConnectionInitiated;
    std::function<void(const std::string& endpointId, NearbyStatus status)> onConnectionResult;
    std::function<void(const std::string& endpointId)> onDisconnected;
};

struct NearbyPayloadHandlers {
    std::function<void(const std::string& endpointId, const NearbyPayload& payload)> onPayloadReceived;
    std::function<void(const std::string& endpointId, const NearbyTransferUpdate& update)> onPayloadTransferUpdate;
};

// The events of this device's own discovery and of the connections that
// remote devices ask for.
struct NearbyEventHandlers {
    std::function<void(const std::string& endpointId, const std::string& endpointName, const std::string& serviceId)>
        onEndpointFound;
    NearbyConnectionHandlers connections;
};

class NearbyConnections {
public:
    // The connection strategy every device uses, so that all can meet.
    static constexpr const char* kStrategy = "P2P_CLUSTER";

    virtual ~NearbyConnections();

    // Asks the endpoint for a connection under this device's endpoint name;
    // the handlers receive that connection's events. Done once the request
    // was handed over.
    virtual QCoro::Task<bool> requestConnection(std::string localEndpointName, std::string endpointId,
                                                NearbyConnectionHandlers handlers) = 0;
    virtual QCoro::Task<bool> acceptConnection(std::string endpointId, NearbyPayloadHandlers handlers) = 0;
    virtual QCoro::Task<bool> rejectConnection(std::string endpointId) = 0;
    virtual QCoro::Task<void> disconnectFromEndpoint(std::string endpointId) = 0;
    virtual QCoro::Task<bool> sendBytesPayload(std::string endpointId, Bytes bytes) = 0;

    virtual void setEventHandlers(NearbyEventHandlers handlers) = 0;
};

}  // namespace ulvox

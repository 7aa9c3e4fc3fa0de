// The in-memory Nearby air: devices in one process that find each other,
// ask for, accept, refuse and drop connections, and exchange bytes and file
// payloads with their transfer updates, on the event loop. Each device is a
// NearbyConnections handle known to the others under one endpoint
// identifier; what it advertises is its endpoint name.
//
// Like the platform, every handler is called from the event loop after the
// operation returns; a device that disconnects hears nothing itself, its
// peer hears onDisconnected. A connection's result comes once both sides
// decided: connected when both accepted, rejected otherwise. Every
// operation is recorded for the tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/links/nearby/nearby_connections.h"

namespace ulvox::test {

class InMemoryNearby;

namespace detail {
struct NearbyAirState;
}

class InMemoryNearbyAir {
public:
    InMemoryNearbyAir();

    // A device the others reach under `endpointId`, advertising `endpointName`.
    std::shared_ptr<InMemoryNearby> addDevice(std::string endpointId, std::string endpointName = {});
    // `finder` discovers `found` under the name `found` advertises.
    void discover(InMemoryNearby& finder, const InMemoryNearby& found, std::string serviceId = "ulvoxen");
    // A file payload from `from` reaches `to`'s payload handler with the
    // received file's location, followed by transfer updates up to success.
    void sendFile(InMemoryNearby& from, InMemoryNearby& to, std::int64_t payloadId, std::string filePath,
                  std::int64_t size);
    // A bytes payload of another kind (a stream) reaches `to`.
    void sendStream(InMemoryNearby& from, InMemoryNearby& to, std::int64_t payloadId);
    bool connected(const InMemoryNearby& one, const InMemoryNearby& other) const;

private:
    std::shared_ptr<detail::NearbyAirState> m_state;
};

class InMemoryNearby final : public NearbyConnections {
public:
    struct Request {
        std::string localEndpointName;
        std::string endpointId;
        bool operator==(const Request&) const = default;
    };

    InMemoryNearby(std::shared_ptr<detail::NearbyAirState> air, std::string endpointId, std::string endpointName);
    ~InMemoryNearby() override;

    QCoro::Task<bool> requestConnection(std::string localEndpointName, std::string endpointId,
                                        NearbyConnectionHandlers handlers) override;
    QCoro::Task<bool> acceptConnection(std::string endpointId, NearbyPayloadHandlers handlers) override;
    QCoro::Task<bool> rejectConnection(std::string endpointId) override;
    QCoro::Task<void> disconnectFromEndpoint(std::string endpointId) override;
    QCoro::Task<bool> sendBytesPayload(std::string endpointId, Bytes bytes) override;
    void setEventHandlers(NearbyEventHandlers handlers) override;

    const std::string& endpointId() const { return m_endpointId; }
    const std::string& endpointName() const { return m_endpointName; }
    void setEndpointName(std::string name) { m_endpointName = std::move(name); }

    // While held, requestConnection waits until released.
    void holdRequests();
    void releaseRequests();

    std::vector<Request> requests;
    std::vector<std::string> accepted;
    std::vector<std::string> rejected;
    std::vector<std::string> disconnected;
    std::vector<std::pair<std::string, Bytes>> sentBytes;

private:
    friend class InMemoryNearbyAir;
    friend struct detail::NearbyAirState;

    std::shared_ptr<detail::NearbyAirState> m_air;
    std::string m_endpointId;
    std::string m_endpointName;
    NearbyEventHandlers m_events;
    std::optional<SharedResult<void>> m_requestHold;
};

}  // namespace ulvox::test

// TransportDirectLinks: the transport service's companion for the links it
// holds itself: the secure session and committed channel of each endpoint,
// the work tied to a session, the Nearby endpoints, and the Bluetooth mesh
// transport with its backend and the cells that show its state. Entries
// keyed by a session are dropped when the session is destroyed, so a later
// session at the same address never inherits them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QProperty>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/power_schedule.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/links/ble/ble_types.h"

namespace ulvox {

class BleBackend;
class BleMeshTransport;
class MeshRouterBlePort;
class SecureSession;

namespace transport {

class TransportDirectLinks : public QObject {
    Q_OBJECT
    Q_PROPERTY(int bleLinkCount READ bleLinkCount NOTIFY bleLinkCountChanged BINDABLE bindableBleLinkCount)

public:
    TransportDirectLinks();
    ~TransportDirectLinks() override;

    // The session registered under an endpoint id; null when none.
    SecureSession* session(const std::string& endpointId) const;
    // Registers the session and forgets every entry of it once destroyed;
    // `forget` runs too, for the other companions' entries.
    void registerSession(const std::string& endpointId, SecureSession& session);
    void setSessionForgetter(std::function<void(const SecureSession&)> forget) { m_forget = std::move(forget); }

    // Bluetooth: the backend and the transport, built at start-up.
    void setBluetooth(std::unique_ptr<BleBackend> backend, std::unique_ptr<MeshRouterBlePort> port,
                      std::unique_ptr<BleMeshTransport> transport);
    BleMeshTransport* ble() const { return m_ble.get(); }
    BleStatus bleStatus() const { return m_bleStatus; }
    void setBleStatus(BleStatus status);
    int bleLinkCount() const { return m_bleLinkCount.value(); }
    QBindable<int> bindableBleLinkCount() { return QBindable<int>(&m_bleLinkCount); }
    void setBleLinkCount(int count) { m_bleLinkCount = count; }
    // Disposes the Bluetooth transport first, then drops it and its backend.
    QCoro::Task<void> disposeBluetooth();

    bool uiForeground = true;
    bool relayPerformance = false;
    std::optional<PowerSchedule> powerSchedule;

    // The Nearby sessions' endpoint removal.
    std::function<void(const std::string& endpointId)> removeNearbyEndpoint;

Q_SIGNALS:
    void bleStatusChanged();
    void bleLinkCountChanged();

private:
    void forget(const SecureSession* session);

    std::map<std::string, QPointer<SecureSession>> m_sessions;
    std::unordered_map<const SecureSession*, SharedResult<void>> m_directBindings;
    std::map<std::string, ProtocolTime> m_unavailableRoutes;
    std::map<std::string, std::string> m_nearbyDeviceIds;
    std::function<void(const SecureSession&)> m_forget;
    std::unique_ptr<BleBackend> m_backend;
    std::unique_ptr<MeshRouterBlePort> m_routerPort;
    std::unique_ptr<BleMeshTransport> m_ble;
    BleStatus m_bleStatus = BleStatus::starting;
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(TransportDirectLinks, int, m_bleLinkCount, 0,
                                         &TransportDirectLinks::bleLinkCountChanged)
};

}  // namespace transport
}  // namespace ulvox

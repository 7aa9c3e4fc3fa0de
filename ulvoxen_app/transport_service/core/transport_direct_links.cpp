/*
 * Keeps a non-owning table of secure sessions by endpoint id and owns the three Bluetooth objects.
 * Session entries are cleaned up by each session's destroyed signal, while the Bluetooth objects
 * are released transport first, because it refers to the other two.
 */
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"

#include <QCoroTask>

#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/links/ble/ble_backend.h"
#include "ulvoxen_app/links/ble/ble_mesh_ports.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"

namespace ulvox::transport {

TransportDirectLinks::TransportDirectLinks() = default;

TransportDirectLinks::~TransportDirectLinks() {
    // The transport holds the backend and the router port by reference.
    m_ble.reset();
    m_routerPort.reset();
    m_backend.reset();
}

SecureSession* TransportDirectLinks::session(const std::string& endpointId) const {
    const auto found = m_sessions.find(endpointId);
    // QPointer turns null once its session is destroyed, so a stale entry reads as no session.
    return found == m_sessions.end() ? nullptr : found->second.data();
}

void TransportDirectLinks::registerSession(const std::string& endpointId, SecureSession& session) {
    m_sessions.insert_or_assign(endpointId, QPointer<SecureSession>(&session));
    const SecureSession* key = &session;
    QObject::connect(&session, &QObject::destroyed, this, [this, key, endpointId] {
        const auto found = m_sessions.find(endpointId);
        // Qt clears the QPointer before emitting destroyed. A non-null entry therefore belongs to
        // a newer session registered under the same id and must stay.
        if (found != m_sessions.end() && found->second.isNull()) m_sessions.erase(found);
        forget(key);
    });
}

void TransportDirectLinks::forget(const SecureSession* session) {
    m_directBindings.erase(session);
    if (m_forget) m_forget(*session);
}

void TransportDirectLinks::setBluetooth(std::unique_ptr<BleBackend> backend, std::unique_ptr<MeshRouterBlePort> port,
                                        std::unique_ptr<BleMeshTransport> transport) {
    m_backend = std::move(backend);
    m_routerPort = std::move(port);
    m_ble = std::move(transport);
}

void TransportDirectLinks::setBleStatus(BleStatus status) {
    if (status == m_bleStatus) return;
    m_bleStatus = status;
    Q_EMIT bleStatusChanged();
}

QCoro::Task<void> TransportDirectLinks::disposeBluetooth() {
    if (m_ble) {
        auto disposing = m_ble->dispose();
        // The transport and what it refers to must stay alive until dispose has finished, so the
        // resets come after. A repeated call finds no transport and changes nothing.
        co_await disposing;
    }
    m_ble.reset();
    m_routerPort.reset();
    m_backend.reset();
}

}  // namespace ulvox::transport

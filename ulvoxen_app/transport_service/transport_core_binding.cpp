/*
 * Forwards each call of the application core to the transport service, holding the service by
 * shared ownership. The asynchronous methods follow one pattern: they copy the pointer into the
 * coroutine, start the service's task, keep that task in a local and await it. Clearing area
 * history is the one call that chooses its target, between an optional area feature and the mesh
 * router.
 */
#include "ulvoxen_app/transport_service/transport_core_binding.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/core_ports/public_area_port.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

// The pointer must not be null, since the methods and service() dereference it without a check.
TransportCoreBinding::TransportCoreBinding(std::shared_ptr<transport::TransportService> service)
    : m_service(std::move(service)) {}

TransportCoreBinding::~TransportCoreBinding() = default;

QCoro::Task<void> TransportCoreBinding::start() {
    // The local copy keeps the service alive across the await even if this binding is destroyed
    // meanwhile. It is declared before the task, so the task is destroyed first and never outlives
    // the service it runs on.
    auto service = m_service;
    auto starting = service->start();
    co_await starting;
}

QCoro::Task<void> TransportCoreBinding::shutdown() {
    auto service = m_service;
    auto disposal = service->shutdown();
    co_await disposal;
}

QCoro::Task<void> TransportCoreBinding::shutdownForProfileMigration() {
    auto service = m_service;
    auto disposal = service->shutdownForProfileMigration();
    co_await disposal;
}

QCoro::Task<void> TransportCoreBinding::settleIdentityStorage() {
    auto service = m_service;
    auto settling = service->settleIdentityStorage();
    co_await settling;
}

QCoro::Task<void> TransportCoreBinding::duringPrivateRoomHistoryErasure(ErasureBody body) {
    auto service = m_service;
    auto holding = service->duringPrivateRoomHistoryErasure(std::move(body));
    co_await holding;
}

QCoro::Task<void> TransportCoreBinding::clearAreaHistory() {
    auto service = m_service;
    // The lookup runs on each call and gives null when no area port is registered. With one, the
    // area does the whole erasure and the router is not called from here.
    if (PublicAreaPort* area = service->features().find<PublicAreaPort>()) {
        auto clearing = area->clearAreaHistory();
        co_await clearing;
        co_return;
    }
    // Without a board the router's public history is all there is to erase.
    auto clearing = service->mesh().clearPublicHistory();
    co_await clearing;
}

bool TransportCoreBinding::groupsReady() const { return m_service->groupState().groupsReady(); }

QCoro::Task<void> TransportCoreBinding::clearGroupHistory() {
    auto service = m_service;
    auto clearing = service->groupEngine().clearHistory();
    co_await clearing;
}

}  // namespace ulvox::transport

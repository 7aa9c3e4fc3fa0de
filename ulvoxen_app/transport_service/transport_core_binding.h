// TransportCoreBinding: the transport service as the application core sees
// it (the TransportService port of the runtime and the message repository).
// The graph registers it beside the service, and the runtime holds it
// across the graph's reset, so the service it binds lives until identity
// storage has settled.
#pragma once

#include <memory>

#include "ulvoxen_app/transport_service/ports/transport_core_ports.h"

namespace ulvox::transport {

class TransportService;

class TransportCoreBinding final : public ::ulvox::TransportService {
public:
    explicit TransportCoreBinding(std::shared_ptr<transport::TransportService> service);
    ~TransportCoreBinding() override;

    QCoro::Task<void> start() override;
    QCoro::Task<void> shutdown() override;
    QCoro::Task<void> shutdownForProfileMigration() override;
    QCoro::Task<void> settleIdentityStorage() override;
    // With private rooms unavailable and inside the room service's own
    // erasure hold when there is one.
    QCoro::Task<void> duringPrivateRoomHistoryErasure(ErasureBody body) override;
    // The router's public history, the area's posts list and own-post
    // acceptances, under the area-voice endpoint's erase guard.
    QCoro::Task<void> clearAreaHistory() override;
    bool groupsReady() const override;
    QCoro::Task<void> clearGroupHistory() override;

    transport::TransportService& service() const { return *m_service; }

private:
    std::shared_ptr<transport::TransportService> m_service;
};

}  // namespace ulvox::transport

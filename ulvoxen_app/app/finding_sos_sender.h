// Lost mode's SOS sender in the running application: the finding port over
// the safety services' SOS sender, which must work over the same transport
// and history as the finding runtime that uses it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ulvoxen_app/finding/lost/finding_lost_ports.h"

namespace ulvox {

class DatabaseService;

namespace sos {
class SosSenderService;
}
namespace transport {
class TransportService;
}

class FindingSosSender final : public finding::FindingLostSender {
public:
    // The sender must outlive this port; the transport and database are
    // only compared by identity.
    FindingSosSender(std::shared_ptr<sos::SosSenderService> sender, const transport::TransportService* transport,
                     const DatabaseService* database);

    const void* transport() const override { return m_transport; }
    const DatabaseService* database() const override { return m_database; }
    QCoro::Task<SosBatch> dispatch(finding::FindingSosDispatch request) override;
    QCoro::Task<void> appendPoint(finding::FindingSosPoint request) override;
    std::optional<SosBatch> batch(const std::string& id) const override;

private:
    std::shared_ptr<sos::SosSenderService> m_sender;
    const transport::TransportService* m_transport;
    const DatabaseService* m_database;
};

}  // namespace ulvox

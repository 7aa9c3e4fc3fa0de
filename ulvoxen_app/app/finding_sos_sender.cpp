#include "ulvoxen_app/app/finding_sos_sender.h"

#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_service.h"

namespace ulvox {

FindingSosSender::FindingSosSender(std::shared_ptr<sos::SosSenderService> sender,
                                   const transport::TransportService* transport, const DatabaseService* database)
    : m_sender(std::move(sender)), m_transport(transport), m_database(database) {
    if (!m_sender) throw ArgumentError("Lost mode's SOS sender without its service");
}

QCoro::Task<SosBatch> FindingSosSender::dispatch(finding::FindingSosDispatch request) {
    sos::SosDispatchRequest made;
    made.location = std::move(request.location);
    // Lost mode never makes a public copy.
    made.nearby = false;
    made.targets = std::move(request.targets);
    made.text = std::move(request.text);
    made.beacon = std::move(request.beacon);
    made.canAdmit = std::move(request.canAdmit);
    co_return co_await m_sender->dispatch(std::move(made));
}

QCoro::Task<void> FindingSosSender::appendPoint(finding::FindingSosPoint request) {
    sos::SosPointRequest made;
    made.pointId = std::move(request.pointId);
    made.batchId = std::move(request.batchId);
    made.canAdmit = std::move(request.canAdmit);
    made.created = request.created;
    made.location = request.location;
    made.contactIds = std::move(request.contactIds);
    made.text = std::move(request.text);
    co_await m_sender->appendPoint(std::move(made));
}

std::optional<SosBatch> FindingSosSender::batch(const std::string& id) const {
    for (const auto& batch : m_sender->batches()) {
        if (batch.id == id) return batch;
    }
    return std::nullopt;
}

}  // namespace ulvox

// The SOS delivery card's source over the service graph: the SOS sender's
// feedback and batches, the history's stored SOS messages and their status
// updates, the transport's private groups and relay counts, and the end of
// an SOS.
#pragma once

#include <memory>

namespace ulvox {

class AppServices;

namespace transport {
class TransportService;
}  // namespace transport

// Registers the SosDeliverySource, and the SOS sender's batches as the
// bubbles' SosBatchLookup and SosBatchEnding, when the graph holds the SOS
// sender.
void registerSosDeliverySource(AppServices& graph, std::shared_ptr<transport::TransportService> transport);

}  // namespace ulvox

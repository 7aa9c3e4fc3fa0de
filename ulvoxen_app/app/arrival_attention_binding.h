// The arrival attention banner's source over the service graph: the
// arrival inbox's check-ins, the arrival sender's trip, the login's right
// to communicate, the transport's protocol clock, and the check-ins page
// through the application's navigator.
#pragma once

#include <memory>

namespace ulvox {

class AppServices;

namespace transport {
class TransportService;
}  // namespace transport

// Registers the ArrivalAttentionSource when the arrival inbox and sender
// are installed; the banner around the content finds it.
void registerArrivalAttentionSource(AppServices& graph, std::shared_ptr<transport::TransportService> transport);

}  // namespace ulvox

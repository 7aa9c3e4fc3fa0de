// The area screens' port over the transport service's public area. It
// holds the service weakly: once the service is gone the area shows
// nothing and refuses to publish.
#pragma once

#include <memory>

namespace ulvox {

class AreaScreensTransport;

namespace transport {
class TransportService;
}  // namespace transport

std::shared_ptr<AreaScreensTransport> bindAreaScreens(std::weak_ptr<transport::TransportService> service);

}  // namespace ulvox

// The transport service in the roles the screens take of it: one binding per
// screens' port, each holding the service so that a screen holding the port
// holds the service as it held the service before. The composition root
// registers them beside the service; tests that build a service of their own
// bind it the same way.
#pragma once

#include <memory>

namespace ulvox {

class AppServices;
class ContactCardsSource;
class GroupScreensTransport;

namespace transport {
class TransportService;
}  // namespace transport

std::shared_ptr<ContactCardsSource> bindContactCards(std::shared_ptr<transport::TransportService> service);
std::shared_ptr<GroupScreensTransport> bindGroupScreens(std::shared_ptr<transport::TransportService> service);

// Registers every screens' port of the service in the registry.
void registerTransportScreenPorts(AppServices& services, const std::shared_ptr<transport::TransportService>& service);

}  // namespace ulvox

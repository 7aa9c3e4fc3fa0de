// The transport service in the roles the screens take of it: one binding per
// screens' port, each holding the service so that a screen holding the port
// holds the service as it held the service before. The composition root
// registers them beside the service; tests that build a service of their own
// bind it the same way.
#pragma once

#include <memory>

namespace ulvox {

class AppServices;
class ChatScreenTransport;
class ConnectionScreensTransport;
class ContactCardsSource;
class GroupScreensTransport;
class InPersonAddTransport;

namespace transport {
class TransportService;
}  // namespace transport

// The people screens' and the conversation screen's port, in one binding.
std::shared_ptr<ChatScreenTransport> bindChatScreen(std::shared_ptr<transport::TransportService> service);
std::shared_ptr<InPersonAddTransport> bindInPersonAdd(std::shared_ptr<transport::TransportService> service);
std::shared_ptr<ConnectionScreensTransport> bindConnectionScreens(std::shared_ptr<transport::TransportService> service);
std::shared_ptr<ContactCardsSource> bindContactCards(std::shared_ptr<transport::TransportService> service);
std::shared_ptr<GroupScreensTransport> bindGroupScreens(std::shared_ptr<transport::TransportService> service);

// Registers every screens' port of the service in the registry.
void registerTransportScreenPorts(AppServices& services, const std::shared_ptr<transport::TransportService>& service);

}  // namespace ulvox

// The dependency bundle of the message service, read from a service graph.
// Plain members are read when the bundle is built, so they must already be
// registered; accessors read the registry when they are called, so they may
// name services registered later. (The transport service's bundle is its own
// TransportDependencies record.)
#pragma once

#include <functional>
#include <memory>

namespace ulvox {

class AckService;
class AppServices;
class AppUi;
class ConnectionHealthManager;
class ConnectionService;
class DatabaseService;
class DevicesController;
class EncryptionLifecycleService;
class ErrorHandlerService;
class LoggingService;
class LoginController;
class MediaOptimizationService;
class MessageRepository;
class WebCryptoEncryptionService;

namespace transport {
class TransportService;
}

struct MessageDependencies {
    std::shared_ptr<AckService> ackService;
    std::shared_ptr<AppUi> appUi;
    std::function<std::shared_ptr<MediaOptimizationService>()> mediaOptimization;
    std::shared_ptr<ConnectionHealthManager> connectionHealthManager;
    std::shared_ptr<ConnectionService> connectionService;
    std::shared_ptr<DatabaseService> database;
    // Null while no devices controller is registered.
    std::function<std::shared_ptr<DevicesController>()> devicesController;
    std::shared_ptr<EncryptionLifecycleService> encryptionLifecycleService;
    std::shared_ptr<ErrorHandlerService> errorHandlerService;
    std::shared_ptr<LoggingService> loggingService;
    std::shared_ptr<LoginController> loginController;
    std::shared_ptr<MessageRepository> messageRepository;
    // The Nearby Connections handle is never registered on this platform, so
    // the bundle carries none.
    std::function<std::shared_ptr<transport::TransportService>()> transport;
    std::shared_ptr<WebCryptoEncryptionService> webCryptoEncryptionService;
};

// Fails with the registry's read error when a plain member is missing.
MessageDependencies messageDependencies(AppServices& services);

}  // namespace ulvox

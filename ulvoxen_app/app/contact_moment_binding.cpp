#include "ulvoxen_app/app/contact_moment_binding.h"

#include <utility>

#include <QObject>

#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/social/moments/contact_moment_ports.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

class TransportMomentPort final : public ContactMomentTransport {
public:
    TransportMomentPort(std::shared_ptr<transport::TransportService> service,
                        std::shared_ptr<ConnectionService> connections)
        : m_service(std::move(service)), m_connections(std::move(connections)) {}

    std::function<QCoro::Task<void>()> attach(Endpoint endpoint) override {
        return m_service->contactMoments().attach(std::move(endpoint));
    }
    std::optional<transport::ContactMomentPort> connectedPort(const Endpoint& endpoint,
                                                              const std::string& contactId) override {
        return m_service->contactMoments().connectedPort(endpoint, contactId);
    }
    QCoro::Task<std::optional<transport::ContactMomentPort>> preparePort(Endpoint endpoint, std::string contactId,
                                                                         std::function<bool()> stillWanted) override {
        auto preparing =
            m_service->contactMoments().preparePort(std::move(endpoint), std::move(contactId), std::move(stillWanted));
        co_return co_await preparing;
    }
    bool ownsPort(const Endpoint& endpoint, const transport::ContactMomentPort& port) const override {
        return m_service->contactMoments().ownsPort(endpoint, port);
    }
    std::optional<transport::ContactMomentAuthor> prepareAuthor(const Endpoint& endpoint, const std::string& contactId,
                                                                std::function<bool()> guard) override {
        return m_service->contactMoments().prepareAuthor(endpoint, contactId, std::move(guard));
    }
    bool ownsAuthor(const Endpoint& endpoint, const transport::ContactMomentAuthor& author) const override {
        return m_service->contactMoments().ownsAuthor(endpoint, author);
    }
    bool ownsReceipt(const transport::ContactMomentReceipt& receipt) const override {
        return m_service->contactMoments().ownsReceipt(receipt);
    }
    std::chrono::microseconds remaining(const transport::ContactMomentReceipt& receipt) const override {
        return receipt.remaining();
    }
    std::vector<std::string> connectedDevices() const override {
        return m_connections ? m_connections->getConnectedDevices() : std::vector<std::string>{};
    }
    std::function<void()> observeDeviceReady(std::function<void(const std::string&)> ready) override {
        if (!m_connections) return [] {};
        auto connection =
            QObject::connect(m_connections.get(), &ConnectionService::connectionEvent, m_connections.get(),
                             [ready = std::move(ready)](const ConnectionEvent& event) {
                                 if (const auto* device = std::get_if<DeviceReady>(&event)) {
                                     ready(device->deviceId);
                                 }
                             });
        return [connection] { QObject::disconnect(connection); };
    }

private:
    std::shared_ptr<transport::TransportService> m_service;
    std::shared_ptr<ConnectionService> m_connections;
};

}  // namespace

std::shared_ptr<ContactMomentTransport> contactMomentTransport(AppServices& services) {
    return std::make_shared<TransportMomentPort>(
        services.read<transport::TransportService>(),
        services.contains<ConnectionService>() ? services.read<ConnectionService>() : nullptr);
}

}  // namespace ulvox

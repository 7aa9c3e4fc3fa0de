/*
 * Prepares the test bed's devices for messaging in two stages. The two `give` functions wrap the
 * bed's `extendDevice` hook, so their steps run while a device's transport dependencies can still
 * be changed; each wrapper keeps the hook it replaced and calls it. joinMessaging then takes a
 * device whose graph already holds a transport and adds the profile, repository, acknowledgement
 * and message services. The stages meet in the device's service graph, where later steps look up
 * what earlier ones registered.
 */
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"

#include <memory>
#include <string>
#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/messaging/files/file_control_binding.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/messaging/private_ack_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/messaging/service/private_messaging_binding.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"

namespace ulvox {

namespace {

class DeviceProfile final : public LocalProfileSource {
public:
    DeviceProfile(std::string id, std::string name) : m_id(std::move(id)), m_name(std::move(name)) {}
    std::string localDeviceId() const override { return m_id; }
    std::string localNickname() const override { return m_name; }

private:
    std::string m_id;
    std::string m_name;
};

}  // namespace

// The earlier hook is moved into the new lambda before the assignment replaces it, so calls stack:
// this one and giveFileRoads can be applied to one bed in either order and both sets of steps run.
// An empty earlier hook is skipped.
void giveConnectionRegistries(TransportTestbed& bed) {
    bed.extendDevice = [before = std::move(bed.extendDevice)](TestbedDevice& device,
                                                              transport::TransportDependencies& dependencies) {
        AppServices& services = device.services();
        // The history stays the bed's: the graph only borrows it.
        services.registerService<DatabaseService>(
            std::shared_ptr<DatabaseService>(&device.database(), [](DatabaseService*) {}));
        auto registry = services.registerService(std::make_shared<ConnectionService>(services));
        dependencies.connections = [registry] { return registry; };
        if (before) before(device, dependencies);
    };
}

namespace {

// The vault with the feature store it reads, released together.
struct KeptVault {
    // Declared before the vault so that it is destroyed after it: members are released in reverse
    // order.
    std::shared_ptr<FeatureStore> features;
    std::shared_ptr<LocalFileVault> vault;
};

}  // namespace

void giveFileRoads(TransportTestbed& bed) {
    bed.extendDevice = [before = std::move(bed.extendDevice)](TestbedDevice& device,
                                                              transport::TransportDependencies& dependencies) {
        if (before) before(device, dependencies);
        AppServices& services = device.services();
        auto kept = std::make_shared<KeptVault>();
        kept->features = std::make_shared<FeatureStore>(device.database());
        kept->vault = std::make_shared<LocalFileVault>(*kept->features, device.secureStore());
        LocalFileVault& vault = *kept->vault;
        // This pointer points at the vault but shares ownership of the whole KeptVault, so the
        // feature store lives as long as anyone holds the vault.
        services.registerService(std::shared_ptr<LocalFileVault>(kept, &vault));
        AttachmentStoreOptions options;
        options.documents = [folder = (device.folder() / "documents").string()]() -> QCoro::Task<std::string> {
            co_return folder;
        };
        services.registerService<AttachmentStore>(std::make_shared<PlatformAttachmentStore>(vault, std::move(options)));
        // The message service is looked up at each question because joinMessaging registers it
        // after this hook has run; until then the answer is null. The lambda refers to the
        // device's graph without owning it.
        dependencies.fileSide =
            std::make_shared<MessageServiceFileSide>([&services]() -> std::shared_ptr<PrivateMessageService> {
                if (!services.contains<PrivateMessageService>()) return nullptr;
                return services.read<PrivateMessageService>();
            });
    };
}

std::shared_ptr<ConnectionService> connectionRegistry(TestbedDevice& device) {
    return device.services().contains<ConnectionService>() ? device.services().read<ConnectionService>() : nullptr;
}

MessagingDevice joinMessaging(TestbedDevice& device, TimerFactory& timers) {
    AppServices& services = device.services();
    // giveConnectionRegistries may have registered the history already; a device without it gets
    // the same borrowed pointer here.
    if (!services.contains<DatabaseService>()) {
        services.registerService<DatabaseService>(
            std::shared_ptr<DatabaseService>(&device.database(), [](DatabaseService*) {}));
    }
    const std::shared_ptr<DatabaseService> database = services.read<DatabaseService>();
    services.registerService<LocalProfileSource>(
        std::make_shared<DeviceProfile>(device.identity().id(), device.name()));
    services.registerService<WebCryptoEncryptionService>(std::make_shared<WebCryptoEncryptionService>());
    services.registerService(std::make_shared<MessageRepository>(services));
    const auto transport = services.read<transport::TransportService>();
    const std::weak_ptr<transport::TransportService> weakTransport = transport;
    // The clock holds the transport weakly, so it does not keep it alive by itself. Once the
    // transport is gone, time comes from the system wall clock.
    const ProtocolClockFunction wallClock = [weakTransport] {
        const auto current = weakTransport.lock();
        return current ? current->now() : ProtocolClock::systemWallClock();
    };
    auto acks = std::make_shared<PrivateAckService>(services, timers, transportAckEntries(transport), wallClock);
    services.registerService<AckService>(acks);
    services.registerService(acks);
    auto messages = buildPrivateMessageService(services, timers, transport, acks, database, wallClock, nullptr);
    services.registerService<MessageService>(messages);
    // This registration under the concrete type is the one that the file side from giveFileRoads
    // looks for.
    services.registerService(messages);
    return MessagingDevice{std::move(acks), std::move(messages)};
}

}  // namespace ulvox

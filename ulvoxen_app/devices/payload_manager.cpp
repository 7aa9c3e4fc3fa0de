// Routing of Nearby payloads, and the block notice.
#include "ulvoxen_app/devices/payload_manager.h"

#include <QCoroTask>
#include <QUrl>
#include <QVariantMap>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/devices/discovered_device_list.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/transport_service/ports/nearby_ports.h"

namespace ulvox {

namespace {

// Whether the bytes are the UTF-8 JSON text of a block notice.
bool payloadIsBlockNotice(const Bytes& bytes) {
    // parseJson throws on text that is not JSON, which is normal here because any message bytes
    // pass through this check. Catching it and answering false lets those bytes go on to
    // onReceiveMessage(); an exception leaving this function would end the handling of the payload
    // in the caller's outer catch.
    try {
        const Value value = parseJson(toString(bytes));
        if (!value.isMap()) return false;
        const Value* type = value.asMap().find("type");
        // A missing "type" gives a null pointer and a non-text one fails isText(), so {"type":1},
        // {} and [] all count as ordinary messages. Only a map whose "type" equals
        // kBlockNoticeType exactly is a notice.
        return type && type->isText() && type->asText() == PayloadManager::kBlockNoticeType;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

PayloadManager::PayloadManager(AppServices& services, std::shared_ptr<DiscoveredDeviceList> devices)
    : AppComponent(services), m_devices(std::move(devices)) {}

PayloadManager::~PayloadManager() { *m_alive = false; }

// The manager's own tasks are closed and awaited before the base class closes, so payload work has
// ended by the time AppComponent::onClose() starts.
QCoro::Task<void> PayloadManager::onClose() {
    auto closing = m_tasks.close();
    co_await std::move(closing);
    auto base = AppComponent::onClose();
    co_await std::move(base);
}

// The logging service is optional in the registry: without it the line is dropped, so error paths
// can log unconditionally.
void PayloadManager::log(LogLevel level, const std::string& text) const {
    if (services().contains<LoggingService>()) services().read<LoggingService>()->logger().log(level, text);
}

// The handlers may outlive the manager, so they hold only a weak reference to m_alive and do
// nothing once it has expired. Capturing the shared pointer itself would keep it from ever
// expiring.
NearbyPayloadHandlers PayloadManager::handlers() {
    const std::weak_ptr<bool> alive = m_alive;
    return NearbyPayloadHandlers{
        [this, alive](const std::string& endpointId, const NearbyPayload& payload) {
            if (alive.expired()) return;
            // Endpoint id and payload are captured by copy because the task may still be running
            // after the callback's references have ended.
            m_tasks.start([this, endpointId, payload]() { return handleIncomingPayload(endpointId, payload); });
        },
        [this, alive](const std::string& endpointId, const NearbyTransferUpdate& update) {
            if (alive.expired()) return;
            m_tasks.start([this, endpointId, update]() { return handleTransferUpdate(endpointId, update); });
        }};
}

// The connection service's mapping wins; the transport's radio device id is asked only when that
// service is absent or doesn't know the endpoint. Callers must expect an empty result, since an
// endpoint can send before either side has an id for it.
std::optional<std::string> PayloadManager::deviceIdOf(const std::string& endpointId) const {
    if (services().contains<ConnectionService>()) {
        if (auto device = services().read<ConnectionService>()->getDeviceId(endpointId)) return device;
    }
    if (services().contains<NearbyTransportOperations>()) {
        return services().read<NearbyTransportOperations>()->getRadioDeviceId(endpointId);
    }
    return std::nullopt;
}

QCoro::Task<void> PayloadManager::handleIncomingPayload(std::string endpointId, NearbyPayload payload) {
    try {
        auto transport = services().read<NearbyTransportOperations>();
        // This check comes first because bytes of a running session belong to its channel and must
        // not be read as a plain message or notice. The session claims the whole endpoint: a file
        // payload arriving on it is ignored, not passed to the file entries.
        if (transport->hasNearbySession(endpointId)) {
            if (payload.type == NearbyPayloadType::bytes) transport->receiveNearbySession(endpointId, payload.bytes);
            co_return;
        }
        const std::optional<std::string> deviceId = deviceIdOf(endpointId);
        auto messages = services().read<NearbyMessageEntries>();
        if (payload.type == NearbyPayloadType::file) {
            // A file from an endpoint with no known device is still accepted, filed under the
            // endpoint id instead. A payload without a path is reported with an empty one.
            auto receiving = messages->onReceiveFilePayload(deviceId.value_or(endpointId), payload.id,
                                                            payload.filePath.value_or(std::string()));
            co_await std::move(receiving);
            co_return;
        }
        if (payload.type != NearbyPayloadType::bytes) co_return;
        // Unlike files, bytes have no fallback to the endpoint id: without a device id they end
        // here, before the notice check.
        if (!deviceId) {
            log(LogLevel::warning,
                "Received BYTES payload from unknown endpoint " + endpointId + ". Cannot decrypt. Ignoring.");
            co_return;
        }
        if (payloadIsBlockNotice(payload.bytes)) {
            // Authentication is asked of the device id, not the endpoint. A notice that fails it
            // returns at once, so it does not reach onReceiveMessage() as text either.
            if (!transport->hasAuthenticatedSession(*deviceId)) {
                log(LogLevel::warning, "Blacklist notification from unauthenticated endpoint " + endpointId +
                                           " claiming " + *deviceId + " dropped");
                co_return;
            }
            log(LogLevel::info, "Blacklist notification received from " + *deviceId);
            // The inner try keeps a failed notice from ending in the outer catch. When handling
            // throws, handled turns false and the same payload continues to onReceiveMessage()
            // below; when it succeeds, the payload is consumed here.
            bool handled = true;
            try {
                auto blocking = handleBlacklistNotification(*deviceId);
                co_await std::move(blocking);
            } catch (const std::exception& error) {
                log(LogLevel::warning, std::string("Blacklist notification failed: ") + error.what());
                handled = false;
            }
            if (handled) co_return;
        }
        auto receiving = messages->onReceiveMessage(*deviceId, payload);
        co_await std::move(receiving);
    } catch (const std::exception& error) {
        log(LogLevel::error, "Failed to handle Nearby payload from " + endpointId + ": " + error.what());
    }
}

QCoro::Task<void> PayloadManager::handleBlacklistNotification(std::string deviceId) {
    if (services().contains<BlacklistService>()) {
        auto blockList = services().read<BlacklistService>();
        // The block list entry is written as separate owned work, so removing the device and
        // showing the dialog do not wait for it. An error inside it therefore does not reach the
        // caller's handled flag.
        m_tasks.start([blockList, deviceId]() -> QCoro::Task<void> {
            const SharedResult<void> adding = blockList->add(deviceId);
            co_await adding;
        });
    }
    if (m_devices) m_devices->removeId(deviceId);
    if (services().contains<AppUi>()) {
        services().read<AppUi>()->openDialog(
            QUrl(QString::fromLatin1(kNoticeDialog)),
            QVariantMap{{QStringLiteral("title"), QString::fromLatin1(kBlockedTitle)},
                        {QStringLiteral("text"), QString::fromLatin1(kBlockedText)},
                        {QStringLiteral("button"), QString::fromLatin1(kBlockedButton)}});
    }
    co_return;
}

// The key is chosen as in the file branch of handleIncomingPayload(), device id or else endpoint
// id, so that updates and file are reported under the same name. Errors end in the log.
QCoro::Task<void> PayloadManager::handleTransferUpdate(std::string endpointId, NearbyTransferUpdate update) {
    try {
        const std::optional<std::string> deviceId = deviceIdOf(endpointId);
        auto messages = services().read<NearbyMessageEntries>();
        auto passing = messages->onFileTransferUpdate(deviceId.value_or(endpointId), update);
        co_await std::move(passing);
    } catch (const std::exception& error) {
        log(LogLevel::error, "Failed to handle Nearby transfer update from " + endpointId + ": " + error.what());
    }
}

}  // namespace ulvox

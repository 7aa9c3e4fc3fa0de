// Nearby discovery, connection requests and answers, and their cleanup.
#include "ulvoxen_app/devices/nearby_connection_manager.h"

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/nearby/nearby_discovery_name.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/devices/discovered_device_list.h"
#include "ulvoxen_app/devices/payload_manager.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/model/device_id_manager.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/device_state/connections/temporary_device_ids.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/transport_service/ports/nearby_ports.h"
#include "ulvoxen_app/storage/history/device_service.h"

namespace ulvox {

// Follows a Nearby endpoint from discovery through request, acceptance and result to
// disconnection, and keeps the shared device list, the connection registry and the transport's
// sessions in step with it. Events enter through eventHandlers or the handlers of a single
// request, and both paths end in the same methods. The link between the stages is the information
// remembered per endpoint when a connection is initiated: without it a result is ignored.
// Asynchronous steps run as tasks owned by the manager, and code that resumes later checks a weak
// reference before touching members again.
std::string announcedProfileText(const std::string& nickname, const std::string& gender, bool discoverable,
                                 bool shareGender) {
    // A user who is not discoverable gives away neither nickname nor gender: the text is the same
    // for everyone.
    if (!discoverable) return "Ulvoxen||";
    // With nickname "Ana" and gender "female" this gives "Ana||female", or "Ana||" when the gender
    // is not shared. The separator stays in both cases.
    return nickname + "||" + (shareGender ? gender : std::string());
}

NearbyConnectionManager::NearbyConnectionManager(DeviceService& deviceService,
                                                 std::shared_ptr<EndpointLostTimers> endpointLostTimers,
                                                 std::shared_ptr<DiscoveredDeviceList> devices,
                                                 PayloadManager& payloadManager, AppServices& services,
                                                 TimerFactory& timers, std::function<std::string()> announcedProfile)
    : m_deviceService(deviceService),
      m_endpointLostTimers(std::move(endpointLostTimers)),
      m_devices(std::move(devices)),
      m_payloadManager(payloadManager),
      m_services(services),
      m_timers(timers),
      m_announcedProfile(std::move(announcedProfile)) {
    if (!m_announcedProfile) {
        // The default reads the login controller's cells at each call, so a nickname or sharing
        // choice changed between two requests shows in the next one. A caller that passes its own
        // function does not need the login controller here.
        m_announcedProfile = [this] {
            const auto login = m_services.read<LoginController>();
            return announcedProfileText(login->username.value().toStdString(), login->gender.value().toStdString(),
                                        login->discoverable.value(), login->shareGender.value());
        };
    }
}

NearbyConnectionManager::~NearbyConnectionManager() { *m_alive = false; }

QCoro::Task<void> NearbyConnectionManager::close() {
    // The hold timers go first, so none of them fires while the running tasks are being waited
    // for.
    m_requestHolds.clear();
    auto closing = m_tasks.close();
    co_await std::move(closing);
}

NearbyTransportOperations& NearbyConnectionManager::transport() const {
    return *m_services.read<NearbyTransportOperations>();
}

ConnectionService& NearbyConnectionManager::connections() const { return *m_services.read<ConnectionService>(); }

std::optional<std::string> NearbyConnectionManager::ownIdentifier() const { return transport().currentDiscoveryId(); }

bool NearbyConnectionManager::blocked(const std::string& deviceId) const {
    return m_services.contains<BlacklistService>() && m_services.read<BlacklistService>()->isBlacklisted(deviceId);
}

void NearbyConnectionManager::log(LogLevel level, const std::string& text) const {
    if (m_services.contains<LoggingService>()) m_services.read<LoggingService>()->logger().log(level, text);
}

std::optional<NearbyConnectionInfo> NearbyConnectionManager::connectionInfo(const std::string& endpointId) const {
    const auto found = m_connectionInfos.find(endpointId);
    if (found == m_connectionInfos.end()) return std::nullopt;
    return found->second;
}

// Splits an announced name into display name and device identifier. Without an identifier it makes
// a temporary one from the endpoint identifier and marks it, so that onConnectionResult knows an
// entry may have to be moved to the resolved identifier.
NearbyConnectionManager::EndpointIdentity NearbyConnectionManager::identityOf(const std::string& endpointId,
                                                                              const std::string& endpointName) {
    EndpointIdentity identity;
    identity.displayName = DeviceIdManager::extractDisplayName(endpointName);
    auto announced = DeviceIdManager::extractDeviceIdFromName(endpointName);
    // An empty identifier after "@" names nobody either.
    if (announced && !announced->empty()) {
        identity.deviceId = std::move(*announced);
    } else {
        identity.deviceId = DeviceIdManager::generateTemporaryId(endpointId);
        identity.temporary = true;
        log(LogLevel::warning, "Endpoint " + endpointId + " announced no device identifier; using " + identity.deviceId);
    }
    return identity;
}

NearbyEventHandlers NearbyConnectionManager::eventHandlers() {
    // The handlers may outlive the manager, so each holds a weak reference and does nothing once
    // that has expired. The check has to come before any use of this.
    const std::weak_ptr<bool> alive = m_alive;
    NearbyEventHandlers handlers;
    handlers.onEndpointFound = [this, alive](const std::string& endpointId, const std::string& endpointName,
                                             const std::string& serviceId) {
        if (!alive.expired()) onEndpointFound(endpointId, endpointName, serviceId);
    };
    handlers.connections.onConnectionInitiated = [this, alive](const std::string& endpointId,
                                                               const NearbyConnectionInfo& info) {
        if (!alive.expired()) onConnectionInitiated(endpointId, info);
    };
    handlers.connections.onConnectionResult = [this, alive](const std::string& endpointId, NearbyStatus status) {
        if (alive.expired()) return;
        // The result handling awaits the transport, so it runs as an owned task, while the event
        // itself returns at once.
        m_tasks.start([this, endpointId, status]() { return onConnectionResult(endpointId, status); });
    };
    handlers.connections.onDisconnected = [this, alive](const std::string& endpointId) {
        if (!alive.expired()) onDisconnected(endpointId);
    };
    return handlers;
}

void NearbyConnectionManager::onEndpointFound(const std::string& endpointId, const std::string& endpointName,
                                              const std::string& serviceId) {
    // The endpoint is visible again, so a countdown started when it was lost must not go on to
    // remove it.
    if (m_endpointLostTimers) m_endpointLostTimers->erase(endpointId);
    const EndpointIdentity identity = identityOf(endpointId, endpointName);
    const std::optional<ResolvedNearbyPeer> contact = transport().resolveDiscovery(identity.deviceId);
    // A contact recognised by the transport takes precedence, and its name is shown below instead
    // of the announced one. Otherwise the device service maps the announced or temporary
    // identifier.
    const std::string resolved = contact ? contact->id : m_deviceService.resolveDeviceId(identity.deviceId);
    // This device and blocked people stop here, before anything is stored, listed or notified.
    // While the own identifier is unknown, the first comparison is false for every endpoint.
    if (resolved == ownIdentifier() || blocked(resolved)) return;
    const EndpointDisplayName parsed = DeviceIdManager::parseDisplayName(identity.displayName);
    Device device = Device::fromNearby(parsed.age, endpointId, parsed.gender, resolved, false, serviceId,
                                       contact ? contact->name : parsed.username);
    if (m_services.contains<MessageRepository>()) {
        auto repository = m_services.read<MessageRepository>();
        // The task captures copies of the repository pointer and the device, as both locals are
        // gone before the write has to be finished.
        m_tasks.start([repository, device]() { return repository->upsertDeviceInfo(device); });
    }
    if (const Device* listed = m_devices->find(resolved)) {
        // The fresh device starts as not connected, so finding a connected peer again would
        // otherwise show it as disconnected. The flag is read before the replacement, which
        // invalidates the listed pointer. Returning afterwards also keeps a repeated discovery
        // from notifying the user again.
        device.isConnected = listed->isConnected;
        m_devices->replaceFirst(device);
        return;
    }
    m_devices->append(device);
    if (m_services.contains<NearbyUserNotifier>()) m_services.read<NearbyUserNotifier>()->showUserNearbyNotification(device);
}

// Rejects from a synchronous event handler: the Nearby interface is obtained here, where an
// exception can be logged, and the awaited call runs as an owned task.
void NearbyConnectionManager::reject(const std::string& endpointId) {
    try {
        auto& nearby = m_deviceService.nearby();
        m_tasks.start([&nearby, endpointId]() -> QCoro::Task<void> {
            auto rejecting = nearby.rejectConnection(endpointId);
            co_await std::move(rejecting);
        });
    } catch (const std::exception& error) {
        log(LogLevel::warning, "Error rejecting connection from " + endpointId + ": " + error.what());
    }
}

void NearbyConnectionManager::onConnectionInitiated(const std::string& endpointId, const NearbyConnectionInfo& info) {
    // Remembered before any decision, because onConnectionResult receives just the endpoint and a
    // status and takes the name and direction from here.
    m_connectionInfos[endpointId] = info;
    const EndpointIdentity identity = identityOf(endpointId, info.endpointName);
    const std::string resolved = m_deviceService.resolveDeviceId(identity.deviceId);
    if (resolved == ownIdentifier()) {
        log(LogLevel::warning, "Rejecting connection from " + endpointId + " announcing this device's identifier");
        reject(endpointId);
        return;
    }
    // The transport has to agree to a session for this endpoint and device before the connection
    // is accepted; a refusal is passed on to the other side as a rejection.
    if (!transport().prepareNearbySession(endpointId, resolved, info.endpointName)) {
        reject(endpointId);
        return;
    }
    m_tasks.start([this, resolved, endpointId, info]() { return acceptConnection(resolved, endpointId, info); });
}

QCoro::Task<void> NearbyConnectionManager::acceptConnection(std::string deviceId, std::string endpointId,
                                                            NearbyConnectionInfo info) {
    Q_UNUSED(deviceId);
    m_connectionInfos[endpointId] = info;
    try {
        auto& nearby = m_deviceService.nearby();
        auto accepting = nearby.acceptConnection(endpointId, m_payloadManager.handlers());
        co_await std::move(accepting);
    } catch (const std::exception& error) {
        // Undoes the session prepared in onConnectionInitiated, as an endpoint that could not be
        // accepted must not remain with the transport.
        transport().removeNearbyEndpoint(endpointId);
        log(LogLevel::error, std::string("Error accepting connection from another device: ") + error.what());
    }
}

// Completes a connection attempt. Connected starts the session and lists the device under its
// resolved identifier; rejected drops the session and lists it as not connected; another status
// just ends the pending request.
QCoro::Task<void> NearbyConnectionManager::onConnectionResult(std::string endpointId, NearbyStatus status) {
    m_pendingRequests.erase(endpointId);
    const auto remembered = m_connectionInfos.find(endpointId);
    if (remembered == m_connectionInfos.end()) co_return;
    // A copy, because onDisconnected may erase the remembered entry while this coroutine is
    // suspended.
    const NearbyConnectionInfo info = remembered->second;
    if (status == NearbyStatus::connected) {
        const EndpointIdentity identity = identityOf(endpointId, info.endpointName);
        const std::string resolved = m_deviceService.resolveDeviceId(identity.deviceId);
        const std::weak_ptr<bool> alive = m_alive;
        // The flag is true on the side that made the request: an incoming connection passes false,
        // an outgoing one true.
        auto starting = transport().startNearbySession(endpointId, !info.isIncomingConnection);
        co_await std::move(starting);
        if (alive.expired()) co_return;
        // The endpoint may have disconnected, or the peer may have become disallowed, during the
        // await. Listing it regardless would bring back an entry that onDisconnected had already
        // removed.
        if (!transport().hasNearbySession(endpointId) || !transport().nearbyPeerAllowed(resolved)) co_return;
        if (identity.temporary) {
            // The temporary identifier is replaced before the list is touched, so the entry
            // written below and the registry speak of the same device.
            auto replacing =
                DeviceIdManager::updateTemporaryId(identity.deviceId, resolved, m_deviceService, connections());
            co_await std::move(replacing);
            if (alive.expired()) co_return;
        }
        const EndpointDisplayName parsed = DeviceIdManager::parseDisplayName(identity.displayName);
        Device device = Device::fromNearby(parsed.age, endpointId, parsed.gender, resolved,
                                           transport().isSecureReady(resolved), info.endpointName, parsed.username);
        if (const Device* listed = m_devices->find(resolved)) {
            if (endpointId.empty()) device.endpointId = listed->endpointId;
            m_devices->replaceFirst(device);
        } else {
            m_devices->append(device);
        }
        co_return;
    }
    if (status == NearbyStatus::rejected) {
        transport().removeNearbyEndpoint(endpointId);
        const EndpointIdentity identity = identityOf(endpointId, info.endpointName);
        const std::string resolved = m_deviceService.resolveDeviceId(identity.deviceId);
        const EndpointDisplayName parsed = DeviceIdManager::parseDisplayName(identity.displayName);
        // Removing and appending leaves a single entry for the device, at the end of the list,
        // even if it was listed several times or not at all.
        m_devices->removeId(resolved);
        m_devices->append(Device::fromNearby(parsed.age, endpointId, parsed.gender, resolved, false,
                                             info.endpointName, parsed.username));
        log(LogLevel::warning, "Connection to " + endpointId + " was rejected");
    }
}

void NearbyConnectionManager::unregister(const std::string& deviceId) {
    // The task holds the registry pointer itself, so the registry lives until the unregistration
    // has ended.
    auto registry = m_services.read<ConnectionService>();
    m_tasks.start([registry, deviceId]() { return registry->unregisterConnection(deviceId); });
}

void NearbyConnectionManager::onDisconnected(const std::string& endpointId) {
    // The identifier is looked up before the endpoint is removed from the transport, first in the
    // registry and then in the transport's own radio mapping.
    std::optional<std::string> deviceId = connections().getDeviceId(endpointId);
    if (!deviceId) deviceId = transport().getRadioDeviceId(endpointId);
    transport().removeNearbyEndpoint(endpointId);
    m_connectionInfos.erase(endpointId);
    m_pendingRequests.erase(endpointId);
    if (!deviceId) {
        // For an endpoint nobody can name, the temporary identifier is made again from the
        // endpoint. This finds the listed entry only as long as the generation gives the same text
        // for the same endpoint.
        const std::string temporary = DeviceIdManager::generateTemporaryId(endpointId);
        for (const Device& each : m_devices->items()) {
            if (each.id != temporary && each.endpointId != endpointId) continue;
            // The identifier is copied and the loop left right after the removal, because writing
            // the list invalidates both the entry and the iteration.
            const std::string id = each.id;
            unregister(id);
            m_devices->removeId(id);
            break;
        }
    } else {
        // A device may already be registered under a newer endpoint. If "A1" disconnects while the
        // registry says "B2" for the device, the registration stays and only list entries still
        // carrying "A1" go.
        if (connections().getEndpointId(*deviceId) == endpointId) unregister(*deviceId);
        if (DeviceIdManager::isTemporary(*deviceId)) {
            m_devices->removeWhere([&](const Device& each) { return each.endpointId == endpointId; });
        }
    }
    m_devices->removeWhere([&](const Device& each) { return each.endpointId == endpointId; });
}

// Keeps a timer per endpoint that ends its pending mark after the hold, so an endpoint whose
// result never arrives can be requested again. A later hold for the same endpoint takes the place
// of the earlier timer.
void NearbyConnectionManager::holdRequest(const std::string& endpointId) {
    auto timer = m_timers.createSingleShot(kRequestHold);
    QObject::connect(timer.get(), &Timer::fired, this, [this, endpointId] {
        m_pendingRequests.erase(endpointId);
        m_requestHolds.erase(endpointId);
    });
    timer->start();
    m_requestHolds[endpointId] = std::move(timer);
}

QCoro::Task<void> NearbyConnectionManager::requestDevice(std::string endpointId, ResultHandler onResult,
                                                         DisconnectHandler onDisconnect, LoadingOverlay& overlay,
                                                         FailureHandler onFailure) {
    // A second request for a pending endpoint ends silently: neither the overlay nor any of the
    // caller's handlers is used.
    if (m_pendingRequests.contains(endpointId)) co_return;
    m_pendingRequests.insert(endpointId);
    overlay.show();
    const std::weak_ptr<bool> alive = m_alive;
    std::optional<std::string> failure;
    try {
        const std::optional<std::string> own = ownIdentifier();
        // Without an own identifier there is no name to announce to the peer, so the request fails
        // through the same path as a Nearby error.
        if (!own) throw StateError("Own discovery identifier unavailable");
        const std::string localName = nearbyDiscoveryName(m_announcedProfile(), *own);
        auto& nearby = m_deviceService.nearby();
        NearbyConnectionHandlers handlers;
        handlers.onConnectionInitiated = [this, alive](const std::string& endpoint, const NearbyConnectionInfo& info) {
            if (!alive.expired()) onConnectionInitiated(endpoint, info);
        };
        handlers.onConnectionResult = [this, alive, onResult](const std::string& endpoint, NearbyStatus status) {
            if (alive.expired()) return;
            m_tasks.start([this, onResult, endpoint, status]() -> QCoro::Task<void> {
                // The manager's own handling is finished before the caller hears of the result, so
                // onResult finds the list and session already updated. It is called for every
                // status, not just for a connection.
                auto handling = onConnectionResult(endpoint, status);
                co_await std::move(handling);
                if (onResult) onResult(endpoint, status);
            });
        };
        handlers.onDisconnected = [this, alive, onDisconnect](const std::string& endpoint) {
            if (alive.expired()) return;
            onDisconnected(endpoint);
            if (onDisconnect) onDisconnect(endpoint);
        };
        auto requesting = withTimeout(m_timers, kRequestTimeout,
                                      nearby.requestConnection(localName, endpointId, std::move(handlers)),
                                      "Connection request timed out");
        co_await std::move(requesting);
    } catch (const std::exception& error) {
        // The text is kept rather than acted on here, so that the check for a living manager below
        // comes before any member is used, after success and failure alike.
        failure = error.what();
    }
    if (alive.expired()) co_return;
    if (failure) {
        // A failed request frees the endpoint at once. After a successful one the mark stays until
        // the result arrives or the hold runs out.
        m_pendingRequests.erase(endpointId);
        log(LogLevel::warning, "Connection request failed: " + *failure);
    }
    overlay.hide();
    holdRequest(endpointId);
    if (failure && onFailure) onFailure(*failure);
}

// Closes the link and then unregisters the device. A failure on the way is logged and done is not
// called, so done means that both steps succeeded.
QCoro::Task<void> NearbyConnectionManager::disconnectDevice(std::string deviceId, std::function<void()> done) {
    const std::weak_ptr<bool> alive = m_alive;
    try {
        auto registry = m_services.read<ConnectionService>();
        const std::optional<std::string> endpoint = registry->getEndpointId(deviceId);
        if (!endpoint) {
            log(LogLevel::warning, "No endpoint known for device " + deviceId);
            // With no endpoint there is no link to close and no disconnect event to expect from
            // it, so the list entry is removed here.
            m_devices->removeId(deviceId);
            auto unregistering = registry->unregisterConnection(deviceId);
            co_await std::move(unregistering);
            if (done) done();
            co_return;
        }
        auto& nearby = m_deviceService.nearby();
        auto disconnecting = nearby.disconnectFromEndpoint(*endpoint);
        co_await std::move(disconnecting);
        // Unregistering follows the disconnect, so a disconnect that throws leaves the
        // registration in place. The local registry pointer keeps this step independent of the
        // manager's members after the await.
        auto unregistering = registry->unregisterConnection(deviceId);
        co_await std::move(unregistering);
        if (done) done();
    } catch (const std::exception& error) {
        if (!alive.expired()) log(LogLevel::error, std::string("Error disconnecting the device: ") + error.what());
    }
}

}  // namespace ulvox

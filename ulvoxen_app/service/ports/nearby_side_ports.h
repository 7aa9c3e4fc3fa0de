// The Nearby-side services as the devices controller drives them: the
// connection health manager, the device service with its four Nearby
// callbacks, the user identity manager and the Nearby connection manager.
// The controller makes and owns the last three through NearbySideFactory
// and lends them its live device list and its connection timers.
//
// FIXME: stands in until the connection health manager, the user identity
// manager, the Nearby connection manager and the payload manager exist; they
// then serve these roles (the factory reads the payload manager, the Nearby
// service and the transport's Nearby radio arbiter from the registry).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QBindable>
#include <QCoroFwd>
#include <QString>

#include "ulvox_protocol/value.h"
#include "ulvoxen_app/model/device.h"

class QObject;

namespace ulvox {

class DeviceService;
class PermissionService;
class Timer;

// The connection timers the Nearby connection manager keeps, by endpoint.
using ConnectionTimers = std::map<std::string, std::unique_ptr<Timer>>;

// The health checks of connected devices.
class ConnectionHealthControl {
public:
    virtual ~ConnectionHealthControl() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // `callback` runs with the device identifier when a device's health
    // check times out.
    virtual void onDeviceTimeout(std::function<void(const std::string& deviceId)> callback) = 0;
};

// What Nearby reports to the device service, forwarded unchanged.
struct NearbyCallbacks {
    std::function<void(const std::string& endpointId, const ValueMap& connectionInfo)> connectionInitiated;
    std::function<void(const std::string& endpointId, std::int64_t status)> connectionResult;
    std::function<void(const std::string& endpointId)> disconnected;
    std::function<void(const std::string& endpointId, const std::string& endpointName, const std::string& serviceId)>
        endpointFound;
};

class NearbyUserIdentity {
public:
    virtual ~NearbyUserIdentity() = default;
    // The nickname the device announces; empty at first.
    virtual QBindable<QString> nickname() = 0;
    // Stops its timer and its observers.
    virtual void dispose() = 0;
};

class NearbyDeviceLinks {
public:
    virtual ~NearbyDeviceLinks() = default;

    virtual void onConnectionInitiated(const std::string& endpointId, const ValueMap& connectionInfo) = 0;
    virtual void onConnectionResult(const std::string& endpointId, std::int64_t status) = 0;
    virtual void onDisconnected(const std::string& endpointId) = 0;
    virtual void onEndpointFound(const std::string& endpointId, const std::string& endpointName,
                                 const std::string& serviceId) = 0;

    virtual QCoro::Task<void> requestDevice(std::string endpointId, std::function<void()> onSuccess,
                                            std::function<void(const std::string& error)> onFailure,
                                            QObject* context) = 0;
    // Disconnects the device's endpoint, removes it from the live list,
    // unregisters it and runs `refresh`.
    virtual QCoro::Task<void> disconnectDevice(std::string deviceId, std::function<void()> refresh) = 0;
};

class NearbySideFactory {
public:
    virtual ~NearbySideFactory() = default;

    // The device service with the Nearby service when registered; ready
    // once it completes.
    virtual QCoro::Task<std::unique_ptr<DeviceService>> createDeviceService(NearbyCallbacks callbacks) = 0;
    virtual std::unique_ptr<NearbyUserIdentity> makeUserIdentityManager(DeviceService& devices,
                                                                        PermissionService& permissions) = 0;
    // The manager adds and removes entries of `nearbyDevices` and keeps its
    // timers in `timers`; both outlive it.
    virtual std::unique_ptr<NearbyDeviceLinks> makeConnectionManager(DeviceService& devices, ConnectionTimers& timers,
                                                                     QBindable<std::vector<Device>> nearbyDevices) = 0;
};

}  // namespace ulvox

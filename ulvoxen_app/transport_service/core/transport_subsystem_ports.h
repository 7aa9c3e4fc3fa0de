// What the transport service asks of the subsystems around it: the private
// room store, the battery source, field diagnostics, an outside change notice
// of the contact introductions, the platform's discovery service and the
// feature ports. Each port holds only the members the transport service
// calls, and each has an inert answer (absent, empty or refusing) so that a
// service graph without the subsystem still starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/links/ble/ble_mesh_ports.h"

namespace ulvox {

class DatabaseService;
class PrivateRoomService;
struct PrivateRoomHooks;

namespace transport {

// The private room store as the transport holds it from start-up until the
// room service takes it: only the initial presence read.
class TransportPrivateRoomStore {
public:
    virtual ~TransportPrivateRoomStore() = default;
    // Reads the presence of the rooms kept on this device; `current` is asked
    // after every wait.
    virtual QCoro::Task<void> readInitialPresence(std::function<bool()> current) = 0;
};

// Builds the private room store over the history database for a local
// device id, on the protocol clock. Absent: no room store is built.
using PrivateRoomStoreFactory = std::function<std::shared_ptr<TransportPrivateRoomStore>(
    DatabaseService* database, std::string localDeviceId, ProtocolClockFunction now)>;

// Builds the private room service of an account over its room store (the
// one start-up opened, or a new one); none when rooms cannot be kept.
using PrivateRoomServiceFactory = std::function<std::shared_ptr<PrivateRoomService>(
    std::string account, std::shared_ptr<TransportPrivateRoomStore> store, PrivateRoomHooks hooks)>;

// The figures of one field-diagnostics sample.
struct TransportDiagnosticsSample {
    std::optional<int> batteryLevel;
    std::optional<bool> charging;
    std::int64_t meshLinks = 0;
    std::int64_t meshPeers = 0;
    std::int64_t meshQueued = 0;
    // The router's figures apart: low- and high-bandwidth links, routed
    // peers at one hop and further, and the longest current route.
    std::int64_t slowLinks = 0;
    std::int64_t fastLinks = 0;
    std::int64_t neighbours = 0;
    std::int64_t relayedPeers = 0;
    std::optional<std::int64_t> maxRouteHops;
    std::int64_t meshHandshakeStarts = 0;
    std::int64_t meshNoiseSessions = 0;
};

// A battery reading; empty when the source has none.
struct TransportBatteryReading {
    std::optional<int> level;
    std::optional<bool> charging;
};

// The platform's battery source as the transport reads it; the service graph
// binds it to the battery source.
class TransportBatterySource {
public:
    virtual ~TransportBatterySource() = default;
    virtual QCoro::Task<std::optional<TransportBatteryReading>> read() = 0;
};

// The field test's recorder as the transport reports to it: what the
// Bluetooth transport records, the periodic sampler start-up installs, and
// the Noise and first-text stages of a Bluetooth attempt, which the mesh
// session sees.
class TransportFieldDiagnostics : public BleFieldRecorder {
public:
    using Sampler = std::function<QCoro::Task<std::optional<TransportDiagnosticsSample>>()>;
    virtual void setSampler(Sampler sampler) = 0;
    // The Noise handshake over the attempt's link completed; answers whether
    // it was counted.
    virtual bool bluetoothNoise(std::int64_t attempt, bool foreground) = 0;
    // The first text of a Bluetooth field attempt arrived over its session.
    virtual void bluetoothFirstText(std::int64_t attempt, bool foreground) = 0;
};

// A change notice of contact introductions kept outside the transport, which
// start-up subscribes to beside the transport's own introduction service;
// the application gives none.
class TransportIntroductions {
public:
    virtual ~TransportIntroductions() = default;
    // Calls `onChange` after every change of the introductions; the returned
    // callback stops the calls.
    virtual std::function<void()> subscribe(std::function<void()> onChange) = 0;
};

// The platform's discovery service as the transport asks it; the service
// graph binds it to the Android discovery service.
class TransportDiscoveryService {
public:
    virtual ~TransportDiscoveryService() = default;
    virtual bool userInterfaceAttached() const = 0;

    // What the transport's life asks of it; the answers are those of a
    // platform without a native discovery shell.
    // Bluetooth switched on, off, or unknown.
    virtual std::optional<bool> bluetooth() const { return std::nullopt; }
    // Calls `onChange` after every change of its state; the returned
    // callback stops the calls.
    virtual std::function<void()> subscribe(std::function<void()> onChange) {
        (void)onChange;
        return [] {};
    }
    virtual QCoro::Task<void> refresh();
    virtual QCoro::Task<bool> enableBluetooth();
    virtual QCoro::Task<void> setEligibility(bool eligible);
};

}  // namespace transport
}  // namespace ulvox

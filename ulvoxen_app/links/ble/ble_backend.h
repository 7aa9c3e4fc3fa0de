// The Bluetooth backend as the mesh transport and its send queues use it
// (BleBackend), and its one broadcast event stream (BleEventStream). The
// Bitchat side of the same backend is BitchatBleBackend
// (bitchat_ble_backend.h); UniversalBleBackend implements both.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include <QCoroFwd>
#include <QObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/links/ble/ble_types.h"

namespace ulvox {

class BitchatBleBackend;

inline constexpr const char* kBleBackendDisposed = "BLE backend disposed";

// Whether the owner of a connection still wants it. An exception counts as no.
using BleOwnerPredicate = std::function<bool()>;

// Everything the backend observes, as BleEvent records; failures of its
// background clean-ups as stream errors. Nothing is emitted once the backend
// is disposed.
class BleEventStream : public QObject {
    Q_OBJECT
public:
    explicit BleEventStream(QObject* parent = nullptr);
    ~BleEventStream() override;

    bool isClosed() const { return m_closed; }
    void close() { m_closed = true; }
    // Emit unless closed.
    void publish(const BleEvent& event);
    void publishError(const std::exception_ptr& error);

Q_SIGNALS:
    void received(const ulvox::BleEvent& event);
    void failed(const std::exception_ptr& error);

private:
    bool m_closed = false;
};

class BleBackend {
public:
    virtual ~BleBackend();

    virtual BleEventStream& events() = 0;
    // The first call sets the platform library up.
    virtual BleCapabilities capabilities() = 0;
    virtual BleAvailability availability() = 0;
    // Reads scanPower() and bitchatDiscovery().
    virtual QCoro::Task<void> startScan() = 0;
    virtual QCoro::Task<void> stopScan() = 0;
    // The own service registered and advertised.
    virtual QCoro::Task<void> startPeripheral() = 0;
    virtual QCoro::Task<void> stopPeripheral() = 0;
    // An own-protocol central connection, ready (a ready event was emitted).
    virtual QCoro::Task<void> connect(std::string device) = 0;
    // The central connection gone; nothing for the peripheral role.
    virtual QCoro::Task<void> disconnect(std::string device, BleRole role) = 0;
    // Completes when the bytes were handed to the radio.
    virtual QCoro::Task<void> send(std::string device, BleRole role, Bytes bytes) = 0;
    // The most bytes one send may carry, 20..512.
    virtual QCoro::Task<int> maximumPacketLength(std::string device, BleRole role) = 0;
    virtual bool hasPeripheralSubscription(const std::string& device) = 0;
    // Memoised: every call gets the same result.
    virtual SharedResult<void> dispose() = 0;

    virtual BleScanPower scanPower() const = 0;
    virtual void setScanPower(BleScanPower power) = 0;
    // Whether scans also look for the Bitchat service.
    virtual bool bitchatDiscovery() const = 0;
    virtual void setBitchatDiscovery(bool on) = 0;

    // The form of a device's identifier that every event but a scan result
    // carries (a scan reports it as the platform does): what links, peer ids
    // and back-offs are kept under.
    virtual std::string canonicalDevice(const std::string& device) const { return device; }

    // The backend's Bitchat side, or none when it does not speak Bitchat.
    virtual BitchatBleBackend* bitchat() { return nullptr; }
    bool speaksBitchat() { return bitchat() != nullptr; }
};

}  // namespace ulvox

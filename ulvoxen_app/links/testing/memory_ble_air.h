// MemoryBleAir and MemoryBleRadio: Bluetooth Low Energy devices simulated in
// one process, for tests and benchmarks only (the application never links
// them). One air holds any number of radios, each a device with an address
// (its canonical identifier, upper case); a BleRadio of its own drives each.
//
// Per pair of devices the air keeps: whether they are in range and the
// RSSI each sees of the other; how a connect goes (it succeeds, fails,
// answers after a stall, or never answers and fails at the platform's
// 60-second time-out); the ATT MTU of their connections (23, 185, 517, or
// none answered); and whether writes between them hang. A link can be cut.
// A device that disconnects another ends its own connection to it as a
// central, or else the other's connection to it as a peripheral, as a real
// stack does; both ends are told.
// Per device: its advertised services (set by its own peripheral or by
// hand), power and permission states, advertising refusals and failures,
// whether its scans filter by service, and disconnects that never answer.
//
// Writes, notifications and subscriptions keep the real size limits (a
// write or notification above the MTU less 3 is refused). Everything a
// device observes is delivered through the event loop, never inside the
// call that caused it; deliveries queued together go out in one pass. The
// air can keep a trace of every packet, by service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QObject>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/links/ble/ble_radio.h"

namespace ulvox {

class MemoryBleRadio;
class Timer;
class TimerFactory;

// The platform error codes of the memory radio.
namespace memory_ble_error {
inline constexpr const char* kRadioUnavailable = "radio-unavailable";
inline constexpr const char* kConnectionFailed = "connection-failed";
inline constexpr const char* kConnectionTimeout = "connection-timeout";
inline constexpr const char* kNotConnected = "not-connected";
inline constexpr const char* kValueTooLong = "value-too-long";
inline constexpr const char* kAdvertisingFailed = "advertising-failed";
inline constexpr const char* kLinkLost = "link-lost";
inline constexpr const char* kNoSuchAttribute = "no-such-attribute";
}  // namespace memory_ble_error

enum class MemoryConnect { succeed, fail, stall, never };

struct MemoryBleRadioOptions {
    BleRadioCapabilities capabilities{true, true};
    BleRadioState state = BleRadioState::poweredOn;
    // Scans report only results advertising a service asked for, as a
    // platform that filters scans by service does.
    bool filtersScans = true;
};

class MemoryBleAir : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kPlatformConnectTimeout{60};

    struct Packet {
        std::string from;
        std::string to;
        std::string service;
        std::string characteristic;
        Bytes value;
        // A notification from a peripheral; else a write from a central.
        bool notification = false;
    };

    explicit MemoryBleAir(TimerFactory& timers);
    ~MemoryBleAir() override;

    // A new device; the address is upper-cased into its canonical form.
    std::unique_ptr<MemoryBleRadio> createRadio(std::string address, MemoryBleRadioOptions options = {});

    // Pair settings; the pair is unordered.
    void setInRange(const std::string& a, const std::string& b, bool inRange);
    // The RSSI `observer` sees of `observed`.
    void setRssi(const std::string& observer, const std::string& observed, int rssi);
    // How `central`'s connects to `peripheral` go.
    void setConnect(const std::string& central, const std::string& peripheral, MemoryConnect behaviour,
                    std::chrono::milliseconds stall = std::chrono::seconds(5));
    void setMtu(const std::string& a, const std::string& b, std::optional<int> mtu);
    void setHangWrites(const std::string& a, const std::string& b, bool hang);
    // The writes of the pair hung so far finish as if written; their bytes
    // never arrive.
    void releaseHungWrites(const std::string& a, const std::string& b);
    // Both ends of every connection between the two see it go.
    void cut(const std::string& a, const std::string& b);
    // Only these services are heard between the two, as two phones in range
    // for one app's service only: scans report, discovery finds, and
    // subscriptions, writes and notifications reach only what they carry.
    // None given: every service (the default). Applies from then on.
    void setCarriedServices(const std::string& a, const std::string& b,
                            std::optional<std::vector<std::string>> services);

    // Every scanning radio hears every advertiser in range again each
    // interval, as a phone's advertisement is heard at each of its
    // advertising intervals; none (the default): only when a scan starts
    // or an advertisement changes.
    void setAdvertisingInterval(std::optional<std::chrono::milliseconds> interval);

    void setTracing(bool on) { m_tracing = on; }
    const std::vector<Packet>& trace() const { return m_trace; }
    std::vector<Packet> traceOf(const std::string& service) const;
    void clearTrace() { m_trace.clear(); }

    TimerFactory& timers() { return m_timers; }

private:
    friend class MemoryBleRadio;

    struct PairSettings {
        bool inRange = true;
        std::map<std::string, int> rssi;
        MemoryConnect connect = MemoryConnect::succeed;
        std::chrono::milliseconds stall = std::chrono::seconds(5);
        std::optional<int> mtu = 185;
        bool hangWrites = false;
        // Lower-case service UUIDs; none: every service.
        std::optional<std::set<std::string>> carried;
    };
    struct Connection {
        std::set<std::string> subscriptions;
    };
    using PairKey = std::pair<std::string, std::string>;

    static PairKey pairKey(const std::string& a, const std::string& b);
    PairSettings& settings(const std::string& a, const std::string& b);
    const PairSettings* findSettings(const std::string& a, const std::string& b) const;
    MemoryBleRadio* radio(const std::string& address) const;
    bool inRange(const std::string& a, const std::string& b) const;
    int payloadLimit(const std::string& a, const std::string& b) const;
    bool carries(const std::string& a, const std::string& b, const std::string& service) const;

    // Queues a delivery for the next pass of the event loop.
    void post(std::function<void()> delivery);
    void drain();
    void record(Packet packet);
    // A hung operation between two devices: settled when their link is cut.
    SharedResult<void> hang(const std::string& a, const std::string& b);

    // Connection bookkeeping, keyed (central, peripheral).
    void establish(const std::string& central, const std::string& peripheral);
    void drop(const std::string& central, const std::string& peripheral);
    bool connected(const std::string& central, const std::string& peripheral) const;
    // What `device` disconnecting `other` ends (see the top).
    void disconnectFrom(const std::string& device, const std::string& other);
    // A device went silent (off, denied or destroyed): its links go.
    void silence(const std::string& address);
    void announceAdvertising(const std::string& advertiser);
    void reportScanResults(const std::string& scanner);

    TimerFactory& m_timers;
    std::map<std::string, MemoryBleRadio*> m_radios;
    std::map<PairKey, PairSettings> m_settings;
    std::map<PairKey, Connection> m_connections;
    std::multimap<PairKey, SharedResult<void>> m_hung;
    std::deque<std::function<void()>> m_deliveries;
    bool m_posted = false;
    bool m_tracing = false;
    std::vector<Packet> m_trace;
    std::unique_ptr<Timer> m_advertisingTimer;
};

class MemoryBleRadio final : public BleRadio {
    Q_OBJECT
public:
    ~MemoryBleRadio() override;

    const std::string& address() const { return m_address; }

    // Test controls.
    // Reports the state change; anything but powered on cuts its links and
    // stops its scan and advertising.
    void setState(BleRadioState state);
    void setCapabilities(BleRadioCapabilities capabilities) { m_options.capabilities = capabilities; }
    void setPeripheralReady(bool ready) { m_peripheralReady = ready; }
    // Advertised without a GATT server of its own (a headset, a phone of
    // another app): what scans see of this device.
    void setAdvertisedServices(std::vector<std::string> services);
    // A GATT service served without the backend (a foreign peripheral).
    void serveService(BleServiceInfo service);
    void setRefuseAdvertising(bool refuse) { m_refuseAdvertising = refuse; }
    // Advertising stops with an error, as the platform reports it.
    void failAdvertising();
    // Disconnects (queued and direct) get no answer until released.
    void setHangDisconnects(bool hang) { m_hangDisconnects = hang; }
    // Answers the disconnects held so far: their links go.
    void releaseDisconnects();
    // Peripheral commands (adding and removing services, advertising) wait
    // until released.
    void holdPeripheralCommands() { m_holdPeripheralCommands = true; }
    void releasePeripheralCommands();
    // As a central, writes with a response and an offset to a peripheral's
    // characteristic; the peripheral's answer (an ATT code).
    QCoro::Task<int> writeWithResponse(std::string device, std::string characteristic, Bytes value, int offset = 0);
    // As a central, subscribes to or leaves a characteristic of a
    // connected peripheral without discovering it (a foreign central).
    QCoro::Task<void> setSubscribed(std::string device, std::string characteristic, bool subscribed);
    std::size_t scanStarts() const { return m_scanStarts; }
    bool isScanning() const { return m_scanning; }
    bool isAdvertising() const { return m_advertising; }
    const std::vector<std::string>& scanFilter() const { return m_scanFilter; }
    std::size_t disconnectRequests() const { return m_disconnectRequests; }
    std::size_t connectRequests() const { return m_connectRequests; }

    // BleRadio
    BleRadioCapabilities capabilities() const override { return m_options.capabilities; }
    BleRadioState state() const override { return m_options.state; }
    std::string canonicalDevice(std::string_view device) const override;
    QCoro::Task<void> startScan(BleScanSettings settings) override;
    QCoro::Task<void> stopScan() override;
    QCoro::Task<void> connect(std::string device) override;
    QCoro::Task<void> disconnect(std::string device) override;
    bool isConnected(const std::string& device) const override;
    QCoro::Task<void> disconnectNow(std::string device) override;
    QCoro::Task<std::vector<BleServiceInfo>> discoverServices(std::string device) override;
    QCoro::Task<std::optional<int>> requestMtu(std::string device, int mtu) override;
    QCoro::Task<void> subscribe(std::string device, std::string service, std::string characteristic) override;
    QCoro::Task<void> writeWithoutResponse(std::string device, std::string service, std::string characteristic,
                                           Bytes value) override;
    bool peripheralReady() const override;
    std::vector<std::string> registeredServices() const override;
    QCoro::Task<void> addService(BleServiceInfo service) override;
    QCoro::Task<void> removeService(std::string service) override;
    QCoro::Task<void> startAdvertising(std::vector<std::string> services) override;
    QCoro::Task<void> stopAdvertising() override;
    std::vector<std::string> subscribedCentrals(const std::string& characteristic) const override;
    std::optional<int> maximumNotifyLength(const std::string& device) const override;
    QCoro::Task<void> notify(std::string characteristic, Bytes value, std::optional<std::string> device) override;
    void setWriteRequestHandler(BleWriteRequestHandler handler) override { m_writeHandler = std::move(handler); }

private:
    friend class MemoryBleAir;
    MemoryBleRadio(MemoryBleAir& air, std::string address, MemoryBleRadioOptions options);

    void requireOn() const;
    void requireConnected(const std::string& device) const;
    const BleCharacteristicInfo* characteristic(const std::string& uuid) const;
    // The lower-case UUID of the served service holding the characteristic;
    // empty when none does.
    std::string serviceOf(const std::string& characteristic) const;
    std::vector<std::string> advertisedServices() const;
    // The peripheral side of a write from `central`.
    int answerWrite(const std::string& central, const std::string& characteristic, int offset, const Bytes& value);
    QCoro::Task<void> dropConnection(std::string device);
    QCoro::Task<void> peripheralCommandGate();
    void settlePendingConnects(const std::string& device, std::exception_ptr error);

    MemoryBleAir& m_air;
    std::string m_address;
    MemoryBleRadioOptions m_options;
    bool m_peripheralReady = true;
    bool m_scanning = false;
    std::vector<std::string> m_scanFilter;
    std::size_t m_scanStarts = 0;
    bool m_advertising = false;
    std::vector<std::string> m_advertised;
    std::optional<std::vector<std::string>> m_advertisedByHand;
    std::vector<BleServiceInfo> m_services;
    bool m_refuseAdvertising = false;
    bool m_hangDisconnects = false;
    std::size_t m_disconnectRequests = 0;
    std::size_t m_connectRequests = 0;
    bool m_holdPeripheralCommands = false;
    std::vector<SharedResult<void>> m_heldCommands;
    std::vector<std::pair<std::string, SharedResult<void>>> m_heldDisconnects;
    BleWriteRequestHandler m_writeHandler;
    // Connects in flight, by the device connected to.
    std::multimap<std::string, SharedResult<void>> m_connecting;
    std::map<std::uint64_t, std::unique_ptr<Timer>> m_timers;
    std::uint64_t m_nextTimer = 1;
};

}  // namespace ulvox

// LoopbackBleRadio: a Bluetooth Low Energy radio whose air is a local
// socket. Machines without Bluetooth (the desktop sessions the real-window
// walks run in) still let two instances meet over Bitchat: each instance's
// radio joins one air (a Unix socket served by a relay, see
// test_support/real_window/ble_air.py) and the relay carries advertisements
// and the peers' GATT traffic between them. Nothing of it reaches a network,
// and a normal run never builds one: only a named socket selects it.
//
// The relay knows only devices and frames; every radio keeps the GATT state
// of its own side, as a platform stack does: the services it serves, the
// centrals connected to it and their subscriptions, and the peripherals it
// reached as a central. A peer's request (connect, discovery, MTU,
// subscription) is answered by the peer's radio, so every await settles on
// that answer, on the relay's refusal, on the peer leaving the air, or on
// the air going away.
//
// Frames are JSON lines: {"op":"hello","address":A} once, then
// {"op":"advert","services":[...]} for what this device advertises and
// {"op":"to","to":B,"m":{...}} for a message to one peer. The relay sends
// {"op":"advert","from":X,...}, {"op":"from","from":X,"m":{...}},
// {"op":"gone","from":X} and {"op":"refused","to":B,"why":W,"id":N}.
// Values travel in base64.
//
// Whatever the air or a peer can make this radio hold is bounded: the line
// length, the devices heard, the centrals connected, the services a
// discovery returns and the length of every value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QJsonObject>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/links/ble/ble_radio.h"

class QLocalSocket;

namespace ulvox {

// The platform error codes of the loopback radio.
namespace loopback_ble_error {
inline constexpr const char* kRadioUnavailable = "radio-unavailable";
inline constexpr const char* kConnectionFailed = "connection-failed";
inline constexpr const char* kNotConnected = "not-connected";
inline constexpr const char* kValueTooLong = "value-too-long";
inline constexpr const char* kNoSuchAttribute = "no-such-attribute";
inline constexpr const char* kRefused = "air-refused";
}  // namespace loopback_ble_error

struct LoopbackBleLimits {
    // The longest line the air may send; a longer one ends the link to it.
    std::size_t lineBytes = 16 * 1024;
    // Devices whose advertisements are kept.
    std::size_t heardDevices = 64;
    // Centrals connected to this device at once.
    std::size_t centrals = 16;
    // Services and characteristics a discovery keeps of a peer.
    std::size_t discoveredServices = 8;
    std::size_t discoveredCharacteristics = 8;
    // Requests of this device awaiting a peer's answer.
    std::size_t pendingRequests = 256;
};

class LoopbackBleRadio final : public BleRadio {
    Q_OBJECT
public:
    // The ATT MTU a connection has before the central asks for more, and the
    // most it can get.
    static constexpr int kDefaultMtu = 23;
    static constexpr int kLargestMtu = 517;

    // Joins the air at `socketPath` as `address` (made canonical). The radio
    // is powered on once the air has taken it, off when the air cannot be
    // reached or goes away.
    LoopbackBleRadio(std::string socketPath, std::string address, LoopbackBleLimits limits = {},
                     QObject* parent = nullptr);
    ~LoopbackBleRadio() override;

    // A locally administered address of six random bytes.
    static std::string randomAddress();

    const std::string& address() const { return m_address; }
    // Services advertised beside the backend's own, as a platform's native
    // side advertises what it serves (the Bitchat service).
    void setNativeAdvertising(std::vector<std::string> services);

    // BleRadio
    BleRadioCapabilities capabilities() const override { return {true, true}; }
    BleRadioState state() const override { return m_state; }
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
    bool peripheralReady() const override { return m_state == BleRadioState::poweredOn; }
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
    // A peripheral this device reached as a central.
    struct Peripheral {
        int mtu = kDefaultMtu;
        std::vector<BleServiceInfo> services;
    };
    // A central connected to this device.
    struct Central {
        int mtu = kDefaultMtu;
        std::set<std::string> subscriptions;
    };
    struct Pending {
        std::string peer;
        std::string kind;
        SharedResult<QJsonObject> answer;
    };

    void requireOn() const;
    std::string requireConnected(std::string_view device) const;
    void sendFrame(const QJsonObject& frame);
    void sendTo(const std::string& peer, QJsonObject message);
    // Sends a request to a peer and awaits its answer (which carries no
    // "error").
    QCoro::Task<QJsonObject> ask(std::string peer, QJsonObject message);
    void readAir();
    void consumeInput();
    void handleFrame(const QJsonObject& frame);
    void handleMessage(const std::string& from, const QJsonObject& message);
    void answer(const std::string& to, const QJsonValue& id, QJsonObject body);
    void settle(std::uint64_t id, const QJsonObject& body);
    void failPendingTo(const std::string& peer, const char* code, const char* text);
    void hear(const std::string& from, std::vector<std::string> services);
    void reportScanResult(const std::string& device);
    // Ends this device's links with `peer`: as its central, as its
    // peripheral, or both; each end is told through the event loop.
    void dropPeripheral(const std::string& peer);
    void dropCentral(const std::string& peer);
    void airLost();
    void publishAdvertisement();
    void later(std::function<void()> event);
    const BleCharacteristicInfo* ownCharacteristic(const std::string& uuid) const;

    std::string m_socketPath;
    std::string m_address;
    LoopbackBleLimits m_limits;
    QLocalSocket* m_socket = nullptr;
    QByteArray m_input;
    BleRadioState m_state = BleRadioState::poweredOff;
    bool m_scanning = false;
    std::vector<std::string> m_scanFilter;
    bool m_advertising = false;
    std::vector<std::string> m_advertised;
    std::vector<std::string> m_nativeAdvertised;
    std::vector<std::string> m_published;
    std::vector<BleServiceInfo> m_services;
    BleWriteRequestHandler m_writeHandler;
    std::map<std::string, std::vector<std::string>> m_heard;
    std::map<std::string, Peripheral> m_peripherals;
    std::map<std::string, Central> m_centrals;
    std::map<std::uint64_t, Pending> m_pending;
    std::uint64_t m_nextRequest = 1;
};

}  // namespace ulvox

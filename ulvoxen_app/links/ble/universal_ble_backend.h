// UniversalBleBackend: the one object through which the application touches
// Bluetooth Low Energy, in both roles and both protocols (the own mesh over
// the own GATT service, Bitchat over the Bitchat service), reaching the
// platform only through a BleRadio. It is a coordinator over companions
// that each own one concern:
//   BleScanner             scans and discovered events
//   BleCentralConnections  central connections, disconnects, central writes
//   BleOwnPeripheral       the own GATT service, its subscribers and writes
//   BitchatPeripheralHost  foreign Bitchat centrals, when a native Bitchat
//                          service exists (never on Linux)
// The coordinator sets the radio up, watches its availability (every report
// other than powered on advances the radio generation, retires the Bitchat
// host, drops the own peripheral and disconnects every central connection),
// routes the peripheral callbacks and disposes everything once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/links/ble/bitchat_ble_backend.h"
#include "ulvoxen_app/links/ble/ble_backend.h"

namespace ulvox {

class BitchatAdvertisingChannel;
class BitchatPeripheralHost;
class BleBackendCore;
class BleCentralConnections;
class BleOwnPeripheral;
class BleRadio;
class BleScanner;
class TimerFactory;
enum class BleRadioState;
struct BleWriteRequest;

inline constexpr const char* kOriginalForeignReservations = "Original foreign reservations still own this backend";
inline constexpr const char* kOriginalClientOtherDomain = "The original client belongs to another BLE domain";
inline constexpr const char* kForeignPeripheralUnavailable = "Foreign peripheral unavailable";
inline constexpr const char* kOriginalForeignClientUnavailable = "Original foreign client unavailable";

class UniversalBleBackend final : public BleBackend, public BitchatBleBackend {
public:
    // `bitchatChannel`: the native Bitchat advertising channel, where the
    // platform has one (it must outlive the backend); without one the
    // Bitchat peripheral never starts. No radio call happens before
    // capabilities().
    UniversalBleBackend(std::unique_ptr<BleRadio> radio, TimerFactory& timers, ProtocolClockFunction now,
                        BitchatAdvertisingChannel* bitchatChannel = nullptr);
    ~UniversalBleBackend() override;
    UniversalBleBackend(const UniversalBleBackend&) = delete;
    UniversalBleBackend& operator=(const UniversalBleBackend&) = delete;

    // The backend over the platform's radio: Qt Bluetooth (BlueZ) on Linux,
    // without a native Bitchat channel. Defined by the Qt radio's library
    // (transport/ble/qt), which the application links.
    static std::unique_ptr<UniversalBleBackend> forPlatform(TimerFactory& timers, ProtocolClockFunction now);

    BleRadio& radio();

    // BleBackend
    BleEventStream& events() override;
    BleCapabilities capabilities() override;
    BleAvailability availability() override;
    QCoro::Task<void> startScan() override;
    QCoro::Task<void> stopScan() override;
    QCoro::Task<void> startPeripheral() override;
    QCoro::Task<void> stopPeripheral() override;
    QCoro::Task<void> connect(std::string device) override;
    QCoro::Task<void> disconnect(std::string device, BleRole role) override;
    QCoro::Task<void> send(std::string device, BleRole role, Bytes bytes) override;
    QCoro::Task<int> maximumPacketLength(std::string device, BleRole role) override;
    bool hasPeripheralSubscription(const std::string& device) override;
    SharedResult<void> dispose() override;
    BleScanPower scanPower() const override;
    void setScanPower(BleScanPower power) override;
    bool bitchatDiscovery() const override;
    void setBitchatDiscovery(bool on) override;
    std::string canonicalDevice(const std::string& device) const override { return canonical(device); }
    BitchatBleBackend* bitchat() override { return this; }

    // BitchatBleBackend
    QCoro::Task<bool> startBitchatPeripheral(BleOwnerPredicate current) override;
    QCoro::Task<void> stopBitchatPeripheral(bool retry) override;
    QCoro::Task<void> connectBitchat(std::string device, BleOwnerPredicate current) override;
    QCoro::Task<void> acceptBitchat(std::string device, BleOwnerPredicate current) override;
    QCoro::Task<void> disconnectBitchat(std::string device, BleRole role) override;
    QCoro::Task<void> sendBitchat(std::string device, BleRole role, Bytes bytes) override;
    QCoro::Task<int> maximumBitchatPacketLength(std::string device, BleRole role) override;

    bool isDisposed() const;
    bool hasBitchatHost() const { return m_host != nullptr; }
    // The Bitchat peripheral host, while one exists.
    std::shared_ptr<BitchatPeripheralHost> bitchatHost() const { return m_host; }
    // Advances whenever the radio reports a state other than powered on.
    std::uint64_t radioGeneration() const;

private:
    std::string canonical(const std::string& device) const;
    void setUp(bool peripheral);
    void onRadioState(BleRadioState state);
    int onWriteRequest(const BleWriteRequest& request);
    void onSubscriptionChanged(const std::string& device, const std::string& characteristic, bool subscribed);
    void onPeripheralConnectionChanged(const std::string& device, bool connected);
    QCoro::Task<void> disposeSteps();

    std::unique_ptr<BleRadio> m_radio;
    std::unique_ptr<BleBackendCore> m_core;
    std::unique_ptr<BleScanner> m_scanner;
    std::unique_ptr<BleCentralConnections> m_centrals;
    std::unique_ptr<BleOwnPeripheral> m_ownPeripheral;
    BitchatAdvertisingChannel* m_bitchatChannel;
    std::shared_ptr<BitchatPeripheralHost> m_host;
    bool m_initialized = false;
    bool m_peripheralCallbacks = false;
    std::optional<SharedResult<void>> m_disposal;
};

}  // namespace ulvox

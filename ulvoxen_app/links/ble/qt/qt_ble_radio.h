// QtBleRadio: the radio port over Qt Bluetooth (BlueZ on Linux), the
// platform radio of the desktop build. Qt 6.4's gaps are declared, never
// faked:
// - No peripheral role. Qt's peripheral on BlueZ needs raw HCI access, which
//   an ordinary user lacks, serves one central at a time, and can neither
//   answer a write with an ATT error nor address a notification to one
//   central. The radio reports no peripheral capability and never a ready
//   peripheral, so the backend refuses the peripheral start and the
//   transport runs central-only.
// - No notification addressed to one central (targetedNotify false).
// - No service filter in device discovery: the radio filters scan results
//   itself (QtBleScanFilter), also when a device's advertisement changes.
// - The ATT MTU is negotiated by BlueZ; requestMtu reads it after connecting.
// Without an adapter (or a system bus) the radio reports itself unsupported
// and refuses scans and connects with a PlatformError.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ulvoxen_app/links/ble/ble_radio.h"

namespace ulvox {

class TimerFactory;

namespace qt_ble_error {
inline constexpr const char* kRadioUnavailable = "radio-unavailable";
inline constexpr const char* kScanFailed = "scan-failed";
inline constexpr const char* kConnectionFailed = "connection-failed";
inline constexpr const char* kNotConnected = "not-connected";
inline constexpr const char* kNoSuchAttribute = "no-such-attribute";
inline constexpr const char* kPeripheralUnsupported = "peripheral-unsupported";
}  // namespace qt_ble_error

class QtBleRadio final : public BleRadio {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kConnectTimeout{60};

    // The timer factory must outlive the radio.
    explicit QtBleRadio(TimerFactory& timers, QObject* parent = nullptr);
    ~QtBleRadio() override;

    BleRadioCapabilities capabilities() const override;
    BleRadioState state() const override;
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
    void setWriteRequestHandler(BleWriteRequestHandler handler) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace ulvox

// A radio with a ready peripheral role that does nothing: every command
// completes at once, no central is subscribed, and no packet length is known.
// For fuzz targets that drive the backend's peripheral companions directly,
// with the radio's events played by the target itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/links/ble/ble_radio.h"

namespace ulvox::fuzz {

class StubBleRadio final : public BleRadio {
public:
    BleRadioCapabilities capabilities() const override { return BleRadioCapabilities{true, true}; }
    BleRadioState state() const override { return BleRadioState::poweredOn; }
    std::string canonicalDevice(std::string_view device) const override { return std::string(device); }

    QCoro::Task<void> startScan(BleScanSettings) override { co_return; }
    QCoro::Task<void> stopScan() override { co_return; }
    QCoro::Task<void> connect(std::string) override { co_return; }
    QCoro::Task<void> disconnect(std::string) override { co_return; }
    bool isConnected(const std::string&) const override { return false; }
    QCoro::Task<void> disconnectNow(std::string) override { co_return; }
    QCoro::Task<std::vector<BleServiceInfo>> discoverServices(std::string) override { co_return {}; }
    QCoro::Task<std::optional<int>> requestMtu(std::string, int) override { co_return std::nullopt; }
    QCoro::Task<void> subscribe(std::string, std::string, std::string) override { co_return; }
    QCoro::Task<void> writeWithoutResponse(std::string, std::string, std::string, Bytes) override { co_return; }

    bool peripheralReady() const override { return true; }
    std::vector<std::string> registeredServices() const override { return {}; }
    QCoro::Task<void> addService(BleServiceInfo) override { co_return; }
    QCoro::Task<void> removeService(std::string) override { co_return; }
    QCoro::Task<void> startAdvertising(std::vector<std::string>) override { co_return; }
    QCoro::Task<void> stopAdvertising() override { co_return; }
    std::vector<std::string> subscribedCentrals(const std::string&) const override { return {}; }
    std::optional<int> maximumNotifyLength(const std::string&) const override { return std::nullopt; }
    QCoro::Task<void> notify(std::string, Bytes, std::optional<std::string>) override { co_return; }
    void setWriteRequestHandler(BleWriteRequestHandler) override {}
};

}  // namespace ulvox::fuzz

// The backend's own peripheral: the own GATT service registered and
// advertised, the centrals subscribed to the own characteristic (each under
// a fresh token per subscription, so an old subscription is told from a new
// one), the writes they make and the notifications sent to them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class BleBackendCore;
struct BleWriteRequest;

inline constexpr const char* kBlePeripheralUnavailable = "BLE peripheral unavailable";
inline constexpr const char* kRadioChangedDuringPeripheralStartup = "Radio changed during peripheral startup";

class BleOwnPeripheral {
public:
    explicit BleOwnPeripheral(BleBackendCore& core);
    BleOwnPeripheral(const BleOwnPeripheral&) = delete;
    BleOwnPeripheral& operator=(const BleOwnPeripheral&) = delete;

    // Registers the own service when missing and advertises it; StateError
    // "BLE peripheral unavailable" when the radio's peripheral is not
    // ready, "Radio changed during peripheral startup" when the radio's
    // generation changes or the backend is disposed meanwhile.
    QCoro::Task<void> start();
    // Stops advertising and removes the own service, when active.
    QCoro::Task<void> stop();
    bool isActive() const { return m_active; }
    // Availability lost or advertising failed: a later start registers and
    // advertises again.
    void markInactive() { m_active = false; }
    void forgetSubscribers() { m_subscribers.clear(); }

    void setTargetedNotify(bool targeted) { m_targetedNotify = targeted; }
    bool targetedNotify() const { return m_targetedNotify; }

    bool hasSubscriber(const std::string& device) const { return m_subscribers.contains(device); }
    // A write to the own characteristic: success, or ATT error 13.
    int acceptWrite(const BleWriteRequest& request);
    void subscriptionChanged(const std::string& device, bool subscribed);
    // The central went: its subscription too, subscribed or not.
    void centralDisconnected(const std::string& device);

    QCoro::Task<void> send(std::string device, Bytes bytes);
    int packetLength(const std::string& device) const;

private:
    void requireSameRadio(std::uint64_t generation) const;

    BleBackendCore& m_core;
    bool m_active = false;
    bool m_targetedNotify = false;
    std::map<std::string, std::shared_ptr<const int>> m_subscribers;
};

}  // namespace ulvox

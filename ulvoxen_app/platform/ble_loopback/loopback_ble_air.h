// The Bluetooth backend of an instance on the loopback air: a
// UniversalBleBackend over a LoopbackBleRadio, with a Bitchat advertising
// channel of its own standing in for the native side a phone has. The
// channel serves the Bitchat GATT service on the radio when the backend
// opens it and advertises it while the backend's advertising runs, so two
// desktop instances meet over Bitchat as two phones do.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QPointer>

#include "ulvox_protocol/value.h"
#include "ulvoxen_app/links/ble/bitchat_advertising_channel.h"
#include "ulvoxen_app/links/ble/universal_ble_backend.h"
#include "ulvoxen_app/platform/ble_loopback/loopback_ble_radio.h"

namespace ulvox {

class TimerFactory;

// The native side's method contract over one loopback radio.
class LoopbackBitchatChannel final : public BitchatAdvertisingChannel {
public:
    explicit LoopbackBitchatChannel(LoopbackBleRadio& radio) : m_radio(&radio) {}

    QCoro::Task<Value> invokeMethod(std::string method, ValueMap arguments) override;

private:
    // The radio goes with the backend; a call after that does nothing.
    QPointer<LoopbackBleRadio> m_radio;
};

// One process's join of the air at a socket: every backend it makes is a
// new device (a new random address) on that air.
class LoopbackBleAirJoin {
public:
    explicit LoopbackBleAirJoin(std::string socketPath) : m_socketPath(std::move(socketPath)) {}

    std::unique_ptr<UniversalBleBackend> backend(TimerFactory& timers, ProtocolClockFunction now);

private:
    std::string m_socketPath;
    // A backend needs its channel for its whole life; the channels of gone
    // backends are small and stay until the process ends.
    std::vector<std::unique_ptr<LoopbackBitchatChannel>> m_channels;
};

}  // namespace ulvox

// The Bluetooth backend as the Bitchat links and the Bitchat runtime use it:
// Bitchat connections in both roles on the radio the own mesh also uses,
// each reserved under its owner's predicate, and the Bitchat peripheral.
#pragma once

#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/links/ble/ble_backend.h"

namespace ulvox {

class BitchatBleBackend {
public:
    virtual ~BitchatBleBackend();

    // The same stream as the own side's.
    virtual BleEventStream& events() = 0;
    // Whether a Bitchat peripheral was started.
    virtual QCoro::Task<bool> startBitchatPeripheral(BleOwnerPredicate current) = 0;
    virtual QCoro::Task<void> stopBitchatPeripheral(bool retry) = 0;
    // A Bitchat central connection, ready.
    virtual QCoro::Task<void> connectBitchat(std::string device, BleOwnerPredicate current) = 0;
    // A foreign central subscribed to the Bitchat characteristic, claimed.
    virtual QCoro::Task<void> acceptBitchat(std::string device, BleOwnerPredicate current) = 0;
    virtual QCoro::Task<void> disconnectBitchat(std::string device, BleRole role) = 0;
    // Completes when the packet was handed to the radio.
    virtual QCoro::Task<void> sendBitchat(std::string device, BleRole role, Bytes bytes) = 0;
    virtual QCoro::Task<int> maximumBitchatPacketLength(std::string device, BleRole role) = 0;
    virtual void setBitchatDiscovery(bool on) = 0;
};

}  // namespace ulvox

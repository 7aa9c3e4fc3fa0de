// The central connections of the Bluetooth backend, in both protocols: who
// owns each connection, its packet length, the disconnects in flight, and
// what arrives on it.
//
// A connection attempt records a fresh ownership token for its device; the
// token's identity tells this attempt from any later one, and every step
// after a wait checks that the token is still the device's, that the owner
// still wants it and that the backend is not disposed. A Bitchat connection
// keeps its address reserved until its disconnect has succeeded, so the own
// protocol never connects to a device the Bitchat side still holds. The
// Bitchat disconnect goes past the radio's command queue. Every disconnect
// is bounded to 10 seconds: a native side that never answers fails it, as
// any failed disconnect, instead of blocking every later connect to that
// address and the disposal.
//
// Two devices of this system share one connection for both services: a
// Bitchat connect to a device whose own connection is ready rides on it
// (it subscribes to the Bitchat characteristic of the same connection)
// instead of opening another. The rider ends with the own connection; its
// own disconnect only lets go of it, the connection stays the own
// protocol's.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/links/ble/ble_backend.h"

namespace ulvox {

class BleBackendCore;

inline constexpr const char* kOriginalForeignCloseOwnsAddress = "Original foreign close still owns this address";
inline constexpr const char* kOriginalBleAddressOwned = "Original BLE address is already owned";
inline constexpr const char* kBleConnectionRetired = "BLE connection retired during startup";
inline constexpr const char* kMissingOriginalBleService = "Missing original BLE service";
inline constexpr const char* kOriginalWriterOtherDomain = "The original writer belongs to another BLE domain";
inline constexpr const char* kAnotherDomainOwnsAddress = "Another BLE domain owns this address";
inline constexpr const char* kOriginalBitchatLinkUnavailable = "Original Bitchat link unavailable";
inline constexpr const char* kOriginalBitchatWriterRetired = "Original Bitchat writer retired";
inline constexpr const char* kOriginalBitchatWriterUnavailable = "Original Bitchat writer unavailable";

class BleCentralConnections {
public:
    explicit BleCentralConnections(BleBackendCore& core);
    ~BleCentralConnections();
    BleCentralConnections(const BleCentralConnections&) = delete;
    BleCentralConnections& operator=(const BleCentralConnections&) = delete;

    // Completes when the connection of `protocol` to the canonical `device`
    // is ready (its ready event emitted).
    QCoro::Task<void> connect(std::string device, BleProtocol protocol, BleOwnerPredicate owner);
    // Completes when the central connection is gone; joins one in flight.
    QCoro::Task<void> disconnect(std::string device);
    // The own protocol's write; refused while the device is a Bitchat one.
    QCoro::Task<void> send(std::string device, Bytes bytes);
    QCoro::Task<void> sendBitchat(std::string device, Bytes bytes);
    QCoro::Task<void> disconnectBitchat(std::string device);
    int packetLength(const std::string& device) const;
    int bitchatPacketLength(const std::string& device);

    // Whether the device's central connection (or a Bitchat disconnect not
    // yet succeeded) belongs to the Bitchat side.
    bool isBitchat(const std::string& device) const;
    // Whether a Bitchat link rides on the device's own connection.
    bool hasRider(const std::string& device) const;
    // An owned Bitchat connection: the backend may not be disposed.
    bool hasBitchatConnection() const;
    std::vector<std::string> ownedDevices() const;
    // Disconnects every owned connection in the background; failures go to
    // the event stream.
    void disconnectAllInBackground();
    // Completes when no disconnect is in flight.
    QCoro::Task<void> settleDisconnects();

private:
    struct Attempt;
    struct Rider;

    bool ownsConnection(const std::string& device, const std::shared_ptr<Attempt>& attempt) const;
    void requireCurrent(const std::string& device, const std::shared_ptr<Attempt>& attempt) const;
    bool foreignCentralCurrent(const std::string& device, const std::shared_ptr<Attempt>& attempt);
    QCoro::Task<void> connectSteps(std::string device, std::shared_ptr<Attempt> attempt);
    void clear(const std::string& device, const std::shared_ptr<Attempt>& owner);
    QCoro::Task<void> runDisconnect(std::string device, SharedResult<void> done);
    QCoro::Task<void> disconnectBitchatCentral(std::string device);
    void onConnectionChanged(const std::string& device, bool connected);
    void onValueReceived(const std::string& device, const std::string& characteristic, const Bytes& value);
    QCoro::Task<void> ride(std::string device, std::shared_ptr<Attempt> own, BleOwnerPredicate owner);
    bool riderCurrent(const std::string& device, const std::shared_ptr<Rider>& rider) const;
    // The own connection under the rider went: the Bitchat side hears it.
    void endRider(const std::string& device);

    BleBackendCore& m_core;
    // The ownership token of each device's connection attempt.
    std::map<std::string, std::shared_ptr<Attempt>> m_owned;
    // A Bitchat entry outlives its connection until the disconnect succeeded.
    std::map<std::string, BleProtocol> m_protocols;
    std::map<std::string, int> m_packetLengths;
    std::map<std::string, SharedResult<void>> m_disconnecting;
    // Bitchat links riding on own connections; an ended one stays until
    // the Bitchat side lets go of it.
    std::map<std::string, std::shared_ptr<Rider>> m_riders;
};

}  // namespace ulvox

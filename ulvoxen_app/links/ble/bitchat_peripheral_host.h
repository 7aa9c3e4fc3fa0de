// The Bitchat peripheral host: where this device serves the Bitchat GATT
// service (through the native advertising channel), foreign Bitchat
// centrals subscribe to the Bitchat characteristic, write packets to it and
// receive packets by notification. The host tracks the subscribed centrals
// and turns those the Bitchat runtime accepts into clients
// (BitchatPeripheralClient), each claimed from the native side under a
// client token. The backend routes to it the Bitchat characteristic's
// writes and subscription changes and the Bitchat operations of the
// peripheral role.
//
// A central subscribed to the own characteristic as well is a device of
// this system sharing its one connection for both services: the host takes
// its Bitchat subscription like any other, and the mesh transport decides
// whether a Bitchat link may ride beside the own link.
// Host and clients are current only while the backend holds the host, is
// not disposed, keeps its own peripheral active on the same radio
// generation, and their owners still want them; once not current they stay
// retired. Every close can be retried after a failure.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/links/ble/bitchat_peripheral.h"
#include "ulvoxen_app/links/ble/ble_backend.h"
#include "ulvox_async/retryable_close.h"

namespace ulvox {

class BleBackendCore;
class BleOwnPeripheral;
class BitchatPeripheralHost;

inline constexpr const char* kInvalidOriginalPeripheralClaim = "Invalid original peripheral claim";
inline constexpr const char* kInvalidOriginalClientClosure = "Invalid original client closure";
inline constexpr const char* kOriginalForeignSubscriptionUnavailable = "Original foreign subscription unavailable";
inline constexpr const char* kOriginalForeignClientRetired = "Original foreign client retired";
inline constexpr const char* kForeignPacketExceedsAttValue = "Foreign packet exceeds the original ATT value length";
inline constexpr const char* kUnknownOriginalClaim = "Unknown original claim requires parent closure";

// What the host needs of the backend that holds it.
struct BitchatHostContext {
    BleBackendCore& core;
    BleOwnPeripheral& ownPeripheral;
    BitchatAdvertisingChannel& channel;
    // Whether the backend still holds this host.
    std::function<bool(const BitchatPeripheralHost&)> holds;
};

// One accepted foreign central.
class BitchatPeripheralClient : public std::enable_shared_from_this<BitchatPeripheralClient> {
public:
    BitchatPeripheralClient(const std::shared_ptr<BitchatPeripheralHost>& host, std::string device,
                            std::shared_ptr<const int> subscription, BleOwnerPredicate current);
    BitchatPeripheralClient(const BitchatPeripheralClient&) = delete;
    BitchatPeripheralClient& operator=(const BitchatPeripheralClient&) = delete;

    const std::string& device() const { return m_device; }
    const std::optional<std::string>& clientToken() const { return m_client; }
    bool current();
    void retire() { m_retired = true; }
    bool closeFailed() const { return m_close.failed(); }

    // Claims the central from the native side; once.
    QCoro::Task<void> claim();
    // Completes when the claim succeeded, fails when it failed.
    SharedResult<void> claimed() const { return m_claimed; }
    QCoro::Task<int> maximumPacketLength();
    QCoro::Task<void> send(Bytes bytes);
    SharedResult<void> close(bool retry);

private:
    class Operation;
    void check();
    int notifyLength(BitchatPeripheralHost& host) const;
    QCoro::Task<void> claimSteps();
    QCoro::Task<void> closeSteps(bool retry);

    // The host forgets its clients once its native service closed
    // completely, which also released every native claim.
    std::weak_ptr<BitchatPeripheralHost> m_host;
    std::shared_ptr<const bool> m_life;
    std::string m_device;
    std::shared_ptr<const int> m_subscription;
    BleOwnerPredicate m_current;
    std::optional<std::string> m_client;
    SharedResult<void> m_claimed;
    bool m_claimSent = false;
    bool m_claimStarted = false;
    // Sends and length reads in progress; a close waits until none is left.
    std::size_t m_operations = 0;
    std::optional<SharedResult<void>> m_idle;
    bool m_retired = false;
    bool m_checking = false;
    RetryableClose m_close;
};

class BitchatPeripheralHost : public std::enable_shared_from_this<BitchatPeripheralHost> {
public:
    BitchatPeripheralHost(BitchatHostContext context, BleOwnerPredicate current);
    BitchatPeripheralHost(const BitchatPeripheralHost&) = delete;
    BitchatPeripheralHost& operator=(const BitchatPeripheralHost&) = delete;

    bool current();
    void retire();
    bool isRetired() const { return m_retired; }

    // A central subscribed to or left the Bitchat characteristic.
    void subscription(const std::string& device, bool subscribed);
    // A write to the Bitchat characteristic: success, or ATT error 13.
    int receive(const std::string& device, int offset, const std::optional<Bytes>& value);
    // Completes when the device's claim succeeded.
    QCoro::Task<void> accept(std::string device, BleOwnerPredicate current);
    SharedResult<void> close(bool retry);

    std::shared_ptr<BitchatPeripheralClient> client(const std::string& device) const;
    bool hasSubscription(const std::string& device) const { return m_subscribers.contains(device); }
    // What the host holds: one subscription and one client per central at most.
    std::size_t subscriptionCount() const { return m_subscribers.size(); }
    std::size_t clientCount() const { return m_clients.size(); }
    BitchatPeripheral& service();
    bool serviceClosed() const { return m_service && m_service->isClosed(); }
    bool closeFailed() const { return m_close.failed(); }

private:
    friend class BitchatPeripheralClient;
    QCoro::Task<void> closeSteps(bool retry);
    // Whether the backend has the device as an own-characteristic subscriber.

    BitchatHostContext m_context;
    BleOwnerPredicate m_current;
    std::uint64_t m_radioGeneration;
    std::map<std::string, std::shared_ptr<BitchatPeripheralClient>> m_clients;
    std::map<std::string, std::shared_ptr<const int>> m_subscribers;
    std::unique_ptr<BitchatPeripheral> m_service;
    bool m_retired = false;
    bool m_checking = false;
    RetryableClose m_close;
};

}  // namespace ulvox

// Bitchat links: Bitchat connections that the Bitchat runtime reserves from
// the Bluetooth mesh transport, counted against the same link budget as the
// own mesh links, and the queue through which their writes share the radio:
// a Bitchat write waits before every step while any own mesh link has
// writes pending, so own traffic always goes first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_transport/mesh/transmission_scheduler.h"
#include "ulvoxen_app/links/ble/ble_types.h"

namespace ulvox {

class BleMeshTransport;
class BitchatSendQueue;

inline constexpr const char* kForeignBlePurposeRetired = "Foreign BLE purpose retired";
inline constexpr const char* kForeignBleOpeningRetired = "Foreign BLE opening retired";
inline constexpr const char* kForeignBleWriteTargetRetired = "Foreign BLE write target retired";
inline constexpr const char* kOriginalForeignQueueClosed = "Original foreign queue closed";

// Performs one Bitchat write (normally the backend's sendBitchat).
using BitchatWriteOperation = std::function<QCoro::Task<void>()>;

class BitchatWriteScope : public std::enable_shared_from_this<BitchatWriteScope> {
public:
    explicit BitchatWriteScope(std::shared_ptr<BitchatSendQueue> queue);

    QCoro::Task<void> send(std::int64_t bytes, TransmissionPriority priority, BitchatWriteOperation operation);
    // True when admitted at once and written; false when not admitted.
    QCoro::Task<bool> trySend(std::int64_t bytes, TransmissionPriority priority, BitchatWriteOperation operation);
    SharedResult<void> close();
    void retire();

private:
    QCoro::Task<void> closeSteps();
    BitchatWriteOperation tracked(BitchatWriteOperation operation);

    std::shared_ptr<BitchatSendQueue> m_queue;
    std::shared_ptr<TransmissionScope> m_scope = std::make_shared<TransmissionScope>();
    std::shared_ptr<std::map<std::uint64_t, SharedResult<void>>> m_inFlight =
        std::make_shared<std::map<std::uint64_t, SharedResult<void>>>();
    std::uint64_t m_nextWrite = 1;
    std::optional<SharedResult<void>> m_closing;
};

class BitchatSendQueue : public std::enable_shared_from_this<BitchatSendQueue> {
public:
    BitchatSendQueue(BleMeshTransport& transport, std::function<void(BitchatSendQueue&)> onClosed);
    ~BitchatSendQueue();

    // StateError "Original foreign queue closed" once closed.
    std::shared_ptr<BitchatWriteScope> open();
    TransmissionScheduler& scheduler() { return m_scheduler; }
    bool isClosed() const { return m_closed; }
    void release(BitchatWriteScope* scope);
    void wake();

private:
    QCoro::Task<void> waitForPrincipal();

    BleMeshTransport& m_transport;
    std::weak_ptr<bool> m_transportAlive;
    std::function<void(BitchatSendQueue&)> m_onClosed;
    std::set<BitchatWriteScope*> m_scopes;
    std::optional<SharedResult<void>> m_principalWait;
    std::uint64_t m_listener = 0;
    bool m_closed = false;
    TransmissionScheduler m_scheduler;
};

class BleBitchatLink : public std::enable_shared_from_this<BleBitchatLink> {
    friend class BleMeshTransport;

public:
    BleBitchatLink(BleMeshTransport& transport, std::function<bool()> current, std::string device,
                   std::function<QCoro::Task<void>()> release, std::function<QCoro::Task<void>()> open, BleRole role);

    const std::string& device() const { return m_device; }
    BleRole role() const { return m_role; }
    std::string physicalKey() const { return blePhysicalKey(m_role, m_device); }
    // Whether the owner still wants it and the transport still holds it;
    // retires it for good otherwise.
    bool current();
    SharedResult<void> whenReady() const { return m_whenReady; }
    bool connected() const { return m_connected; }
    bool isRetired() const { return m_retired; }
    std::optional<bool> ownPeer() const { return m_ownPeer; }

    QCoro::Task<void> write(std::int64_t bytes, BitchatWriteOperation operation,
                            TransmissionPriority priority = TransmissionPriority::message);
    QCoro::Task<bool> tryWrite(std::int64_t bytes, BitchatWriteOperation operation, TransmissionPriority priority);
    void observeBitchatAnnouncement(bool ownPeer);
    SharedResult<void> close();
    SharedResult<void> retryClose();
    void retire();

    // For the transport.
    void start();
    std::shared_ptr<BitchatWriteScope> writes() const { return m_writes; }

private:
    bool owned() const;
    QCoro::Task<void> startSteps();
    QCoro::Task<void> closeSteps();
    SharedResult<void> beginClose();

    BleMeshTransport& m_transport;
    std::function<bool()> m_current;
    std::string m_device;
    std::function<QCoro::Task<void>()> m_release;
    std::function<QCoro::Task<void>()> m_open;
    BleRole m_role;
    SharedResult<void> m_openingDone;
    SharedResult<void> m_whenReady;
    std::shared_ptr<BitchatWriteScope> m_writes;
    bool m_connected = false;
    std::optional<bool> m_ownPeer;
    bool m_retired = false;
    bool m_started = false;
    bool m_closeFailed = false;
    bool m_checking = false;
    std::optional<SharedResult<void>> m_closing;
};

}  // namespace ulvox

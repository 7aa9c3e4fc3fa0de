// BitchatDiscoveryRun: one period during which the discovery runtime uses
// the Bluetooth transport for Bitchat. While it lives it keeps Bitchat
// discovery on, listens to the backend's events, keeps one discovery
// generation per persona generation, starts the own Bitchat peripheral while
// the persona may be visible, and hands every Bitchat event to the
// generation of the cycle's active persona generation.
//
// The run is current while the runtime, the persona scope, the Bluetooth
// transport (started, not disposed, radio ready) and the read capture taken
// at its creation hold; the first false answer retires it for good and
// switches Bitchat discovery off.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>
#include <QMetaObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_transport/bitchat/bitchat_presence.h"
#include "ulvoxen_app/links/ble/ble_types.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_ports.h"

namespace ulvox {
class BitchatBleBackend;
class BleEvent;
}  // namespace ulvox

namespace ulvox::bitchat {

class BitchatDiscoveryGeneration;
class BitchatPersonaCycle;
class BitchatPersonaGeneration;
class BitchatPersonaScope;
class BitchatRuntimeHost;

class BitchatDiscoveryRun : public std::enable_shared_from_this<BitchatDiscoveryRun> {
public:
    using Entry = std::pair<std::shared_ptr<BitchatPersonaGeneration>, std::shared_ptr<BitchatDiscoveryGeneration>>;

    static std::shared_ptr<BitchatDiscoveryRun> create(BitchatRuntimeHost& runtime, BleMeshTransport& transport,
                                                       std::shared_ptr<BitchatPersonaScope> scope);
    ~BitchatDiscoveryRun();
    BitchatDiscoveryRun(const BitchatDiscoveryRun&) = delete;
    BitchatDiscoveryRun& operator=(const BitchatDiscoveryRun&) = delete;

    bool current();
    // Current, with a current generation for the active persona generation.
    bool ready();
    std::shared_ptr<BitchatPersonaCycle> cycle() const;
    std::vector<BitchatPerson> people();
    // A person heard on the active generation, a peer of this application
    // too: `people` leaves those out while the own mesh has links, but a
    // private conversation still needs their nickname.
    std::optional<BitchatPerson> person(const std::string& peer);
    // The generation of the cycle's active persona generation, if any.
    std::shared_ptr<BitchatDiscoveryGeneration> activeGeneration();
    std::shared_ptr<BitchatDiscoveryGeneration> generationOf(
        const std::shared_ptr<BitchatPersonaGeneration>& generation) const;
    // Forgets the entry when it still holds that very generation.
    void forget(const std::shared_ptr<BitchatPersonaGeneration>& generation,
                const std::shared_ptr<BitchatDiscoveryGeneration>& network);
    const std::vector<Entry>& generations() const { return m_generations; }

    QCoro::Task<void> maintain();
    void retire();
    SharedResult<void> close(bool retry = false);

    BitchatRuntimeHost& runtime() const { return m_runtime; }
    BleMeshTransport& transport() const { return m_transport; }
    BitchatBleBackend& backend() const { return m_backend; }
    const std::shared_ptr<BitchatPersonaScope>& scope() const { return m_scope; }
    bool visibilityHolds();
    bool peripheralStarted() const { return m_peripheralStarted; }

private:
    BitchatDiscoveryRun(BitchatRuntimeHost& runtime, BleMeshTransport& transport,
                        std::shared_ptr<BitchatPersonaScope> scope, BitchatBleBackend& backend);

    void event(const BleEvent& event);
    // Events of the own protocol: devices of this system that also serve
    // Bitchat, and own central links that Bitchat may ride on.
    void ownEvent(const BleEvent& event, BitchatDiscoveryGeneration& generation);
    bool ownLinkReady(const std::string& device, BleRole role) const;
    // Opens the Bitchat links that may now ride on ready own links.
    void rideOwnLinks();
    static void rememberBounded(std::set<std::string>& devices, const std::string& device);
    static QCoro::Task<void> maintainSteps(std::shared_ptr<BitchatDiscoveryRun> self);
    static QCoro::Task<void> closeSteps(std::shared_ptr<BitchatDiscoveryRun> self, bool retry,
                                        SharedResult<void> result);

    BitchatRuntimeHost& m_runtime;
    BleMeshTransport& m_transport;
    std::shared_ptr<BitchatPersonaScope> m_scope;
    BitchatBleBackend& m_backend;
    BitchatGate m_readCapture;
    BitchatGate m_visibilityCapture;
    QMetaObject::Connection m_events;
    std::vector<Entry> m_generations;
    std::optional<SharedResult<void>> m_closed;
    bool m_retired = false;
    bool m_checking = false;
    bool m_peripheralStarted = false;
    // Devices last heard advertising both services, and centrals whose
    // Bitchat subscription waits for this side's own link (each bounded).
    static constexpr std::size_t kRememberedDevices = 64;
    std::set<std::string> m_bothServices;
    std::set<std::string> m_waitingPeripherals;
    QMetaObject::Connection m_linkChanges;
    bool m_closeFailed = false;
};

}  // namespace ulvox::bitchat

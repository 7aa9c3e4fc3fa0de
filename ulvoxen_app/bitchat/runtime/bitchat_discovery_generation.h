// BitchatDiscoveryGeneration: everything one persona generation does on
// Bluetooth during one discovery run. It owns the persona's Bitchat links,
// its public identity on air (public channel, presence, public cache,
// history store, the room's radio binding), the relay slot, the fragment
// assembler and the queue of received packets, and knows the private side
// of the same persona generation, and its private and public tunnels.
//
// Its data paths are companions: the receive path (BitchatReceivePath), the
// write path (BitchatWritePath), the announcements (BitchatAnnouncer) and
// the voice frame budget (BitchatVoiceFrameBudget). Every job it starts is kept
// in `jobs`, and `close` waits until none is left.
//
// A link is usable when its opening succeeded and it is current. The
// generation is current while not retired, its run is current and the
// persona generation is live; visible while current and the run's
// visibility capture holds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_transport/mesh/transmission_priority.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_ports.h"
#include "ulvoxen_app/links/ble/ble_types.h"

namespace ulvox {
class BitchatBleBackend;
class BleEvent;
}  // namespace ulvox

namespace ulvox::bitchat {

class BitchatAnnouncer;
class BitchatDiscoveryRun;
class BitchatFragmentAssembler;
class BitchatHistoryStore;
class BitchatPersona;
class BitchatPersonaGeneration;
class BitchatPresence;
class BitchatPrivateTunnelOwner;
class BitchatPublicTunnelOwner;
class BitchatReceivePath;
class BitchatRuntimeHost;
class BitchatVoiceFrameBudget;
class BitchatWritePath;

// An identity object: replaced when the last usable link goes.
using BitchatRouteToken = std::shared_ptr<const int>;

// The named extras of one write.
struct BitchatWriteOptions {
    // Asked once, before the first byte of the whole write goes out.
    BitchatGate beforeDispatch;
    // The links to write to; the usable links at the call when none.
    std::optional<std::vector<std::shared_ptr<BleBitchatLink>>> capturedTargets;
    // Named in the error of a write that stopped midway: the caller's gate
    // fills it as it refuses, so it is read when the write stops.
    std::shared_ptr<const std::optional<std::string>> diagnosticPurpose;
    TransmissionPriority priority = TransmissionPriority::message;
};

class BitchatDiscoveryGeneration : public std::enable_shared_from_this<BitchatDiscoveryGeneration> {
public:
    static constexpr const char* kPrivateOwnerMissing = "Original private key owner unavailable";
    static constexpr const char* kRoomMissing = "Original public room unavailable";

    // StateError kPrivateOwnerMissing without a private side for the
    // persona generation, kRoomMissing without a current room.
    static std::shared_ptr<BitchatDiscoveryGeneration> create(std::shared_ptr<BitchatDiscoveryRun> run,
                                                              std::shared_ptr<BitchatPersonaGeneration> generation,
                                                              std::shared_ptr<BitchatPersona> persona,
                                                              std::shared_ptr<const BitchatPersonaSnapshot> snapshot);
    ~BitchatDiscoveryGeneration();
    BitchatDiscoveryGeneration(const BitchatDiscoveryGeneration&) = delete;
    BitchatDiscoveryGeneration& operator=(const BitchatDiscoveryGeneration&) = delete;

    bool current();
    bool visible();
    bool retired() const { return m_retired; }
    bool usable(const std::shared_ptr<BleBitchatLink>& link);
    std::vector<std::shared_ptr<BleBitchatLink>> usableLinks();

    // The Bluetooth events the run hands on.
    void open(const std::string& device, BleRole role);
    void disconnected(const std::string& device, BleRole role);
    void receive(const BleEvent& event);
    // Two devices of this system that each took the other for a Bitchat
    // advertiser both connect as central and take the other's central on
    // their peripheral too. Once the other's own announcement arrives over
    // either link, both keep the connection whose central has the lower
    // persona id and close the other; beside a foreign device the own
    // central link stays.
    void keepOneLinkOfPair(const std::shared_ptr<BleBitchatLink>& link, const BitchatFrame& frame,
                           bool systemPeer);

    QCoro::Task<void> maintain();
    QCoro::Task<void> announce();
    void refreshRelay();
    QCoro::Task<std::int64_t> readVoiceFrameBytes(BitchatRouteToken token);
    QCoro::Task<void> writeFrame(BitchatFrame frame, BitchatGate purpose, BitchatWriteOptions options);
    QCoro::Task<void> writePublic(BitchatFrame frame, BitchatGate purpose);

    void retire();
    SharedResult<void> close(bool retry = false);

    // For the run, the runtime and the tests.
    BitchatPresence& presence() const { return *m_presence; }
    const std::shared_ptr<BitchatPersonaGeneration>& generation() const { return m_generation; }
    const std::shared_ptr<const BitchatPersonaSnapshot>& snapshot() const { return m_snapshot; }
    const std::shared_ptr<BitchatRoomRadio>& binding() const { return m_binding; }
    const std::shared_ptr<BitchatRoom>& room() const { return m_room; }
    const BitchatRouteToken& routeToken() const { return m_routeToken; }
    std::shared_ptr<BleBitchatLink> link(const std::string& key) const;
    std::size_t linkCount() const { return m_links.size(); }
    std::size_t jobCount() const { return m_jobs.size(); }
    std::size_t queuedArrivals() const;
    const std::shared_ptr<BitchatRelay>& relay() const { return m_relay; }
    const std::shared_ptr<BitchatPrivateTunnelOwner>& privateTunnel() const { return m_privateTunnel; }
    const std::shared_ptr<BitchatPublicTunnelOwner>& publicTunnel() const { return m_publicTunnel; }
    // Packets sent through the private tunnel so far; the next one's counter.
    std::uint32_t tunnelCounter() const { return m_tunnelCounter; }
    // The role name, ":" and the device in upper case.
    static std::string linkKey(BleRole role, const std::string& device);
    static std::string canonicalDevice(const std::string& device);

private:
    friend class BitchatAnnouncer;
    friend class BitchatReceivePath;
    friend class BitchatPrivateTunnelArrival;
    friend class BitchatPublicTunnelOwner;
    friend class BitchatPrivateTunnelOwner;
    friend class BitchatRelayOwner;
    friend class BitchatVoiceFrameBudget;
    friend class BitchatWritePath;

    BitchatDiscoveryGeneration(std::shared_ptr<BitchatDiscoveryRun> run,
                               std::shared_ptr<BitchatPersonaGeneration> generation,
                               std::shared_ptr<BitchatPersona> persona,
                               std::shared_ptr<const BitchatPersonaSnapshot> snapshot);

    void build();
    void attachRoom();
    bool runCurrent();
    bool personaLive();
    // The room still owns the binding.
    bool ownsBinding();
    // Runs the body as a tracked job; a failure while current fails the runtime.
    void job(std::function<QCoro::Task<void>()> body);
    // Work the caller awaits itself, which close waits for as for a job.
    std::uint64_t beginPending();
    void endPending(std::uint64_t id);
    QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> publicKeys(Bytes peerId);
    static QCoro::Task<void> runJob(std::shared_ptr<BitchatDiscoveryGeneration> self, std::uint64_t id,
                                    std::function<QCoro::Task<void>()> body);
    static QCoro::Task<void> openSteps(std::shared_ptr<BitchatDiscoveryGeneration> self,
                                       std::shared_ptr<BleBitchatLink> link);
    // Retires the link of the key, if any, and closes it.
    void dropLink(const std::string& key);
    static QCoro::Task<void> closeSteps(std::shared_ptr<BitchatDiscoveryGeneration> self, bool retry,
                                        SharedResult<void> result);

    std::weak_ptr<BitchatDiscoveryRun> m_run;
    BitchatRuntimeHost& m_runtime;
    BleMeshTransport& m_transport;
    BitchatBleBackend& m_backend;
    std::shared_ptr<BitchatPersonaGeneration> m_generation;
    std::shared_ptr<BitchatPersona> m_persona;
    std::shared_ptr<const BitchatPersonaSnapshot> m_snapshot;
    std::shared_ptr<BitchatPrivateGeneration> m_privateOwner;
    std::unique_ptr<BitchatPresence> m_presence;
    std::shared_ptr<BitchatPublicCache> m_cache;
    std::shared_ptr<BitchatPublicChannel> m_channel;
    std::shared_ptr<BitchatHistoryStore> m_history;
    std::shared_ptr<BitchatRoom> m_room;
    std::shared_ptr<BitchatRoomRadio> m_binding;
    std::unique_ptr<BitchatFragmentAssembler> m_assembler;
    std::shared_ptr<BitchatRelay> m_relay;
    std::shared_ptr<BitchatPrivateTunnelOwner> m_privateTunnel;
    std::shared_ptr<BitchatPublicTunnelOwner> m_publicTunnel;
    std::uint32_t m_tunnelCounter = 0;
    std::map<std::string, std::shared_ptr<BleBitchatLink>> m_links;
    BitchatRouteToken m_routeToken;
    std::map<std::uint64_t, SharedResult<void>> m_jobs;
    std::uint64_t m_nextJob = 1;
    std::unique_ptr<BitchatReceivePath> m_receive;
    std::unique_ptr<BitchatAnnouncer> m_announcer;
    std::unique_ptr<BitchatVoiceFrameBudget> m_voiceBudget;
    bool m_retired = false;
    bool m_checking = false;
    bool m_closeFailed = false;
    std::optional<SharedResult<void>> m_closed;
};

}  // namespace ulvox::bitchat

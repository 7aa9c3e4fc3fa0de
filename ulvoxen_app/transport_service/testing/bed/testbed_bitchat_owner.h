// TestbedBitchatOwner: the Bitchat side of one bed device, as far as the
// private tunnel needs it, over real Bitchat links of the device's Bluetooth
// mesh transport on the bed's memory air. It binds itself to the device's
// transport service as the Bitchat owner with the five hooks, serves the
// Bitchat GATT service through the device's native Bitchat channel, opens
// links to the devices it is told to reach (and accepts theirs), announces
// itself on every link with the recognition tag the transport lends for
// each contact in turn, learns a route from every announcement the
// transport recognises, and carries tunnel packets: the private egress
// writes them (split into Bitchat fragments where a link's writes are
// shorter) and received ones are rebuilt, decoded and handed to the
// transport.
//
// What the real Bitchat runtime adds (personas, signatures, the public
// channel, relaying, route expiry, ingress limits) is left out: the bed only
// needs a faithful carrier of tunnel packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QMetaObject>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat_tunnel.h"
#include "ulvoxen_app/links/ble/ble_types.h"

namespace ulvox {

class BleBitchatLink;
class BleEvent;
class BleEventStream;
class BleMeshTransport;
class BitchatBleBackend;
class TestbedDevice;

class TestbedBitchatOwner final : public transport::BitchatTunnelOwner,
                                  public std::enable_shared_from_this<TestbedBitchatOwner> {
public:
    // What the owner did, for the tests' assertions.
    struct Counters {
        std::size_t announcementsSent = 0;
        std::size_t tunnelPacketsSent = 0;
        std::size_t fragmentsSent = 0;
        std::size_t tunnelPacketsReceived = 0;
        // Packets the transport took (its receive answered true).
        std::size_t tunnelPacketsTaken = 0;
    };

    // Binds to the running device's transport service and serves the
    // Bitchat service on its radio. The device's Bluetooth backend must have
    // been built with a native Bitchat channel (TransportTestbed::
    // bitchatChannel) and its mesh transport must be started.
    // StateError "Testbed Bitchat owner unavailable" otherwise.
    static QCoro::Task<std::shared_ptr<TestbedBitchatOwner>> bind(TestbedDevice& device);
    ~TestbedBitchatOwner() override;
    TestbedBitchatOwner(const TestbedBitchatOwner&) = delete;
    TestbedBitchatOwner& operator=(const TestbedBitchatOwner&) = delete;

    // Opens a Bitchat link to the peer device as central; the peer's owner
    // accepts it. Both then announce on it. False when the mesh transport
    // refused the reservation.
    bool connect(const TestbedDevice& peer);
    // Whether a route to the contact was learnt from its announcement.
    bool hasRoute(const std::string& contactId) const;
    // The 8-byte Bitchat peer id this device announces under.
    const Bytes& peerId() const { return m_peerId; }
    const Counters& counters() const { return m_counters; }
    // Failures of the owner's own work (writes, receives), as text.
    const std::vector<std::string>& errors() const { return m_errors; }

    // The close hook: retires the links, releases the binding and waits for
    // the owner's work.
    QCoro::Task<void> close();

private:
    class Egress;
    struct Route {
        transport::BitchatTunnelContact contact;
        Bytes sender;
        std::shared_ptr<BleBitchatLink> link;
    };

    explicit TestbedBitchatOwner(TestbedDevice& device);

    bool current() const;
    std::shared_ptr<BleBitchatLink> reserve(const std::string& device, BleRole role);
    std::shared_ptr<BleBitchatLink> linkOf(const std::string& device, BleRole role) const;
    void onEvent(const BleEvent& event);
    QCoro::Task<void> announce(std::shared_ptr<BleBitchatLink> link);
    QCoro::Task<void> writeFrame(std::shared_ptr<BleBitchatLink> link, Bytes frame, TransmissionPriority priority);
    QCoro::Task<void> receive(std::shared_ptr<BleBitchatLink> link, Bytes bytes);
    QCoro::Task<void> receiveWhole(std::shared_ptr<BleBitchatLink> link, bitchat::BitchatFrame frame);
    std::shared_ptr<transport::BitchatTunnelEgress> egressFor(const std::string& contactId);
    std::int64_t nowMilliseconds() const;
    void track(QCoro::Task<void> (TestbedBitchatOwner::*step)(std::shared_ptr<BleBitchatLink>, Bytes),
               std::shared_ptr<BleBitchatLink> link, Bytes bytes);
    void fail(const std::string& what, std::exception_ptr error);

    TestbedDevice& m_device;
    transport::TransportService& m_transport;
    BleMeshTransport& m_mesh;
    BitchatBleBackend& m_backend;
    Bytes m_noiseKey;
    Bytes m_signingKey;
    Bytes m_peerId;
    bool m_closed = false;
    std::int64_t m_sequence = 0;
    std::vector<std::shared_ptr<BleBitchatLink>> m_links;
    // Links that have announced to this device at least once.
    std::map<const BleBitchatLink*, bool> m_heard;
    std::map<std::string, Route> m_routes;
    bitchat::BitchatFragmentAssembler m_assembler;
    Counters m_counters;
    std::vector<std::string> m_errors;
    QMetaObject::Connection m_events;
    // Last: its work goes first.
    TaskOwner m_tasks;
};

}  // namespace ulvox

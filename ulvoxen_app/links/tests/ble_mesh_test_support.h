// Test support of the Bluetooth mesh transport:
// - ScriptedBleBackend: a backend whose events the test emits and whose
//   commands it records (sends, connects, scans), with failure switches;
// - RecordingMeshRouterPort: a router port that records links and frames;
// - helpers that cut frames into fragments and read the frames a scripted
//   device sent.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/ble/ble_framing.h"
#include "ulvox_protocol/ble/ble_reassembler.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/links/ble/ble_backend.h"
#include "ulvoxen_app/links/ble/ble_mesh_ports.h"

namespace ulvox::test {

// Stands in for a radio without behaving like one: commands only record themselves and change
// plain fields, and none of them publishes an event. A test that wants the transport to see a
// connection or a loss must publish it itself through emit. The switches are read when a command
// runs, so they must be set before the transport issues it.
class ScriptedBleBackend final : public BleBackend {
public:
    struct Sent {
        std::string device;
        BleRole role;
        Bytes bytes;
    };

    BleEventStream& events() override { return stream; }
    BleCapabilities capabilities() override { return caps; }
    BleAvailability availability() override {
        if (availabilityFails) throw StateError("Availability unreadable");
        return available;
    }
    // A QCoro task runs from the call up to its first suspension, so the counters and flags below
    // have changed by the time the caller holds the task.
    QCoro::Task<void> startScan() override {
        ++scanStarts;
        scanning = true;
        // Captures the power in force at this start. A later setScanPower adds nothing here until
        // scanning starts again, so a test can tell whether a new power was followed by a restart.
        scanPowers.push_back(power);
        co_return;
    }
    QCoro::Task<void> stopScan() override {
        ++scanStops;
        scanning = false;
        co_return;
    }
    QCoro::Task<void> startPeripheral() override {
        // Counted before the refusal, so failed attempts show up too while advertising keeps its
        // earlier value. The exception is held in the task and surfaces when it is awaited, unlike
        // the one from availability, which reaches the caller directly.
        ++peripheralStarts;
        if (peripheralFails) throw StateError("Peripheral refused");
        advertising = true;
        co_return;
    }
    QCoro::Task<void> stopPeripheral() override {
        advertising = false;
        co_return;
    }
    QCoro::Task<void> connect(std::string device) override {
        // Recorded first, so refused and hanging attempts count as attempts. With both switches
        // set, connectFails wins and nothing is added to hung.
        connects.push_back(device);
        if (connectFails) throw StateError("Connect failed");
        if (connectHangs) {
            SharedResult<void> never;
            // The copy goes into hung before the wait begins, because the coroutine stays
            // suspended from the next line on. Clearing connectHangs later affects new calls only.
            hung.push_back(never);
            co_await never;
        }
        co_return;
    }
    QCoro::Task<void> disconnect(std::string device, BleRole role) override {
        disconnects.emplace_back(device, role);
        co_return;
    }
    QCoro::Task<void> send(std::string device, BleRole role, Bytes bytes) override {
        // A hanging send reaches the sent list only once its wait ends, so until then framesTo
        // does not see its packet. Neither the packet size nor a prior connect is checked here.
        if (sendHangs) {
            SharedResult<void> never;
            hung.push_back(never);
            co_await never;
        }
        sent.push_back({std::move(device), role, std::move(bytes)});
        co_return;
    }
    QCoro::Task<int> maximumPacketLength(std::string, BleRole) override { co_return packetLength; }
    bool hasPeripheralSubscription(const std::string& device) override { return subscribed.contains(device); }
    SharedResult<void> dispose() override {
        ++disposals;
        stream.close();
        scanning = false;
        advertising = false;
        // The result is already complete, so disposal never keeps a caller waiting. Entries in
        // hung are left as they are.
        return SharedResult<void>::completed();
    }
    BleScanPower scanPower() const override { return power; }
    void setScanPower(BleScanPower value) override { power = value; }
    bool bitchatDiscovery() const override { return discovery; }
    void setBitchatDiscovery(bool on) override { discovery = on; }

    void emit(const BleEvent& event) { stream.publish(event); }

    // The frames sent to one device in one role, reassembled.
    std::vector<BleFrame> framesTo(const std::string& device, BleRole role, const ProtocolClockFunction& now) const {
        // A fresh reassembler for each call makes the result cover the whole history of sends, not
        // just those since the last call. A frame whose last fragment has not been sent is left
        // out: with two of three fragments recorded the list is empty, and after the third it
        // holds one frame.
        BleReassembler reassembler(now);
        std::vector<BleFrame> frames;
        for (const auto& packet : sent) {
            // Filtering comes before reassembly, so fragments interleaved with those for another
            // device or role do not reach this reassembler.
            if (packet.device != device || packet.role != role) continue;
            if (auto frame = reassembler.receive(packet.bytes)) frames.push_back(std::move(*frame));
        }
        return frames;
    }

    BleEventStream stream;
    // These values are positional, so their meaning depends on the order in which BleCapabilities
    // takes them.
    BleCapabilities caps{true, true, false, true, false};
    BleAvailability available = BleAvailability::ready;
    bool availabilityFails = false;
    bool peripheralFails = false;
    bool connectFails = false;
    bool connectHangs = false;
    bool sendHangs = false;
    // Returned for every device and role. It equals the default of bleFragmentsOf, so a test that
    // changes it and wants matching incoming fragments must pass the new length there.
    int packetLength = 185;
    BleScanPower power = BleScanPower::balanced;
    bool discovery = false;
    bool scanning = false;
    bool advertising = false;
    int scanStarts = 0;
    int scanStops = 0;
    int peripheralStarts = 0;
    int disposals = 0;
    std::vector<BleScanPower> scanPowers;
    std::vector<std::string> connects;
    std::vector<std::pair<std::string, BleRole>> disconnects;
    std::vector<Sent> sent;
    std::set<std::string> subscribed;
    // One entry for each connect or send that was left waiting, in the order they began.
    std::vector<SharedResult<void>> hung;
};

class RecordingMeshRouterPort final : public BleMeshRouterPort {
public:
    RecordingMeshRouterPort(std::string id, ProtocolClockFunction now) : ownId(std::move(id)), clock(std::move(now)) {}

    std::string id() const override { return ownId; }
    // Signs with `signer` when a test gave one (its id then being ownId).
    std::optional<BleHelloProof> proveHello(ByteView transcript) const override {
        // Without a signer the port offers no proof at all, which lets a test exercise a hello
        // that carries none.
        if (!signer) return std::nullopt;
        return bleSignHello(*signer, transcript);
    }
    ProtocolTime now() const override { return clock(); }
    QCoro::Task<void> addLink(std::string linkId, MeshLinkWriters writers, MeshLinkOptions options) override {
        // Adding an id that is already present replaces its writers and options, so links holds
        // the current state and not a history.
        links[linkId] = std::make_pair(std::move(writers), options);
        co_return;
    }
    void removeLink(const std::string& linkId) override {
        links.erase(linkId);
        // Recorded even when the id was not in links, so repeated removals of one link appear as
        // repeated entries.
        removed.push_back(linkId);
    }
    QCoro::Task<void> receive(std::string linkId, Bytes bytes) override {
        // Refusal comes before recording, so received holds accepted frames only. The link id is
        // not compared with links.
        if (receiveFails) throw StateError("Router refused");
        received.emplace_back(std::move(linkId), std::move(bytes));
        co_return;
    }
    QCoro::Task<void> announce() override {
        ++announcements;
        co_return;
    }
    bool ownsDirectIngress(const MeshDirectIngress& ingress) const override { return links.contains(ingress.linkId); }
    std::optional<MeshDirectEgress> directEgress(const std::string& peer, const std::string& linkId) const override {
        // Only the link decides the answer. If links holds "a", any peer gets an egress over "a",
        // while the same peer over "b" gets nothing.
        if (!links.contains(linkId)) return std::nullopt;
        MeshDirectEgress egress;
        egress.peer = peer;
        egress.linkId = linkId;
        egress.medium = MeshLinkMedium::bluetooth;
        return egress;
    }
    // Answers from the set the test fills; adding or removing links does not change it.
    bool reaches(const std::string& peer) const override { return reached.contains(peer); }
    void setPeerRenewal(PeerRenewal renewal, PeerRenewed renewed) override {
        // The callbacks are only stored, replacing earlier ones. This class never calls them, so a
        // test invokes them itself to play a rotation.
        peerRenewal = std::move(renewal);
        peerRenewed = std::move(renewed);
    }

    std::string ownId;
    std::shared_ptr<const MeshIdentity> signer;
    ProtocolClockFunction clock;
    std::map<std::string, std::pair<MeshLinkWriters, MeshLinkOptions>> links;
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, Bytes>> received;
    bool receiveFails = false;
    int announcements = 0;
    // Peers the mesh reaches over other links.
    std::set<std::string> reached;
    // What the transport answers for its links when their peer's alias rotates.
    PeerRenewal peerRenewal;
    PeerRenewed peerRenewed;
};

// The fragments of one frame.
inline std::vector<Bytes> bleFragmentsOf(const Bytes& frame, std::uint32_t nonce, std::uint32_t sequence, int kind,
                                         int packetLength = 185) {
    // The fragmenter hands out one fragment at a time, and the loop drains it until it returns
    // empty. The result keeps that order, so a test can drop, repeat or reorder fragments before
    // emitting them.
    auto fragments = BleFraming::fragment(frame, nonce, sequence, kind, packetLength);
    std::vector<Bytes> out;
    while (auto next = fragments.next()) out.push_back(std::move(*next));
    return out;
}

// A hello frame with the given map.
inline Bytes bleHelloFrame(const ValueMap& hello) { return BinaryCodec::frame(1, BinaryCodec::encodeMap(hello)); }

}  // namespace ulvox::test

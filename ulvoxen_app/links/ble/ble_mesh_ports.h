// What the Bluetooth mesh transport needs of its neighbours: the mesh router
// (through its link interface: links, ingress, presence, the direct ingress
// checks and the renewal of a link's peer) and the optional field
// diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/mesh/mesh_direct.h"
#include "ulvox_transport/mesh/mesh_link_types.h"
#include "ulvoxen_app/links/ble/ble_hello_proof.h"

namespace ulvox {

class MeshRouter;
struct PeerProfile;

class BleMeshRouterPort {
public:
    virtual ~BleMeshRouterPort();

    // The device's mesh id, as the hello carries it.
    virtual std::string id() const = 0;
    // The signing key behind id() and its signature of a hello's transcript.
    // A router that holds no key gives nothing: its hellos then prove nothing,
    // and its neighbours never take its links as a direct route to it.
    virtual std::optional<BleHelloProof> proveHello(ByteView transcript) const;
    virtual ProtocolTime now() const = 0;
    virtual QCoro::Task<void> addLink(std::string linkId, MeshLinkWriters writers, MeshLinkOptions options) = 0;
    virtual void removeLink(const std::string& linkId) = 0;
    // The router's ingress: completes when the frame is handled.
    virtual QCoro::Task<void> receive(std::string linkId, Bytes bytes) = 0;
    virtual QCoro::Task<void> announce() = 0;
    virtual bool ownsDirectIngress(const MeshDirectIngress& ingress) const = 0;
    virtual std::optional<MeshDirectEgress> directEgress(const std::string& peer, const std::string& linkId) const = 0;
    // Whether the mesh reaches the peer already, over links other than a
    // new one to it. A router that learns no routes reaches nobody.
    virtual bool reaches(const std::string& peer) const;

    // A link's peer is the alias its hello named, and that alias rotates
    // while the link stays up: the router asks whether a presence on one of
    // the transport's links, signed by another alias, is that peer under
    // its next alias, and tells when it renamed the link's peer. Empty
    // functions take the transport's answer back. A router that never
    // renames a link's peer ignores them.
    using PeerRenewal = std::function<bool(const std::string& linkId, const PeerProfile& announced)>;
    using PeerRenewed =
        std::function<void(const std::string& linkId, const std::string& previous, const std::string& next)>;
    virtual void setPeerRenewal(PeerRenewal renewal, PeerRenewed renewed);
};

// The port over a running MeshRouter (which must outlive it).
class MeshRouterBlePort final : public BleMeshRouterPort {
public:
    explicit MeshRouterBlePort(MeshRouter& router) : m_router(router) {}

    std::string id() const override;
    std::optional<BleHelloProof> proveHello(ByteView transcript) const override;
    ProtocolTime now() const override;
    QCoro::Task<void> addLink(std::string linkId, MeshLinkWriters writers, MeshLinkOptions options) override;
    void removeLink(const std::string& linkId) override;
    QCoro::Task<void> receive(std::string linkId, Bytes bytes) override;
    QCoro::Task<void> announce() override;
    bool ownsDirectIngress(const MeshDirectIngress& ingress) const override;
    std::optional<MeshDirectEgress> directEgress(const std::string& peer, const std::string& linkId) const override;
    bool reaches(const std::string& peer) const override;
    void setPeerRenewal(PeerRenewal renewal, PeerRenewed renewed) override;

private:
    MeshRouter& m_router;
};

// The field test's recorder as the Bluetooth transport reports to it. The
// transport names an attempt by the handle the recorder gave it; a handle
// the recorder no longer owns (retired, or from an earlier run) is ignored
// by every stage.
class BleFieldRecorder {
public:
    virtual ~BleFieldRecorder();

    // Whether a test runs and the recorder is open; the transport asks
    // before every other call, so its hot paths pay only this test.
    virtual bool recording() const = 0;
    // One Bluetooth packet of `bytes` bytes, sent or received.
    virtual void blePacket(bool outgoing, std::size_t bytes) = 0;
    // An own-mesh device seen by the scan.
    virtual void bluetoothDiscovered(const std::string& device, bool foreground) = 0;
    // An outgoing connection to `device` starts; the attempt's handle, or
    // none when nothing is recorded.
    virtual std::optional<std::int64_t> bluetoothAttempt(const std::string& device, bool foreground) = 0;
    // An incoming connection was accepted.
    virtual std::optional<std::int64_t> bluetoothIncoming(bool foreground) = 0;
    // The link hello of the attempt arrived from `device`.
    virtual void bluetoothHello(std::int64_t attempt, const std::string& device, bool foreground) = 0;
    virtual bool ownsBluetoothAttempt(std::int64_t attempt) const = 0;
    // The attempt's link closed or was removed.
    virtual void retireBluetoothAttempt(std::int64_t attempt) = 0;
    // The transport paused, was disposed or lost the radio: no attempt of
    // the run counts any more.
    virtual void retireBluetoothRun() = 0;
};

}  // namespace ulvox

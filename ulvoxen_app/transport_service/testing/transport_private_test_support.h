// Helpers of the private envelope tests: contacts bound the way pairing binds
// them, a connected pair of secure sessions in datagram mode that stands in
// for a mesh Noise session, recording stand-ins for the paths and features
// the send and receive paths hand on to, and a service fixture with one
// contact reached through the mesh.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/test_support/test_device.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_receiver.h"

namespace ulvox::test {

// Readable outcomes in failure messages.
void PrintTo(const Outcome& outcome, std::ostream* out);

// A contact: its device identity and the alias it shows on the mesh.
struct MeshContact {
    PeerProfile aliasProfile() const;
    ServicePeer peer;
    std::shared_ptr<const MeshIdentity> alias = std::make_shared<const MeshIdentity>(MeshIdentity::create());
};

// Binds the contact in the service's discovery identity as pairing would,
// verified unless told otherwise, and reloads the contact book.
void bindContact(AsyncTest& test, transport::TransportService& service, const PeerProfile& contact,
                 const PeerProfile& alias, ByteView secret, bool verified = true);

// Two sessions over an in-memory link, connected and in datagram mode: one
// side goes into the service's mesh Noise record, the other plays the peer.
struct DatagramSessionPair {
    DatagramSessionPair(TimerFactory& timers, ProtocolClockFunction clock);
    ~DatagramSessionPair();

    transport::TransportMeshPrivacy::MeshNoiseSession record() const;

    TestDevice alice{"alice"};
    TestDevice bob{"bob"};
    std::shared_ptr<FrameLink> localLink;
    std::shared_ptr<FrameLink> remoteLink;
    std::shared_ptr<SecureSession> local;
    std::shared_ptr<SecureSession> remote;
    std::string token = std::string(32, 't');
};

// A fast lane or committed channel the test opens, closes and fails.
class FakeRoute final : public transport::EnvelopeRoute {
public:
    explicit FakeRoute(std::string label);
    ~FakeRoute() override;
    bool open() const override;
    QCoro::Task<void> send(Bytes bytes, transport::EnvelopeRouteSend options) override;
    std::string name;
    bool isOpen = true;
    std::optional<std::string> failure;
    std::vector<Bytes> sent;
    std::vector<bool> checked;
};

class PrivateEnvelopeFixture : public TransportServiceFixture {
protected:
    PrivateEnvelopeFixture();
    ~PrivateEnvelopeFixture() override;

    void SetUp() override;

    std::string bobId() const;
    std::string bobEndpoint() const;
    transport::TransportEnvelopeSender& sender();
    transport::TransportMeshPrivateChannel& channel();
    transport::TransportFeatureHooks& features();
    transport::PrivateFeatureReceivers& receivers();
    transport::PrivateFeatureAdmissions& admissions();
    std::size_t meshPending();

    // What a send ended with, virtual time passing meanwhile.
    Outcome send(std::string text, transport::EnvelopeOptions options = {}, std::string peer = {});

    // Stores the pair's local side as the contact's open mesh Noise session.
    void holdMeshSession(DatagramSessionPair& pair, std::optional<ProtocolTime> started = std::nullopt);

    ProtocolClockFunction clockFunction();

    MeshContact bob;
};

inline const std::string kTextEnvelope = R"({"type":"text","payload":{"text":"hello","uniqueId":"m-1"}})";

}  // namespace ulvox::test

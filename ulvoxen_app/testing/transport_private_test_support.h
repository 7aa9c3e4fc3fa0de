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

#include "ulvoxen_app/testing/transport_service_fixture.h"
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
inline void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << (outcome.errorType ? outcome.errorType->name() : "success") << " \"" << outcome.message << '"';
}

// A contact: its device identity and the alias it shows on the mesh.
struct MeshContact {
    PeerProfile aliasProfile() const {
        PeerProfile profile;
        profile.id = alias->id();
        profile.name = "Bob";
        profile.identity = alias->publicKeys();
        return profile;
    }
    ServicePeer peer;
    std::shared_ptr<const MeshIdentity> alias = std::make_shared<const MeshIdentity>(MeshIdentity::create());
};

// Binds the contact in the service's discovery identity as pairing would,
// verified unless told otherwise, and reloads the contact book.
inline void bindContact(AsyncTest& test, transport::TransportService& service, const PeerProfile& contact,
                        const PeerProfile& alias, ByteView secret, bool verified = true) {
    ContactBinding binding;
    binding.aliasProfile = alias;
    binding.contactProfile = contact;
    binding.secret = SecretBytes(secret);
    binding.verified = verified;
    binding.inPersonAuthorized = verified;
    binding.current = alias;
    auto bound = service.discoveryIdentity().bind(std::move(binding));
    runTask(awaitResult(bound));
    (void)test;
    service.contactBook().load();
}

// Two sessions over an in-memory link, connected and in datagram mode: one
// side goes into the service's mesh Noise record, the other plays the peer.
struct DatagramSessionPair {
    DatagramSessionPair(TimerFactory& timers, ProtocolClockFunction clock) {
        auto [first, second] = InMemoryFrameLink::createPair();
        localLink = std::move(first);
        remoteLink = std::move(second);
        local = std::make_shared<SecureSession>(timers, clock, *localLink, alice.device, true, alice.privateProfile,
                                                alice.discovery, alice.publicProfile);
        remote = std::make_shared<SecureSession>(timers, clock, *remoteLink, bob.device, false, bob.privateProfile,
                                                 bob.discovery, bob.publicProfile);
        runTask(local->start());
        runTask(remote->start());
        VirtualTimerFactory::settle();
        runTask(local->consent());
        runTask(remote->consent());
        VirtualTimerFactory::settle();
        local->useDatagrams();
        remote->useDatagrams();
    }
    ~DatagramSessionPair() {
        local.reset();
        remote.reset();
    }

    transport::TransportMeshPrivacy::MeshNoiseSession record() const { return {localLink, local, token}; }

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
    explicit FakeRoute(std::string label) : name(std::move(label)) {}
    bool open() const override { return isOpen; }
    QCoro::Task<void> send(Bytes bytes, transport::EnvelopeRouteSend options) override {
        if (failure) throw StateError(*failure);
        sent.push_back(std::move(bytes));
        checked.push_back(static_cast<bool>(options.current));
        co_return;
    }
    std::string name;
    bool isOpen = true;
    std::optional<std::string> failure;
    std::vector<Bytes> sent;
    std::vector<bool> checked;
};

class PrivateEnvelopeFixture : public TransportServiceFixture {
protected:
    void SetUp() override {
        // A table that closes the service and sets up again starts without
        // the services the closing dropped.
        if (!services) services = std::make_unique<AppServices>();
        connections = std::make_shared<ConnectionService>(*services);
        build();
        initialize();
        // Frames of a nameless profile are refused by the mesh.
        login->username = QStringLiteral("Alice");
        bindContact(*this, *service, bob.peer.profile(), bob.aliasProfile(), bob.peer.secret);
        connections->cacheMapping(bobEndpoint(), bobId());
    }

    std::string bobId() const { return bob.peer.device.id(); }
    std::string bobEndpoint() const { return "mesh:" + bob.alias->id(); }
    transport::TransportEnvelopeSender& sender() { return service->envelopeSender(); }
    transport::TransportMeshPrivateChannel& channel() { return service->meshPrivate(); }
    transport::TransportFeatureHooks& features() { return service->applicationDispatch().features; }
    std::size_t meshPending() { return service->diagnostics().pending; }

    // What a send ended with, virtual time passing meanwhile.
    Outcome send(std::string text, transport::EnvelopeOptions options = {}, std::string peer = {}) {
        if (peer.empty()) peer = bobId();
        return runAdvancing(
            captureOutcome(sender().sendEnvelope(std::move(peer), std::move(text), std::move(options))));
    }

    // Stores the pair's local side as the contact's open mesh Noise session.
    void holdMeshSession(DatagramSessionPair& pair, std::optional<ProtocolTime> started = std::nullopt) {
        service->meshPrivacy().setMeshNoise(bobId(), pair.record(), started.value_or(service->now()));
    }

    ProtocolClockFunction clockFunction() {
        return [this] { return service->now(); };
    }

    MeshContact bob;
};

inline const std::string kTextEnvelope = R"({"type":"text","payload":{"text":"hello","uniqueId":"m-1"}})";

}  // namespace ulvox::test

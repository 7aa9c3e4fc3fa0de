/*
 * Sets up a service with one bound contact, Bob, so envelope tests can send to him over a fake
 * route or a secure session. SetUp builds the service, names the login, then binds Bob and maps
 * his mesh endpoint to his device id, which send relies on when no peer is given.
 * DatagramSessionPair runs both ends of a session in memory, and holdMeshSession hands its local
 * end to the service.
 */
#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"

#include "ulvox_protocol/errors.h"

namespace ulvox::test {

void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << (outcome.errorType ? outcome.errorType->name() : "success") << " \"" << outcome.message << '"';
}

PeerProfile MeshContact::aliasProfile() const {
    PeerProfile profile;
    profile.id = alias->id();
    profile.name = "Bob";
    profile.identity = alias->publicKeys();
    return profile;
}

void bindContact(AsyncTest& test, transport::TransportService& service, const PeerProfile& contact,
                 const PeerProfile& alias, ByteView secret, bool verified) {
    ContactBinding binding;
    binding.aliasProfile = alias;
    binding.contactProfile = contact;
    binding.secret = SecretBytes(secret);
    binding.verified = verified;
    // One flag drives both settings, so a contact cannot be verified here without also being
    // authorized in person.
    binding.inPersonAuthorized = verified;
    binding.current = alias;
    auto bound = service.discoveryIdentity().bind(std::move(binding));
    runTask(awaitResult(bound));
    (void)test;
    // Loaded after the binding has finished, so that the contact book can pick up the new contact.
    service.contactBook().load();
}

DatagramSessionPair::DatagramSessionPair(TimerFactory& timers, ProtocolClockFunction clock) {
    auto [first, second] = InMemoryFrameLink::createPair();
    localLink = std::move(first);
    remoteLink = std::move(second);
    local = std::make_shared<SecureSession>(timers, clock, *localLink, alice.device, true, alice.privateProfile,
                                            alice.discovery, alice.publicProfile);
    remote = std::make_shared<SecureSession>(timers, clock, *remoteLink, bob.device, false, bob.privateProfile,
                                             bob.discovery, bob.publicProfile);
    runTask(local->start());
    runTask(remote->start());
    // Both ends have been started by now, so the frames each waits for from the other can flow.
    // Consent follows only once this exchange has settled, and datagrams only after both consents.
    VirtualTimerFactory::settle();
    runTask(local->consent());
    runTask(remote->consent());
    VirtualTimerFactory::settle();
    local->useDatagrams();
    remote->useDatagrams();
}

DatagramSessionPair::~DatagramSessionPair() {
    // The sessions were built on references to the links, so they are let go before the links are.
    local.reset();
    remote.reset();
}

transport::TransportMeshPrivacy::MeshNoiseSession DatagramSessionPair::record() const {
    return {localLink, local, token};
}

FakeRoute::FakeRoute(std::string label) : name(std::move(label)) {}
FakeRoute::~FakeRoute() = default;

bool FakeRoute::open() const { return isOpen; }

QCoro::Task<void> FakeRoute::send(Bytes bytes, transport::EnvelopeRouteSend options) {
    // Throws before anything is recorded, so a failed send leaves no trace and sent and checked
    // keep equal lengths, entry for entry.
    if (failure) throw StateError(*failure);
    sent.push_back(std::move(bytes));
    checked.push_back(static_cast<bool>(options.current));
    co_return;
}

PrivateEnvelopeFixture::PrivateEnvelopeFixture() = default;
PrivateEnvelopeFixture::~PrivateEnvelopeFixture() = default;

void PrivateEnvelopeFixture::SetUp() {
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

std::string PrivateEnvelopeFixture::bobId() const { return bob.peer.device.id(); }
std::string PrivateEnvelopeFixture::bobEndpoint() const { return "mesh:" + bob.alias->id(); }
transport::TransportEnvelopeSender& PrivateEnvelopeFixture::sender() { return service->envelopeSender(); }
transport::TransportMeshPrivateChannel& PrivateEnvelopeFixture::channel() { return service->meshPrivate(); }
transport::TransportFeatureHooks& PrivateEnvelopeFixture::features() {
    return service->applicationDispatch().features;
}
transport::PrivateFeatureReceivers& PrivateEnvelopeFixture::receivers() {
    return service->applicationDispatch().receivers;
}
transport::PrivateFeatureAdmissions& PrivateEnvelopeFixture::admissions() {
    return service->applicationDispatch().admissions;
}
std::size_t PrivateEnvelopeFixture::meshPending() { return service->diagnostics().pending; }

Outcome PrivateEnvelopeFixture::send(std::string text, transport::EnvelopeOptions options, std::string peer) {
    if (peer.empty()) peer = bobId();
    return runAdvancing(captureOutcome(sender().sendEnvelope(std::move(peer), std::move(text), std::move(options))));
}

void PrivateEnvelopeFixture::holdMeshSession(DatagramSessionPair& pair, std::optional<ProtocolTime> started) {
    // A test can pass an earlier start to make the session look older; without one it starts now.
    service->meshPrivacy().setMeshNoise(bobId(), pair.record(), started.value_or(service->now()));
}

ProtocolClockFunction PrivateEnvelopeFixture::clockFunction() {
    // Looks the service up on each call, so the clock follows a service that was set up again. The
    // fixture must outlive the function.
    return [this] { return service->now(); };
}

}  // namespace ulvox::test

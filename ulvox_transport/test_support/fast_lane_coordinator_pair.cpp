/*
 * Builds two connected coordinator devices for tests and reads back what one of them asked of the
 * other. Pairing first creates both ends of the transfer control, then wires each device: hooks
 * that answer from the device's own fields, a coordinator over its backend, and a handler that
 * passes the control's requests to that coordinator. What the coordinator reports through the
 * hooks ends up in the device's lists, which a test can inspect. The hooks refer back to the
 * device, so it must stay at its address while they can still run.
 */
#include "ulvox_transport/test_support/fast_lane_coordinator_pair.h"

#include <QCoroTask>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"

namespace ulvox::test {

namespace {

// Needs self.control to be set already, because the coordinator is built on it. The peer is read
// only during this call, for its id and key, whereas self and timers are kept by reference in the
// hooks.
void wireCoordinatorDevice(CoordinatorDevice& self, const CoordinatorDevice& peer,
                           std::shared_ptr<FastLaneBackend> backend, TimerFactory& timers,
                           const ProtocolClockFunction& clock) {
    self.backend = backend;
    self.access[peer.id()] = FastLanePeerAccess{.identityKey = peer.key(), .allowed = true, .routeHops = 1};
    FastLaneCoordinatorHooks hooks;
    // Looked up at each call, so a test that edits or erases an entry in access changes the next
    // answer; a peer without an entry gives nullopt.
    hooks.accessOf = [&self](const std::string& peerId) -> std::optional<FastLanePeerAccess> {
        const auto found = self.access.find(peerId);
        if (found == self.access.end()) return std::nullopt;
        return found->second;
    };
    hooks.discoveryProof = [&self] { return CurrentDiscovery{0, self.identity.discovery, self.identity.publicProfile}; };
    hooks.incomingFileWanted = [&self](std::string, std::string, std::int64_t, std::string) -> QCoro::Task<bool> {
        co_return self.fileWanted;
    };
    hooks.openAuthenticated = [&timers, clock, &self](FastLaneLinkBinding binding) {
        AuthenticatedFastLaneSetup setup;
        setup.timers = &timers;
        setup.clock = clock;
        setup.current = [] { return true; };
        setup.identity = self.identity.device;
        setup.localProfile = self.identity.privateProfile;
        setup.initiator = binding.initiator;
        setup.link = binding.link;
        setup.proof = binding.proof;
        setup.onClosed = binding.onClosed;
        setup.deliver = [&self](Bytes bytes) -> QCoro::Task<void> {
            self.delivered.push_back(std::move(bytes));
            co_return;
        };
        setup.identityKey = binding.identityKey;
        setup.peerId = binding.peerId;
        setup.discovery = binding.discovery;
        return AuthenticatedFastLane::open(std::move(setup));
    };
    hooks.install = [&self](const std::string& peerId, const std::shared_ptr<AuthenticatedFastLane>& lane) {
        self.installs.push_back(peerId);
        self.installedLanes.push_back(lane);
    };
    hooks.uninstall = [&self](const std::string& peerId, const std::shared_ptr<AuthenticatedFastLane>& lane) {
        // The suffix tells whether a lane was passed: peer p gives p:lane with one and p:none with
        // a null pointer.
        self.uninstalls.push_back(peerId + (lane ? ":lane" : ":none"));
    };
    hooks.approvalRequired = [&self](const std::string& peerId, const std::string& uniqueId) {
        self.approvals.push_back(peerId + ":" + uniqueId);
    };
    hooks.now = clock;
    self.coordinator = std::make_unique<FastLaneCoordinator>(backend, *self.control, timers, std::move(hooks));
    // The handler holds a plain pointer, not ownership, so requests must not arrive once this
    // coordinator is gone or replaced.
    auto* coordinator = self.coordinator.get();
    self.control->setHandler(
        [coordinator](std::string peerId, std::string method, ValueMap body) -> QCoro::Task<std::optional<ValueMap>> {
            // This method has its own call, which takes neither peer nor body; handle receives
            // every other method.
            if (method == "capabilities") {
                auto asking = coordinator->capabilities();
                ValueMap reply = co_await asking;
                co_return reply;
            }
            auto handling = coordinator->handle(std::move(peerId), std::move(method), std::move(body));
            auto reply = co_await handling;
            co_return reply;
        });
}

}  // namespace

CoordinatorDevice::CoordinatorDevice(const std::string& name) : identity(name) {}

std::string CoordinatorDevice::id() const { return identity.privateProfile.id; }

std::string CoordinatorDevice::key() const { return MeshIdentity::publicId(*identity.privateProfile.identity); }

void pairCoordinators(CoordinatorDevice& alice, std::shared_ptr<FastLaneBackend> aliceBackend, CoordinatorDevice& bob,
                      std::shared_ptr<FastLaneBackend> bobBackend, TimerFactory& timers, ProtocolClockFunction clock) {
    auto [first, second] = InMemoryPrivateTransferControl::createPair(timers, alice.id(), bob.id());
    alice.control = std::move(first);
    bob.control = std::move(second);
    wireCoordinatorDevice(alice, bob, std::move(aliceBackend), timers, clock);
    wireCoordinatorDevice(bob, alice, std::move(bobBackend), timers, clock);
}

std::vector<ValueMap> coordinatorRequestsSent(const CoordinatorDevice& device, const std::string& method) {
    std::vector<ValueMap> requests;
    for (const auto& request : device.control->sent()) {
        if (request.method == method) requests.push_back(request.body);
    }
    return requests;
}

}  // namespace ulvox::test

// Two transport services on joined routers whose users become contacts over
// the mesh: the lower device asks, the other accepts, and the pairing
// session stays as each side's mesh private session with the other. Time
// moves on both devices at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvoxen_app/transport_service/testing/two_device_pairing_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"

namespace ulvox::test {

// Both devices run on clocks that only the test moves, so every wait here is a loop of turns with
// a limit. pair() joins the pieces: lower() starts the pairing, the storeRequest hook catches the
// request on the higher device, and the test accepts it from there.
class MeshContactsFixture : public TwoDevicePairingFixture {
protected:
    using Requests = std::vector<std::shared_ptr<PeerConnectionRequest>>;

    // Set in the constructor because googletest runs SetUp later, so the flag already stands when
    // the base fixture sets up.
    MeshContactsFixture() { guardedLinks = true; }

    // The base SetUp comes first: the lines after it dereference both services.
    void SetUp() override {
        TwoDevicePairingFixture::SetUp();
        collect(*service, requestsHere);
        collect(*other.service, requestsThere);
    }

    static void collect(transport::TransportService& device, Requests& requests) {
        // The hook keeps a reference to the fixture's own vector, and the stored shared_ptr keeps
        // the request alive until a test accepts it.
        device.meshPairing().requests.storeRequest = [&requests](const std::string&,
                                                                 std::shared_ptr<PeerConnectionRequest> request) {
            requests.push_back(std::move(request));
        };
    }

    // One turn is 20 ms on each device, this one first, so the two clocks stay level between
    // turns.
    void turn() {
        advance(std::chrono::milliseconds(20));
        other.advance(std::chrono::milliseconds(20));
    }
    // The condition is tested before each turn, so nothing moves if it already holds. Reaching the
    // limit (500 turns, 10 s of test time) is not reported; the caller has to check what it waited
    // for.
    void turnUntil(const std::function<bool()>& done, int turns = 500) {
        for (int i = 0; i < turns && !done(); ++i) turn();
    }
    // For a task that needs the other device to answer: the shared result can be polled while both
    // clocks move, for up to 2000 turns or 40 s of test time.
    template <typename T>
    T runTurning(QCoro::Task<T> task) {
        auto result = SharedResult<T>::fromTask(std::move(task));
        turnUntil([&] { return result.isFinished(); }, 2000);
        EXPECT_TRUE(result.isFinished());
        return runTask(awaitResult(result));
    }

    // Each presence now carries what the profiles declare.
    void announceBoth() {
        runAdvancing(service->mesh().announce());
        runAdvancing(other.service->mesh().announce());
        // The condition is never true, so this is a plain wait of 10 turns, 200 ms on both
        // devices.
        turnUntil([] { return false; }, 10);
    }

    // The order is that of the id strings, so either device may turn out to be the lower one from
    // run to run.
    transport::TransportService& lower() {
        return service->publicDiscoveryId() < other.service->publicDiscoveryId() ? *service : *other.service;
    }
    transport::TransportService& higher() { return &lower() == service.get() ? *other.service : *service; }
    Requests& requestsOf(transport::TransportService& device) {
        return &device == service.get() ? requestsHere : requestsThere;
    }

    // A failed ASSERT leaves only this method, not the calling test.
    void pair() {
        const MeshPeer* target = lower().mesh().routes().peers().find(higher().publicDiscoveryId());
        ASSERT_NE(target, nullptr);
        transport::MeshPairingStart start;
        start.conversationRequested = true;
        // The time of the request comes from the asking device's own clock.
        start.requestedConversationAt = lower().now();
        const auto session = runAdvancing(
            lower().meshPairing().beginMeshPairing(*target, MeshPairing::newSessionId(), true, false, false, start));
        ASSERT_TRUE(session);
        // Stops at the first request; the check after it also fails if a second one came with it.
        turnUntil([&] { return !requestsOf(higher()).empty(); });
        ASSERT_EQ(requestsOf(higher()).size(), 1U);
        runAdvancing(requestsOf(higher()).front()->accept());
        // Waits for both sides, since one may hold its session some turns before the other.
        turnUntil([&] { return lower().meshNoiseSessions() > 0 && higher().meshNoiseSessions() > 0; });
        settle();
        ASSERT_NE(service->meshPrivacy().meshNoise(bobId()), nullptr);
        ASSERT_NE(other.service->meshPrivacy().meshNoise(aliceId()), nullptr);
    }

    // Alice is `service` and Bob is `other`, whichever of them is lower.
    std::string aliceId() { return service->localProfile().id; }
    std::string bobId() { return other.service->localProfile().id; }
    std::string aliceAlias() { return service->publicProfile().id; }
    std::string bobAlias() { return other.service->publicProfile().id; }

    Requests requestsHere;
    Requests requestsThere;
};

}  // namespace ulvox::test

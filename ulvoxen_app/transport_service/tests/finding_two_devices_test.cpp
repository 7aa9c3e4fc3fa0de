// Finding between two transport services whose routers are joined by one
// link and who know each other as verified contacts: a ring and a search
// from one reach the other's receiver with a port for the sender, and the
// answer goes back through that port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulvoxen_app/transport_service/testing/two_device_pairing_fixture.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"

namespace ulvox::test {
namespace {

// Both services bind each other with one shared secret in SetUp(), after which a case attaches
// receivers with listen(), takes a port for the other side and sends a control through it. The
// receiver stores the port and the method it was handed, so a case can check who sent the control
// and reply through that same port. Delivery needs time to pass, so waitFor() advances the clock
// until the expected number has arrived.
const std::string kTwoDeviceFindingId = "AAECAwQFBgcICQoLDA0ODxAR";
const std::string kTwoDeviceFindingGrant = "EhMUFRYXGBkaGxwdHh8gISIj";

// The identifier and grant are the same for every control built here, so an acknowledgement
// carries those of the ring it answers. An omitted state stays unset.
FindingControl twoDeviceControl(FindingMethod method, std::optional<bool> state = std::nullopt) {
    FindingControlFields fields;
    fields.grant = kTwoDeviceFindingGrant;
    fields.state = state;
    return FindingControl(kTwoDeviceFindingId, method, 0, fields);
}

// Both vectors grow together in the receiver, so ports[i] is the port that came with methods[i].
struct FindingHeard {
    std::vector<transport::FindingContactPort> ports;
    std::vector<FindingMethod> methods;
};

class FindingTwoDevicesTest : public TwoDevicePairingFixture {
protected:
    void SetUp() override {
        TwoDevicePairingFixture::SetUp();
        service->onInit();
        other.service->onInit();
        // The same secret goes to both bindings, with the profiles swapped, so that each side
        // holds the other as a contact under matching key material.
        const Bytes secret = crypto::randomBytes(32);
        bindContact(*this, *service, other.service->localProfile(), other.service->publicProfile(), secret);
        bindContact(*this, *other.service, service->localProfile(), service->publicProfile(), secret);
        alice = service->localProfile().id;
        bob = other.service->localProfile().id;
    }

    // Returns the function that detaches the receiver. The receiver keeps a reference to heard, so
    // heard must outlive the attachment; the cases therefore run the detach before they end.
    static std::function<QCoro::Task<void>()> listen(transport::TransportService& device, FindingHeard& heard) {
        return device.finding().attachFindingReceiver(
            [&heard](transport::FindingContactPort port, FindingControl control) -> QCoro::Task<void> {
                heard.ports.push_back(port);
                heard.methods.push_back(control.method());
                co_return;
            });
    }

    // Takes at most 200 steps of 100 ms, 20 seconds in all, and stops early once count is reached.
    // Running out of steps is not reported here, so the caller must assert on what arrived.
    void waitFor(const FindingHeard& heard, std::size_t count) {
        for (int i = 0; i < 200 && heard.methods.size() < count; ++i) advance(std::chrono::milliseconds(100));
    }

    std::string alice;
    std::string bob;
};

TEST_F(FindingTwoDevicesTest, ARingReachesTheContactAndItsAcknowledgementComesBack) {
    FindingHeard atBob;
    FindingHeard atAlice;
    auto detachBob = listen(*other.service, atBob);
    auto detachAlice = listen(*service, atAlice);
    transport::FindingContactPort port = service->finding().findingContactPort(bob);
    ASSERT_TRUE(port.allowed());

    runAdvancing(port.send(twoDeviceControl(FindingMethod::ring), [] { return true; }));
    waitFor(atBob, 1);
    // An ASSERT rather than an EXPECT, because ports[0] is read next and would not exist if
    // nothing had arrived. The first recorded refusal, if there is one, is printed as a hint.
    ASSERT_EQ(atBob.methods, std::vector<FindingMethod>{FindingMethod::ring})
        << (refusals.empty() ? std::string() : refusals.front());
    EXPECT_EQ(atBob.ports[0].peerId, alice);
    EXPECT_FALSE(atBob.ports[0].ingress.has_value());
    ASSERT_TRUE(atBob.ports[0].allowed());

    // The answer travels back through the port the control came with.
    runAdvancing(atBob.ports[0].send(twoDeviceControl(FindingMethod::ringAck, true), [] { return true; }));
    waitFor(atAlice, 1);
    ASSERT_EQ(atAlice.methods, std::vector<FindingMethod>{FindingMethod::ringAck})
        << (refusals.empty() ? std::string() : refusals.front());
    EXPECT_EQ(atAlice.ports[0].peerId, bob);

    runTask(detachBob());
    runTask(detachAlice());
}

TEST_F(FindingTwoDevicesTest, AControlForAContactWhoDetachedIsRefused) {
    FindingHeard atBob;
    auto detachBob = listen(*other.service, atBob);
    // Only the receiver is detached; the contact binding from SetUp() remains, so a port for bob
    // can still be asked for.
    runTask(detachBob());
    transport::FindingContactPort port = service->finding().findingContactPort(bob);
    runAdvancing(port.send(twoDeviceControl(FindingMethod::search), [] { return true; }));
    settle();
    // An empty list proves something only after a control has had time to arrive, hence the extra
    // second after settling.
    advance(std::chrono::seconds(1));
    EXPECT_TRUE(atBob.methods.empty());
}

}  // namespace
}  // namespace ulvox::test

// Finding's contact ports and receiver binding over scripted transport
// state: which contacts a port admits and when it retires for good, the
// path each method takes (direct Bluetooth, routed, transient, refused),
// what a received control needs before it reaches the receiver, and the
// binding's attach, close and receptions in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/core/transport_radio_ports.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"
#include "ulvoxen_app/transport_service/testing/finding_fakes.h"

namespace ulvox::test {
namespace {

using TransportFindingTest = FindingFixture;

TEST_F(TransportFindingTest, AContactWithoutVerifiedFingerprintIsNeverAllowed) {
    verified.erase(kFindingContact);
    // The port keeps the fingerprint found when it was made. Made without one, it stays refused
    // even after the contact is verified on the next lines; only a new port, as at the end, picks
    // the verification up.
    FindingContactPort port = finding->findingContactPort(kFindingContact);
    EXPECT_EQ(port.fingerprint, "");
    verified[kFindingContact] = kFindingPrint;
    EXPECT_FALSE(port.allowed());
    // The caller's check agrees, so the refusal comes from the port. It arrives as an error of the
    // send's task, not as a silent drop.
    expectTaskError<StateError>(port.send(findingControl(FindingMethod::search), [] { return true; }),
                                transport::kFindingContactRetired);
    EXPECT_TRUE(finding->findingContactPort(kFindingContact).allowed());
}

TEST_F(TransportFindingTest, APortRetiresForGoodWhenItsStateMoves) {
    // move changes one piece of state and back restores the exact value. The conversation
    // revision, for instance, goes from 1 to 9 and back to 1, so a port that merely compared
    // values would become allowed again.
    struct Case {
        const char* name;
        std::function<void(TransportFindingTest&)> move;
        std::function<void(TransportFindingTest&)> back;
    };
    const Case cases[] = {
        {"conversation revision", [](auto& t) { t.revision.conversation = 9; },
         [](auto& t) { t.revision.conversation = 1; }},
        {"verification revision", [](auto& t) { t.revision.verification = 9; },
         [](auto& t) { t.revision.verification = 3; }},
        {"verified fingerprint", [](auto& t) { t.verified[kFindingContact] = std::string(64, 'e'); },
         [](auto& t) { t.verified[kFindingContact] = kFindingPrint; }},
        {"floor contact", [](auto& t) { t.floor.clear(); }, [](auto& t) { t.floor.insert(kFindingContact); }},
        {"a beacon adopted", [](auto& t) { t.beacon = std::make_shared<ScriptedBeacon>(); },
         [](auto& t) { t.beacon.reset(); }},
        {"disposal", [](auto& t) { t.disposed = true; }, [](auto& t) { t.disposed = false; }},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Each case needs its own port, because the one before is retired for good.
        FindingContactPort port = finding->findingContactPort(kFindingContact);
        EXPECT_TRUE(port.allowed());
        entry.move(*this);
        EXPECT_FALSE(port.allowed());
        entry.back(*this);
        // The state now equals the one the port was made in, and the port must still refuse. This
        // keeps an operation begun before a change from carrying on after it.
        EXPECT_FALSE(port.allowed());
        // Only the old port is spent. A new one made from the same state is allowed, so nothing is
        // left over in the finding service or for the next case.
        EXPECT_TRUE(finding->findingContactPort(kFindingContact).allowed());
    }
}

TEST_F(TransportFindingTest, BeaconConsentStandsInForFloorContact) {
    // Without floor contact the contact is refused, which shows that the permission two lines
    // further on comes from the beacon consent alone.
    floor.clear();
    EXPECT_FALSE(finding->contactAllowed(kFindingContact));
    beaconConsent.insert(kFindingContact);
    EXPECT_TRUE(finding->contactAllowed(kFindingContact));
    // The contact's identity no longer matches the verified fingerprint. Consent replaces floor
    // contact but not this match, so the contact is refused and no fingerprint is given out
    // either.
    identities[kFindingContact] = std::string(64, 'e');
    EXPECT_FALSE(finding->contactAllowed(kFindingContact));
    EXPECT_EQ(finding->findingFingerprint(kFindingContact), std::nullopt);
}

TEST_F(TransportFindingTest, EachMethodTakesItsPath) {
    // A caller's check that always agrees, so that each outcome below is decided by the method and
    // the port.
    const auto always = [] { return true; };
    // Beacon recovery never leaves through a contact port, and nothing is
    // sealed for it.
    for (FindingMethod method : {FindingMethod::beaconExitRequest, FindingMethod::beaconExitChallenge}) {
        FindingContactPort port = finding->findingContactPort(kFindingContact);
        // A method that may not use the port ends as a cancelled admission, while a retired port
        // gives a StateError. Callers can tell the two apart by the type.
        EXPECT_THROW(runTask(port.send(findingControl(method), always)), MessageAdmissionCancelled);
    }
    EXPECT_TRUE(sealed.empty());

    FindingContactPort port = finding->findingContactPort(kFindingContact);
    runTask(port.send(findingControl(FindingMethod::ring), always));
    ASSERT_EQ(routedSends.size(), 1u);
    // A routed send is addressed to the contact's alias, not to its contact id. It may live for
    // 86400 seconds, which is 24 hours, so a ring can still arrive long after it was sent.
    EXPECT_EQ(routedSends[0].recipient, "alias-1");
    EXPECT_EQ(routedSends[0].options.lifetime, std::chrono::microseconds(std::chrono::seconds(86400)));
    EXPECT_FALSE(routedSends[0].options.waitForAllLinks);
    EXPECT_EQ(routedSends[0].options.priority, TransmissionPriority::control);

    runTask(port.send(findingControl(FindingMethod::probe), always));
    ASSERT_EQ(direct.size(), 1u);
    // A probe goes out directly and lives for only 20 seconds. Outside beacon mode it is not
    // limited and carries no current check, so that function is empty and must not be called.
    EXPECT_EQ(direct[0].lifetime, std::chrono::microseconds(std::chrono::seconds(20)));
    EXPECT_FALSE(direct[0].options.limitedMode);
    EXPECT_FALSE(direct[0].options.current);
    // Only a Bluetooth link the transport owns.
    EXPECT_EQ(direct[0].options.linkFilter("ble:c:AA"), true);
    EXPECT_EQ(direct[0].options.linkFilter("ble:c:BB"), false);
    EXPECT_EQ(direct[0].options.linkFilter("lan:peer"), false);
    bluetooth = false;
    // The filter reads the Bluetooth state at each call instead of keeping the answer from when
    // the send was made. The link accepted a moment ago is refused once Bluetooth is off.
    EXPECT_EQ(direct[0].options.linkFilter("ble:c:AA"), false);
    bluetooth = true;

    // A search takes the transient path and is addressed by contact id. It adds nothing to the
    // record of seals, which is why that record holds just two entries at the end, for the ring
    // and the probe.
    runTask(port.send(findingControl(FindingMethod::search), always));
    EXPECT_EQ(transient, std::vector<std::string>{kFindingContact});
    EXPECT_EQ(transientChecks, std::vector<bool>{true});
    EXPECT_EQ(transientConsent, std::vector<bool>{false});
    // Outside beacon mode nothing is sealed under beacon consent.
    EXPECT_EQ(sealConsents, (std::vector<bool>{false, false}));
}

TEST_F(TransportFindingTest, InBeaconModeARingIsRefusedAndDirectSendsAreLimited) {
    // Beacon and consent are set before the port is made. Adopting a beacon retires the ports that
    // exist by then, so the other order would test a retired port.
    beacon = std::make_shared<ScriptedBeacon>();
    beaconConsent.insert(kFindingContact);
    FindingContactPort port = finding->findingContactPort(kFindingContact);
    const auto always = [] { return true; };
    EXPECT_THROW(runTask(port.send(findingControl(FindingMethod::ring), always)), MessageAdmissionCancelled);
    EXPECT_TRUE(sealed.empty());
    runTask(port.send(findingControl(FindingMethod::probeReply), always));
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_TRUE(direct[0].options.limitedMode);
    // Direct sends in beacon mode must carry a current check. Its presence is asserted first,
    // because calling an empty std::function throws.
    ASSERT_TRUE(direct[0].options.current);
    EXPECT_TRUE(direct[0].options.current());
    EXPECT_EQ(sealConsents, std::vector<bool>{true});
    // A stop takes the transient path like a search, but here it is sent under beacon consent.
    runTask(port.send(findingControl(FindingMethod::stop), always));
    EXPECT_EQ(transientConsent, std::vector<bool>{true});
}

TEST_F(TransportFindingTest, SendRefusals) {
    FindingContactPort port = finding->findingContactPort(kFindingContact);
    // The port itself is in order and only the caller's check says no. The error is nevertheless
    // the one of a retired contact, so the message does not tell which side withdrew.
    expectTaskError<StateError>(port.send(findingControl(FindingMethod::search), [] { return false; }),
                                transport::kFindingContactRetired);
    // Without a profile there is no route to send to. The send fails with its own error, so the
    // admission of the contact and the route are separate conditions.
    profile.reset();
    FindingContactPort unrouted = finding->findingContactPort(kFindingContact);
    expectTaskError<StateError>(unrouted.send(findingControl(FindingMethod::search), [] { return true; }),
                                transport::kFindingRouteUnavailable);
    profile = PeerProfile();
    struct Case {
        FindingMethod method;
        const char* message;
    };
    for (const Case& entry : {Case{FindingMethod::probe, transport::kFindingDirectSendRetired},
                              Case{FindingMethod::permission, transport::kFindingOperationRetired}}) {
        SCOPED_TRACE(entry.message);
        // The hook below moves the revision in each round, so a new port is needed that starts
        // from the current value.
        FindingContactPort moved = finding->findingContactPort(kFindingContact);
        // The conversation moves while the control is being sealed. The port is good when the send
        // starts and retired when the seal is done, so permission has to be checked again after
        // that wait. The direct path and the routed one report it with different messages.
        duringSeal = [this] { ++revision.conversation; };
        FindingControlFields fields;
        fields.state = true;
        const FindingControl sent = entry.method == FindingMethod::permission
                                        ? FindingControl(kFindingId, FindingMethod::permission, 0, fields)
                                        : findingControl(entry.method);
        expectTaskError<StateError>(moved.send(sent, [] { return true; }), entry.message);
    }
    // Sealing had already happened in both rounds, yet nothing may leave on either path once the
    // port is retired.
    EXPECT_TRUE(direct.empty());
    EXPECT_TRUE(routedSends.empty());
}

TEST_F(TransportFindingTest, StandingFingerprint) {
    EXPECT_EQ(finding->findingStandingFingerprint(kFindingContact), kFindingPrint);
    // It asks for no conversation consent.
    floor.clear();
    // Unlike contactAllowed, the standing fingerprint does not depend on floor contact, so the
    // result is the same with the floor empty.
    EXPECT_EQ(finding->findingStandingFingerprint(kFindingContact), kFindingPrint);
    blocked.insert(kFindingContact);
    EXPECT_EQ(finding->findingStandingFingerprint(kFindingContact), std::nullopt);
    blocked.clear();
    EXPECT_EQ(finding->findingStandingFingerprint(kFindingContact), kFindingPrint);
    // Under restriction a contact needs explicit authorization. The same contact goes from no
    // fingerprint to its own one as soon as it is in the authorized set.
    restricted = true;
    EXPECT_EQ(finding->findingStandingFingerprint(kFindingContact), std::nullopt);
    authorized.insert(kFindingContact);
    EXPECT_EQ(finding->findingStandingFingerprint(kFindingContact), kFindingPrint);
    // After disposal the question itself fails with an error. An empty result is kept for a
    // contact without standing, so a caller does not mistake a closed directory for a refusal.
    disposed = true;
    expectError<StateError>([&] { finding->findingStandingFingerprint(kFindingContact); },
                            transport::kFindingDirectoryUnavailable);
}

TEST_F(TransportFindingTest, ReceivedControlsNeedAReceiverAndDirectOnesABluetoothIngress) {
    // A valid ring without a receiver is an error for the sender of the call and is not dropped
    // quietly.
    expectTaskError<StateError>(
        finding->receiveFindingApplication(kFindingContact, Value(findingControl(FindingMethod::ring).toJson()), nullptr),
        transport::kFindingReceiverUnavailable);
    std::vector<FindingContactPort> ports;
    std::vector<FindingMethod> methods;
    auto detach = finding->attachFindingReceiver(
        [&ports, &methods](FindingContactPort port, FindingControl received) -> QCoro::Task<void> {
            ports.push_back(port);
            methods.push_back(received.method());
            co_return;
        });
    // There is a single receiver slot. A second attach throws at the call itself, before any task
    // exists, and the first receiver stays in place.
    expectError<StateError>([&] { finding->attachFindingReceiver([](auto, auto) -> QCoro::Task<void> { co_return; }); },
                            transport::kFindingReceiverOwned);

    // A probe is refused in three ways: over a local network ingress, with no ingress, and over a
    // Bluetooth ingress that is no longer current. Each gives the same error, and none reaches the
    // receiver, as the list of methods later shows.
    const auto lan = std::make_shared<const MeshDirectIngress>(ingress("lan:peer", MeshLinkMedium::localNetwork));
    expectTaskError<StateError>(
        finding->receiveFindingApplication(kFindingContact, Value(findingControl(FindingMethod::probe).toJson()), lan),
        transport::kDirectFindingIngressUnavailable);
    expectTaskError<StateError>(
        finding->receiveFindingApplication(kFindingContact, Value(findingControl(FindingMethod::probe).toJson()), nullptr),
        transport::kDirectFindingIngressUnavailable);
    const auto bluetoothIngress = std::make_shared<const MeshDirectIngress>(ingress());
    ingressCurrent = false;
    expectTaskError<StateError>(
        finding->receiveFindingApplication(kFindingContact, Value(findingControl(FindingMethod::probe).toJson()), bluetoothIngress),
        transport::kDirectFindingIngressUnavailable);
    ingressCurrent = true;

    receive(FindingMethod::probe, bluetoothIngress);
    // The ring is handed the same Bluetooth ingress as the probe, so the missing ingress on its
    // port below is a matter of the method and not of the delivery.
    receive(FindingMethod::ring, bluetoothIngress);
    ASSERT_EQ(methods, (std::vector<FindingMethod>{FindingMethod::probe, FindingMethod::ring}));
    // The probe's port is bound to the ingress it came over, the ring's to
    // none.
    ASSERT_TRUE(ports[0].ingress.has_value());
    EXPECT_TRUE(finding->opensOwnIngress(ports[0]));
    EXPECT_FALSE(ports[1].ingress.has_value());
    EXPECT_FALSE(finding->opensOwnIngress(ports[1]));
    // A copy of the probe's port whose ingress is exchanged for another link. A port cannot be
    // pointed at a link it was not opened over, so the copy is not recognised.
    FindingContactPort altered = ports[0];
    altered.ingress = ingress("ble:c:BB");
    EXPECT_FALSE(finding->opensOwnIngress(altered));
    EXPECT_TRUE(ports[0].allowed());
    // Once the transport no longer owns the link the probe came over, the port that is bound to it
    // is refused, although the contact itself is still admitted.
    ownedIngresses.erase("ble:c:AA");
    EXPECT_FALSE(ports[0].allowed());

    // Controls of contacts that are not admitted, and what is no control,
    // are dropped.
    floor.clear();
    // Both unwanted receptions end without an error and leave the count at two. Floor contact is
    // put back in between, so the second is dropped for its value alone.
    receive(FindingMethod::ring);
    floor.insert(kFindingContact);
    runTask(finding->receiveFindingApplication(kFindingContact, Value("nothing"), nullptr));
    EXPECT_EQ(methods.size(), 2u);
    runTask(detach());
    EXPECT_FALSE(finding->receiverAttached());
}

TEST_F(TransportFindingTest, DetachWaitsForAReceptionThatThenFails) {
    // The receiver waits on this, so the test decides when the reception can go on. Both locals
    // are captured by reference and have to outlive the reception, which is awaited before the
    // test ends.
    const SharedResult<void> release;
    int reached = 0;
    auto detach = finding->attachFindingReceiver(
        [&release, &reached](FindingContactPort, FindingControl) -> QCoro::Task<void> {
            ++reached;
            co_await release;
        });
    auto reception = SharedResult<void>::fromTask(
        finding->receiveFindingApplication(kFindingContact, Value(findingControl(FindingMethod::ring).toJson()), nullptr));
    // The receiver is already inside its wait here. Without that, detaching would find nothing in
    // flight and the next expectation would prove nothing.
    ASSERT_EQ(reached, 1);
    auto detaching = SharedResult<void>::fromTask(detach());
    EXPECT_FALSE(detaching.isFinished());
    // A closed binding takes nothing new.
    expectTaskError<StateError>(
        finding->receiveFindingApplication(kFindingContact, Value(findingControl(FindingMethod::ring).toJson()), nullptr),
        transport::kFindingReceiverUnavailable);
    // The receiver now returns normally, yet its reception fails: the binding was closed while it
    // ran, so the result no longer counts as received. Detaching itself ends without an error.
    release.complete();
    runTask(awaitResult(detaching));
    EXPECT_TRUE(reception.isFailed());
    expectTaskError<StateError>(awaitResult(reception), transport::kFindingReceiveRetired);
    EXPECT_FALSE(finding->receiverAttached());
    // The slot is free again.
    auto again = finding->attachFindingReceiver([](auto, auto) -> QCoro::Task<void> { co_return; });
    runTask(again());
}

TEST_F(TransportFindingTest, ReceiverErrorsPassAfterTheBookkeeping) {
    auto detach = finding->attachFindingReceiver([](FindingContactPort, FindingControl) -> QCoro::Task<void> {
        throw StateError("receiver failed");
        // This line is not reached, but it makes the lambda a coroutine. Without it the lambda
        // would be a plain function that throws at the call instead of inside its task.
        co_return;
    });
    expectTaskError<StateError>(
        finding->receiveFindingApplication(kFindingContact, Value(findingControl(FindingMethod::ring).toJson()), nullptr),
        "receiver failed");
    // Detaching waits for receptions in flight, so its finishing here shows that the failed one
    // was counted out before the error was passed on.
    runTask(detach());
}

TEST_F(TransportFindingTest, ShutdownClosesTheBindingAndRefusesAttaching) {
    auto detach = finding->attachFindingReceiver([](auto, auto) -> QCoro::Task<void> { co_return; });
    runTask(finding->close());
    EXPECT_FALSE(finding->receiverAttached());
    // The slot is empty by now, so the refusal that follows comes from the disposal, although its
    // message is the one for a slot that is taken.
    disposed = true;
    expectError<StateError>([&] { finding->attachFindingReceiver([](auto, auto) -> QCoro::Task<void> { co_return; }); },
                            transport::kFindingReceiverOwned);
    // The detach function of a binding that shutdown has already closed must still complete, so an
    // owner can call it in either order.
    runTask(detach());
}

}  // namespace
}  // namespace ulvox::test

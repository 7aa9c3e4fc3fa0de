// Finding inside the transport service, with a contact reached through the
// mesh: a port for a verified contact sends a ring into the router's queue
// and a probe only where a Bluetooth link exists, the dispatcher's "finding"
// row reaches the attached receiver, no beacon radio runs without a beacon,
// presence sets the router's announcement interval, and shutdown closes the
// receiver binding.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QString>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/power_schedule.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/mesh/mesh_router_context.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/model/beacon_configuration.h"
#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/core/transport_contact_host.h"
#include "ulvoxen_app/transport_service/core_ports/transport_devices.h"
#include "ulvoxen_app/transport_service/core/transport_radio_ports.h"
#include "ulvoxen_app/transport_service/core/transport_start.h"
#include "ulvoxen_app/transport_service/feature/transport_beacon.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"
#include "ulvoxen_app/transport_service/feature/transport_finding_presence.h"

namespace ulvox::test {
namespace {

// One id and one grant are used for each control built here. A probe also takes the id as its
// challenge, so tests can compare outcomes by method alone.
const std::string kServiceFindingId = "AAECAwQFBgcICQoLDA0ODxAR";
const std::string kServiceFindingGrant = "EhMUFRYXGBkaGxwdHh8gISIj";

// Builds a control for the given method on the fixed id and grant. The challenge is set only for a
// probe; a ring leaves that field at its default.
FindingControl serviceControl(FindingMethod method) {
    FindingControlFields fields;
    fields.grant = kServiceFindingGrant;
    if (method == FindingMethod::probe) fields.challenge = kServiceFindingId;
    return FindingControl(kServiceFindingId, method, 0, fields);
}

class TransportFindingServiceTest : public PrivateEnvelopeFixture {
protected:
    // The base set-up runs first because the service is used straight after it. onInit() follows
    // here so that each test body starts on an initialised service.
    void SetUp() override {
        PrivateEnvelopeFixture::SetUp();
        service->onInit();
    }

    transport::TransportFinding& finding() { return service->finding(); }
};

TEST_F(TransportFindingServiceTest, AVerifiedContactsPortRoutesARingAndFindsNoBluetoothForAProbe) {
    EXPECT_TRUE(finding().findingFingerprint(bobId()).has_value());
    transport::FindingContactPort port = finding().findingContactPort(bobId());
    // Asserted rather than expected: a port that is not allowed would refuse both sends below for
    // a reason this test is not about.
    ASSERT_TRUE(port.allowed());
    // The queue length before the ring is the baseline. The ring has to raise it by exactly one,
    // and the same pending + 1 after the probe shows that the refused probe left nothing queued.
    const std::size_t pending = meshPending();
    const Outcome ring = runAdvancing(captureOutcome(port.send(serviceControl(FindingMethod::ring), [] { return true; })));
    EXPECT_EQ(ring, Outcome{});
    EXPECT_EQ(meshPending(), pending + 1);
    // No Bluetooth link reaches the contact: the router's refusal reaches
    // the caller.
    const Outcome probe =
        runAdvancing(captureOutcome(port.send(serviceControl(FindingMethod::probe), [] { return true; })));
    EXPECT_TRUE(probe.errorType.has_value());
    EXPECT_EQ(meshPending(), pending + 1);
}

TEST_F(TransportFindingServiceTest, AnUnverifiedContactGetsNoFinding) {
    MeshContact carol;
    // The last argument, false, is what leaves Carol unverified. She is still bound as a contact,
    // so the refusals below come from the missing verification and not from an unknown id.
    bindContact(*this, *service, carol.peer.profile(), carol.aliasProfile(), carol.peer.secret, false);
    const std::string carolId = carol.peer.device.id();
    EXPECT_FALSE(finding().findingFingerprint(carolId).has_value());
    // A contact that may not be found still gets a port object, with an empty fingerprint. Callers
    // therefore have to ask allowed() and cannot take the mere existence of a port as permission.
    transport::FindingContactPort port = finding().findingContactPort(carolId);
    EXPECT_EQ(port.fingerprint, "");
    EXPECT_FALSE(port.allowed());
}

TEST_F(TransportFindingServiceTest, TheDispatcherHandsFindingFramesToTheReceiver) {
    std::vector<std::string> senders;
    auto detach = finding().attachFindingReceiver(
        [&senders](transport::FindingContactPort port, FindingControl) -> QCoro::Task<void> {
            // The frame names no sender, only a type and a payload. The id recorded here comes
            // from the profile handed to the handler next to the frame.
            senders.push_back(port.peerId);
            co_return;
        });
    const ValueMap map{{"type", "finding"}, {"payload", Value(serviceControl(FindingMethod::ring).toJson())}};
    // The default PrivateDelivery carries no Bluetooth ingress. A ring is accepted like that,
    // while the probe further down, sent with the same kind of delivery, is not; the method alone
    // makes the difference.
    runAdvancing(receivers().find("finding")(bob.peer.profile(), map, transport::PrivateDelivery{}));
    EXPECT_EQ(senders, std::vector<std::string>{bobId()});
    // A probe that came without a Bluetooth ingress is refused.
    const ValueMap probe{{"type", "finding"}, {"payload", Value(serviceControl(FindingMethod::probe).toJson())}};
    // The refusal is thrown through the handler's task to whoever dispatched the frame, so it can
    // be caught around runAdvancing.
    expectError<StateError>(
        [&] { runAdvancing(receivers().find("finding")(bob.peer.profile(), probe, transport::PrivateDelivery{})); },
        transport::kDirectFindingIngressUnavailable);
    // Shutdown closes the binding.
    closeService();
    // Detaching after shutdown must still finish, because an owner may run its own clean-up later
    // than the service's. The receiver holds a reference to the local list, so its binding has to
    // be gone before the test returns.
    runTask(detach());
}

TEST_F(TransportFindingServiceTest, NoBeaconRadioRunsWithoutABeacon) {
    EXPECT_FALSE(service->beacon().beaconRadioCurrent());
    const transport::BeaconReceiver beacon =
        service->applicationDispatch().beacons.find(transport::kBeaconReceiver);
    // The row's function is checked before it is called, since calling an empty std::function
    // throws std::bad_function_call and would hide which expectation failed.
    ASSERT_TRUE(beacon.current);
    EXPECT_FALSE(beacon.current());
    EXPECT_FALSE(service->contactHost().beaconRadioCurrent());
    EXPECT_FALSE(service->beacon().hasBeaconConsent(bobId()));
    EXPECT_FALSE(service->beacon().beaconFencesOrdinary());
}

// A beacon that always reports a current radio. Refusals in these tests are thus the service's own
// decision, and the objects also serve as distinct addresses in the limited owner test.
class ServiceBeacon final : public transport::NativeFindingBeacon {
public:
    bool radioCurrent() const override { return true; }
};

TEST_F(TransportFindingServiceTest, ABeaconWithoutBeaconModeIsNotAdopted) {
    const auto beacon = std::make_shared<ServiceBeacon>();
    expectError<StateError>(
        [&] {
            // The callback agrees to everything and the beacon claims a current radio, so the one
            // thing lacking is a registered BeaconMode. That alone must make the start fail.
            runAdvancing(service->startBeaconBluetooth(beacon, [](const std::string&, const std::string&) {
                return true;
            }));
        },
        transport::kBeaconOwnerUnavailable);
    // A refused start leaves the beacon slot empty. The contact host then gives no answer at all,
    // an empty optional, which is different from an answer of false.
    EXPECT_EQ(service->radioStart().findingBeacon, nullptr);
    EXPECT_FALSE(service->contactHost().beaconContactAllows(bobId(), "f").has_value());
}

// A beacon mode without a configuration whose answer on ordinary use can be switched during a
// test. It starts at false, the state in which the mode fences the router.
class FencingBeaconMode final : public BeaconMode {
public:
    bool allowsOrdinary() const override { return ordinary; }
    const BeaconConfiguration* configuration() const override { return nullptr; }
    bool ordinary = false;
};

// The owner of the router's limited mode: none outside beacon mode; the
// beacon mode while no beacon runs; the running finding beacon while one
// does, so that a new beacon ends what the one before it left in flight.
TEST_F(TransportFindingServiceTest, TheRoutersBeaconFenceIsTheRunningBeaconBeforeTheBeaconMode) {
    const MeshRouterCallbacks& callbacks = routerCallbacks();
    // Each call asks the router's callback afresh and keeps only the address. Owners are compared
    // by identity, and the address is not dereferenced.
    const auto owner = [&callbacks] { return callbacks.currentLimitedOwner().get(); };
    EXPECT_EQ(owner(), nullptr);
    const auto mode = std::make_shared<FencingBeaconMode>();
    services->registerService<BeaconMode>(mode);
    // The cast goes to BeaconMode before the address becomes a void pointer. A base subobject may
    // sit at another address than the whole object, so comparing untyped addresses is only sound
    // when both were taken as the same type. The beacon comparisons below cast for the same
    // reason.
    const void* modeOwner = static_cast<const BeaconMode*>(mode.get());
    EXPECT_EQ(owner(), modeOwner);
    const auto first = std::make_shared<ServiceBeacon>();
    // Writing the slot directly passes by startBeaconBluetooth and its conditions, so this test
    // sees only how the owner is chosen.
    service->radioStart().findingBeacon = first;
    EXPECT_EQ(owner(), static_cast<const transport::NativeFindingBeacon*>(first.get()));
    // The first beacon is still held while the second is made, so the two cannot share an address
    // and a change of owner is visible.
    const auto second = std::make_shared<ServiceBeacon>();
    service->radioStart().findingBeacon = second;
    EXPECT_EQ(owner(), static_cast<const transport::NativeFindingBeacon*>(second.get()));
    service->radioStart().findingBeacon.reset();
    EXPECT_EQ(owner(), modeOwner);
    // A beacon mode that allows ordinary use fences nothing, beacon or not.
    mode->ordinary = true;
    service->radioStart().findingBeacon = first;
    EXPECT_EQ(owner(), nullptr);
    service->radioStart().findingBeacon.reset();
}

// A fencing beacon mode with a configuration. It hands out a pointer into its own member, which
// stays valid only as long as the mode object lives; the shared pointer given to the service
// registry keeps it alive here.
class ConfiguredBeaconMode final : public BeaconMode {
public:
    explicit ConfiguredBeaconMode(BeaconConfiguration configuration) : m_configuration(std::move(configuration)) {}
    bool allowsOrdinary() const override { return false; }
    const BeaconConfiguration* configuration() const override { return &m_configuration; }

private:
    BeaconConfiguration m_configuration;
};

// Every frame a beacon seals carries this profile, and a receiver refuses a
// nameless one: it is named after the beacon whether or not the user ever
// chose a nickname, and it shows nothing else of the user.
TEST_F(TransportFindingServiceTest, ABeaconsProfileCarriesTheBeaconsNameAndNothingOfTheUser) {
    // The same owner is given twice to the configuration, once in the list of contacts and once on
    // its own as the last argument.
    const BeaconContact owner{std::string(64, 'a'), bobId()};
    services->registerService<BeaconMode>(
        std::make_shared<ConfiguredBeaconMode>(BeaconConfiguration({owner}, "Beacon of A", owner)));
    // Gender sharing is switched on and a value set on purpose. Otherwise the "unspecified"
    // expected below would only show that there was nothing to share.
    login->shareGender = true;
    login->gender = QStringLiteral("F");
    for (const QString& nickname : {QString(), QStringLiteral("Alice")}) {
        SCOPED_TRACE(nickname.toStdString());
        login->username = nickname;
        // Two nicknames with two values of lanMedia make four profiles, and the expectations are
        // the same for all of them. Neither the user's name nor the media flag may change what a
        // beacon shows.
        for (const bool lanMedia : {false, true}) {
            const PeerProfile own = channel().profile(lanMedia);
            EXPECT_EQ(own.name, "Beacon of A");
            EXPECT_FALSE(own.visible);
            EXPECT_EQ(own.age, 0);
            EXPECT_EQ(own.gender, "unspecified");
            EXPECT_FALSE(own.socialProfile.has_value());
            EXPECT_FALSE(own.supportsSocialProfile || own.supportsTalkieLive || own.supportsLiveVideo);
            // The identity is the part that must stay although the user's details are left out.
            EXPECT_TRUE(own.identity.has_value());
            // Reading the profile back from its JSON takes the receiver's path, so it also shows
            // that the reader accepts the name and that the id survives the trip.
            const PeerProfile read = PeerProfile::fromJson(own.toJson());
            EXPECT_EQ(read.name, "Beacon of A");
            EXPECT_EQ(read.id, own.id);
        }
        // The service's local profile is asked for through another call than the channel's
        // profile, so it is checked separately.
        EXPECT_EQ(PeerProfile::fromJson(service->localProfile().toJson()).name, "Beacon of A");
    }
}

TEST_F(TransportFindingServiceTest, PresenceSetsTheRoutersAnnouncementInterval) {
    using namespace std::chrono_literals;
    service->setPowerSchedule(PowerSchedule(BatteryBand::low, RuntimePowerMode::powerSaver, BleScanPower::lowPower,
                                            4000ms, 8000ms, false, 60000ms));
    EXPECT_EQ(service->mesh().announcementInterval(), 60000ms);
    // The lease alone does not move the interval: it stays at the 60000 ms of the schedule. It
    // drops to 30000 ms only when relay performance is switched on while the lease is open.
    const auto lease = service->findingPresence().openFindingPresence([] { return true; });
    EXPECT_EQ(service->mesh().announcementInterval(), 60000ms);
    service->setRelayPerformance(true);
    EXPECT_EQ(service->mesh().announcementInterval(), 30000ms);
    service->setRelayPerformance(false);
    lease->close();
    // Read once relay performance is off and the lease is closed, the interval is back at the
    // schedule's 60000 ms, so neither leaves a lasting change.
    EXPECT_EQ(service->mesh().announcementInterval(), 60000ms);
}

TEST_F(TransportFindingServiceTest, TheRadarsPersonOfAMeshPeer) {
    // ASSERT macros need a function that returns void, which this lambda does. A failure inside it
    // leaves the lambda only; the test is marked as failed but goes on.
    const auto remember = [this](const std::string& id, const PeerProfile& profile) {
        MeshPeer peer;
        peer.profile = profile;
        ASSERT_TRUE(service->mesh().routes().rememberPeer(id, peer));
    };
    PeerProfile stranger;
    stranger.id = "stranger-alias";
    stranger.name = "Carol";
    // The hidden and the declined peer are copies of the stranger, name included. Each differs
    // only in its id and in the one property under test, so that property explains a missing
    // person.
    PeerProfile hiddenStranger = stranger;
    hiddenStranger.id = "hidden-alias";
    hiddenStranger.visible = false;
    PeerProfile declined = stranger;
    declined.id = "declined-alias";
    remember("peer-bob", bob.aliasProfile());
    remember("peer-stranger", stranger);
    remember("peer-hidden", hiddenStranger);
    remember("peer-declined", declined);
    // The suppression is keyed by the id in the peer's profile, not by the route id
    // "peer-declined" under which the router remembers it.
    service->contactState().suppressedPeers.insert("declined-alias");
    const transport::TransportFindingPresence& presence = service->findingPresence();
    // Bob is remembered with his alias profile, yet the answer is his contact id. The stranger
    // matches no contact and keeps the id of its own profile.
    EXPECT_EQ(presence.personOf("peer-bob"), bobId());
    EXPECT_EQ(presence.personOf("peer-stranger"), "stranger-alias");
    EXPECT_EQ(presence.personOf("peer-hidden"), std::nullopt);
    EXPECT_EQ(presence.personOf("peer-declined"), std::nullopt);
    EXPECT_EQ(presence.personOf("peer-unknown"), std::nullopt);
}

// A devices controller held in memory. closedMark lets a test close it while it is still the
// current one, which is a different case from replacing or removing it.
class RadarDevices final : public transport::TransportDevices {
public:
    std::vector<Device> discoveredDevices() const override { return devices; }
    void setDiscoveredDevices(std::vector<Device> replaced) override { devices = std::move(replaced); }
    void refreshDisplayedList() override {}
    bool closed() const override { return closedMark; }
    QCoro::Task<bool> prepareHotspotTransfer(std::string, FastLaneRole, std::function<bool()>) override {
        co_return false;
    }
    std::vector<Device> devices;
    bool closedMark = false;
};

class PeopleRadarServiceTest : public TransportFindingServiceTest {
protected:
    void SetUp() override {
        // The hook is set before the base set-up so that it is in place when the service gets its
        // dependencies. The function reads the member at each call, so a test can swap or reset
        // the controller afterwards and the service sees the new one.
        tuneDependencies = [this](transport::TransportDependencies& dependencies) {
            dependencies.devices = [this] { return devices; };
        };
        TransportFindingServiceTest::SetUp();
        // The preference is stored before Bluetooth is started, and the foreground is set last.
        // The radar tests rely on both a started link and a foreground application.
        ASSERT_TRUE(runAdvancing(preferences->setBool(transport::TransportStart::kExplainedPreference, true)));
        runAdvancing(awaitResult(service->startBluetooth()));
        settle();
        service->setUiForeground(true);
    }

    std::shared_ptr<RadarDevices> devices = std::make_shared<RadarDevices>();
    // The scan test's radar check reads this through the fixture, so clearing it ends a radar from
    // the caller's side.
    bool looks = true;
};

TEST_F(PeopleRadarServiceTest, OneRadarAtATimeAndItStalesWithItsDevicesOrFocus) {
    ASSERT_TRUE(service->findingPresence().supportsPeopleRadar());
    ASSERT_NE(service->directLinks().ble(), nullptr);
    ASSERT_TRUE(service->directLinks().ble()->isStarted()) << static_cast<int>(service->directLinks().bleStatus());
    auto radar = service->findingPresence().openPeopleRadar([] { return true; });
    ASSERT_TRUE(radar.has_value());
    EXPECT_TRUE(radar->current());
    // A fresh radar is current with no readings, so an empty list must not be taken as a sign that
    // it has gone stale.
    EXPECT_TRUE(radar->readings().empty());
    // The second request is refused because the first radar still holds. After the swap below a
    // new one opens although the first was never closed: a stale radar no longer occupies the
    // place.
    EXPECT_FALSE(service->findingPresence().openPeopleRadar([] { return true; }).has_value());

    // Another devices controller: the radar goes; a new one opens.
    devices = std::make_shared<RadarDevices>();
    EXPECT_FALSE(radar->current());
    // A closed one stales the radar as well, and opens none that holds.
    auto overClosing = service->findingPresence().openPeopleRadar([] { return true; });
    ASSERT_TRUE(overClosing.has_value());
    devices->closedMark = true;
    EXPECT_FALSE(overClosing->current());
    const auto overClosed = service->findingPresence().openPeopleRadar([] { return true; });
    // Two outcomes are accepted with a closed controller: no radar at all, or one that is not
    // current from the start.
    EXPECT_FALSE(overClosed.has_value() && overClosed->current());
    devices = std::make_shared<RadarDevices>();
    auto again = service->findingPresence().openPeopleRadar([] { return true; });
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->current());
    // Losing the foreground stales it as well.
    service->setUiForeground(false);
    EXPECT_FALSE(again->current());
    service->setUiForeground(true);
    // Coming back to the foreground does not revive the radar. Staleness is final for a handle,
    // and the user of one has to open another.
    EXPECT_FALSE(again->current());
    again->close();
    // The radar hears of every change of the people signals until it stops
    // listening.
    int changes = 0;
    const auto stop = service->findingPresence().peopleRadarChanges([&changes] { ++changes; });
    // The count is read straight after the signal without settling, so the listener has to be
    // called synchronously.
    Q_EMIT service->directLinks().ble()->changes();
    EXPECT_EQ(changes, 1);
    stop();
    Q_EMIT service->directLinks().ble()->changes();
    EXPECT_EQ(changes, 1);
    // Without a devices controller there is no radar.
    devices.reset();
    EXPECT_FALSE(service->findingPresence().openPeopleRadar([] { return true; }).has_value());
}

// A reading lasts 20 seconds after its last sample and the schedule scans
// 5 seconds in 45 with a link: the radar keeps the scan on while it holds,
// and gives it back however it ends.
TEST_F(PeopleRadarServiceTest, TheScanStaysOnWhileTheRadarHolds) {
    using namespace std::chrono_literals;
    BleMeshTransport* ble = service->directLinks().ble();
    ASSERT_NE(ble, nullptr);
    // end brings the radar down in one particular way, and restore undoes what end changed in the
    // fixture so that the next case can open a radar again. Closing the radar changes nothing
    // there, so its restore is empty.
    struct Case {
        const char* name;
        std::function<void(transport::PeopleRadarHandle&)> end;
        std::function<void()> restore;
    };
    const Case cases[] = {
        {"the radar closes", [](transport::PeopleRadarHandle& radar) { radar.close(); }, [] {}},
        {"the application leaves the foreground",
         [this](transport::PeopleRadarHandle&) { service->setUiForeground(false); },
         [this] { service->setUiForeground(true); }},
        {"the radar's own check fails", [this](transport::PeopleRadarHandle&) { looks = false; },
         [this] { looks = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Checked at the top of each round, this also shows that the round before gave the scan
        // back.
        EXPECT_FALSE(ble->findingScanActive());
        auto radar = service->findingPresence().openPeopleRadar([this] { return looks; });
        ASSERT_TRUE(radar.has_value());
        EXPECT_TRUE(ble->findingScanActive()) << "the scan stays on while the radar looks";
        EXPECT_EQ(ble->schedule().continuous(), true);
        c.end(*radar);
        // At once for a closed radar, at the next maintenance pass at the
        // latest otherwise.
        advance(1s);
        settle();
        EXPECT_FALSE(ble->findingScanActive()) << "the scan goes back to the schedule";
        EXPECT_FALSE(ble->schedule().continuous());
        // In the first case this closes a radar a second time, so close() has to bear repetition.
        // In the others it removes the stale handle before restore makes the conditions good
        // again.
        radar->close();
        c.restore();
    }
}

}  // namespace
}  // namespace ulvox::test

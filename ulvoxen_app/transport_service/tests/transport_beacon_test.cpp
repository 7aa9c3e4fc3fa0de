// Beacon mode's side of the transport over scripted state: when the beacon
// radio is current, what the beacon receive path answers (loss notices for
// full mesh sessions only, once per session; the finding controls of beacon
// mode only), the direct recovery path and the exit acknowledgement that
// leaves once, after the radio was released, the beacon's SOS rules, and the
// Bitchat SOS copy that hiding stops for good.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/transport_service/testing/finding_fakes.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/transport_service/feature/transport_beacon.h"

namespace ulvox::test {
namespace {

using transport::TransportBeacon;

// Two switches stand for two different states: allowing ordinary traffic, and having a
// configuration at all. The configuration is handed out as a pointer into this object, so it is
// valid only as long as the mode lives.
class ScriptedBeaconMode final : public BeaconMode {
public:
    bool allowsOrdinary() const override { return ordinary; }
    const BeaconConfiguration* configuration() const override { return configured ? &configuration_ : nullptr; }
    bool ordinary = false;
    bool configured = true;

private:
    BeaconConfiguration configuration_{{{kFindingPrint, kFindingContact}}, "Beacon", {kFindingPrint, kFindingContact}};
};

// The ports are closures that read the fixture's members on each call. A test therefore changes a
// condition by setting a member, and the beacon side sees it on its next question without being
// rebuilt.
class TransportBeaconTest : public FindingFixture {
public:
    TransportBeaconTest() {
        beacon = std::make_shared<ScriptedBeacon>();
        // Beacon consent and the authorization granted at the end of this constructor are separate
        // sets. Consent decides what is received and answered in beacon mode, authorization
        // whether a recovery path is given, so a test can take one away and leave the other.
        beaconConsent.insert(kFindingContact);
        TransportBeacon::Ports ports;
        ports.beacon = [this] { return beacon; };
        ports.transitionPending = [this] { return transitionPending; };
        // An unregistered mode gives null here, which differs from a registered mode that lacks a
        // configuration. Both make the radio not current.
        ports.beaconMode = [this]() -> const BeaconMode* { return registered ? &mode : nullptr; };
        ports.ownerEligible = [this] { return eligible; };
        ports.shuttingDown = [this] { return shuttingDown; };
        ports.closed = [this] { return disposed; };
        ports.contactPermitted = [this](const std::string& id) { return beaconConsent.contains(id); };
        ports.allowsRecognition = [](const std::string&) { return true; };
        ports.authorizedContact = [this](const std::string& id) { return authorized.contains(id); };
        // Whatever mesh peer is asked about is recognized as the one contact, so a frame from
        // alias-1 leads to a notice for kFindingContact.
        ports.recognizedProfile = [this](const MeshPeer&) -> std::optional<PeerProfile> { return contactProfile(); };
        // Claims go to a real recovery policy that reads the scripted clock, keyed by contact and
        // session. This is what limits loss notices to one for each session.
        ports.claimRecovery = [this](const std::string& id, const std::string& session) {
            return recovery.claim(id, session);
        };
        ports.knownContacts = [this] { return std::vector<PeerProfile>{contactProfile()}; };
        // The sealed bytes are ignored, and the content is whatever the test put into the opened
        // member. The sender lookup still runs first, so a contact the beacon side refuses to
        // resolve ends in "Unknown sender" before any content is returned.
        ports.openSealed = [this](ByteView, const std::string&, TransportBeacon::Lookup lookup) {
            const std::optional<PeerProfile> found = lookup(kFindingContact);
            if (!found) throw StateError("Unknown sender");
            return std::make_pair(opened, *found);
        };
        // One Bluetooth and one LAN link are offered together, so a test can see which of them a
        // link filter lets through.
        ports.directLinkIds = [](const std::string&) { return std::set<std::string>{"ble:c:AA", "lan:peer"}; };
        ports.bluetoothRunning = [this] { return bluetooth; };
        ports.directEgress = [this](const std::string& peer, const std::string& link) -> std::optional<MeshDirectEgress> {
            // The medium follows from the prefix of the id: "ble:c:AA" becomes a Bluetooth egress
            // and "lan:peer" a local network one.
            MeshDirectEgress egress = ingress(link, link.starts_with("ble:") ? MeshLinkMedium::bluetooth
                                                                             : MeshLinkMedium::localNetwork);
            egress.peer = peer;
            return egress;
        };
        ports.ownsEgress = [this](const MeshDirectEgress& egress) { return ownedIngresses.contains(egress.linkId); };
        ports.localDeviceId = [] { return std::string("device"); };
        ports.now = [this] { return now; };
        ports.encodeApplication = [](const std::string& text) { return encodeApplicationEnvelope(text); };
        ports.bitchatRuntime = [this] { return runtime; };
        ports.canCommunicate = [] { return true; };
        ports.contactsRestricted = [this] { return restricted; };
        ports.discoverable = [] { return true; };
        ports.areaAuthorId = [](const std::string& alias) { return "author-of-" + alias; };
        ports.blocked = [this](const std::string& id) { return blocked.contains(id); };
        ports.hidden = [this](const std::string& id) { return hidden.contains(id); };
        ports.muted = [](const std::string&) { return false; };
        // The callback is stored and the returned function clears it. A set observer therefore
        // means that someone is still subscribed, which the test on hiding relies on.
        ports.observePolicies = [this](std::function<void()> changed) -> std::function<void()> {
            observer = std::move(changed);
            return [this] { observer = nullptr; };
        };
        beaconSide = std::make_unique<TransportBeacon>(*finding, std::move(ports));
        authorized.insert(kFindingContact);
    }

    PeerProfile contactProfile() const {
        PeerProfile profile;
        profile.id = kFindingContact;
        profile.name = "Bob";
        return profile;
    }

    MeshPeer meshPeer() const {
        MeshPeer peer;
        peer.profile.id = "alias-1";
        peer.profile.identity = device.publicKeys();
        return peer;
    }

    // The length of the session id is the point of this frame, since the receive path tells
    // sessions apart by it. The characters do not matter.
    Bytes datagram(std::size_t sessionLength) const {
        return BinaryCodec::frame(BinaryFrameType::sessionDatagram,
                                  BinaryCodec::encodeMap(ValueMap{{"session", std::string(sessionLength, 's')}}));
    }

    // This prepares what openSealed will return, so it has to be called before the sealed frame is
    // received.
    void sealedFinding(const FindingControl& control) {
        opened = encodeApplicationEnvelope(ValueMap{{"type", "finding"}, {"payload", Value(control.toJson())}});
    }

    // This is a message that passes every rule: sent from this device to the contact, with text
    // and the SOS flag. The rejected cases change a copy of it.
    Message sos() const {
        Message message;
        message.sent = true;
        message.fromDeviceId = "device";
        message.toDeviceId = kFindingContact;
        message.message = "Help";
        message.sos = true;
        return message;
    }

    // The thrown error, if there is one, is captured in the outcome, so a row of a table can
    // compare success and failure alike. A default outcome means no error.
    Outcome sendSos(const Message& message, ProtocolTime expiresAt) {
        return runTask(captureOutcome(beaconSide->sendBeaconSos(message, SharedResult<void>(), [] { return true; },
                                                                expiresAt, kFindingPrint)));
    }

    bool transitionPending = false;
    bool registered = true;
    ScriptedBeaconMode mode;
    bool eligible = true;
    bool shuttingDown = false;
    // Time stands still unless a test moves it, so deadlines and remaining lifetimes come out
    // exact.
    ProtocolTime now{std::chrono::seconds(1767225600)};
    NoiseRecoveryPolicy recovery{[this] { return now; }};
    MeshIdentity device = MeshIdentity::create();
    Bytes opened;
    // Only the identity of this object counts: another pointer is another runtime, whatever number
    // it holds.
    std::shared_ptr<const void> runtime = std::make_shared<int>(1);
    std::set<std::string> hidden;
    std::function<void()> observer;
    // This is declared last and so destroyed first, because its ports refer to the members above.
    std::unique_ptr<TransportBeacon> beaconSide;
};

TEST_F(TransportBeaconTest, TheRadioIsCurrentOnlyWhileEveryConditionHolds) {
    // The radio is current before any change, so each false below is caused by the one condition
    // that its row breaks.
    EXPECT_TRUE(beaconSide->beaconRadioCurrent());
    struct Case {
        const char* name;
        std::function<void(TransportBeaconTest&)> change;
    };
    const Case cases[] = {
        {"no beacon", [](auto& t) { t.beacon.reset(); }},
        {"the beacon not current", [](auto& t) { t.beacon->current = false; }},
        {"a transition close", [](auto& t) { t.transitionPending = true; }},
        {"no beacon mode", [](auto& t) { t.registered = false; }},
        {"no configuration", [](auto& t) { t.mode.configured = false; }},
        {"owner not eligible", [](auto& t) { t.eligible = false; }},
        {"shutting down", [](auto& t) { t.shuttingDown = true; }},
        {"closed", [](auto& t) { t.disposed = true; }},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The tuple copies the values in the same order in which they are tied back below. A new
        // switch has to be added in both places, or its change would leak into the following rows.
        const auto saved = std::make_tuple(beacon, transitionPending, registered, mode.configured, eligible,
                                           shuttingDown, disposed);
        entry.change(*this);
        EXPECT_FALSE(beaconSide->beaconRadioCurrent());
        // Consent depends on the radio too: the contact is still in the consent set, and yet the
        // answer is no.
        EXPECT_FALSE(beaconSide->hasBeaconConsent(kFindingContact));
        std::tie(beacon, transitionPending, registered, mode.configured, eligible, shuttingDown, disposed) = saved;
        // The saved tuple holds the pointer to the beacon and not a copy of the beacon, so the
        // flag inside it has to be set back by hand.
        if (beacon) beacon->current = true;
    }
    // Ordinary traffic is fenced only while a beacon mode is registered that does not allow it.
    EXPECT_TRUE(beaconSide->beaconFencesOrdinary());
    mode.ordinary = true;
    EXPECT_FALSE(beaconSide->beaconFencesOrdinary());
    registered = false;
    EXPECT_FALSE(beaconSide->beaconFencesOrdinary());
}

TEST_F(TransportBeaconTest, NoiseDatagramsOfFullSessionsGetOneLossNotice) {
    // A session id of 24 characters gets no notice and one of 32 does, so the same peer and frame
    // type are treated differently by the length alone.
    EXPECT_THROW(runTask(beaconSide->receiveBeaconMesh(meshPeer(), datagram(24))), MessageAdmissionCancelled);
    EXPECT_TRUE(transient.empty());
    runTask(beaconSide->receiveBeaconMesh(meshPeer(), datagram(32)));
    ASSERT_EQ(transient, std::vector<std::string>{kFindingContact});
    // The notice goes under beacon consent, both as its check and consent.
    EXPECT_EQ(transientChecks, std::vector<bool>{true});
    EXPECT_EQ(transientConsent, std::vector<bool>{true});
    // The same session was claimed a moment ago and the clock has not moved, so the second frame
    // is refused and the count stays at one.
    EXPECT_THROW(runTask(beaconSide->receiveBeaconMesh(meshPeer(), datagram(32))), MessageAdmissionCancelled);
    EXPECT_EQ(transient.size(), 1u);
    // Outside beacon mode nothing is answered.
    beacon.reset();
    EXPECT_THROW(runTask(beaconSide->receiveBeaconMesh(meshPeer(), datagram(32))), MessageAdmissionCancelled);
    EXPECT_THROW(runTask(beaconSide->receiveBeaconMesh(
                     meshPeer(), BinaryCodec::frame(BinaryFrameType::applicationFrame, Bytes{}))),
                 MessageAdmissionCancelled);
}

TEST_F(TransportBeaconTest, SealedFindingControlsOfBeaconModeAlone) {
    std::vector<FindingMethod> received;
    auto detach = finding->attachFindingReceiver(
        [&received](FindingContactPort, FindingControl control) -> QCoro::Task<void> {
            received.push_back(control.method());
            co_return;
        });
    // The body is arbitrary, since the scripted opening does not look at it. Only the frame type
    // decides that this goes down the sealed path.
    const Bytes sealed = BinaryCodec::frame(BinaryFrameType::signedSealed, Bytes{1, 2, 3});
    sealedFinding(findingControl(FindingMethod::ring));
    runTask(beaconSide->receiveBeaconMesh(meshPeer(), sealed));
    EXPECT_EQ(received, std::vector<FindingMethod>{FindingMethod::ring});
    FindingControlFields fields;
    fields.state = true;
    sealedFinding(FindingControl(kFindingId, FindingMethod::permission, 0, fields));
    // The content opens and the sender is known, so the refusal is about the method: ring passes
    // in beacon mode and permission does not.
    EXPECT_THROW(runTask(beaconSide->receiveBeaconMesh(meshPeer(), sealed)), MessageAdmissionCancelled);
    opened = encodeApplicationEnvelope(ValueMap{{"type", "reaction"}, {"payload", ValueMap{}}});
    EXPECT_THROW(runTask(beaconSide->receiveBeaconMesh(meshPeer(), sealed)), MessageAdmissionCancelled);
    // The count is still one, so neither the permission control nor the reaction reached the
    // receiver.
    EXPECT_EQ(received.size(), 1u);
    // A sender without beacon consent is not even resolved.
    beaconConsent.clear();
    sealedFinding(findingControl(FindingMethod::ring));
    // The error type differs from the refusals above. The lookup gave nothing, the scripted
    // opening threw, and the receive path passes that error on unchanged.
    expectTaskError<StateError>(beaconSide->receiveBeaconMesh(meshPeer(), sealed), "Unknown sender");
    runTask(detach());
}

TEST_F(TransportBeaconTest, ARecoveryPathOnlyForAnInPersonAuthorizedContact) {
    // The port is opened once and used for both questions, so the different answers show that
    // authorization is checked when the path is asked for.
    FindingContactPort port = finding->findingContactPort(kFindingContact);
    authorized.clear();
    EXPECT_FALSE(beaconSide->findingBeaconPath(port, std::nullopt).has_value());
    authorized.insert(kFindingContact);
    auto path = beaconSide->findingBeaconPath(port, std::nullopt);
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->current());
    // The acknowledgement never travels on the path.
    EXPECT_THROW(runTask(path->send(findingControl(FindingMethod::beaconExitChallenge), [] { return false; })),
                 MessageAdmissionCancelled);
    // The acknowledgement has its grant and challenge and is sent with a check that holds, so its
    // method is the only reason left for refusing it.
    FindingControlFields ackFields;
    ackFields.grant = kFindingGrant;
    ackFields.challenge = kFindingId;
    const FindingControl ack(kFindingId, FindingMethod::beaconExitAck, 0, ackFields);
    EXPECT_THROW(runTask(path->send(ack, [] { return true; })), MessageAdmissionCancelled);
    EXPECT_TRUE(direct.empty());
    runTask(path->send(findingControl(FindingMethod::beaconExitChallenge), [] { return true; }));
    ASSERT_EQ(direct.size(), 1u);
    // A control on this path lives for 20 seconds and may go only over Bluetooth: the filter
    // accepts "ble:c:AA" and rejects "lan:peer" although both links belong to the peer.
    EXPECT_EQ(direct[0].lifetime, std::chrono::microseconds(std::chrono::seconds(20)));
    EXPECT_TRUE(direct[0].options.limitedMode);
    EXPECT_EQ(direct[0].options.linkFilter("ble:c:AA"), true);
    EXPECT_EQ(direct[0].options.linkFilter("lan:peer"), false);
    // Losing the Bluetooth link stales the path.
    bluetoothLinks.clear();
    EXPECT_FALSE(path->current());
}

TEST_F(TransportBeaconTest, TheExitAcknowledgementLeavesOnceAfterTheRadioIsReleased) {
    FindingContactPort received;
    auto detach = finding->attachFindingReceiver([&received](FindingContactPort port, FindingControl) -> QCoro::Task<void> {
        received = port;
        co_return;
    });
    const auto via = std::make_shared<const MeshDirectIngress>(ingress());
    // Receiving a challenge over a real ingress is what gives the port its ingress. A port opened
    // directly for the contact has none, and preparing an acknowledgement on it is refused below.
    runTask(finding->receiveFindingApplication(kFindingContact,
                                               Value(findingControl(FindingMethod::beaconExitChallenge).toJson()), via));
    ASSERT_TRUE(received.ingress.has_value());
    FindingControlFields fields;
    fields.grant = kFindingGrant;
    fields.challenge = kFindingId;
    const FindingControl ack(kFindingId, FindingMethod::beaconExitAck, 0, fields);
    // Only an acknowledgement, on a port opened for its ingress.
    EXPECT_THROW(runTask(beaconSide->prepareFindingBeaconExitAck(received, findingControl(FindingMethod::ring),
                                                                 [] { return true; }, now + std::chrono::seconds(20))),
                 MessageAdmissionCancelled);
    EXPECT_THROW(runTask(beaconSide->prepareFindingBeaconExitAck(finding->findingContactPort(kFindingContact), ack,
                                                                 [] { return true; }, now + std::chrono::seconds(20))),
                 MessageAdmissionCancelled);
    // Preparing is allowed while the radio is still current, but delivering is not. The refused
    // delivery does not use up the single one allowed, since the same object delivers after the
    // release.
    const auto prepared = runTask(beaconSide->prepareFindingBeaconExitAck(received, ack, [] { return true; },
                                                                          now + std::chrono::seconds(20)));
    EXPECT_TRUE(prepared.current());
    EXPECT_THROW(runTask(prepared.deliver()), MessageAdmissionCancelled);
    EXPECT_TRUE(direct.empty());
    // This stands for the released radio: the beacon object remains but is no longer current.
    beacon->current = false;
    now += std::chrono::seconds(5);
    runTask(prepared.deliver());
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_TRUE(direct[0].options.limitedMode);
    // The acknowledgement is tied to the link on which the challenge came in, and it is not free
    // to choose another.
    ASSERT_TRUE(direct[0].options.receiptPath.has_value());
    EXPECT_EQ(direct[0].options.receiptPath->linkId, "ble:c:AA");
    // The remaining lifetime is worked out from the deadline at delivery: 20 seconds were given at
    // preparation, 5 have passed, and 15 are left.
    EXPECT_EQ(direct[0].options.remainingLifetime(), std::chrono::microseconds(std::chrono::seconds(15)));
    EXPECT_THROW(runTask(prepared.deliver()), MessageAdmissionCancelled);
    EXPECT_EQ(direct.size(), 1u);
    runTask(detach());
}

TEST_F(TransportBeaconTest, SosRules) {
    const ProtocolTime later = now + std::chrono::hours(1);
    // The unchanged message goes first, so the refusals below are due to what each row changes.
    EXPECT_EQ(sendSos(sos(), later), Outcome{});
    ASSERT_EQ(routedSends.size(), 1u);
    EXPECT_TRUE(routedSends[0].options.waitForReceipt);
    EXPECT_TRUE(routedSends[0].options.limitedMode);
    // The caller's deadline is passed on as it is, and the SOS is sent with control priority and
    // waits for a receipt.
    EXPECT_EQ(routedSends[0].options.expiresAt, later);
    EXPECT_EQ(routedSends[0].options.priority, TransmissionPriority::control);

    // An update is the same message with the SOS flag cleared and a status attached. The two are
    // exclusive, which one of the rows below tests.
    const auto update = [this](AuthorUpdateStatus status, bool located) {
        Message message = sos();
        message.sos = false;
        message.sosUpdate = AuthorUpdate{"sos-1", status};
        if (located) message.location = SharedLocation(488500000, 23500000);
        return message;
    };
    struct Case {
        const char* name;
        Message message;
        bool sent;
    };
    Message spaces = sos();
    spaces.message = "   ";
    Message reply = sos();
    reply.replyTo = "m-0";
    // This starts from an update that would be sent, with status info and a location, so the added
    // SOS flag alone makes it invalid.
    Message both = update(AuthorUpdateStatus::info, true);
    both.sos = true;
    Message foreign = sos();
    foreign.fromDeviceId = "someone";
    Message received = sos();
    received.sent = false;
    Message plain = sos();
    plain.sos = false;
    // The location rule runs in opposite directions: an info update has to carry one, and a
    // resolved update must not.
    const std::vector<Case> cases{
        {"an info update with a location", update(AuthorUpdateStatus::info, true), true},
        {"a resolved update without location", update(AuthorUpdateStatus::resolved, false), true},
        {"a resolved update with a location", update(AuthorUpdateStatus::resolved, true), false},
        {"an info update without location", update(AuthorUpdateStatus::info, false), false},
        {"an SOS of spaces", spaces, false},
        {"a reply", reply, false},
        {"an SOS that is an update too", both, false},
        {"another device's SOS", foreign, false},
        {"a received SOS", received, false},
        {"a text that is neither", plain, false},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Sends add up over the whole test, so each row compares with the count just before it. A
        // refused row must also leave no send behind, not merely report an error.
        const std::size_t before = routedSends.size();
        const Outcome outcome = sendSos(entry.message, later);
        EXPECT_EQ(outcome.errorType.has_value(), !entry.sent) << outcome.message;
        EXPECT_EQ(routedSends.size(), before + (entry.sent ? 1 : 0));
    }
}

TEST_F(TransportBeaconTest, AnExpiredSosIsRefusedBeforeSealing) {
    // The deadline equals the current time, and that already counts as expired: there is no last
    // moment in which it would still be sent.
    EXPECT_THROW(runTask(beaconSide->sendBeaconSos(sos(), SharedResult<void>(), [] { return true; }, now,
                                                   kFindingPrint)),
                 MessageAdmissionCancelled);
    // Here an hour is left, but the key print is not the contact's. This refusal also comes before
    // anything is sealed.
    EXPECT_THROW(runTask(beaconSide->sendBeaconSos(sos(), SharedResult<void>(), [] { return true; },
                                                   now + std::chrono::hours(1), std::string(64, 'e'))),
                 MessageAdmissionCancelled);
    EXPECT_TRUE(sealed.empty());
}

TEST_F(TransportBeaconTest, HidingThePostStopsTheBitchatCopyForGood) {
    AreaPost post;
    post.id = "post-1";
    post.author.id = "alias-9";
    post.sos = true;
    // The runtime passed in has to be the very object that is current now. A different one gets no
    // lease, even for a post that is otherwise fine.
    EXPECT_FALSE(beaconSide->borrowBitchatSosCopy(std::make_shared<int>(2), post).has_value());
    auto lease = beaconSide->borrowBitchatSosCopy(runtime, post);
    ASSERT_TRUE(lease.has_value());
    EXPECT_TRUE(lease->current());
    hidden.insert("post-1");
    // Borrowing the copy is what subscribed to policy changes, so the observer has to be set by
    // now.
    ASSERT_TRUE(observer);
    observer();
    // The post is visible again before the lease is asked, so a lease that only looked at the
    // present state would answer true. It has to remember the change it was told about.
    hidden.clear();
    EXPECT_FALSE(lease->current());
    // Releasing ends the subscription as well. Without it the policy source would keep a callback
    // for a lease that is over.
    lease->release();
    EXPECT_FALSE(observer);
    // Blocking the author refuses a new copy.
    blocked.insert("author-of-alias-9");
    // The post is no longer hidden here. What is blocked is the author id derived from the alias,
    // "author-of-alias-9", and not the alias itself.
    EXPECT_FALSE(beaconSide->borrowBitchatSosCopy(runtime, post).has_value());
}

}  // namespace
}  // namespace ulvox::test

// The mesh receive path and the application dispatcher: which deliveries
// pass, which are refused with which message, which drop in silence, where
// each kind goes, the pairing hold, the lost-session notice, and two services
// whose routers are joined by an in-memory link.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/private_sealed_packet.h"
#include "ulvox_protocol/session/session_datagram.h"
#include "ulvox_protocol/voice/talkie_floor_signal.h"
#include "ulvox_transport/area/area_voice_control.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/testing/feature_stand_in.h"

namespace ulvox::test {
namespace {

Bytes receivedApplicationFrame(const ValueMap& map) {
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
}

Bytes exchangeFrame(const ValueMap& map) {
    return BinaryCodec::frame(BinaryFrameType::pairingExchange, BinaryCodec::encodeMap(map));
}

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

class TransportMeshReceiveTest : public PrivateEnvelopeFixture {
protected:
    // A stand-in names its receiver in the service's feature registry, so it
    // goes before the service does.
    void TearDown() override {
        standIns.clear();
        PrivateEnvelopeFixture::TearDown();
    }
    void SetUp() override {
        PrivateEnvelopeFixture::SetUp();
        auto& f = features();
        const auto record = [this](std::string name) {
            return [this, name](PeerProfile, ValueMap, transport::PrivateDelivery) -> QCoro::Task<void> {
                seen.push_back(name);
                co_return;
            };
        };
        const auto admit = [this](std::string name) {
            return [this, name](PeerProfile, ValueMap, transport::PrivateDelivery) -> QCoro::Task<bool> {
                seen.push_back(name);
                co_return true;
            };
        };
        const auto stand = [this](std::string name) {
            return [this, name](transport::FeatureFrame) -> QCoro::Task<void> {
                seen.push_back(name);
                co_return;
            };
        };
        registrations.push_back(receivers().add("moment", record("moment")));
        registrations.push_back(receivers().add("profilePhoto", record("profilePhoto")));
        profileRegistration = service->applicationDispatch().profiles.add(
            "profile", [this](PeerProfile, ValueMap, transport::PrivateDelivery,
                              transport::PrivateProfileAudience) -> QCoro::Task<void> {
                seen.push_back("profile");
                co_return;
            });
        registrations.push_back(receivers().add("finding", record("finding")));
        // The baby monitor's signalling lives above the transport: a type of
        // its rule stands in for its own.
        service->features().add(std::make_unique<WireTypeOwner>("babyMonitor", everyPathAdmission()));
        standIns.push_back(std::make_unique<FeatureStandIn>(service->features(), "babyMonitor", stand("babyMonitor")));
        admissionRegistrations.push_back(admissions().add("groupMedia", admit("groupMedia")));
        registrations.push_back(receivers().add("introduction", record("introduction")));
        deferredRegistration = receivers().add("deferred", record("deferred"));
        // The private reactions live above the transport: a type of their
        // rule stands in for theirs.
        service->features().add(std::make_unique<WireTypeOwner>("reaction", sessionOnlyAdmission()));
        runAdvancing(service->features().start());
        standIns.push_back(std::make_unique<FeatureStandIn>(service->features(), "reaction", stand("reaction")));
        registrations.push_back(receivers().add(
            NoiseSessionLostNotice::kType,
            [this](PeerProfile, ValueMap map, transport::PrivateDelivery) -> QCoro::Task<void> {
                seen.push_back("noiseLoss:" + NoiseSessionLostNotice::read(map).session);
                co_return;
            }));
        f.receiveTransferControl = [this](std::string, ValueMap map) -> QCoro::Task<bool> {
            const bool mine = map.find("fastLane") != nullptr;
            if (mine) seen.push_back("transferControl");
            co_return mine;
        };
        f.receiveMessage = [this](std::string peer, ValueMap map, std::function<void()>) -> QCoro::Task<void> {
            seen.push_back("message:" + peer);
            messages.push_back(std::move(map));
            co_return;
        };
        exchangeRegistration = dispatch().exchanges.add(
            transport::kGatheringExchange, [this](MeshPeer, ValueMap) { seen.push_back("gatheringFrame"); });
        for (const char* type : {"gatheringDelegation", "gatheringGroupParcel", "gatheringAnnouncement"}) {
            publicMapRegistrations.push_back(
                dispatch().publicMaps.add(type, [this, type](MeshPeer, Value) -> QCoro::Task<void> {
                    seen.push_back(type);
                    co_return;
                }));
        }
        transport::BeaconReceiver beacon;
        beacon.current = [this] { return beaconCurrent; };
        beacon.receive = [this](MeshPeer, Bytes) -> QCoro::Task<void> {
            seen.push_back("beacon");
            co_return;
        };
        beaconRegistration = dispatch().beacons.add(transport::kBeaconReceiver, std::move(beacon));
        channel().pairing.enqueuePairing = [this](MeshPeer, ValueMap,
                                                  std::shared_ptr<const MeshReceivedLifetime>) -> QCoro::Task<void> {
            seen.push_back("pairing");
            co_return;
        };
        QObject::connect(service.get(), &transport::TransportService::talkieFloorObserved,
                         [this](const transport::TalkieFloorObservation& observation) {
                             seen.push_back("talkieFloor:" + observation.scope);
                         });
    }

    // A public area whose area voice takes controls, or one that takes none:
    // it names each sender's alias as its author, and answers with a link
    // and a transfer.
    void areaVoiceOn(bool on) {
        transport::AreaVoiceReceiver receiver;
        receiver.authorId = [](const std::string& publicId) { return publicId; };
        receiver.taking = [on] { return on; };
        receiver.ingress = [](const MeshPeer&) -> std::optional<AreaVoiceLink> {
            AreaVoiceLink link;
            link.peer = "link-1";
            return link;
        };
        receiver.receive = [this](AreaVoiceLink link, AreaVoiceControl) -> QCoro::Task<void> {
            seen.push_back("areaVoice:" + link.peer);
            co_return;
        };
        areaVoiceRegistration = dispatch().areaVoice.add(transport::kAreaVoiceReceiver, std::move(receiver));
    }

    MeshPeer bobPeer() const {
        MeshPeer peer;
        peer.profile = bob.aliasProfile();
        return peer;
    }

    Outcome deliver(MeshPeer peer, Bytes bytes) {
        return runAdvancing(captureOutcome(service->meshReceiver().onMeshData(std::move(peer), std::move(bytes))));
    }

    // A signed sealed packet from the contact to this device.
    Bytes sealedFromBob(const Bytes& payload) {
        return PrivateSealedPacket::seal(bob.peer.device, payload, service->localProfile(), bob.peer.profile(),
                                         bob.alias->id());
    }

    transport::TransportApplicationDispatch& dispatch() { return service->applicationDispatch(); }

    // A stand-in for a feature of public controls that decodes only `frame`.
    void publicControl(const char* key, Bytes frame) {
        transport::PublicControlReceiver receiver;
        receiver.decode = [frame](ByteView bytes) -> std::optional<Value> {
            if (!std::equal(bytes.begin(), bytes.end(), frame.begin(), frame.end())) return std::nullopt;
            return Value(1);
        };
        receiver.receive = [this, key](MeshPeer, Value) -> QCoro::Task<void> {
            seen.push_back(key);
            co_return;
        };
        publicControlRegistration = dispatch().publicControls.add(key, std::move(receiver));
    }

    std::vector<std::string> seen;
    std::vector<ValueMap> messages;
    bool beaconCurrent = false;
    transport::BeaconReceivers::Registration beaconRegistration;
    transport::MeshExchangeReceivers::Registration exchangeRegistration;
    std::vector<transport::PublicApplicationReceivers::Registration> publicMapRegistrations;
    transport::PublicControlReceivers::Registration publicControlRegistration;
    transport::AreaVoiceReceivers::Registration areaVoiceRegistration;
    std::vector<transport::PrivateFeatureReceivers::Registration> registrations;
    std::vector<transport::PrivateFeatureAdmissions::Registration> admissionRegistrations;
    std::vector<std::unique_ptr<FeatureStandIn>> standIns;
    transport::PrivateFeatureReceivers::Registration deferredRegistration;
    transport::PrivateProfileReceivers::Registration profileRegistration;
};

TEST_F(TransportMeshReceiveTest, DeliveriesByFrameAndSender) {
    MeshContact stranger;
    MeshPeer strangerPeer;
    strangerPeer.profile = stranger.aliasProfile();
    const Bytes text = receivedApplicationFrame(ValueMap{{"type", "text"}, {"payload", ValueMap{{"text", "hi"}}}});
    const Bytes areaQuery =
        AreaVoiceControl(AreaVoiceAction::query, std::string(24, 'n'), "post_id-0123456789abcdef").encode();
    const std::string strangerAuthor = MeshIdentity::publicId(stranger.alias->publicKeys());

    struct Row {
        const char* name;
        std::function<void()> arrange;
        MeshPeer peer;
        Bytes bytes;
        Outcome expected;
        std::vector<std::string> seen;
    };
    const std::vector<Row> rows{
        {"beacon mode takes everything",
         [this] { beaconCurrent = true; },
         strangerPeer,
         Bytes{1, 2, 3},
         Outcome{},
         {"beacon"}},
        {"gathering frame from a blocked sender",
         [this] { run(awaitResult(blacklist->add(bobId()))); },
         bobPeer(),
         exchangeFrame(ValueMap{{"type", "gatheringFrame"}}),
         Outcome{},
         {"gatheringFrame"}},
        {"gathering delegation from a stranger",
         {},
         strangerPeer,
         receivedApplicationFrame(ValueMap{{"type", "gatheringDelegation"}, {"payload", 1}}),
         Outcome{},
         {"gatheringDelegation"}},
        {"area voice control while area voice is off", {}, strangerPeer, areaQuery, Outcome{}, {}},
        {"area voice control while on",
         [this] { areaVoiceOn(true); },
         strangerPeer,
         areaQuery,
         Outcome{},
         {"areaVoice:link-1"}},
        {"area voice control from a blocked author",
         [this, &strangerAuthor] {
             areaVoiceOn(true);
             run(awaitResult(blacklist->add(strangerAuthor)));
         },
         strangerPeer,
         areaQuery,
         Outcome{},
         {}},
        {"area voice kinds drop in silence",
         {},
         strangerPeer,
         receivedApplicationFrame(ValueMap{{"kind", "areaVoiceSomething"}}),
         Outcome{},
         {}},
        {"any other public frame, even from a contact",
         {},
         bobPeer(),
         text,
         errorOutcome<StateError>(transport::kSenderWithoutConsent),
         {}},
        {"sealed packet from a blocked contact",
         [this] { run(awaitResult(blacklist->add(bobId()))); },
         bobPeer(),
         sealedFromBob(text),
         errorOutcome<StateError>(transport::kSenderBlocked),
         {}},
        {"sealed packet from the contact", {}, bobPeer(), sealedFromBob(text), Outcome{}, {"message:" + bobId()}},
        {"datagram of an unknown short session",
         {},
         bobPeer(),
         SessionDatagram{std::string(24, 's'), 1, Bytes(20, 1)}.write(),
         errorOutcome<StateError>(transport::kNoMatchingNoiseSession),
         {}},
        {"frame of another type",
         {},
         bobPeer(),
         BinaryCodec::frame(42, Bytes{1}),
         errorOutcome<StateError>(transport::kSenderWithoutConsent),
         {}},
        {"pairing exchange",
         {},
         strangerPeer,
         exchangeFrame(ValueMap{{"type", "pairingRequest"}}),
         Outcome{},
         {"pairing"}},
        {"pairing exchange from a declined peer",
         [this] { service->contactState().suppressedPeers.insert(bobId()); },
         bobPeer(),
         exchangeFrame(ValueMap{{"type", "pairingRequest"}}),
         Outcome{},
         {}},
        {"truncated frame",
         {},
         bobPeer(),
         Bytes{'U', 'X', 4, 6, 0, 0, 0, 9, 1},
         errorOutcome<FormatError>("Invalid binary frame length"),
         {}},
        {"frame claiming more than a frame may hold",
         {},
         bobPeer(),
         Bytes{'U', 'X', 4, 9, 0, 1, 0, 0, 1},
         errorOutcome<FormatError>("Invalid binary frame length"),
         {}},
        {"garbage",
         {},
         bobPeer(),
         textBytes("garbage that is no frame"),
         errorOutcome<FormatError>("Invalid binary frame"),
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        seen.clear();
        if (row.arrange) row.arrange();
        const std::size_t pending = meshPending();
        const Outcome outcome = deliver(row.peer, row.bytes);
        if (row.expected.errorType == std::type_index(typeid(FormatError))) {
            EXPECT_EQ(outcome.errorType, row.expected.errorType) << outcome.message;
        } else {
            EXPECT_EQ(outcome, row.expected);
        }
        EXPECT_EQ(seen, row.seen);
        EXPECT_EQ(meshPending(), pending) << "no notice";

        beaconCurrent = false;
        areaVoiceOn(false);
        if (blacklist->isBlacklisted(strangerAuthor)) run(awaitResult(blacklist->remove(strangerAuthor)));
        service->contactState().suppressedPeers.clear();
        if (blacklist->isBlacklisted(bobId())) run(awaitResult(blacklist->remove(bobId())));
    }
}

TEST_F(TransportMeshReceiveTest, NothingPassesWhileTheUserMayNotCommunicate) {
    service->lifecycle().shuttingDown = true;
    EXPECT_EQ(deliver(bobPeer(), sealedFromBob(receivedApplicationFrame(ValueMap{{"type", "text"}}))),
              errorOutcome<StateError>(transport::kEligibilityRequired));
    beaconCurrent = true;
    EXPECT_EQ(deliver(bobPeer(), Bytes{1}), Outcome{}) << "the beacon takes deliveries all the same";
    EXPECT_EQ(seen, std::vector<std::string>{"beacon"});
    service->lifecycle().shuttingDown = false;
}

TEST_F(TransportMeshReceiveTest, ASealedPacketFromAnUnconsentedClaimIsNotOpened) {
    MeshContact carol;
    bindContact(*this, *service, carol.peer.profile(), carol.aliasProfile(), carol.peer.secret, false);
    MeshPeer peer;
    peer.profile = carol.aliasProfile();
    const Bytes sealed = PrivateSealedPacket::seal(carol.peer.device, receivedApplicationFrame(ValueMap{{"type", "text"}}),
                                                   service->localProfile(), carol.peer.profile(), carol.alias->id());
    // The claim is refused before anything is decrypted.
    EXPECT_EQ(deliver(peer, sealed), errorOutcome<FormatError>("Unconsented or unauthenticated private sender"));
    EXPECT_TRUE(seen.empty());
}

TEST_F(TransportMeshReceiveTest, LostSessionNoticesAreRateLimited) {
    const Bytes datagram = SessionDatagram{std::string(32, 'l'), 1, Bytes(20, 1)}.write();
    const std::size_t pending = meshPending();
    EXPECT_EQ(deliver(bobPeer(), datagram), errorOutcome<StateError>(transport::kNoMatchingNoiseSession));
    EXPECT_EQ(meshPending(), pending + 1) << "one notice";
    EXPECT_EQ(deliver(bobPeer(), datagram), errorOutcome<StateError>(transport::kNoMatchingNoiseSession));
    EXPECT_EQ(meshPending(), pending + 1) << "none more within a minute";
    // A minute later the first notice has lived its 60 seconds.
    advance(std::chrono::seconds(61));
    const std::size_t later = meshPending();
    EXPECT_EQ(deliver(bobPeer(), datagram), errorOutcome<StateError>(transport::kNoMatchingNoiseSession));
    EXPECT_EQ(meshPending(), later + 1) << "a new notice after a minute";
}

TEST_F(TransportMeshReceiveTest, DatagramsOfAPairingWaitAtMostTwentyFour) {
    DatagramSessionPair pairing(timers, clockFunction());
    SharedResult<void> waiter;
    auto& hooks = channel().pairing;
    hooks.session = [&pairing](const std::string&) { return pairing.local.get(); };
    hooks.token = [&pairing](const std::string&) -> std::optional<std::string> { return pairing.token; };
    hooks.waiter = [&waiter](const std::string&) -> std::optional<SharedResult<void>> { return waiter; };
    const Bytes datagram = SessionDatagram{pairing.token, 1, Bytes(20, 1)}.write();

    std::vector<SharedResult<Outcome>> waiting;
    for (int i = 0; i < 24; ++i) {
        waiting.push_back(
            SharedResult<Outcome>::fromTask(captureOutcome(service->meshReceiver().onMeshData(bobPeer(), datagram))));
    }
    settle();
    EXPECT_EQ(service->meshPrivacy().counters.meshDataCount, 24);
    EXPECT_EQ(deliver(bobPeer(), datagram), errorOutcome<StateError>(transport::kPrivateReceiveQueueFull));
    waiter.complete();
    settle();
    EXPECT_EQ(service->meshPrivacy().counters.meshDataCount, 0);
    for (const auto& outcome : waiting) {
        ASSERT_TRUE(outcome.isFinished());
        EXPECT_EQ(outcome.value(), errorOutcome<StateError>(transport::kNoMatchingNoiseSession))
            << "the delivery goes on once the pairing finished";
    }

    SharedResult<void> never;
    hooks.waiter = [&never](const std::string&) -> std::optional<SharedResult<void>> { return never; };
    EXPECT_EQ(deliver(bobPeer(), datagram), errorOutcome<TimeoutError>(transport::kPairingWaitTimedOut));
    EXPECT_EQ(service->meshPrivacy().counters.meshDataCount, 0);
}

TEST_F(TransportMeshReceiveTest, PrivatePayloadsByKind) {
    service->contactState().groupCapabilities = std::map<std::string, bool>{{bobId(), true}};
    DatagramSessionPair pair(timers, clockFunction());
    transport::PrivateDelivery inSession;
    inSession.socialSession = pair.local.get();
    const auto sealedDelivery = transport::PrivateDelivery{};

    struct Row {
        const char* name;
        Bytes bytes;
        transport::PrivateDelivery delivery;
        Outcome expected;
        std::vector<std::string> seen;
    };
    const std::vector<Row> rows{
        {"group text with an empty body reaches the engine, which refuses it as no JSON",
         textBytes("GROUP:"),
         sealedDelivery,
         errorOutcome<FormatError>("Invalid JSON"),
         {}},
        {"group text that is no UTF-8",
         Bytes{'G', 'R', 'O', 'U', 'P', ':', 0xff, 0xfe},
         sealedDelivery,
         errorOutcome<FormatError>(transport::kInvalidPrivateMeshFormat),
         {}},
        {"plain text",
         textBytes("hello"),
         sealedDelivery,
         errorOutcome<FormatError>(transport::kInvalidPrivateMeshFormat),
         {}},
        {"another frame type",
         exchangeFrame(ValueMap{{"type", "text"}}),
         sealedDelivery,
         errorOutcome<FormatError>(transport::kInvalidPrivateMeshData),
         {}},
        {"group talkie over a private session",
         receivedApplicationFrame(ValueMap{{"type", "groupTalkieBle"}}),
         inSession,
         errorOutcome<MessageAdmissionCancelled>("MessageAdmissionCancelled"),
         {}},
        {"talkie without a Bluetooth ingress",
         receivedApplicationFrame(ValueMap{{"type", "talkieBle"}, {"payload", Bytes{1}}}),
         inSession,
         errorOutcome<MessageAdmissionCancelled>("MessageAdmissionCancelled"),
         {}},
        {"private internet without a session",
         receivedApplicationFrame(ValueMap{{"type", "privateInternet"}}),
         sealedDelivery,
         errorOutcome<MessageAdmissionCancelled>("MessageAdmissionCancelled"),
         {}},
        {"reaction without a session",
         receivedApplicationFrame(ValueMap{{"type", "reaction"}}),
         sealedDelivery,
         errorOutcome<MessageAdmissionCancelled>("MessageAdmissionCancelled"),
         {}},
        {"reaction in a session", receivedApplicationFrame(ValueMap{{"type", "reaction"}}), inSession, Outcome{}, {"reaction"}},
        {"lost-session notice",
         NoiseSessionLostNotice{std::string(32, 'n')}.write(),
         sealedDelivery,
         Outcome{},
         {"noiseLoss:" + std::string(32, 'n')}},
        {"lost-session notice with a number",
         receivedApplicationFrame(ValueMap{{"type", "noiseSessionLost"}, {"session", 4}}),
         sealedDelivery,
         errorOutcome<FormatError>(kInvalidNoiseLossNotice),
         {}},
        {"introduction",
         receivedApplicationFrame(ValueMap{{"type", "introduction"}}),
         sealedDelivery,
         Outcome{},
         {"introduction"}},
        {"deferred", receivedApplicationFrame(ValueMap{{"type", "deferred"}}), sealedDelivery, Outcome{}, {"deferred"}},
        {"talkie live reaches the dispatcher and stops there",
         receivedApplicationFrame(ValueMap{{"type", "talkieLive"}}),
         sealedDelivery,
         Outcome{},
         {}},
        {"a text",
         receivedApplicationFrame(ValueMap{{"type", "text"}, {"payload", ValueMap{}}}),
         sealedDelivery,
         Outcome{},
         {"message:" + bobId()}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        seen.clear();
        EXPECT_EQ(runAdvancing(captureOutcome(
                      service->meshReceiver().receivePrivateMesh(bob.peer.profile(), row.bytes, row.delivery))),
                  row.expected);
        EXPECT_EQ(seen, row.seen);
    }
    // With the deferred delivery's registration gone its carriers drop as
    // not attached.
    deferredRegistration.reset();
    seen.clear();
    EXPECT_EQ(runAdvancing(captureOutcome(service->meshReceiver().receivePrivateMesh(
                  bob.peer.profile(), receivedApplicationFrame(ValueMap{{"type", "deferred"}}), sealedDelivery))),
              Outcome{});
    EXPECT_TRUE(seen.empty());
    // A contact card's committed message reaches the card receiver while one
    // is registered, and drops once it went.
    const Bytes card = BinaryCodec::frame(BinaryFrameType::committedMessage, Bytes{1, 2});
    const auto deliverCard = [&] {
        return runAdvancing(
            captureOutcome(service->meshReceiver().receivePrivateMesh(bob.peer.profile(), card, sealedDelivery)));
    };
    {
        const auto standIn = service->applicationDispatch().frames.add(
            "contactCard", [this](PeerProfile, Bytes, transport::PrivateDelivery) -> QCoro::Task<void> {
                seen.push_back("contactCard");
                co_return;
            });
        seen.clear();
        EXPECT_EQ(deliverCard(), Outcome{});
        EXPECT_EQ(seen, std::vector<std::string>{"contactCard"});
    }
    seen.clear();
    EXPECT_EQ(deliverCard(), Outcome{});
    EXPECT_TRUE(seen.empty());

    MeshContact carol;
    bindContact(*this, *service, carol.peer.profile(), carol.aliasProfile(), carol.peer.secret, false);
    expectTaskError<StateError>(
        service->meshReceiver().receivePrivateMesh(carol.peer.profile(), textBytes("GROUP:"), sealedDelivery),
        transport::kConversationRevoked);
    service->contactState().groupCapabilities = std::map<std::string, bool>{};
    expectTaskError<StateError>(service->applicationDispatch().receiveFeature(bob.peer.profile(), textBytes("GROUP:x")),
                                transport::kUnsupportedFeatureSender);
}

TEST_F(TransportMeshReceiveTest, ApplicationDispatchByType) {
    DatagramSessionPair own(timers, clockFunction());
    DatagramSessionPair other(timers, clockFunction());
    holdMeshSession(own);
    const auto in = [](SecureSession* session, bool ingress) {
        transport::PrivateDelivery delivery;
        delivery.socialSession = session;
        if (ingress) delivery.directIngress = std::make_shared<MeshDirectIngress>();
        return delivery;
    };

    transport::PrivateDelivery overDirectSession;
    overDirectSession.ingress = transport::FeatureIngress::directSession;
    const Value floor = TalkieFloorSignal("ab-_CDefGHijKLmnOPqrSTuv", true).toJson();
    struct Row {
        const char* name;
        ValueMap map;
        transport::PrivateDelivery delivery;
        Outcome expected;
        std::vector<std::string> seen;
    };
    const std::vector<Row> rows{
        {"moment", ValueMap{{"type", "moment"}}, {}, Outcome{}, {"moment"}},
        {"profile photo without a session", ValueMap{{"type", "profilePhoto"}}, {}, Outcome{}, {}},
        {"profile photo over the own mesh session",
         ValueMap{{"type", "profilePhoto"}},
         in(own.local.get(), false),
         Outcome{},
         {}},
        {"profile photo over the own mesh session with a direct link",
         ValueMap{{"type", "profilePhoto"}},
         in(own.local.get(), true),
         Outcome{},
         {"profilePhoto"}},
        {"profile photo over another session",
         ValueMap{{"type", "profilePhoto"}},
         in(other.local.get(), false),
         Outcome{},
         {"profilePhoto"}},
        {"profile without a session", ValueMap{{"type", "profile"}}, {}, Outcome{}, {}},
        {"profile in a session", ValueMap{{"type", "profile"}}, in(own.local.get(), false), Outcome{}, {"profile"}},
        {"finding", ValueMap{{"type", "finding"}}, {}, Outcome{}, {"finding"}},
        {"talkie floor from a known contact",
         ValueMap{{"type", "talkieFloor"}, {"payload", floor}},
         {},
         Outcome{},
         {"talkieFloor:private:" + bobId()}},
        {"talkie floor that is none", ValueMap{{"type", "talkieFloor"}, {"payload", 1}}, {}, Outcome{}, {}},
        {"baby monitor", ValueMap{{"type", "babyMonitor"}}, overDirectSession, Outcome{}, {"babyMonitor"}},
        {"talkie live", ValueMap{{"type", "talkieLive"}}, {}, Outcome{}, {}},
        {"group media with text",
         ValueMap{{"type", "groupMedia"}, {"payload", "AAAA"}},
         {},
         errorOutcome<StateError>(transport::kGroupMediaUnavailable),
         {}},
        {"group media with bytes",
         ValueMap{{"type", "groupMedia"}, {"payload", Bytes{1}}},
         {},
         Outcome{},
         {"groupMedia"}},
        {"transfer control", ValueMap{{"type", "text"}, {"fastLane", ValueMap{}}}, {}, Outcome{}, {"transferControl"}},
        {"message", ValueMap{{"type", "chat"}, {"payload", ValueMap{}}}, {}, Outcome{}, {"message:" + bobId()}},
        {"no type", ValueMap{{"payload", 1}}, {}, Outcome{}, {"message:" + bobId()}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        seen.clear();
        EXPECT_EQ(runAdvancing(captureOutcome(
                      service->applicationDispatch().receiveApplicationData(bobId(), row.map, row.delivery))),
                  row.expected);
        EXPECT_EQ(seen, row.seen);
    }
    expectTaskError<StateError>(service->applicationDispatch().receiveApplicationData("stranger", ValueMap{}),
                                transport::kUnapprovedApplicationPeer);
    features().receiveMessage = nullptr;
    expectTaskError<StateError>(
        service->applicationDispatch().receiveApplicationData(bobId(), ValueMap{{"type", "text"}}),
        transport::kPrivateMessagingUnavailable);
    // With the receivers gone their maps drop in silence, never reaching the
    // message service's refusal.
    registrations.clear();
    admissionRegistrations.clear();
    standIns.clear();
    seen.clear();
    for (const char* type : {"finding", "moment", "profilePhoto", "babyMonitor"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(runAdvancing(captureOutcome(
                      service->applicationDispatch().receiveApplicationData(bobId(), ValueMap{{"type", type}}))),
                  Outcome{});
    }
    // Group media refuses, as it does for a payload that is no bytes.
    EXPECT_EQ(runAdvancing(captureOutcome(service->applicationDispatch().receiveApplicationData(
                  bobId(), ValueMap{{"type", "groupMedia"}, {"payload", Bytes{1}}}))),
              errorOutcome<StateError>(transport::kGroupMediaUnavailable));
    EXPECT_TRUE(seen.empty());
}

// The mesh side's ports: with its stand-in's registration gone, a feature's
// input is no longer taken; it goes on as if the feature never was (a
// beacon radio no longer claims the delivery) or drops in silence.
TEST_F(TransportMeshReceiveTest, TheInputOfAFeatureThatWentIsNotTaken) {
    MeshContact stranger;
    MeshPeer strangerPeer;
    strangerPeer.profile = stranger.aliasProfile();
    const Bytes photoFrame = receivedApplicationFrame(ValueMap{{"type", "publicControl"}});
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> drop;
        MeshPeer peer;
        Bytes bytes;
        std::vector<std::string> seen;
        Outcome afterwards;
    };
    const std::vector<Row> rows{
        {"the beacon",
         [this] { beaconCurrent = true; },
         [this] { beaconRegistration.reset(); },
         strangerPeer,
         Bytes{1, 2, 3},
         {"beacon"},
         errorOutcome<FormatError>("Invalid binary frame")},
        {"the gatherings' exchange frames",
         {},
         [this] { exchangeRegistration.reset(); },
         bobPeer(),
         exchangeFrame(ValueMap{{"type", "gatheringFrame"}}),
         {"gatheringFrame"},
         Outcome{}},
        {"public profile photos",
         [this, &photoFrame] { publicControl(transport::kPublicProfilePhoto, photoFrame); },
         [this] { publicControlRegistration.reset(); },
         strangerPeer,
         photoFrame,
         {"publicProfilePhoto"},
         errorOutcome<StateError>(transport::kSenderWithoutConsent)},
        {"public social profiles",
         [this, &photoFrame] { publicControl(transport::kPublicSocialProfile, photoFrame); },
         [this] { publicControlRegistration.reset(); },
         strangerPeer,
         photoFrame,
         {"publicSocialProfile"},
         errorOutcome<StateError>(transport::kSenderWithoutConsent)},
        {"area voice",
         [this] { areaVoiceOn(true); },
         [this] { areaVoiceRegistration.reset(); },
         strangerPeer,
         AreaVoiceControl(AreaVoiceAction::query, std::string(24, 'n'), "post_id-0123456789abcdef").encode(),
         {"areaVoice:link-1"},
         Outcome{}},
        {"the gatherings' public maps",
         {},
         [this] { publicMapRegistrations.clear(); },
         strangerPeer,
         receivedApplicationFrame(ValueMap{{"type", "gatheringAnnouncement"}, {"payload", 1}}),
         {"gatheringAnnouncement"},
         Outcome{}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.arrange) row.arrange();
        seen.clear();
        EXPECT_EQ(deliver(row.peer, row.bytes), Outcome{});
        EXPECT_EQ(seen, row.seen);
        row.drop();
        seen.clear();
        const Outcome outcome = deliver(row.peer, row.bytes);
        if (row.afterwards.errorType == std::type_index(typeid(FormatError))) {
            EXPECT_EQ(outcome.errorType, row.afterwards.errorType) << outcome.message;
        } else {
            EXPECT_EQ(outcome, row.afterwards);
        }
        EXPECT_TRUE(seen.empty());
    }
}

// A feature captures a session's scope as a datagram of it comes in while
// its capture is registered; a stand-in over it answers instead, and once it
// went nothing is captured. The transport registers none of its own.
TEST_F(TransportMeshReceiveTest, SessionScopesAreCapturedOnlyWhileRegistered) {
    DatagramSessionPair pair(timers, clockFunction());
    EXPECT_FALSE(dispatch().sessionScopes.find(transport::kMomentScope));
    const auto feature = dispatch().sessionScopes.add(
        transport::kMomentScope, [](SecureSession&) -> std::optional<std::int64_t> { return std::nullopt; });
    const transport::SessionScopeCapture moments = dispatch().sessionScopes.find(transport::kMomentScope);
    ASSERT_TRUE(moments);
    EXPECT_EQ(moments(*pair.local), std::nullopt);
    {
        const auto standIn = dispatch().sessionScopes.add(
            transport::kMomentScope, [](SecureSession&) -> std::optional<std::int64_t> { return 7; });
        EXPECT_EQ(dispatch().sessionScopes.find(transport::kMomentScope)(*pair.local), std::optional<std::int64_t>(7));
    }
    EXPECT_FALSE(dispatch().sessionScopes.find(transport::kMomentScope));
}

// A feature's registration is what keeps its receiver reachable: the map of
// a feature that went is dropped as not attached, a stand-in registered over
// a feature survives the feature's own disposal, and a handle that outlives
// the registry lets go harmlessly.
TEST(TransportFeatureRegistryTest, RegistrationsRemoveOnlyTheirOwnEntry) {
    std::vector<std::string> seen;
    const auto record = [&seen](std::string name) -> transport::PrivateFeatureReceiver {
        return [&seen, name](PeerProfile, ValueMap, transport::PrivateDelivery) -> QCoro::Task<void> {
            seen.push_back(name);
            co_return;
        };
    };
    const auto reach = [](const transport::PrivateFeatureReceivers& registry, const std::string& key) {
        const transport::PrivateFeatureReceiver receiver = registry.find(key);
        if (receiver) runTask(receiver(PeerProfile{}, ValueMap{}, transport::PrivateDelivery{}));
        return static_cast<bool>(receiver);
    };
    auto registry = std::make_unique<transport::PrivateFeatureReceivers>();
    EXPECT_FALSE(reach(*registry, "finding"));

    auto feature = registry->add("finding", record("feature"));
    auto other = registry->add("moment", record("moment"));
    EXPECT_TRUE(reach(*registry, "finding"));
    EXPECT_TRUE(reach(*registry, "moment"));
    EXPECT_EQ(seen, (std::vector<std::string>{"feature", "moment"}));

    seen.clear();
    auto standIn = registry->add("finding", record("stand-in"));
    feature.reset();
    EXPECT_TRUE(reach(*registry, "finding"));
    EXPECT_EQ(seen, std::vector<std::string>{"stand-in"});

    // A moved handle keeps the entry; the moved-from one removes nothing.
    transport::PrivateFeatureReceivers::Registration moved = std::move(standIn);
    standIn.reset();
    EXPECT_TRUE(reach(*registry, "finding"));
    moved.reset();
    EXPECT_FALSE(reach(*registry, "finding"));
    EXPECT_TRUE(reach(*registry, "moment"));

    registry.reset();
    other.reset();
}

// --- two services over one in-memory link --------------------------------------------

using OtherDevice = SecondTransportDevice;

class TransportTwoServicesTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        connections = std::make_shared<ConnectionService>(*services);
        build();
        initialize();
        login->username = QStringLiteral("Alice");
        other.start();
        other.login->username = QStringLiteral("Bob");
        link();
        const Bytes secret = crypto::randomBytes(32);
        befriend(*service, *connections, *other.service, secret);
        befriend(*other.service, *other.connections, *service, secret);
        received(*service, receivedHere);
        received(*other.service, receivedThere);
        // These texts go sealed, or over sessions a test sets by hand: no
        // mesh pairing is asked for a session.
        service->meshPrivate().pairing.requestMeshPeer = nullptr;
        other.service->meshPrivate().pairing.requestMeshPeer = nullptr;
    }
    void TearDown() override {
        links.cancel();
        other.stop();
        TransportServiceFixture::TearDown();
    }

    static PeerProfile aliasOf(transport::TransportService& device) {
        PeerProfile alias = device.publicProfile();
        return alias;
    }

    void befriend(transport::TransportService& self, ConnectionService& mapping, transport::TransportService& peer,
                  const Bytes& secret) {
        bindContact(*this, self, peer.localProfile(), aliasOf(peer), secret);
        mapping.cacheMapping("mesh:" + aliasOf(peer).id, peer.localProfile().id);
    }

    void received(transport::TransportService& self, std::vector<std::string>& texts) {
        self.applicationDispatch().features.receiveMessage = [&texts](std::string peer, ValueMap map,
                                                                      std::function<void()>) -> QCoro::Task<void> {
            const Value* payload = map.find("payload");
            const Value* text =
                payload == nullptr || payload->map() == nullptr ? nullptr : payload->map()->find("text");
            texts.push_back(peer + ":" + (text != nullptr && text->text() != nullptr ? *text->text() : ""));
            co_return;
        };
    }

    void link() { joinRouters(*other.service, links, refusals); }

    QCoro::Task<void> text(transport::TransportService& from, transport::TransportService& to, std::string body) {
        const std::string envelope = R"({"type":"text","payload":{"text":")" + body + R"("}})";
        return from.sendEnvelope(to.localProfile().id, envelope, transport::EnvelopeSendOptions{});
    }

    void converse(const std::string& here, const std::string& there) {
        runAdvancing(text(*service, *other.service, there));
        settle();
        runAdvancing(text(*other.service, *service, here));
        settle();
    }

    OtherDevice other;
    TaskOwner links;
    std::vector<std::string> receivedHere;
    std::vector<std::string> receivedThere;
    std::vector<std::string> refusals;
};

TEST_F(TransportTwoServicesTest, SealedTextsBothWays) {
    converse("to alice", "to bob");
    EXPECT_EQ(receivedThere, std::vector<std::string>{service->localProfile().id + ":to bob"});
    EXPECT_EQ(receivedHere, std::vector<std::string>{other.service->localProfile().id + ":to alice"});
    EXPECT_EQ(service->meshSealedPacketCount(), 1);
    EXPECT_EQ(other.service->meshSealedPacketCount(), 1);
    EXPECT_TRUE(refusals.empty()) << refusals.front();
}

TEST_F(TransportTwoServicesTest, ATextInAMeshSessionThenTheSessionLostOnOneSide) {
    // The pairing stand-in: one session pair, a side in each service's record.
    DatagramSessionPair pair(timers, [this] { return service->now(); });
    const std::string alice = service->localProfile().id;
    const std::string bob = other.service->localProfile().id;
    service->meshPrivacy().setMeshNoise(bob, {pair.localLink, pair.local, pair.token}, service->now());
    other.service->meshPrivacy().setMeshNoise(alice, {pair.remoteLink, pair.remote, pair.token}, other.service->now());
    const auto lossStandIn = service->applicationDispatch().receivers.add(
        NoiseSessionLostNotice::kType,
        [this](PeerProfile sender, ValueMap map, transport::PrivateDelivery) -> QCoro::Task<void> {
        const std::string peer = sender.id;
        const auto* record = service->meshPrivacy().meshNoise(peer);
        if (record == nullptr || record->token != NoiseSessionLostNotice::read(map).session) co_return;
        auto closing = service->meshPrivate().closeMeshPrivate(peer, "Peer lost its Noise session");
        co_await closing;
        });

    runAdvancing(text(*service, *other.service, "in session"));
    settle();
    EXPECT_EQ(receivedThere, std::vector<std::string>{alice + ":in session"});
    EXPECT_EQ(service->meshSealCount(), 1);

    // The other side forgets the session, as after a restart.
    other.service->meshPrivacy().takeMeshNoise(alice);
    runAdvancing(text(*service, *other.service, "lost"));
    settle();
    advance(std::chrono::seconds(1));
    settle();
    EXPECT_EQ(receivedThere.size(), 1u) << "the datagram of the lost session is refused";
    EXPECT_NE(std::find(refusals.begin(), refusals.end(), std::string(transport::kNoMatchingNoiseSession)),
              refusals.end());
    EXPECT_EQ(service->meshPrivacy().meshNoise(bob), nullptr) << "the notice closed the session here";
    EXPECT_EQ(pair.local->closeReason(), std::optional<std::string>("Peer lost its Noise session"));

    runAdvancing(text(*service, *other.service, "sealed again"));
    settle();
    EXPECT_EQ(receivedThere.back(), alice + ":sealed again");
    EXPECT_EQ(service->meshSealedPacketCount(), 1);
}

}  // namespace
}  // namespace ulvox::test

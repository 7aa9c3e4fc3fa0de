// The feature ports between two whole devices of the bed. Joined by a direct
// LAN session: a private live-video invitation stored as an offer, replaced,
// withdrawn, and a hub that keeps sixteen contacts' offers pending at most;
// a live talkie signal from one port to the other; the baby
// monitor's output signals on the reserved LAN session, which a control port
// never sees. Paired over the mesh in radio range: Bluetooth talkie audio
// over the one link, the lifetime, size and grant bounds of a send, and a
// port that a trip to the background stales for good.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/transport_service/testing/bed/bed_texts.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvox_protocol/media/talkie_live_signal.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/monitor/baby_monitor_transport_binding.h"
#include "ulvoxen_app/talkie/live_talkie_transport_binding.h"
#include "ulvoxen_app/live_video/private_live_video_transport_binding.h"
#include "ulvoxen_app/transport_service/testing/bed/direct_connection.h"
#include "ulvoxen_app/transport_service/testing/feature_stand_in.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

const std::string kVideoSession = "VideoVideoVideoVideoVide";
const std::string kSecondSession = "SecondSecondSecondSecond";
const std::string kMonitorId = "MonitorMonitorMonitorMon";
const std::string kActivity = "ActivityActivityActivity";
const std::string kListener = "ListenerListenerListener";

template <typename S>
struct Heard {
    std::vector<S> signals;
    std::shared_ptr<transport::FeatureSubscription> subscription;

    explicit Heard(const transport::FeatureStream<S>& stream) {
        subscription = stream.listen([this](const S& signal) { signals.push_back(signal); }, [] {});
    }
};

// The private live video, the live talkie and the baby monitor's signalling
// each device of the bed registers as it is built, as the composition root
// has them.
void attachLiveMedia(TransportTestbed& bed) {
    bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
        transport::attachPrivateLiveVideo(service);
        transport::attachLiveTalkie(service);
        transport::attachBabyMonitor(service);
    };
}

transport::TransportPrivateLiveVideo& privateLiveVideo(const transport::TransportService& service) {
    transport::TransportPrivateLiveVideo* video = transport::privateLiveVideoOf(service);
    if (video == nullptr) throw StateError("The device has no private live video");
    return *video;
}

class LiveMediaPortsBedTest : public ::testing::Test {
protected:
    void SetUp() override {
        attachLiveMedia(bed);
        bed.extendDevice = [this](TestbedDevice& device, transport::TransportDependencies& dependencies) {
            auto registry =
                std::make_shared<ConnectionService>(device.services(), std::make_shared<NoConnectionRows>());
            connections[device.name()] = registry;
            dependencies.connections = [registry] { return registry; };
        };
        bed.addDevices({"A", "B"});
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
        ASSERT_TRUE(ulvox::connectDirectly(bed, bed.device("A"), bed.device("B"), [&] {
            return endpointOf("A", "B").starts_with("lan:") && endpointOf("B", "A").starts_with("lan:");
        }));
    }

    std::string id(const std::string& name) { return bed.device(name).deviceId(); }
    transport::TransportService& transport(const std::string& name) { return bed.device(name).transport(); }
    std::string endpointOf(const std::string& on, const std::string& peer) {
        return connections[on]->getEndpointId(id(peer)).value_or("");
    }
    bool pump(const std::function<bool()>& condition) { return bed.pumpUntil(condition, 10s); }
    template <typename T>
    void finish(QCoro::Task<T> task) {
        auto result = SharedResult<T>::fromTask(std::move(task));
        ASSERT_TRUE(pump([&] { return result.isFinished(); }));
        result.value();
    }

    TransportTestbed bed;
    std::map<std::string, std::shared_ptr<ConnectionService>> connections;
};

TEST_F(LiveMediaPortsBedTest, AnInvitationIsStoredReplacedAndWithdrawn) {
    const auto contact = privateLiveVideo(transport("A")).privateLiveVideo(id("B"));
    ASSERT_TRUE(contact) << "A has no live video with B";
    auto& offers = privateLiveVideo(transport("B"));
    const auto offerId = [&]() -> std::string {
        const auto offer = offers.privateLiveVideoOffer(id("A"));
        return offer ? offer->id : std::string();
    };
    finish(contact->open(LiveVideoInvitation(kVideoSession), {}));
    ASSERT_TRUE(pump([&] { return offerId() == kVideoSession; }));
    finish(contact->open(LiveVideoInvitation(kSecondSession), {}));
    ASSERT_TRUE(pump([&] { return offerId() == kSecondSession; }));
    EXPECT_EQ(offers.pendingOffers(), 1U);
    // A withdrawal of another session leaves the offer in place.
    const std::int64_t revision = offers.offerRevision();
    finish(contact->open(LiveVideoInvitation(kVideoSession, true), {}));
    finish(contact->open(LiveVideoInvitation(kSecondSession, true), {}));
    ASSERT_TRUE(pump([&] { return offerId().empty(); }));
    EXPECT_EQ(offers.offerRevision(), revision + 1);
    // A signal reaches the offer's own port.
    const auto watcher = privateLiveVideo(transport("B")).privateLiveVideo(id("A"));
    ASSERT_TRUE(watcher);
    Heard<LiveVideoSignal> heard(watcher->port.signals);
    finish(contact->port.send(LiveVideoSignal(kVideoSession, LiveVideoMethod::watch, kSecondSession), {}));
    ASSERT_TRUE(pump([&] { return !heard.signals.empty(); }));
    EXPECT_EQ(heard.signals[0].method(), LiveVideoMethod::watch);
}

TEST_F(LiveMediaPortsBedTest, ALiveTalkieSignalCrossesTheLan) {
    const auto sender = registeredFeature<transport::LiveTalkieFeature>(transport("A").features()).talkie().privateTalkieLive(id("B"));
    const auto receiver = registeredFeature<transport::LiveTalkieFeature>(transport("B").features()).talkie().privateTalkieLive(id("A"));
    ASSERT_TRUE(sender && receiver);
    Heard<TalkieLiveSignal> heard(receiver->signals);
    finish(sender->send(TalkieLiveSignal(TalkieLiveMethod::listen, kListener), {}));
    ASSERT_TRUE(pump([&] { return !heard.signals.empty(); }));
    EXPECT_EQ(heard.signals[0].listener(), kListener);
    EXPECT_THROW(finish(sender->send(TalkieLiveSignal(TalkieLiveMethod::probe), [] { return false; })),
                 MessageAdmissionCancelled);
}

TEST_F(LiveMediaPortsBedTest, MonitorOutputSignalsTravelOnTheReservedSession) {
    transport::BabyMonitorPort parent =
        registeredFeature<transport::TransportBabyMonitor>(transport("A").features()).babyMonitorPort(id("B"), kMonitorId);
    transport::BabyMonitorPort child =
        registeredFeature<transport::TransportBabyMonitor>(transport("B").features()).babyMonitorPort(id("A"), kMonitorId);
    ASSERT_TRUE(parent.directOutputAvailable());
    const auto out = parent.reserveOutput();
    const auto in = child.reserveOutput();
    ASSERT_TRUE(out && in);
    // One output port per monitor port.
    ASSERT_TRUE(parent.reserveOutput());
    Heard<BabyMonitorSignal> output(in->signals);
    Heard<BabyMonitorSignal> control(child.signals);
    BabyMonitorSignalFields fields;
    fields.activity = kActivity;
    finish(out->send(BabyMonitorSignal(BabyMonitorMethod::returnVoiceRequest, 0, kMonitorId, fields), {}));
    ASSERT_TRUE(pump([&] { return !output.signals.empty(); }));
    EXPECT_EQ(output.signals[0].method(), BabyMonitorMethod::returnVoiceRequest);
    EXPECT_TRUE(control.signals.empty());
    // A control method never goes on the output port.
    EXPECT_THROW(finish(out->send(BabyMonitorSignal(BabyMonitorMethod::join, 1, kMonitorId), {})),
                 MessageAdmissionCancelled);
}

// One hub and seventeen of its contacts, each joined to the hub alone by a
// direct LAN session: the spokes are strangers to each other, announce
// nothing and are out of each other's radio range, so the only sessions of
// the bed are the seventeen the test opens. A device holds 16 LAN sessions
// at most, so 16 offers fill it before its table does; the hub is given
// room for 17, so that the table's own bound shows.
class LiveVideoOfferLimitBedTest : public ::testing::Test {
protected:
    static constexpr int kSpokes = 17;

    void SetUp() override {
        bed.announceHosts = false;
        attachLiveMedia(bed);
        bed.extendDevice = [this](TestbedDevice& device, transport::TransportDependencies& dependencies) {
            auto registry =
                std::make_shared<ConnectionService>(device.services(), std::make_shared<NoConnectionRows>());
            connections[device.name()] = registry;
            dependencies.connections = [registry] { return registry; };
            if (device.name() == "Hub") dependencies.lanHost.maxSessions = kSpokes;
        };
        std::vector<std::string> names = {"Hub"};
        for (int n = 1; n <= kSpokes; ++n) names.push_back(spoke(n));
        for (std::size_t a = 1; a < names.size(); ++a) {
            for (std::size_t b = a + 1; b < names.size(); ++b) bed.strangers.insert({names[a], names[b]});
        }
        bed.addDevices(names);
        for (std::size_t a = 0; a < names.size(); ++a) {
            for (std::size_t b = a + 1; b < names.size(); ++b) bed.setInRange(names[a], names[b], false);
        }
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
        // The hub connects to each spoke's host: a host takes at most 12
        // upgrades a minute from one address, and every device of the bed
        // connects from the same loopback address.
        for (int n = 1; n <= kSpokes; ++n) {
            ASSERT_TRUE(ulvox::connectDirectly(bed, bed.device("Hub"), bed.device(spoke(n)), [&] {
                return video(spoke(n), "Hub") && video("Hub", spoke(n));
            })) << spoke(n) << " has no live video with the hub";
        }
    }

    static std::string spoke(int n) { return (n < 10 ? "S0" : "S") + std::to_string(n); }
    std::string id(const std::string& name) { return bed.device(name).deviceId(); }
    transport::TransportPrivateLiveVideo& offers() { return privateLiveVideo(bed.device("Hub").transport()); }
    std::optional<transport::LiveVideoContact> video(const std::string& on, const std::string& peer) {
        return privateLiveVideo(bed.device(on).transport()).privateLiveVideo(id(peer));
    }
    bool offered(int n) { return offers().privateLiveVideoOffer(id(spoke(n))).has_value(); }
    template <typename T>
    void finish(QCoro::Task<T> task) {
        auto result = SharedResult<T>::fromTask(std::move(task));
        ASSERT_TRUE(bed.pumpUntil([&] { return result.isFinished(); }, 10s));
        result.value();
    }

    // The spoke invites the hub (or withdraws), then sends a signal on the
    // same session; once the hub hears the signal it has taken the
    // invitation, whatever it made of it.
    void invite(int n, bool withdrawn = false) {
        const auto from = video(spoke(n), "Hub");
        const auto at = video("Hub", spoke(n));
        ASSERT_TRUE(from && at) << spoke(n);
        Heard<LiveVideoSignal> heard(at->port.signals);
        const std::string session = "Session" + spoke(n) + std::string(24 - 7 - spoke(n).size(), 'v');
        finish(from->open(LiveVideoInvitation(session, withdrawn), {}));
        finish(from->port.send(LiveVideoSignal(session, LiveVideoMethod::watch, kListener), {}));
        ASSERT_TRUE(bed.pumpUntil([&] { return !heard.signals.empty(); }, 10s)) << spoke(n);
    }

    TransportTestbed bed;
    std::map<std::string, std::shared_ptr<ConnectionService>> connections;
};

TEST_F(LiveVideoOfferLimitBedTest, SixteenOffersArePendingAtMostAndAnEndedOneFreesAPlace) {
    for (int n = 1; n <= 16; ++n) ASSERT_NO_FATAL_FAILURE(invite(n));
    EXPECT_EQ(offers().pendingOffers(), 16U);
    const std::int64_t revision = offers().offerRevision();
    // The seventeenth contact's invitation is dropped.
    ASSERT_NO_FATAL_FAILURE(invite(17));
    EXPECT_FALSE(offered(17));
    EXPECT_EQ(offers().pendingOffers(), 16U);
    EXPECT_EQ(offers().offerRevision(), revision);
    // One that already has an offer still replaces it.
    ASSERT_NO_FATAL_FAILURE(invite(16));
    EXPECT_EQ(offers().pendingOffers(), 16U);
    // A withdrawn offer frees its place.
    ASSERT_NO_FATAL_FAILURE(invite(1, true));
    EXPECT_FALSE(offered(1));
    ASSERT_NO_FATAL_FAILURE(invite(17));
    EXPECT_TRUE(offered(17));
    EXPECT_EQ(offers().pendingOffers(), 16U);
    // So does one whose session ended: the next stored invitation drops it.
    const auto ending = video("Hub", "S02");
    ASSERT_TRUE(ending && ending->port.link);
    finish(awaitShared(ending->port.link->close("Video contact gone")));
    ASSERT_TRUE(bed.pumpUntil([&] { return !offered(2); }, 10s));
    EXPECT_EQ(offers().pendingOffers(), 16U) << "a stale offer waits for the next invitation";
    ASSERT_NO_FATAL_FAILURE(invite(1));
    EXPECT_TRUE(offered(1));
    EXPECT_EQ(offers().pendingOffers(), 16U);
}

}  // namespace
}  // namespace ulvox::test


namespace ulvox::test {
namespace {

// Live Bluetooth talkie between two strangers in radio range, with the
// talkie profile and no LAN, paired over the mesh.
class BleTalkiePortBedTest : public MessagingBedTest {
protected:
    void SetUp() override {
        attachLiveMedia(bed);
        bed.strangers = {{"A", "B"}};
        bed.extendDevice = [](TestbedDevice&, transport::TransportDependencies& dependencies) {
            dependencies.discovery = std::make_shared<BedScreen>();
        };
        bed.bleTalkieProfile = transport::BleTalkieProfile{};
        addDevices({"A", "B"});
        bed.setLanCut("A", "B", true);
        startAll();
        ASSERT_NO_FATAL_FAILURE(pairOverTheMesh());
    }

    std::optional<transport::TalkieBlePort> port(const std::string& on, const std::string& peer) {
        return registeredFeature<transport::LiveTalkieFeature>(transport(on).features()).talkie().privateBleTalkie(id(peer));
    }

    // What a send ended with: none for success.
    std::optional<std::string> outcome(const transport::TalkieBlePort& from, const TalkieBleSignal& signal,
                                       std::chrono::microseconds lifetime) {
        auto sending = SharedResult<void>::fromTask(from.send(signal, lifetime, [] { return true; }));
        EXPECT_TRUE(advanceUntil([&] { return sending.isFinished(); }));
        try {
            sending.value();
            return std::nullopt;
        } catch (const MessageAdmissionCancelled&) {
            return std::string("cancelled");
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    }

    // The sealed size of a frame carrying the signal over A's session with B.
    std::size_t sealedSize(const TalkieBleSignal& signal) {
        const auto* record = transport("A").meshPrivacy().meshNoise(id("B"));
        const Bytes frame = transport::TransportFeatureModel::applicationFrame(
            ValueMap{{Value("type"), Value("talkieBle")}, {Value("payload"), Value(signal.toWire())}});
        return bed.run(record->session->sealDatagram(frame, record->token)).size();
    }

    static TalkieBleSignal audio(std::size_t packetBytes, std::size_t packets) {
        TalkieBleSignalFields fields;
        fields.listener = kListener;
        fields.burst = kActivity;
        fields.sequence = 0;
        fields.packets.assign(packets, Bytes(packetBytes, 0x42));
        return TalkieBleSignal(TalkieBleMethod::audio, fields);
    }

    static TalkieBleSignal listen() {
        TalkieBleSignalFields fields;
        fields.listener = kListener;
        return TalkieBleSignal(TalkieBleMethod::listen, fields);
    }
};

TEST_F(BleTalkiePortBedTest, AudioCrossesTheLinkWithinItsBounds) {
    const auto sender = port("A", "B");
    const auto receiver = port("B", "A");
    ASSERT_TRUE(sender && receiver);
    EXPECT_NE(sender->authority, receiver->authority);
    Heard<TalkieBleSignal> heard(receiver->signals);
    EXPECT_EQ(outcome(*sender, audio(20, 4), std::chrono::seconds(1)), std::nullopt);
    ASSERT_TRUE(advanceUntil([&] { return !heard.signals.empty(); }));
    EXPECT_EQ(heard.signals[0].packets().size(), 4U);

    // The lifetime bound of a grant.
    EXPECT_EQ(outcome(*sender, listen(), std::chrono::microseconds(10'564'000)), std::nullopt);
    EXPECT_EQ(outcome(*sender, listen(), std::chrono::microseconds(10'565'000)), "cancelled");

    // The sealed audio bound: the packet size whose sealed datagram is the
    // first past 600 bytes (length prefixes grow past 255, so the step
    // there may be more than one byte).
    const std::size_t overhead = sealedSize(audio(100, 1)) - 100;
    std::size_t bytes = 601 - overhead;
    while (sealedSize(audio(bytes - 1, 1)) > 600) --bytes;
    ASSERT_GT(sealedSize(audio(bytes, 1)), 600U);
    ASSERT_LE(sealedSize(audio(bytes - 1, 1)), 600U);
    EXPECT_EQ(outcome(*sender, audio(bytes - 1, 1), std::chrono::seconds(1)), std::nullopt);
    EXPECT_EQ(outcome(*sender, audio(bytes, 1), std::chrono::seconds(1)), "cancelled");

    // A caller that stops wanting the send while it is sealed: refused, and
    // nothing reaches the other side.
    const std::size_t before = heard.signals.size();
    int asked = 0;
    auto sending = SharedResult<void>::fromTask(
        sender->send(audio(20, 2), std::chrono::seconds(1), [&asked] { return ++asked == 1; }));
    ASSERT_TRUE(advanceUntil([&] { return sending.isFinished(); }));
    EXPECT_THROW(sending.value(), MessageAdmissionCancelled);
    EXPECT_FALSE(advanceUntil([&] { return heard.signals.size() > before; }, std::chrono::seconds(2)));

    // The grant rule.
    TalkieBleSignalFields turn;
    turn.listener = kListener;
    turn.burst = kActivity;
    EXPECT_EQ(outcome(*sender, TalkieBleSignal(TalkieBleMethod::release, turn), std::chrono::seconds(1)),
              "cancelled");
    turn.groupGrant = TalkieGroupGrant("speaker", {{"member", kListener}});
    EXPECT_EQ(outcome(*sender, TalkieBleSignal(TalkieBleMethod::grant, turn), std::chrono::seconds(1)), "cancelled");
}

TEST_F(BleTalkiePortBedTest, RequestsShareOnePortUntilItsSessionGoes) {
    auto& talkie = registeredFeature<transport::LiveTalkieFeature>(transport("A").features()).talkie();
    const std::uint64_t built = talkie.blePortsBuilt();
    const auto first = port("A", "B");
    const auto second = port("A", "B");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(talkie.blePortsBuilt(), built + 1);
    EXPECT_EQ(talkie.cachedBlePorts(), 1U);
    // The table holds the port, never the session: once the session is
    // gone so is the entry, and the port it gave out is stale. Gone means
    // taken from the mesh table: a step still running on the session (the
    // tail of the pairing's promotion, a send) may hold it a while longer.
    std::shared_ptr<SecureSession> stillHeld;
    {
        const auto taken = transport("A").meshPrivacy().takeMeshNoise(id("B"));
        ASSERT_TRUE(taken);
        stillHeld = taken->session;
    }
    EXPECT_EQ(talkie.cachedBlePorts(), 0U);
    EXPECT_FALSE(first->current());
    EXPECT_FALSE(second->current());
    EXPECT_FALSE(port("A", "B"));
}

TEST_F(BleTalkiePortBedTest, TheBackgroundStalesThePortForGood) {
    const auto first = port("A", "B");
    ASSERT_TRUE(first && first->current());
    transport("A").setUiForeground(false);
    EXPECT_FALSE(first->current());
    transport("A").setUiForeground(true);
    EXPECT_FALSE(first->current());
    const auto fresh = port("A", "B");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->current());
}

}  // namespace
}  // namespace ulvox::test

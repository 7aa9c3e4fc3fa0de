// The private envelope send: the order of the paths, the refusals of each
// step with their exact messages, the re-checks after every wait, and the
// mesh step's Noise openings, sealing and custody references.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_transport/fast_lane/fast_lane_link.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_routes.h"
#include "ulvoxen_app/transport_service/core/transport_group_start.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace ulvox::test {
namespace {

using transport::EnvelopeOptions;

// A tunnel egress the send path only passes on.
std::shared_ptr<transport::BitchatTunnelEgress> fakeEgress() {
    static int token = 0;
    return std::shared_ptr<transport::BitchatTunnelEgress>(std::shared_ptr<void>(),
                                                           reinterpret_cast<transport::BitchatTunnelEgress*>(&token));
}

class TransportEnvelopeTest : public PrivateEnvelopeFixture {
protected:
    // Binds every path the row opens to a recording stand-in.
    void openPaths(bool internet, bool internetTakes, std::shared_ptr<FakeRoute> lane, bool direct, bool tunnel) {
        auto& paths = sender().paths;
        transport::EnvelopeRelayRoute relay;
        relay.enabled = [internet] { return internet; };
        relay.attempt = [this, internetTakes](std::string, std::string, std::function<void()>) -> QCoro::Task<bool> {
            taken.push_back("internet-attempt");
            co_return internetTakes;
        };
        relayStandIn = sender().addRelayRoute(std::move(relay));
        paths.fastLane = [lane](const std::string&) -> std::shared_ptr<transport::EnvelopeRoute> { return lane; };
        if (direct) {
            directPair = std::make_unique<DatagramSessionPair>(timers, clockFunction());
            service->directLinks().registerSession("lan:0", *directPair->local);
            connections->removeMappingByDevice(bobId());
            connections->cacheMapping("lan:0", bobId());
            paths.directChannel = [this](const std::string& endpoint) -> std::shared_ptr<transport::EnvelopeRoute> {
                return endpoint == "lan:0" ? directChannel : nullptr;
            };
        }
        if (tunnel) {
            service->bitchat().privateEgress = [](const std::string&) { return fakeEgress(); };
            // The stand-in takes over the tunnel's own route, keeping its
            // native-path test.
            transport::EnvelopeTunnelRoute route = sender().tunnelRoute();
            route.carries = [](const ValueMap&) { return true; };
            route.send = [this](std::string, Bytes, TransmissionPriority,
                                std::shared_ptr<transport::BitchatTunnelEgress>, std::function<bool()>,
                                std::optional<std::chrono::microseconds>) -> QCoro::Task<void> {
                taken.push_back("tunnel");
                co_return;
            };
            tunnelStandIn = sender().addTunnelRoute(std::move(route));
        }
    }

    std::vector<std::string> taken;
    transport::EnvelopeTunnelRoutes::Registration tunnelStandIn;
    transport::EnvelopeRelayRoutes::Registration relayStandIn;
    std::shared_ptr<FakeRoute> directChannel = std::make_shared<FakeRoute>("direct");
    std::unique_ptr<DatagramSessionPair> directPair;
};

TEST_F(TransportEnvelopeTest, PathOrderTable) {
    enum class Lane { none, closed, open, failing };
    struct Row {
        const char* name;
        bool internet = false;
        bool internetTakes = false;
        Lane lane = Lane::none;
        bool direct = false;
        bool tunnel = false;
        bool allowFastLane = true;
        bool bulk = false;
        bool directFails = false;
        std::string expected;
        std::string error;
    };
    const std::vector<Row> rows{
        {"nothing else open", false, false, Lane::none, false, false, true, false, false, "mesh", ""},
        {"private internet takes it", true, true, Lane::open, true, true, true, false, false, "internet", ""},
        {"private internet declines", true, false, Lane::none, false, false, true, false, false, "mesh", ""},
        {"bulk skips private internet", true, true, Lane::none, false, false, true, true, false, "mesh", ""},
        {"connected fast lane", false, false, Lane::open, true, true, true, false, false, "lane", ""},
        {"fast lane not connected", false, false, Lane::closed, false, false, true, false, false, "mesh", ""},
        {"fast lane not allowed", false, false, Lane::open, false, false, false, false, false, "mesh", ""},
        {"direct session", false, false, Lane::closed, true, true, true, false, false, "direct", ""},
        {"tunnel", false, false, Lane::none, false, true, true, false, false, "tunnel", ""},
        {"bulk never tunnels", false, false, Lane::none, false, true, true, true, false, "mesh", ""},
        {"failing lane does not fall back", false, false, Lane::failing, true, true, true, false, false, "",
         "Fast link closed"},
        {"failing channel does not fall back", false, false, Lane::none, true, true, true, false, true, "",
         "Channel window full"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        taken.clear();
        directChannel = std::make_shared<FakeRoute>("direct");
        if (row.directFails) directChannel->failure = "Channel window full";
        std::shared_ptr<FakeRoute> lane;
        if (row.lane != Lane::none) {
            lane = std::make_shared<FakeRoute>("lane");
            lane->isOpen = row.lane != Lane::closed;
            if (row.lane == Lane::failing) lane->failure = "Fast link closed";
        }
        openPaths(row.internet, row.internetTakes, lane, row.direct, row.tunnel);
        const std::size_t pending = meshPending();
        bool deposited = false;
        EnvelopeOptions options;
        options.allowFastLane = row.allowFastLane;
        options.bulk = row.bulk;
        options.onInternetDeposit = [&deposited] { deposited = true; };
        const Outcome outcome = send(kTextEnvelope, options);

        if (!row.error.empty()) {
            EXPECT_EQ(outcome, errorOutcome<StateError>(row.error));
        } else {
            EXPECT_EQ(outcome, Outcome{});
        }
        std::string path;
        if (deposited) path = "internet";
        if (lane && !lane->sent.empty()) path = "lane";
        if (!directChannel->sent.empty()) path = "direct";
        if (std::find(taken.begin(), taken.end(), "tunnel") != taken.end()) path = "tunnel";
        if (meshPending() > pending) path = path.empty() ? "mesh" : path + "+mesh";
        EXPECT_EQ(path, row.expected);

        // The next row starts from the contact's mesh endpoint again.
        sender().paths = {};
        service->bitchat().privateEgress = nullptr;
        directPair.reset();
        connections->removeMappingByDevice(bobId());
        connections->cacheMapping(bobEndpoint(), bobId());
    }
}

// A group delivery over a direct session waits for its receipt on the
// session's committed channel. A fixed group's fallback gives way once the
// group route reaches the member, and the group start withdraws every
// delivery at close: either ends the wait at once, as on the mesh, instead
// of when the session ends; one that neither ends keeps waiting.
TEST_F(TransportEnvelopeTest, AGroupDeliveryOverADirectSessionEndsAtOnceWhenReplacedOrWithdrawn) {
    enum class End { none, routeReplaced, withdrawn, replacedBeforeItLeft };
    struct Row {
        const char* name;
        End end;
        std::optional<Outcome> expected;
        std::size_t written;
    };
    const std::vector<Row> rows{
        {"still waiting", End::none, std::nullopt, 1},
        {"group route replaced", End::routeReplaced, errorOutcome<GroupAdmissionCancelled>("GroupAdmissionCancelled"),
         1},
        {"withdrawn by the sender", End::withdrawn, errorOutcome<GroupAdmissionCancelled>("GroupAdmissionCancelled"),
         1},
        {"replaced before it left", End::replacedBeforeItLeft,
         errorOutcome<GroupAdmissionCancelled>("GroupAdmissionCancelled"), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        openPaths(false, false, nullptr, true, false);
        // The session's real channel, whose peer never answers.
        std::size_t written = 0;
        auto committed = std::make_shared<CommittedChannel>(
            timers, [](Bytes) -> QCoro::Task<void> { co_return; },
            [&written](Bytes) -> QCoro::Task<void> {
                ++written;
                co_return;
            });
        transport::TransportEnvelopeRoutes routes(nullptr, [committed](const std::string& endpoint) {
            return endpoint == "lan:0" ? committed : nullptr;
        });
        sender().paths.directChannel = [&routes](const std::string& endpoint) { return routes.directChannel(endpoint); };
        SharedResult<void> replacement;
        SharedResult<void> withdrawal;
        if (row.end == End::replacedBeforeItLeft) replacement.complete();
        EnvelopeOptions options;
        options.waitForReceipt = true;
        options.groupRouteReplacement = replacement;
        options.withdrawn = withdrawal;
        auto delivery = SharedResult<Outcome>::fromTask(captureOutcome(
            sender().sendEnvelope(bobId(), R"(GROUP:{"body":"{\"kind\":\"post\"}"})", std::move(options))));
        settle();
        if (row.end == End::routeReplaced) replacement.complete();
        if (row.end == End::withdrawn) withdrawal.complete();
        settle();
        EXPECT_EQ(written, row.written);
        ASSERT_EQ(delivery.isFinished(), row.expected.has_value()) << "it ends with the first of its ends";
        if (row.expected) EXPECT_EQ(delivery.value(), *row.expected);
        EXPECT_FALSE(committed->isClosed()) << "giving one delivery up leaves the session's channel open";
        EXPECT_EQ(committed->pendingReceiptCount(), 0U + (row.expected ? 0U : 1U));
        committed->close();
        settle();
        sender().paths = {};
        directPair.reset();
        connections->removeMappingByDevice(bobId());
        connections->cacheMapping(bobEndpoint(), bobId());
    }
}

TEST_F(TransportEnvelopeTest, GroupEnvelopesTravelAsTextOnTheMeshNeverOnLaneOrTunnel) {
    auto lane = std::make_shared<FakeRoute>("lane");
    openPaths(false, false, lane, false, true);
    const std::string group = R"(GROUP:{"body":"{\"kind\":\"post\"}"})";
    EXPECT_EQ(send(group), Outcome{});
    EXPECT_TRUE(lane->sent.empty());
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(service->meshSealedPacketCount(), 1);
    EXPECT_EQ(transport::TransportEnvelopeSender::encodeApplication(group), Bytes(group.begin(), group.end()));
}

// The message service hands its envelopes down as objects: each reaches
// the text path and the frame path as the very text and frame that its JSON
// text gave, for integers, reals, text beyond ASCII and nesting alike.
TEST_F(TransportEnvelopeTest, AnEnvelopeObjectTravelsAsItsTextWould) {
    const std::vector<std::string> sources{
        kTextEnvelope,
        R"({"type":"chat","payload":{"message":"Gr\u00fc\u00dfe \ud83d\udc4b","uniqueId":"m-2","express":1,)"
        R"("location":{"latitude":52.0,"longitude":-0.125,"accuracy":1e-7}}})",
        R"({"type":"chat","payload":{"uniqueId":"m-3","replyTo":"m-1","list":[1,2.5,null,true,"x",-9007199254740991],)"
        R"("nested":{"b":{"c":[]}},"quote":"\"\\\n"}})",
    };
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        const Value parsed = parseJson(source);
        ASSERT_NE(parsed.map(), nullptr);
        const ValueMap object = *parsed.map();
        // The text the message service wrote before it handed objects down.
        const std::string text = toJsonText(parsed);
        std::vector<std::string> relayed;
        transport::EnvelopeRelayRoute relay;
        relay.enabled = [] { return true; };
        relay.attempt = [&relayed](std::string, std::string carried, std::function<void()>) -> QCoro::Task<bool> {
            relayed.push_back(std::move(carried));
            co_return false;
        };
        relayStandIn = sender().addRelayRoute(std::move(relay));
        auto lane = std::make_shared<FakeRoute>("lane");
        sender().paths.fastLane = [lane](const std::string&) -> std::shared_ptr<transport::EnvelopeRoute> {
            return lane;
        };
        EXPECT_EQ(send(text), Outcome{});
        EXPECT_EQ(runAdvancing(captureOutcome(sender().sendEnvelope(bobId(), object, EnvelopeOptions{}))), Outcome{});
        ASSERT_EQ(relayed.size(), 2U);
        EXPECT_EQ(relayed[1], relayed[0]);
        ASSERT_EQ(lane->sent.size(), 2U);
        EXPECT_EQ(lane->sent[1], lane->sent[0]);
        EXPECT_EQ(lane->sent[0], encodeApplicationEnvelope(text));
        sender().paths = {};
    }
}

TEST_F(TransportEnvelopeTest, FailureAndCurrencyTable) {
    MeshContact carol;
    bindContact(*this, *service, carol.peer.profile(), carol.aliasProfile(), carol.peer.secret, false);
    connections->cacheMapping("mesh:" + carol.alias->id(), carol.peer.device.id());

    auto& paths = sender().paths;
    // A reservation that runs `during` while it is awaited.
    const auto reserveRunning = [&paths, this](std::function<void()> during, std::chrono::microseconds left) {
        paths.deferredTextOutbox = [] { return true; };
        paths.reserveDeferredText =
            [this, during, left](std::string, std::string,
                                 std::function<bool()>) -> QCoro::Task<std::optional<transport::EnvelopeDeferredCopy>> {
            if (during) during();
            co_return transport::EnvelopeDeferredCopy{Bytes{1, 2, 3}, service->now() + left};
        };
    };
    auto lane = std::make_shared<FakeRoute>("lane");
    auto channel = std::make_shared<FakeRoute>("channel");
    std::unique_ptr<DatagramSessionPair> pair;

    struct Row {
        const char* name;
        std::function<void(EnvelopeOptions&, std::string& text, std::string& peer)> arrange;
        Outcome expected;
    };
    const std::vector<Row> rows{
        {"protected bytes no longer live",
         [](EnvelopeOptions& o, auto&, auto&) {
             o.protectedBytes = Bytes{1};
             o.protectedCurrent = [] { return false; };
         },
         errorOutcome<MessageAdmissionCancelled>("MessageAdmissionCancelled")},
        {"protected bytes past their time",
         [this](EnvelopeOptions& o, auto&, auto&) {
             o.protectedBytes = Bytes{1};
             o.protectedUntil = service->now();
         },
         errorOutcome<MessageAdmissionCancelled>("MessageAdmissionCancelled")},
        {"consented text without a session",
         [](EnvelopeOptions& o, auto&, auto&) { o.consentedFingerprint = "fingerprint"; },
         errorOutcome<MessageAdmissionCancelled>("MessageAdmissionCancelled")},
        {"connected lane of a blocked peer",
         [&](EnvelopeOptions&, auto&, auto&) {
             paths.fastLane = [lane](const std::string&) { return lane; };
             run(awaitResult(blacklist->add(bobId())));
         },
         errorOutcome<StateError>(kFastPeerRevoked)},
        {"lane replaced during the reservation",
         [&](EnvelopeOptions&, auto&, auto&) {
             auto current = std::make_shared<std::shared_ptr<FakeRoute>>(lane);
             paths.fastLane = [current](const std::string&) { return *current; };
             reserveRunning([current] { *current = std::make_shared<FakeRoute>("other"); }, std::chrono::hours(1));
         },
         errorOutcome<StateError>(transport::kOriginalFastSessionRetired)},
        {"lane closed during the reservation",
         [&](EnvelopeOptions&, auto&, auto&) {
             paths.fastLane = [lane](const std::string&) { return lane; };
             reserveRunning([lane] { lane->isOpen = false; }, std::chrono::hours(1));
         },
         errorOutcome<StateError>(transport::kOriginalFastSessionRetired)},
        {"reservation with more than a day left",
         [&](EnvelopeOptions&, auto&, auto&) {
             paths.fastLane = [lane](const std::string&) { return lane; };
             reserveRunning({}, std::chrono::hours(25));
         },
         errorOutcome<DeferredTextExpired>("DeferredTextExpired")},
        {"no endpoint and no sealed route",
         [&](EnvelopeOptions&, auto&, auto&) { connections->removeMappingByDevice(bobId()); },
         errorOutcome<StateError>(transport::kPeerDisconnected)},
        {"stranger behind a nearby endpoint",
         [&](EnvelopeOptions&, auto&, std::string& peer) {
             peer = "stranger";
             connections->cacheMapping("nearby-1", "stranger");
         },
         errorOutcome<UnsupportedError>(transport::kNearbyRequiresAndroid)},
        {"stranger behind a nearby endpoint, live only",
         [&](EnvelopeOptions& o, auto&, std::string& peer) {
             peer = "stranger";
             o.noStore = true;
             connections->cacheMapping("nearby-1", "stranger");
         },
         errorOutcome<GroupAdmissionCancelled>("GroupAdmissionCancelled")},
        {"contact without consent", [&](EnvelopeOptions&, auto&, std::string& peer) { peer = carol.peer.device.id(); },
         errorOutcome<StateError>(transport::kRecipientNotConsented)},
        {"channel replaced during the reservation",
         [&](EnvelopeOptions&, auto&, auto&) {
             pair = std::make_unique<DatagramSessionPair>(timers, clockFunction());
             service->directLinks().registerSession(bobEndpoint(), *pair->local);
             auto current = std::make_shared<std::shared_ptr<FakeRoute>>(channel);
             paths.directChannel = [current](const std::string&) { return *current; };
             reserveRunning([current] { *current = std::make_shared<FakeRoute>("other"); }, std::chrono::hours(1));
         },
         errorOutcome<StateError>(transport::kOriginalDirectSessionRetired)},
        {"session closed during the reservation",
         [&](EnvelopeOptions&, auto&, auto&) {
             pair = std::make_unique<DatagramSessionPair>(timers, clockFunction());
             service->directLinks().registerSession(bobEndpoint(), *pair->local);
             paths.directChannel = [channel](const std::string&) { return channel; };
             reserveRunning([&pair] { pair->local->close("gone"); }, std::chrono::hours(1));
         },
         errorOutcome<StateError>(transport::kOriginalDirectSessionRetired)},
        {"no endpoint, the tunnel not taken, no mesh link",
         [&](EnvelopeOptions&, auto&, auto&) {
             connections->removeMappingByDevice(bobId());
             service->bitchat().privateEgress = [](const std::string&) { return fakeEgress(); };
         },
         errorOutcome<StateError>(transport::kOrdinaryPeerRouteUnavailable)},
        {"disk segment for the mesh",
         [](EnvelopeOptions& o, std::string& text, auto&) {
             o.bulk = true;
             o.large = true;
             text = R"({"type":"file","payload":{"fileSegment":"AAAA"}})";
         },
         errorOutcome<StateError>(transport::kDirectFastLinkRequired)},
        {"mesh session replaced during the reservation",
         [&](EnvelopeOptions&, auto&, auto&) {
             pair = std::make_unique<DatagramSessionPair>(timers, clockFunction());
             holdMeshSession(*pair);
             reserveRunning([this] { service->meshPrivacy().takeMeshNoise(bobId()); }, std::chrono::hours(1));
         },
         errorOutcome<StateError>(transport::kOriginalMeshSessionRetired)},
        {"contact changed during the reservation",
         [&](EnvelopeOptions&, auto&, auto&) {
             reserveRunning([this] { service->contactState().raiseContactGeneration(bobId()); }, std::chrono::hours(1));
         },
         errorOutcome<StateError>(transport::kConversationRevokedDuringSend)},
        {"group route already replaced",
         [](EnvelopeOptions& o, auto&, auto&) { o.groupRouteReplacement = SharedResult<void>::completed(); },
         errorOutcome<GroupAdmissionCancelled>("GroupAdmissionCancelled")},
        {"withdrawn by its sender before it went out",
         [](EnvelopeOptions& o, auto&, auto&) { o.withdrawn = SharedResult<void>::completed(); },
         errorOutcome<MessageAdmissionCancelled>("MessageAdmissionCancelled")},
        {"protected bytes expire while sealing is prepared",
         [&](EnvelopeOptions& o, auto&, auto&) {
             auto live = std::make_shared<bool>(true);
             o.protectedBytes = Bytes{7};
             o.protectedCurrent = [live] { return *live; };
             reserveRunning([live] { *live = false; }, std::chrono::hours(1));
         },
         errorOutcome<MessageAdmissionCancelled>("MessageAdmissionCancelled")},
        {"reservation expired on the mesh",
         [&](EnvelopeOptions&, auto&, auto&) { reserveRunning({}, std::chrono::seconds(0)); },
         errorOutcome<DeferredTextExpired>("DeferredTextExpired")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EnvelopeOptions options;
        std::string text = kTextEnvelope;
        std::string peer = bobId();
        row.arrange(options, text, peer);
        const std::size_t pending = meshPending();
        EXPECT_EQ(send(text, options, peer), row.expected);
        EXPECT_EQ(meshPending(), pending) << "nothing is sent";
        EXPECT_TRUE(lane->sent.empty());
        EXPECT_TRUE(channel->sent.empty());

        paths = {};
        service->bitchat().privateEgress = nullptr;
        if (blacklist->isBlacklisted(bobId())) run(awaitResult(blacklist->remove(bobId())));
        service->meshPrivacy().takeMeshNoise(bobId());
        pair.reset();
        lane->isOpen = true;
        connections->removeMappingByDevice(bobId());
        connections->cacheMapping(bobEndpoint(), bobId());
    }
}

TEST_F(TransportEnvelopeTest, PriorityAndConsentedTextRules) {
    using transport::TransportEnvelopeSender;
    struct Row {
        std::string text;
        bool bulk;
        TransmissionPriority expected;
    };
    const std::vector<Row> rows{
        {R"({"type":"ack","payload":{}})", false, TransmissionPriority::control},
        {R"({"type":"file","payload":{}})", false, TransmissionPriority::media},
        {R"({"type":"text","payload":"plain"})", false, TransmissionPriority::message},
        {R"({"type":"text","payload":{"messageType":"file"}})", false, TransmissionPriority::media},
        {R"({"type":"text","payload":{"sos":true}})", false, TransmissionPriority::emergency},
        {R"({"type":"text","payload":{"sosUpdate":{}}})", false, TransmissionPriority::emergency},
        {R"({"type":"text","payload":{"safety":true}})", false, TransmissionPriority::control},
        {R"({"type":"text","payload":{"express":1}})", false, TransmissionPriority::control},
        {R"({"type":"text","payload":{"arrival":{}}})", false, TransmissionPriority::control},
        {R"({"type":"text","payload":{"express":2}})", false, TransmissionPriority::message},
        {R"(GROUP:{"body":"{\"kind\":\"receipt\"}"})", false, TransmissionPriority::control},
        {R"(GROUP:{"body":"{\"kind\":\"post\"}"})", false, TransmissionPriority::message},
        {"not json", false, TransmissionPriority::message},
        {R"({"type":"ack"})", true, TransmissionPriority::media},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(TransportEnvelopeSender::envelopePriority(row.text, row.bulk), row.expected) << row.text;
    }
    EXPECT_FALSE(TransportEnvelopeSender::isSecureEndpoint(std::nullopt));
    for (const char* endpoint : {"lan:1", "mesh:x", "radio:y"}) {
        EXPECT_TRUE(TransportEnvelopeSender::isSecureEndpoint(std::string(endpoint))) << endpoint;
    }
    EXPECT_FALSE(TransportEnvelopeSender::isSecureEndpoint(std::string("nearby:1")));

    const std::string fingerprint = *service->contactState().knownIdentities.value().find(bobId());
    EXPECT_FALSE(service->hasConsentedTextSession(bobId(), fingerprint)) << "no session yet";
    DatagramSessionPair pair(timers, clockFunction());
    holdMeshSession(pair);
    EXPECT_TRUE(service->hasConsentedTextSession(bobId(), fingerprint));
    EXPECT_FALSE(service->hasConsentedTextSession(bobId(), "another fingerprint"));
    // It waits for its receipt, which never comes here.
    const auto consented = SharedResult<void>::fromTask(
        service->sendConsentedText(bobId(), kTextEnvelope, fingerprint, std::chrono::minutes(5)));
    settle();
    EXPECT_FALSE(consented.isFailed());
    EXPECT_EQ(service->meshSealCount(), 1) << "a consented text goes in the open session";
    EXPECT_EQ(service->meshSealedPacketCount(), 0);
}

// --- the mesh step ------------------------------------------------------------------

class TransportMeshSendTest : public PrivateEnvelopeFixture {
protected:
    // An outbox that reserves nothing and records, for each text it is
    // asked to keep, whether a session would carry the text instead.
    void recordDeferredChecks(std::vector<bool>& sessionCarries) {
        sender().paths.deferredTextOutbox = [] { return true; };
        sender().paths.reserveDeferredText =
            [&sessionCarries](std::string, std::string, std::function<bool()> skip)
            -> QCoro::Task<std::optional<transport::EnvelopeDeferredCopy>> {
            sessionCarries.push_back(skip());
            co_return std::nullopt;
        };
    }

    // A connected lane makes the contact secure-ready without taking sends
    // that keep off the fast lane.
    void makeSecureReady() {
        auto lane = std::make_shared<FakeRoute>("lane");
        sender().paths.fastLane = [lane](const std::string&) { return lane; };
        channel().pairing.requestMeshPeer = [this](std::string meshPeer, bool) -> QCoro::Task<void> {
            requested.push_back(meshPeer);
            pairingRunning = true;
            service->meshPrivacy().announceMeshNoiseChange();
            co_return;
        };
        channel().pairing.inProgress = [this](const std::string&) { return pairingRunning; };
    }

    SharedResult<void> prepare(bool reuseOnly = false) {
        return SharedResult<void>::fromTask(channel().prepareMeshSend(bobId(), reuseOnly));
    }

    std::vector<std::string> requested;
    bool pairingRunning = false;
};

TEST_F(TransportMeshSendTest, OpeningsAreSharedBoundedAndReleasedAfterTenSeconds) {
    makeSecureReady();
    std::vector<SharedResult<void>> sends;
    for (int i = 0; i < 24; ++i) sends.push_back(prepare());
    settle();
    EXPECT_EQ(requested, std::vector<std::string>{bob.alias->id()}) << "one opening for every send";
    EXPECT_EQ(service->meshPrivacy().counters.meshSendsPreparing, 24);

    expectTaskError<StateError>(channel().prepareMeshSend(bobId(), false), transport::kPrivateSendQueueFull);
    run(channel().prepareMeshSend(bobId(), true));
    EnvelopeOptions offLane;
    offLane.allowFastLane = false;
    EXPECT_EQ(runAdvancing(captureOutcome(
                  service->envelopeSender().sendEnvelope(bobId(), R"({"type":"ping","payload":{}})", offLane))),
              Outcome{})
        << "control envelopes never wait";

    advance(std::chrono::milliseconds(9900));
    settle();
    EXPECT_FALSE(sends.front().isFinished());
    advance(std::chrono::milliseconds(200));
    settle();
    for (const auto& send : sends) EXPECT_TRUE(send.isFinished() && !send.isFailed());
    EXPECT_EQ(service->meshPrivacy().counters.meshSendsPreparing, 0);
    EXPECT_EQ(requested.size(), 1u);
}

TEST_F(TransportMeshSendTest, AnOpeningEndsWithTheNewSessionOrWhenPairingStops) {
    makeSecureReady();
    DatagramSessionPair old(timers, clockFunction());
    DatagramSessionPair fresh(timers, clockFunction());
    holdMeshSession(old);
    old.local->close("stale");
    settle();

    auto opening = SharedResult<void>::fromTask(channel().openMeshNoise(bobId()));
    settle();
    EXPECT_FALSE(opening.isFinished());
    service->meshPrivacy().announceMeshNoiseChange();
    settle();
    EXPECT_FALSE(opening.isFinished()) << "a change without a new session keeps it waiting";
    holdMeshSession(fresh);
    settle();
    EXPECT_TRUE(opening.isFinished()) << "the new session ends it at once";

    auto second = SharedResult<void>::fromTask(channel().openMeshNoise(bobId()));
    settle();
    EXPECT_FALSE(second.isFinished()) << "the session open before it began does not count";
    pairingRunning = false;
    service->meshPrivacy().announceMeshNoiseChange();
    settle();
    EXPECT_TRUE(second.isFinished()) << "pairing ended without a session";
}

TEST_F(TransportMeshSendTest, ADayOldSessionIsClosedBeforeTheSend) {
    for (const auto offset : {-std::chrono::hours(24), std::chrono::hours(1)}) {
        DatagramSessionPair pair(timers, clockFunction());
        holdMeshSession(pair, service->now() + offset);
        run(channel().prepareMeshSend(bobId(), true));
        EXPECT_EQ(service->meshPrivacy().meshNoise(bobId()), nullptr);
        EXPECT_EQ(pair.local->closeReason(), std::optional<std::string>(transport::kNoiseSessionExpired));
    }
}

TEST_F(TransportMeshSendTest, SealingPrefersTheSessionAndChecksConsent) {
    const auto alias = service->discoveryIdentity().keyring().current();
    const Bytes sealed = run(channel().sealMeshApplication(bobId(), Bytes{1, 2}, alias));
    EXPECT_EQ(BinaryCodec::parse(sealed).type, static_cast<int>(BinaryFrameType::signedSealed));
    DatagramSessionPair pair(timers, clockFunction());
    holdMeshSession(pair);
    const Bytes datagram = run(channel().sealMeshApplication(bobId(), Bytes{1, 2}, alias));
    EXPECT_EQ(BinaryCodec::parse(datagram).type, static_cast<int>(BinaryFrameType::sessionDatagram));
    EXPECT_EQ(service->meshSealCount(), 1);
    EXPECT_EQ(service->meshSealedPacketCount(), 1);

    MeshContact carol;
    bindContact(*this, *service, carol.peer.profile(), carol.aliasProfile(), carol.peer.secret, false);
    const std::string carolId = carol.peer.device.id();
    expectTaskError<StateError>(channel().sealMeshApplication(carolId, Bytes{1}, alias),
                                transport::kRecipientWithoutConsent);
    EXPECT_NO_THROW(run(channel().sealMeshApplication(carolId, Bytes{1}, alias, [] { return true; })))
        << "beacon consent stands in for conversation consent";
    run(awaitResult(blacklist->add(carolId)));
    expectTaskError<StateError>(channel().sealMeshApplication(carolId, Bytes{1}, alias, [] { return true; }),
                                transport::kRecipientWithoutConsent);
    expectTaskError<StateError>(channel().sealMeshApplication("nobody", Bytes{1}, alias, [] { return true; }),
                                transport::kUnknownPrivateRecipient);
}

// A mesh session keeps no keep-alive, so it stays open while its peer is
// away: only a session whose peer is still within reach keeps a text from
// being sealed to the peer's deferred prekeys.
TEST_F(TransportMeshSendTest, ATextIsDeferredUnlessItsSessionReachesThePeer) {
    makeSecureReady();
    auto lane = std::make_shared<FakeRoute>("lane");
    sender().paths.fastLane = [lane](const std::string&) { return lane; };
    std::vector<bool> sessionCarries;
    recordDeferredChecks(sessionCarries);
    struct Row {
        const char* name;
        bool session;
        bool reachable;
        bool carries;
    };
    for (const Row row : {Row{"open session, peer out of reach", true, false, false},
                          Row{"open session, peer within reach", true, true, true},
                          Row{"no session, peer within reach", false, true, false}}) {
        SCOPED_TRACE(row.name);
        sessionCarries.clear();
        lane->isOpen = row.reachable;
        DatagramSessionPair pair(timers, clockFunction());
        if (row.session) holdMeshSession(pair);
        EnvelopeOptions offLane;
        offLane.allowFastLane = false;
        send(kTextEnvelope, offLane);
        EXPECT_EQ(sessionCarries, std::vector<bool>{row.carries});
        if (row.session) {
            EXPECT_TRUE(channel().meshNoiseOpen(bobId())) << "the session itself stays";
        }
        service->meshPrivacy().takeMeshNoise(bobId());
        pairingRunning = false;
    }
}

// The private tunnel carries a text inside the contact's open mesh session,
// and only reaches for it while the contact announces itself on Bitchat:
// the session need not reach the contact over the mesh, the tunnel does.
// Only a contact without an open session gets a new deferred copy.
TEST_F(TransportMeshSendTest, TheTunnelCarriesATextInsideAnOpenSessionOutOfMeshReach) {
    std::vector<bool> sessionCarries;
    int tunnelled = 0;
    recordDeferredChecks(sessionCarries);
    service->bitchat().privateEgress = [](const std::string&) { return fakeEgress(); };
    transport::EnvelopeTunnelRoute route = sender().tunnelRoute();
    route.carries = [](const ValueMap&) { return true; };
    route.send = [&tunnelled](std::string, Bytes, TransmissionPriority, std::shared_ptr<transport::BitchatTunnelEgress>,
                              std::function<bool()>,
                              std::optional<std::chrono::microseconds>) -> QCoro::Task<void> {
        ++tunnelled;
        co_return;
    };
    const auto standIn = sender().addTunnelRoute(std::move(route));
    struct Row {
        const char* name;
        bool session;
        bool carries;
    };
    for (const Row row : {Row{"open session out of mesh reach", true, true}, Row{"no session", false, false}}) {
        SCOPED_TRACE(row.name);
        sessionCarries.clear();
        tunnelled = 0;
        DatagramSessionPair pair(timers, clockFunction());
        if (row.session) holdMeshSession(pair);
        EXPECT_FALSE(channel().meshNoiseReachable(bobId()));
        EnvelopeOptions offLane;
        offLane.allowFastLane = false;
        EXPECT_EQ(send(kTextEnvelope, offLane), Outcome{});
        EXPECT_EQ(sessionCarries, std::vector<bool>{row.carries});
        EXPECT_EQ(tunnelled, 1);
        service->meshPrivacy().takeMeshNoise(bobId());
    }
    service->bitchat().privateEgress = nullptr;
}

// A group parcel takes the private tunnel only when that is the member's
// one path: as "GROUP:" text, at the engine's priority and under its check;
// with a native path, or no egress lent, the engine is told it was not taken
// and nothing goes out.
TEST_F(TransportMeshSendTest, AGroupParcelTakesTheTunnelOnlyWhereItIsTheMembersOnePath) {
    struct Sent {
        std::string peer;
        Bytes bytes;
        TransmissionPriority priority;
        bool checked;
    };
    std::vector<Sent> sent;
    bool native = false;
    transport::EnvelopeTunnelRoute route = sender().tunnelRoute();
    route.hasNativeAlternative = [&native](const std::string&) { return native; };
    route.send = [&sent](std::string peer, Bytes bytes, TransmissionPriority priority,
                         std::shared_ptr<transport::BitchatTunnelEgress>, std::function<bool()> check,
                         std::optional<std::chrono::microseconds>) -> QCoro::Task<void> {
        sent.push_back(Sent{std::move(peer), std::move(bytes), priority, check && !check()});
        co_return;
    };
    const auto standIn = sender().addTunnelRoute(std::move(route));
    const PrivateGroupEngineInputs inputs = service->groupStart().inputs(nullptr);
    ASSERT_TRUE(inputs.sendGroupTunnel);
    struct Row {
        const char* name;
        bool native;
        bool egress;
        bool taken;
    };
    for (const Row row : {Row{"the tunnel is the one path", false, true, true},
                          Row{"a native path comes first", true, true, false},
                          Row{"no egress lent", false, false, false}}) {
        SCOPED_TRACE(row.name);
        sent.clear();
        native = row.native;
        service->bitchat().privateEgress = [row](const std::string&) {
            return row.egress ? fakeEgress() : std::shared_ptr<transport::BitchatTunnelEgress>();
        };
        const bool taken = run(inputs.sendGroupTunnel(bobId(), Bytes{'{', '}'}, TransmissionPriority::control,
                                                      [] { return false; }));
        EXPECT_EQ(taken, row.taken);
        ASSERT_EQ(sent.size(), row.taken ? 1U : 0U);
        if (!row.taken) continue;
        EXPECT_EQ(sent[0].peer, bobId());
        EXPECT_EQ(std::string(sent[0].bytes.begin(), sent[0].bytes.end()), "GROUP:{}");
        EXPECT_EQ(sent[0].priority, TransmissionPriority::control);
        EXPECT_TRUE(sent[0].checked) << "the engine's check goes with the send";
    }
    service->bitchat().privateEgress = nullptr;
}

// The tunnel and the relay join the envelope path by their own
// registrations, made when the service builds them; a stand-in takes over
// and, once dropped, leaves the path without a tunnel.
TEST_F(TransportMeshSendTest, TheTunnelAndTheRelayJoinThePathByTheirRegistrations) {
    const transport::EnvelopeTunnelRoute tunnel = sender().tunnelRoute();
    EXPECT_TRUE(tunnel.send && tunnel.carries && tunnel.hasNativeAlternative);
    const transport::EnvelopeRelayRoute relay = sender().relayRoute();
    EXPECT_TRUE(relay.enabled && relay.attempt);
    auto standIn = sender().addTunnelRoute(transport::EnvelopeTunnelRoute{});
    EXPECT_FALSE(sender().tunnelRoute().send);
    standIn.reset();
    EXPECT_FALSE(sender().tunnelRoute().send);
}

// The message service retries a file for an absent contact only under the
// check the transport lends: a known contact's, ending once it is blocked.
TEST_F(TransportMeshSendTest, AFileRetryIsLentForAKnownContactUntilItIsBlocked) {
    EXPECT_EQ(service->borrowDeferredFileRetry("stranger"), std::nullopt);
    const auto retry = service->borrowDeferredFileRetry(bobId());
    ASSERT_TRUE(retry);
    EXPECT_TRUE((*retry)());
    run(awaitResult(blacklist->add(bobId())));
    EXPECT_FALSE((*retry)());
    EXPECT_EQ(service->borrowDeferredFileRetry(bobId()), std::nullopt);
    run(awaitResult(blacklist->remove(bobId())));
}

TEST_F(TransportMeshSendTest, ClosingTheSessionReplacingTheRouteOrWithdrawingCancelsADeliveryInFlight) {
    enum class End { sessionClosed, routeReplaced, withdrawn };
    struct Row {
        const char* name;
        End end;
    };
    for (const Row row : {Row{"session closed", End::sessionClosed}, Row{"group route replaced", End::routeReplaced},
                          Row{"withdrawn by the sender", End::withdrawn}}) {
        SCOPED_TRACE(row.name);
        DatagramSessionPair pair(timers, clockFunction());
        holdMeshSession(pair);
        SharedResult<void> replacement;
        SharedResult<void> withdrawal;
        EnvelopeOptions options;
        options.waitForReceipt = true;
        options.groupRouteReplacement = replacement;
        options.withdrawn = withdrawal;
        auto delivery = SharedResult<Outcome>::fromTask(
            captureOutcome(sender().sendEnvelope(bobId(), kTextEnvelope, std::move(options))));
        settle();
        ASSERT_FALSE(delivery.isFinished()) << "it waits for its receipt";
        switch (row.end) {
            case End::sessionClosed:
                pair.local->close("gone");
                break;
            case End::routeReplaced:
                replacement.complete();
                break;
            case End::withdrawn:
                withdrawal.complete();
                break;
        }
        settle();
        ASSERT_TRUE(delivery.isFinished());
        EXPECT_EQ(delivery.value(), errorOutcome<StateError>("Delivery session closed before receipt"));
        service->meshPrivacy().takeMeshNoise(bobId());
    }
}

// A fixed group's parcel that took the envelope path while no group route
// reached the member gives way once one does: the route's arrival ends the
// delivery still waiting for its receipt, and the engine sends again over
// the route.
TEST_F(TransportMeshSendTest, AFixedGroupFallbackGivesWayOnceTheGroupRouteReachesTheMember) {
    ASSERT_TRUE(service->groupState().groupsReady());
    runAdvancing(service->contactBook().rememberFeatures(bobId(), true, false));
    const std::vector<PeerProfile> members = service->groupStart().groupContacts();
    ASSERT_EQ(members.size(), 1U);
    const GroupRecord group = runAdvancing(service->groupEngine().create("Fixed", members));
    ASSERT_TRUE(group);
    // Its fixed route, as a group made on the network holds one.
    std::function<QCoro::Task<void>()> withRoute = [this, group]() -> QCoro::Task<void> {
        auto fixed = std::make_shared<PrivateGroup>(*group);
        fixed->fixedRouteKey = "route";
        service->groupEngine().state().installGroup(std::move(fixed));
        co_return;
    };
    runAdvancing(service->groupEngine().change(std::move(withRoute)));
    const GroupRecord* committed = service->groupEngine().committedGroups().find(group->id());
    ASSERT_TRUE(committed != nullptr && (*committed)->fixedRouteKey);
    bool edge = false;
    service->groupStart().gatherings.fixedEdgeCurrent = [&edge](const std::string&, const PeerProfile&) {
        return edge;
    };
    const PrivateGroupEngineInputs inputs = service->groupStart().inputs(nullptr);
    DatagramSessionPair pair(timers, clockFunction());
    holdMeshSession(pair);
    auto delivery = SharedResult<Outcome>::fromTask(captureOutcome(
        inputs.sendFixedGroupFallback(group->id(), members.front(), Bytes{'{', '}'}, TransmissionPriority::message,
                                      {}, 0)));
    settle();
    ASSERT_FALSE(delivery.isFinished()) << "it waits for its receipt";
    // Another change of the edges leaves it waiting.
    Q_EMIT service->gatherings().gatheringRevisionChanged();
    settle();
    ASSERT_FALSE(delivery.isFinished());
    edge = true;
    Q_EMIT service->gatherings().gatheringRevisionChanged();
    settle();
    ASSERT_TRUE(delivery.isFinished()) << "the group route replaces it";
    EXPECT_EQ(delivery.value(), errorOutcome<StateError>("Delivery session closed before receipt"));
    service->meshPrivacy().takeMeshNoise(bobId());
}

TEST(TransportCustodyReferenceTest, References) {
    using transport::TransportMeshPrivateChannel;
    struct Row {
        std::string text;
        std::optional<std::string> expected;
    };
    const std::string longest(128, 'x');
    const std::vector<Row> rows{
        {R"({"type":"text","payload":{"uniqueId":"m-1"}})", "m-1"},
        {R"({"type":"chat","payload":{"uniqueId":"c-2"}})", "c-2"},
        {R"({"type":"text","payload":{"uniqueId":")" + longest + R"("}})", longest},
        {R"({"type":"text","payload":{"uniqueId":")" + longest + R"(x"}})", std::nullopt},
        {R"({"type":"text","payload":{"uniqueId":"ü"}})", "ü"},
        {R"({"type":"text","payload":{"uniqueId":""}})", std::nullopt},
        {R"({"type":"text","payload":{"uniqueId":5}})", std::nullopt},
        {R"({"type":"file","payload":{"uniqueId":"f-1"}})", std::nullopt},
        {R"({"type":"text","payload":"m-1"})", std::nullopt},
        {"not json", std::nullopt},
        {R"(GROUP:{"body":"{}"})", std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(TransportMeshPrivateChannel::custodyReference(row.text), row.expected) << row.text;
}

}  // namespace
}  // namespace ulvox::test

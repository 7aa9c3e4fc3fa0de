// The transport service's fast lanes and transfer control companions
// between two in-process devices: each has the real transfer control and its
// default handler, the fast-lane coordinator over a loopback backend in the
// hotspot backend's place, and a recording file side. Covers the access
// lookup, the lane registry, the default handler's answers, the route
// predicates and what the Linux composition offers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>

#include "test_support/async_test.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/fast_lane_capabilities.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"
#include "ulvox_transport/fast_lane/fast_lane_coordinator.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/test_support/loopback_fast_lane_backend.h"
#include "ulvox_transport/test_support/test_device.h"
#include "ulvoxen_app/links/hotspot/hotspot_native.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/core/transport_fast_lanes.h"
#include "ulvoxen_app/transport_service/core/transport_transfer_control.h"
#include "ulvoxen_app/links/fast_lane/hotspot_approval.h"
#include "ulvoxen_app/links/fast_lane/hotspot_fast_lane_backend.h"
#include "ulvoxen_app/links/fast_lane/hotspot_lan_reservation.h"
#include "ulvoxen_app/transport_service/channels/private_transfer_control.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::TransportFastLanes;
using transport::TransportTransferControl;

const ProtocolTime kLanesStart{std::chrono::seconds(1767225600)};
const std::string kLaneFileHash(64, 'e');

// Records what the default handler and the lane registry ask of the files.
class LaneRecordingFileSide final : public transport::TransportFileSide {
public:
    bool filePeerPermitted(const std::string&) const override { return permitted; }
    QCoro::Task<void> stopFileFromPeer(std::string peerId, std::string uniqueId, Current) override {
        calls.push_back("stop:" + peerId + ":" + uniqueId);
        co_return;
    }
    QCoro::Task<void> largeFileReadyFromPeer(std::string, std::string uniqueId, Current) override {
        calls.push_back("ready:" + uniqueId);
        co_return;
    }
    QCoro::Task<FileChunkInventory> incomingFileInventory(std::string fileHash, std::string uniqueId, std::string,
                                                          std::string, std::int64_t fileSize) override {
        calls.push_back("inventory:" + uniqueId);
        if (failure) std::rethrow_exception(failure);
        const std::int64_t block =
            fileSize > kMaxMemoryTransferBytes ? FileTransferLayout(fileSize).blockSize() : kFileChunkBytes;
        co_return FileChunkInventory::fromOffsets(fileHash, {}, fileSize, {.blockBytes = block, .stopped = stopped});
    }
    QCoro::Task<void> resumeFileTransfers(std::optional<std::string>) override {
        calls.push_back("resume");
        co_return;
    }

    bool permitted = true;
    bool stopped = false;
    std::exception_ptr failure;
    std::vector<std::string> calls;
};

struct LaneDevice {
    explicit LaneDevice(const std::string& name) : identity(name) {}
    std::string id() const { return identity.privateProfile.id; }
    std::string key() const { return MeshIdentity::publicId(*identity.privateProfile.identity); }

    TestDevice identity;
    std::shared_ptr<LaneRecordingFileSide> files = std::make_shared<LaneRecordingFileSide>();
    std::shared_ptr<LoopbackFastLaneBackend> backend;
    std::unique_ptr<TransportTransferControl> control;
    std::unique_ptr<TransportFastLanes> lanes;
    std::map<std::string, std::string> keys;
    std::map<std::string, std::string> pins;
    std::map<std::string, std::int64_t> hops;
    std::map<std::string, std::string> endpoints;
    std::map<std::string, SecureSession*> sessions;
    bool closed = false;
    bool restricted = false;
    bool verified = true;
    bool authorized = true;
    bool sharingOwned = false;
    std::vector<std::string> envelopes;
    std::vector<std::string> warnings;
    std::vector<std::string> dispatched;
    int refreshes = 0;
};

FastLaneCapabilities hotspotRadio() {
    return FastLaneCapabilities(FastLanePlatform::linux, {FastLaneMedium::hotspot},
                                {.canHostHotspot = true, .canJoinHotspot = true});
}

class TransportFastLanesTest : public AsyncTest {
protected:
    void SetUp() override {
        wire(alice, bob);
        wire(bob, alice);
    }

    void TearDown() override {
        settle();
        advance(kFastLaneAttemptTimeout);
        for (LaneDevice* device : {&alice, &bob}) {
            device->closed = true;
            device->control->beginClose();
            run(device->lanes->close());
            run(device->control->close());
        }
        AsyncTest::TearDown();
    }

    ProtocolTime now() const {
        return kLanesStart + std::chrono::duration_cast<std::chrono::microseconds>(timers.now());
    }

    void wire(LaneDevice& self, LaneDevice& peer) {
        self.keys[peer.id()] = peer.key();
        self.hops[peer.id()] = 1;
        self.backend = std::make_shared<LoopbackFastLaneBackend>(hotspotRadio());

        TransportTransferControl::Hooks control;
        control.timers = &timers;
        control.clock = [this] { return now(); };
        control.closed = [&self] { return self.closed; };
        control.permitted = [&self](const std::string& peerId) { return self.keys.contains(peerId); };
        control.warn = [&self](const std::string& text) { self.warnings.push_back(text); };
        control.accountId = [] { return std::string("account"); };
        control.files = [&self] { return self.files; };
        control.sendEnvelope = [&self, &peer](std::string, std::string text, bool allowFastLane) -> QCoro::Task<void> {
            EXPECT_FALSE(allowFastLane);
            self.envelopes.push_back(text);
            const Value parsed = parseJson(text);
            auto receiving = peer.control->control().receive(self.id(), parsed.asMap());
            co_await receiving;
        };
        control.encodeApplication = [](const std::string& text) {
            return BinaryCodec::frame(BinaryFrameType::applicationFrame,
                                      BinaryCodec::encodeMap(parseJson(text).asMap()));
        };
        control.connectedLane = [&self](const std::string& peerId) { return self.lanes->connectedLane(peerId); };
        control.fastLanes = [&self]() -> FastLaneCoordinator& { return self.lanes->fastLanes(); };
        self.control = std::make_unique<TransportTransferControl>(std::move(control));

        TransportFastLanes::Hooks lanes;
        lanes.timers = &timers;
        lanes.clock = [this] { return now(); };
        lanes.closed = [&self] { return self.closed; };
        lanes.mayCommunicate = [] { return true; };
        lanes.contactKey = [&self](const std::string& peerId) -> std::optional<std::string> {
            const auto found = self.keys.find(peerId);
            return found == self.keys.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        lanes.peerPin = [&self](const std::string& peerId) -> std::optional<std::string> {
            const auto found = self.pins.find(peerId);
            return found == self.pins.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        lanes.consented = [](const std::string&) { return true; };
        lanes.verified = [&self](const std::string&) { return self.verified; };
        lanes.authorized = [&self](const std::string&) { return self.authorized; };
        lanes.contactsRestricted = [&self] { return self.restricted; };
        lanes.routeHops = [&self](const std::string& peerId) -> std::optional<std::int64_t> {
            const auto found = self.hops.find(peerId);
            return found == self.hops.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
        };
        lanes.highBandwidthRoute = [](const std::string& routerPeer) { return routerPeer == "relay-peer"; };
        lanes.identity = [&self] { return self.identity.device; };
        lanes.localProfile = [&self] { return self.identity.privateProfile; };
        lanes.discoveryProof = [&self]() -> std::optional<CurrentDiscovery> {
            return CurrentDiscovery{0, self.identity.discovery, self.identity.publicProfile};
        };
        lanes.transferControl = [&self]() -> transport::PrivateTransferControl& { return self.control->control(); };
        lanes.files = [&self] { return self.files; };
        lanes.accountId = [] { return std::string("account"); };
        lanes.endpointOf = [&self](const std::string& peerId) -> std::optional<std::string> {
            const auto found = self.endpoints.find(peerId);
            return found == self.endpoints.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        lanes.sessionOfPeer = [&self](const std::string& peerId) -> SecureSession* {
            const auto found = self.sessions.find(peerId);
            return found == self.sessions.end() ? nullptr : found->second;
        };
        lanes.sharingNetworkOwned = [&self] { return self.sharingOwned; };
        lanes.dispatchApplication = [&self](std::string peerId, ValueMap map,
                                            std::shared_ptr<AuthenticatedFastLane>) -> QCoro::Task<void> {
            self.dispatched.push_back(peerId + ":" + map.get("type").asText());
            co_return;
        };
        lanes.refreshPeers = [&self]() -> QCoro::Task<void> {
            ++self.refreshes;
            co_return;
        };
        lanes.warn = [&self](const std::string& text) { self.warnings.push_back(text); };
        lanes.hotspotBackend = [&self](HotspotFastLaneHooks) -> std::shared_ptr<FastLaneBackend> {
            return self.backend;
        };
        self.lanes = std::make_unique<TransportFastLanes>(std::move(lanes));
    }

    std::shared_ptr<FastLaneLease> aliceOpens() {
        return run(alice.lanes->openFileFastLane(bob.id(), "file-1", 1 << 20, kLaneFileHash, {.userInitiated = true}));
    }

    // Lets the loopback sockets carry what is in flight, a bounded number of
    // turns of the event loop; virtual time does not move.
    template <typename Done>
    void turnUntil(Done done) {
        for (int turn = 0; turn < 200 && !done(); ++turn) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            settle();
        }
    }

    ValueMap handle(LaneDevice& device, const std::string& method, ValueMap body) {
        auto answer = run(device.control->handle(alice.id(), method, std::move(body), {}));
        return answer.value_or(ValueMap{{"none", true}});
    }

    LaneDevice alice{"Alice"};
    LaneDevice bob{"Bob"};
};

TEST_F(TransportFastLanesTest, AccessFollowsKeyPinRouteAndPolicy) {
    struct Case {
        const char* name;
        std::function<void(LaneDevice&)> change;
        bool present;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"contact", [](LaneDevice&) {}, true, true},
        {"unknown peer", [this](LaneDevice& d) { d.keys.erase(bob.id()); }, false, false},
        {"pin equal to the key", [this](LaneDevice& d) { d.pins[bob.id()] = bob.key(); }, true, true},
        {"pin that differs", [this](LaneDevice& d) { d.pins[bob.id()] = std::string(64, '0'); }, false, false},
        {"no route", [this](LaneDevice& d) { d.hops.erase(bob.id()); }, false, false},
        {"closed", [](LaneDevice& d) { d.closed = true; }, true, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        LaneDevice& device = alice;
        const auto keys = device.keys;
        const auto pins = device.pins;
        const auto hops = device.hops;
        item.change(device);
        const auto access = device.lanes->accessOf(bob.id());
        ASSERT_EQ(access.has_value(), item.present);
        if (access) {
            EXPECT_EQ(access->identityKey, bob.key());
            EXPECT_EQ(access->allowed, item.allowed);
            EXPECT_EQ(access->routeHops, std::optional<std::int64_t>(1));
        }
        device.keys = keys;
        device.pins = pins;
        device.hops = hops;
        device.closed = false;
    }
}

TEST_F(TransportFastLanesTest, RestrictedContactsNeedVerifiedAndAuthorizedForMedia) {
    struct Case {
        bool verified;
        bool authorized;
        bool media;
    };
    for (const Case item : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        alice.restricted = true;
        alice.verified = item.verified;
        alice.authorized = item.authorized;
        const auto access = alice.lanes->accessOf(bob.id());
        ASSERT_TRUE(access);
        EXPECT_TRUE(access->restricted);
        EXPECT_EQ(!selectFastLaneMedia(*access, hotspotRadio(), hotspotRadio()).empty(), item.media)
            << item.verified << item.authorized;
    }
}

TEST_F(TransportFastLanesTest, AFileLaneIsNegotiatedThroughTheTransferControlAndRegistered) {
    auto lease = aliceOpens();
    ASSERT_TRUE(lease);
    settle();
    // Negotiated through the real channel, sent as private envelopes.
    EXPECT_FALSE(alice.envelopes.empty());
    EXPECT_EQ(alice.lanes->revision(), 1);
    EXPECT_EQ(bob.lanes->revision(), 1);
    EXPECT_EQ(alice.lanes->lane(bob.id()), lease->lane());
    EXPECT_TRUE(alice.lanes->hasDirectFastRoute(bob.id()));
    EXPECT_TRUE(bob.lanes->hasDirectFastRoute(alice.id()));
    EXPECT_TRUE(alice.lanes->hasFastRoute(bob.id()));
    EXPECT_GE(alice.refreshes, 1);

    // While the lane is up a control map goes both ways: as an envelope and
    // over the lane, whose packets reach the application dispatch.
    const std::size_t before = alice.envelopes.size();
    run(alice.control->send(bob.id(), ValueMap{{"type", "ping"}, {"payload", ValueMap{}}}));
    turnUntil([this] { return !bob.dispatched.empty(); });
    EXPECT_EQ(alice.envelopes.size(), before + 1);
    EXPECT_EQ(bob.dispatched, std::vector<std::string>{alice.id() + ":ping"});

    run(awaitResult(lease->close()));
    settle();
    EXPECT_EQ(alice.lanes->lane(bob.id()), nullptr);
    EXPECT_EQ(alice.lanes->revision(), 2);
    EXPECT_FALSE(alice.lanes->hasDirectFastRoute(bob.id()));
    EXPECT_EQ(alice.files->calls.back(), "resume");
}

TEST_F(TransportFastLanesTest, AReplacedLanesCloseIsIgnored) {
    auto lease = aliceOpens();
    ASSERT_TRUE(lease);
    settle();
    const auto first = alice.lanes->lane(bob.id());
    const auto newer = bob.lanes->lane(alice.id());
    ASSERT_TRUE(first && newer && first != newer);
    alice.lanes->laneOpened(bob.id(), newer);
    EXPECT_EQ(alice.lanes->revision(), 2);
    run(awaitResult(lease->close()));
    settle();
    EXPECT_EQ(alice.lanes->lane(bob.id()), newer);
    EXPECT_EQ(alice.lanes->revision(), 2);
}

TEST_F(TransportFastLanesTest, MarkRouteUnavailableClosesThePeersSessionWithHeartbeatTimeout) {
    alice.lanes->markRouteUnavailable(bob.id());
    ASSERT_TRUE(alice.lanes->unavailableRoutes().contains(bob.id()));
    EXPECT_EQ(alice.lanes->unavailableRoutes().at(bob.id()), now());

    auto lease = aliceOpens();
    ASSERT_TRUE(lease);
    settle();
    SecureSession& session = lease->lane()->session();
    alice.sessions[bob.id()] = &session;
    alice.lanes->markRouteUnavailable(bob.id());
    settle();
    EXPECT_EQ(session.closeReason(), std::optional<std::string>(transport::kHeartbeatTimeout));
}

TEST_F(TransportFastLanesTest, PacketsOnALaneMustBeApplicationFrames) {
    const Bytes committed = BinaryCodec::frame(BinaryFrameType::committedMessage, BinaryCodec::encodeMap({}));
    expectTaskError<FormatError>(alice.lanes->receivePacket(bob.id(), {}, committed),
                                 transport::kInvalidFastApplicationPacket);
    const auto deferred =
        BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(ValueMap{{"type", "deferred"}}));
    EXPECT_THROW(run(alice.lanes->receivePacket(bob.id(), {}, deferred)), MessageAdmissionCancelled);
    const auto group =
        BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(ValueMap{{"type", "groupMedia"}}));
    EXPECT_THROW(run(alice.lanes->receivePacket(bob.id(), {}, group)), GroupAdmissionCancelled);
}

TEST_F(TransportFastLanesTest, WhatBuildsNothingAndWhatOffersNothing) {
    run(alice.lanes->abortFileFastLane(bob.id(), "file-1"));
    EXPECT_FALSE(alice.lanes->coordinatorBuilt());
    EXPECT_FALSE(alice.lanes->approvalsBuilt());

    alice.sharingOwned = true;
    EXPECT_EQ(aliceOpens(), nullptr);
    EXPECT_FALSE(alice.lanes->coordinatorBuilt());

    struct Case {
        std::set<FastLaneMedium> media;
        bool prepares;
    };
    for (const Case& item :
         {Case{{FastLaneMedium::lan}, false}, Case{{FastLaneMedium::hotspot}, true}, Case{{}, false}}) {
        bob.backend->setCapabilities(FastLaneCapabilities(FastLanePlatform::linux, item.media));
        EXPECT_EQ(run(bob.lanes->canPrepareFileFastLane()), item.prepares);
    }
}

TEST_F(TransportFastLanesTest, TheLinuxCompositionPreparesNothingAndNeverCallsTheChannel) {
    PlatformChannels channels;
    int calls = 0;
    channels.setNativeHandler(kHotspotChannel, [&calls](std::string, Value) -> QCoro::Task<Value> {
        ++calls;
        co_return Value(true);
    });
    TransportFastLanes::Hooks hooks;
    hooks.timers = &timers;
    hooks.clock = [this] { return now(); };
    hooks.closed = [] { return false; };
    hooks.mayCommunicate = [] { return true; };
    hooks.transferControl = [this]() -> transport::PrivateTransferControl& { return alice.control->control(); };
    hooks.channels = &channels;
    TransportFastLanes lanes(std::move(hooks));
    EXPECT_FALSE(run(lanes.canPrepareFileFastLane()));
    EXPECT_TRUE(lanes.coordinatorBuilt());
    EXPECT_EQ(calls, 0);
    expectError<UnsupportedError>([&] { lanes.createHotspotLanReservation(); }, transport::kLocalNetworkUnavailable);
    run(lanes.close());
}

TEST_F(TransportFastLanesTest, TheHotspotReservationAsksForHostingBackOnlyWhereItWasOn) {
    LanTransport lan(
        timers, [] { return true; }, alice.identity.device, [] { return false; }, [] { return PeerProfile(); },
        [] { return std::shared_ptr<const MeshIdentity>(); }, [] { return PeerProfile(); });
    struct Case {
        const char* name;
        bool hosting;
        bool mayCommunicate;
        // The hosting switch asked to start; hosting does not come back.
        bool starts;
    };
    const std::vector<Case> cases = {
        {"hosting off", false, true, false},
        {"hosting on", true, true, true},
        {"may not communicate", true, false, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        int paused = 0;
        int starts = 0;
        int announcements = 0;
        TransportFastLanes::Hooks hooks;
        hooks.timers = &timers;
        hooks.clock = [this] { return now(); };
        hooks.closed = [] { return false; };
        hooks.mayCommunicate = [&item] { return item.mayCommunicate; };
        hooks.lan = [&lan] { return &lan; };
        hooks.hostingPaused = [&paused] { ++paused; };
        hooks.announce = [&announcements] { ++announcements; };
        hooks.lanHosting = [&item] { return item.hosting; };
        hooks.startHosting = [&starts]() -> QCoro::Task<void> {
            ++starts;
            co_return;
        };
        TransportFastLanes lanes(std::move(hooks));
        const auto reservation = lanes.createHotspotLanReservation();
        run(reservation->pause());
        EXPECT_EQ(paused, 1);
        EXPECT_EQ(announcements, 1);
        if (item.starts) {
            expectTaskError<StateError>(reservation->close(), transport::kLocalHostingRestorationPending);
        } else {
            run(reservation->close());
        }
        EXPECT_EQ(starts, item.starts ? 1 : 0);
        // Without hosting back there is nothing new to announce.
        EXPECT_EQ(announcements, 1);
        EXPECT_FALSE(lan.isPaused());
        run(lanes.close());
    }
    run(lan.dispose());
}

TEST_F(TransportFastLanesTest, TheDefaultHandlerAnswersTheFileQuestions) {
    const auto inventory = [](std::int64_t size) {
        return ValueMap{{"uniqueId", "f1"}, {"fileSize", size}, {"fileHash", kLaneFileHash}};
    };
    struct Case {
        const char* name;
        std::function<void(LaneRecordingFileSide&)> setup;
        std::string method;
        ValueMap body;
        std::vector<std::string> keys;
        std::string call{};
    };
    const std::vector<Case> cases = {
        {"memory file",
         {},
         "fileInventory",
         inventory(33554432),
         {"uniqueId", "fileSize", "fileHash", "receivedChunks", "fileChunkBatch"}},
        {"disk file",
         {},
         "fileInventory",
         inventory(33554433),
         {"uniqueId", "fileSize", "fileHash", "receivedChunks", "fileChunkBatch", "fileBlockBytes"}},
        {"stopped",
         [](LaneRecordingFileSide& f) { f.stopped = true; },
         "fileInventory",
         inventory(1000),
         {"uniqueId", "fileSize", "fileHash", "receivedChunks", "fileChunkBatch", "fileStopped"}},
        {"capacity",
         [](LaneRecordingFileSide& f) { f.failure = std::make_exception_ptr(IncomingFileCapacityReached()); },
         "fileInventory",
         inventory(1000),
         {"uniqueId", "fileSize", "fileHash", "fileBusy"}},
        {"state error",
         [](LaneRecordingFileSide& f) { f.failure = std::make_exception_ptr(StateError("Disk transfers unavailable")); },
         "fileInventory",
         inventory(1000),
         {"unavailable"}},
        {"format error",
         [](LaneRecordingFileSide& f) { f.failure = std::make_exception_ptr(FormatError("Invalid")); },
         "fileInventory",
         inventory(1000),
         {"unavailable"}},
        {"size as text",
         {},
         "fileInventory",
         ValueMap{{"uniqueId", "f1"}, {"fileSize", "9"}, {"fileHash", "h"}},
         {"unavailable"}},
        {"id too long",
         {},
         "fileInventory",
         ValueMap{{"uniqueId", std::string(129, 'u')}, {"fileSize", 9}, {"fileHash", "h"}},
         {"unavailable"}},
        {"not a file peer", [](LaneRecordingFileSide& f) { f.permitted = false; }, "fileInventory", inventory(1000), {}},
        {"ready", {}, "fileReady", ValueMap{{"uniqueId", "f1"}}, {}, "ready:f1"},
        {"cancel without permission",
         [](LaneRecordingFileSide& f) { f.permitted = false; },
         "fileCancel",
         ValueMap{{"uniqueId", "f1"}},
         {},
         "stop:" + alice.id() + ":f1"},
        {"cancel of a bad id", {}, "fileCancel", ValueMap{{"uniqueId", ""}}, {}},
        {"capabilities",
         {},
         "capabilities",
         {},
         {"fileResume", "fileDiskResume", "fastLaneVersion", "fastLaneCapabilities"}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        *bob.files = LaneRecordingFileSide();
        if (item.setup) item.setup(*bob.files);
        const ValueMap answer = handle(bob, item.method, item.body);
        std::vector<std::string> keys;
        for (const auto& [key, value] : answer) keys.push_back(key.asText());
        EXPECT_EQ(keys, item.keys);
        if (answer.contains("fileBlockBytes")) {
            EXPECT_EQ(answer.get("fileBlockBytes"), Value(FileTransferLayout(33554433).blockSize()));
        }
        settle();
        if (!item.call.empty()) {
            EXPECT_EQ(bob.files->calls, std::vector<std::string>{item.call});
        } else if (item.method != "fileInventory") {
            EXPECT_TRUE(bob.files->calls.empty());
        }
    }
    bob.closed = true;
    EXPECT_EQ(handle(bob, "capabilities", {}), (ValueMap{{"none", true}}));
}

}  // namespace
}  // namespace ulvox::test

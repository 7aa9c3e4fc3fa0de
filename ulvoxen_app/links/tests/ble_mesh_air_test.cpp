// Devices on one memory air, each a real mesh router over its own memory
// radio and Bluetooth mesh transport: links between them, the rule that
// keeps one link per pair, frames carried end to end and through a relay,
// and the signal both ends of one link read of each other.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/async_log.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/links/ble/ble_signal_leases.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/links/ble/universal_ble_backend.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// One device on the air with the parts built for it. The transport works on references to the
// backend and the port, so it is declared after both and goes before them when the record is
// destroyed.
struct BleAirDevice {
    std::string name;
    // Borrowed: addDevice hands the radio itself to the backend, so this pointer is good only
    // while the backend lives.
    MemoryBleRadio* radio = nullptr;
    std::unique_ptr<UniversalBleBackend> backend;
    std::unique_ptr<MeshRouterBlePort> port;
    std::unique_ptr<BleMeshTransport> transport;
    // Texts of the errors the transport reported through onError, in order; an empty list means it
    // reported none.
    std::vector<std::string> errors;
};

class BleMeshAirTest : public InMemoryMeshTest {
protected:
    // Disposal runs as a task, so settle lets it finish while the transport and all it refers to
    // still exist. Only then is the transport dropped, and after it the backend it was built on.
    // The disposal's outcome is not looked at, since one test makes it fail on purpose. The
    // devices go before the base class tears down, because their ports refer to the routers of the
    // mesh nodes.
    void TearDown() override {
        for (auto& [name, device] : devices) {
            auto disposal = device->transport->dispose();
            settle();
            device->transport.reset();
            device->backend.reset();
        }
        devices.clear();
        InMemoryMeshTest::TearDown();
    }

    // Builds a device around a started mesh node but leaves its transport stopped, so that a test
    // can set ranges and connect delays first. The name must be new within the test: emplace keeps
    // an entry that is already there, and the returned reference would then belong to a record the
    // map does not hold.
    BleAirDevice& addDevice(const std::string& name, MemoryBleRadioOptions options = {}) {
        auto& node = mesh.addNode(name);
        run(mesh.start(name));
        auto device = std::make_unique<BleAirDevice>();
        device->name = name;
        auto radio = air.createRadio(name, options);
        // Taken before the move below, which leaves the local pointer empty.
        device->radio = radio.get();
        auto* router = node.router.get();
        // The backend reads the time from the node's own router, so signal times and mesh times
        // come from one clock.
        device->backend = std::make_unique<UniversalBleBackend>(std::move(radio), timers,
                                                                [router] { return router->now(); });
        device->port = std::make_unique<MeshRouterBlePort>(*router);
        BleMeshTransportOptions transportOptions;
        // The callback keeps a plain pointer to the record. It stays valid when the unique_ptr
        // moves into the map, since only the pointer moves and the record keeps its address.
        auto* recorded = device.get();
        transportOptions.onError = [recorded](std::exception_ptr error) {
            recorded->errors.push_back(describeException(error));
        };
        device->transport =
            std::make_unique<BleMeshTransport>(*device->backend, timers, *device->port, std::move(transportOptions));
        auto& held = *device;
        devices.emplace(name, std::move(device));
        return held;
    }
    BleMeshTransport& transport(const std::string& name) { return *devices.at(name)->transport; }
    std::string address(const std::string& name) { return devices.at(name)->radio->address(); }
    bool runUntil(const std::function<bool()>& holds, std::chrono::milliseconds timeout = 60s) {
        return mesh.runUntil(holds, timeout, 250ms);
    }
    // Sends text with the recipient's profile supplied from its own node, so the sender need not
    // have learned the public keys over the air. The result is handed back without waiting;
    // callers hold it while they let time pass with runUntil.
    SharedResult<void> send(const std::string& from, const std::string& to, const std::string& text) {
        auto& recipient = mesh.node(to);
        MeshSendOptions options;
        PeerProfile profile;
        profile.id = recipient.identity->id();
        profile.name = to;
        profile.identity = recipient.identity->publicKeys();
        options.recipientProfile = profile;
        return SharedResult<void>::fromTask(mesh.node(from).router->send(
            recipient.identity->id(), Bytes(text.begin(), text.end()), nullptr, std::move(options)));
    }
    // Everything delivered to the node so far, oldest first and never cleared. Comparing the whole
    // list therefore also catches a frame that was delivered twice.
    std::vector<std::string> payloads(const std::string& name) {
        std::vector<std::string> texts;
        for (const auto& delivery : mesh.node(name).delivered) {
            texts.emplace_back(delivery.data.begin(), delivery.data.end());
        }
        return texts;
    }
    // The roles in which `name` holds ready links.
    std::vector<BleRole> readyRoles(const std::string& name, const std::string& peer) {
        // Looks up the peer's address once per role, as the link key is made of both. The result
        // is empty with no ready link, has one entry for a settled pair, and two while a duplicate
        // connection is still there. A link that exists but has not finished its greeting is left
        // out.
        std::vector<BleRole> roles;
        for (const auto role : {BleRole::central, BleRole::peripheral}) {
            const auto link = transport(name).link(blePhysicalKey(role, address(peer)));
            if (link && link->ready) roles.push_back(role);
        }
        return roles;
    }

    // Declared before the devices, so that the air outlives the radios created from it.
    MemoryBleAir air{timers};
    std::map<std::string, std::unique_ptr<BleAirDevice>> devices;
};

// Radios that can address one central, and radios that cannot (whose
// peripherals challenge every central).
TEST_F(BleMeshAirTest, RoundTripFromAToB) {
    // Both kinds of radio run in one fixture, and the first pair stays in the map during the
    // second round. The second pair therefore takes the names c and d.
    for (const bool targeted : {true, false}) {
        SCOPED_TRACE(targeted ? "addressing one central" : "with the challenge");
        const std::string a = targeted ? "a" : "c";
        const std::string b = targeted ? "b" : "d";
        MemoryBleRadioOptions options;
        options.capabilities.targetedNotify = targeted;
        addDevice(a, options);
        addDevice(b, options);
        run(transport(a).start());
        run(transport(b).start());
        ASSERT_TRUE(runUntil([&] { return transport(a).linkCount() == 1 && transport(b).linkCount() == 1; }));
        // A link may be up before the router has learned who is behind it, so the send waits for a
        // route to b and not just for the link.
        ASSERT_TRUE(runUntil([&] { return router(a).hasRoute(identity(b).id()); }));
        // Each proved its id to the other where the peripheral challenges;
        // without the challenge only the peripheral's proof reaches the central.
        if (!targeted) {
            EXPECT_TRUE(router(a).directEgress(identity(b).id()).has_value());
            EXPECT_TRUE(router(b).directEgress(identity(a).id()).has_value());
        }
        const auto sent = send(a, b, "over the air");
        ASSERT_TRUE(runUntil([&] { return !payloads(b).empty(); }));
        EXPECT_EQ(payloads(b), std::vector<std::string>{"over the air"});
        const auto back = send(b, a, "and back");
        ASSERT_TRUE(runUntil([&] { return !payloads(a).empty(); }));
        EXPECT_EQ(payloads(a), std::vector<std::string>{"and back"});
        for (const auto& name : {a, b}) EXPECT_EQ(devices.at(name)->errors, std::vector<std::string>{});
        // Pausing drops the links and stops scanning and advertising. Otherwise this pair could
        // link with the next one, and the next round's wait for exactly one link on each side
        // would not hold.
        run(transport(a).pause());
        run(transport(b).pause());
    }
}

TEST_F(BleMeshAirTest, RoundTripThroughARelayOutOfRange) {
    addDevice("a");
    addDevice("b");
    addDevice("c");
    // The air is told radio addresses, not device names, hence the capitals. With this pair cut
    // off, the only path from a to b leads through c.
    air.setInRange("A", "B", false);
    for (const auto* name : {"a", "b", "c"}) run(transport(name).start());
    // Two links at c and one at each end is the whole chain a, c, b. It also shows that no direct
    // link between a and b slipped in.
    ASSERT_TRUE(runUntil([&] { return transport("c").linkCount() == 2 && transport("a").linkCount() == 1 &&
                                      transport("b").linkCount() == 1; }));
    ASSERT_TRUE(runUntil([&] { return router("a").hasRoute(identity("b").id()); }));
    const auto sent = send("a", "b", "through c");
    ASSERT_TRUE(runUntil([&] { return !payloads("b").empty(); }));
    EXPECT_EQ(payloads("b"), std::vector<std::string>{"through c"});
    // The relay passes the frame on without delivering it to its own application, as the frame is
    // addressed to b.
    EXPECT_TRUE(payloads("c").empty());
}

// Both devices scan and connect to each other at once; one link survives.
TEST_F(BleMeshAirTest, SimultaneousConnectsLeaveOneLinkByThePreferredCentral) {
    // Who should end up as central. The ids are known only once the nodes exist, so smallerId is
    // resolved to a or b inside the loop.
    enum class Central { smallerId, a, b };
    struct Case {
        const char* name;
        // Whether this side's radio can take the peripheral role. A side that cannot is never
        // connected to, so it has to be the central of the one link.
        bool aPeripheral;
        bool bPeripheral;
        // Finding role leases toward the other device, on each side.
        std::vector<bool> aLeases;
        // Each entry opens one lease, true asking for this side to be the central and false for
        // the peripheral; an empty list opens none. Entries that contradict each other, as in
        // {true, false}, count as no preference, and the smaller id decides again.
        std::vector<bool> bLeases;
        Central expected;
    };
    const Case cases[] = {
        {"both peripherals, no lease", true, true, {}, {}, Central::smallerId},
        {"a cannot advertise", false, true, {}, {}, Central::a},
        {"b cannot advertise", true, false, {}, {}, Central::b},
        {"leases make a central", true, true, {true}, {false}, Central::a},
        {"leases make b central", true, true, {false}, {true}, Central::b},
        {"a's leases disagree", true, true, {true, false}, {}, Central::smallerId},
    };
    int round = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The round number keeps names unique, because devices of earlier rounds remain in the map
        // until TearDown.
        const auto a = "a" + std::to_string(round);
        const auto b = "b" + std::to_string(round);
        ++round;
        MemoryBleRadioOptions aOptions;
        aOptions.capabilities.peripheral = testCase.aPeripheral;
        MemoryBleRadioOptions bOptions;
        bOptions.capabilities.peripheral = testCase.bPeripheral;
        addDevice(a, aOptions);
        addDevice(b, bOptions);
        // Out of range until both sides hold their leases.
        air.setInRange(address(a), address(b), false);
        // Each connect takes a while, so that both are under way before
        // either device sees a link: a device connects to nobody it is
        // already linked with, or being connected by.
        air.setConnect(address(a), address(b), MemoryConnect::stall, 1s);
        air.setConnect(address(b), address(a), MemoryConnect::stall, 1s);
        run(transport(a).start());
        run(transport(b).start());
        // Copied ids go into the lease callbacks, which the transport may call at any time while
        // the lease is open.
        const auto aId = identity(a).id();
        const auto bId = identity(b).id();
        std::vector<std::shared_ptr<BleFindingRoleLease>> leases;
        for (const bool central : testCase.aLeases) {
            leases.push_back(transport(a).openFindingRole(
                central, [bId] { return std::optional<std::string>(bId); }, [] { return true; }));
        }
        for (const bool central : testCase.bLeases) {
            leases.push_back(transport(b).openFindingRole(
                central, [aId] { return std::optional<std::string>(aId); }, [] { return true; }));
        }
        air.setInRange(address(a), address(b), true);
        ASSERT_TRUE(runUntil([&] { return transport(a).linkCount() == 1 && transport(b).linkCount() == 1; }));
        // Let both sides settle any second connection.
        mesh.advance(40s);
        EXPECT_EQ(transport(a).linkCount(), 1u);
        EXPECT_EQ(transport(b).linkCount(), 1u);
        // For example, with no lease and a's id sorting after b's, aCentral is false: a must hold
        // the peripheral end and b the central one.
        const bool aIsSmaller = aId < bId;
        const bool aCentral = testCase.expected == Central::a ||
                              (testCase.expected == Central::smallerId && aIsSmaller);
        // Each side must hold exactly one ready link and the two roles must be opposite. Had each
        // side kept a different connection, both would report the same role.
        EXPECT_EQ(readyRoles(a, b), std::vector<BleRole>{aCentral ? BleRole::central : BleRole::peripheral});
        EXPECT_EQ(readyRoles(b, a), std::vector<BleRole>{aCentral ? BleRole::peripheral : BleRole::central});
        for (auto& lease : leases) lease->close();
        run(transport(a).pause());
        run(transport(b).pause());
    }
}

// Two devices that are not contacts meet at once, each advertising the own
// service (and Bitchat's, as the application does while Bitchat runs): the
// duplicate connection is settled once and the kept link stays, with no
// device connecting again to a neighbour it is already linked with.
TEST_F(BleMeshAirTest, MeetingDevicesKeepTheirOneLinkWithoutConnectingAgain) {
    struct Case {
        const char* name;
        bool targeted;
        bool bitchat;
    };
    const Case cases[] = {
        {"challenged centrals", false, false},
        {"challenged centrals, Bitchat advertised", false, true},
        {"addressed centrals, Bitchat advertised", true, true},
    };
    int round = 0;
    // Radio addresses of all devices from finished rounds; the new pair is put out of range of
    // each of them.
    std::vector<std::string> earlierRounds;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto a = "m" + std::to_string(round);
        const auto b = "n" + std::to_string(round);
        ++round;
        MemoryBleRadioOptions options;
        options.capabilities.targetedNotify = testCase.targeted;
        auto& first = addDevice(a, options);
        auto& second = addDevice(b, options);
        air.setInRange(address(a), address(b), false);
        // The devices of earlier rounds still advertise: out of reach.
        for (const auto& earlier : earlierRounds) {
            for (const auto& name : {a, b}) air.setInRange(address(name), earlier, false);
        }
        earlierRounds.push_back(address(a));
        earlierRounds.push_back(address(b));
        run(transport(a).start());
        run(transport(b).start());
        if (testCase.bitchat) {
            // Both steps are needed on both devices: the radio has to advertise the second
            // service, and the transport has to look for it. The pair is still out of range here,
            // so neither can connect before this is in place.
            for (auto* device : {&first, &second}) {
                device->radio->setAdvertisedServices({ble_gatt::kOwnService, ble_gatt::kBitchatService});
                device->transport->setBitchatDiscovery(true);
            }
        }
        air.setInRange(address(a), address(b), true);
        ASSERT_TRUE(runUntil([&] { return transport(a).linkCount() == 1 && transport(b).linkCount() == 1; }));
        mesh.advance(40s);
        const auto aRoles = readyRoles(a, b);
        const auto bRoles = readyRoles(b, a);
        ASSERT_EQ(aRoles.size(), 1u);
        ASSERT_EQ(bRoles.size(), 1u);
        // Opposite roles mean that the two sides hold the two ends of one connection.
        EXPECT_NE(aRoles.front(), bRoles.front());
        // The link itself is remembered along with its role. A link dropped and made anew under
        // the same key would otherwise look unchanged.
        const auto kept = transport(a).link(blePhysicalKey(aRoles.front(), address(b)));
        // Read after the 40 seconds of settling, so the connects of the first meeting are not
        // counted against the five minutes that follow.
        const auto aConnects = first.radio->connectRequests();
        const auto bConnects = second.radio->connectRequests();
        for (int minute = 0; minute < 5; ++minute) mesh.advance(60s);
        EXPECT_EQ(first.radio->connectRequests(), aConnects);
        EXPECT_EQ(second.radio->connectRequests(), bConnects);
        EXPECT_EQ(transport(a).link(blePhysicalKey(aRoles.front(), address(b))), kept);
        EXPECT_EQ(readyRoles(a, b), aRoles);
        EXPECT_EQ(readyRoles(b, a), bRoles);
        EXPECT_TRUE(router(a).hasRoute(identity(b).id()));
        run(transport(a).pause());
        run(transport(b).pause());
    }
}

// Two phones on one link, each advertising every second and scanning
// without pause: the central and the peripheral both read the other's
// signal at every second, the peripheral from the advertisements it hears.
TEST_F(BleMeshAirTest, BothEndsOfOneLinkReadEachOthersSignal) {
    air.setAdvertisingInterval(1s);
    addDevice("a");
    addDevice("b");
    run(transport("a").start());
    run(transport("b").start());
    ASSERT_TRUE(runUntil([&] { return transport("a").linkCount() == 1 && transport("b").linkCount() == 1; }));
    ASSERT_NE(readyRoles("a", "b"), readyRoles("b", "a")) << "one connection, a central and a peripheral";
    std::map<std::string, std::shared_ptr<BlePeopleSignalLease>> people;
    std::map<std::string, std::shared_ptr<BleFindingScanLease>> scans;
    // The people lease collects the readings and the scan lease keeps the radio listening. Without
    // the scan lease a linked device pauses its scan for longer than a reading stays valid, and
    // the count below would have gaps.
    for (const std::string name : {"a", "b"}) {
        people[name] = transport(name).capturePeopleSignals([] { return true; });
        scans[name] = transport(name).openFindingScan([] { return true; });
        ASSERT_NE(people[name], nullptr);
    }
    // An old reading drops out of the map, so finding the id means that the other device was heard
    // recently.
    const auto reads = [&](const std::string& name, const std::string& other) {
        return people[name]->readings().contains(identity(other).id());
    };
    ASSERT_TRUE(runUntil([&] { return reads("a", "b") && reads("b", "a"); }))
        << "a reads b: " << reads("a", "b") << ", b reads a: " << reads("b", "a");
    int both = 0;
    // Looks once after each second, so a single second in which either side had lost the other
    // gives 59 and fails.
    for (int second = 0; second < 60; ++second) {
        mesh.advance(1s);
        if (reads("a", "b") && reads("b", "a")) ++both;
    }
    EXPECT_EQ(both, 60) << "seconds of a minute in which both read the other";
    for (const std::string name : {"a", "b"}) {
        scans[name]->close();
        people[name]->close();
    }
}

TEST_F(BleMeshAirTest, DisposalWithAFailingBitchatCloseStillStopsTheRadio) {
    auto& a = addDevice("a");
    run(transport("a").start());
    ASSERT_TRUE(a.radio->isScanning());
    ASSERT_TRUE(a.radio->isAdvertising());
    // A reserved link to a device that is not on this air, whose release callback fails when
    // disposal calls it.
    const auto link = transport("a").reserveBitchatLink(
        [] { return true; }, "FOREIGN", []() -> QCoro::Task<void> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
        // error then ends up in the returned task and is not thrown straight at the caller.
        throw StateError("Release refused");
        co_return;
    },
        []() -> QCoro::Task<void> { co_return; }, BleRole::central);
    ASSERT_NE(link, nullptr);
    settle();
    auto disposal = transport("a").dispose();
    settle();
    // A failing release must neither leave the disposal hanging nor be swallowed: it finishes,
    // reports the failure, and still carries out the steps that silence the radio.
    ASSERT_TRUE(disposal.isFinished());
    EXPECT_TRUE(disposal.isFailed());
    EXPECT_TRUE(a.backend->isDisposed());
    EXPECT_FALSE(a.radio->isScanning());
    EXPECT_FALSE(a.radio->isAdvertising());
}

}  // namespace
}  // namespace ulvox::test

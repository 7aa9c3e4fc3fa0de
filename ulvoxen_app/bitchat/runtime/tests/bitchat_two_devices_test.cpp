// Two devices running the discovery runtime, with an ATT MTU of 185. In
// range of each other for the Bitchat service only, B serves a Bitchat
// peripheral through its native Bitchat channel and A finds and connects to
// it. Hearing each other's own service as well, both serve both services
// and share the own link's one connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "test_support/own_process.h"
#include "ulvox_transport/bitchat/bitchat_public_cache.h"
#include "ulvoxen_app/bitchat/runtime/tests/runtime_test_bed.h"
#include "ulvoxen_app/links/testing/memory_bitchat_channel.h"

namespace ulvox::bitchat::runtime_testing {
namespace {

// Everything one device owns. The order of the members matters: backend is declared after channel,
// and ble after backend and router, so each is destroyed before what it was given by pointer or
// reference. The room factory keeps the address of the device, so a Device must not be moved once
// build() has run.
struct Device {
    std::string address;
    test::TemporaryFolder folder;
    AppServices services;
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<FakeTransport> transport;
    std::shared_ptr<FakeMode> mode;
    // Not owned here: the backend takes over the radio in build(), so this pointer is valid only
    // as long as the backend lives.
    MemoryBleRadio* radio = nullptr;
    std::unique_ptr<MemoryBitchatChannel> channel;
    std::unique_ptr<UniversalBleBackend> backend;
    std::unique_ptr<IdleRouterPort> router;
    std::unique_ptr<BleMeshTransport> ble;
    Log log;
    // Rooms are added as the runtime asks for them and stay here even when the runtime lets go of
    // them, so the last entry is the newest room.
    std::vector<std::shared_ptr<FakeRoom>> rooms;
    std::shared_ptr<BitchatDiscoveryRuntime> runtime;

    std::shared_ptr<BitchatDiscoveryGeneration> generation() const {
        const auto run = runtime->activeRun();
        return run ? run->activeGeneration() : nullptr;
    }
    // The nicknames of those present, in the order the presence gives them. No generation gives an
    // empty list, so "nobody heard" and "not running" look the same to a caller.
    std::vector<std::string> people() const {
        std::vector<std::string> peers;
        const auto current = generation();
        if (!current) return peers;
        for (const auto& person : current->presence().people()) peers.push_back(person.nickname);
        return peers;
    }
};

class BitchatTwoDevicesTest : public test::AsyncTest {
protected:
    // Takes each device down from the top: first the runtime, then the mesh it uses, then the
    // backend below that, and the database last. Closing and disposal need time to finish, so the
    // clock is moved on before each object is released.
    ~BitchatTwoDevicesTest() override {
        for (auto* device : {&a, &b}) {
            if (device->runtime && !device->runtime->isClosed()) {
                const SharedResult<void> closing = device->runtime->close();
                settleFor(3s);
            }
            device->runtime.reset();
            if (device->ble) {
                const SharedResult<void> disposal = device->ble->dispose();
                settleFor(2s);
                device->ble.reset();
            }
            device->backend.reset();
            test::runTask(device->database->closeAndWait());
        }
    }

    // Builds the layers from the bottom up, since each takes a pointer or reference to the ones
    // before it, and returns with the mesh started and the runtime initialised. With peripheral
    // false the device gets no native Bitchat channel.
    void build(Device& device, const std::string& address, const std::string& nickname, bool peripheral) {
        device.address = address;
        device.database = std::make_shared<DatabaseService>(
            encryptedHistoryOptions((device.folder.path() / "history.db").string(), SecretBytes(Bytes(32, 4))),
            [this] { return clock.now(); }, [this] { return clock.now(); });
        test::runTask(device.database->open());
        device.services.registerService(device.database);
        device.transport = std::make_shared<FakeTransport>(device.services, [this] { return clock.now(); });
        device.mode = std::make_shared<FakeMode>(device.services, device.transport.get());
        device.mode->nick = nickname;
        auto radio = air.createRadio(address);
        device.radio = radio.get();
        // The channel has to exist before the backend, which is given a plain pointer to it;
        // without a channel that pointer is null.
        if (peripheral) device.channel = std::make_unique<MemoryBitchatChannel>();
        device.backend = std::make_unique<UniversalBleBackend>(
            std::move(radio), timers, [this] { return clock.now(); }, device.channel.get());
        // The router's name is one letter repeated 64 times, taken from the address: "A" gives 'a'
        // and "B" gives 'b', so the two devices never share one.
        device.router = std::make_unique<IdleRouterPort>([this] { return clock.now(); },
                                                         std::string(64, static_cast<char>('a' + address[0] - 'A')));
        BleMeshTransportOptions options;
        options.sendBytesPerSecond = 0;
        device.ble = std::make_unique<BleMeshTransport>(*device.backend, timers, *device.router, std::move(options));
        // Set before the mesh and the runtime start, as the runtime reaches the mesh through this
        // transport.
        device.transport->ble = device.ble.get();
        BitchatRuntimeOptions runtimeOptions;
        Device* held = &device;
        runtimeOptions.roomFactory = [held](BitchatRoomOptions given) -> std::shared_ptr<BitchatRoom> {
            auto room = std::make_shared<FakeRoom>(std::move(given), held->log, 1);
            held->rooms.push_back(room);
            return room;
        };
        // Wall time is the fixed start plus what the timers have counted, in milliseconds, so it
        // moves only with the test's clock. Tests that prepare messages use the same sum, which
        // puts them at the device's present time.
        runtimeOptions.wallClock = [this] {
            return kWallClock + std::chrono::duration_cast<std::chrono::milliseconds>(timers.now()).count();
        };
        device.runtime = std::make_shared<BitchatDiscoveryRuntime>(
            BitchatMediaOptimizer{}, device.mode, [](const std::string&) {}, BitchatRuntimeNotices{}, device.services,
            device.transport, BitchatMediaOptimizer{}, std::move(runtimeOptions));
        // The mesh has finished starting before the runtime is initialised on top of it.
        run(device.ble->start());
        device.runtime->onInit();
        settle();
    }

    // Moves in steps, so that work set off by one timer can set the next before the clock goes
    // further. The duration is rounded up to whole steps: 250 ms in steps of 100 ms moves 300 ms.
    // The step has to be above zero.
    void settleFor(std::chrono::milliseconds duration, std::chrono::milliseconds step = 100ms) {
        for (auto passed = 0ms; passed < duration; passed += step) advance(step);
        settle();
    }

    // Checks before each step and once more at the end, so a condition that comes true with the
    // last step still counts. A timeout of 10 seconds means up to 100 steps of the test's clock,
    // not waiting in real time.
    bool runUntil(const std::function<bool()>& holds, std::chrono::milliseconds timeout) {
        settle();
        for (auto passed = 0ms; passed < timeout; passed += 100ms) {
            if (holds()) return true;
            advance(100ms);
        }
        return holds();
    }

    // The clock and the air are declared before the devices and so outlive them, which matters
    // because the devices hold callbacks that read this clock and radios made by this air.
    ProtocolClock clock = makeProtocolClock(timers, [] { return ProtocolTime(std::chrono::milliseconds(kWallClock)); });
    MemoryBleAir air{timers};
    Device a;
    Device b;
};

// Only B gets a native channel, so the roles are fixed: A connects as central and B is the
// peripheral.
class BitchatPairTest : public BitchatTwoDevicesTest {
protected:
    void SetUp() override {
        // The limit is set before either device exists, so they cannot meet through their own
        // service first.
        air.setCarriedServices("A", "B", std::vector<std::string>{ble_gatt::kBitchatService});
        air.setMtu("A", "B", 185);
        build(a, "A", "Ada", false);
        build(b, "B", "Bea", true);
        // The service is added only after B's peripheral has started, and it is advertised only
        // once it is served, so A cannot find a service that is not there yet.
        ASSERT_TRUE(
            runUntil([&] { return b.runtime->running() && b.runtime->activeRun()->peripheralStarted(); }, 10s));
        // The native side serves and advertises the Bitchat service once the
        // peripheral runs.
        b.radio->serveService(BleServiceInfo{
            ble_gatt::kBitchatService, {BleCharacteristicInfo{ble_gatt::kBitchatCharacteristic, true, true, true}}});
        b.radio->setAdvertisedServices({ble_gatt::kBitchatService});
    }
};

TEST_F(BitchatPairTest, EachListsTheOtherWithinOneAnnouncementInterval) {
    ASSERT_TRUE(runUntil([&] { return a.people() == std::vector<std::string>{"Bea"} &&
                                      b.people() == std::vector<std::string>{"Ada"}; },
                         30s))
        << "A hears " << a.people().size() << ", B hears " << b.people().size();
    // Each side names the link by its own role and the other's address: for A it is central with
    // "B", for B it is peripheral with "A".
    EXPECT_NE(a.generation()->link(BitchatDiscoveryGeneration::linkKey(BleRole::central, "B")), nullptr);
    EXPECT_NE(b.generation()->link(BitchatDiscoveryGeneration::linkKey(BleRole::peripheral, "A")), nullptr);
    // Out of range, each forgets the other within 45 seconds.
    air.setInRange("A", "B", false);
    // Both steps are needed: being out of range keeps the two from finding each other again, and
    // the cut ends the connection they already have.
    air.cut("A", "B");
    EXPECT_TRUE(runUntil([&] { return a.people().empty() && b.people().empty(); }, 45s));
}

TEST_F(BitchatPairTest, ATextAndAPictureFromAsRoomReachBsRoomOnceInFragments) {
    ASSERT_TRUE(runUntil([&] { return !a.people().empty() && !b.people().empty(); }, 30s));
    air.setTracing(true);
    // A reference into the newest room, which stays valid because the device keeps its rooms.
    const auto& attachment = a.rooms.back()->radio->parts();
    const BitchatGate always = [] { return true; };
    const std::int64_t now = kWallClock + std::chrono::duration_cast<std::chrono::milliseconds>(timers.now()).count();
    // 250 bytes of text go out as three public parts, as the room plans them.
    std::vector<Bytes> sent;
    // 99 + 99 + 52 makes the 250 bytes. Each part is a packet of its own, and its bytes are kept
    // as prepared, to be compared with what arrives.
    for (const std::size_t length : {99u, 99u, 52u}) {
        const auto prepared = run(attachment.channel->prepareMessage(std::string(length, 't'), now));
        sent.emplace_back(prepared.frame.bytes().begin(), prepared.frame.bytes().end());
        run(attachment.writePublic(prepared.frame, always));
    }
    Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0};
    // Adds 400 bytes to the four above, 404 in all. Only the low byte of i * 7 is kept, so i = 37
    // gives 259 - 256 = 3.
    for (int i = 0; i < 400; ++i) jpeg.push_back(static_cast<std::uint8_t>(i * 7));
    const auto picture = run(attachment.channel->prepareFile(
        BitchatFilePacket::local(jpeg, "picture.jpg", "image/jpeg"), always, now));
    sent.emplace_back(picture.frame.bytes().begin(), picture.frame.bytes().end());
    run(attachment.writePublic(picture.frame, always));
    settleFor(2s);
    std::vector<std::string> received;
    // Announcements are left out because they come at their own intervals and would make the list
    // depend on timing.
    for (const auto& frame : b.rooms.back()->received) {
        if (frame.type() != static_cast<int>(BitchatType::announcement)) received.push_back(hexEncode(frame.bytes()));
    }
    std::vector<std::string> expected;
    for (const auto& bytes : sent) expected.push_back(hexEncode(bytes));
    // Comparing whole lists checks several things at once: nothing lost, nothing delivered twice,
    // the order kept, and each packet put back together to its exact bytes.
    EXPECT_EQ(received, expected);
    std::size_t fragments = 0;
    for (const auto& packet : air.traceOf(ble_gatt::kBitchatService)) {
        // An MTU of 185 leaves 182 bytes for the value of a packet, after three bytes of ATT
        // header.
        EXPECT_LE(packet.value.size(), 182u);
        // Byte 1 of a packet is its type. The size is checked first, so that an empty or one-byte
        // value is not read past its end.
        if (packet.value.size() > 1 && packet.value[1] == static_cast<std::uint8_t>(BitchatType::fragment)) ++fragments;
    }
    EXPECT_GT(fragments, 4u);
}

// What A wrote on the air, rebuilt from the trace and checked by the
// independent reference script (ulvox_protocol/tests/bitchat_reference.py,
// which reads packets from their byte layout alone): every announcement and
// public text verifies under A's signing key, and the script's content
// identity of each is the device's own.
TEST_F(BitchatPairTest, WhatAWritesVerifiesWithTheReferenceScript) {
    // The script needs Python and a package that not every machine has, so the test is skipped
    // there and does not fail.
    if (std::system("python3 -c 'import cryptography' > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 with the cryptography package is not installed (scripts/install-deps.sh)";
    }
    // Tracing starts before the devices meet, unlike in the test above, so that A's first
    // announcements are in the trace.
    air.setTracing(true);
    ASSERT_TRUE(runUntil([&] { return !a.people().empty() && !b.people().empty(); }, 30s));
    const auto& attachment = a.rooms.back()->radio->parts();
    const std::int64_t now = kWallClock + std::chrono::duration_cast<std::chrono::milliseconds>(timers.now()).count();
    const auto text = run(attachment.channel->prepareMessage(std::string(99, 'r'), now));
    run(attachment.writePublic(text.frame, [] { return true; }));
    settleFor(1s);
    BitchatFragmentAssembler assembler([] { return true; }, [this] { return clock.now(); }, {}, {});
    std::vector<BitchatFrame> written;
    for (const auto& packet : air.traceOf(ble_gatt::kBitchatService)) {
        if (packet.from != "A") continue;
        auto frame = BitchatFrame::tryDecode(packet.value);
        if (!frame) continue;
        if (frame->type() == static_cast<int>(BitchatType::fragment)) {
            // The assembler gives a packet only when its last missing piece arrives; until then
            // there is nothing to add. Fragments themselves are not handed to the script, only
            // what they make up.
            if (auto whole = assembler.append(*frame)) written.push_back(whole->frame);
            continue;
        }
        written.push_back(*frame);
    }
    nlohmann::json request;
    request["signingKey"] = hexEncode(a.generation()->snapshot()->signingKey);
    request["packets"] = nlohmann::json::array();
    std::vector<std::string> identities;
    std::set<int> types;
    for (const auto& frame : written) {
        request["packets"].push_back(hexEncode(frame.bytes()));
        // The identities are collected in the same order as the packets, so that entry i of the
        // script's results can be compared with entry i here.
        identities.push_back(BitchatPublicCache::identity(frame));
        types.insert(frame.type());
    }
    // Makes sure that both kinds, announcement and public text, were really captured; otherwise
    // the checks below could pass without having seen one of them.
    EXPECT_EQ(types, (std::set<int>{1, 2}));
    const test::TemporaryFolder folder;
    // The stream is a temporary that closes at the end of this statement, so the request is
    // completely written before the script opens it.
    std::ofstream(folder.file("request.json")) << request.dump();
    const std::filesystem::path script =
        std::filesystem::path(ULVOX_VECTORS_DIR) / "../../ulvox_protocol/tests/bitchat_reference.py";
    // The paths are quoted because the command goes through a shell, where a space in a folder
    // name would split them.
    const std::string command = "python3 " + test::shellQuoted(script.string()) + " --verify " +
                                test::shellQuoted(folder.file("request.json")) + " " +
                                test::shellQuoted(folder.file("results.json"));
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto results = nlohmann::json::parse(std::ifstream(folder.file("results.json")))["results"];
    // The loop reads the results by the index of the written packets, so a different count has to
    // end the test first.
    ASSERT_EQ(results.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_TRUE(results[i]["valid"].get<bool>()) << "packet " << i << " of type " << written[i].type();
        EXPECT_EQ(results[i]["identity"].get<std::string>(), identities[i]) << "packet " << i;
    }
}

TEST_F(BitchatPairTest, TurningBitchatOffStopsScanningAndClosesTheLinks) {
    ASSERT_TRUE(runUntil([&] { return !a.people().empty() && !b.people().empty(); }, 30s));
    // Only A is turned off. B closes its side of the link as well and forgets Ada, but its own
    // discovery goes on, as the checks below show.
    a.mode->turnOff();
    ASSERT_TRUE(runUntil([&] { return a.ble->bitchatLinkCount() == 0 && b.ble->bitchatLinkCount() == 0; }, 10s));
    EXPECT_FALSE(a.ble->bitchatDiscovery());
    EXPECT_TRUE(b.ble->bitchatDiscovery());
    EXPECT_TRUE(b.people().empty());
}

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing

namespace ulvox::bitchat::runtime_testing {
namespace {

// Two devices of this system that hear all of each other: each serves the
// own service and Bitchat's, the own mesh takes the one connection between
// them, and the Bitchat link rides on it.
class BitchatSharedConnectionTest : public BitchatTwoDevicesTest {
protected:
    // Unlike the pair above, no service is held back and both devices are peripherals, so either
    // of them may end up as the one that connects.
    void SetUp() override {
        air.setMtu("A", "B", 185);
        build(a, "A", "Ada", true);
        build(b, "B", "Bea", true);
        for (auto* device : {&a, &b}) {
            ASSERT_TRUE(runUntil(
                [&] { return device->runtime->running() && device->runtime->activeRun()->peripheralStarted(); },
                10s));
            device->radio->serveService(BleServiceInfo{
                ble_gatt::kBitchatService,
                {BleCharacteristicInfo{ble_gatt::kBitchatCharacteristic, true, true, true}}});
            device->radio->setAdvertisedServices({ble_gatt::kOwnService, ble_gatt::kBitchatService});
        }
    }

    // The role of the device's one ready own link to the other, if there is
    // exactly one.
    static std::optional<BleRole> ownRole(const Device& device, const std::string& other) {
        // Looks at both roles and counts the ready links. With none or with two the answer is
        // empty, because then there is no single connection to share.
        std::optional<BleRole> found;
        int ready = 0;
        for (const auto role : {BleRole::central, BleRole::peripheral}) {
            const auto link = device.ble->link(blePhysicalKey(role, other));
            if (link && link->ready) {
                found = role;
                ++ready;
            }
        }
        return ready == 1 ? found : std::nullopt;
    }

    // The roles of the device's connected Bitchat links to the other.
    static std::vector<BleRole> bitchatRoles(const Device& device, const std::string& other) {
        // Central comes before peripheral, so a link in each role gives two entries in that order.
        // A link that still exists but is no longer connected or current is left out.
        std::vector<BleRole> roles;
        const auto generation = device.generation();
        if (!generation) return roles;
        for (const auto role : {BleRole::central, BleRole::peripheral}) {
            const auto link = generation->link(BitchatDiscoveryGeneration::linkKey(role, other));
            if (link && link->connected() && link->current()) roles.push_back(role);
        }
        return roles;
    }

    // True when each side has one own link, the two roles are opposite, and each side's only
    // Bitchat link has the role of its own link. With A as central, that means A lists just
    // central and B just peripheral.
    bool sharing() const {
        const auto aRole = ownRole(a, "B");
        const auto bRole = ownRole(b, "A");
        return aRole && bRole && *aRole != *bRole && bitchatRoles(a, "B") == std::vector<BleRole>{*aRole} &&
               bitchatRoles(b, "A") == std::vector<BleRole>{*bRole};
    }

    // Sends a public text from one room and answers the frames the other
    // room received that are not announcements, in hexadecimal.
    std::pair<std::string, std::vector<std::string>> sendText(Device& from, Device& to, const std::string& text) {
        const auto& attachment = from.rooms.back()->radio->parts();
        const BitchatGate always = [] { return true; };
        const std::int64_t now =
            kWallClock + std::chrono::duration_cast<std::chrono::milliseconds>(timers.now()).count();
        const auto prepared = run(attachment.channel->prepareMessage(text, now));
        const std::string sent = hexEncode(Bytes(prepared.frame.bytes().begin(), prepared.frame.bytes().end()));
        run(attachment.writePublic(prepared.frame, always));
        settleFor(2s);
        // Holds everything the other room has received so far, not only this text. A caller that
        // expects a single entry may therefore send only one text in each direction.
        std::vector<std::string> received;
        for (const auto& frame : to.rooms.back()->received) {
            if (frame.type() != static_cast<int>(BitchatType::announcement)) received.push_back(hexEncode(frame.bytes()));
        }
        return {sent, received};
    }
};

TEST_F(BitchatSharedConnectionTest, TheBitchatLinkRidesOnTheOwnLinkAndCarriesTextsBothWays) {
    ASSERT_TRUE(runUntil([&] { return sharing(); }, 60s))
        << "A: " << a.ble->linkCount() << " own, " << bitchatRoles(a, "B").size() << " Bitchat; B: "
        << b.ble->linkCount() << " own, " << bitchatRoles(b, "A").size() << " Bitchat";
    // One connection between the two, kept for both services.
    const auto aConnects = a.radio->connectRequests();
    // The numbers of connection attempts are noted once sharing is reached, so that a rise would
    // show a second connection being tried for the texts or in the minute after them.
    const auto bConnects = b.radio->connectRequests();
    const auto [aSent, bReceived] = sendText(a, b, "from Ada over the shared connection");
    EXPECT_EQ(bReceived, std::vector<std::string>{aSent});
    const auto [bSent, aReceived] = sendText(b, a, "from Bea over the shared connection");
    EXPECT_EQ(aReceived, std::vector<std::string>{bSent});
    // The own protocol still writes both ways on the shared connection.
    run(a.backend->send("B", *ownRole(a, "B"), Bytes{1}));
    // The role can be read without a check because sharing() has just held, which requires one own
    // link on each side.
    run(b.backend->send("A", *ownRole(b, "A"), Bytes{2}));
    // A quiet minute, in coarser steps of 500 ms: the shared connection has to last by itself and
    // not only while texts are being sent.
    settleFor(60s, 500ms);
    EXPECT_TRUE(sharing());
    EXPECT_EQ(a.radio->connectRequests(), aConnects);
    EXPECT_EQ(b.radio->connectRequests(), bConnects);
    EXPECT_EQ(a.ble->bitchatLinkCount(), 1u);
    EXPECT_EQ(b.ble->bitchatLinkCount(), 1u);
}

TEST_F(BitchatSharedConnectionTest, TheBitchatLinkEndsWithTheOwnConnection) {
    ASSERT_TRUE(runUntil([&] { return sharing(); }, 60s));
    air.setInRange("A", "B", false);
    air.cut("A", "B");
    ASSERT_TRUE(runUntil([&] { return bitchatRoles(a, "B").empty() && bitchatRoles(b, "A").empty(); }, 10s));
    // Gives both meshes time to clear up after the links have gone from the generations, since the
    // counts below come from the mesh and not from the generation.
    settleFor(5s);
    EXPECT_EQ(a.ble->bitchatLinkCount(), 0u);
    EXPECT_EQ(b.ble->bitchatLinkCount(), 0u);
    // Back in range, the two meet again over one connection and share it.
    air.setInRange("A", "B", true);
    // Twice the time of the first meeting is allowed here, as both sides start again from a broken
    // connection.
    EXPECT_TRUE(runUntil([&] { return sharing(); }, 120s));
}

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing

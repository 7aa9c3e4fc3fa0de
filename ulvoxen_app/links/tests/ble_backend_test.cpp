// The Bluetooth backend over the in-memory radio: discovery and its service
// filter, packet lengths, the own peripheral's writes and notifications,
// central connections with their ownership rules, availability, the Bitchat
// central side and disposal.
#include "ulvoxen_app/links/ble/universal_ble_backend.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/links/tests/ble_test_support.h"
#include "ulvoxen_app/links/ble/ble_backend_core.h"
#include "ulvoxen_app/links/ble/ble_central_connections.h"
#include "ulvoxen_app/links/ble/ble_own_peripheral.h"
#include "ulvoxen_app/links/ble/ble_radio.h"

namespace ulvox {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The service holds one characteristic with all three flags set. startPeripheral offers the own
// service but not this one, so a test that wants a Bitchat connect to succeed adds it with
// serveService; without it connectBitchat fails with "Missing original BLE service".
BleServiceInfo backendTestBitchatService() {
    return BleServiceInfo{ble_gatt::kBitchatService,
                          {BleCharacteristicInfo{ble_gatt::kBitchatCharacteristic, true, true, true}}};
}

// Every other option keeps its default. With this radio, devices that match no filter entry still
// reach the backend, which then has to drop them itself.
MemoryBleRadioOptions unfilteredScans() {
    MemoryBleRadioOptions options;
    options.filtersScans = false;
    return options;
}

// The host cannot address a notification to one central, so one notification reaches all
// subscribers and its length has to suit each of them.
MemoryBleRadioOptions withoutAddressedNotifications() {
    MemoryBleRadioOptions options;
    options.capabilities.targetedNotify = false;
    return options;
}

// Tests of two devices share this setup. The fixture owns the devices; the two pointers are null
// until twoDevices runs, so a test calls that before connectOwn or any use of them.
class BleBackendTest : public test::BleBackendFixture {
protected:
    // A central (A) and a peripheral (B) with its own service advertised.
    void twoDevices(MemoryBleRadioOptions peripheralOptions = {}) {
        // A starts no peripheral, so in these tests it acts as a central. The options apply to B
        // alone.
        central = &addDevice("AA:00:00:00:00:01");
        peripheral = &addDevice("BB:00:00:00:00:02", peripheralOptions);
        run(peripheral->backend->startPeripheral());
    }

    // run carries the connect to its end, and settle then lets the events still queued at both
    // ends arrive, such as the subscription and ready event at the peripheral.
    void connectOwn() {
        run(central->backend->connect(peripheral->address()));
        settle();
    }

    test::BleTestDevice* central = nullptr;
    test::BleTestDevice* peripheral = nullptr;
};

// Only a refused permission and missing hardware have answers of their own. Resetting and unknown
// count as off, so a radio in between states is never reported as ready.
TEST_F(BleBackendTest, AvailabilityOfEveryRadioState) {
    const std::pair<BleRadioState, BleAvailability> rows[] = {
        {BleRadioState::poweredOn, BleAvailability::ready},
        {BleRadioState::unauthorized, BleAvailability::denied},
        {BleRadioState::unsupported, BleAvailability::unsupported},
        {BleRadioState::poweredOff, BleAvailability::off},
        {BleRadioState::resetting, BleAvailability::off},
        {BleRadioState::unknown, BleAvailability::off},
    };
    for (const auto& [state, availability] : rows) EXPECT_EQ(bleAvailabilityOf(state), availability);
}

// With Bitchat discovery off, a device is dropped if it advertises Bitchat without the own
// service, and anything else counts as ulvox, even a headset. With it on, a device needs one of
// the two services. The own service wins over Bitchat whatever their order, and service ids match
// regardless of case.
TEST_F(BleBackendTest, DiscoveryKeepsOwnDevicesAndBitchatOnesOnlyWhenAsked) {
    struct Row {
        const char* name;
        std::vector<std::string> advertised;
        bool bitchatDiscovery;
        // None: dropped.
        std::optional<BleProtocol> reported;
    };
    const std::string own = ble_gatt::kOwnService;
    const std::string bitchat = ble_gatt::kBitchatService;
    const std::string headset = "0000180d-0000-1000-8000-00805f9b34fb";
    const Row rows[] = {
        {"own, Bitchat off", {own}, false, BleProtocol::ulvox},
        {"Bitchat only, Bitchat off", {bitchat}, false, std::nullopt},
        {"neither, Bitchat off", {headset}, false, BleProtocol::ulvox},
        {"both, Bitchat off", {bitchat, own}, false, BleProtocol::ulvox},
        {"own, Bitchat on", {own}, true, BleProtocol::ulvox},
        {"Bitchat only, Bitchat on", {bitchat}, true, BleProtocol::bitchat},
        {"both, Bitchat on", {own, bitchat}, true, BleProtocol::ulvox},
        {"neither, Bitchat on", {headset}, true, std::nullopt},
        {"upper-case own, Bitchat on", {"B8A0E872-91D0-4B2B-A69E-3F8C94294F21"}, true, BleProtocol::ulvox},
    };
    // A radio that does not filter scans itself shows the backend's own rule.
    auto& scanner = addDevice("AA:00:00:00:00:01", unfilteredScans());
    // The address is given in upper case and the scan reports it in lower case, which is what the
    // event check below relies on.
    auto& seen = addDevice("CC:00:00:00:00:03");
    air.setRssi(scanner.address(), seen.address(), -71);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The events of the row before are cleared first; otherwise its discovery would make a row
        // that should drop the device look wrong.
        scanner.events.clear();
        scanner.backend->setBitchatDiscovery(row.bitchatDiscovery);
        seen.radio->setAdvertisedServices(row.advertised);
        run(scanner.backend->startScan());
        settle();
        // The backend hands the radio a filter although this radio ignores it. The own service
        // comes first, and Bitchat follows only while its discovery is on; the vectors are
        // compared in order.
        std::vector<std::string> filter{own};
        if (row.bitchatDiscovery) filter.push_back(bitchat);
        EXPECT_EQ(scanner.radio->scanFilter(), filter);
        const auto discovered = scanner.eventsOf(BleEventType::discovered);
        if (!row.reported) {
            EXPECT_TRUE(discovered.empty());
        } else {
            // This has to be an ASSERT: back() on an empty vector is undefined, so the row must
            // stop here when nothing was discovered.
            ASSERT_FALSE(discovered.empty());
            const auto& event = discovered.back();
            EXPECT_EQ(event.protocol(), *row.reported);
            // As the scan reported it, not canonical.
            EXPECT_EQ(event.device(), "cc:00:00:00:00:03");
            EXPECT_EQ(event.role(), BleRole::central);
            EXPECT_EQ(event.rssi(), -71);
            EXPECT_EQ(event.seenAt(), clock.now());
            // The services are passed on as advertised, so the upper-case id stays upper-case here
            // although it was matched without regard to case.
            EXPECT_EQ(event.services(), row.advertised);
        }
        // Stopping here lets the next row start a scan of its own, with its own filter.
        run(scanner.backend->stopScan());
    }
}

// A packet is the MTU less the 3 header bytes of ATT, at most 512 bytes, the longest an attribute
// value may be. 23 gives 20, 185 gives 182, and 517 would give 514 but is held to 512. With no
// answer about the MTU the length falls back to 20, what the smallest MTU of 23 leaves.
TEST_F(BleBackendTest, PacketLengthsFollowTheMtu) {
    const std::pair<std::optional<int>, int> rows[] = {{23, 20}, {185, 182}, {517, 512}, {std::nullopt, 20}};
    for (const auto& [mtu, length] : rows) {
        SCOPED_TRACE(mtu ? std::to_string(*mtu) : "no answer");
        // Each row needs new devices under the same addresses, so the old ones are torn down by
        // hand and twoDevices points central and peripheral at the new ones. The first row tears
        // down before any device exists, and GoogleTest calls TearDown once more at the end, so
        // TearDown must bear both an empty fixture and repeated calls.
        TearDown();
        twoDevices();
        // The MTU is set before the connection is made, so both ends see the row's value from the
        // start.
        air.setMtu(central->address(), peripheral->address(), mtu);
        connectOwn();
        EXPECT_EQ(run(central->backend->maximumPacketLength(peripheral->address(), BleRole::central)), length);
        EXPECT_EQ(run(peripheral->backend->maximumPacketLength(central->address(), BleRole::peripheral)), length);
    }
    // Unknown connections answer the smallest length.
    EXPECT_EQ(run(central->backend->maximumPacketLength("DD:00:00:00:00:09", BleRole::central)), 20);
}

// Both centrals get the same answer: 103 - 3 = 100 and 247 - 3 = 244, and the smaller one counts.
// A 244-byte notification would not fit the first central's link, and the host cannot send it to
// the second alone.
TEST_F(BleBackendTest, PeripheralLengthWithoutAddressedNotificationsTakesTheSmallestSubscriber) {
    auto& host = addDevice("BB:00:00:00:00:02", withoutAddressedNotifications());
    run(host.backend->startPeripheral());
    // With no subscriber there is no MTU to go by, so the answer is the smallest length, 20.
    EXPECT_EQ(run(host.backend->maximumPacketLength("AA:00:00:00:00:01", BleRole::peripheral)), 20);
    auto& first = addDevice("AA:00:00:00:00:01");
    auto& second = addDevice("AA:00:00:00:00:05");
    air.setMtu(first.address(), host.address(), 103);
    air.setMtu(second.address(), host.address(), 247);
    run(first.backend->connect(host.address()));
    run(second.backend->connect(host.address()));
    settle();
    EXPECT_EQ(run(host.backend->maximumPacketLength(first.address(), BleRole::peripheral)), 100);
    EXPECT_EQ(run(host.backend->maximumPacketLength(second.address(), BleRole::peripheral)), 100);
}

// In a summary, c: and p: give the role the reporting device itself plays, followed by the other
// end's address. One link is therefore c:BB at the central and p:AA at the peripheral.
TEST_F(BleBackendTest, OwnConnectionCarriesDataBothWays) {
    twoDevices();
    connectOwn();
    EXPECT_EQ(central->summary(), (std::vector<std::string>{"ready c:BB:00:00:00:00:02 ulvox"}));
    EXPECT_EQ(peripheral->summary(), (std::vector<std::string>{"ready p:AA:00:00:00:00:01 ulvox"}));
    // Addresses are looked up regardless of case: the subscription was made as AA and is found as
    // aa.
    EXPECT_TRUE(peripheral->backend->hasPeripheralSubscription("aa:00:00:00:00:01"));
    // A second own connect completes at once and emits nothing.
    run(central->backend->connect(peripheral->address()));
    EXPECT_EQ(central->events.size(), 1u);

    // The lower-case address must lead to the connection opened under the upper-case one; the keys
    // in the events stay upper-case.
    run(central->backend->send("bb:00:00:00:00:02", BleRole::central, Bytes{1, 2, 3}));
    run(peripheral->backend->send(central->address(), BleRole::peripheral, Bytes{4, 5}));
    settle();
    const auto received = peripheral->eventsOf(BleEventType::data);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data(), (Bytes{1, 2, 3}));
    EXPECT_EQ(received[0].key(), "p:AA:00:00:00:00:01");
    const auto notified = central->eventsOf(BleEventType::data);
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].data(), (Bytes{4, 5}));
    EXPECT_EQ(notified[0].role(), BleRole::central);

    // The link is cut: both ends see it go.
    air.cut(central->address(), peripheral->address());
    settle();
    EXPECT_EQ(central->summary().back(), "disconnected c:BB:00:00:00:00:02 ulvox");
    EXPECT_EQ(peripheral->summary().back(), "disconnected p:AA:00:00:00:00:01 ulvox");
    EXPECT_FALSE(peripheral->backend->hasPeripheralSubscription(central->address()));
}

// The radio is told to disconnect directly, past the backend. Both backends must learn of it from
// the radio's events, end the link and forget the subscription.
TEST_F(BleBackendTest, APeripheralDisconnectingItsCentralEndsTheConnectionForBoth) {
    twoDevices();
    connectOwn();
    run(peripheral->radio->disconnect(central->address()));
    settle();
    EXPECT_FALSE(central->radio->isConnected(peripheral->address()));
    EXPECT_EQ(central->summary().back(), "disconnected c:BB:00:00:00:00:02 ulvox");
    EXPECT_EQ(peripheral->summary().back(), "disconnected p:AA:00:00:00:00:01 ulvox");
    EXPECT_FALSE(peripheral->backend->hasPeripheralSubscription(central->address()));
}

// A write to the own characteristic is taken up to and including 512 bytes, and only at offset 0:
// 10 bytes at offset 1 are refused although they would fit. Writes to a characteristic that nobody
// here handles get the same refusal.
TEST_F(BleBackendTest, OwnCharacteristicRefusesOversizedAndOffsetWrites) {
    auto& host = addDevice("BB:00:00:00:00:02");
    run(host.backend->startPeripheral());
    // The stranger is a bare radio with no backend, so it can send writes of any length, offset
    // and characteristic and read the raw ATT answer.
    auto stranger = air.createRadio("EE:00:00:00:00:07");
    run(stranger->connect(host.address()));
    struct Row {
        const char* characteristic;
        std::size_t size;
        int offset;
        int answer;
    };
    const Row rows[] = {
        {ble_gatt::kOwnCharacteristic, 512, 0, ble_gatt::kAttSuccess},
        {ble_gatt::kOwnCharacteristic, 513, 0, ble_gatt::kInvalidAttributeValueLength},
        {ble_gatt::kOwnCharacteristic, 10, 1, ble_gatt::kInvalidAttributeValueLength},
        // Without a Bitchat host the Bitchat characteristic takes nothing.
        {ble_gatt::kBitchatCharacteristic, 10, 0, ble_gatt::kInvalidAttributeValueLength},
        {"00002a00-0000-1000-8000-00805f9b34fb", 10, 0, ble_gatt::kInvalidAttributeValueLength},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.size) + " bytes at " + std::to_string(row.offset));
        host.events.clear();
        EXPECT_EQ(run(stranger->writeWithResponse(host.address(), row.characteristic, Bytes(row.size, 7), row.offset)),
                  row.answer);
        // A refused write must leave no data event behind, and an accepted one exactly one. There
        // is no settle in between: the event is there by the time the write is answered.
        EXPECT_EQ(host.eventsOf(BleEventType::data).size(), row.answer == ble_gatt::kAttSuccess ? 1u : 0u);
    }
}

// Two operations on one address must not overlap. The connect stays queued without asking the
// radio, so the request count remains 1 until the disconnect is answered and then goes to 2.
TEST_F(BleBackendTest, ConnectWaitsForADisconnectInFlight) {
    twoDevices();
    connectOwn();
    central->radio->setHangDisconnects(true);
    // fromTask starts the work without waiting for it, so both run side by side. The disconnect
    // must be started first, or the connect would find the ready connection and finish at once.
    auto disconnecting =
        SharedResult<void>::fromTask(central->backend->disconnect(peripheral->address(), BleRole::central));
    auto connecting = SharedResult<void>::fromTask(central->backend->connect(peripheral->address()));
    settle();
    EXPECT_FALSE(disconnecting.isFinished());
    EXPECT_FALSE(connecting.isFinished());
    EXPECT_EQ(central->radio->connectRequests(), 1u);
    // Hanging is switched off before the held disconnect is let go, so that no later disconnect is
    // held as well.
    central->radio->setHangDisconnects(false);
    central->radio->releaseDisconnects();
    settle();
    ASSERT_TRUE(disconnecting.isFinished() && connecting.isFinished());
    EXPECT_FALSE(connecting.isFailed()) << describeException(connecting.error());
    EXPECT_EQ(central->radio->connectRequests(), 2u);
    // A disconnect that the backend was asked for emits no disconnected event: the two ready
    // events stand next to each other.
    EXPECT_EQ(central->summary(),
              (std::vector<std::string>{"ready c:BB:00:00:00:00:02 ulvox", "ready c:BB:00:00:00:00:02 ulvox"}));
}

// Loss of power ends a connect in flight at once, drops the connections that were up and raises
// the radio generation by one. No ready event may come from the failed connect.
TEST_F(BleBackendTest, PowerLostMidConnectFailsItAndDisconnectsEverything) {
    twoDevices();
    auto& other = addDevice("CC:00:00:00:00:03");
    run(other.backend->startPeripheral());
    run(central->backend->connect(other.address()));
    // The connect would take 5 seconds and power goes after 1, so it is certainly still in flight
    // at that moment.
    air.setConnect(central->address(), peripheral->address(), MemoryConnect::stall, seconds(5));
    auto connecting = SharedResult<void>::fromTask(central->backend->connect(peripheral->address()));
    settle();
    advance(seconds(1));
    // The generation is read before the state changes, as the check further down compares against
    // exactly one more.
    const auto generation = central->backend->radioGeneration();
    central->radio->setState(BleRadioState::poweredOff);
    settle();
    ASSERT_TRUE(connecting.isFinished());
    test::expectError<PlatformError>([&] { connecting.value(); }, "Bluetooth is not available");
    EXPECT_EQ(central->backend->radioGeneration(), generation + 1);
    EXPECT_EQ(central->backend->availability(), BleAvailability::off);
    const auto summary = central->summary();
    // The event is searched for anywhere in the list, so the test does not fix its place among the
    // others.
    EXPECT_NE(std::find(summary.begin(), summary.end(), "availability off"), summary.end());
    EXPECT_EQ(std::count(summary.begin(), summary.end(), "ready c:BB:00:00:00:00:02 ulvox"), 0);
    EXPECT_FALSE(central->radio->isConnected(other.address()));
    // Power back: a connect goes through again.
    central->radio->setState(BleRadioState::poweredOn);
    air.setConnect(central->address(), peripheral->address(), MemoryConnect::succeed);
    run(central->backend->connect(peripheral->address()));
    EXPECT_EQ(central->summary().back(), "ready c:BB:00:00:00:00:02 ulvox");
}

// A connect that gets no answer fails after 60 seconds: it is still open at 59 and ends with one
// more. The later cases fail for other reasons, and none of them may emit a ready event.
TEST_F(BleBackendTest, ConnectFailuresAndTheirClean) {
    twoDevices();
    air.setConnect(central->address(), peripheral->address(), MemoryConnect::never);
    auto never = SharedResult<void>::fromTask(central->backend->connect(peripheral->address()));
    settle();
    advance(seconds(59));
    EXPECT_FALSE(never.isFinished());
    advance(seconds(1));
    settle();
    test::expectError<PlatformError>([&] { never.value(); }, "Connection failed");
    // A device without the own service, and an owner who lost interest.
    auto& plain = addDevice("DD:00:00:00:00:04");
    // This device never started its peripheral, so it connects but lacks the service. The
    // connection opened to find that out must be closed again, or it would stay up with no owner.
    test::expectTaskError<StateError>(central->backend->connect(plain.address()), kMissingOriginalBleService);
    EXPECT_FALSE(central->radio->isConnected(plain.address()));
    // The Bitchat side reports the missing service with an error type of its own, so a caller can
    // tell it from the StateError of an owner that lost interest.
    test::expectTaskError<BitchatGattUnavailable>(
        central->backend->connectBitchat(plain.address(), [] { return true; }), "Missing original BLE service");
    // The link was set never to answer, and without this the next connect would run into the
    // 60-second limit instead of reaching the owner check.
    air.setConnect(central->address(), peripheral->address(), MemoryConnect::succeed);
    // The peripheral offers no Bitchat service either, yet the error is the retired one: that the
    // owner lost interest takes precedence over the missing service.
    test::expectTaskError<StateError>(central->backend->connectBitchat(peripheral->address(), [] { return false; }),
                                      kBleConnectionRetired);
    EXPECT_TRUE(central->eventsOf(BleEventType::ready).empty());
}

// A start that spans a radio change fails even though the radio is powered on again when its
// commands are answered. What counts is that the state changed during the start, not what it is at
// the end. No failed start here may block a later one.
TEST_F(BleBackendTest, PeripheralStartupRetiredByARadioChange) {
    auto& host = addDevice("BB:00:00:00:00:02");
    // Holding the commands keeps the start half done while the radio changes state below.
    host.radio->holdPeripheralCommands();
    auto starting = SharedResult<void>::fromTask(host.backend->startPeripheral());
    settle();
    host.radio->setState(BleRadioState::resetting);
    host.radio->setState(BleRadioState::poweredOn);
    settle();
    host.radio->releasePeripheralCommands();
    settle();
    test::expectError<StateError>([&] { starting.value(); }, kRadioChangedDuringPeripheralStartup);
    // A command that never answers ends after 10 seconds.
    host.radio->holdPeripheralCommands();
    auto hung = SharedResult<void>::fromTask(host.backend->startPeripheral());
    settle();
    advance(seconds(10));
    settle();
    test::expectError<TimeoutError>([&] { hung.value(); }, kBlePeripheralCommandTimedOut);
    // The radio finishes the late command; the backend no longer waits for it.
    host.radio->releasePeripheralCommands();
    settle();
    // Unready and refusing peripherals.
    host.radio->setPeripheralReady(false);
    test::expectTaskError<StateError>(host.backend->startPeripheral(), kBlePeripheralUnavailable);
    host.radio->setPeripheralReady(true);
    host.radio->setRefuseAdvertising(true);
    test::expectTaskError<PlatformError>(host.backend->startPeripheral(), "Advertising failed");
    host.radio->setRefuseAdvertising(false);
    // After a retired, a timed-out and two refused starts, this one must go through, so none of
    // them may leave the peripheral marked as starting or active.
    run(host.backend->startPeripheral());
    EXPECT_TRUE(host.radio->isAdvertising());
    // An advertising error lets the next start advertise again.
    host.radio->failAdvertising();
    settle();
    EXPECT_FALSE(host.radio->isAdvertising());
    run(host.backend->startPeripheral());
    EXPECT_TRUE(host.radio->isAdvertising());
}

// Two centrals are connected, so that the loss is shown to reach all of them and not just the
// first.
TEST_F(BleBackendTest, AvailabilityLossDropsPeripheralAndCentralsThenReports) {
    twoDevices();
    connectOwn();
    auto& other = addDevice("CC:00:00:00:00:03");
    run(other.backend->connect(peripheral->address()));
    settle();
    // The ready events are cleared, so the summary below holds only what the state change brings.
    peripheral->events.clear();
    peripheral->radio->setState(BleRadioState::unauthorized);
    settle();
    EXPECT_FALSE(peripheral->backend->hasPeripheralSubscription(central->address()));
    EXPECT_EQ(peripheral->backend->availability(), BleAvailability::denied);
    const auto summary = peripheral->summary();
    EXPECT_NE(std::find(summary.begin(), summary.end(), "availability denied"), summary.end());
    EXPECT_EQ(central->summary().back(), "disconnected c:BB:00:00:00:00:02 ulvox");
    EXPECT_EQ(other.summary().back(), "disconnected c:BB:00:00:00:00:02 ulvox");
    // The peripheral counts as inactive: starting it again advertises anew.
    peripheral->radio->setState(BleRadioState::poweredOn);
    run(peripheral->backend->startPeripheral());
    EXPECT_TRUE(peripheral->radio->isAdvertising());
}

// The cut is not followed by a settle, so the backend still holds the subscription when it sends.
// The radio's error goes to the caller, and the subscription ends with a single disconnected
// event, even though the radio has its own report of the cut under way.
TEST_F(BleBackendTest, NotificationToAVanishedCentralEndsItsSubscription) {
    twoDevices();
    connectOwn();
    peripheral->events.clear();
    // Gone from the radio before its events arrive.
    air.cut(central->address(), peripheral->address());
    test::expectTaskError<PlatformError>(peripheral->backend->send(central->address(), BleRole::peripheral, Bytes{1}),
                                         "Device not found");
    EXPECT_EQ(peripheral->summary(), (std::vector<std::string>{"disconnected p:AA:00:00:00:00:01 ulvox"}));
    EXPECT_FALSE(peripheral->backend->hasPeripheralSubscription(central->address()));
}

// An address belongs to one protocol at a time unless Bitchat rides on an own connection. While
// Bitchat holds it, own connects and sends are refused; once it is released, the own side may
// connect and Bitchat may no longer close it.
TEST_F(BleBackendTest, BitchatCentralKeepsItsAddressAndRefusesTheOwnSide) {
    twoDevices();
    peripheral->radio->serveService(backendTestBitchatService());
    // With tracing on, the test can count the writes that reach the air for each service.
    air.setTracing(true);
    bool wanted = true;
    // The callback is not only asked at connect time: later calls ask it again, so changing wanted
    // below takes effect on the open link.
    run(central->backend->connectBitchat(peripheral->address(), [&wanted] { return wanted; }));
    EXPECT_EQ(central->summary(), (std::vector<std::string>{"ready c:BB:00:00:00:00:02 bitchat"}));
    test::expectTaskError<StateError>(central->backend->connect(peripheral->address()), kOriginalBleAddressOwned);
    test::expectTaskError<StateError>(central->backend->send(peripheral->address(), BleRole::central, Bytes{1}),
                                      kOriginalWriterOtherDomain);
    // 182 is what an MTU of 185 leaves after the 3 header bytes; this test sets no MTU and gets
    // the memory radio's own.
    EXPECT_EQ(run(central->backend->maximumBitchatPacketLength(peripheral->address(), BleRole::central)), 182);
    // One byte over the limit is refused before anything reaches the radio, which the empty trace
    // shows. It is neither cut short nor split.
    test::expectTaskError<StateError>(
        central->backend->sendBitchat(peripheral->address(), BleRole::central, Bytes(183, 1)),
        kOriginalBitchatWriterUnavailable);
    EXPECT_TRUE(air.traceOf(ble_gatt::kBitchatService).empty());
    run(central->backend->sendBitchat(peripheral->address(), BleRole::central, Bytes(182, 1)));
    EXPECT_EQ(air.traceOf(ble_gatt::kBitchatService).size(), 1u);
    // The owner lets go: nothing more is written or delivered.
    wanted = false;
    test::expectTaskError<StateError>(
        central->backend->maximumBitchatPacketLength(peripheral->address(), BleRole::central),
        kOriginalBitchatLinkUnavailable);
    // Without a Bitchat host the peripheral role has nothing to close.
    run(central->backend->disconnectBitchat(peripheral->address(), BleRole::peripheral));
    // This release is a step of its own: the owner's callback turning false stops the traffic, but
    // the test still closes the link before the own side connects.
    run(central->backend->disconnectBitchat(peripheral->address(), BleRole::central));
    settle();
    // Released: the own side may have the address now.
    run(central->backend->connect(peripheral->address()));
    EXPECT_EQ(central->summary().back(), "ready c:BB:00:00:00:00:02 ulvox");
    // The address now belongs to the own connection, so a late Bitchat release is refused instead
    // of closing a link that is not its own.
    test::expectTaskError<StateError>(central->backend->disconnectBitchat(peripheral->address(), BleRole::central),
                                      kAnotherDomainOwnsAddress);
}

// A device of this system serving both services: the Bitchat connect rides
// on the ready own connection instead of opening another, each protocol
// gets its own characteristic's packets, letting go of the rider leaves the
// own connection, and the connection's end takes both.
TEST_F(BleBackendTest, ABitchatConnectRidesOnTheOwnConnection) {
    twoDevices();
    peripheral->radio->serveService(backendTestBitchatService());
    // An MTU of 185 gives the rider a limit of 182 bytes; it shares the link and so its MTU with
    // the own connection.
    air.setMtu(central->address(), peripheral->address(), 185);
    air.setTracing(true);
    connectOwn();
    // The count is taken after the own connect, so an unchanged value shows that the Bitchat
    // connect asked the radio for no second one.
    const auto connects = central->radio->connectRequests();
    bool wanted = true;
    run(central->backend->connectBitchat(peripheral->address(), [&wanted] { return wanted; }));
    EXPECT_EQ(central->radio->connectRequests(), connects);
    EXPECT_EQ(central->summary(), (std::vector<std::string>{"ready c:BB:00:00:00:00:02 ulvox",
                                                            "ready c:BB:00:00:00:00:02 bitchat"}));
    // Only one rider on a connection.
    test::expectTaskError<StateError>(central->backend->connectBitchat(peripheral->address(), [] { return true; }),
                                      kOriginalBleAddressOwned);
    EXPECT_EQ(run(central->backend->maximumBitchatPacketLength(peripheral->address(), BleRole::central)), 182);
    run(central->backend->sendBitchat(peripheral->address(), BleRole::central, Bytes(182, 1)));
    test::expectTaskError<StateError>(
        central->backend->sendBitchat(peripheral->address(), BleRole::central, Bytes(183, 1)),
        kOriginalBitchatWriterUnavailable);
    run(central->backend->send(peripheral->address(), BleRole::central, Bytes{2}));
    // One write each: the refused 183-byte packet left no trace, and each packet went to its own
    // protocol's service.
    EXPECT_EQ(air.traceOf(ble_gatt::kBitchatService).size(), 1u);
    EXPECT_EQ(air.traceOf(ble_gatt::kOwnService).size(), 1u);
    // The notifications are sent from the peripheral's radio directly, as its backend has no
    // Bitchat host to send the first one.
    run(peripheral->radio->notify(ble_gatt::kBitchatCharacteristic, Bytes{7}, central->address()));
    run(peripheral->radio->notify(ble_gatt::kOwnCharacteristic, Bytes{8}, central->address()));
    settle();
    const auto data = central->eventsOf(BleEventType::data);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].protocol(), BleProtocol::bitchat);
    EXPECT_EQ(data[0].data(), Bytes{7});
    EXPECT_EQ(data[1].protocol(), BleProtocol::ulvox);
    EXPECT_EQ(data[1].data(), Bytes{8});
    // An owner that lets go gets nothing more.
    wanted = false;
    // The radio still delivers this notification, but the backend drops it because the owner's
    // callback now answers false; the count stays at the 2 from before.
    run(peripheral->radio->notify(ble_gatt::kBitchatCharacteristic, Bytes{9}, central->address()));
    settle();
    EXPECT_EQ(central->eventsOf(BleEventType::data).size(), 2u);
    test::expectTaskError<StateError>(
        central->backend->sendBitchat(peripheral->address(), BleRole::central, Bytes{1}),
        kOriginalBitchatWriterUnavailable);
    // Its release leaves the own connection as it was.
    run(central->backend->disconnectBitchat(peripheral->address(), BleRole::central));
    settle();
    EXPECT_TRUE(central->radio->isConnected(peripheral->address()));
    // Letting go of the rider emits no disconnected event, since the link itself is still up and
    // the own side still uses it.
    EXPECT_EQ(central->eventsOf(BleEventType::disconnected).size(), 0u);
    run(central->backend->send(peripheral->address(), BleRole::central, Bytes{3}));
    // A new rider, and the connection is cut: both protocols see it go.
    run(central->backend->connectBitchat(peripheral->address(), [] { return true; }));
    air.cut(central->address(), peripheral->address());
    settle();
    const auto summary = central->summary();
    ASSERT_GE(summary.size(), 2u);
    // The own connection's end is reported first and the rider's second, the same order in which
    // they became ready.
    EXPECT_EQ(std::vector<std::string>(summary.end() - 2, summary.end()),
              (std::vector<std::string>{"disconnected c:BB:00:00:00:00:02 ulvox",
                                        "disconnected c:BB:00:00:00:00:02 bitchat"}));
    test::expectTaskError<StateError>(
        central->backend->sendBitchat(peripheral->address(), BleRole::central, Bytes{1}),
        kOriginalBitchatWriterUnavailable);
    // The ended rider is released without touching the radio.
    run(central->backend->disconnectBitchat(peripheral->address(), BleRole::central));
}

// The missing service fails only the rider. Unlike a Bitchat connect that opened its own link, it
// must not close the connection, and the own side sees no event and can go on sending.
TEST_F(BleBackendTest, ARiderOnADeviceWithoutBitchatFailsAndLeavesTheOwnConnection) {
    twoDevices();
    connectOwn();
    test::expectTaskError<BitchatGattUnavailable>(
        central->backend->connectBitchat(peripheral->address(), [] { return true; }), "Missing original BLE service");
    settle();
    EXPECT_TRUE(central->radio->isConnected(peripheral->address()));
    EXPECT_EQ(central->summary(), (std::vector<std::string>{"ready c:BB:00:00:00:00:02 ulvox"}));
    run(central->backend->send(peripheral->address(), BleRole::central, Bytes{1}));
    // Nothing is left of it: a later rider is tried again.
    peripheral->radio->serveService(backendTestBitchatService());
    run(central->backend->connectBitchat(peripheral->address(), [] { return true; }));
    EXPECT_EQ(central->summary().back(), "ready c:BB:00:00:00:00:02 bitchat");
}

// A disconnect without an answer is given up after 9999 + 1 ms, so whatever waits behind it is not
// stuck for good.
TEST_F(BleBackendTest, BitchatDisconnectThatNeverAnswersEndsAfter10Seconds) {
    twoDevices();
    peripheral->radio->serveService(backendTestBitchatService());
    run(central->backend->connectBitchat(peripheral->address(), [] { return true; }));
    central->radio->setHangDisconnects(true);
    auto disconnecting =
        SharedResult<void>::fromTask(central->backend->disconnectBitchat(peripheral->address(), BleRole::central));
    // This connect queues behind the disconnect started just before it, so it stays open as long
    // as that one does.
    auto connecting = SharedResult<void>::fromTask(central->backend->connect(peripheral->address()));
    settle();
    advance(milliseconds(9999));
    EXPECT_FALSE(disconnecting.isFinished());
    EXPECT_FALSE(connecting.isFinished());
    advance(milliseconds(1));
    settle();
    test::expectError<TimeoutError>([&] { disconnecting.value(); }, kBleDisconnectTimedOut);
    // The waiting connect goes on, and finds the address still the Bitchat side's.
    test::expectError<StateError>([&] { connecting.value(); }, kOriginalForeignCloseOwnsAddress);
    // Disposal is not held by a disconnect that never answers either.
    auto retried =
        SharedResult<void>::fromTask(central->backend->disconnectBitchat(peripheral->address(), BleRole::central));
    // Disposal is accepted here although the address is still reserved, since its close is already
    // under way; it then waits for that close.
    const auto disposal = central->backend->dispose();
    settle();
    EXPECT_FALSE(disposal.isFinished());
    advance(seconds(10));
    settle();
    ASSERT_TRUE(disposal.isFinished());
    EXPECT_FALSE(disposal.isFailed()) << describeException(disposal.error());
    // The caller of the disconnect gets the timeout, while the disposal that waited for the same
    // close still ends without an error.
    test::expectError<TimeoutError>([&] { retried.value(); }, kBleDisconnectTimedOut);
}

// Here disposal itself starts the disconnect, and the same 10-second limit applies. The timeout is
// not passed on as a failure, and the radio is asked once, with no second try.
TEST_F(BleBackendTest, DisposalEndsAnOwnDisconnectThatNeverAnswers) {
    twoDevices();
    connectOwn();
    central->radio->setHangDisconnects(true);
    const auto disposal = central->backend->dispose();
    settle();
    advance(milliseconds(9999));
    EXPECT_FALSE(disposal.isFinished());
    advance(milliseconds(1));
    settle();
    ASSERT_TRUE(disposal.isFinished());
    EXPECT_FALSE(disposal.isFailed()) << describeException(disposal.error());
    EXPECT_EQ(central->radio->disconnectRequests(), 1u);
}

// A Bitchat link that is up and not being closed makes disposal fail instead of being closed by
// it: its owner has to release it first. The refusal is not final, and the backend keeps working,
// as the release after it shows.
TEST_F(BleBackendTest, DisposalWaitsForBitchatReservations) {
    twoDevices();
    peripheral->radio->serveService(backendTestBitchatService());
    run(central->backend->connectBitchat(peripheral->address(), [] { return true; }));
    const auto refused = central->backend->dispose();
    test::expectError<StateError>([&] { refused.value(); }, kOriginalForeignReservations);
    run(central->backend->disconnectBitchat(peripheral->address(), BleRole::central));
    const auto disposal = central->backend->dispose();
    // Repeated calls share one result, so disposal runs once. The earlier refusal was not kept as
    // that result, or this disposal could never succeed.
    EXPECT_TRUE(central->backend->dispose().sameAs(disposal));
    run(test::awaitResult(disposal));
    EXPECT_TRUE(central->backend->isDisposed());
    // Once disposed, the backend refuses new work with its own error, even for an address that was
    // released properly.
    test::expectTaskError<StateError>(central->backend->connect(peripheral->address()), kBleBackendDisposed);
    test::expectTaskError<StateError>(central->backend->startScan(), kBleBackendDisposed);
}

}  // namespace
}  // namespace ulvox

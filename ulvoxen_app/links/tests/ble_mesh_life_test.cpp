// The life of the Bluetooth mesh transport against a scripted backend on
// virtual time: scan windows per power schedule, availability, pause,
// disposal, and the Bitchat links that share the radio.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QSignalSpy>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "ulvoxen_app/links/tests/ble_mesh_test_support.h"
#include "ulvoxen_app/links/ble/ble_bitchat_link.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/links/ble/ble_signal_leases.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Stands in for the release and start callbacks of a Bitchat link where a test needs them to
// succeed at once.
QCoro::Task<void> bleLifeNothing() { co_return; }

// Drives one transport through a scripted backend: tests emit radio events, let virtual time pass,
// and read the backend's counters to see what the transport asked of the radio.
class BleMeshLifeTest : public AsyncTest {
protected:
    // Builds the transport without starting it, so that a test can still set backend capabilities
    // or failures before it calls start().
    void SetUp() override {
        BleMeshTransportOptions options;
        options.onError = [this](std::exception_ptr error) { errors.push_back(describeException(error)); };
        options.sendBytesPerSecond = 0;
        transport = std::make_unique<BleMeshTransport>(backend, timers, router, std::move(options));
    }
    // Disposing again is harmless for tests that have already disposed the transport, as a second
    // call joins the first disposal. The settle lets it finish before the object is destroyed.
    void TearDown() override {
        if (transport) {
            auto disposal = transport->dispose();
            settle();
            transport.reset();
        }
        AsyncTest::TearDown();
    }
    // The extra settle lets work that start() only set going, such as the first scan, reach the
    // backend before a test reads its counters.
    void start() {
        run(transport->start());
        settle();
    }
    // A ready own peripheral link whose central needs no challenge.
    void readyLink(const std::string& device, char idDigit, std::uint32_t nonce) {
        // The ready event only creates the link; the hello that follows makes it ready. Callers
        // set addressesOneCentral first, because otherwise the peripheral side would challenge the
        // central and this hello alone would not be enough. The id is the digit repeated 64 times,
        // and each call in a test uses its own digit and nonce.
        backend.emit(BleEvent::ready(device, BleRole::peripheral, BleProtocol::ulvox));
        settle();
        const auto frame = bleHelloFrame(ValueMap{{"version", 4}, {"id", std::string(64, idDigit)}, {"peripheral", true}});
        for (const auto& fragment : bleFragmentsOf(frame, nonce, 1, 1)) {
            backend.emit(BleEvent::data(device, BleRole::peripheral, BleProtocol::ulvox, fragment));
            settle();
        }
    }
    // A ready own central link toward a peripheral device.
    void readyCentralLink(const std::string& device, char idDigit) {
        // On the central side the peer's hello has to carry the nonce of the opening this
        // transport made. The link is therefore looked up after the ready event and before the
        // answer is built. A failed ASSERT in here only leaves the helper, and the calling test
        // goes on.
        backend.emit(BleEvent::ready(device, BleRole::central, BleProtocol::ulvox));
        settle();
        const auto link = transport->link("c:" + device);
        ASSERT_NE(link, nullptr);
        const auto frame = bleHelloFrame(ValueMap{{"version", 4}, {"id", std::string(64, idDigit)}, {"peripheral", true}});
        for (const auto& fragment : bleFragmentsOf(frame, link->openingNonce, 1, 1)) {
            backend.emit(BleEvent::data(device, BleRole::central, BleProtocol::ulvox, fragment));
        }
        settle();
        ASSERT_TRUE(transport->link("c:" + device)->ready);
    }
    // Scan starts and stops seen while time passes in one-second steps.
    std::vector<std::string> scanTimeline(std::chrono::seconds span) {
        // Seconds are counted from the call, starting at 1, not from the start of the test.
        // Counters are compared once per second, so several starts within one second give one
        // entry, and a stop and a start in the same second are listed in that order.
        std::vector<std::string> timeline;
        int starts = backend.scanStarts;
        int stops = backend.scanStops;
        for (std::chrono::seconds at{1}; at <= span; ++at) {
            advance(1s);
            settle();
            if (backend.scanStops != stops) timeline.push_back("stop " + std::to_string(at.count()));
            if (backend.scanStarts != starts) timeline.push_back("start " + std::to_string(at.count()));
            starts = backend.scanStarts;
            stops = backend.scanStops;
        }
        return timeline;
    }

    // The router's time callback reads this clock, so the clock comes first. The transport refers
    // to the backend and the router and is declared after them for the same reason.
    ProtocolClock clock = makeProtocolClock(timers);
    ScriptedBleBackend backend;
    RecordingMeshRouterPort router{std::string(64, '5'), [this] { return clock.now(); }};
    std::unique_ptr<BleMeshTransport> transport;
    std::vector<std::string> errors;
};

TEST_F(BleMeshLifeTest, ScanWindowsFollowThePowerSchedule) {
    backend.caps.addressesOneCentral = true;
    start();
    EXPECT_EQ(transport->status(), BleStatus::active);
    // This first start is second 0 of the first timeline: stop at 6, start at 8, stop at 14, start
    // at 16. The second timeline begins at that last start. Its window still ends at 6 and the
    // next one opens at 8, now five seconds long, so it stops at 13. The start after that would
    // come at 13 + 40 = 53, past the 50 seconds watched.
    EXPECT_EQ(backend.scanStarts, 1);
    EXPECT_EQ(backend.power, BleScanPower::balanced);
    // Without ready links: 6 seconds of scanning, 2 of pause.
    EXPECT_EQ(scanTimeline(16s), (std::vector<std::string>{"stop 6", "start 8", "stop 14", "start 16"}));
    // With a ready link: 5 seconds, then 40 of pause.
    readyLink("D", 'a', 10);
    // The window running goes on; the next start waits the old pause, and
    // from there the new schedule holds.
    EXPECT_EQ(scanTimeline(50s), (std::vector<std::string>{"stop 6", "start 8", "stop 13"}));
}

TEST_F(BleMeshLifeTest, SixReadyLinksStopScanningUnlessAFindingScanIsOpen) {
    backend.caps.addressesOneCentral = true;
    start();
    // Each link gets its own device name, id and nonce, up to id digit f and nonce 15 for the
    // sixth, so that all six count as different peers.
    for (std::uint32_t i = 0; i < 6; ++i) readyLink(test::numbered("D", i), "abcdef"[i], 10 + i);
    // Scanning is not ended by the sixth link itself but by a later pass of the transport, which
    // this second gives time for.
    advance(1s);
    settle();
    EXPECT_FALSE(backend.scanning);
    EXPECT_EQ(scanTimeline(60s), std::vector<std::string>{});
    // An open finding scan outranks the full link count. It scans at high performance and without
    // windows, so the timeline stays empty here because nothing stops, where above it was empty
    // because nothing started.
    const auto lease = transport->openFindingScan([] { return true; });
    settle();
    EXPECT_TRUE(backend.scanning);
    EXPECT_EQ(backend.power, BleScanPower::highPerformance);
    EXPECT_EQ(scanTimeline(60s), std::vector<std::string>{});
    lease->close();
    settle();
    advance(1s);
    settle();
    EXPECT_FALSE(backend.scanning);
    EXPECT_EQ(backend.power, BleScanPower::balanced);
}

TEST_F(BleMeshLifeTest, ScanStartsAreRationedWhereThePlatformLimitsThem) {
    struct Case {
        const char* name;
        bool limits;
        // Expected starts in seconds after the one made by start(). The unlimited case is left
        // empty and filled in below.
        std::vector<int> starts;
    };
    // In the limited case the starts at 0, 2, 4, 6 and 8 use up the five. The one due at 10 waits
    // until the start at 0 is 30 seconds old. As the others age out in turn, 32, 34, 36 and 38
    // follow, and then the next has to wait for 60.
    const std::vector<Case> cases{
        // Five starts in any 30 seconds: the sixth waits until the first
        // has left the window.
        {"limited", true, {2, 4, 6, 8, 30, 32, 34, 36, 38, 60}},
        {"unlimited", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A backend and transport of their own per case give fresh counters. The fixture's
        // transport is never started in this test, so passing time drives only this one.
        ScriptedBleBackend radio;
        radio.caps.limitsScanStarts = c.limits;
        BleMeshTransport rationed(radio, timers, router, {});
        // One second of scanning, one of pause: a start every two seconds.
        rationed.setPowerSchedule(PowerSchedule(BatteryBand::normal, RuntimePowerMode::balanced,
                                                BleScanPower::balanced, 1s, 1s, false, 30s));
        run(rationed.start());
        settle();
        // This start counts against the limit too, which is why only four more fit before the
        // wait.
        ASSERT_EQ(radio.scanStarts, 1);
        std::vector<int> starts;
        for (int at = 1; at <= 60; ++at) {
            const auto before = radio.scanStarts;
            advance(1s);
            settle();
            if (radio.scanStarts != before) starts.push_back(at);
        }
        auto expected = c.starts;
        if (!c.limits) {
            for (int at = 2; at <= 60; at += 2) expected.push_back(at);
        }
        EXPECT_EQ(starts, expected);
        // The transport and its backend are locals of this round, so the disposal has to finish
        // before they go out of scope.
        auto disposal = rationed.dispose();
        settle();
        EXPECT_TRUE(disposal.isFinished());
    }
}

TEST_F(BleMeshLifeTest, HighPerformanceScansWithoutEndAndSwitchesBack) {
    start();
    const auto starts = backend.scanStarts;
    transport->setHighPerformance(true);
    settle();
    // The power of a running scan changes by starting it again, so the switch costs exactly one
    // more start.
    EXPECT_EQ(backend.scanStarts, starts + 1);
    EXPECT_EQ(backend.scanPowers.back(), BleScanPower::highPerformance);
    EXPECT_EQ(scanTimeline(60s), std::vector<std::string>{});
    // The same value again changes nothing on the radio.
    transport->setHighPerformance(true);
    settle();
    EXPECT_EQ(scanTimeline(3s), std::vector<std::string>{});
    transport->setHighPerformance(false);
    settle();
    EXPECT_EQ(backend.scanPowers.back(), BleScanPower::balanced);
    // A schedule that scans the same way changes nothing either.
    const auto stops = backend.scanStops;
    transport->setPowerSchedule(PowerSchedule::resolve(true, false));
    settle();
    EXPECT_EQ(backend.scanStops, stops);
}

TEST_F(BleMeshLifeTest, RadioOffRemovesEveryLinkAndRadioOnRestarts) {
    backend.caps.addressesOneCentral = true;
    start();
    readyLink("D", 'a', 10);
    readyLink("E", 'b', 11);
    ASSERT_EQ(transport->linkCount(), 2u);
    // The backend's own answer is changed before the event is emitted, so that a transport that
    // reads availability again gets the same answer as the event gave.
    backend.available = BleAvailability::off;
    // Remembered to show that links lost with the radio are only forgotten: the transport asks for
    // no disconnect on a radio that is off.
    const auto disconnects = backend.disconnects.size();
    backend.emit(BleEvent::availabilityChanged(BleAvailability::off));
    settle();
    EXPECT_EQ(transport->allLinkCount(), 0u);
    EXPECT_EQ(transport->status(), BleStatus::off);
    EXPECT_EQ(backend.disconnects.size(), disconnects);
    // The router must be told as well, or it would go on using links that no longer exist.
    EXPECT_EQ(router.links.size(), 0u);
    backend.available = BleAvailability::ready;
    // A radio that was switched off has stopped advertising. Clearing the flag makes the transport
    // start the peripheral again, which the counter below checks.
    backend.advertising = false;
    const auto starts = backend.scanStarts;
    const auto peripheralStarts = backend.peripheralStarts;
    backend.emit(BleEvent::availabilityChanged(BleAvailability::ready));
    settle();
    EXPECT_EQ(transport->status(), BleStatus::active);
    EXPECT_EQ(backend.peripheralStarts, peripheralStarts + 1);
    EXPECT_EQ(backend.scanStarts, starts + 1);
}

// A failed read is reported once and then holds off the next attempt for a fixed time. The backend
// works again right after the failure, yet nothing happens at 29 seconds and the transport
// recovers only at 30, so it is the time that counts and not the recovery.
TEST_F(BleMeshLifeTest, AFailingAvailabilityReadHoldsPassesBackForThirtySeconds) {
    backend.availabilityFails = true;
    start();
    EXPECT_EQ(transport->status(), BleStatus::unavailable);
    EXPECT_EQ(errors, std::vector<std::string>{"Availability unreadable"});
    backend.availabilityFails = false;
    advance(29s);
    settle();
    EXPECT_EQ(transport->status(), BleStatus::unavailable);
    EXPECT_EQ(backend.scanStarts, 0);
    advance(1s);
    settle();
    EXPECT_EQ(transport->status(), BleStatus::active);
    EXPECT_EQ(backend.scanStarts, 1);
}

TEST_F(BleMeshLifeTest, StatusFollowsThePeripheralAndTheRadio) {
    struct Case {
        const char* name;
        bool supportsPeripheral;
        bool peripheralFails;
        // What the scripted radio reports when asked. Only with ready does the peripheral side
        // matter; in the other rows the radio's state alone decides the status.
        BleAvailability availability;
        BleStatus status;
    };
    const Case cases[] = {
        {"advertising", true, false, BleAvailability::ready, BleStatus::active},
        {"no peripheral role", false, false, BleAvailability::ready, BleStatus::centralOnly},
        {"peripheral refused", true, true, BleAvailability::ready, BleStatus::centralOnly},
        {"off", true, false, BleAvailability::off, BleStatus::off},
        {"denied", true, false, BleAvailability::denied, BleStatus::denied},
        {"unsupported", true, false, BleAvailability::unsupported, BleStatus::unavailable},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ScriptedBleBackend scripted;
        scripted.caps.supportsPeripheral = testCase.supportsPeripheral;
        scripted.peripheralFails = testCase.peripheralFails;
        scripted.available = testCase.availability;
        BleMeshTransport subject(scripted, timers, router, {});
        // Before start() the status is starting whatever the radio would say, as nothing has been
        // read from it yet.
        EXPECT_EQ(subject.status(), BleStatus::starting);
        // A missing or refused peripheral role does not make start() fail. The transport carries
        // on as a central and says so in its status.
        run(subject.start());
        EXPECT_EQ(subject.status(), testCase.status);
        auto disposal = subject.dispose();
        settle();
    }
}

TEST_F(BleMeshLifeTest, PauseThenStartAgain) {
    backend.caps.addressesOneCentral = true;
    start();
    readyLink("D", 'a', 10);
    run(transport->pause());
    EXPECT_EQ(transport->status(), BleStatus::unavailable);
    EXPECT_EQ(transport->linkCount(), 0u);
    EXPECT_FALSE(backend.scanning);
    EXPECT_FALSE(backend.advertising);
    // The transport's own view has to agree with the backend's, as callers ask the transport.
    EXPECT_FALSE(transport->isScanning());
    // A ready event while paused is answered by a disconnect.
    backend.disconnects.clear();
    backend.emit(BleEvent::ready("E", BleRole::central, BleProtocol::ulvox));
    settle();
    // Exactly one disconnect, for this device in the role it came up with. A paused transport
    // keeps no link, so a connection that completes late has to be let go again.
    EXPECT_EQ(backend.disconnects, (std::vector<std::pair<std::string, BleRole>>{{"E", BleRole::central}}));
    EXPECT_EQ(transport->link("c:E"), nullptr);
    // Refused with an error instead of a lease that would never see a scan.
    test::expectError<StateError>([&] { transport->openFindingScan([] { return true; }); }, kFindingScanUnavailable);
    // Unlike disposal, a pause can be undone on the same object, and the scan and the
    // advertisement both come back.
    run(transport->start());
    settle();
    EXPECT_EQ(transport->status(), BleStatus::active);
    EXPECT_TRUE(backend.scanning);
    EXPECT_TRUE(backend.advertising);
}

TEST_F(BleMeshLifeTest, DisposeTwiceIsOneDisposalAndNothingIsEmittedAfter) {
    backend.caps.addressesOneCentral = true;
    start();
    readyLink("D", 'a', 10);
    // The spy is attached after the link is up, so it counts only what disposal and the time after
    // it emit. Disposal removes that link without announcing it.
    QSignalSpy spy(transport.get(), &BleMeshTransport::changes);
    auto first = transport->dispose();
    // Called before the first disposal has settled. Both results finish, while the backend is
    // disposed only once.
    auto second = transport->dispose();
    settle();
    EXPECT_TRUE(first.isFinished());
    EXPECT_FALSE(first.isFailed());
    EXPECT_TRUE(second.isFinished());
    EXPECT_EQ(backend.disposals, 1);
    EXPECT_EQ(transport->allLinkCount(), 0u);
    EXPECT_EQ(spy.count(), 0);
    advance(10s);
    settle();
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(BleMeshLifeTest, DisposalEndsAConnectStillWaitingAndNothingResumesAfter) {
    start();
    // The scripted backend now leaves the connect unanswered until the test completes it, so the
    // disposal below meets a step that is still waiting.
    backend.connectHangs = true;
    backend.emit(BleEvent::discovered("D", BleProtocol::ulvox, -60, clock.now(), {}));
    settle();
    ASSERT_EQ(backend.connects, std::vector<std::string>{"D"});
    // Makes sure that there really is an unfinished step. Otherwise the zero after the disposal
    // would prove nothing.
    ASSERT_GT(transport->backgroundSteps(), 0u);
    QSignalSpy spy(transport.get(), &BleMeshTransport::changes);
    auto disposal = transport->dispose();
    settle();
    ASSERT_TRUE(disposal.isFinished());
    EXPECT_FALSE(disposal.isFailed());
    EXPECT_EQ(transport->backgroundSteps(), 0u);
    // The backend answering late and the connect limit passing reach nobody.
    const auto disconnects = backend.disconnects.size();
    for (const auto& hung : backend.hung) hung.complete();
    // Twice the connect limit, so that a timer left over from the abandoned connect would have
    // fired by now.
    advance(BleMeshTransport::kConnectTimeout * 2);
    settle();
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_EQ(backend.connects.size(), 1u);
    EXPECT_EQ(backend.disconnects.size(), disconnects);
    // Still the one start made by start(): no scan window opened again after the disposal.
    EXPECT_EQ(backend.scanStarts, 1);
}

TEST_F(BleMeshLifeTest, DisposalWithABitchatLinkWhoseCloseFails) {
    start();
    auto release = []() -> QCoro::Task<void> {
        throw StateError("Release refused");
        co_return;
    };
    const auto link = transport->reserveBitchatLink([] { return true; }, "B", release, bleLifeNothing, BleRole::central);
    ASSERT_NE(link, nullptr);
    settle();
    // The reservation connects during the settle above. Disposal then has a connected link to
    // release, and that release is what fails.
    ASSERT_TRUE(link->connected());
    auto disposal = transport->dispose();
    settle();
    ASSERT_TRUE(disposal.isFinished());
    EXPECT_TRUE(disposal.isFailed());
    // The failed disposal carries the release error itself, so a caller sees why it failed.
    test::expectError<StateError>([&] { disposal.value(); }, "Release refused");
    // The backend was disposed all the same: no more scanning nor advertising.
    EXPECT_EQ(backend.disposals, 1);
    EXPECT_FALSE(backend.scanning);
    EXPECT_FALSE(backend.advertising);
}

TEST_F(BleMeshLifeTest, BitchatReservationsShareTheLinkBudget) {
    backend.caps.addressesOneCentral = true;
    start();
    // Four ready own links leave two of the six places free for Bitchat links.
    for (std::uint32_t i = 0; i < 4; ++i) readyLink("D" + std::to_string(i), "abcd"[i], 10 + i);
    // The reservations here differ only in device and role; their holder is always current and
    // their callbacks succeed, so a null result comes from the transport's rules alone.
    const auto reserve = [this](const std::string& device, BleRole role) {
        return transport->reserveBitchatLink([] { return true; }, device, bleLifeNothing, bleLifeNothing, role);
    };
    const auto first = reserve("B1", BleRole::central);
    ASSERT_NE(first, nullptr);
    // No second Bitchat link of the same role, nor one beside an own link
    // of the other role (riding on an own link is the next test's).
    EXPECT_EQ(reserve("B1", BleRole::central), nullptr);
    EXPECT_EQ(reserve("D0", BleRole::central), nullptr);
    const auto second = reserve("B2", BleRole::central);
    ASSERT_NE(second, nullptr);
    // 4 ready own links and 2 Bitchat links: full.
    EXPECT_EQ(reserve("B3", BleRole::central), nullptr);
    settle();
    // A fifth own link made ready preempts the first Bitchat link.
    readyLink("D4", 'e', 20);
    ASSERT_NE(transport->link("p:D4"), nullptr);
    EXPECT_TRUE(transport->link("p:D4")->ready);
    // Own links take precedence. With the fifth one the count would be 5 + 2 = 7, so one Bitchat
    // link has to go: the older one, while the second stays, and the total is back at six.
    EXPECT_TRUE(first->isRetired());
    EXPECT_FALSE(second->isRetired());
    EXPECT_EQ(transport->bitchatLinkCount(), 1u);
    // An empty device name is a caller's mistake and throws, whereas a reservation that merely
    // finds no place gives null.
    test::expectError<ArgumentError>([&] { reserve("", BleRole::central); }, "Invalid argument: device");
}

// Two devices of this system that each took the other for a Bitchat
// advertiser both connect as central: the other's central on the own
// peripheral is taken beside the own central link, so that they hear each
// other (the runtime then keeps one). No second connection of its own goes
// to a device that already has a link in either role.
// A device of this system serving both services shares the own link's one
// connection: a Bitchat link rides on a ready own link of its own role, and
// on nothing else of the own mesh's.
TEST_F(BleMeshLifeTest, ABitchatLinkRidesOnlyOnAReadyOwnLinkOfItsRole) {
    backend.caps.addressesOneCentral = true;
    start();
    readyLink("P1", 'a', 10);
    readyCentralLink("C1", 'b');
    // Only the ready event and no hello, so this link exists but stays in its greeting.
    backend.emit(BleEvent::ready("G1", BleRole::peripheral, BleProtocol::ulvox));
    settle();
    ASSERT_NE(transport->link("p:G1"), nullptr);
    ASSERT_FALSE(transport->link("p:G1")->ready);
    const auto reserve = [this](const std::string& device, BleRole role) {
        return transport->reserveBitchatLink([] { return true; }, device, bleLifeNothing, bleLifeNothing, role);
    };
    struct Case {
        const char* device;
        BleRole role;
        bool reserved;
        const char* what;
    };
    const Case cases[] = {
        {"P1", BleRole::central, false, "central beside an own peripheral link"},
        {"C1", BleRole::peripheral, false, "peripheral beside an own central link"},
        {"G1", BleRole::peripheral, false, "beside an own link still greeting"},
        {"P1", BleRole::peripheral, true, "peripheral on the own peripheral link"},
        {"C1", BleRole::central, true, "central on the own central link"},
        {"C1", BleRole::central, false, "a second one on the same own link"},
    };
    // The rows build on each other, so their order matters. The refused ones come first and leave
    // nothing behind, and the last is refused only because the row before it has already taken the
    // own link of C1.
    for (const auto& item : cases) {
        EXPECT_EQ(reserve(item.device, item.role) != nullptr, item.reserved) << item.what;
    }
    settle();
    // Exactly the two rows marked as reserved; a refused attempt must not be counted.
    EXPECT_EQ(transport->bitchatLinkCount(), 2u);
    // The own links stay as they were.
    EXPECT_TRUE(transport->link("p:P1")->ready);
    EXPECT_TRUE(transport->link("c:C1")->ready);
}

// The rule depends on the order. Beside an existing central link a peripheral one is accepted, as
// it was opened by the other device. Beside an existing peripheral link a central one is refused,
// as that would be a second connection of this device's own making. Each role is still taken only
// once.
TEST_F(BleMeshLifeTest, ABitchatCentralLinkTakesThatDevicesCentralBesideItButNoSecondOwn) {
    start();
    const auto reserve = [this](const std::string& device, BleRole role) {
        return transport->reserveBitchatLink([] { return true; }, device, bleLifeNothing, bleLifeNothing, role);
    };
    ASSERT_NE(reserve("B", BleRole::central), nullptr);
    EXPECT_NE(reserve("B", BleRole::peripheral), nullptr);
    EXPECT_EQ(reserve("B", BleRole::peripheral), nullptr);
    EXPECT_EQ(reserve("B", BleRole::central), nullptr);
    ASSERT_NE(reserve("C", BleRole::peripheral), nullptr);
    EXPECT_EQ(reserve("C", BleRole::central), nullptr);
    // Both links of B and the one of C.
    EXPECT_EQ(transport->bitchatLinkCount(), 3u);
}

TEST_F(BleMeshLifeTest, PreemptionOrder) {
    struct Case {
        const char* name;
        // Own links to count against the budget. The expected numbers agree with six places of
        // which one is kept for a link about to be made: 5 + 3 + 1 = 9 gives up three, 3 + 3 + 1 =
        // 7 gives up one, and 2 + 3 + 1 = 6 gives up none.
        std::optional<std::size_t> attached;
        // When set without a count, only links to this device are chosen, and the budget plays no
        // part.
        std::optional<std::string> device;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"attached 5: own-messenger devices first", 5, std::nullopt, {"B", "A", "C"}},
        {"attached 3", 3, std::nullopt, {"B"}},
        {"attached 2", 2, std::nullopt, {}},
        {"only the device", std::nullopt, "C", {"C"}},
    };
    start();
    std::vector<std::shared_ptr<BleBitchatLink>> links;
    for (const char* device : {"A", "B", "C"}) {
        links.push_back(
            transport->reserveBitchatLink([] { return true; }, device, bleLifeNothing, bleLifeNothing, BleRole::central));
        ASSERT_NE(links.back(), nullptr);
    }
    settle();
    // A is marked as no own peer, B as one, and C stays unobserved. B is therefore given up first
    // even though A was reserved earlier, and A and C follow in the order of their reservation.
    links[0]->observeBitchatAnnouncement(false);
    links[1]->observeBitchatAnnouncement(true);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::vector<std::string> chosen;
        // The call only names the links to give up and retires none, so every case sees the same
        // three.
        for (const auto& link : transport->bitchatPreemptionsFor(testCase.attached, testCase.device, std::nullopt)) {
            chosen.push_back(link->device());
        }
        EXPECT_EQ(chosen, testCase.expected);
    }
}

TEST_F(BleMeshLifeTest, AnnouncementFlagsCountOnlyWhileAllWereTrue) {
    start();
    const auto link = transport->reserveBitchatLink([] { return true; }, "B", bleLifeNothing, bleLifeNothing,
                                                    BleRole::central);
    settle();
    // One false settles the answer for good: the true that follows it does not turn the link back
    // into an own peer.
    for (const bool flag : {true, true, false, true}) link->observeBitchatAnnouncement(flag);
    EXPECT_EQ(link->ownPeer(), std::optional<bool>(false));
}

TEST_F(BleMeshLifeTest, BitchatWritesWaitWhileOwnLinksHaveWritesPending) {
    start();
    // Set before the ready event, because the hello goes out as soon as the link appears and it is
    // that write which has to hang.
    backend.sendHangs = true;
    // A central link's hello hangs in its queue: own writes are pending.
    backend.emit(BleEvent::ready("P", BleRole::central, BleProtocol::ulvox));
    settle();
    ASSERT_TRUE(transport->hasPendingUlvoxWrites());
    const auto link = transport->reserveBitchatLink([] { return true; }, "B", bleLifeNothing, bleLifeNothing,
                                                    BleRole::central);
    settle();
    // Own writes in progress hold back only the writes of a Bitchat link, not its connection.
    ASSERT_TRUE(link->connected());
    bool written = false;
    auto write = SharedResult<void>::fromTask(link->write(
        10, [&written]() -> QCoro::Task<void> {
            written = true;
            co_return;
        }));
    // Gives the write every chance to run. It stays queued because the own hello is still
    // unanswered.
    settle();
    EXPECT_FALSE(written);
    // The hung own write times out: the own queue is idle again.
    advance(10s);
    settle();
    EXPECT_FALSE(transport->hasPendingUlvoxWrites());
    EXPECT_TRUE(written);
    // The held write was delayed and not dropped: it runs by itself once the own queue is idle,
    // without a second call.
    EXPECT_TRUE(write.isFinished());
    // The backend answers the hung write at last, so the step that lost to the limit runs to its end
    // instead of waiting in a suspended frame that nothing owns.
    for (const auto& hung : backend.hung) hung.complete();
    settle();
    EXPECT_FALSE(transport->hasPendingUlvoxWrites());
}

TEST_F(BleMeshLifeTest, FindingRoleLeases) {
    start();
    std::vector<std::shared_ptr<BleFindingRoleLease>> leases;
    // A thousand open leases are the limit. The vector keeps hold of them so that the next request
    // meets a full table.
    for (int i = 0; i < 1000; ++i) {
        leases.push_back(transport->openFindingRole(true, [] { return std::optional<std::string>("p"); },
                                                    [] { return true; }));
    }
    test::expectError<StateError>(
        [&] { transport->openFindingRole(true, [] { return std::nullopt; }, [] { return true; }); }, kFindingRolesFull);
    // Closing any one lease frees its place at once, without waiting for a pass.
    leases.front()->close();
    EXPECT_NE(transport->openFindingRole(true, [] { return std::nullopt; }, [] { return true; }), nullptr);
    // A holder that is no longer current closes its lease at the next pass.
    bool holder = true;
    const auto stale = transport->openFindingScan([&holder] { return holder; });
    holder = false;
    // The transport asks the holder only when a pass runs, so the lease outlives the change until
    // time moves on.
    advance(1s);
    settle();
    EXPECT_TRUE(stale->isClosed());
    EXPECT_FALSE(transport->findingScanActive());
    // A holder that is already out of date is turned away at the door, with an error of its own
    // and not the one for a full table.
    test::expectError<StateError>(
        [&] { transport->openFindingRole(true, [] { return std::nullopt; }, [] { return false; }); },
        kFindingRoleUnavailable);
}

TEST_F(BleMeshLifeTest, RenewTakesOnlyANewerIngressOfTheSamePeerAndLink) {
    struct Case {
        const char* name;
        // Alters a copy of the ingress the lease was captured with, so each row differs from it in
        // one respect at most.
        std::function<void(MeshDirectIngress&)> change;
        // Before renewing: the holder lets go, or the lease is closed.
        bool holderGone;
        bool closed;
        bool taken;
    };
    const std::vector<Case> cases{
        {"same peer and link", [](MeshDirectIngress&) {}, false, false, true},
        {"another peer", [](MeshDirectIngress& in) { in.peer = std::string(64, 'b'); }, false, false, false},
        {"another link", [](MeshDirectIngress& in) { in.linkId = "ble:c:Q"; }, false, false, false},
        {"another medium", [](MeshDirectIngress& in) { in.medium = MeshLinkMedium::localNetwork; }, false, false,
         false},
        {"holder no longer current", [](MeshDirectIngress&) {}, true, false, false},
        {"closed lease", [](MeshDirectIngress&) {}, false, true, false},
    };
    // Both links are real and ready. The row that names Q is therefore refused for being another
    // link, not for being an unknown one.
    start();
    readyCentralLink("P", 'a');
    readyCentralLink("Q", 'b');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeshDirectIngress ingress;
        ingress.peer = std::string(64, 'a');
        ingress.linkId = "ble:c:P";
        ingress.medium = MeshLinkMedium::bluetooth;
        ingress.current = [] { return true; };
        bool holder = true;
        // A fresh lease for every row, closed at the end of the loop, so that a refusal in one row
        // cannot affect the next.
        const auto lease = transport->captureFindingSignal(ingress, [&holder] { return holder; });
        ASSERT_NE(lease, nullptr);
        if (c.holderGone) holder = false;
        if (c.closed) lease->close();
        // The newer ingress is told apart by its currency.
        int newerAsked = 0;
        auto newer = ingress;
        // Counts how often it is asked. Apart from this callback the accepted ingress looks just
        // like the old one, so the count is what shows which of the two the lease holds.
        newer.current = [&newerAsked] {
            ++newerAsked;
            return true;
        };
        c.change(newer);
        EXPECT_EQ(lease->renew(newer), c.taken);
        // Peer, link and medium stay those of the capture in every row: a refused ingress must not
        // leave part of itself behind.
        EXPECT_EQ(lease->ingress().linkId, ingress.linkId);
        EXPECT_EQ(lease->ingress().peer, ingress.peer);
        EXPECT_EQ(lease->ingress().medium, MeshLinkMedium::bluetooth);
        EXPECT_TRUE(lease->ingress().current());
        // The single call in the line above reaches the newer callback only if the ingress was
        // taken. The count of exactly one also shows that renew itself does not ask it.
        EXPECT_EQ(newerAsked, c.taken ? 1 : 0);
        // A refused ingress leaves a current lease current.
        EXPECT_EQ(lease->current(), !c.holderGone && !c.closed);
        lease->close();
    }
}

TEST_F(BleMeshLifeTest, FindingSignalLeases) {
    start();
    readyCentralLink("P", 'a');
    MeshDirectIngress ingress;
    ingress.peer = std::string(64, 'a');
    ingress.linkId = "ble:c:P";
    ingress.medium = MeshLinkMedium::bluetooth;
    const auto first = transport->captureFindingSignal(ingress, [] { return true; });
    ASSERT_NE(first, nullptr);
    // The signal is read from advertisements, even of a device that is already linked; at -50 the
    // band is hot.
    backend.emit(BleEvent::discovered("P", BleProtocol::ulvox, -50, clock.now(), {}));
    settle();
    ASSERT_TRUE(first->reading());
    EXPECT_EQ(first->reading()->band, FindingSignalBand::hot);
    // A second capture is not refused but takes over, and the first lease at once stops being
    // current and loses its reading. People signals below work the other way round: the second
    // borrower gets null.
    const auto second = transport->captureFindingSignal(ingress, [] { return true; });
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(first->current());
    EXPECT_FALSE(first->reading());
    // An ingress over a peripheral link gives none.
    auto peripheral = ingress;
    // The link id is the medium followed by the transport's link key, where p marks the peripheral
    // role and c the central one.
    peripheral.linkId = "ble:p:P";
    EXPECT_EQ(transport->captureFindingSignal(peripheral, [] { return true; }), nullptr);
    // People signals: one borrower at a time.
    const auto people = transport->capturePeopleSignals([] { return true; });
    ASSERT_NE(people, nullptr);
    EXPECT_EQ(transport->capturePeopleSignals([] { return true; }), nullptr);
    // A much weaker signal from the same device, so the one reading under its peer id is now cold.
    backend.emit(BleEvent::discovered("P", BleProtocol::ulvox, -80, clock.now(), {}));
    settle();
    auto readings = people->readings();
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings.begin()->second.reading.band, FindingSignalBand::cold);
    EXPECT_TRUE(readings.begin()->second.current());
    // With no further advertisement the reading grows too old, and the copy taken earlier notices
    // this as well, since current() is asked anew each time.
    advance(20s);
    settle();
    EXPECT_FALSE(readings.begin()->second.current());
    people->close();
    EXPECT_NE(transport->capturePeopleSignals([] { return true; }), nullptr);
}

// Two phones share one connection: the one that did not connect as central
// hears the other's advertisement all the same, and reads its signal as the
// central does. A device heard without a link to it has no reading.
TEST_F(BleMeshLifeTest, PeopleSignalsHearEveryLinkedDeviceWhicheverSideConnected) {
    backend.caps.addressesOneCentral = true;
    start();
    // One link in each role, so that both directions of connecting are covered by the same people
    // lease.
    readyCentralLink("C", 'a');
    readyLink("P", 'b', 10);
    ASSERT_TRUE(transport->link("p:P")->ready);
    const auto people = transport->capturePeopleSignals([] { return true; });
    ASSERT_NE(people, nullptr);
    struct Case {
        const char* device;
        int rssi;
        // The peer whose reading should appear; empty for a device without a link, whose band is
        // then not looked at.
        std::optional<std::string> peer;
        FindingSignalBand band;
    };
    const Case cases[] = {
        {"C", -50, std::string(64, 'a'), FindingSignalBand::hot},
        {"P", -60, std::string(64, 'b'), FindingSignalBand::warm},
        {"X", -50, std::nullopt, FindingSignalBand::hot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        int changes = 0;
        // Connected only around this one advertisement, so the count belongs to it alone. The
        // callback writes to a local of this round and has to be disconnected before the round
        // ends.
        const auto connection = QObject::connect(transport.get(), &BleMeshTransport::changes, [&changes] { ++changes; });
        backend.emit(BleEvent::discovered(c.device, BleProtocol::ulvox, c.rssi, clock.now(), {}));
        settle();
        QObject::disconnect(connection);
        const auto readings = people->readings();
        if (!c.peer) {
            // The two readings come from the rows before it, so the row of the unlinked device has
            // to stay last.
            EXPECT_EQ(readings.size(), 2u) << "nobody new";
            continue;
        }
        EXPECT_GE(changes, 1) << "a new reading is a change";
        const auto found = readings.find(*c.peer);
        ASSERT_NE(found, readings.end());
        EXPECT_EQ(found->second.reading.band, c.band);
        EXPECT_TRUE(found->second.current());
    }
    // The reading of the peripheral link runs out as the central's does.
    advance(20s);
    settle();
    EXPECT_TRUE(people->readings().empty());
}

}  // namespace
}  // namespace ulvox::test

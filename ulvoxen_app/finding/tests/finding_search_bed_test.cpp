// Two devices searching each other on virtual time: the finding bed's
// permissions and queries, and on each device the search parts wired as the
// runtime wires them, with a native finding host over the in-memory native
// double (UWB usable) and a Bluetooth signal steered per pair through the
// real signal filter. A queries B and searches with the ticket; B's native
// side sees the search and its renewals; B's signal reads cold, warm and hot
// on A; the UWB exchange gives A a distance; B's native side revoking the
// search ends it on both devices.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvoxen_app/finding/search/finding_search_platform.h"
#include "ulvoxen_app/finding/testing/finding_bed.h"
#include "ulvoxen_app/finding/testing/finding_native_double.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"

namespace ulvox::finding::search_bed {
namespace {

using namespace std::chrono_literals;
using ulvox::test::awaitResult;
using ulvox::test::runTask;

// Answers as an owner whose lock is held for good: release does nothing, so holdsLock stays true
// even after the host has let go of it.
class HeldOwnership final : public StorageOwnership {
public:
    void release() override {}
    bool holdsLock() const override { return true; }
};

// The Bluetooth signal of one peer as the filter smooths it.
class SteeredSignal final : public FindingSeekerSignal {
public:
    explicit SteeredSignal(ProtocolClockFunction clock) : filter(std::move(clock)) {}
    // Accepts every ingress, so a renewal never ends the signal here. What the session reads
    // changes only through samples fed to the filter and through the passing of virtual time.
    bool renew(const MeshDirectIngress&) override { return true; }
    std::optional<FindingSignalReading> reading() override { return filter.reading(); }
    void close() override { closed = true; }
    // Public so that signalAtA can feed samples straight in, while the session sees only the
    // smoothed result through reading.
    FindingSignalFilter filter;
    bool closed = false;
};

// An empty handle that serves for both the scan and the role, since the signal reaches the filter
// without any radio.
class Radio final : public FindingSeekerRadio {
public:
    void close() override {}
};

// The seeking side's surroundings for FindingSearchClient. The profile is current at all times and
// the access revision is the same for every peer, so neither can end a session in these tests.
class BedSeekerPorts final : public FindingSeekerPorts {
public:
    explicit BedSeekerPorts(ProtocolClockFunction clock) : m_clock(std::move(clock)) {}
    bool profileCurrent() override { return true; }
    FindingAccessRevision accessRevision(const std::string&) override { return {}; }
    // The session and the map share the signal, which lets a test steer it after the search has
    // begun. A second capture for the same peer replaces the map entry, so later samples reach
    // only the newest signal.
    std::shared_ptr<FindingSeekerSignal> captureSignal(const FindingContactPort& port, std::function<bool()>) override {
        auto signal = std::make_shared<SteeredSignal>(m_clock);
        signals[port.peerId] = signal;
        return signal;
    }
    std::shared_ptr<FindingSeekerRadio> openScan(std::function<bool()>) override { return std::make_shared<Radio>(); }
    std::shared_ptr<FindingSeekerRadio> openRole(const FindingContactPort&, std::function<bool()>) override {
        return std::make_shared<Radio>();
    }
    // There is one watcher slot, and a new registration replaces the old one. The returned
    // function clears the slot through this object, so the ports must outlive whoever holds it;
    // Device declares them ahead of the client for that.
    std::function<void()> watchSignals(std::function<void()> changed) override {
        watcher = std::move(changed);
        return [this] { watcher = nullptr; };
    }
    std::map<std::string, std::shared_ptr<SteeredSignal>> signals;
    std::function<void()> watcher;

private:
    ProtocolClockFunction m_clock;
};

// One complete device that can seek and be sought at once. Member order matters: the initializers
// and the constructor body use members declared further up, and destruction runs the other way.
struct Device {
    Device(const std::string& account, ProtocolClockFunction protocolClock, TimerFactory& timers)
        : clock(protocolClock),
          bed(account, protocolClock),
          seekerPorts(protocolClock),
          client(seekerPorts, timers, protocolClock, account, bed.reporter()) {
        FindingNativeHost::Options options;
        options.platformSupported = true;
        host = FindingNativeHost::create(channels, account, [this](std::exception_ptr error) {
            bed.reporter().report(error);
        }, std::make_shared<HeldOwnership>(), options);
        // Finishes at once without doing anything. The withdrawal that the revocation test follows
        // runs through hooks.withdrawn below.
        host->bindNativeWithdrawals([](FindingNativeRevocation) -> QCoro::Task<void> { co_return; });
        HostSearchReceiverPorts::Hooks hooks;
        hooks.runtimeCurrent = [] { return true; };
        hooks.accessRevision = [this](const std::string& peer) { return bed.directory().accessRevision(peer); };
        hooks.presentation = [](const FindingSearchWork&) {
            return FindingPresentation{"Someone is looking for you", "Alice is searching", "Stop", "Revoke", false};
        };
        // What the runtime does here: withdraw the permission and tell the contact.
        hooks.withdrawn = [this](const LocalFindingPermission& permission) {
            withdrawals.push_back(background.run(
                [this, permission]() -> QCoro::Task<void> {
                    co_await bed.permissions().withdraw(permission);
                    co_await bed.announce();
                },
                "bed withdrawal"));
        };
        receiverPorts = std::make_unique<HostSearchReceiverPorts>(host, hooks);
        receiver = std::make_unique<FindingSearchReceiver>(*receiverPorts, bed.permissions(), protocolClock,
                                                           bed.reporter());
        // The responder gets a plain pointer to the receiver, so the receiver has to exist first
        // and live longer.
        responder = std::make_unique<FindingPermissionResponder>(nullptr, receiver.get(), protocolClock,
                                                                 bed.reporter(), bed.permissions());
        // The searches are asked for at each call, so the UWB side sees those running at that
        // moment and not a list from construction time.
        uwbPorts = std::make_unique<HostUwbPorts>(
            host, [] { return true; }, [this] { return receiver->activeSearches(); },
            [](const FindingSearchWork&) { return std::optional<std::string>("Alice is near"); });
        coordinator = std::make_unique<FindingUwbCoordinator>(*uwbPorts, client, protocolClock, account,
                                                              bed.reporter());
        // The hooks are set last because both lambdas dereference the coordinator, which exists
        // only from the statement above. Each device gets both, one for the searches it starts and
        // one for those it is the target of.
        client.setSessionHook([this](const auto& session) { coordinator->admitSource(session); });
        receiver->setTargetHook([this](const auto& work, const auto& port) { coordinator->admitTarget(work, port); });
    }

    // The runtime's routing of incoming controls.
    QCoro::Task<void> receive(FindingContactPort port, FindingControl control) {
        switch (control.method()) {
            case FindingMethod::query:
                co_await responder->receive(std::move(port), std::move(control));
                break;
            case FindingMethod::search:
            case FindingMethod::stop:
            case FindingMethod::probe:
                co_await receiver->receive(std::move(port), std::move(control));
                break;
            case FindingMethod::searchAck:
            case FindingMethod::probeReply:
                client.receive(port, control);
                break;
            case FindingMethod::uwbOffer:
            case FindingMethod::uwbAnswer:
            case FindingMethod::uwbStop:
                co_await coordinator->receive(std::move(port), std::move(control));
                break;
            default:
                co_await bed.receive(std::move(port), std::move(control));
        }
    }

    // Builds this device's port to its counterpart. The peer name labels the port but does not
    // choose the destination, which is always the other device. For example, a.portTo("bob") sends
    // into b.receive with b.portTo("alice"), so B's reply travels back to A the same way.
    FindingContactPort portTo(const std::string& peer) {
        FindingContactPort port;
        port.peerId = peer;
        port.fingerprint = bed.directory().standingFingerprint(peer).value_or(std::string());
        port.allowed = [] { return true; };
        MeshDirectIngress ingress;
        ingress.peer = peer;
        ingress.linkId = "ble:" + peer;
        ingress.medium = MeshLinkMedium::bluetooth;
        ingress.current = [] { return true; };
        port.ingress = ingress;
        // Both values are copied when the port is made, so SetUp must have set them before the
        // first port is built.
        Device* there = other;
        const std::string nameThere = otherName;
        port.send = [there, nameThere](FindingControl control, FindingContactPort::Check current) -> QCoro::Task<void> {
            // Yielding first delivers the control on a later turn of the event loop and not inside
            // the sender's own call. The check comes after the yield, so a control that went stale
            // while waiting is dropped silently. A send without a check is delivered regardless.
            co_await yieldToEventLoop();
            if (current && !current()) co_return;
            co_await there->receive(there->portTo(nameThere), std::move(control));
        };
        return port;
    }

    // Background withdrawals use the bed, so they close first and the bed last. The coordinator
    // closes before the client and receiver it works with, and the host after the parts built over
    // it.
    QCoro::Task<void> close() {
        co_await background.close();
        co_await coordinator->close();
        co_await client.dispose();
        co_await receiver->close();
        co_await responder->close();
        co_await host->close();
        co_await bed.close();
    }

    ProtocolClockFunction clock;
    PlatformChannels channels;
    // Works on the same channels as the host, and is ready before the constructor body creates
    // that host.
    testing::FindingNativeDouble native{channels};
    std::shared_ptr<FindingNativeHost> host;
    bed::FindingBedDevice bed;
    BedSeekerPorts seekerPorts;
    FindingSearchClient client;
    std::unique_ptr<HostSearchReceiverPorts> receiverPorts;
    std::unique_ptr<FindingSearchReceiver> receiver;
    std::unique_ptr<FindingPermissionResponder> responder;
    std::unique_ptr<HostUwbPorts> uwbPorts;
    std::unique_ptr<FindingUwbCoordinator> coordinator;
    // Not owned. The two devices point at each other, which is possible only once both are
    // constructed.
    Device* other = nullptr;
    // The name the other device uses for this one, not this device's name for the other: A holds
    // "alice" and B holds "bob".
    std::string otherName;
    std::vector<SharedResult<void>> withdrawals;
    // Declared last so that it is destroyed first, ahead of the bed its tasks refer to.
    TaskOwner background;
};

class FindingSearchBedTest : public ulvox::test::AsyncTest {
protected:
    void SetUp() override {
        a.other = &b;
        a.otherName = "alice";
        b.other = &a;
        b.otherName = "bob";
        // Standing fingerprints are keyed by the local name of the peer. They go in before any
        // port is made because portTo copies them at that moment.
        a.bed.directory().standing["bob"] = std::string(64, 'c');
        b.bed.directory().standing["alice"] = std::string(64, 'd');
        a.bed.link("bob", b.bed, "alice");
        b.bed.link("alice", a.bed, "bob");
        runTask(a.bed.open());
        runTask(b.bed.open());
        for (Device* device : {&a, &b}) {
            // A fatal failure here keeps the test body from running, but TearDown still closes
            // both devices.
            ASSERT_TRUE(runTask(awaitResult(device->host->initialize())));
            ASSERT_TRUE(runTask(awaitResult(device->host->configureUwb(true))));
        }
    }
    void TearDown() override {
        runTask(a.close());
        runTask(b.close());
        AsyncTest::TearDown();
    }

    // B lets A find it, A asks and starts searching with the ticket.
    std::shared_ptr<FindingSeekerSession> searchFromA() {
        runTask(b.bed.permissions().setAllowed("alice", true, [] { return true; }));
        runTask(b.bed.announce());
        settle();
        auto query = a.bed.queries().start(a.portTo("bob"), [] { return true; });
        settle();
        const auto answer = query->answer();
        EXPECT_TRUE(answer);
        if (!answer) return nullptr;
        EXPECT_TRUE(answer->challenge());
        // The runtime's check: the contact's announced permission is still
        // the grant the answer came with.
        const auto grant = *answer->grant();
        const auto revision = answer->revision();
        // Looks the permission up afresh on every call. It turns false once A holds none for B, or
        // one that no longer grants, or one with another id or revision. The compared values are
        // captured by copy because the session keeps the check after this function returns.
        auto stillGranted = [this, grant, revision] {
            const auto held = a.bed.remote().forPeer("bob");
            return held && held->grants() && held->control().id() == grant && held->revision() == revision;
        };
        auto session = a.client.start(a.portTo("bob"), stillGranted, grant, revision, *answer->challenge());
        settle();
        return session;
    }
    // Samples of B's signal at A, one every 100 ms for `count`.
    void signalAtA(int rssi, int count = 60) {
        for (int i = 0; i < count; ++i) {
            advance(100ms);
            a.seekerPorts.signals.at("bob")->filter.observe(rssi, clock.now());
            if (a.seekerPorts.watcher) a.seekerPorts.watcher();
        }
    }

    // Declared before the devices, whose clock functions read it. Both devices share this clock
    // and the same timers, so one advance moves them together.
    ProtocolClock clock = makeProtocolClock(timers, [] { return ProtocolTime(std::chrono::hours(500000)); });
    Device a{std::string(64, 'a'), [this] { return clock.now(); }, timers};
    Device b{std::string(64, 'b'), [this] { return clock.now(); }, timers};
};

TEST_F(FindingSearchBedTest, ASearchWithItsTicketRunsOnBothDevicesAndReadsBands) {
    const auto session = searchFromA();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->acknowledged(), 0);
    EXPECT_EQ(b.native.count("prepareSearch"), 1u);
    EXPECT_EQ(b.receiver->activeSearches().size(), 1u);
    // Taken as a baseline so that renewals sent while the search was settling do not matter. The
    // test then expects exactly one more for each ten seconds.
    const auto renewals = b.native.count("renewSearch");
    advance(10s);
    EXPECT_EQ(b.native.count("renewSearch"), renewals + 1);
    EXPECT_EQ(session->acknowledged(), 1);
    advance(10s);
    EXPECT_EQ(b.native.count("renewSearch"), renewals + 2);
    EXPECT_TRUE(session->current());

    // Each step runs long enough to cross into its band while the smoothed
    // level is still moving.
    struct Step {
        int rssi;
        int samples;
        FindingSignalBand band;
        FindingSignalTrend trend;
    };
    // The filter carries its level from step to step, so the order is part of the test: -80 reads
    // steady at the start but weakening after -50. The 43 samples take 4.3 seconds, which ends
    // before a further ten-second renewal step.
    const std::vector<Step> steps{
        {-80, 10, FindingSignalBand::cold, FindingSignalTrend::steady},
        {-60, 10, FindingSignalBand::warm, FindingSignalTrend::strengthening},
        {-50, 13, FindingSignalBand::hot, FindingSignalTrend::strengthening},
        {-80, 10, FindingSignalBand::cold, FindingSignalTrend::weakening},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.rssi);
        signalAtA(step.rssi, step.samples);
        const auto reading = session->reading();
        ASSERT_TRUE(reading);
        EXPECT_EQ(reading->band, step.band);
        EXPECT_EQ(reading->trend, step.trend);
    }
    EXPECT_TRUE(session->current());
}

TEST_F(FindingSearchBedTest, TheUwbExchangeGivesTheSeekerDistances) {
    const auto session = searchFromA();
    ASSERT_TRUE(session);
    settle();
    EXPECT_EQ(a.native.count("prepareUwb"), 1u);
    EXPECT_EQ(b.native.count("prepareUwb"), 1u);
    EXPECT_GE(b.native.count("startUwb"), 1u);
    EXPECT_GE(a.native.count("startUwb"), 1u);
    // Both sides must be ranging before a distance is injected, since the call below is built from
    // the seeker's live UWB session.
    ASSERT_TRUE(a.coordinator->ranging());
    ASSERT_TRUE(b.coordinator->ranging());
    const auto uwb = a.host->uwb();
    ASSERT_TRUE(uwb);
    // The binding and the current sequence tie the call to this very session, as a reading from
    // the native side would be.
    ValueMap call = uwb->binding();
    call.set("version", 1);
    call.set("sequence", Value(uwb->sequence()));
    // A sample taken now on the native clock.
    call.set("sampleNanos", Value(a.native.clockMs * 1000000));
    call.set("distanceMeters", 3.5);
    runTask(a.native.callApplication("uwbReading", call));
    settle();
    const auto reading = a.coordinator->reading(session);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->distanceMeters, 3.5);
    // Errors that the parts report without throwing would otherwise go unnoticed, so each one
    // fails the test under its device's letter.
    for (const auto& message : a.bed.reporter().messages) ADD_FAILURE() << "A: " << message;
    for (const auto& message : b.bed.reporter().messages) ADD_FAILURE() << "B: " << message;
}

TEST_F(FindingSearchBedTest, ANativeRevocationOnTheTargetEndsTheSearch) {
    const auto session = searchFromA();
    ASSERT_TRUE(session);
    ASSERT_EQ(b.receiver->activeSearches().size(), 1u);
    // The token from the recorded native call finds the matching search in B's host, whose binding
    // then addresses the revocation to it.
    const auto prepared = b.native.last("prepareSearch");
    ASSERT_TRUE(prepared);
    const auto* token = prepared->arguments.get("token").text();
    ASSERT_TRUE(token);
    const auto search = b.host->search(*token);
    ASSERT_TRUE(search);
    ValueMap call = search->binding();
    call.set("version", 1);
    runTask(b.native.callApplication("searchRevoke", call));
    settle();
    EXPECT_TRUE(b.receiver->activeSearches().empty());
    ASSERT_EQ(b.withdrawals.size(), 1u);
    // The search ends first, while withdrawal and announcement run as a background task. Awaiting
    // that task and settling once more gives A time to take in the announcement.
    runTask(awaitResult(b.withdrawals[0]));
    settle();
    // B withdrew the permission and told A: A's session is revoked.
    const auto permission = b.bed.permissions().permissionOf("alice");
    // A withdrawn permission stays on record and merely stops granting, so it must still be found
    // here.
    ASSERT_TRUE(permission);
    EXPECT_FALSE(permission->grants());
    EXPECT_FALSE(session->current());
    EXPECT_EQ(session->reason(), FindingSeekerEnd::revoked);
}

}  // namespace
}  // namespace ulvox::finding::search_bed

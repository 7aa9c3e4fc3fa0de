// The finding runtime's two-device fixture on virtual time: two devices, each
// with its own in-memory history, a native finding host over the in-memory
// native double and transport ports the test steers (contacts' fingerprints,
// the beacon mode, the user interface, the finding presence), joined by
// contact ports that hand a control to the other device's runtime on a later
// turn.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/finding/ring/finding_ring_outbox.h"
#include "ulvoxen_app/finding/ring/finding_ring_receiver.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/finding/search/finding_search_receiver.h"
#include "ulvoxen_app/finding/testing/finding_native_double.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox::finding::runtime_test {

using namespace std::chrono_literals;
using ulvox::test::awaitResult;
using ulvox::test::runTask;

// The lock is a plain flag that holdsLock() reads at the moment of the call. A test that clears
// held takes the ownership away with no notice to the runtime, and can give it back the same way.
class Ownership final : public StorageOwnership {
public:
    void release() override { held = false; }
    bool holdsLock() const override { return held; }
    bool held = true;
};

// Passes readings through a real signal filter. Tests feed that filter directly, and renew()
// accepts whatever ingress it is given.
class Signal final : public FindingSeekerSignal {
public:
    explicit Signal(ProtocolClockFunction clock) : filter(std::move(clock)) {}
    bool renew(const MeshDirectIngress&) override { return true; }
    std::optional<FindingSignalReading> reading() override { return filter.reading(); }
    void close() override {}
    FindingSignalFilter filter;
};

// Serves for the scan, the role and the target role alike; it holds nothing, so closing has
// nothing to release.
class Radio final : public FindingSeekerRadio {
public:
    void close() override {}
};

class Directory final : public FindingContactDirectory {
public:
    // An unknown peer gives no value, which callers can tell apart from an empty fingerprint.
    std::optional<std::string> standingFingerprint(const std::string& peer) override {
        const auto found = standing.find(peer);
        if (found == standing.end()) return std::nullopt;
        return found->second;
    }
    FindingAccessRevision accessRevision(const std::string& peer) override {
        FindingAccessRevision revision;
        revision.localDeviceId = "device";
        revision.meshIdentityId = peer;
        const auto found = access.find(peer);
        // A peer without an entry counts as verification 0, so a test changes the access revision
        // by writing a number into access.
        revision.verification = found == access.end() ? 0 : found->second;
        return revision;
    }
    std::map<std::string, std::string> standing;
    std::map<std::string, std::uint64_t> access;
};

// Ports refers to its Device while Device holds its Ports by value, so the methods that reach into
// Device are defined after both types.
struct Device;

// Plays both the runtime's ports and the seeker's ports, which is why seekerPorts() returns the
// object itself. The flags below are read on each call, so a change by a test counts from the next
// question on.
class Ports final : public FindingRuntimePorts, public FindingSeekerPorts {
public:
    Ports(Device& device, ProtocolClockFunction clock, TimerFactory& timers)
        : m_device(device), m_clock(std::move(clock)), m_timers(timers) {}

    bool transportOpen() override { return open; }
    std::optional<std::string> meshIdentityId() override { return identity; }
    FindingContactDirectory& directory() override { return contacts; }
    std::optional<std::string> findingFingerprint(const std::string& peer) override {
        return contacts.standingFingerprint(peer);
    }
    FindingContactPort contactPort(const std::string& peer) override;
    std::function<QCoro::Task<void>()> attachReceiver(transport::FindingReceiver handler) override {
        // One receiver at a time: a second attach throws until the first has been detached.
        if (receiver) throw StateError(transport::kFindingReceiverOwned);
        receiver = std::move(handler);
        // Detaching empties the slot. From then on, controls sent to this device end without
        // delivery, and a new receiver may attach.
        return [this]() -> QCoro::Task<void> {
            receiver = nullptr;
            co_return;
        };
    }
    bool beaconFencesOrdinary() override { return fenced; }
    bool ordinaryUse() override { return ordinary; }
    bool beaconRadioCurrent() override { return beaconRadio; }
    bool uiPresent() override { return ui; }
    void refreshPresence() override { ++presenceRefreshes; }
    ProtocolTime now() override { return m_clock(); }
    TimerFactory& timers() override { return m_timers; }
    FindingSeekerPorts& seekerPorts() override { return *this; }
    std::shared_ptr<FindingSeekerRadio> openTargetRole(const FindingContactPort&, std::function<bool()>) override {
        return std::make_shared<Radio>();
    }
    std::shared_ptr<transport::FindingPresenceLease> openFindingPresence(std::function<bool()> check) override;
    std::string contactName(const std::string& peer) override {
        const auto found = names.find(peer);
        return found == names.end() ? peer : found->second;
    }
    std::string localDeviceId() override { return "device-" + identity.value_or(""); }
    // The address of this object: different for each device and the same for its whole life.
    const void* transportIdentity() override { return this; }

    // Fixed at true. Tests that make the profile stale do it through Device::profile, which the
    // runtime's own predicate reads.
    bool profileCurrent() override { return true; }
    FindingAccessRevision accessRevision(const std::string& peer) override { return contacts.accessRevision(peer); }
    std::shared_ptr<FindingSeekerSignal> captureSignal(const FindingContactPort& port, std::function<bool()>) override {
        auto signal = std::make_shared<Signal>(m_clock);
        // A later capture for the same peer replaces the entry, so signals holds the newest one;
        // an earlier signal lives on only with whoever still holds it.
        signals[port.peerId] = signal;
        return signal;
    }
    std::shared_ptr<FindingSeekerRadio> openScan(std::function<bool()>) override { return std::make_shared<Radio>(); }
    std::shared_ptr<FindingSeekerRadio> openRole(const FindingContactPort&, std::function<bool()>) override {
        return std::make_shared<Radio>();
    }
    // The callback is dropped and never called, so a new signal value is seen by reading it and
    // not by a notice.
    std::function<void()> watchSignals(std::function<void()>) override {
        return [] {};
    }

    // What this device knows of its contacts. A port copies the fingerprint when it is made, so a
    // change here reaches new ports only.
    Directory contacts;
    std::optional<std::string> identity;
    transport::FindingReceiver receiver;
    std::map<std::string, std::shared_ptr<Signal>> signals;
    // Every control this device sent, by method.
    std::vector<std::pair<std::string, FindingControl>> sent;
    // While set, sends of that method fail (or never complete).
    std::set<FindingMethod> failing;
    // A hanging send ends without delivering, even after the gate opens. A method in both sets
    // fails, because failing is looked at first.
    std::set<FindingMethod> hanging;
    // Hanging sends wait for this.
    SharedResult<void> gate;
    bool open = true;
    bool fenced = false;
    bool ordinary = true;
    bool beaconRadio = false;
    bool ui = true;
    int presenceRefreshes = 0;
    std::vector<std::shared_ptr<transport::FindingPresenceLease>> presences;
    int presenceClosed = 0;
    // How many native calls the device had made when a presence closed.
    std::size_t nativeCallsAtPresenceClose = 0;
    bool presenceRefused = false;
    std::map<std::string, std::string> names;

private:
    // Bound while the Device is still being constructed, so the constructor only stores it.
    Device& m_device;
    ProtocolClockFunction m_clock;
    TimerFactory& m_timers;
};

struct Device {
    // Opens the in-memory history at once, but builds no runtime. The transport identity starts
    // out equal to the account; a start under another identity is refused.
    Device(const std::string& account, ProtocolClockFunction clock, TimerFactory& timers)
        : account(account),
          clock(clock),
          database(std::make_unique<DatabaseService>(HistoryDatabaseOptions{.configure = {}, .path = ":memory:"})),
          ports(*this, clock, timers) {
        ports.identity = account;
        runTask(database->open());
    }

    // Most callbacks capture this Device, so it must stay at its address and outlive the runtime's
    // work. They read the flags when called, which lets a test change behaviour after build().
    FindingRuntimeInputs inputs() {
        FindingRuntimeInputs inputs;
        inputs.database = database.get();
        inputs.ports = &ports;
        inputs.account = account;
        inputs.profileCurrent = [this] { return profile; };
        inputs.ownership = [this]() -> QCoro::Task<std::shared_ptr<StorageOwnership>> {
            // The ownership arrives on a later turn, so ready() cannot finish within the call that
            // starts it.
            co_await yieldToEventLoop();
            if (ownershipFails) throw StateError("Profile owner unavailable");
            // The runtime and the test share one object, so clearing ownership->held is seen by
            // the runtime as well.
            std::shared_ptr<StorageOwnership> held = ownership;
            co_return held;
        };
        inputs.makeHost = [this](std::string name, FindingErrorSink report, std::shared_ptr<StorageOwnership> owner) {
            FindingNativeHost::Options options;
            // Set by hand so that the host works over the native double, whatever platform the
            // tests run on.
            options.platformSupported = true;
            return FindingNativeHost::create(channels, std::move(name), std::move(report), std::move(owner), options);
        };
        inputs.ringPresentation = [](const FindingRingWork&) {
            return FindingPresentation{"Ringing", "A contact rings you", "Stop", "Revoke", false};
        };
        inputs.searchPresentation = [](const FindingSearchWork&) {
            return FindingPresentation{"Searched", "A contact looks for you", "Stop", "Revoke", false};
        };
        inputs.preciseBody = [](const FindingSearchWork&) { return std::optional<std::string>("Very near"); };
        inputs.errorSink = [this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                // The message is stored before sinkThrows is looked at, so a failing sink still
                // leaves a record of what it was given.
                reports.push_back(e.what());
            } catch (...) {
                reports.push_back("?");
            }
            if (sinkThrows) throw StateError("sink");
        };
        inputs.beaconExit = [this](FindingContactPort port, FindingControl control) -> QCoro::Task<void> {
            beaconExits.emplace_back(port.peerId, control);
            co_return;
        };
        inputs.beaconName = [](const FindingContactPort&) { return std::optional<std::string>(); };
        // Stands for the contact list's change notice: a test edits the contacts and then calls
        // contactsChanged(). The returned function empties it, so an empty callback shows that the
        // runtime has unsubscribed.
        inputs.changes.push_back([this](std::function<void()> changed) {
            contactsChanged = std::move(changed);
            return [this] { contactsChanged = nullptr; };
        });
        return inputs;
    }

    // Builds without starting, so that a test can change the device's state before ready().
    void build() { runtime = std::make_unique<FindingRuntime>(inputs()); }
    void start() {
        build();
        runTask(awaitResult(runtime->ready()));
    }
    // Does nothing without a runtime, and also runs after a test has closed the runtime itself.
    void shut() {
        if (runtime) runTask(awaitResult(runtime->close()));
    }
    // Waits for the storage steps queued so far (they end off the event
    // loop's virtual time).
    void drain() {
        // The stores are asked for only between a finished start and the close, so this may be
        // called on a device that never started.
        if (!runtime || !runtime->started() || runtime->closed()) return;
        runTask(awaitResult(runtime->permissions()->drained()));
        runTask(awaitResult(runtime->remote()->drained()));
        runTask(awaitResult(runtime->outbox()->drained()));
        runTask(awaitResult(runtime->journal()->drained()));
    }
    // Knows `other` as `peer`, standing under `fingerprint`.
    void link(const std::string& peer, Device& there, const std::string& nameThere, const std::string& fingerprint) {
        links[peer] = {&there, nameThere};
        ports.contacts.standing[peer] = fingerprint;
    }
    std::size_t sentCount(FindingMethod method, const std::string& peer) const {
        std::size_t count = 0;
        // Adds 1 for each match. Sends are recorded before they can fail or hang, so this counts
        // attempts and not deliveries.
        for (const auto& [to, control] : ports.sent) count += to == peer && control.method() == method;
        return count;
    }

    std::string account;
    ProtocolClockFunction clock;
    PlatformChannels channels;
    testing::FindingNativeDouble native{channels};
    std::unique_ptr<DatabaseService> database;
    std::shared_ptr<Ownership> ownership = std::make_shared<Ownership>();
    Ports ports;
    std::unique_ptr<FindingRuntime> runtime;
    // From a peer's name here to the other device and the name this device has there.
    std::map<std::string, std::pair<Device*, std::string>> links;
    std::vector<std::string> reports;
    std::vector<std::pair<std::string, FindingControl>> beaconExits;
    std::function<void()> contactsChanged;
    bool profile = true;
    bool ownershipFails = false;
    bool sinkThrows = false;
};

inline FindingContactPort Ports::contactPort(const std::string& peer) {
    FindingContactPort port;
    port.peerId = peer;
    // Taken once, when the port is made; a contact without a standing fingerprint gives an empty
    // one.
    port.fingerprint = contacts.standingFingerprint(peer).value_or(std::string());
    port.allowed = [] { return true; };
    MeshDirectIngress ingress;
    ingress.peer = peer;
    ingress.linkId = "ble:" + peer;
    ingress.medium = MeshLinkMedium::bluetooth;
    ingress.current = [] { return true; };
    port.ingress = ingress;
    Device* self = &m_device;
    port.send = [self, peer](FindingControl control, FindingContactPort::Check current) -> QCoro::Task<void> {
        // Recorded before anything else, so attempts that fail, hang or find no link are in the
        // list too.
        self->ports.sent.emplace_back(peer, control);
        if (self->ports.failing.contains(control.method())) throw StateError(transport::kFindingRouteUnavailable);
        if (self->ports.hanging.contains(control.method())) {
            const SharedResult<void> opening = self->ports.gate;
            co_await opening;
            co_return;
        }
        // Delivery waits for a later turn, so the other runtime does not run inside the sender's
        // own call.
        co_await yieldToEventLoop();
        // Checked after that turn: a control whose check lapsed meanwhile is dropped, and the send
        // still ends normally. An empty check counts as current.
        if (current && !current()) co_return;
        const auto link = self->links.find(peer);
        if (link == self->links.end()) co_return;
        Device* there = link->second.first;
        // Without a link or an attached receiver the control vanishes and the sender sees no
        // error, as with a contact who is not listening.
        if (!there->ports.receiver) co_return;
        try {
            // The receiver gets a port made by the other device, under the name it knows this one
            // by, so its replies travel back through its own links.
            co_await there->ports.receiver(there->ports.contactPort(link->second.second), std::move(control));
        } catch (const FeatureAdmissionCancelled&) {
        }
    };
    return port;
}

// A beacon-exit control as the wire has it: a grant, and a challenge on all
// but the request.
inline std::shared_ptr<transport::FindingPresenceLease> Ports::openFindingPresence(std::function<bool()> check) {
    if (presenceRefused) throw StateError(transport::kFindingPresenceUnavailable);
    Device* self = &m_device;
    // The closing callback captures the Device and not the Ports object, since it needs both the
    // presence counters and the native call list.
    auto lease = std::make_shared<transport::FindingPresenceLease>(std::move(check), [self] {
        ++self->ports.presenceClosed;
        self->ports.nativeCallsAtPresenceClose = self->native.calls().size();
    });
    presences.push_back(lease);
    return lease;
}

// The id, the grant and the revision 3 are fixed, so a test can compare what arrives with what it
// sent.
inline FindingControl exitControl(FindingMethod method) {
    FindingControlFields fields;
    fields.grant = std::string(24, 'g');
    if (method != FindingMethod::beaconExitRequest) fields.challenge = std::string(24, 'h');
    return FindingControl(std::string(24, 'e'), method, 3, fields);
}

const std::string kAlice(64, 'a');
const std::string kBob(64, 'b');
// Fingerprints are separate from accounts. Each constant is named for the device it belongs to and
// is stored on the other one.
const std::string kAliceFingerprint(64, 'd');
const std::string kBobFingerprint(64, 'c');

class FindingRuntimeTest : public ulvox::test::AsyncTest {
protected:
    // Only links the two devices. Neither runtime is built yet, so each test decides when and in
    // what state they start.
    void SetUp() override {
        a.link("bob", b, "alice", kBobFingerprint);
        b.link("alice", a, "bob", kAliceFingerprint);
    }
    void TearDown() override {
        // Sends left hanging by a test are released and settled first, so that closing the
        // runtimes does not meet them still suspended.
        a.ports.gate.complete();
        b.ports.gate.complete();
        settle();
        a.shut();
        b.shut();
        AsyncTest::TearDown();
    }
    // Everything in flight on both devices has ended.
    void quiesce() {
        // One drain is not enough: a storage step may cause a send, which causes a storage step on
        // the other device, and so on. Eight rounds let such a chain run out.
        for (int round = 0; round < 8; ++round) {
            settle();
            a.drain();
            b.drain();
        }
        settle();
    }
    void startBoth() {
        a.start();
        b.start();
        settle();
    }
    // A lets B (its "bob") find it.
    void allowBob() {
        const auto stored = runTask(a.runtime->setAllowed("bob", true, [] { return true; }));
        // A failed assertion leaves only this helper; the test that called it goes on.
        ASSERT_TRUE(stored && *stored && (*stored)->grants());
        // Lets the announcement reach B, so B holds the remote permission when this returns.
        quiesce();
    }
    std::shared_ptr<FindingPermissionQuery> queryAlice() {
        // The answer has had time to arrive on return, but may still be missing, so tests check
        // answer() before they use it.
        auto query = b.runtime->query("alice", [] { return true; });
        quiesce();
        return query;
    }

    // Declared before the devices, whose clock callbacks read it. Both share it and its timers, so
    // one advance() moves time for both.
    ProtocolClock clock = makeProtocolClock(timers, [] { return ProtocolTime(std::chrono::hours(500000)); });
    Device a{kAlice, [this] { return clock.now(); }, timers};
    Device b{kBob, [this] { return clock.now(); }, timers};
};

}  // namespace ulvox::finding::runtime_test

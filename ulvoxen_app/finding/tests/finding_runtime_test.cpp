// The finding runtime on virtual time: two devices, each with its own
// in-memory history, a native finding host over the in-memory native double
// and transport ports the test steers (contacts' fingerprints, the beacon
// mode, the user interface), joined by contact ports that hand a control to
// the other device's runtime on a later turn. Everything a screen does goes
// through the runtime's operations, and everything a contact sends through
// its one receiver.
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
namespace {

using namespace std::chrono_literals;
using ulvox::test::awaitResult;
using ulvox::test::runTask;

class Ownership final : public StorageOwnership {
public:
    void release() override { held = false; }
    bool holdsLock() const override { return held; }
    bool held = true;
};

class Signal final : public FindingSeekerSignal {
public:
    explicit Signal(ProtocolClockFunction clock) : filter(std::move(clock)) {}
    bool renew(const MeshDirectIngress&) override { return true; }
    std::optional<FindingSignalReading> reading() override { return filter.reading(); }
    void close() override {}
    FindingSignalFilter filter;
};

class Radio final : public FindingSeekerRadio {
public:
    void close() override {}
};

class Directory final : public FindingContactDirectory {
public:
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
        revision.verification = found == access.end() ? 0 : found->second;
        return revision;
    }
    std::map<std::string, std::string> standing;
    std::map<std::string, std::uint64_t> access;
};

struct Device;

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
        if (receiver) throw StateError(transport::kFindingReceiverOwned);
        receiver = std::move(handler);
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
    std::shared_ptr<transport::FindingPresenceLease> openFindingPresence(std::function<bool()> check) override {
        if (presenceRefused) throw StateError(transport::kFindingPresenceUnavailable);
        auto lease = std::make_shared<transport::FindingPresenceLease>(std::move(check), [this] { ++presenceClosed; });
        presences.push_back(lease);
        return lease;
    }
    std::string contactName(const std::string& peer) override {
        const auto found = names.find(peer);
        return found == names.end() ? peer : found->second;
    }
    std::string localDeviceId() override { return "device-" + identity.value_or(""); }
    const void* transportIdentity() override { return this; }

    bool profileCurrent() override { return true; }
    FindingAccessRevision accessRevision(const std::string& peer) override { return contacts.accessRevision(peer); }
    std::shared_ptr<FindingSeekerSignal> captureSignal(const FindingContactPort& port, std::function<bool()>) override {
        auto signal = std::make_shared<Signal>(m_clock);
        signals[port.peerId] = signal;
        return signal;
    }
    std::shared_ptr<FindingSeekerRadio> openScan(std::function<bool()>) override { return std::make_shared<Radio>(); }
    std::shared_ptr<FindingSeekerRadio> openRole(const FindingContactPort&, std::function<bool()>) override {
        return std::make_shared<Radio>();
    }
    std::function<void()> watchSignals(std::function<void()>) override {
        return [] {};
    }

    Directory contacts;
    std::optional<std::string> identity;
    transport::FindingReceiver receiver;
    std::map<std::string, std::shared_ptr<Signal>> signals;
    // Every control this device sent, by method.
    std::vector<std::pair<std::string, FindingControl>> sent;
    // While set, sends of that method fail (or never complete).
    std::set<FindingMethod> failing;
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
    bool presenceRefused = false;
    std::map<std::string, std::string> names;

private:
    Device& m_device;
    ProtocolClockFunction m_clock;
    TimerFactory& m_timers;
};

struct Device {
    Device(const std::string& account, ProtocolClockFunction clock, TimerFactory& timers)
        : account(account),
          clock(clock),
          database(std::make_unique<DatabaseService>(HistoryDatabaseOptions{.configure = {}, .path = ":memory:"})),
          ports(*this, clock, timers) {
        ports.identity = account;
        runTask(database->open());
    }

    FindingRuntimeInputs inputs() {
        FindingRuntimeInputs inputs;
        inputs.database = database.get();
        inputs.ports = &ports;
        inputs.account = account;
        inputs.profileCurrent = [this] { return profile; };
        inputs.ownership = [this]() -> QCoro::Task<std::shared_ptr<StorageOwnership>> {
            co_await yieldToEventLoop();
            if (ownershipFails) throw StateError("Profile owner unavailable");
            std::shared_ptr<StorageOwnership> held = ownership;
            co_return held;
        };
        inputs.makeHost = [this](std::string name, FindingErrorSink report, std::shared_ptr<StorageOwnership> owner) {
            FindingNativeHost::Options options;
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
        inputs.changes.push_back([this](std::function<void()> changed) {
            contactsChanged = std::move(changed);
            return [this] { contactsChanged = nullptr; };
        });
        return inputs;
    }

    void build() { runtime = std::make_unique<FindingRuntime>(inputs()); }
    void start() {
        build();
        runTask(awaitResult(runtime->ready()));
    }
    void shut() {
        if (runtime) runTask(awaitResult(runtime->close()));
    }
    // Waits for the storage steps queued so far (they end off the event
    // loop's virtual time).
    void drain() {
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
    std::map<std::string, std::pair<Device*, std::string>> links;
    std::vector<std::string> reports;
    std::vector<std::pair<std::string, FindingControl>> beaconExits;
    std::function<void()> contactsChanged;
    bool profile = true;
    bool ownershipFails = false;
    bool sinkThrows = false;
};

FindingContactPort Ports::contactPort(const std::string& peer) {
    FindingContactPort port;
    port.peerId = peer;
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
        self->ports.sent.emplace_back(peer, control);
        if (self->ports.failing.contains(control.method())) throw StateError(transport::kFindingRouteUnavailable);
        if (self->ports.hanging.contains(control.method())) {
            const SharedResult<void> opening = self->ports.gate;
            co_await opening;
            co_return;
        }
        co_await yieldToEventLoop();
        if (current && !current()) co_return;
        const auto link = self->links.find(peer);
        if (link == self->links.end()) co_return;
        Device* there = link->second.first;
        if (!there->ports.receiver) co_return;
        try {
            co_await there->ports.receiver(there->ports.contactPort(link->second.second), std::move(control));
        } catch (const FeatureAdmissionCancelled&) {
        }
    };
    return port;
}

// A beacon-exit control as the wire has it: a grant, and a challenge on all
// but the request.
FindingControl exitControl(FindingMethod method) {
    FindingControlFields fields;
    fields.grant = std::string(24, 'g');
    if (method != FindingMethod::beaconExitRequest) fields.challenge = std::string(24, 'h');
    return FindingControl(std::string(24, 'e'), method, 3, fields);
}

const std::string kAlice(64, 'a');
const std::string kBob(64, 'b');
const std::string kAliceFingerprint(64, 'd');
const std::string kBobFingerprint(64, 'c');

class FindingRuntimeTest : public ulvox::test::AsyncTest {
protected:
    void SetUp() override {
        a.link("bob", b, "alice", kBobFingerprint);
        b.link("alice", a, "bob", kAliceFingerprint);
    }
    void TearDown() override {
        a.ports.gate.complete();
        b.ports.gate.complete();
        settle();
        a.shut();
        b.shut();
        AsyncTest::TearDown();
    }
    // Everything in flight on both devices has ended.
    void quiesce() {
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
        ASSERT_TRUE(stored && *stored && (*stored)->grants());
        quiesce();
    }
    std::shared_ptr<FindingPermissionQuery> queryAlice() {
        auto query = b.runtime->query("alice", [] { return true; });
        quiesce();
        return query;
    }

    ProtocolClock clock = makeProtocolClock(timers, [] { return ProtocolTime(std::chrono::hours(500000)); });
    Device a{kAlice, [this] { return clock.now(); }, timers};
    Device b{kBob, [this] { return clock.now(); }, timers};
};

// ------------------------------------------------------------------ ready

TEST_F(FindingRuntimeTest, ReadyIsOneResultAndAFailureIsKept) {
    a.build();
    const auto first = a.runtime->ready();
    EXPECT_TRUE(first.sameAs(a.runtime->ready()));
    runTask(awaitResult(first));
    EXPECT_TRUE(a.runtime->started());
    EXPECT_TRUE(a.runtime->available());

    b.ownershipFails = true;
    b.build();
    const auto failing = b.runtime->ready();
    quiesce();
    ASSERT_TRUE(failing.isFailed());
    b.ownershipFails = false;
    const auto again = b.runtime->ready();
    EXPECT_TRUE(again.sameAs(failing));
    EXPECT_FALSE(b.runtime->started());
}

TEST_F(FindingRuntimeTest, ANonCurrentProfileIsRefusedAtEveryStep) {
    struct Case {
        const char* name;
        std::function<void(Device&)> spoil;
    };
    const std::vector<Case> cases{
        {"closed before ready", [](Device& d) { d.runtime->close(); }},
        {"profile predicate false", [](Device& d) { d.profile = false; }},
        {"ownership released", [](Device& d) { d.ownership->held = false; }},
        {"transport closed", [](Device& d) { d.ports.open = false; }},
        {"another identity", [](Device& d) { d.ports.identity = kBob; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device device{kAlice, [this] { return clock.now(); }, timers};
        device.build();
        c.spoil(device);
        const auto ready = device.runtime->ready();
        quiesce();
        ASSERT_TRUE(ready.isFailed());
        EXPECT_THROW(std::rethrow_exception(ready.error()), FeatureAdmissionCancelled);
        device.shut();
        quiesce();
    }
}

TEST_F(FindingRuntimeTest, AClosedRuntimeOrReleasedOwnershipRefusesWork) {
    startBoth();
    const auto control = exitControl(FindingMethod::beaconExitRequest);
    a.ownership->held = false;
    EXPECT_THROW(runTask(a.runtime->receive(a.ports.contactPort("bob"), control)), FeatureAdmissionCancelled);
    EXPECT_THROW(a.runtime->query("bob", [] { return true; }), FeatureAdmissionCancelled);
    EXPECT_FALSE(a.runtime->available());
    a.ownership->held = true;
    EXPECT_TRUE(a.runtime->available());
    runTask(awaitResult(a.runtime->close()));
    EXPECT_THROW(runTask(a.runtime->receive(a.ports.contactPort("bob"), control)), FeatureAdmissionCancelled);
    EXPECT_THROW(runTask(a.runtime->setAllowed("bob", true, [] { return true; })), FeatureAdmissionCancelled);
    EXPECT_FALSE(a.ports.receiver);
    EXPECT_FALSE(a.contactsChanged);
}

TEST_F(FindingRuntimeTest, AControlBeforeTheStartIsRefused) {
    a.build();
    EXPECT_THROW(runTask(a.runtime->receive(a.ports.contactPort("bob"),
                                            exitControl(FindingMethod::beaconExitAck))),
                 FeatureAdmissionCancelled);
}

TEST_F(FindingRuntimeTest, TheErrorSinksOwnFailureIsSwallowed) {
    a.build();
    a.sinkThrows = true;
    a.runtime->report(std::make_exception_ptr(StateError("boom")));
    ASSERT_EQ(a.reports.size(), 1u);
    EXPECT_EQ(a.reports[0], "boom");
}

// ---------------------------------------------------------------- refresh

TEST_F(FindingRuntimeTest, RequestsDuringARefreshMakeOneMoreRun) {
    startBoth();
    allowBob();
    const auto before = a.runtime->refreshRuns();
    // The run waits on the native host's state while the requests come.
    a.native.hold("state");
    const auto running = a.runtime->refresh();
    quiesce();
    EXPECT_EQ(a.runtime->refreshRuns(), before + 1);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(a.runtime->refresh().sameAs(running));
    a.native.release("state");
    quiesce();
    EXPECT_TRUE(running.isFinished());
    EXPECT_EQ(a.runtime->refreshRuns(), before + 2);
}

// ---------------------------------------------------------- announcements

TEST_F(FindingRuntimeTest, AGrantIsAnnouncedAndMarked) {
    startBoth();
    allowBob();
    EXPECT_EQ(a.sentCount(FindingMethod::permission, "bob"), 1u);
    const auto remote = b.runtime->remote()->forPeer("alice");
    ASSERT_TRUE(remote);
    EXPECT_TRUE(remote->grants());
    EXPECT_TRUE(a.runtime->permissions()->pendingAnnouncements().empty());
}

TEST_F(FindingRuntimeTest, AnUnsentGrantIsNotAnnouncedAgainWithin30Seconds) {
    startBoth();
    a.ports.failing.insert(FindingMethod::permission);
    allowBob();
    EXPECT_EQ(a.sentCount(FindingMethod::permission, "bob"), 1u);
    EXPECT_FALSE(a.reports.empty());
    EXPECT_EQ(a.runtime->permissions()->pendingAnnouncements().size(), 1u);
    a.ports.failing.clear();
    advance(20s);
    a.runtime->observe();
    quiesce();
    EXPECT_EQ(a.sentCount(FindingMethod::permission, "bob"), 1u);
    advance(11s);
    a.runtime->observe();
    quiesce();
    EXPECT_EQ(a.sentCount(FindingMethod::permission, "bob"), 2u);
    EXPECT_TRUE(a.runtime->permissions()->pendingAnnouncements().empty());
}

TEST_F(FindingRuntimeTest, AtMost1000AnnouncementsAreInFlight) {
    a.start();
    a.ports.hanging.insert(FindingMethod::permission);
    for (int i = 0; i < 1001; ++i) {
        const std::string peer = "c" + std::to_string(i);
        a.ports.contacts.standing[peer] = std::string(64, 'e');
        runTask(a.runtime->setAllowed(peer, true, [] { return true; }));
    }
    quiesce();
    EXPECT_EQ(a.runtime->announcementsInFlight(), FindingRuntime::kAnnouncementLimit);
    std::set<std::string> announced;
    for (const auto& [peer, control] : a.ports.sent) announced.insert(peer);
    EXPECT_EQ(announced.size(), FindingRuntime::kAnnouncementLimit);
}

TEST_F(FindingRuntimeTest, AGrantWhoseFingerprintChangedIsWithdrawnAndNotAnnounced) {
    startBoth();
    a.ports.ordinary = false;
    allowBob();
    EXPECT_EQ(a.sentCount(FindingMethod::permission, "bob"), 0u);
    a.ports.contacts.standing["bob"] = std::string(64, 'f');
    a.ports.ordinary = true;
    a.contactsChanged();
    quiesce();
    const auto held = a.runtime->permissions()->permissionOf("bob");
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->grants());
    for (const auto& [peer, control] : a.ports.sent) {
        if (control.method() == FindingMethod::permission) EXPECT_FALSE(control.state().value_or(false));
    }
}

TEST_F(FindingRuntimeTest, BeaconModeWithoutOrdinaryUseAnnouncesNothing) {
    startBoth();
    a.ports.ordinary = false;
    allowBob();
    EXPECT_EQ(a.sentCount(FindingMethod::permission, "bob"), 0u);
    a.ports.ordinary = true;
    a.ports.fenced = true;
    a.runtime->observe();
    quiesce();
    EXPECT_EQ(a.sentCount(FindingMethod::permission, "bob"), 0u);
    a.ports.fenced = false;
    a.runtime->observe();
    quiesce();
    EXPECT_EQ(a.sentCount(FindingMethod::permission, "bob"), 1u);

}

// --------------------------------------------------------------- dispatch

TEST_F(FindingRuntimeTest, BeaconExitControlsGoToTheHandlerUnchanged) {
    startBoth();
    for (const auto method : {FindingMethod::beaconExitRequest, FindingMethod::beaconExitChallenge,
                              FindingMethod::beaconExitConfirm, FindingMethod::beaconExitAck}) {
        const FindingControl control = exitControl(method);
        runTask(a.runtime->receive(a.ports.contactPort("bob"), control));
        ASSERT_FALSE(a.beaconExits.empty());
        EXPECT_EQ(a.beaconExits.back().first, "bob");
        EXPECT_EQ(a.beaconExits.back().second, control);
    }
    EXPECT_EQ(a.beaconExits.size(), 4u);
}

TEST_F(FindingRuntimeTest, StatusesKeepOrRetireQueuedRings) {
    startBoth();
    allowBob();
    const auto remote = b.runtime->remote()->forPeer("alice");
    ASSERT_TRUE(remote);
    const std::string grant = remote->control().id();
    const std::int64_t revision = remote->revision();
    struct Case {
        const char* name;
        bool state;
        std::string grant;
        std::int64_t revision;
        bool kept;
    };
    const std::vector<Case> cases{
        {"same grant and revision", true, grant, revision, true},
        {"refusing", false, grant, revision, false},
        {"another grant", true, std::string(24, 'z'), revision, false},
        {"another revision", true, grant, revision + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b.ports.hanging.insert(FindingMethod::ring);
        runTask(b.runtime->ring("alice", [] { return true; }));
        ASSERT_EQ(b.runtime->outbox()->pending().size(), 1u);
        auto query = b.runtime->query("alice", [] { return true; });
        ASSERT_FALSE(query->control().id().empty());
        FindingControlFields fields;
        fields.grant = c.grant;
        fields.state = c.state;
        fields.challenge = c.state ? std::optional<std::string>(std::string(24, 'q')) : std::nullopt;
        const FindingControl status(query->control().id(), FindingMethod::status, c.revision, fields);
        runTask(b.runtime->receive(b.ports.contactPort("alice"), status));
        EXPECT_EQ(b.runtime->outbox()->pending().size(), c.kept ? 1u : 0u);
        b.ports.hanging.clear();
        if (c.kept) {
            runTask(b.runtime->outbox()->retirePeer("alice"));
        }
        quiesce();
    }
}

TEST_F(FindingRuntimeTest, RemoteMatchesRows) {
    startBoth();
    EXPECT_TRUE(b.runtime->remoteMatches("alice", kAliceFingerprint, "any", 1)) << "no stored record";
    allowBob();
    const auto remote = b.runtime->remote()->forPeer("alice");
    ASSERT_TRUE(remote);
    const std::string grant = remote->control().id();
    const std::int64_t revision = remote->revision();
    struct Case {
        const char* name;
        std::string fingerprint;
        std::string grant;
        std::int64_t revision;
        bool matches;
    };
    const std::vector<Case> cases{
        {"the same grant", kAliceFingerprint, grant, revision, true},
        {"another fingerprint's record", std::string(64, '9'), "x", revision, true},
        {"a newer queued revision", kAliceFingerprint, "x", revision + 1, true},
        {"an older queued revision", kAliceFingerprint, grant, revision - 1, false},
        {"another grant", kAliceFingerprint, "x", revision, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(b.runtime->remoteMatches("alice", c.fingerprint, c.grant, c.revision), c.matches);
    }
    // A withdrawn grant under the same revision matches nothing.
    runTask(a.runtime->setAllowed("bob", false, [] { return true; }));
    quiesce();
    const auto withdrawn = b.runtime->remote()->forPeer("alice");
    ASSERT_TRUE(withdrawn);
    EXPECT_FALSE(b.runtime->remoteMatches("alice", kAliceFingerprint, grant, withdrawn->revision()));

    FindingControlFields stopFields;
    stopFields.grant = grant;
    const auto stop = QueuedFindingRing::fresh(
        kBob, "alice", kAliceFingerprint, FindingControl(std::string(24, 's'), FindingMethod::ringStop, 1, stopFields),
        clock.now());
    EXPECT_TRUE(b.runtime->queuedCurrent(stop));
}

TEST_F(FindingRuntimeTest, DrainBeaconWorkRunsTheCleanUps) {
    a.build();
    runTask(a.runtime->drainBeaconWork());  // not started: nothing
    runTask(awaitResult(a.runtime->ready()));
    runTask(a.runtime->drainBeaconWork());
    EXPECT_TRUE(a.reports.empty());
}

TEST_F(FindingRuntimeTest, ARingThatCouldNotBeReleasedFailsTheBeaconDrainUntilItIs) {
    startBoth();
    allowBob();
    const auto queued = runTask(b.runtime->ring("alice", [] { return true; }));
    quiesce();
    ASSERT_EQ(a.native.count("soundRing"), 1u);
    a.native.failCloses(2);
    runTask(b.runtime->stop(queued, [] { return true; }));
    quiesce();
    EXPECT_EQ(a.runtime->ringReceiver()->liveOperations(), 1u);
    ulvox::test::expectTaskError<StateError>(a.runtime->drainBeaconWork(), kFindingCleanupRemainsOwned);
    runTask(a.runtime->drainBeaconWork());
    EXPECT_EQ(a.runtime->ringReceiver()->liveOperations(), 0u);
    EXPECT_EQ(a.runtime->host()->ringCount(), 0u);
}

// ---------------------------------------------------------- operations

TEST_F(FindingRuntimeTest, StartSearchNeedsAChallengeAndUsesTheQueryUp) {
    startBoth();
    allowBob();
    // An answer that grants without a challenge.
    {
        auto query = b.runtime->query("alice", [] { return true; });
        FindingControlFields fields;
        fields.grant = b.runtime->remote()->forPeer("alice")->control().id();
        fields.state = true;
        const FindingControl status(query->control().id(), FindingMethod::status,
                                    b.runtime->remote()->forPeer("alice")->revision(), fields);
        runTask(b.runtime->receive(b.ports.contactPort("alice"), status));
        ASSERT_TRUE(query->answer());
        EXPECT_THROW(b.runtime->startSearch(query, [] { return true; }), FeatureAdmissionCancelled);
    }
    quiesce();
    auto query = queryAlice();
    ASSERT_TRUE(query->answer());
    ASSERT_TRUE(query->answer()->challenge());
    EXPECT_THROW(b.runtime->startSearch(query, [] { return false; }), FeatureAdmissionCancelled);
    const auto session = b.runtime->startSearch(query, [] { return true; });
    ASSERT_TRUE(session);
    EXPECT_THROW(b.runtime->startSearch(query, [] { return true; }), FeatureAdmissionCancelled);
    quiesce();
    EXPECT_EQ(a.native.count("prepareSearch"), 1u);
    EXPECT_EQ(a.runtime->searchReceiver()->activeSearches().size(), 1u);
}

TEST_F(FindingRuntimeTest, RingWithAndWithoutAQuery) {
    startBoth();
    EXPECT_THROW(runTask(b.runtime->ring("alice", [] { return true; })), FeatureAdmissionCancelled)
        << "no remote permission";
    allowBob();
    // Without a query: under the remote permission.
    b.ports.hanging.insert(FindingMethod::ring);
    const auto queued = runTask(b.runtime->ring("alice", [] { return true; }));
    EXPECT_EQ(queued.control.grant(), b.runtime->remote()->forPeer("alice")->control().id());
    runTask(b.runtime->outbox()->retirePeer("alice"));
    b.ports.hanging.clear();
    quiesce();

    // With a query whose answer is replaced after the call: the queued
    // work's check fails, so nothing goes out.
    auto query = queryAlice();
    ASSERT_TRUE(query->answer());
    b.ports.hanging.insert(FindingMethod::ring);
    const auto withQuery = runTask(b.runtime->ring("alice", [] { return true; }, query));
    EXPECT_EQ(withQuery.control.grant(), query->answer()->grant());
    runTask(b.runtime->outbox()->retirePeer("alice"));
    quiesce();
    auto again = queryAlice();
    ASSERT_TRUE(again->answer());
    auto ringing = b.runtime->ring("alice", [] { return true; }, again);
    auto replacement = b.runtime->query("alice", [] { return true; });
    EXPECT_FALSE(again->current());
    EXPECT_THROW(runTask(std::move(ringing)), FeatureAdmissionCancelled);
    EXPECT_THROW(runTask(b.runtime->ring("bob", [] { return true; }, replacement)), FeatureAdmissionCancelled)
        << "a query for another peer";
    b.ports.hanging.clear();
    quiesce();
}

TEST_F(FindingRuntimeTest, SetAllowedNeedsARingReceivingDevice) {
    startBoth();
    EXPECT_THROW(runTask(a.runtime->setAllowed("stranger", true, [] { return true; })), FeatureAdmissionCancelled);
    EXPECT_THROW(runTask(a.runtime->setAllowed("bob", true, [] { return false; })), FeatureAdmissionCancelled);
    allowBob();
    const auto withdrawn = runTask(a.runtime->setAllowed("bob", false, [] { return false; }));
    ASSERT_TRUE(withdrawn && *withdrawn);
    EXPECT_FALSE((*withdrawn)->grants());
}

TEST_F(FindingRuntimeTest, CanRecoverBeaconRows) {
    startBoth();
    allowBob();
    const auto remote = b.runtime->remote()->forPeer("alice");
    ASSERT_TRUE(remote);
    FindingControlFields fields;
    fields.grant = remote->control().id();
    fields.state = true;
    fields.beaconName = "Alice's beacon";
    const FindingControl named(std::string(24, 'n'), FindingMethod::status, remote->revision(), fields);
    const auto port = b.ports.contactPort("alice");
    EXPECT_TRUE(b.runtime->canRecoverBeacon(port, named));
    fields.beaconName.reset();
    EXPECT_FALSE(b.runtime->canRecoverBeacon(port, FindingControl(std::string(24, 'n'), FindingMethod::status, remote->revision(),
                                                                  fields)));
    b.ports.ui = false;
    EXPECT_FALSE(b.runtime->canRecoverBeacon(port, named));
}

// ------------------------------------------------------------------- bed

TEST_F(FindingRuntimeTest, TwoDevicesFindEachOtherThroughTheRuntime) {
    startBoth();
    allowBob();

    // B queries A and rings it; A's ring sounds; B stops it.
    auto query = queryAlice();
    ASSERT_TRUE(query->answer());
    EXPECT_TRUE(query->answer()->state().value_or(false));
    const auto queued = runTask(b.runtime->ring("alice", [] { return true; }, query));
    quiesce();
    EXPECT_EQ(a.native.count("soundRing"), 1u);
    EXPECT_TRUE(b.runtime->outbox()->pending().empty()) << "acknowledged";
    const auto stopping = runTask(b.runtime->stop(queued, [] { return true; }));
    ASSERT_TRUE(stopping);
    quiesce();
    EXPECT_EQ(a.native.count("closeRing"), 1u);

    // B searches and reads bands.
    auto search = queryAlice();
    const auto session = b.runtime->startSearch(search, [] { return true; });
    ASSERT_TRUE(session);
    quiesce();
    EXPECT_EQ(a.native.count("prepareSearch"), 1u);
    for (int i = 0; i < 20; ++i) {
        advance(100ms);
        b.ports.signals.at("alice")->filter.observe(-80, clock.now());
    }
    const auto reading = session->reading();
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->band, FindingSignalBand::cold);

    // A withdraws; B's next query finds no grant.
    runTask(a.runtime->setAllowed("bob", false, [] { return true; }));
    quiesce();
    auto after = queryAlice();
    ASSERT_TRUE(after->answer());
    EXPECT_FALSE(after->answer()->state().value_or(false));
    EXPECT_FALSE(session->current());
}

}  // namespace
}  // namespace ulvox::finding::runtime_test

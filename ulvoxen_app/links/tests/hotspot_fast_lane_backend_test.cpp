// The hotspot fast lane: the backend over the channel service and a double
// of the shell, with scripted sockets for the start's rows and the real
// sockets on loopback (through the shell's proxy double) end to end, alone
// and under two fast-lane coordinators.
#include "ulvoxen_app/links/fast_lane/hotspot_fast_lane_backend.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/hotspot_errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"
#include "ulvox_transport/fast_lane/composite_fast_lane_backend.h"
#include "ulvox_transport/fast_lane/fast_lane_coordinator.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/test_support/fast_lane_coordinator_pair.h"
#include "ulvoxen_app/links/hotspot/method_channel_hotspot_native.h"
#include "ulvoxen_app/links/testing/hotspot_test_support.h"
#include "ulvoxen_app/links/fast_lane/hotspot_lan_reservation.h"
#include "ulvoxen_app/links/fast_lane/hotspot_sockets.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Polls real time for socket traffic; only a safety net against a hang.
QCoro::Task<bool> hotspotWaitUntil(std::function<bool()> condition,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // Fixture tests move their own timers by hand with advance(), which lets no socket work
    // happen, so this wait needs the system clock. The object is static so that the reference held
    // by a suspended sleep() stays valid.
    static SystemTimerFactory realTimers;
    const auto deadline = realTimers.now() + limit;
    // The condition is asked before the deadline is looked at, so it is evaluated at least once,
    // even with a zero limit, and once more after the last sleep. A condition that already holds
    // returns true without suspending.
    while (!condition()) {
        if (realTimers.now() >= deadline) co_return false;
        co_await sleep(realTimers, std::chrono::milliseconds(2));
    }
    co_return true;
}

// The listening side under the test's control: connection() hands out a copy of link, and copies
// share one outcome, so a test that completes link later also resolves the copy the backend took
// earlier.
class ScriptedHotspotHost final : public HotspotSocketHost {
public:
    std::string address() const override { return "192.168.49.1"; }
    int port() const override { return 41000; }
    SharedResult<std::shared_ptr<FastLaneLink>> connection() override { return link; }
    QCoro::Task<void> close() override {
        ++closes;
        // Failing the result ends whoever still waits on connection(); without it a preparation
        // closed before a peer arrived would leave its waiter pending.
        link.fail(std::make_exception_ptr(StateError(kHotspotClosed)));
        co_return;
    }
    SharedResult<std::shared_ptr<FastLaneLink>> link;
    int closes = 0;
};

// Stands in for both socket roles. Calls are recorded before anything is awaited, so a test can
// see that a start has reached this point while its result is still pending.
struct ScriptedHotspotSockets final : HotspotSockets {
    QCoro::Task<std::shared_ptr<FastLaneLink>> connect(std::string, HotspotParameters parameters,
                                                       HotspotJoinedNetwork) override {
        connected.push_back(parameters);
        // The wait goes through a local copy, which lives in the coroutine's frame and shares its
        // outcome with the member that the test completes.
        const SharedResult<std::shared_ptr<FastLaneLink>> pending = link;
        co_return co_await pending;
    }
    QCoro::Task<std::shared_ptr<HotspotSocketHost>> listen(std::string, std::set<std::string> addresses) override {
        listened.push_back(addresses);
        // With no gate set, listen() finishes without suspending. With one, the start stops here
        // after recording its addresses, which lets a test act in the middle of a start.
        if (listenGate) {
            const SharedResult<void> gate = *listenGate;
            co_await gate;
        }
        // Each listen() returns the same host object, so closes and link carry over from one
        // preparation to the next within a test. The local variable converts the pointer to the
        // interface type that the task returns.
        std::shared_ptr<HotspotSocketHost> result = host;
        co_return result;
    }
    std::vector<HotspotParameters> connected;
    std::vector<std::set<std::string>> listened;
    SharedResult<std::shared_ptr<FastLaneLink>> link;
    std::shared_ptr<ScriptedHotspotHost> host = std::make_shared<ScriptedHotspotHost>();
    std::optional<SharedResult<void>> listenGate;
};

// One device: its shell double, channel service, LAN transport and backend.
struct HotspotDevice {
    // The hooks and callbacks below capture this, so a device must stay at the address where it
    // was built: construct it in place and do not copy or move it.
    HotspotDevice(TimerFactory& timers, std::shared_ptr<HotspotSockets> sockets,
                  FastLanePlatform platform = FastLanePlatform::android)
        : native(std::make_shared<MethodChannelHotspotNative>(MethodChannel(channels, kHotspotChannel), true, false)),
          lan(timers, [] { return true; }, std::make_shared<const MeshIdentity>(MeshIdentity::create()),
              [] { return false; }, [] { return PeerProfile(); }, [] { return std::shared_ptr<const MeshIdentity>(); },
              [] { return PeerProfile(); }) {
        // Calls from the native wrapper travel over this channel to the shell double, so the
        // handler has to be in place before the backend is first used.
        channels.setNativeHandler(kHotspotChannel, shell.handler());
        HotspotFastLaneHooks hooks;
        // The reservation's two callbacks only log, so the events list shows how often and in what
        // order the LAN was paused and brought back. A complete cycle reads "paused", "resumed".
        hooks.reserveLan = [this] {
            return std::make_shared<HotspotLanReservation>(
                lan,
                [this]() -> QCoro::Task<void> {
                    events.push_back("paused");
                    co_return;
                },
                [this]() -> QCoro::Task<void> {
                    events.push_back("resumed");
                    co_return;
                });
        };
        hooks.approve = [this](const FastLanePreparation&, std::function<bool()>,
                               SharedResult<void>) -> QCoro::Task<bool> {
            if (approvalGate) {
                const SharedResult<bool> gate = *approvalGate;
                co_return co_await gate;
            }
            co_return approved;
        };
        hooks.prepareRadios = [this](bool, FastLaneRole, std::function<bool()>,
                                     SharedResult<void>) -> QCoro::Task<bool> { co_return radiosReady; };
        // Both flags are read through this at each call, so a test can change them after the
        // backend has been built.
        hooks.available = [this] { return available; };
        hooks.sharedNetworkInUse = [this] { return sharedInUse; };
        // Logged separately from the thrown error: some starts end with FastLaneApprovalRequired
        // without this hook having been called, and the refusal table tells the two apart.
        hooks.onPermissionRequired = [this](const FastLanePreparation&) { events.push_back("permission"); };
        backend = std::make_shared<HotspotFastLaneBackend>(platform, native, std::move(sockets), timers, hooks);
    }

    // Builds a request tied to this device: maps sent through updates reach the preparation, and
    // what the backend publishes lands in published. The default token of 24 'T' characters is the
    // one the tests later pass to cancel().
    FastLanePreparation preparation(FastLaneRole role, std::string token = std::string(24, 'T')) {
        FastLanePreparation request;
        request.token = std::move(token);
        request.medium = FastLaneMedium::hotspot;
        request.physicalRole = role;
        request.parameterUpdates = updates;
        request.publishParameters = [this](ValueMap map) -> QCoro::Task<void> {
            published.push_back(map);
            // Runs inside the publishing call, after the map has been recorded. The loopback test
            // relies on this: its callback stores the host's port and forwards the map before
            // publishParameters returns.
            if (onPublish) onPublish(map);
            co_return;
        };
        return request;
    }

    // Members are built in the order of declaration, whatever the initialiser list says: the
    // native wrapper needs channels, and the backend needs native and lan. Destruction runs in
    // reverse, so the backend goes before the objects it was built from. Keep this order when
    // adding members.
    PlatformChannels channels;
    test::HotspotShellDouble shell;
    std::shared_ptr<MethodChannelHotspotNative> native;
    LanTransport lan;
    std::shared_ptr<FastLaneParameterStream> updates = std::make_shared<FastLaneParameterStream>();
    std::shared_ptr<HotspotFastLaneBackend> backend;
    std::vector<std::string> events;
    std::vector<ValueMap> published;
    std::function<void(const ValueMap&)> onPublish;
    std::optional<SharedResult<bool>> approvalGate;
    bool approved = true;
    bool radiosReady = true;
    bool available = true;
    bool sharedInUse = false;
};

class HotspotFastLaneBackendTest : public test::AsyncTest {
protected:
    void TearDown() override {
        // A test may leave refusals queued in the shell double. A leftover one for "stop" would
        // make the close() below fail, so the queue is emptied first.
        device.shell.failures.clear();
        // The backend goes first because it may still hold a reservation on the LAN transport, and
        // the base class comes last because run() and the timers belong to it.
        run(device.backend->close());
        run(device.lan.dispose());
        test::AsyncTest::TearDown();
    }

    std::shared_ptr<ScriptedHotspotSockets> sockets = std::make_shared<ScriptedHotspotSockets>();
    // Declared after sockets because its initialiser takes them; the other way round the device
    // would receive a pointer that has not been built yet.
    HotspotDevice device{timers, sockets};
};

TEST_F(HotspotFastLaneBackendTest, CapabilitiesFollowTheNativeState) {
    auto capabilities = run(device.backend->capabilities());
    EXPECT_EQ(capabilities.media(), std::set<FastLaneMedium>{FastLaneMedium::hotspot});
    EXPECT_TRUE(capabilities.canHostHotspot());
    // The answer replaces the whole state map, so the absent "canHost" has to count as false. One
    // usable role is enough for the hotspot medium to stay on offer.
    device.shell.answers["state"] = Value(ValueMap{{"canJoin", true}});
    capabilities = run(device.backend->capabilities());
    EXPECT_FALSE(capabilities.canHostHotspot());
    EXPECT_TRUE(capabilities.canJoinHotspot());
    EXPECT_EQ(capabilities.media().size(), 1u);
    // A closed backend offers no medium at all, although the shell would still answer that it can
    // join. TearDown closes it a second time, so close() has to bear repetition.
    run(device.backend->close());
    EXPECT_TRUE(run(device.backend->capabilities()).media().empty());
}

TEST_F(HotspotFastLaneBackendTest, PrepareIsRefusedOutsideItsConditions) {
    // Occupies the backend under a token of 24 'H' characters, so that the first row, which
    // changes nothing in its request, is refused merely because another token owns the backend.
    auto held = run(device.backend->prepare(device.preparation(FastLaneRole::listener, std::string(24, 'H'))));
    struct Case {
        const char* name;
        std::function<void(FastLanePreparation&)> change;
        bool busy;
    };
    const Case cases[] = {
        {"busy", [](auto&) {}, true},
        {"unavailable", [this](auto&) { device.available = false; }, false},
        {"shared network in use", [this](auto&) { device.sharedInUse = true; }, false},
        {"another medium", [](auto& p) { p.medium = FastLaneMedium::lan; }, false},
        {"a bad token", [](auto& p) { p.token = "short"; }, false},
    };
    // The busy row must stay first: the next row cancels the 'H' preparation and nothing takes its
    // place.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device.available = true;
        device.sharedInUse = false;
        // All rows expect the same message, so a backend still owned by 'H' would let the later
        // rows pass for the wrong reason. Freeing it and resetting the flags leaves the row's own
        // change as the sole cause of the refusal.
        if (!c.busy && device.backend->current()) run(device.backend->cancel(std::string(24, 'H')));
        auto request = device.preparation(FastLaneRole::listener);
        c.change(request);
        test::expectTaskError<StateError>(device.backend->prepare(request), kHotspotUnavailableOrOwned);
    }
}

TEST_F(HotspotFastLaneBackendTest, TheHostPublishesItsNetworkAndPausesTheLanWhileItLasts) {
    auto prepared = run(device.backend->prepare(device.preparation(FastLaneRole::listener)));
    EXPECT_TRUE(prepared->parameters().empty());
    ASSERT_EQ(device.published.size(), 1u);
    // The name and password come from the shell's answer to "host", while port 41000 comes from
    // the scripted socket host. The map can therefore be published only after listen() has
    // returned.
    EXPECT_EQ(HotspotParameters::fromPrivateMap(device.published[0]),
              HotspotParameters("Ulvoxen 12", "password1", "192.168.49.1", 41000));
    EXPECT_EQ(sockets->listened, (std::vector<std::set<std::string>>{{"192.168.49.1"}}));
    EXPECT_TRUE(device.lan.isPaused());
    // The hosting side ignores every parameter map.
    device.updates->publish(test::hotspotParameters().toPrivateMap());
    auto [ours, theirs] = InMemoryFrameLink::createPair();
    std::shared_ptr<FastLaneLink> link(std::move(ours));
    sockets->host->link.complete(link);
    EXPECT_EQ(run(test::awaitResult(prepared->connection())), link);

    // A cancel with a foreign token has to do nothing: the LAN stays paused and the shell sees no
    // "stop". Only the token that owns the preparation takes the network down.
    run(device.backend->cancel(std::string(24, 'X')));
    EXPECT_TRUE(device.lan.isPaused());
    run(device.backend->cancel(std::string(24, 'T')));
    EXPECT_FALSE(device.lan.isPaused());
    EXPECT_EQ(device.events, (std::vector<std::string>{"paused", "resumed"}));
    // The exact list also rules out extra work: the foreign cancel and the ignored parameter map
    // add no call, and the matching cancel adds a single "stop".
    EXPECT_EQ(device.shell.calls, (std::vector<std::string>{"state", "host", "stop"}));
    EXPECT_EQ(sockets->host->closes, 1);
    // Cancelling also ends the link already handed to the caller. The end reaches the other half
    // of the pair through the event loop, hence the wait. The structured binding is captured
    // through a named reference.
    ASSERT_TRUE(run(hotspotWaitUntil([&theirs = theirs] { return theirs->hasEnded(); })));
    EXPECT_EQ(device.backend->current(), nullptr);
}

TEST_F(HotspotFastLaneBackendTest, TheJoiningSideWaitsForUsableParameters) {
    // fromTask keeps the started preparation running while the test goes on. Passing the task
    // straight to run() would block here, because no parameters have come yet.
    auto preparing = SharedResult<std::shared_ptr<PreparedFastLane>>::fromTask(
        device.backend->prepare(device.preparation(FastLaneRole::connector)));
    settle();
    // An empty map means that nothing is known yet, so the joiner goes on waiting. A filled map
    // with an unusable value is different: port 0 below ends the preparation with a FormatError.
    device.updates->publish(ValueMap{});
    settle();
    EXPECT_FALSE(preparing.isFinished());
    auto bad = test::hotspotParameters().toPrivateMap();
    bad.set("port", 0);
    device.updates->publish(bad);
    EXPECT_EQ(run(test::captureOutcome(preparing)),
              test::errorOutcome<FormatError>("Invalid private hotspot parameters"));
    EXPECT_EQ(device.backend->current(), nullptr);
    EXPECT_FALSE(device.lan.isPaused());

    // The second attempt carries its parameters in the request, so it needs no update from the
    // stream. It also proves that the failed attempt left the backend free to start again.
    auto request = device.preparation(FastLaneRole::connector);
    request.parameters = test::hotspotParameters().toPrivateMap();
    auto prepared = run(device.backend->prepare(request));
    // A single entry, although two preparations ran: the one with port 0 was turned down before it
    // reached the sockets.
    EXPECT_EQ(sockets->connected, std::vector<HotspotParameters>{test::hotspotParameters()});
    EXPECT_EQ(*device.shell.arguments["join"]["ssid"].text(), "Ulvoxen 12");
    auto [ours, theirs] = InMemoryFrameLink::createPair();
    std::shared_ptr<FastLaneLink> link(std::move(ours));
    // prepare() has already returned while this result was still pending, so a prepared lane does
    // not imply a connected one. The link arrives later, through connection().
    sockets->link.complete(link);
    EXPECT_EQ(run(test::awaitResult(prepared->connection())), link);
}

TEST_F(HotspotFastLaneBackendTest, RefusalsOfTheStartLeaveTheBackendFree) {
    struct Case {
        const char* name;
        FastLaneRole role;
        FastLanePlatform platform;
        bool mayPrompt;
        std::function<void(HotspotDevice&)> arrange;
        test::Outcome outcome;
    };
    const auto approval = test::errorOutcome<FastLaneApprovalRequired>(FastLaneApprovalRequired::kMessage);
    // Several rows differ in one setting to show what decides the error. Refused radios give the
    // approval error when mayPrompt is true and kHotspotPermissionUnavailable when it is false. A
    // failed join gives the approval error on android, but passes the shell's own "join refused"
    // on to the caller on windows.
    const Case cases[] = {
        {"approval refused", FastLaneRole::listener, FastLanePlatform::android, false,
         [](auto& d) { d.approved = false; }, approval},
        {"cannot host", FastLaneRole::listener, FastLanePlatform::android, false,
         [](auto& d) { d.shell.answers["state"] = Value(ValueMap{{"canJoin", true}}); },
         test::errorOutcome<StateError>(kHotspotRoleUnavailable)},
        {"cannot join", FastLaneRole::connector, FastLanePlatform::android, false,
         [](auto& d) { d.shell.answers["state"] = Value(ValueMap{{"canHost", true}}); },
         test::errorOutcome<StateError>(kHotspotRoleUnavailable)},
        {"radios refused, prompting allowed", FastLaneRole::listener, FastLanePlatform::android, true,
         [](auto& d) { d.radiosReady = false; }, approval},
        {"radios refused without prompting", FastLaneRole::listener, FastLanePlatform::android, false,
         [](auto& d) { d.radiosReady = false; }, test::errorOutcome<StateError>(kHotspotPermissionUnavailable)},
        {"permission withheld when joining", FastLaneRole::connector, FastLanePlatform::windows, false,
         [](auto& d) { d.shell.errors["join"] = std::make_exception_ptr(HotspotPermissionRequired()); }, approval},
        {"permission withheld when hosting", FastLaneRole::listener, FastLanePlatform::windows, false,
         [](auto& d) { d.shell.errors["host"] = std::make_exception_ptr(HotspotPermissionRequired()); }, approval},
        {"a failed join on android", FastLaneRole::connector, FastLanePlatform::android, false,
         [](auto& d) { d.shell.failures["join"] = 1; }, approval},
        {"a failed join on windows", FastLaneRole::connector, FastLanePlatform::windows, false,
         [](auto& d) { d.shell.failures["join"] = 1; }, test::errorOutcome<PlatformException>("join refused")},
        {"a bad host answer", FastLaneRole::listener, FastLanePlatform::windows, false,
         [](auto& d) { d.shell.answers["host"] = Value(); },
         test::errorOutcome<FormatError>(kInvalidLocalHotspotNetwork)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh device per row, because arrange() leaves altered answers and queued failures
        // behind. Only the scripted sockets are shared with the fixture.
        HotspotDevice other(timers, sockets, c.platform);
        c.arrange(other);
        std::vector<bool> changing;
        auto request = other.preparation(c.role);
        request.mayPrompt = c.mayPrompt;
        // Joining rows would otherwise wait for an update that never comes. Hosting rows ignore
        // the map, so it can be set for all of them.
        request.parameters = test::hotspotParameters().toPrivateMap();
        request.onNetworkChanging = [&changing](bool on) { changing.push_back(on); };
        EXPECT_EQ(run(test::captureOutcome(other.backend->prepare(request))), c.outcome);
        EXPECT_EQ(other.backend->current(), nullptr);
        EXPECT_FALSE(other.lan.isPaused());
        // Holds even for the row in which the shell did host but answered with nothing usable: the
        // native side must give up its token on each failure path, or the next start would find
        // the network owned.
        EXPECT_FALSE(other.native->ownerToken().has_value());
        const bool joined = std::count(other.shell.calls.begin(), other.shell.calls.end(), "join") > 0;
        // The network-changing callback brackets an attempted join on android. "a failed join on
        // android" yields {true, false}, because the false must follow even when the join fails;
        // the same failure on windows yields an empty list, as does "cannot join", which ends
        // before the shell is asked to join.
        const std::vector<bool> expectedChanges =
            joined && c.platform == FastLanePlatform::android ? std::vector<bool>{true, false} : std::vector<bool>{};
        EXPECT_EQ(changing, expectedChanges);
        // The row's name is part of the test: rows containing "permission" expect the hook to run
        // once, the others not at all. Renaming a row can therefore change what it checks.
        const bool permission = std::string(c.name).find("permission") != std::string::npos;
        EXPECT_EQ(std::count(other.events.begin(), other.events.end(), "permission"), permission ? 1 : 0);
        // TearDown covers only the fixture's own device, so the row's device is shut down here,
        // the backend before its LAN transport.
        run(other.backend->close());
        run(other.lan.dispose());
    }
}

TEST_F(HotspotFastLaneBackendTest, ALostTokenClosesThePreparationAndKeepsTheBackendBusyUntilCancel) {
    auto prepared = run(device.backend->prepare(device.preparation(FastLaneRole::listener)));
    // Plays the shell's part and calls into the application, reporting that the network of the
    // owning token has gone. The 24 'T' characters match the default token of preparation().
    run(device.channels.invokeApplication(kHotspotChannel, kHotspotLostMethod,
                                          Value(ValueMap{{"token", std::string(24, 'T')}})));
    EXPECT_EQ(run(test::captureOutcome(prepared->connection())),
              test::errorOutcome<FastLaneConnectionException>(FastLaneConnectionException::kMessage));
    // The LAN is released by work that goes on after the connection has failed, so its return is
    // awaited rather than checked at once.
    ASSERT_TRUE(run(hotspotWaitUntil([&] { return !device.lan.isPaused(); })));
    // Losing the network frees the LAN but not the backend: the slot belongs to the old token
    // until its owner calls cancel(). Only then can the preparation with the 'U' token succeed.
    test::expectTaskError<StateError>(device.backend->prepare(device.preparation(FastLaneRole::listener, std::string(24, 'U'))),
                                      kHotspotUnavailableOrOwned);
    run(device.backend->cancel(std::string(24, 'T')));
    run(device.backend->prepare(device.preparation(FastLaneRole::listener, std::string(24, 'U'))));
}

TEST_F(HotspotFastLaneBackendTest, ClosingTheBackendWhileStartingStopsTheNativeNetwork) {
    // Holds the start inside listen(), after the shell has brought the network up and before there
    // is a prepared lane to hand out.
    sockets->listenGate = SharedResult<void>();
    auto preparing = SharedResult<std::shared_ptr<PreparedFastLane>>::fromTask(
        device.backend->prepare(device.preparation(FastLaneRole::listener)));
    // listen() records its addresses before it waits on the gate, so a non-empty list means the
    // start is suspended exactly there.
    ASSERT_TRUE(run(hotspotWaitUntil([&] { return !sockets->listened.empty(); })));
    EXPECT_TRUE(device.native->ownerToken().has_value());
    // close() begins while the start is still suspended, and settle() lets it run as far as it
    // can. Opening the gate afterwards lets the start go on, and it has to notice that it was
    // cancelled although listen() itself succeeded.
    auto closing = SharedResult<void>::fromTask(device.backend->close());
    settle();
    sockets->listenGate->complete();
    run(test::awaitResult(closing));
    EXPECT_EQ(run(test::captureOutcome(preparing)), test::errorOutcome<StateError>(kHotspotCancelled));
    // Closing and the abandoned start both have a reason to take the network down, yet the shell
    // must be told just once.
    EXPECT_EQ(std::count(device.shell.calls.begin(), device.shell.calls.end(), "stop"), 1);
    EXPECT_FALSE(device.native->ownerToken().has_value());
    EXPECT_FALSE(device.lan.isPaused());
}

TEST_F(HotspotFastLaneBackendTest, AFailedStopIsRetriedEveryTenSecondsUntilTheLanComesBack) {
    run(device.backend->prepare(device.preparation(FastLaneRole::listener)));
    // Two refusals are queued: the first meets the cancel itself, the second the first retry. The
    // stop calls come at 0 s (refused), 10 s (refused) and 20 s (accepted).
    device.shell.failures["stop"] = 2;
    test::expectTaskError<PlatformException>(device.backend->cancel(std::string(24, 'T')), "stop refused");
    // The caller gets the error, but the hotspot may still be up, so the LAN stays paused until a
    // stop has gone through.
    EXPECT_TRUE(device.lan.isPaused());
    // One second short of the interval nothing may happen; the further second below triggers the
    // retry. settle() after each advance() lets the work woken by the timer run before the calls
    // are counted.
    advance(9s);
    settle();
    EXPECT_EQ(std::count(device.shell.calls.begin(), device.shell.calls.end(), "stop"), 1);
    advance(1s);
    settle();
    EXPECT_EQ(std::count(device.shell.calls.begin(), device.shell.calls.end(), "stop"), 2);
    EXPECT_TRUE(device.lan.isPaused());
    advance(10s);
    settle();
    EXPECT_EQ(std::count(device.shell.calls.begin(), device.shell.calls.end(), "stop"), 3);
    EXPECT_FALSE(device.lan.isPaused());
    EXPECT_EQ(device.events, (std::vector<std::string>{"paused", "resumed"}));
    // After the accepted stop no retry may remain scheduled: six more intervals pass and the count
    // stays at 3.
    advance(60s);
    settle();
    EXPECT_EQ(std::count(device.shell.calls.begin(), device.shell.calls.end(), "stop"), 3);
}

TEST(HotspotSocketTargetTest, OnlyTheTargetItselfIsOpened) {
    const HotspotSocketTarget target{"127.0.0.1", 40000, std::nullopt, nullptr};
    EXPECT_NO_THROW(checkHotspotSocketTarget(target, "http", "127.0.0.1", 40000, false));
    struct Case {
        const char* name;
        std::string scheme;
        std::string host;
        std::uint16_t port;
        bool proxy;
    };
    const Case cases[] = {
        {"another host", "http", "127.0.0.2", 40000, false},
        {"another port", "http", "127.0.0.1", 40001, false},
        {"https", "https", "127.0.0.1", 40000, false},
        {"through a proxy", "http", "127.0.0.1", 40000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<FormatError>([&] { checkHotspotSocketTarget(target, c.scheme, c.host, c.port, c.proxy); },
                                       kUnexpectedHotspotSocketTarget);
    }
}

TEST(HotspotLinkTest, FramesAreOneTo65536Bytes) {
    auto [ours, theirs] = InMemoryFrameLink::createPair();
    std::shared_ptr<FrameLink> channel(std::move(ours));
    HotspotLink link(channel);
    // Both sides of the permitted range are tried: 0 and 65537 bytes are refused when written,
    // while 65536 passes in both directions below.
    test::expectTaskError<FormatError>(link.write(Bytes{}), kInvalidHotspotFrame);
    test::expectTaskError<FormatError>(link.write(Bytes(65537, 1)), kInvalidHotspotFrame);
    std::vector<std::size_t> heard;
    QObject::connect(theirs.get(), &FrameLink::received,
                     [&](const FrameLinkItem& item) { heard.push_back(std::get<Bytes>(item).size()); });
    test::runTask(link.write(Bytes(65536, 1)));
    std::vector<std::size_t> got;
    QObject::connect(&link, &FrameLink::received,
                     [&](const FrameLinkItem& item) { got.push_back(std::get<Bytes>(item).size()); });
    test::runTask(theirs->write(Bytes(65536, 2)));
    ASSERT_TRUE(test::runTask(hotspotWaitUntil([&] { return heard.size() == 1 && got.size() == 1; })));
    // The raw end of the pair has no such limit, so it can send what a HotspotLink would refuse to
    // write. On the receiving side an oversized frame is not delivered, which is why got stays at
    // 1; it ends the link with the frame error as its reason.
    test::runTask(theirs->write(Bytes(65537, 2)));
    ASSERT_TRUE(test::runTask(hotspotWaitUntil([&] { return link.hasEnded(); })));
    EXPECT_EQ(link.failure(), kInvalidHotspotFrame);
    EXPECT_EQ(got.size(), 1u);
    // One byte is a valid size, so this refusal comes from the link having ended and not from the
    // length check.
    test::expectTaskError<StateError>(link.write(Bytes(1, 1)), kHotspotLinkClosed);
}

// --- end to end on loopback ---------------------------------------------------

// The host's sockets on loopback: the network's address 192.168.49.1 stands
// for 127.0.0.2, the only address of the temporary interface.
PlatformHotspotSocketsOptions hotspotLoopbackHostOptions() {
    PlatformHotspotSocketsOptions options;
    options.addressAllowed = [](const std::string&) { return true; };
    options.localAddressOf = [](const std::string& address) {
        return address == "192.168.49.1" ? std::string("127.0.0.2") : address;
    };
    options.interfaceAddresses = []() -> QCoro::Task<std::vector<std::string>> {
        co_return std::vector<std::string>{"127.0.0.2"};
    };
    options.listLoopbackAliases = true;
    return options;
}

class HotspotForwarderTest : public test::AsyncTest {};

TEST_F(HotspotForwarderTest, OnlyTheExpectedClientIsRelayedAndShownTheProxySecret) {
    // The shell's proxy as the forwarder's target: what reaches it, per connection.
    QTcpServer proxy;
    ASSERT_TRUE(proxy.listen(QHostAddress(QHostAddress::LocalHost), 0));
    std::vector<std::shared_ptr<QByteArray>> arrivals;
    // One signal can stand for several waiting connections, so the queue is drained. Each
    // connection gets its own buffer, shared with its handler, so that growing the vector does not
    // disturb a handler already connected.
    QObject::connect(&proxy, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* arrival = proxy.nextPendingConnection()) {
            auto bytes = std::make_shared<QByteArray>();
            arrivals.push_back(bytes);
            QObject::connect(arrival, &QTcpSocket::readyRead, [arrival, bytes] { bytes->append(arrival->readAll()); });
        }
    });
    const Bytes secret(kHotspotProxySecretSize, 0x5c);
    HotspotSocketTarget target;
    target.host = "127.0.0.1";
    target.port = proxy.serverPort();
    target.proxySecret = std::make_shared<const SecretBytes>(ByteView(secret));
    HotspotForwarder forwarder(target);
    forwarder.listen();
    QTcpSocket client;
    // A function rather than a number, because the client has no port yet: localPort() is 0 until
    // it connects, which matches no real peer. The forwarder can recognise the client only by
    // asking again later.
    forwarder.expectClient([&client]() -> std::uint16_t { return client.localPort(); });

    // Another program comes first and speaks first: it waits while the
    // expected client is not there yet, and is closed once it is.
    QTcpSocket intruder;
    intruder.connectToHost(QHostAddress(QHostAddress::LocalHost), forwarder.port());
    // Being connected here means only that the system completed the TCP handshake. It does not say
    // that the forwarder has accepted the connection for relaying.
    ASSERT_TRUE(test::runTask(hotspotWaitUntil([&] { return intruder.state() == QAbstractSocket::ConnectedState; })));
    intruder.write("GET /ulvox/v1/stolen HTTP/1.1\r\n\r\n");
    // The condition is never true, so this lets the event loop run for the full 50 ms. That
    // nothing arrives can be checked only after the traffic has had time to come through.
    test::runTask(hotspotWaitUntil([] { return false; }, 50ms));
    EXPECT_TRUE(arrivals.empty());

    client.connectToHost(QHostAddress(QHostAddress::LocalHost), forwarder.port());
    ASSERT_TRUE(test::runTask(hotspotWaitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; })));
    client.write("hello");
    // The target must see the four-byte mark, then the secret, then the client's own bytes.
    // Comparing the whole buffer also shows that the preamble is sent once and that nothing of the
    // intruder's request is mixed in.
    QByteArray expected("UXHP");
    expected.append(reinterpret_cast<const char*>(secret.data()), static_cast<qsizetype>(secret.size()));
    expected.append("hello");
    ASSERT_TRUE(test::runTask(hotspotWaitUntil([&] { return arrivals.size() == 1 && *arrivals[0] == expected; })));
    ASSERT_TRUE(test::runTask(hotspotWaitUntil([&] { return intruder.state() == QAbstractSocket::UnconnectedState; })));
    // The intruder is closed without receiving a byte, so it learns nothing of the secret or of
    // the target's answers.
    EXPECT_TRUE(intruder.readAll().isEmpty());

    // A later connection finds nobody listening.
    QTcpSocket late;
    late.connectToHost(QHostAddress(QHostAddress::LocalHost), forwarder.port());
    EXPECT_TRUE(test::runTask(hotspotWaitUntil([&] { return late.state() == QAbstractSocket::UnconnectedState; })));
    EXPECT_EQ(arrivals.size(), 1u);
}

// The shell's local proxy: reads the 36-byte preamble, then relays to the
// host on the temporary network (here the host's loopback listener).
class ShellProxyDouble : public QObject {
public:
    // The target's port is a function because the host starts listening after this proxy has been
    // built. It is asked for when the preamble is complete, and by then the host must have
    // published its port.
    explicit ShellProxyDouble(std::function<std::uint16_t()> targetPort) : m_targetPort(std::move(targetPort)) {
        m_server.listen(QHostAddress(QHostAddress::LocalHost), 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = m_server.nextPendingConnection()) accept(client);
        });
    }
    std::uint16_t port() const { return m_server.serverPort(); }
    // Kept from the first connection that delivers 36 bytes. It doubles as the mark that the proxy
    // has been used: a later client is accepted, but no target connection is opened for it, so use
    // one proxy per joiner.
    QByteArray preamble;

private:
    void accept(QTcpSocket* client) {
        // Owned by the client socket, which in turn belongs to the server, so both go away with
        // the proxy.
        auto* target = new QTcpSocket(client);
        auto buffered = std::make_shared<QByteArray>();
        // TCP keeps no message borders, so the preamble can come in pieces or together with the
        // request. If 156 bytes arrive in one read, 36 become the preamble and 120 stay in the
        // buffer until the target is connected. Once it is, further reads are passed on directly.
        QObject::connect(client, &QTcpSocket::readyRead, this, [this, client, target, buffered] {
            buffered->append(client->readAll());
            if (preamble.isEmpty() && buffered->size() >= 36) {
                preamble = buffered->left(36);
                buffered->remove(0, 36);
                target->connectToHost(QStringLiteral("127.0.0.2"), m_targetPort());
            }
            if (target->state() == QAbstractSocket::ConnectedState && !buffered->isEmpty()) {
                target->write(*buffered);
                buffered->clear();
            }
        });
        QObject::connect(target, &QTcpSocket::connected, this, [target, buffered] {
            target->write(*buffered);
            buffered->clear();
        });
        QObject::connect(target, &QTcpSocket::readyRead, this, [client, target] { client->write(target->readAll()); });
        // Either side's end closes the other. Data already written is still sent before the
        // disconnect, and calling disconnectFromHost() on an unconnected socket has no effect, so
        // the two connections do not chase each other.
        QObject::connect(target, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        QObject::connect(client, &QTcpSocket::disconnected, target, &QTcpSocket::disconnectFromHost);
    }

    QTcpServer m_server;
    std::function<std::uint16_t()> m_targetPort;
};

// A host that answers the joiner's upgrade and sends its first frame in the
// same write, as a session that speaks first at once does: the joiner reads
// both in one go, and Qt hands the frame on before the connection's waiter
// resumes.
class EagerWebSocketHost : public QObject {
public:
    // The frame must be at most 125 bytes, because its size is written as a single length byte and
    // the values 126 and 127 announce longer length fields.
    explicit EagerWebSocketHost(QByteArray firstFrame) : m_firstFrame(std::move(firstFrame)) {
        m_server.listen(QHostAddress(QHostAddress::LocalHost), 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = m_server.nextPendingConnection()) accept(client);
        });
    }
    std::uint16_t port() const { return m_server.serverPort(); }

private:
    void accept(QTcpSocket* client) {
        auto request = std::make_shared<QByteArray>();
        QObject::connect(client, &QTcpSocket::readyRead, this, [this, client, request] {
            // The request may arrive in several reads, so it is collected until the blank line
            // that ends the headers. Only the first complete request is answered; bytes that come
            // afterwards are ignored.
            request->append(client->readAll());
            const auto end = request->indexOf("\r\n\r\n");
            if (end < 0 || m_answered) return;
            m_answered = true;
            QByteArray key;
            // Splitting at the newline leaves a carriage return on each line, which trimmed()
            // removes along with the blank after the colon. The name is compared in lower case
            // because header names ignore case, and 18 is the length of "sec-websocket-key:".
            for (const QByteArray& line : request->left(end).split('\n')) {
                if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(18).trimmed();
            }
            // The accept value has to be computed from the key of this very request, because the
            // client checks it and drops the connection when it does not match.
            QByteArray answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: " +
                                QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                                         QCryptographicHash::Sha1)
                                    .toBase64() +
                                "\r\n\r\n";
            // A final binary frame, followed by its length without the mask bit, since a server
            // sends unmasked. For the 61-byte frame of the test the second byte is 0x3D.
            answer.append(static_cast<char>(0x82));
            answer.append(static_cast<char>(m_firstFrame.size()));
            answer.append(m_firstFrame);
            client->write(answer);
        });
    }

    QTcpServer m_server;
    QByteArray m_firstFrame;
    bool m_answered = false;
};

TEST_F(HotspotFastLaneBackendTest, AFrameThatComesWithTheHostsHandshakeAnswerReachesTheJoiner) {
    const QByteArray first(61, 'c');
    EagerWebSocketHost host(first);
    PlatformHotspotSockets sockets(timers);
    HotspotJoinedNetwork joined;
    // The host takes the place of the shell's proxy, so the preamble arrives in front of the HTTP
    // request. That does no harm: the host searches for the blank line and the key header, and a
    // secret made of 0x21 bytes contains no line break.
    joined.proxyPort = host.port();
    joined.proxySecret = std::make_shared<const SecretBytes>(ByteView(Bytes(kHotspotProxySecretSize, 0x21)));
    auto link = run(sockets.connect(std::string(24, 'F'), HotspotParameters("Ulvoxen 12", "password1", "192.168.49.1", 41000),
                                    joined));
    ASSERT_TRUE(link);
    std::vector<Bytes> heard;
    // The handler is attached only after connect() has returned, and by then the frame may already
    // have been read. The test passes only if the link keeps early frames until somebody listens.
    QObject::connect(link.get(), &FrameLink::received,
                     [&](const FrameLinkItem& item) { heard.push_back(std::get<Bytes>(item)); });
    ASSERT_TRUE(run(hotspotWaitUntil([&] { return !heard.empty(); }, 2s)));
    EXPECT_EQ(heard, std::vector<Bytes>{Bytes(first.begin(), first.end())});
    run(link->close());
}

TEST_F(HotspotFastLaneBackendTest, BothRolesEndToEndOnLoopback) {
    auto hostSockets = std::make_shared<PlatformHotspotSockets>(timers, hotspotLoopbackHostOptions());
    HotspotDevice alice(timers, hostSockets);
    auto joinSockets = std::make_shared<PlatformHotspotSockets>(timers);
    HotspotDevice bob(timers, joinSockets);

    // Zero until the host publishes. The proxy's function reads the variable by reference, so it
    // sees the value stored by the callback below.
    std::uint16_t hostPort = 0;
    ShellProxyDouble proxy([&] { return hostPort; });
    const Bytes secret(32, 0x5c);
    bob.shell.answers["join"] = Value(ValueMap{{"proxyPort", static_cast<int>(proxy.port())}, {"proxySecret", secret}});
    // Both sides need the same token, because it is part of the WebSocket path under which the
    // joiner looks for the host.
    const std::string token(24, 'E');
    alice.onPublish = [&](const ValueMap& map) {
        // The port is stored before the map is passed on, because publishing to the other device
        // may set its join going, and the proxy needs the port as soon as that connection arrives.
        hostPort = static_cast<std::uint16_t>(*map.get("port").integer());
        bob.updates->publish(map);
    };

    // The joiner starts first and waits without parameters. Preparing the host then publishes
    // them, which moves both sides forward in the same event loop.
    auto joining = SharedResult<std::shared_ptr<PreparedFastLane>>::fromTask(
        bob.backend->prepare(bob.preparation(FastLaneRole::connector, token)));
    auto hosted = run(alice.backend->prepare(alice.preparation(FastLaneRole::listener, token)));
    auto joined = run(test::awaitResult(joining));
    auto hostLink = run(test::awaitResult(hosted->connection()));
    auto joinLink = run(test::awaitResult(joined->connection()));
    EXPECT_TRUE(alice.lan.isPaused());
    EXPECT_TRUE(bob.lan.isPaused());

    QByteArray expected("UXHP");
    expected.append(reinterpret_cast<const char*>(secret.data()), 32);
    EXPECT_EQ(proxy.preamble, expected);

    std::vector<Bytes> heard;
    QObject::connect(hostLink.get(), &FrameLink::received,
                     [&](const FrameLinkItem& item) { heard.push_back(std::get<Bytes>(item)); });
    // The largest and the smallest frame cross the real sockets one after the other, and the count
    // of 2 shows that they were neither split nor merged.
    run(joinLink->write(Bytes(65536, 3)));
    run(joinLink->write(Bytes{9}));
    ASSERT_TRUE(run(hotspotWaitUntil([&] { return heard.size() == 2; })));
    EXPECT_EQ(heard[0], Bytes(65536, 3));
    test::expectTaskError<FormatError>(joinLink->write(Bytes(65537, 3)), kInvalidHotspotFrame);

    // A second WebSocket on the host's path is closed; the first stays the link.
    QWebSocket second;
    bool secondClosed = false;
    QObject::connect(&second, &QWebSocket::disconnected, [&] { secondClosed = true; });
    // The path carries the right token, so this connection is turned away because the place is
    // taken and not because of a wrong address.
    second.open(QUrl(QString::fromStdString("ws://127.0.0.2:" + std::to_string(hostPort) + "/ulvox/v1/" + token)));
    ASSERT_TRUE(run(hotspotWaitUntil([&] { return secondClosed; })));
    // Writing on the first link after the second one has been closed shows that the refusal did
    // not touch it.
    run(hostLink->write(Bytes{7}));
    EXPECT_FALSE(hostLink->hasEnded());

    run(bob.backend->cancel(token));
    run(alice.backend->cancel(token));
    EXPECT_FALSE(alice.lan.isPaused());
    EXPECT_FALSE(bob.lan.isPaused());
    EXPECT_EQ(alice.events, (std::vector<std::string>{"paused", "resumed"}));
    EXPECT_EQ(bob.events, (std::vector<std::string>{"paused", "resumed"}));
    // Both devices are local to the test, so TearDown does not reach them. Each backend is closed
    // before the LAN transport it reserves.
    run(alice.backend->close());
    run(bob.backend->close());
    run(alice.lan.dispose());
    run(bob.lan.dispose());
}

// --- through the fast-lane coordinator ----------------------------------------

// One device of the pair: its hotspot backend on loopback sockets inside the
// composite the coordinator talks to. It can only host or only join, so the
// offerer's role follows from the pair.
struct HotspotCoordinatorSide {
    HotspotCoordinatorSide(TimerFactory& timers, const std::string& name, bool hosts)
        : hotspot(timers, std::make_shared<PlatformHotspotSockets>(timers, hotspotLoopbackHostOptions())),
          composite(std::make_shared<CompositeFastLaneBackend>(
              FastLanePlatform::android,
              CompositeFastLaneBackend::Served{{FastLaneMedium::hotspot, hotspot.backend}})),
          coordinator(name) {
        // The state is set before a coordinator can ask for capabilities. With exactly one ability
        // on each side, only one split of the roles is possible.
        hotspot.shell.answers["state"] = Value(ValueMap{{hosts ? "canHost" : "canJoin", true}});
    }

    // The composite is built from this member's backend, so hotspot has to be declared first.
    HotspotDevice hotspot;
    std::shared_ptr<CompositeFastLaneBackend> composite;
    test::CoordinatorDevice coordinator;
};

class HotspotCoordinatorTest : public test::AsyncTest {
protected:
    // Closes from the outside in: the coordinator that uses the composite, the composite, the
    // backend behind it and finally the LAN transport. The side is held by reference, so it must
    // outlive the task; the test runs each task to its end within the row.
    QCoro::Task<void> closeSide(HotspotCoordinatorSide& side) {
        auto closing = side.coordinator.coordinator->close();
        co_await closing;
        auto compositeClosing = side.composite->close();
        co_await compositeClosing;
        auto backendClosing = side.hotspot.backend->close();
        co_await backendClosing;
        auto disposing = side.hotspot.lan.dispose();
        co_await disposing;
    }

    ProtocolClock clock = makeProtocolClock(timers);
};

TEST_F(HotspotCoordinatorTest, BothRolesBringUpTheAuthenticatedLaneWhileTheLanIsPaused) {
    struct Case {
        const char* name;
        bool aliceHosts;
    };
    // Alice opens the lane in both rows, so the offerer is tried once as the joining side and once
    // as the hosting side.
    const Case cases[] = {{"Alice joins Bob's network", false}, {"Alice hosts for Bob", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HotspotCoordinatorSide alice(timers, "Alice", c.aliceHosts);
        HotspotCoordinatorSide bob(timers, "Bob", !c.aliceHosts);
        HotspotCoordinatorSide& host = c.aliceHosts ? alice : bob;
        HotspotCoordinatorSide& joiner = c.aliceHosts ? bob : alice;
        test::pairCoordinators(alice.coordinator, alice.composite, bob.coordinator, bob.composite, timers,
                               [this] { return clock.now(); });
        // Reads the port from the newest parameter message the host has sent, and gives 0 before
        // there is one. The proxy asks when the joiner's connection arrives, and the check of the
        // published network below uses the same value.
        const auto publishedPort = [&host]() -> std::uint16_t {
            const auto notes = test::coordinatorRequestsSent(host.coordinator, "fastParameters");
            if (notes.empty()) return 0;
            return static_cast<std::uint16_t>(*notes.back().get("parameters").asMap().get("port").integer());
        };
        ShellProxyDouble proxy(publishedPort);
        const Bytes secret(32, 0x3a);
        // Must be in place before open(), because the join happens while the lane is being brought
        // up.
        joiner.hotspot.shell.answers["join"] =
            Value(ValueMap{{"proxyPort", static_cast<int>(proxy.port())}, {"proxySecret", secret}});

        auto lease = run(alice.coordinator.coordinator->open(bob.coordinator.id(), "file-1", 1000,
                                                             std::string(64, 'a'), {}));
        ASSERT_TRUE(lease);
        // open() returns once Alice's side is ready. Bob may install his end a moment later, so
        // his list is awaited before the two are compared.
        ASSERT_TRUE(run(hotspotWaitUntil([&] { return bob.coordinator.installs.size() == 1; })));
        EXPECT_EQ(alice.coordinator.installs, std::vector<std::string>{bob.coordinator.id()});
        EXPECT_EQ(bob.coordinator.installs, std::vector<std::string>{alice.coordinator.id()});

        // The host published its network once; the joiner joined that network
        // and reached the host only through the shell's proxy.
        const auto notes = test::coordinatorRequestsSent(host.coordinator, "fastParameters");
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(HotspotParameters::fromPrivateMap(notes[0].get("parameters").asMap()),
                  HotspotParameters("Ulvoxen 12", "password1", "192.168.49.1", publishedPort()));
        // Parameters travel in one direction only. A joiner that published some would have taken
        // the hosting role as well.
        EXPECT_TRUE(test::coordinatorRequestsSent(joiner.coordinator, "fastParameters").empty());
        EXPECT_EQ(*joiner.hotspot.shell.arguments["join"]["ssid"].text(), "Ulvoxen 12");
        EXPECT_EQ(std::count(host.hotspot.shell.calls.begin(), host.hotspot.shell.calls.end(), "join"), 0);
        EXPECT_EQ(std::count(joiner.hotspot.shell.calls.begin(), joiner.hotspot.shell.calls.end(), "host"), 0);
        QByteArray preamble("UXHP");
        preamble.append(reinterpret_cast<const char*>(secret.data()), 32);
        EXPECT_EQ(proxy.preamble, preamble);

        // A single "paused" on both sides while the lane is in use: the LAN must not have been
        // resumed between bringing up the hotspot and authenticating the lane.
        for (auto* side : {&alice, &bob}) {
            EXPECT_TRUE(side->hotspot.lan.isPaused());
            EXPECT_EQ(side->hotspot.events, std::vector<std::string>{"paused"});
        }
        run(lease->lane()->send(Bytes(16384, 7), true));
        ASSERT_TRUE(run(hotspotWaitUntil([&] { return !bob.coordinator.delivered.empty(); })));
        EXPECT_EQ(bob.coordinator.delivered, std::vector<Bytes>{Bytes(16384, 7)});

        run(test::awaitResult(lease->close()));
        // Closing Alice's lease has to undo Bob's side too, although he holds no lease here. The
        // wait covers the LAN's return as well, since that follows the stopping of the network and
        // can come after the attempt has ended.
        ASSERT_TRUE(run(hotspotWaitUntil([&] {
            return !alice.coordinator.coordinator->hasCurrentAttempt() &&
                   !bob.coordinator.coordinator->hasCurrentAttempt() && !alice.hotspot.lan.isPaused() &&
                   !bob.hotspot.lan.isPaused();
        })));
        EXPECT_EQ(alice.coordinator.uninstalls, std::vector<std::string>{bob.coordinator.id() + ":lane"});
        EXPECT_EQ(bob.coordinator.uninstalls, std::vector<std::string>{alice.coordinator.id() + ":lane"});
        for (auto* side : {&alice, &bob}) {
            EXPECT_EQ(side->hotspot.events, (std::vector<std::string>{"paused", "resumed"}));
            EXPECT_FALSE(side->hotspot.native->ownerToken().has_value());
            EXPECT_EQ(side->hotspot.backend->current(), nullptr);
        }
        // Taking down the lane stops the host's network exactly once, even though the end of the
        // lease and the loss of the peer both lead there.
        EXPECT_EQ(std::count(host.hotspot.shell.calls.begin(), host.hotspot.shell.calls.end(), "stop"), 1);
        run(closeSide(alice));
        run(closeSide(bob));
    }
}

}  // namespace
}  // namespace ulvox

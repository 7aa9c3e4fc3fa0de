// The transport's life over the service fixture: the start (as a table) and
// the DNS-SD events it follows, the Bluetooth start with its one-time
// explanation, the maintenance drain and its timers on virtual time, the
// eligibility pause, the beacon hand-over, the shutdown and its mended
// failure handling, and the hook-up's reactions. The hooks into the other
// concerns record what the life asks of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QHostAddress>
#include <QTcpServer>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "transport_life_fakes.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvox_async/operation_chain.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/test_support/test_device.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_hookup.h"
#include "ulvoxen_app/transport_service/core/transport_hosting.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lan_browsing.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_maintenance.h"
#include "ulvoxen_app/transport_service/core/transport_shutdown.h"
#include "ulvoxen_app/transport_service/core/transport_start.h"
#include "ulvoxen_app/transport_service/testing/memory_dns_sd.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using transport::TransportLanBrowsing;
using transport::TransportShutdown;

// A gate a hook waits on until the test opens it.
struct LifeGate {
    // The coroutine suspends until open() completes the result. Once the gate is open, a later
    // wait() goes straight through, so a test that calls the same hook again needs no second gate.
    QCoro::Task<void> wait() {
        // The copy sits in the coroutine frame and shares the gate's outcome, so the handle being
        // awaited does not depend on the gate object itself while the coroutine is suspended.
        auto held = result;
        co_await held;
    }
    // TearDown() opens the gates again, including those a test has already opened, so completing
    // twice has to be harmless.
    void open() { result.complete(); }
    // Copies share one outcome. Tests rely on this when they give a copy to
    // permissions->locationGate and later open the gate through this member.
    SharedResult<void> result;
};

// Accepts the writes and stores nothing, so a real ConnectionService can run on its in-memory
// state without a database behind it.
class LifeConnectionRows final : public ConnectionRowStore {
public:
    QCoro::Task<void> saveConnection(std::string, std::string, std::string) override { co_return; }
    QCoro::Task<void> updateConnection(std::string, std::string, std::string) override { co_return; }
    QCoro::Task<void> removeConnection(std::string) override { co_return; }
};

// Holds the fakes outside the service, so a test can prepare them before buildLife() and still
// read them after the service is gone. The usual order is to set up the fakes, call buildLife(),
// assign hooks and then start. Table tests go through this once per row and therefore close the
// service and replace the registry in between.
class TransportLifeTest : public test::TransportServiceFixture {
protected:
    void TearDown() override {
        // Whatever a test held open is released before the service goes.
        for (auto& gate : gates) gate->open();
        // Opening a gate only makes the waiting coroutines ready. They run here, while the service
        // and the hooks' captured objects are still in place, instead of during the base class's
        // teardown.
        settle();
        test::TransportServiceFixture::TearDown();
    }

    // The service over loopback with the life's fakes, initialised; the
    // user may communicate and the profile is complete.
    void buildLife() {
        // The lambda reads the fixture's members when it is run and not when it is assigned. A
        // test that replaces prompt, discovery or permissions must therefore do so before it calls
        // buildLife().
        tuneDependencies = [this](transport::TransportDependencies& dependencies) {
            // Port 0 lets the operating system pick a free port, so test runs beside each other do
            // not collide over a fixed one.
            dependencies.lanHost = transport::LanHostSettings{{"127.0.0.1"}, 0};
            dependencies.discovery = discovery;
            dependencies.blePermissions = permissions;
            dependencies.bluetoothPrompt = prompt;
            // The factory is a plain member of the fixture, so the shared pointer gets a deleter
            // that does nothing. An ordinary one would try to delete an object that was not
            // allocated with new.
            dependencies.dnsSdBrowser = std::shared_ptr<DnsSdBrowserFactory>(&dnsSd, [](DnsSdBrowserFactory*) {});
            // Handed over as a function, so it gives whatever the member holds at the time of the
            // call. It is null except in the test that registers a ConnectionService.
            dependencies.connections = [this] { return connections; };
        };
        build();
        initialize();
        login->username = QStringLiteral("Alice");
        ASSERT_TRUE(login->canCommunicate());
    }

    // Gates are held by pointer, so the returned reference stays valid when a later call makes the
    // vector grow. They stay registered until teardown, which opens whatever is still closed.
    LifeGate& gate() {
        gates.push_back(std::make_unique<LifeGate>());
        return *gates.back();
    }

    // The hooks belong to the current service. Assign them after buildLife(), and again for a
    // service built later, because a new service does not carry over what a test set on the old
    // one.
    transport::TransportLifeHooks& hooks() { return service->lifeHooks(); }

    void startService() { runAdvancing(service->start()); }

    // A service found and resolved on the local network.
    static DnsSdDiscoveredService lanService(const std::string& name, const std::string& id, int port = 40001) {
        DnsSdDiscoveredService found;
        found.name = name;
        found.type = TransportLanBrowsing::kServiceType;
        found.addresses = {"127.0.0.9"};
        found.port = port;
        // The id attribute is what makes a service admissible: the discovery table's row with its
        // attributes cleared is refused even though its address and port are valid.
        found.attributes = {{"id", id}};
        return found;
    }

    // The keys come in the container's own order, oldest first, and the tests compare that order.
    // When "Ulvoxen-A" is confirmed again after "Ulvoxen-B" was found, the list reads b, a.
    std::vector<std::string> foundKeys() const {
        std::vector<std::string> keys;
        for (const auto& entry : service->lanBrowsing().services()) keys.push_back(entry.first);
        return keys;
    }

    // Like foundKeys(), but for services reported lost. A name can be here without having been
    // found first, and while it is, a resolve for it is ignored.
    std::vector<std::string> lostKeys() const {
        std::vector<std::string> keys;
        for (const auto& entry : service->lanBrowsing().lostServices()) keys.push_back(entry.first);
        return keys;
    }

    std::shared_ptr<test::LifeDiscoveryService> discovery = std::make_shared<test::LifeDiscoveryService>();
    std::shared_ptr<test::LifePermissions> permissions = std::make_shared<test::LifePermissions>();
    std::shared_ptr<test::LifePrompt> prompt = std::make_shared<test::LifePrompt>();
    // Null unless a test assigns it; buildLife() hands out a function that reads it.
    std::shared_ptr<ConnectionService> connections;
    // Outlives the services built in one test, so its counters run on from row to row. Table tests
    // therefore compare differences and not totals.
    MemoryDnsSd dnsSd;
    std::vector<std::unique_ptr<LifeGate>> gates;
};

// --- start --------------------------------------------------------------------------

TEST_F(TransportLifeTest, StartTable) {
    // The last two setups go wrong during the start itself: one begins the shutdown from inside
    // the hosting step, the other takes the LAN transport away so that hosting throws.
    enum class Setup { mayNotCommunicate, once, twice, closedWhileHosting, withoutLanTransport };
    struct Case {
        const char* name;
        Setup setup;
        bool started;
        bool maintenanceArmed;
        bool hosting;
        std::size_t browsers;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"may not communicate", Setup::mayNotCommunicate, false, false, false, 0, std::nullopt},
        {"once", Setup::once, true, true, true, 1, std::nullopt},
        {"twice", Setup::twice, true, true, true, 1, std::nullopt},
        {"closed while hosting starts", Setup::closedWhileHosting, true, false, true, 0, std::nullopt},
        {"hosting fails", Setup::withoutLanTransport, true, true, false, 1, "Local network unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the service is built. The fake's counter is not reset between rows, so the
        // row's own browsers are the difference from this value.
        const std::size_t createdBefore = dnsSd.browsersCreated();
        buildLife();
        if (c.setup == Setup::mayNotCommunicate) community->termsAccepted = false;
        // Hosting then fails with an UnsupportedError that reaches the caller, yet the row expects
        // started, an armed timer and one browser: the start finishes its other steps before it
        // reports the failure.
        if (c.setup == Setup::withoutLanTransport) service->lanPeers().setLanTransport(nullptr);
        if (c.setup == Setup::closedWhileHosting) {
            // Runs in the middle of hosting and begins the shutdown without waiting for it.
            // Awaiting it here could hang, as the shutdown may itself wait for the start that is
            // running this hook. When the start continues it finds the service closing, so it arms
            // no timer and creates no browser.
            hooks().refreshHostAnnouncement = [this]() -> QCoro::Task<void> {
                (void)service->shutdown();
                // Nothing is awaited here, but the co_return is needed: without a coroutine
                // keyword the lambda would be a plain function that returns no task.
                co_return;
            };
        }
        if (c.error) {
            test::expectError<UnsupportedError>([&] { startService(); }, *c.error);
        } else {
            startService();
        }
        // The second start must add nothing, so this row expects the same single browser as the
        // row that starts once.
        if (c.setup == Setup::twice) startService();
        EXPECT_EQ(service->started(), c.started);
        EXPECT_EQ(service->maintenance().timerArmed(), c.maintenanceArmed);
        EXPECT_EQ(service->lanPeers().lanHosting(), c.hosting);
        EXPECT_EQ(dnsSd.browsersCreated() - createdBefore, c.browsers);
        EXPECT_EQ(dnsSd.runningBrowsers(), c.browsers);
        closeService();
        // The next row builds a new service, which needs a registry that has not been closed.
        services = std::make_unique<AppServices>();
    }
}

TEST_F(TransportLifeTest, StartedTransportKeepsItselfAliveEveryTenSeconds) {
    buildLife();
    int passes = 0;
    hooks().refreshPeers = [&passes]() -> QCoro::Task<void> {
        ++passes;
        co_return;
    };
    // The counting hook is already in place, so the zero after nine seconds also shows that the
    // start runs no peer refresh of its own. Passes then fall at 10, 20 and 30 seconds, which
    // gives 1 after the tenth second and 3 after twenty more.
    startService();
    advance(9s);
    settle();
    EXPECT_EQ(passes, 0);
    advance(1s);
    settle();
    EXPECT_EQ(passes, 1);
    advance(20s);
    settle();
    EXPECT_EQ(passes, 3);
}

TEST_F(TransportLifeTest, RouteChangesOfOneTurnAreRefreshedOnce) {
    buildLife();
    // Called by hand because this test does not register the service. It brings in the hook-up
    // that reacts to the mesh's signals.
    service->onInit();
    startService();
    // Lets whatever the start has queued run before the counting hook is assigned, so that only
    // the signals emitted below are counted.
    settle();
    int refreshes = 0;
    hooks().refreshPeers = [&refreshes]() -> QCoro::Task<void> {
        ++refreshes;
        co_return;
    };
    // A frame of presences, or a link that goes, reports a change per peer.
    for (int change = 0; change < 20; ++change) Q_EMIT service->mesh().changes();
    settle();
    EXPECT_EQ(refreshes, 1);
    // A signal after the first refresh has run must get a refresh of its own. This fails if the
    // pending mark that merges a burst is not cleared afterwards.
    Q_EMIT service->mesh().changes();
    settle();
    EXPECT_EQ(refreshes, 2);
}

TEST_F(TransportLifeTest, HostingDefaultPortTakenFallsBackToAnyPort) {
    // A real listening socket on a port the system chose guarantees that the port is taken. It
    // must stay open until the hosting below has tried it.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
    std::vector<std::string> warnings;
    // The warnings go into a local vector captured by reference, which is why it is declared ahead
    // of the logger.
    const auto logging = std::make_shared<LoggingService>(LoggingOptions{
        .developmentBuild = true,
        .output =
            [&warnings](LogLevel level, std::string_view text) {
                if (level == LogLevel::warning) warnings.emplace_back(text);
            },
        .qtMessages = false});
    // Replaces the settings from buildLife(), which asks for port 0. A fallback can only happen
    // when a particular port is requested and found taken.
    tuneDependencies = [&](transport::TransportDependencies& dependencies) {
        dependencies.lanHost = transport::LanHostSettings{{"127.0.0.1"}, taken.serverPort()};
        dependencies.logging = logging;
    };
    build();
    initialize();
    runAdvancing(service->startHosting());
    EXPECT_TRUE(service->lanPeers().lanHosting());
    EXPECT_FALSE(service->hosting().contactUnavailable());
    // The port is optional, so it is checked before the next line dereferences it.
    ASSERT_TRUE(service->lanPeers().lanTransport()->port());
    EXPECT_NE(*service->lanPeers().lanTransport()->port(), taken.serverPort());
    // One warning for the taken port; the fallback itself is no failure.
    const auto warned = [&warnings](const char* text) {
        return std::count_if(warnings.begin(), warnings.end(),
                             [text](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(warned(transport::TransportHosting::kDefaultPortUnavailable), 1);
    EXPECT_EQ(warned(transport::TransportHosting::kHostingFailed), 0);

    // Stopping must clear both the hosting flag and the addresses; otherwise the device would go
    // on naming addresses where nothing listens.
    runAdvancing(service->stopHosting());
    EXPECT_FALSE(service->lanPeers().lanHosting());
    EXPECT_TRUE(service->lanPeers().hostAddresses().isEmpty());
}

TEST_F(TransportLifeTest, HostingStartsOnceAtATime) {
    buildLife();
    LifeGate& held = gate();
    int announcements = 0;
    // The announcement belongs to the hosting start, so holding it keeps that start unfinished
    // while the second call comes in.
    hooks().refreshHostAnnouncement = [&]() -> QCoro::Task<void> {
        ++announcements;
        co_await held.wait();
    };
    // Wrapping the task in a SharedResult sets it going without awaiting it, so the test can make
    // the second call while the first is held.
    auto first = SharedResult<void>::fromTask(service->startHosting());
    // The second call returns although the first is still held, so it does not wait for it. It
    // also makes no announcement, as the count of 1 at the end confirms.
    runAdvancing(service->startHosting());
    EXPECT_FALSE(first.isFinished());
    EXPECT_TRUE(service->hosting().lanConnecting());
    held.open();
    runAdvancing(test::awaitResult(first));
    EXPECT_EQ(announcements, 1);
    EXPECT_FALSE(service->hosting().lanConnecting());
}

// --- DNS-SD events --------------------------------------------------------------------

TEST_F(TransportLifeTest, DiscoveryEventTable) {
    using Kind = DnsSdEventKind;
    // One event as the browser would report it. The service part is left empty for a stop, which
    // concerns the whole browser and not a single service.
    struct Step {
        Kind kind;
        DnsSdDiscoveredService service;
    };
    // A copy without addresses, which is how a service looks when only its name is known. A found
    // or resolved event in this form leads to a resolve request and admits nothing yet.
    const auto bare = [](DnsSdDiscoveredService found) {
        found.addresses.clear();
        return found;
    };
    const auto withPort = [](DnsSdDiscoveredService found, int port) {
        found.port = port;
        return found;
    };
    const auto ofType = [](DnsSdDiscoveredService found, std::string type) {
        found.type = std::move(type);
        return found;
    };
    const auto a = lanService("Ulvoxen-A", "peer-a");
    const auto b = lanService("Ulvoxen-B", "peer-b");
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> found;
        std::vector<std::string> lost;
        std::size_t resolveRequests;
    };
    // A key is the service type, a colon and the name in lower case, so "Ulvoxen-A" and
    // "ulvoxen-a" count as the same service.
    const std::string keyA = "_ulvoxen._tcp:ulvoxen-a";
    const std::string keyB = "_ulvoxen._tcp:ulvoxen-b";
    // A loss outlasts a late answer: a resolve that arrives after it is ignored, and a new found
    // event is needed to lift it. Ports from 1 to 65535 count as valid, hence the rows just
    // outside and at the upper end. A bad port, type or missing id is dropped without another
    // resolve, as asking again is reserved for missing addresses.
    const Case cases[] = {
        {"resolved is admitted", {{Kind::resolved, a}}, {keyA}, {}, 0},
        {"confirmed again moves to the newest",
         {{Kind::resolved, a}, {Kind::resolved, b}, {Kind::updated, a}},
         {keyB, keyA},
         {},
         0},
        {"lost", {{Kind::resolved, a}, {Kind::lost, bare(a)}}, {}, {keyA}, 0},
        {"lost then resolved stays ignored", {{Kind::lost, bare(a)}, {Kind::resolved, a}}, {}, {keyA}, 0},
        {"found lifts the loss", {{Kind::lost, bare(a)}, {Kind::found, a}, {Kind::resolved, a}}, {keyA}, {}, 0},
        {"found without addresses is resolved", {{Kind::found, bare(a)}}, {}, {}, 1},
        {"resolved without addresses is resolved again", {{Kind::resolved, bare(a)}}, {}, {}, 1},
        {"port 0", {{Kind::resolved, withPort(a, 0)}}, {}, {}, 0},
        {"port 65536", {{Kind::resolved, withPort(a, 65536)}}, {}, {}, 0},
        {"port 65535", {{Kind::resolved, withPort(a, 65535)}}, {keyA}, {}, 0},
        {"another type", {{Kind::resolved, ofType(a, "_http._tcp")}}, {}, {}, 0},
        {"without id",
         {{Kind::resolved,
           [&] {
               auto s = a;
               s.attributes.clear();
               return s;
           }()}},
         {},
         {},
         0},
        {"stopped moves everything to lost",
         {{Kind::resolved, a}, {Kind::resolved, b}, {Kind::stopped, {}}},
         {},
         {keyA, keyB},
         0},
    };
    buildLife();
    startService();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one started service. Without this, service b from an earlier row would
        // still be listed when a later row expects only a.
        service->lanBrowsing().clear();
        const std::size_t resolvesBefore = dnsSd.resolveRequests();
        // The events go straight to the handler instead of through the fake browser, so their
        // order is exactly the one in the row.
        for (const auto& step : c.steps) service->lanBrowsing().onEvent(DnsSdEvent{step.kind, step.service, {}});
        settle();
        EXPECT_EQ(foundKeys(), c.found);
        EXPECT_EQ(lostKeys(), c.lost);
        EXPECT_EQ(dnsSd.resolveRequests() - resolvesBefore, c.resolveRequests);
    }
}

TEST_F(TransportLifeTest, DiscoveryRefusesOwnAndBlockedIds) {
    buildLife();
    startService();
    run(test::awaitResult(blacklist->add("peer-blocked")));
    // A device can see its own announcement on the local network. The id is read from the keyring
    // because that is the identity it would announce under.
    const std::string own = service->discoveryIdentity().keyring().current()->id();
    service->lanBrowsing().foundService(lanService("Ulvoxen-Own", own));
    service->lanBrowsing().foundService(lanService("Ulvoxen-Blocked", "peer-blocked"));
    EXPECT_TRUE(foundKeys().empty());
}

TEST_F(TransportLifeTest, DiscoveryKeepsTheNewest512OfEach) {
    buildLife();
    startService();
    auto& lan = service->lanBrowsing();
    // One more than the limit: services 0 to 512 are offered, number 0 is the oldest and drops
    // out, and the first remaining key ends in 1.
    for (int i = 0; i < 513; ++i) lan.foundService(lanService(test::numbered("Ulvoxen-", i), test::numbered("p", i)));
    ASSERT_EQ(lan.services().size(), 512u);
    EXPECT_EQ(lan.services().begin()->first, "_ulvoxen._tcp:ulvoxen-1");
    // Adds 87 losses, 513 to 599, for services that are not in the found list. They are remembered
    // all the same, so they take up room before the stop below.
    for (int i = 513; i < 600; ++i)
        lan.onEvent(DnsSdEvent{DnsSdEventKind::lost, lanService("Ulvoxen-" + std::to_string(i), "x"), {}});
    // Stopping moves the 512 found services behind the 87 losses. That makes 599, so the 87 oldest
    // have to go, which are exactly the losses just added.
    lan.onEvent(DnsSdEvent{DnsSdEventKind::stopped, {}, {}});
    EXPECT_TRUE(lan.services().empty());
    ASSERT_EQ(lan.lostServices().size(), 512u);
    // The 87 losses came first, so the 512 stopped services pushed them out.
    EXPECT_EQ(lan.lostServices().begin()->first, "_ulvoxen._tcp:ulvoxen-1");
    EXPECT_FALSE(lan.lostServices().contains(std::string("_ulvoxen._tcp:ulvoxen-513")));
}

// A browser reports its services in bursts; each refresh reads every
// service found, so a burst is one refresh, and its losses one pass over
// the peers.
TEST_F(TransportLifeTest, ABurstOfDiscoveryEventsRefreshesTheLanPeersOnce) {
    buildLife();
    startService();
    // The start may queue refreshes of its own. They run here, before the counting hooks are
    // assigned.
    settle();
    int refreshes = 0;
    int reconciliations = 0;
    hooks().refreshLanPeers = [&refreshes](bool) { ++refreshes; };
    hooks().refreshPeers = [&reconciliations]() -> QCoro::Task<void> {
        ++reconciliations;
        co_return;
    };
    auto& lan = service->lanBrowsing();
    // The loop does not return to the event loop, so the forty services arrive as one burst.
    for (int i = 0; i < 40; ++i) lan.foundService(lanService(test::numbered("Ulvoxen-", i), test::numbered("p", i)));
    EXPECT_EQ(refreshes, 0) << "the refresh waits for the burst to end";
    settle();
    EXPECT_EQ(refreshes, 1);
    // Found services refresh the LAN peers but cause no pass over the peers. Only the losses below
    // do, and then once for all forty.
    EXPECT_EQ(reconciliations, 0);
    for (int i = 0; i < 40; ++i) {
        lan.onEvent(DnsSdEvent{DnsSdEventKind::lost, lanService(test::numbered("Ulvoxen-", i), "x"), {}});
    }
    settle();
    EXPECT_EQ(refreshes, 2);
    EXPECT_EQ(reconciliations, 1);
    EXPECT_TRUE(lan.services().empty());
}

TEST_F(TransportLifeTest, BrowserFindsAnnouncedServicesThroughTheEventLoop) {
    buildLife();
    // Announced before the browser exists, so the browser has to report services that were already
    // there when it started.
    dnsSd.announce(lanService("Ulvoxen-Seen", "peer-seen"));
    startService();
    settle();
    EXPECT_EQ(foundKeys(), std::vector<std::string>{"_ulvoxen._tcp:ulvoxen-seen"});
    dnsSd.withdraw(TransportLanBrowsing::kServiceType, "Ulvoxen-Seen");
    settle();
    EXPECT_TRUE(foundKeys().empty());
    EXPECT_EQ(lostKeys(), std::vector<std::string>{"_ulvoxen._tcp:ulvoxen-seen"});
}

TEST_F(TransportLifeTest, BrowserThatCannotStartIsKeptForThePause) {
    buildLife();
    // The browser refuses to start, yet the service's start must neither throw nor leave out the
    // maintenance timer.
    dnsSd.failStart = true;
    startService();
    EXPECT_TRUE(service->lanBrowsing().hasBrowser());
    EXPECT_TRUE(service->maintenance().timerArmed());
    // Dropping the kept browser is left to the pause, so it has to work for one that never ran.
    runAdvancing(service->pauseForEligibility());
    EXPECT_FALSE(service->lanBrowsing().hasBrowser());
}

// --- Bluetooth start -------------------------------------------------------------------

TEST_F(TransportLifeTest, ExplanationTable) {
    enum class Setup { ordinary, explainedBefore, withoutUi, notResumed, beacon, withoutContext, screensWent };
    struct Case {
        const char* name;
        Setup setup;
        std::size_t shown;
        bool started;
    };
    // A row makes two Bluetooth starts, so the counts cover both. With "shown once" the
    // explanation appears at the first start only, while permission is asked for at both. With the
    // screens gone it appears twice and permission is not asked for at all.
    const Case cases[] = {
        {"shown once", Setup::ordinary, 1, true},
        {"explained before", Setup::explainedBefore, 0, true},
        {"without a user interface", Setup::withoutUi, 0, true},
        {"not resumed", Setup::notResumed, 0, true},
        {"beacon mode", Setup::beacon, 0, true},
        {"no screen mounted", Setup::withoutContext, 0, false},
        // The application quit with the explanation open: not seen through,
        // so it shows again at the next start.
        {"screens gone before it was closed", Setup::screensWent, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New fakes for the row, set before buildLife() hands them to the service. Counts such as
        // prompt->shown would otherwise carry over from the previous row.
        prompt = std::make_shared<test::LifePrompt>();
        discovery = std::make_shared<test::LifeDiscoveryService>();
        permissions = std::make_shared<test::LifePermissions>();
        // The stored preference must go as well, or the explanation closed in the first row would
        // silence it in the later ones.
        preferences->stored.erase(transport::TransportStart::kExplainedPreference);
        if (c.setup == Setup::explainedBefore)
            preferences->stored[transport::TransportStart::kExplainedPreference] = true;
        // An empty function counts as resumed, as the ordinary row shows: its explanation appears.
        // Only a function that answers false holds it back.
        appResumed = c.setup == Setup::notResumed ? transport::TransportService::AppResumed([] { return false; })
                                                  : transport::TransportService::AppResumed();
        discovery->uiAttached = c.setup != Setup::withoutUi;
        prompt->hasContext = c.setup != Setup::withoutContext;
        prompt->closes = c.setup != Setup::screensWent;
        buildLife();
        if (c.setup == Setup::beacon) {
            auto beacon = std::make_shared<test::LifeBeacon>();
            // The beacon is recorded as the owner before its Bluetooth start is requested, the
            // same state the hand-over tests set up.
            service->radioStart().findingBeacon = beacon;
            runAdvancing(service->startBeaconBluetooth(beacon));
            runAdvancing(service->startBeaconBluetooth(beacon));
        } else {
            runAdvancing(test::awaitResult(service->startBluetooth()));
            runAdvancing(test::awaitResult(service->startBluetooth()));
        }
        EXPECT_EQ(prompt->shown.size(), c.shown);
        // Permission is requested at both starts, or not at all when the explanation could not be
        // shown or was not closed.
        EXPECT_EQ(permissions->requests, c.started ? 2 : 0);
        // The status stays at starting when a start gives up early, so any other value means it
        // got past the explanation.
        EXPECT_EQ(service->directLinks().bleStatus() != BleStatus::starting, c.started);
        if (c.shown > 0) {
            EXPECT_EQ(prompt->shown[0].title, "Bluetooth");
            EXPECT_EQ(prompt->shown[0].body,
                      "Allow Bluetooth to discover nearby people and relay encrypted messages without Internet. You "
                      "choose whom to pair with.");
            // The preference is written only after the explanation was closed. In the row where
            // the screens went it was shown but stays unset, which is why the second start shows
            // it again.
            EXPECT_EQ(preferences->getBool(transport::TransportStart::kExplainedPreference),
                      c.started ? std::optional<bool>(true) : std::nullopt);
        }
        closeService();
        services = std::make_unique<AppServices>();
    }
}

TEST_F(TransportLifeTest, VanishedContextLeavesBluetoothOffAndAsksAgain) {
    LifeGate& location = gate();
    // The start stops at the location question until the gate opens. That gives the test a moment
    // in which the screen can vanish between two steps.
    permissions->locationGate = location.result;
    permissions->needsLocation = true;
    buildLife();
    auto starting = service->startBluetooth();
    settle();
    ASSERT_EQ(permissions->locationQuestions, 1);
    // The screen was there when the start began and is gone when it continues, so a check made
    // only at the beginning would miss this. No explanation is shown, no permission requested and
    // no preference written.
    prompt->mounted = false;
    location.open();
    runAdvancing(test::awaitResult(starting));
    EXPECT_TRUE(prompt->shown.empty());
    EXPECT_EQ(permissions->requests, 0);
    EXPECT_FALSE(preferences->getBool(transport::TransportStart::kExplainedPreference).has_value());

    // The failed attempt must not block a new one. The gate is already open, so this start runs
    // straight past the location question.
    prompt->mounted = true;
    runAdvancing(test::awaitResult(service->startBluetooth()));
    ASSERT_EQ(prompt->shown.size(), 1u);
    // The paragraph about location belongs to the explanation because the fake reports that
    // location is needed, so the same text covers both system questions.
    EXPECT_NE(prompt->shown[0].body.find("\n\nAndroid may also ask for location permission"), std::string::npos);
    EXPECT_EQ(permissions->requests, 1);
}

TEST_F(TransportLifeTest, RefusedPermissionGivesDenied) {
    // The fake is shared with the service, so this applies to the permission request made below.
    permissions->granted = false;
    buildLife();
    runAdvancing(test::awaitResult(service->startBluetooth()));
    EXPECT_EQ(service->directLinks().bleStatus(), BleStatus::denied);
}

TEST_F(TransportLifeTest, ConcurrentBluetoothStartsShareOne) {
    LifeGate& location = gate();
    permissions->locationGate = location.result;
    buildLife();
    auto first = service->startBluetooth();
    auto second = service->startBluetooth();
    // Both calls come before anything has finished, so the second has to join the first. Two
    // separate starts would ask the location question twice.
    EXPECT_TRUE(first.sameAs(second));
    location.open();
    runAdvancing(test::awaitResult(first));
    EXPECT_EQ(permissions->locationQuestions, 1);
}

// --- maintenance --------------------------------------------------------------------------

TEST_F(TransportLifeTest, RequestsDuringALongPassGiveOneMorePass) {
    buildLife();
    LifeGate& held = gate();
    int passes = 0;
    hooks().refreshPeers = [&]() -> QCoro::Task<void> {
        // Only the first pass waits. If later passes waited too, the extra pass would be held by
        // the same gate, and the test could not tell it from the first.
        if (++passes == 1) co_await held.wait();
    };
    auto first = service->maintainConnections();
    settle();
    ASSERT_EQ(passes, 1);
    // Requests made during a pass return the running result and leave one mark for another pass.
    // Three requests therefore make 2 passes in total, not 4.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(service->maintainConnections().sameAs(first));
    held.open();
    runAdvancing(test::awaitResult(first));
    settle();
    EXPECT_EQ(passes, 2);
    // The running result must be cleared at the end, or later requests would join a pass that is
    // already over.
    EXPECT_FALSE(service->maintenance().running().has_value());
}

TEST_F(TransportLifeTest, EveryThirdTickResumesEachReadyDeviceOnce) {
    connections = services->registerService(
        std::make_shared<ConnectionService>(*services, std::make_shared<LifeConnectionRows>()));
    buildLife();
    // Three of the four devices fail exactly one condition: one is not marked ready, one is
    // declined and one is blocked. That "ready" alone is resumed shows that the three conditions
    // are checked separately.
    for (const char* device : {"ready", "unready", "declined", "blocked"}) {
        run(connections->registerConnection(std::string("lan:") + device, device, device));
        if (std::string(device) != "unready") connections->markDeviceAsReadyForHeartbeat(device);
    }
    run(test::awaitResult(blacklist->add("blocked")));
    hooks().declinedPeer = [](const std::string& peer) { return peer == "declined"; };
    LifeGate& held = gate();
    std::vector<std::string> resumed;
    // The resume stays open until the gate does, so the test can let further ticks pass while it
    // is in progress.
    hooks().resumePendingMessages = [&](std::string device) -> QCoro::Task<void> {
        resumed.push_back(device);
        co_await held.wait();
    };
    // One tick is one maintenance pass requested directly, so the count does not depend on the
    // ten-second timer.
    const auto tick = [&] { runAdvancing(test::awaitResult(service->maintainConnections())); };
    tick();
    tick();
    EXPECT_TRUE(resumed.empty());
    tick();
    EXPECT_EQ(resumed, std::vector<std::string>{"ready"});
    // Passes 4 to 6. The sixth is a third tick again and would resume the device, but its earlier
    // resume is still running, so the count stays at 1.
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(resumed.size(), 1u) << "still resuming";
    held.open();
    settle();
    // Passes 7 to 9. The first resume has ended, so the ninth pass may start another, and the open
    // gate lets that one finish at once.
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(resumed, (std::vector<std::string>{"ready", "ready"}));
}

TEST_F(TransportLifeTest, NoiseSessionTable) {
    struct Case {
        const char* name;
        // Time since the session began; a negative age puts its start in the future.
        std::chrono::seconds age;
        bool secureReady;
        bool closed;
        bool renewed;
    };
    // Renewal begins at 77760 seconds, nine tenths of the 86400 in a day, and one second less does
    // nothing. It also needs a secure-ready peer. At exactly 24 hours the session is closed and
    // not renewed, and so is one that starts in the future, whose age cannot be trusted.
    const Case cases[] = {
        {"young", 3600s, true, false, false},
        {"just before renewal", 77759s, true, false, false},
        {"renewal age, secure-ready", 77760s, true, false, true},
        {"renewal age, not secure-ready", 77760s, false, false, false},
        {"exactly 24 hours", 86400s, true, true, false},
        {"started in the future", -60s, true, true, false},
    };
    buildLife();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> closed;
        std::vector<std::string> renewed;
        // With an age of -60 seconds this gives a start one minute ahead of the service's clock.
        const ProtocolTime startedAt = service->now() - c.age;
        hooks().meshNoiseStarted = [startedAt] {
            return std::vector<std::pair<std::string, ProtocolTime>>{{"peer", startedAt}};
        };
        hooks().isSecureReady = [&c](const std::string&) { return c.secureReady; };
        hooks().renewMeshNoise = [&renewed](const std::string& peer) { renewed.push_back(peer); };
        hooks().closeMeshPrivate = [&closed](std::string peer, std::string reason) -> QCoro::Task<void> {
            closed.emplace_back(peer, reason);
            co_return;
        };
        // The check runs at most once a minute and the virtual clock does not move between the
        // rows. Without the reset, the rows after the first would be skipped and find nothing
        // closed or renewed.
        service->maintenance().noiseMaintainedAt.reset();
        runAdvancing(service->maintenance().maintainNoiseSessions());
        EXPECT_EQ(closed.size(), c.closed ? 1u : 0u);
        if (c.closed) {
            EXPECT_EQ(closed[0].second, "Noise session expired");
        }
        EXPECT_EQ(renewed.size(), c.renewed ? 1u : 0u);
    }
}

TEST_F(TransportLifeTest, NoiseMaintenanceRunsAtMostOncePerMinute) {
    buildLife();
    int runs = 0;
    hooks().meshNoiseStarted = [&runs] {
        ++runs;
        return std::vector<std::pair<std::string, ProtocolTime>>();
    };
    auto& maintenance = service->maintenance();
    runAdvancing(maintenance.maintainNoiseSessions());
    // No time has passed since the first run, so this one is skipped and the count stays at 1.
    runAdvancing(maintenance.maintainNoiseSessions());
    EXPECT_EQ(runs, 1);
    // Exactly sixty seconds is enough; the limit does not ask for more than a minute.
    advance(60s);
    runAdvancing(maintenance.maintainNoiseSessions());
    EXPECT_EQ(runs, 2);
    // A clock that went back: the last run lies in the future.
    maintenance.noiseMaintainedAt = service->now() + 30s;
    // The last run lies thirty seconds ahead, so the elapsed time is negative. The check must run
    // anyway, or a clock set back would suspend it until the old time is reached again.
    runAdvancing(maintenance.maintainNoiseSessions());
    EXPECT_EQ(runs, 3);
}

TEST_F(TransportLifeTest, AliasRotatesOnlyWhenNothingDependsOnIt) {
    struct Case {
        const char* name;
        bool pairing;
        bool inPerson;
        bool rotates;
    };
    const Case cases[] = {
        {"nothing", false, false, true},
        {"pairing", true, false, false},
        {"in-person addition", false, true, false},
    };
    buildLife();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hooks read the current row, so pairing and in-person addition are each tested alone
        // as a reason to keep the alias.
        hooks().pairingInProgress = [&c] { return c.pairing; };
        hooks().inPersonAdditionActive = [&c] { return c.inPerson; };
        // Makes the alias old enough to rotate, as the row with nothing depending on it confirms.
        // In the other rows its age alone would allow a rotation, so the dependency must be what
        // prevents it.
        advance(16min);
        const QString before = identityState().discoveryId();
        runAdvancing(test::awaitResult(service->maintainConnections()));
        EXPECT_EQ(identityState().discoveryId() != before, c.rotates);
        // Holds whether or not the alias rotated: the mesh must use the same id as the identity
        // state, or peers would see two different aliases.
        EXPECT_EQ(identityState().discoveryId().toStdString(), service->mesh().identity().id());
    }
}

TEST_F(TransportLifeTest, PassForAUserWhoMayNotCommunicateOnlyRefreshesPrivateInternet) {
    buildLife();
    // Withdrawn after the build, because buildLife() requires a user who may communicate.
    community->termsAccepted = false;
    int internet = 0;
    int peers = 0;
    hooks().refreshPrivateInternet = [&internet] { ++internet; };
    hooks().refreshPeers = [&peers]() -> QCoro::Task<void> {
        ++peers;
        co_return;
    };
    runAdvancing(test::awaitResult(service->maintainConnections()));
    EXPECT_EQ(internet, 1);
    EXPECT_EQ(peers, 0);
}

TEST_F(TransportLifeTest, BeaconLostMidPassEndsThePass) {
    struct Case {
        const char* name;
        int currentChecks;
        int peerRefreshes;
    };
    // The pass checks once to enter beacon mode; losing the beacon at the
    // next check skips the tick, the peer refresh and the rest.
    const Case cases[] = {{"beacon kept", 1000, 1}, {"beacon lost after the rotation", 1, 0}};
    buildLife();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto beacon = std::make_shared<test::LifeBeacon>();
        // The number of checks at which the fake still counts as current. With 1 it is lost at the
        // second check; 1000 is simply more than one pass uses.
        beacon->currentChecks = c.currentChecks;
        service->radioStart().findingBeacon = beacon;
        // Old enough to rotate: beacon mode rotates whatever depends on it.
        hooks().pairingInProgress = [] { return true; };
        advance(16min);
        const QString alias = identityState().discoveryId();
        int refreshes = 0;
        hooks().refreshPeers = [&refreshes]() -> QCoro::Task<void> {
            ++refreshes;
            co_return;
        };
        runAdvancing(test::awaitResult(service->maintainConnections()));
        EXPECT_EQ(refreshes, c.peerRefreshes);
        // The alias changes in both rows because the rotation comes before the check at which the
        // beacon is lost.
        EXPECT_NE(identityState().discoveryId(), alias);
    }
}

// --- pause -------------------------------------------------------------------------------

TEST_F(TransportLifeTest, PauseTable) {
    struct Case {
        const char* name;
        bool strict;
        std::optional<std::string> error;
    };
    // The rows differ only in whether a failure reaches the caller. The checks after the pause are
    // shared, as the steps themselves must run the same way in both modes.
    const Case cases[] = {{"not strict", false, std::nullopt}, {"strict", true, "fast lanes refused"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buildLife();
        startService();
        ASSERT_TRUE(service->lanPeers().lanHosting());
        // Two hooks fail, this one and the closing of the gatherings. The strict pause reports
        // this failure, so the other must not replace it.
        hooks().refreshFastLaneAccess = []() -> QCoro::Task<void> {
            throw StateError("fast lanes refused");
            // Not reached, but needed: it makes the lambda a coroutine, so the exception travels
            // in the task and not out of the call that creates it.
            co_return;
        };
        hooks().closeGatherings = []() -> QCoro::Task<void> {
            throw StateError("gatherings refused");
            co_return;
        };
        hooks().meshNoisePeers = [] { return std::vector<std::string>{"p1", "p2"}; };
        std::vector<std::pair<std::string, std::string>> closed;
        hooks().closeMeshPrivate = [&closed](std::string peer, std::string reason) -> QCoro::Task<void> {
            closed.emplace_back(peer, reason);
            co_return;
        };
        int cleared = 0;
        hooks().clearConnectionRequests = [&cleared] { ++cleared; };
        if (c.error) {
            test::expectError<StateError>([&] { runAdvancing(service->pauseForEligibility(c.strict)); }, *c.error);
        } else {
            runAdvancing(service->pauseForEligibility(c.strict));
        }
        // Every step ran whatever failed before it.
        EXPECT_FALSE(service->started());
        EXPECT_FALSE(service->maintenance().timerArmed());
        EXPECT_FALSE(service->lanPeers().lanHosting());
        EXPECT_EQ(dnsSd.runningBrowsers(), 0u);
        EXPECT_EQ(closed, (std::vector<std::pair<std::string, std::string>>{{"p1", "Eligibility required"},
                                                                            {"p2", "Eligibility required"}}));
        EXPECT_EQ(cleared, 1);
        // A later start brings it up again.
        hooks().refreshFastLaneAccess = transport::life_hooks::nothing;
        // Only the fast lane hook has been put back. The closing of the gatherings would still
        // throw, so this also shows that a start does not go through that step.
        startService();
        EXPECT_TRUE(service->started());
        EXPECT_TRUE(service->maintenance().timerArmed());
        closeService();
        services = std::make_unique<AppServices>();
    }
}

// Two sessions over an in-memory link, connected.
struct LifeSessionPair {
    // The members are built in the order of their declaration, so the clock, the two devices and
    // the link exist before this body creates the sessions that use them.
    explicit LifeSessionPair(VirtualTimerFactory& timers)
        : clock(makeProtocolClock(timers)), links(InMemoryFrameLink::createPair()) {
        // Captures the address of this object, and both sessions keep the function. The pair
        // therefore has to stay where it was created and must not be moved.
        const auto now = [this] { return clock.now(); };
        a = std::make_unique<SecureSession>(timers, now, *links.first, alice.device, true, alice.privateProfile,
                                            alice.discovery, alice.publicProfile);
        b = std::make_unique<SecureSession>(timers, now, *links.second, bob.device, false, bob.privateProfile,
                                            bob.discovery, bob.publicProfile);
    }
    // Both sides start before the first settle(), so the opening frames can cross the link.
    // Consent follows from both sides, and the second settle() delivers it. Callers check for the
    // connected state themselves.
    void connect() {
        test::runTask(a->start());
        test::runTask(b->start());
        VirtualTimerFactory::settle();
        test::runTask(a->consent());
        test::runTask(b->consent());
        VirtualTimerFactory::settle();
    }
    ProtocolClock clock;
    test::TestDevice alice{"Alice"};
    test::TestDevice bob{"Bob"};
    std::pair<std::unique_ptr<InMemoryFrameLink>, std::unique_ptr<InMemoryFrameLink>> links;
    // The sessions are declared last and so destroyed first, while the link, the devices and the
    // clock they refer to still exist.
    std::unique_ptr<SecureSession> a;
    std::unique_ptr<SecureSession> b;
};

TEST_F(TransportLifeTest, PauseClosesEverySessionWithEligibilityRequired) {
    buildLife();
    LifeSessionPair pair(timers);
    pair.connect();
    ASSERT_EQ(pair.a->state(), SessionState::connected);
    // Stands in for the transport's own list of direct sessions. The pointers do not own anything:
    // the pair remains responsible for deleting the session.
    hooks().directSessions = [&pair] { return std::vector<QPointer<SecureSession>>{pair.a.get()}; };
    runAdvancing(service->pauseForEligibility());
    EXPECT_EQ(pair.a->closeReason(), std::optional<std::string>("Eligibility required"));
}

TEST_F(TransportLifeTest, PauseClearsTheShownConnectionRequestsAndKeepsThemByKey) {
    buildLife();
    PairingRequests& requests = service->pairing().requests();
    PeerConnectionRequest::Fields fields;
    fields.deviceId = "contact-b";
    PeerConnectionRequest::Actions actions;
    actions.accept = [] { return PairingHooks::nothing(); };
    actions.reject = [] { return PairingHooks::nothing(); };
    requests.addRequest("alias-b", std::make_shared<PeerConnectionRequest>(fields, actions));
    ASSERT_EQ(requests.connectionRequests.value().size(), 1u);

    runAdvancing(service->pauseForEligibility());
    EXPECT_TRUE(requests.connectionRequests.value().empty()) << "a paused transport shows no request";
    // Only the shown list is emptied. The request can still be found under its key, so the pause
    // does not lose track of it.
    EXPECT_TRUE(requests.pairingRequests.contains("alias-b"));
}

// --- beacon hand-over ----------------------------------------------------------------------

TEST_F(TransportLifeTest, BeaconHandOver) {
    buildLife();
    auto owner = std::make_shared<test::LifeBeacon>();
    auto other = std::make_shared<test::LifeBeacon>();
    service->radioStart().findingBeacon = owner;
    // The refusal arrives through the result and not as an exception from the call, so callers
    // that only await see it too.
    test::expectTaskError<StateError>(test::awaitResult(service->closeForBeaconTransition(other)),
                                      "Foreign beacon transport owner");

    auto first = service->closeForBeaconTransition(owner);
    auto second = service->closeForBeaconTransition(owner);
    // A second call by the same owner joins the hand-over in progress and does not close things
    // twice.
    EXPECT_TRUE(first.sameAs(second));
    EXPECT_FALSE(first.isFinished()) << "never within the call itself";
    runAdvancing(test::awaitResult(first));
    // Gives the steps that follow the finished result time to run before the owner is read.
    settle();
    EXPECT_EQ(service->radioStart().findingBeacon, nullptr);

    // Entering beacon mode with no beacon owning: introductions withdrawn.
    int withdrawals = 0;
    hooks().hasIntroductions = [] { return true; };
    hooks().withdrawEveryIntroduction = [&withdrawals]() -> QCoro::Task<void> {
        ++withdrawals;
        co_return;
    };
    runAdvancing(test::awaitResult(service->closeForBeaconTransition()));
    EXPECT_EQ(withdrawals, 1);
    // The generation stands at 1 although two hand-overs have run, which matches the single
    // withdrawal of introductions.
    EXPECT_EQ(service->shutdownState().introductionPolicyGeneration(), 1);
}

TEST_F(TransportLifeTest, FailedHandOverKeepsTheBeacon) {
    buildLife();
    auto owner = std::make_shared<test::LifeBeacon>();
    service->radioStart().findingBeacon = owner;
    // A failure in the middle of the hand-over, in contrast to the previous test, where the steps
    // succeed and the owner is cleared.
    hooks().closeGatherings = []() -> QCoro::Task<void> {
        throw StateError("gatherings refused");
        co_return;
    };
    test::expectTaskError<StateError>(test::awaitResult(service->closeForBeaconTransition(owner)),
                                      "gatherings refused");
    // The owner is given up only after a successful hand-over. Clearing it earlier would leave a
    // half-closed transport with no beacon responsible for it.
    EXPECT_EQ(service->radioStart().findingBeacon, owner);
}

// --- shutdown ------------------------------------------------------------------------------

TEST_F(TransportLifeTest, ShutdownIsOneDisposal) {
    buildLife();
    int roomCloses = 0;
    hooks().closePrivateRoomService = [&roomCloses]() -> QCoro::Task<void> {
        ++roomCloses;
        co_return;
    };
    auto first = service->shutdown();
    auto second = service->shutdown();
    EXPECT_TRUE(first.sameAs(second));
    // Closing through the registry's entry point joins the same disposal. That is why the first
    // result is finished afterwards and the room service was closed only once.
    runAdvancing(service->onClose());
    EXPECT_TRUE(first.isFinished());
    EXPECT_EQ(roomCloses, 1);
    // Destroys the disposed service within the test, so a problem in the destructor shows up here
    // and not in the shared teardown.
    service.reset();
}

TEST_F(TransportLifeTest, SettleIdentityStorage) {
    buildLife();
    // Settling is refused while the service is alive, since new identity writes could still be
    // queued behind the ones it waits for.
    test::expectTaskError<StateError>(service->settleIdentityStorage(), "Transport must be shut down");
    LifeGate& write = gate();
    (void)identityState().writes().run([&write]() -> QCoro::Task<void> { co_await write.wait(); });
    // The shutdown finishes although a write is still held, so it does not wait for identity
    // storage. Whoever needs the writes finished must call settleIdentityStorage() afterwards.
    runAdvancing(test::awaitResult(service->shutdown()));
    auto settling = SharedResult<void>::fromTask(service->settleIdentityStorage());
    settle();
    EXPECT_FALSE(settling.isFinished());
    write.open();
    runAdvancing(test::awaitResult(settling));
    service.reset();
}

TEST_F(TransportLifeTest, EarlyFailingCloseStillReleasesEverything) {
    buildLife();
    startService();
    hooks().closePrivateRoomService = []() -> QCoro::Task<void> {
        throw StateError("Room service refused to close");
        co_return;
    };
    // Makes the later check meaningful: the Bluetooth transport must exist now for its absence to
    // prove that it was released.
    ASSERT_NE(service->directLinks().ble(), nullptr);
    // The failure reaches the caller, but only after the remaining steps have run. The checks
    // below cover what would be left behind if the shutdown stopped at the first error.
    test::expectError<StateError>([&] { runAdvancing(test::awaitResult(service->shutdown())); },
                                  "Room service refused to close");
    EXPECT_EQ(service->directLinks().ble(), nullptr);
    EXPECT_TRUE(service->lanPeers().lanTransport()->isDisposed());
    EXPECT_TRUE(service->mesh().isDisposed());
    EXPECT_FALSE(service->maintenance().timerArmed());
    EXPECT_EQ(dnsSd.runningBrowsers(), 0u);
    EXPECT_TRUE(service->isClosed());
    EXPECT_EQ(service->lifecycle().tasks().pendingCount(), 0u);
    service.reset();
}

TEST_F(TransportLifeTest, AdvertisementFailureOnlyFailsTheMigrationShutdown) {
    for (const bool migration : {false, true}) {
        SCOPED_TRACE(migration ? "profile migration" : "plain");
        buildLife();
        hooks().closeLanAdvertisement = []() -> QCoro::Task<void> {
            throw StateError("Advertisement stuck");
            co_return;
        };
        // The same stuck advertisement is an error for a migration and is passed over by a plain
        // shutdown. The mesh is disposed either way.
        if (migration) {
            test::expectError<StateError>([&] { runAdvancing(service->shutdownForProfileMigration()); },
                                          "Advertisement stuck");
        } else {
            runAdvancing(test::awaitResult(service->shutdown()));
        }
        EXPECT_TRUE(service->mesh().isDisposed());
        service.reset();
        closeService();
        services = std::make_unique<AppServices>();
    }
}

TEST_F(TransportLifeTest, ShutdownWithWorkInFlightLeavesNothingRunning) {
    buildLife();
    LifeGate& location = gate();
    // Holds the Bluetooth start at the location question, so it is certainly unfinished when the
    // shutdown begins.
    permissions->locationGate = location.result;
    startService();
    // These calls follow one another without a return to the event loop, so the shutdown begins
    // with the other three still under way.
    auto bluetooth = service->startBluetooth();
    auto maintenance = service->maintainConnections();
    auto hand = service->closeForBeaconTransition();
    auto disposal = service->shutdown();
    // Opened only after the shutdown has begun, so the Bluetooth start continues into a closing
    // service. It must end there without leaving a transport behind.
    location.open();
    runAdvancing(test::awaitResult(disposal));
    // Finished does not mean successful: the work may have been cancelled. What counts is that no
    // caller is left waiting on one of these results.
    for (auto* pending : {&bluetooth, &maintenance, &hand}) EXPECT_TRUE(pending->isFinished());
    EXPECT_EQ(service->lifecycle().tasks().pendingCount(), 0u);
    EXPECT_FALSE(service->maintenance().timerArmed());
    EXPECT_FALSE(service->hookup().announceDebounceArmed());
    EXPECT_EQ(service->directLinks().ble(), nullptr);
    // Afterwards every request refuses clearly.
    EXPECT_TRUE(service->maintainConnections().isFailed());
    // A setting changed after the shutdown must have no effect, as there is nothing left to apply
    // it to.
    service->setRelayPerformance(true);
    EXPECT_FALSE(service->directLinks().relayPerformance);
    service.reset();
}

TEST_F(TransportLifeTest, AServiceReleasedDuringItsShutdownIsNotResumedByIt) {
    buildLife();
    startService();
    LifeGate& room = gate();
    // The step's work reads what its closure holds once it resumes, as the
    // LAN discovery step reads its cancellation token.
    auto held = std::make_shared<int>(7);
    // Watches the value without keeping it alive, so the test can tell when the last closure
    // holding it has gone.
    const std::weak_ptr<int> watched = held;
    int read = 0;
    // A coroutine lambda keeps its captures in the closure object and not in the coroutine frame.
    // After the wait, reading held is valid only if something has kept the closure alive, which is
    // what this test is about. The value is captured by copy so that the closure owns a share of
    // it.
    hooks().closePrivateRoomService = [&room, held, &read]() -> QCoro::Task<void> {
        co_await room.wait();
        read = *held;
    };
    // The test gives up its own share, so from here on the value lives only through the hook's
    // closure.
    held.reset();
    auto disposal = service->shutdown();
    settle();
    ASSERT_FALSE(disposal.isFinished());
    // From here on only the running step holds the work.
    hooks().closePrivateRoomService = transport::life_hooks::nothing;
    // The counter belongs to the class and not to this service, so other tests may already have
    // raised it. Only a change across the destruction matters.
    const std::size_t outlived = TaskOwner::outlivedCoroutines();
    // Destroys the service while its shutdown is suspended inside the room service step.
    service.reset();
    EXPECT_EQ(TaskOwner::outlivedCoroutines(), outlived) << "owned work outlived the service";
    // The disposal ends with the service, not when the step it waited for
    // ends later: it never resumes into what was torn down.
    ASSERT_TRUE(disposal.isFinished());
    test::expectError<OperationCancelled>([&] { disposal.value(); }, OperationCancelled::kMessage);
    // The step's own work runs on to its end with its closure whole, and
    // nothing else follows it.
    EXPECT_FALSE(watched.expired()) << "the step's work lost its closure while it still ran";
    // The service no longer exists at this point, so the step resumes on nothing but its own
    // closure.
    room.open();
    settle();
    EXPECT_EQ(read, 7);
    // Once the step has ended, its closure is released too, so keeping it alive for the wait does
    // not turn into a leak.
    EXPECT_TRUE(watched.expired());
}

TEST_F(TransportLifeTest, PowerScheduleTokenFollowsTheRelayAllowance) {
    buildLife();
    bool allowed = false;
    // Gives the same answer whenever it is asked, so the first schedule change finds the allowance
    // unchanged and the token stays as it was.
    hooks().bitchatRelayAllowed = [&allowed] { return allowed; };
    const auto token = service->shutdownState().powerScheduleToken();
    service->setPowerSchedule(PowerSchedule::resolve(true, false));
    EXPECT_EQ(service->shutdownState().powerScheduleToken(), token);
    // Answers false on the first call and true from then on. This imitates an allowance that
    // changes while the schedule is being set, so reading it before and after the change gives
    // different answers and the token must be replaced.
    hooks().bitchatRelayAllowed = [&allowed] {
        const bool was = allowed;
        allowed = true;
        return was;
    };
    service->setPowerSchedule(PowerSchedule::resolve(true, true));
    EXPECT_NE(service->shutdownState().powerScheduleToken(), token);
}

// --- hook-up -------------------------------------------------------------------------------

TEST_F(TransportLifeTest, RegisteringNeverStarts) {
    buildLife();
    int maintained = 0;
    hooks().maintainIntroductions = [&maintained] { ++maintained; };
    // The fixture owns the service, so the registry gets a pointer with a deleter that does
    // nothing. With an ordinary deleter the service would be destroyed twice.
    services->registerService(std::shared_ptr<transport::TransportService>(service.get(), [](auto*) {}));
    settle();
    EXPECT_TRUE(service->hookup().installed());
    EXPECT_FALSE(service->started());
    EXPECT_EQ(maintained, 1);
    // The registry's close is the shutdown; it goes before the service does.
    run(test::awaitResult(services->reset()));
    EXPECT_TRUE(service->shutdownState().shutdownBegun());
    // Destroys the registry object itself, unlike the reset() called through the arrow above,
    // which closes what is registered and is awaited.
    services.reset();
}

TEST_F(TransportLifeTest, PermissionOnOffOnRunsInOrder) {
    buildLife();
    std::vector<std::optional<std::string>> withdrawn;
    hooks().withdrawIntroductions = [&withdrawn](std::optional<std::string> peer) { withdrawn.push_back(peer); };
    service->onInit();
    // The four changes come without a return to the event loop. They must be queued and carried
    // out one by one: merging them would leave only the last state, and the withdrawals that
    // belong to the two off steps would be lost.
    community->termsAccepted = false;
    community->termsAccepted = true;
    community->termsAccepted = false;
    community->termsAccepted = true;
    // Waits until the queued changes have been worked through, so the checks see the final state
    // and not one in between.
    runAdvancing(test::awaitResult(service->hookup().eligibilityDrained()));
    EXPECT_EQ(discovery->eligibility, (std::vector<bool>{false, true, false, true}));
    // Nothing in this test calls start(). The last change to permitted brought the service up.
    EXPECT_TRUE(service->started());
    // One withdrawal for each of the two changes to off; changes to on withdraw nothing. The
    // revision below counts all four.
    EXPECT_EQ(withdrawn.size(), 2u);
    EXPECT_EQ(service->lifecycle().contactPolicyRevision, 4);
}

TEST_F(TransportLifeTest, ProfileChangesWithinHalfASecondAnnounceOnce) {
    buildLife();
    // Sets the flag without opening a socket, as an announcement is only of interest while the
    // device is hosting.
    service->lanPeers().setLanHosting(true);
    int announcements = 0;
    hooks().refreshHostAnnouncement = [&announcements]() -> QCoro::Task<void> {
        ++announcements;
        co_return;
    };
    service->onInit();
    login->username = QStringLiteral("Alicia");
    advance(200ms);
    login->gender = QStringLiteral("female");
    advance(200ms);
    login->discoverable = false;
    // A change restarts the half second. The last one comes at 400 ms, so at 899 ms nothing has
    // been announced, and the next millisecond completes 500 ms since that change.
    advance(499ms);
    settle();
    EXPECT_EQ(announcements, 0);
    advance(1ms);
    settle();
    EXPECT_EQ(announcements, 1);
    // Neither the age nor the choice to share it leads to an announcement, so the count is still 1
    // after a full second.
    login->age = QStringLiteral("33");
    login->shareAge = true;
    advance(1s);
    settle();
    EXPECT_EQ(announcements, 1);
}

TEST_F(TransportLifeTest, BlockingClosesAConnectedSession) {
    buildLife();
    LifeSessionPair pair(timers);
    pair.connect();
    ASSERT_EQ(pair.a->state(), SessionState::connected);
    hooks().directSessions = [&pair] { return std::vector<QPointer<SecureSession>>{pair.a.get()}; };
    std::vector<std::optional<std::string>> withdrawn;
    hooks().withdrawIntroductions = [&withdrawn](std::optional<std::string> peer) { withdrawn.push_back(peer); };
    service->onInit();
    const std::string bob = pair.bob.device->id();
    run(test::awaitResult(blacklist->add(bob)));
    settle();
    EXPECT_EQ(pair.a->closeReason(), std::optional<std::string>("Blocked"));
    // The withdrawal must name the blocked peer. The list is searched because other withdrawals
    // may have been recorded as well.
    EXPECT_NE(std::find(withdrawn.begin(), withdrawn.end(), std::optional<std::string>(bob)), withdrawn.end());
}

TEST_F(TransportLifeTest, RadioStateChangesActOnlyOnceStarted) {
    buildLife();
    service->onInit();
    int passes = 0;
    hooks().refreshPeers = [&passes]() -> QCoro::Task<void> {
        ++passes;
        co_return;
    };
    // The radio is reported on before the service has started. That alone must not lead to a
    // maintenance pass or a permission request.
    discovery->bluetoothOn = true;
    discovery->change();
    settle();
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(permissions->requests, 0);
    startService();
    // Starting may already have asked for permission, so the later checks compare with this value
    // and not with zero.
    const int requests = permissions->requests;
    // An empty value means the state of the radio is unknown, which must not be treated as on.
    discovery->bluetoothOn = std::nullopt;
    discovery->change();
    runAdvancing(test::awaitResult(service->maintainConnections()));
    // A lower bound, because the pass caused by the change and the one requested here may run
    // separately or be merged.
    EXPECT_GE(passes, 1);
    EXPECT_EQ(permissions->requests, requests) << "unknown Bluetooth starts nothing";
    discovery->bluetoothOn = true;
    discovery->change();
    runAdvancing(test::awaitResult(service->startBluetooth()));
    EXPECT_GT(permissions->requests, requests);
}

}  // namespace
}  // namespace ulvox

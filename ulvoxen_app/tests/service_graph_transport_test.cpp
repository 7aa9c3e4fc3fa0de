// The real transport service in the service graph, as the runtime and the
// screens reach it: registering never starts it; the graph's port starts it
// with the LAN browser the platform gave; a withdrawn communication
// permission pauses it; the runtime's release order (shutdown, reset,
// settle) takes it down; erasing all history clears the transport's
// histories through it; the root starts it once when home first shows.
#include <gtest/gtest.h>

#include <QTcpSocket>

#include "ulvoxen_app/app/testing/service_graph_fixture.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/group_engine_state.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvoxen_app/app/loading_controller.h"
#include "ulvoxen_app/app/root_decision.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/legacy/legacy_transport_entries.h"
#include "ulvoxen_app/transport_service/ports/nearby_ports.h"
#include "ulvoxen_app/transport_service/ports/transport_peer_ports.h"
#include "ulvoxen_app/transport_service/ports/transport_core_ports.h"
#include "ulvoxen_app/rooms/private_room_store.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/core/transport_hookup.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/testing/memory_dns_sd.h"

namespace ulvox::test {
namespace {

class ServiceGraphTransportTest : public ServiceGraphFixture {
protected:
    void buildWithBrowser(const std::function<void(ServiceGraphPlatform&)>& more = {}) {
        // The profile is complete, the rules accepted and the age known, as
        // the bootstrap loads them: this user may communicate.
        runAdvancing(preferences->reload());
        build([this, more](ServiceGraphPlatform& settings) {
            settings.transport.dnsSdBrowser = std::shared_ptr<DnsSdBrowserFactory>(&dnsSd, [](DnsSdBrowserFactory*) {});
            if (more) more(settings);
        });
        port = graph->read<TransportService>();
        service = graph->read<transport::TransportService>();
    }

    void settleFor(const std::function<bool()>& condition) {
        for (int step = 0; step < 500 && !condition(); ++step) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            advance(10ms);
        }
    }

    static bool listening(std::uint16_t port) {
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), port);
        const bool connected = probe.waitForConnected(500);
        probe.abort();
        return connected;
    }

    MemoryDnsSd dnsSd;
    std::shared_ptr<TransportService> port;
    std::shared_ptr<transport::TransportService> service;
};

TEST_F(ServiceGraphTransportTest, ThePortStartsTheRegisteredTransportWithThePlatformsBrowser) {
    buildWithBrowser();
    EXPECT_FALSE(service->started()) << "registering never starts";
    EXPECT_EQ(dnsSd.runningBrowsers(), 0u);

    runAdvancing(port->start());
    EXPECT_TRUE(service->started());
    EXPECT_TRUE(service->lanPeers().lanHosting());
    EXPECT_EQ(dnsSd.runningBrowsers(), 1u) << "LAN discovery browses through the platform's browser";
}

TEST_F(ServiceGraphTransportTest, ADeviceReadyOverTheLanIsAnsweredByTheTransportsEntries) {
    buildWithBrowser();
    // The legacy key exchange follows every connection and asks the
    // transport's entries about the device; without them each new LAN
    // session failed on the missing registration and was closed.
    ASSERT_TRUE(graph->contains<LegacyTransportEntries>());
    // So do the heartbeats the connection health sends to every ready
    // device, and the devices controller's questions about a peer.
    ASSERT_TRUE(graph->contains<NearbyMessageEntries>());
    ASSERT_TRUE(graph->contains<TransportPeerRequests>());
    EXPECT_TRUE(graph->read<TransportPeerRequests>()->knownContactIds().empty());
    EXPECT_TRUE(graph->read<TransportPeerRequests>()->isSecureEndpoint("lan:0"));
    EXPECT_FALSE(graph->read<TransportPeerRequests>()->isSecureEndpoint("endpoint-7"));
    const auto connections = graph->read<ConnectionService>();
    run(connections->registerConnection("lan:0", "peer-1", "Peer"));
    settle();
    run(connections->unregisterConnection("peer-1"));
    settle();
    EXPECT_TRUE(logged(LogLevel::info, "EncryptionLifecycleService notified of lost connection with peer-1"));
    EXPECT_FALSE(logged(LogLevel::error, "Failed to send PING to peer-1: Service ulvox::NearbyMessageEntries is not registered"));
    for (const auto& record : *records) {
        EXPECT_EQ(record.text.find("is not registered"), std::string::npos) << record.text;
    }
}

TEST_F(ServiceGraphTransportTest, AWithdrawnPermissionPausesTheStartedTransport) {
    buildWithBrowser();
    runAdvancing(port->start());
    ASSERT_TRUE(service->started());

    graph->read<CommunityPolicyService>()->termsAccepted = false;
    runAdvancing(awaitResult(service->hookup().eligibilityDrained()));
    EXPECT_FALSE(service->started());
    EXPECT_FALSE(service->lanPeers().lanHosting());
    EXPECT_EQ(dnsSd.runningBrowsers(), 0u);

    graph->read<CommunityPolicyService>()->termsAccepted = true;
    runAdvancing(awaitResult(service->hookup().eligibilityDrained()));
    EXPECT_TRUE(service->started()) << "allowed again with a complete profile";
}

TEST_F(ServiceGraphTransportTest, TheReleaseOrderTakesTheTransportDownAndSettlesItsIdentity) {
    buildWithBrowser();
    expectError<StateError>([&] { runAdvancing(port->settleIdentityStorage()); }, "Transport must be shut down");
    runAdvancing(port->start());
    const auto hostPort = service->lanPeers().lanTransport()->port();
    ASSERT_TRUE(hostPort.has_value());
    ASSERT_TRUE(listening(*hostPort));

    // What the runtime does with a retiring graph: it holds the port across
    // the reset, which drops every registration.
    runAdvancing(port->shutdown());
    EXPECT_TRUE(service->closed());
    runAdvancing(awaitResult(graph->reset()));
    EXPECT_FALSE(graph->contains<TransportService>());
    const std::weak_ptr<transport::TransportService> released = service;
    service.reset();
    EXPECT_FALSE(released.expired()) << "the port keeps the service until it settled";
    runAdvancing(port->settleIdentityStorage());
    EXPECT_FALSE(listening(*hostPort)) << "the LAN host is closed";
    EXPECT_EQ(dnsSd.runningBrowsers(), 0u);
    port.reset();
    EXPECT_TRUE(released.expired());
    graph.reset();
}

TEST_F(ServiceGraphTransportTest, ErasingAllHistoryGoesThroughTheRealTransport) {
    buildWithBrowser();
    EXPECT_TRUE(port->groupsReady());
    EXPECT_TRUE(service->groupState().groups().empty()) << "the real group engine, with no group stored";
    EXPECT_FALSE(service->groupState().groupsQuarantined());
    EXPECT_TRUE(runAdvancing(graph->read<MessageRepository>()->deleteAllMessages()))
        << "the group and area history are cleared as well";
}

TEST_F(ServiceGraphTransportTest, GroupsSurviveARestartOfTheGraphInTheHistoryDatabase) {
    buildWithBrowser();
    ASSERT_TRUE(port->groupsReady());
    std::function<QCoro::Task<void>()> install = [this]() -> QCoro::Task<void> {
        service->groupEngine().state().installGroup(std::make_shared<PrivateGroup>(GroupEngineBed::group("g1")));
        co_return;
    };
    runAdvancing(service->groupEngine().change(std::move(install)));
    // Read on the storage worker: the graph's own storage work (the arrival
    // feature's drains) may hold the connection at any moment.
    const auto stored = runAdvancing(graph->read<DatabaseService>()->run([](SqlDatabase& database) {
        auto statement = database.prepare(
            "SELECT COUNT(*) FROM feature_records WHERE namespace = 'private_groups' AND id = 'group|g1'");
        return statement.step() ? statement.integer(0) : std::int64_t{-1};
    }));
    EXPECT_EQ(stored, 1) << "the group is a record of the history database";

    runAdvancing(port->shutdown());
    runAdvancing(awaitResult(graph->reset()));
    port.reset();
    service.reset();
    graph.reset();
    builder.reset();

    buildWithBrowser();
    ASSERT_TRUE(port->groupsReady());
    std::vector<std::string> ids;
    for (const auto& group : service->groupState().groups()) ids.push_back(group->id());
    EXPECT_EQ(ids, std::vector<std::string>{"g1"}) << "the restarted graph restores the stored group";
}

// Start-up opens the account's room store over the history database and
// reads whether rooms are kept there; the room service is built over it on
// first use.
TEST_F(ServiceGraphTransportTest, StartUpReadsWhetherTheAccountKeepsRoomsInTheHistory) {
    // Each start finds what the previous one wrote.
    struct Case {
        const char* name;
        bool kept;
        bool writeOwn;
    };
    const std::vector<Case> cases = {
        {"nothing kept", false, false},
        {"another account's room", false, true},
        {"a room of the account", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buildWithBrowser();
        settleFor([this] { return service->groupState().privateRoomStore != nullptr; });
        const auto* store = dynamic_cast<const rooms::PrivateRoomStore*>(service->groupState().privateRoomStore.get());
        ASSERT_NE(store, nullptr) << "the graph binds the history's room store";
        const std::string account = graph->read<LoginController>()->userId.value().toStdString();
        EXPECT_FALSE(account.empty());
        EXPECT_EQ(store->account(), account);
        EXPECT_EQ(service->groupState().privateRoomStoreAccount, account);
        EXPECT_EQ(store->presence(),
                  c.kept ? rooms::PrivateRoomStore::Presence::some : rooms::PrivateRoomStore::Presence::none);
        FeatureStore records(*graph->read<DatabaseService>());
        const std::string owner = c.writeOwn ? account : std::string("someone-else");
        runAdvancing(records.put(rooms::kRoomNamespacePrefix + owner, "room", "{}"));
        runAdvancing(port->shutdown());
        runAdvancing(awaitResult(graph->reset()));
        port.reset();
        service.reset();
        graph.reset();
        builder.reset();
    }
}

TEST_F(ServiceGraphTransportTest, ARelayAcceptanceMarksTheSentTextRelayedThroughTheAcknowledgements) {
    buildWithBrowser();
    Message text;
    text.uniqueId = "m1";
    text.fromDeviceId = "me";
    text.toDeviceId = "bob";
    text.message = "hello";
    text.sent = true;
    text.status = MessageStatus::sent;
    MessageRows history(*graph->read<DatabaseService>());
    runAdvancing(history.insertMessage(text, {}));
    const auto& record = service->dependencies().recordRelayAcceptance;
    ASSERT_TRUE(record) << "the graph binds the relay acceptance";

    runAdvancing(record("m1", 2));
    const std::optional<Message> stored = runAdvancing(history.readMessageByUniqueId("m1", true));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->status, MessageStatus::relayed);
    runAdvancing(record("unknown", 1));
}

// The home shell starts the transport itself once it is in front (its own
// tests hold that); the root only decides the page, so reaching the home
// starts nothing twice.
TEST_F(ServiceGraphTransportTest, TheRootLeavesTheTransportStartToTheHome) {
    buildWithBrowser([](ServiceGraphPlatform& settings) {
        settings.screens.registerLoading = [](AppServices& services) {
            services.registerService(std::make_shared<LoadingController>(services));
        };
        settings.screens.finishLoading = [](AppServices& services) {
            services.read<LoadingController>()->loading = false;
        };
    });
    {
        RootController root(*graph);
        settleFor([&] { return root.page() == RootPage::home; });
        EXPECT_EQ(root.page(), RootPage::home);
        settleFor([] { return false; });
        EXPECT_FALSE(service->started()) << "the home, not the root, starts it";

        // What the home calls: the first start runs, a second is a no-op.
        runAdvancing(service->start());
        EXPECT_TRUE(service->started());
        runAdvancing(service->start());
        EXPECT_TRUE(service->started());
    }
}

}  // namespace
}  // namespace ulvox::test

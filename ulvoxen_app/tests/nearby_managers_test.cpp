// The Nearby payload manager and connection manager over the in-memory
// Nearby air, with recording stand-ins for the transport and message
// services; and the connection manager on a device service without Nearby,
// as on Linux.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QThread>

#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "test_support/async_test.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/devices/discovered_device_list.h"
#include "ulvoxen_app/devices/nearby_connection_manager.h"
#include "ulvoxen_app/transport_service/connections/nearby_radio_arbiter.h"
#include "ulvoxen_app/devices/payload_manager.h"
#include "ulvoxen_app/devices/user_identity_manager.h"
#include "ulvoxen_app/model/device_id_manager.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/device_service.h"
#include "ulvoxen_app/links/testing/in_memory_nearby.h"

namespace ulvox {
namespace {

// Sends discoveries, requests, connection results, payloads and disconnections through the
// managers, then checks their traces in the transport, message services, connection registry,
// block list and device list. These share one service registry and one device list. SetUp makes
// the payload manager, while a test that needs the connection manager calls build() first. Work
// started by an event may still be queued when a task returns, so tests settle the loop before
// looking. Remote peers are further devices on the same simulated air, and a connection stands
// once both sides have accepted. The radio arbiter's lease test at the end needs none of this.
std::vector<std::string> nearbyListedIds(const DiscoveredDeviceList& list) {
    std::vector<std::string> ids;
    for (const auto& device : list.items()) ids.push_back(device.id + "@" + device.endpointId);
    return ids;
}

// Member order matters here, since members are initialised from top to bottom and destroyed in
// reverse. The connection manager holds references into the device service, the payload manager
// and the registry, so it is declared after them and goes before them.
class NearbyManagersTest : public test::AsyncTest {
protected:
    void SetUp() override {
        services.registerService<LoggingService>(logs.service());
        connections = services.registerService(
            std::make_shared<ConnectionService>(services, std::make_shared<test::NoConnectionRows>()));
        services.registerService<NearbyTransportOperations>(transport);
        services.registerService<NearbyMessageEntries>(messages);
        // The block list's store is registered ahead of the block list, whose init runs to its end
        // before any test reads or sets blockedIds.
        services.registerService<PreferencesStore>(blockPreferences);
        blockList = services.registerService(std::make_shared<BlacklistService>(services));
        run(blockList->init());
        services.registerService<NearbyUserNotifier>(notifier);
        services.registerService<AppUi>(ui);
        // The navigator is marked as mounted by hand, as no real view attaches in these tests. The
        // block notice test reads its depth to see whether a page was pushed.
        root.navigator().setMounted(true);
        payloads = services.registerService(std::make_shared<PayloadManager>(services, devices));
    }
    // Shutdown runs from the user to the used: the connection manager closes while the services
    // and the device service it refers to are still alive, then the registry is reset, then the
    // device service is disposed. Both checks for null are needed because tests that never call
    // build() have neither object.
    void TearDown() override {
        if (manager) run(manager->close());
        run(test::awaitResult(services.reset()));
        if (deviceService) run(deviceService->dispose());
        test::AsyncTest::TearDown();
    }

    // The manager over a device service with this device's Nearby handle
    // (or none, as on Linux).
    void build(bool withNearby = true) {
        // Without Nearby no database is opened either, so history stays empty and the device
        // service is created with a null handle and a null database.
        if (withNearby) {
            // The path ":memory:" keeps the history in memory, so nothing is left on disk and no
            // test sees another's mappings.
            history = std::make_unique<DatabaseService>(HistoryDatabaseOptions{.configure = {}, .path = ":memory:"});
            run(history->open());
        }
        deviceService = run(DeviceService::create(DeviceServiceOptions{
            .nearby = withNearby ? own : nullptr, .logging = logs.service(), .database = history.get()}));
        // The last argument supplies this device's name without an identifier. The request test
        // sees "Me||F@own-alias" go out, so the alias is added on the way.
        manager = std::make_unique<NearbyConnectionManager>(*deviceService, lostTimers, devices, *payloads, services,
                                                            timers, [] { return std::string("Me||F"); });
        // Events on the air reach the manager only through these handlers, so a test must call
        // build() before it lets a peer ask, answer, send or disconnect.
        own->setEventHandlers(manager->eventHandlers());
    }

    bool logged(LogLevel level, const std::string& text) const { return logs.contains({level, text}); }

    test::LogCapture logs;
    // Used by the login controller of the announced name test. The block list keeps a store of its
    // own in blockPreferences, so the two do not share keys.
    test::MemoryPreferencesStore preferences;
    AppServices services;
    std::shared_ptr<ConnectionService> connections;
    std::shared_ptr<test::RecordingNearbyTransport> transport = std::make_shared<test::RecordingNearbyTransport>();
    std::shared_ptr<test::RecordingNearbyMessages> messages = std::make_shared<test::RecordingNearbyMessages>();
    std::shared_ptr<test::MemoryPreferencesStore> blockPreferences = std::make_shared<test::MemoryPreferencesStore>();
    std::shared_ptr<BlacklistService> blockList;
    std::shared_ptr<test::RecordingNearbyNotifier> notifier = std::make_shared<test::RecordingNearbyNotifier>();
    std::shared_ptr<AppUi> ui = std::make_shared<AppUi>();
    // Attached to the AppUi made on the line above, so ui has to stay declared first.
    ScreensRoot& root = attachScreensRoot(*ui);
    std::shared_ptr<DiscoveredDeviceList> devices = std::make_shared<DiscoveredDeviceList>();
    std::shared_ptr<PayloadManager> payloads;
    test::InMemoryNearbyAir air;
    // Both devices are created by the air declared just before them. "OWN" and "E2" are endpoint
    // ids, and the part after "@" in a name is the identifier the device announces.
    std::shared_ptr<test::InMemoryNearby> own = air.addDevice("OWN", "Me||F@own-alias");
    std::shared_ptr<test::InMemoryNearby> eve = air.addDevice("E2", "Eve|30|F@eve");
    std::shared_ptr<EndpointLostTimers> lostTimers = std::make_shared<EndpointLostTimers>();
    std::unique_ptr<DatabaseService> history;
    std::unique_ptr<DeviceService> deviceService;
    std::unique_ptr<NearbyConnectionManager> manager;
    test::RecordingLoadingOverlay overlay;
};

// The id 5 is the same for each payload made here, so tests tell byte payloads apart by their text
// and not by id.
NearbyPayload nearbyBytes(const std::string& text) {
    return NearbyPayload{5, NearbyPayloadType::bytes, toBytes(text), std::nullopt};
}

// Routing depends first on whether the endpoint has a session, then on the payload type, then on
// whether a device is known for the endpoint. The table crosses these, with U1 as the endpoint
// that is known nowhere.
TEST_F(NearbyManagersTest, PayloadsAreRoutedBySessionTypeAndSender) {
    const std::string notice = R"({"type":"blacklist_notification","from":"x"})";
    struct Case {
        std::string name;
        std::string endpoint;
        NearbyPayload payload;
        std::vector<std::string> received;  // endpoint or device, and the text, as passed on
        std::string to;                     // "session", "message", "file" or "" for nothing
    };
    // Each endpoint is known in one place: S1 by its session, R1 by the radio table as D2, C1 by
    // the connection registry as D1. A case that passes therefore shows which lookup found the
    // device.
    transport->sessions.insert("S1");
    transport->radioDevices["R1"] = "D2";
    run(connections->registerConnection("C1", "D1", "name"));
    // Bytes count as a notice only if they parse as a JSON object with the notice's type. A list
    // holding the same word, an object without type and invalid UTF-8 all go on unchanged as
    // messages. A file of an unknown endpoint is still passed on, under its endpoint id, while
    // bytes from there are dropped because no device is known to decrypt them for.
    const std::vector<Case> cases = {
        {"bytes of a session, even a notice", "S1", nearbyBytes(notice), {"S1", notice}, "session"},
        {"a file of a session is not the session's", "S1", {6, NearbyPayloadType::file, {}, "/tmp/f"}, {}, ""},
        {"bytes of a registered device", "C1", nearbyBytes("sealed"), {"D1", "sealed"}, "message"},
        {"bytes of a device in the radio table", "R1", nearbyBytes("sealed"), {"D2", "sealed"}, "message"},
        {"a JSON list", "C1", nearbyBytes(R"(["blacklist_notification"])"), {"D1", R"(["blacklist_notification"])"},
         "message"},
        {"an object without type", "C1", nearbyBytes(R"({"kind":1})"), {"D1", R"({"kind":1})"}, "message"},
        {"bytes that are no JSON", "C1", nearbyBytes("\xff\xfe{"), {"D1", "\xff\xfe{"}, "message"},
        {"bytes of an unknown endpoint", "U1", nearbyBytes("sealed"), {}, ""},
        {"a file of an unknown endpoint", "U1", {7, NearbyPayloadType::file, {}, "/tmp/g"}, {"U1 7 /tmp/g"}, "file"},
        {"a file of a device", "C1", {8, NearbyPayloadType::file, {}, "/tmp/h"}, {"D1 8 /tmp/h"}, "file"},
        {"a stream", "C1", {9, NearbyPayloadType::stream, {}, std::nullopt}, {}, ""},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The recorders live as long as the fixture, so entries of an earlier case would be
        // counted again if they were not cleared here.
        transport->received.clear();
        messages->messages.clear();
        messages->files.clear();
        run(payloads->handleIncomingPayload(each.endpoint, each.payload));
        std::vector<std::string> passed;
        // The loops keep only the last entry found. A payload delivered twice or to two receivers
        // is caught by the three size checks below, not by this value.
        for (const auto& [endpoint, bytes] : transport->received) passed = {endpoint, toString(bytes)};
        for (const auto& [device, payload] : messages->messages) passed = {device, toString(payload.bytes)};
        for (const auto& file : messages->files) passed = {file};
        EXPECT_EQ(passed, each.received);
        EXPECT_EQ(transport->received.size(), each.to == "session" ? 1u : 0u);
        EXPECT_EQ(messages->messages.size(), each.to == "message" ? 1u : 0u);
        EXPECT_EQ(messages->files.size(), each.to == "file" ? 1u : 0u);
    }
    EXPECT_TRUE(logged(LogLevel::warning, "Received BYTES payload from unknown endpoint U1. Cannot decrypt. Ignoring."));
    // The notice sent over session S1 went on as plain session data, so it must not have blocked
    // anyone.
    EXPECT_TRUE(blockList->blockedIds.value().empty());

    const NearbyTransferUpdate update{8, NearbyTransferStatus::success, 10, 10};
    // Transfer updates are not dropped for an unknown endpoint: C1 is translated to D1, while U1
    // is passed on as it is.
    run(payloads->handleTransferUpdate("C1", update));
    run(payloads->handleTransferUpdate("U1", update));
    ASSERT_EQ(messages->updates.size(), 2u);
    EXPECT_EQ(messages->updates[0].first, "D1");
    EXPECT_EQ(messages->updates[1].first, "U1");
    EXPECT_EQ(messages->updates[1].second, update);
}

// The same notice is sent twice from the same endpoint, and the only change in between is that D1
// becomes authenticated. Any difference in the outcome therefore comes from that.
TEST_F(NearbyManagersTest, BlockNoticeCountsOnlyFromAnAuthenticatedDevice) {
    const NearbyPayload notice = nearbyBytes(R"({"type":"blacklist_notification"})");
    run(connections->registerConnection("C1", "D1", "Dan||@D1"));
    // Two entries carry D1 under the endpoints C1 and C9, one connected and one not. Both must go
    // later, which shows that removal follows the device and not the endpoint that sent the
    // notice.
    devices->append(Device::fromNearby(0, "C1", Gender::male, "D1", true, "Dan||@D1", "Dan"));
    devices->append(Device::fromNearby(0, "C9", Gender::male, "D1", false, "Dan||@D1", "Dan"));

    // An endpoint that merely announces D1's identifier proves nothing.
    run(payloads->handleIncomingPayload("C1", notice));
    // Settling matters for the negative checks too: without it an empty block list might only mean
    // that the work had not run yet.
    settle();
    EXPECT_TRUE(blockList->blockedIds.value().empty());
    EXPECT_EQ(devices->items().size(), 2u);
    EXPECT_EQ(root.navigator().depth(), 0);
    EXPECT_TRUE(messages->messages.empty());
    EXPECT_TRUE(logged(LogLevel::warning, "Blacklist notification from unauthenticated endpoint C1 claiming D1 dropped"));

    // The set holds device identifiers, not endpoints, so D1 and not C1 is entered.
    transport->authenticated.insert("D1");
    run(payloads->handleIncomingPayload("C1", notice));
    settle();
    EXPECT_EQ(blockList->blockedIds.value(), std::vector<std::string>{"D1"});
    EXPECT_TRUE(devices->items().empty());
    EXPECT_EQ(root.navigator().depth(), 1);
    EXPECT_TRUE(messages->messages.empty());
    EXPECT_TRUE(logged(LogLevel::info, "Blacklist notification received from D1"));
}

// Announced names read as name, age and gender split by "|", then "@" and the identifier.
// "Cid|20|M@cid" thus gives Cid, 20, male and the id cid.
TEST_F(NearbyManagersTest, DiscoveryListsOthersOnceAndKeepsTheirConnectedMark) {
    build();
    blockList->blockedIds = std::vector<std::string>{"blocked"};
    // The announced alias9 resolves to a known contact, so E7 is listed as contact-1 with the
    // contact's name Dora instead of the announced Dee.
    transport->contacts["alias9"] = ResolvedNearbyPeer{"contact-1", "Dora"};
    manager->onEndpointFound("E0", "Me||F@own-alias", "svc");
    manager->onEndpointFound("E5", "Bad||@blocked", "svc");
    manager->onEndpointFound("E6", "Cid|20|M@cid", "svc");
    manager->onEndpointFound("E7", "Dee|19|F@alias9", "svc");
    manager->onEndpointFound("E8", "NoId", "svc");
    // Of five endpoints three remain: E0 carries this device's own alias and E5 a blocked
    // identifier. E8 announces no identifier and is listed under a temporary one derived from its
    // endpoint id.
    EXPECT_EQ(nearbyListedIds(*devices), (std::vector<std::string>{"cid@E6", "contact-1@E7",
                                                                   DeviceIdManager::generateTemporaryId("E8") + "@E8"}));
    EXPECT_EQ(devices->items()[0].username, "Cid");
    EXPECT_EQ(devices->items()[0].age, 20);
    EXPECT_EQ(devices->items()[0].gender, Gender::male);
    EXPECT_EQ(devices->items()[1].username, "Dora");
    EXPECT_EQ(notifier->shown.size(), 3u);

    // The mark is set on a copy, which is then put back into the list in place of the entry.
    Device connected = devices->items()[0];
    connected.isConnected = true;
    devices->replaceFirst(connected);
    // Cid returns under another endpoint and name. The entry at index 0 is updated in place and
    // stays connected, and the count of notifications stays at 3 because the device is not new.
    manager->onEndpointFound("E9", "Cyd||@cid", "svc2");
    ASSERT_EQ(devices->items().size(), 3u);
    EXPECT_EQ(devices->items()[0].endpointId, "E9");
    EXPECT_EQ(devices->items()[0].username, "Cyd");
    EXPECT_TRUE(devices->items()[0].isConnected);
    EXPECT_EQ(notifier->shown.size(), 3u);
}

TEST_F(NearbyManagersTest, RequestIsSingleFlightForThirtySecondsAndTimesOutAfterFifteen) {
    build();
    run(manager->requestDevice("E2", {}, {}, overlay));
    // The second call finds E2 still pending and returns without a request and without touching
    // the overlay, hence one request and a single show and hide.
    run(manager->requestDevice("E2", {}, {}, overlay));
    ASSERT_EQ(own->requests.size(), 1u);
    EXPECT_EQ(own->requests[0], (test::InMemoryNearby::Request{"Me||F@own-alias", "E2"}));
    EXPECT_EQ(overlay.calls, (std::vector<std::string>{"show", "hide"}));
    // The mark outlives the request task: it still holds after 29 seconds and is gone at 29 + 1 =
    // 30, though the peer never answered.
    advance(std::chrono::seconds(29));
    EXPECT_TRUE(manager->isRequestPending("E2"));
    advance(std::chrono::seconds(1));
    EXPECT_FALSE(manager->isRequestPending("E2"));

    // Not handed over within 15 seconds.
    auto fay = air.addDevice("E3", "Fay||@fay");
    own->holdRequests();
    // The task is started but not yet awaited, because it can end only once the clock has moved on
    // by 15 seconds. A failed request clears its mark at once instead of keeping it for the full
    // 30.
    auto waiting = manager->requestDevice("E3", {}, {}, overlay);
    advance(std::chrono::seconds(15));
    run(std::move(waiting));
    EXPECT_TRUE(logged(LogLevel::warning, "Connection request failed: Connection request timed out"));
    EXPECT_FALSE(manager->isRequestPending("E3"));
    // The held request is let go and settled here, so it does not stay open into the next step or
    // the teardown.
    own->releaseRequests();
    settle();

    // No device E5 is on the air, so the request fails straight away and leaves no mark behind.
    run(manager->requestDevice("E5", {}, {}, overlay));
    EXPECT_TRUE(logged(LogLevel::warning, "Connection request failed: Nearby endpoint unknown"));
    EXPECT_FALSE(manager->isRequestPending("E5"));
}

TEST_F(NearbyManagersTest, ConnectionResultsConnectRejectOrOnlyClearTheMark) {
    build();
    std::vector<std::string> results;
    auto recordResult = [&](const std::string& endpoint, NearbyStatus status) {
        results.push_back(endpoint + (status == NearbyStatus::connected ? " connected" : " other"));
    };
    // With eve in this set her entry ends up connected. The test with Hal leaves its peer out, and
    // there the entry stays not connected although both sides accepted.
    transport->secureReady.insert("eve");
    run(manager->requestDevice("E2", recordResult, {}, overlay));
    settle();
    EXPECT_EQ(manager->connectionInfo("E2"), (NearbyConnectionInfo{"Eve|30|F@eve", false}));
    // This side accepts by itself as soon as the connection is initiated. The result comes only
    // after eve has accepted as well.
    EXPECT_EQ(own->accepted, std::vector<std::string>{"E2"});
    run(eve->acceptConnection("OWN", {}));
    settle();
    EXPECT_TRUE(air.connected(*own, *eve));
    // The session is prepared at initiation, with the identifier taken from the announced name,
    // and started only after the connected result. This side asked for the connection, so its role
    // is initiator.
    EXPECT_EQ(transport->calls, (std::vector<std::string>{"prepare E2 eve Eve|30|F@eve", "start E2 initiator"}));
    EXPECT_EQ(results, std::vector<std::string>{"E2 connected"});
    EXPECT_FALSE(manager->isRequestPending("E2"));
    ASSERT_EQ(devices->items().size(), 1u);
    EXPECT_EQ(devices->items()[0].id, "eve");
    EXPECT_EQ(devices->items()[0].serviceId, "Eve|30|F@eve");
    EXPECT_TRUE(devices->items()[0].isConnected);

    // Refused by the remote side: the endpoint goes, the entry stays shown
    // as not connected.
    auto fay = air.addDevice("E3", "Fay||@fay");
    // Cleared so that the next comparison sees Fay's calls alone.
    transport->calls.clear();
    run(manager->requestDevice("E3", recordResult, {}, overlay));
    settle();
    run(fay->rejectConnection("OWN"));
    settle();
    EXPECT_EQ(transport->calls, (std::vector<std::string>{"prepare E3 fay Fay||@fay", "remove E3"}));
    EXPECT_EQ(results.back(), "E3 other");
    EXPECT_EQ(nearbyListedIds(*devices), (std::vector<std::string>{"eve@E2", "fay@E3"}));
    EXPECT_FALSE(devices->items()[1].isConnected);
    EXPECT_TRUE(logged(LogLevel::warning, "Connection to E3 was rejected"));

    // A result for an endpoint never initiated only clears its mark.
    transport->calls.clear();
    auto gus = air.addDevice("E4", "Gus||@gus");
    // Holding the request leaves E4 pending but never initiated. The connected result passed in
    // directly below must then start no session.
    own->holdRequests();
    auto pending = manager->requestDevice("E4", {}, {}, overlay);
    EXPECT_TRUE(manager->isRequestPending("E4"));
    run(manager->onConnectionResult("E4", NearbyStatus::connected));
    EXPECT_FALSE(manager->isRequestPending("E4"));
    EXPECT_TRUE(transport->calls.empty());
    // The waiting task uses the overlay and the manager, so it is released and run to its end
    // before the test leaves.
    own->releaseRequests();
    run(std::move(pending));
    settle();
}

// Hal announces no identifier, so he starts under a temporary one, which a stored mapping ties to
// "hal". After the connection the registry and the list must both name him hal.
TEST_F(NearbyManagersTest, TemporaryIdentifierIsReplacedInRegistryAndMapping) {
    build();
    auto hal = air.addDevice("E6", "Hal||");
    const std::string temporary = DeviceIdManager::generateTemporaryId("E6");
    run(deviceService->updateDeviceIdMapping(temporary, "hal"));
    run(manager->requestDevice("E6", {}, {}, overlay));
    settle();
    // The transport registers the connection under the stand-in until the
    // real identifier is known.
    run(connections->registerConnection("E6", temporary, "Hal||"));
    run(hal->acceptConnection("OWN", {}));
    // The mapping is written on the storage worker's thread; the entry
    // follows once that write is back.
    for (int turn = 0; turn < 1000 && devices->items().empty(); ++turn) {
        QThread::msleep(2);
        settle();
    }
    EXPECT_EQ(connections->getDeviceId("E6"), "hal");
    EXPECT_EQ(deviceService->resolveDeviceId(temporary), "hal");
    EXPECT_EQ(nearbyListedIds(*devices), std::vector<std::string>{"hal@E6"});
    EXPECT_FALSE(devices->items()[0].isConnected);
}

TEST_F(NearbyManagersTest, IncomingRequestsAreAnsweredByAdmissionAndOwnIdentifier) {
    build();
    auto mal = air.addDevice("E7", "Mal||@x");
    // The name given in the request decides, not the one on the air: Mal is there as "@x" but asks
    // with this device's own alias. He is rejected before any session is prepared.
    run(mal->requestConnection("Mal||@own-alias", "OWN", {}));
    settle();
    EXPECT_EQ(own->rejected, std::vector<std::string>{"E7"});
    EXPECT_TRUE(transport->calls.empty());

    auto ned = air.addDevice("E8", "Ned||@ned");
    // Ned's identifier is in order, so his rejection comes from the transport's refusal to admit
    // him.
    transport->admits = false;
    run(ned->requestConnection("Ned||@ned", "OWN", {}));
    settle();
    EXPECT_EQ(own->rejected, (std::vector<std::string>{"E7", "E8"}));

    auto ola = air.addDevice("E9", "Ola||@ola");
    transport->admits = true;
    run(ola->requestConnection("Ola||@ola", "OWN", {}));
    settle();
    EXPECT_EQ(own->accepted, std::vector<std::string>{"E9"});
    run(ola->acceptConnection("OWN", {}));
    settle();
    // The peer asked first, so this side starts the session as responder, the counterpart of the
    // initiator role for outgoing requests.
    EXPECT_EQ(transport->calls.back(), "start E9 responder");

    // Its payloads now reach the payload manager, and through it the session.
    run(ola->sendBytesPayload("OWN", toBytes("fragment")));
    settle();
    ASSERT_EQ(transport->received.size(), 1u);
    EXPECT_EQ(transport->received[0], (std::pair<std::string, Bytes>{"E9", toBytes("fragment")}));
    // Without a session, files go to the message service.
    transport->sessions.erase("E9");
    air.sendFile(*ola, *own, 3, "/tmp/ola", 100);
    settle();
    EXPECT_EQ(messages->files, std::vector<std::string>{"ola 3 /tmp/ola"});
    EXPECT_EQ(messages->updates.size(), 2u);
}

TEST_F(NearbyManagersTest, DisconnectionCleansUpEndpointRegistryAndList) {
    build();
    std::vector<std::string> gone;
    run(manager->requestDevice("E2", {}, [&](const std::string& endpoint) { gone.push_back(endpoint); }, overlay));
    settle();
    run(eve->acceptConnection("OWN", {}));
    settle();
    run(connections->registerConnection("E2", "eve", "Eve|30|F@eve"));
    // A second entry with endpoint E2 but another identifier. It must vanish along with eve's, so
    // cleanup also goes by endpoint.
    devices->append(Device::fromNearby(0, "E2", Gender::female, "eve-old", false, "svc", "Eve"));
    transport->calls.clear();

    run(eve->disconnectFromEndpoint("OWN"));
    settle();
    EXPECT_EQ(gone, std::vector<std::string>{"E2"});
    EXPECT_EQ(transport->calls, std::vector<std::string>{"remove E2"});
    EXPECT_FALSE(connections->getEndpointId("eve").has_value());
    EXPECT_TRUE(devices->items().empty());
    EXPECT_FALSE(manager->connectionInfo("E2").has_value());

    // An endpoint known to nobody: the entry under its stand-in goes.
    const std::string temporary = DeviceIdManager::generateTemporaryId("E5");
    // Neither the registry's X5 nor the entry's empty endpoint matches E5. Only the temporary
    // identifier links them, and it works because the same endpoint id gives the same identifier
    // each time.
    run(connections->registerConnection("X5", temporary, "name"));
    devices->append(Device::fromNearby(0, "", Gender::other, temporary, false, "svc", "Temp"));
    manager->onDisconnected("E5");
    settle();
    EXPECT_TRUE(devices->items().empty());
    EXPECT_FALSE(connections->getEndpointId(temporary).has_value());

    // Disconnecting a device through Nearby.
    bool done = false;
    run(connections->registerConnection("E2", "eve", "Eve|30|F@eve"));
    // The device is given by identifier, and its endpoint E2 is found through the registry entry
    // made just before.
    run(manager->disconnectDevice("eve", [&] { done = true; }));
    EXPECT_TRUE(done);
    EXPECT_EQ(own->disconnected.back(), "E2");
    EXPECT_FALSE(connections->getEndpointId("eve").has_value());
}

TEST_F(NearbyManagersTest, WithoutNearbyEveryOperationLogsAndCleansUp) {
    build(false);
    run(manager->requestDevice("E2", {}, {}, overlay));
    EXPECT_TRUE(logged(LogLevel::warning, "Connection request failed: Nearby requires Android"));
    EXPECT_FALSE(manager->isRequestPending("E2"));
    EXPECT_EQ(overlay.calls, (std::vector<std::string>{"show", "hide"}));

    // A session is prepared beforehand so that the failing accept has something to take down
    // again.
    transport->prepareNearbySession("E3", "fay", "Fay||@fay");
    run(manager->acceptConnection("fay", "E3", NearbyConnectionInfo{"Fay||@fay", true}));
    EXPECT_EQ(transport->calls.back(), "remove E3");
    EXPECT_FALSE(transport->hasNearbySession("E3"));
    EXPECT_TRUE(logged(LogLevel::error, "Error accepting connection from another device: Nearby requires Android"));

    run(connections->registerConnection("E4", "gus", "Gus||@gus"));
    bool done = false;
    run(manager->disconnectDevice("gus", [&] { done = true; }));
    // The callback reports success only: it is not called when Nearby refuses. For a device with
    // no endpoint, below, Nearby is not needed and the callback does run.
    EXPECT_FALSE(done);
    EXPECT_TRUE(logged(LogLevel::error, "Error disconnecting the device: Nearby requires Android"));

    // A device without an endpoint is only forgotten.
    run(manager->disconnectDevice("nobody", [&] { done = true; }));
    EXPECT_TRUE(done);
}

TEST_F(NearbyManagersTest, AnnouncedNameFollowsTheProfileAfterItsFirstChange) {
    build(false);
    auto login = services.registerService(
        std::make_shared<LoginController>(services, preferences, ProfileMigrationMode::ordinary));
    run(test::awaitResult(login->ready()));
    UserIdentityManager identity(*deviceService, services);
    // The login is ready by now, yet the name stays empty, since only a change after construction
    // fills it.
    EXPECT_EQ(identity.announcedName.value(), QString());
    login->username = QStringLiteral("Ana");
    EXPECT_EQ(identity.announcedName.value(), QStringLiteral("Ana||"));
    login->gender = QStringLiteral("F");
    // The gender is stored but not announced until shareGender is set, so the name keeps its empty
    // last field.
    EXPECT_EQ(identity.announcedName.value(), QStringLiteral("Ana||"));
    login->shareGender = true;
    EXPECT_EQ(identity.announcedName.value(), QStringLiteral("Ana||F"));
    // A user who is not discoverable is announced under the application's name, with neither own
    // name nor gender.
    login->discoverable = false;
    EXPECT_EQ(identity.announcedName.value(), QStringLiteral("Ulvoxen||"));
    identity.dispose();
    // After dispose the identity no longer follows the login, so the last announced name stays
    // although the user is discoverable again.
    login->discoverable = true;
    EXPECT_EQ(identity.announcedName.value(), QStringLiteral("Ulvoxen||"));
}

TEST(NearbyRadioArbiterTest, LeaseStopsOnceAndLeavesTheArbiter) {
    bool manual = false;
    auto arbiter = std::make_shared<NearbyRadioArbiter>([&] { return manual; }, [] { return false; });
    // The arbiter asks the callback each time instead of keeping its answer, so a change of manual
    // shows at once.
    EXPECT_FALSE(arbiter->manualInUse());
    manual = true;
    EXPECT_TRUE(arbiter->manualInUse());
    test::runTask(arbiter->stopTemporary());

    int ends = 0;
    // The start is still open when the lease is made, so both stops below arrive before there is
    // anything to end. They share one result, and the end runs once when the start completes.
    SharedResult<NearbyRadioLease::End> start;
    auto lease = arbiter->lease(start);
    const auto first = lease->stop();
    const auto second = lease->stop();
    EXPECT_TRUE(first.sameAs(second));
    start.complete(NearbyRadioLease::End([&]() -> QCoro::Task<void> {
        ++ends;
        co_return;
    }));
    test::runTask(test::awaitResult(first));
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(arbiter->currentLease(), nullptr);

    auto next = arbiter->lease(SharedResult<NearbyRadioLease::End>::completed(NearbyRadioLease::End([&]() -> QCoro::Task<void> {
        ++ends;
        co_return;
    })));
    // Closing ends the lease that is still held, which brings the count from 1 to 2. Stopping that
    // lease afterwards completes without running its end again.
    test::runTask(arbiter->close());
    EXPECT_TRUE(arbiter->isClosed());
    EXPECT_EQ(ends, 2);
    EXPECT_EQ(arbiter->currentLease(), nullptr);
    test::runTask(test::awaitResult(next->stop()));
    EXPECT_EQ(ends, 2);
}

}  // namespace
}  // namespace ulvox

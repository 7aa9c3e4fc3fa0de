// The connection health manager on virtual time: pings at the first two
// checks and a timeout at the third, which nonces a pong may answer, which
// devices are never pinged, restarting, and the endpoint-lost delay.
#include "ulvoxen_app/transport_service/connections/connection_health_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "test_support/async_test.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"

namespace ulvox {
namespace {

// Gives the manager recording doubles for transport and messages, a predictable nonce source and a
// fixed clock, so each ping and pong can be compared as exact text.
class ConnectionHealthTest : public test::AsyncTest {
protected:
    // The manager is built last, when the services it can look up are already registered.
    void SetUp() override {
        services.registerService<LoggingService>(logs.service());
        connections = services.registerService(
            std::make_shared<ConnectionService>(services, std::make_shared<test::NoConnectionRows>()));
        services.registerService<NearbyTransportOperations>(transport);
        services.registerService<NearbyMessageEntries>(messages);
        // Draw number n yields bytes that all equal n, so nonce(n) can predict the nonce of the
        // nth ping. The clock stands still, and its value shows up in the pong to a ping without a
        // timestamp.
        health = services.registerService(std::make_shared<ConnectionHealthManager>(
            services, timers,
            [this](std::size_t count) { return Bytes(count, static_cast<std::uint8_t>(++draws)); },
            [] { return std::int64_t{1700000000123}; }));
    }
    void TearDown() override {
        run(test::awaitResult(services.reset()));
        test::AsyncTest::TearDown();
    }

    // Being connected is not enough to be pinged: with ready false the device is registered but
    // never marked ready.
    void connect(const std::string& endpoint, const std::string& device, bool ready = true) {
        run(connections->registerConnection(endpoint, device, "name"));
        if (ready) health->markDeviceReady(device);
    }
    // The text expected for a draw: 8 bytes give 12 base64url characters, the last one padding.
    static std::string nonce(int draw) { return base64UrlEncode(Bytes(8, static_cast<std::uint8_t>(draw)), true); }
    // The nonce travels in the timestamp field. Without a value the field is left out altogether,
    // not sent empty.
    static ValueMap heartbeat(const std::string& type, std::optional<std::string> timestamp) {
        ValueMap message{{Value("type"), Value(type)}};
        if (timestamp) message.set(Value("timestamp"), Value(*timestamp));
        return message;
    }

    test::LogCapture logs;
    AppServices services;
    std::shared_ptr<ConnectionService> connections;
    std::shared_ptr<test::RecordingNearbyTransport> transport = std::make_shared<test::RecordingNearbyTransport>();
    std::shared_ptr<test::RecordingNearbyMessages> messages = std::make_shared<test::RecordingNearbyMessages>();
    std::shared_ptr<ConnectionHealthManager> health;
    // Raised before use, so the first nonce of a test is nonce(1).
    int draws = 0;
};

TEST_F(ConnectionHealthTest, SilentDeviceIsPingedTwiceAndTimedOutAtTheThirdCheck) {
    connect("radio:E1", "D1");
    std::vector<std::string> everyTimeout;
    std::vector<std::string> ownTimeout;
    // A callback without a device hears of every timeout, one registered for D1 only of that
    // device. Each must fire once here.
    health->onDeviceTimeout([&](const std::string& device) { everyTimeout.push_back(device); });
    health->onDeviceTimeout([&](const std::string& device) { ownTimeout.push_back(device); }, "D1");
    health->start();

    // One check falls every ten seconds, so each advance of this length drives exactly one.
    advance(std::chrono::seconds(10));
    settle();
    EXPECT_EQ(messages->heartbeats, std::vector<std::string>{"D1 PING:" + nonce(1)});
    advance(std::chrono::seconds(10));
    settle();
    EXPECT_EQ(messages->heartbeats.size(), 2u);
    EXPECT_TRUE(transport->calls.empty());

    advance(std::chrono::seconds(10));
    settle();
    // The third check times the device out and sends no third ping.
    EXPECT_EQ(messages->heartbeats.size(), 2u);
    EXPECT_EQ(transport->calls, std::vector<std::string>{"unavailable D1"});
    EXPECT_FALSE(connections->getEndpointId("D1").has_value());
    EXPECT_EQ(everyTimeout, std::vector<std::string>{"D1"});
    EXPECT_EQ(ownTimeout, std::vector<std::string>{"D1"});
    EXPECT_FALSE(health->isReady("D1"));
    EXPECT_TRUE(health->isMarkedForReconnection("D1"));
    EXPECT_TRUE(logs.contains({LogLevel::warning, "Device D1 has exceeded max missed heartbeats (3)"}));
    EXPECT_TRUE(logs.contains({LogLevel::warning, "Device D1 timed out after 3 missed heartbeats"}));

    // Back again without a new ready mark: never pinged, never timed out.
    connect("radio:E1", "D1", false);
    // Forty seconds cover four checks, more than the three that lead to a timeout, so a device
    // that was wrongly counted would show up here.
    advance(std::chrono::seconds(40));
    settle();
    EXPECT_EQ(messages->heartbeats.size(), 2u);
    EXPECT_EQ(everyTimeout.size(), 1u);
}

// In each row two checks send pings 1 and 2 and raise the missed count to 2, markAlive() sets it
// back to 0, and the third check sends ping 3 and makes it 1. Only the two newest nonces are kept,
// so a pong to 3 or 2 brings the count to 0, while a pong to 1 leaves it at 1.
TEST_F(ConnectionHealthTest, OnlyPongsOfTheTwoLatestPingsKeepADeviceAlive) {
    struct Case {
        std::string name;
        int answered;
        int missedAfter;
    };
    // Pings 1 and 2 at two checks, then a reset and ping 3: 1 was dropped.
    const std::vector<Case> cases = {{"latest", 3, 0}, {"second latest", 2, 0}, {"third latest", 1, 1}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Restarting the draws gives each row the nonces 1 to 3 that its answered number refers
        // to.
        draws = 0;
        connect("radio:E1", "D1");
        health->checkConnections();
        health->checkConnections();
        health->markAlive("D1");
        health->checkConnections();
        EXPECT_EQ(health->pendingPings("D1"), (std::vector<std::string>{nonce(2), nonce(3)}));
        // True means that the message was a heartbeat and has been dealt with, not that its nonce
        // matched: the dropped nonce gives true as well.
        EXPECT_TRUE(health->handleIncomingMessage("D1", heartbeat("pong", nonce(each.answered))));
        EXPECT_EQ(health->missedHeartbeats("D1"), each.missedAfter);
        // Losing the connection clears the device's counts and pending pings, so the next row
        // starts from nothing.
        run(connections->unregisterConnection("D1"));
        settle();
    }
    // An answered nonce is spent: the same pong again changes nothing.
    connect("radio:E1", "D1");
    // The last row ended at draw 3, so this check draws 4 and the next one 5. The second pong then
    // repeats the spent 4, and the miss from the second check remains.
    health->checkConnections();
    EXPECT_TRUE(health->handleIncomingMessage("D1", heartbeat("pong", nonce(draws))));
    health->checkConnections();
    EXPECT_TRUE(health->handleIncomingMessage("D1", heartbeat("pong", nonce(draws - 1))));
    EXPECT_EQ(health->missedHeartbeats("D1"), 1);
}

TEST_F(ConnectionHealthTest, PingsCarryAPaddedBase64UrlNonceAndPingsAreAnswered) {
    connect("radio:E1", "D1");
    // The next draw is 0xfb. Three such bytes encode as -_v7, which uses both characters that set
    // base64url apart from plain base64, and the two left over give -_s with one padding
    // character.
    draws = 0xfa;
    health->checkConnections();
    settle();
    ASSERT_EQ(messages->heartbeats.size(), 1u);
    // Drops the device prefix "D1 " that the recorder puts before each heartbeat.
    const std::string ping = messages->heartbeats[0].substr(3);
    EXPECT_EQ(ping, "PING:-_v7-_v7-_s=");
    EXPECT_EQ(ping.size(), 5u + 12u);

    // A ping is answered with its own timestamp or, if it has none, with the clock's time. Any
    // other type returns false and is left to other handlers.
    EXPECT_TRUE(health->handleIncomingMessage("D1", heartbeat("ping", "abc")));
    EXPECT_TRUE(health->handleIncomingMessage("D1", heartbeat("ping", std::nullopt)));
    EXPECT_FALSE(health->handleIncomingMessage("D1", heartbeat("chat", "abc")));
    settle();
    EXPECT_EQ(messages->heartbeats,
              (std::vector<std::string>{"D1 " + ping, "D1 PONG:abc", "D1 PONG:1700000000123"}));
    // A received ping leaves this device's own counts alone.
    EXPECT_EQ(health->missedHeartbeats("D1"), 1);

    messages->failHeartbeats = true;
    health->checkConnections();
    settle();
    EXPECT_TRUE(logs.contains({LogLevel::error, "Failed to send PING to D1: No secure route"}));
    // A ping stays pending even when sending it failed, so an unreachable device still moves
    // towards its timeout.
    EXPECT_EQ(health->pendingPings("D1").size(), 2u);
}

// D1 is marked ready but has a mesh endpoint, and D2 has a radio endpoint but no ready mark. Only
// D3 meets both conditions, so it alone gets two pings and then times out.
TEST_F(ConnectionHealthTest, MeshAndUnreadyDevicesAreNeverPinged) {
    connect("mesh:M1", "D1");
    connect("radio:E2", "D2", false);
    connect("radio:E3", "D3");
    health->start();
    advance(std::chrono::seconds(60));
    settle();
    for (const auto& heartbeat : messages->heartbeats) EXPECT_EQ(heartbeat.substr(0, 3), "D3 ");
    EXPECT_EQ(messages->heartbeats.size(), 2u);
    EXPECT_EQ(transport->calls, std::vector<std::string>{"unavailable D3"});
    EXPECT_EQ(connections->getConnectedDevices(), (std::vector<std::string>{"D1", "D2"}));
    EXPECT_EQ(health->missedHeartbeats("D1"), 0);
}

// Two checks before the stop and two after it would make four misses, past the limit of three. The
// device survives because stop() clears the counts, the pending pings and the reconnection marks;
// only the ready marks outlast it.
TEST_F(ConnectionHealthTest, StopThenStartCountsAfreshAndKeepsTheReadyMarks) {
    connect("radio:E1", "D1");
    health->start();
    advance(std::chrono::seconds(20));
    health->markForReconnection("D9");
    health->stop();
    EXPECT_FALSE(health->isRunning());
    EXPECT_EQ(health->missedHeartbeats("D1"), 0);
    EXPECT_TRUE(health->pendingPings("D1").empty());
    EXPECT_FALSE(health->isMarkedForReconnection("D9"));
    EXPECT_TRUE(health->isReady("D1"));
    health->start();
    advance(std::chrono::seconds(20));
    settle();
    EXPECT_TRUE(transport->calls.empty());
    EXPECT_EQ(health->missedHeartbeats("D1"), 2);

    // A lost device is forgotten.
    run(connections->unregisterConnection("D1"));
    // The manager learns of the lost connection asynchronously, so the marks are checked only
    // after settling.
    settle();
    EXPECT_FALSE(health->isReady("D1"));
    EXPECT_EQ(health->missedHeartbeats("D1"), 0);
}

// Power saving also means background: it lengthens the delay from 15 to 45 seconds, and
// performance mode undoes both.
TEST_F(ConnectionHealthTest, LifeCycleModesSetTheEndpointLostDelay) {
    EXPECT_EQ(health->endpointLostDelay(), std::chrono::seconds(15));
    health->enterPowerSavingMode();
    EXPECT_EQ(health->endpointLostDelay(), std::chrono::seconds(45));
    EXPECT_FALSE(health->isForeground());
    health->enterPerformanceMode();
    EXPECT_EQ(health->endpointLostDelay(), std::chrono::seconds(15));
    EXPECT_TRUE(logs.contains({LogLevel::info, "Endpoint lost delay configured to 45s (foreground: false)"}));
    EXPECT_TRUE(logs.contains({LogLevel::info, "Endpoint lost delay configured to 15s (foreground: true)"}));
}

}  // namespace
}  // namespace ulvox

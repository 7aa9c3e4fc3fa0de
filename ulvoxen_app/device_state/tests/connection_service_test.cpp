// The connection registry: mappings and their re-mapping, the stored rows,
// the order of its events against its row writes, and closing.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"

namespace ulvox {
namespace {

// Records every row operation; saves and removals may be held until the
// test releases them, and any of them may fail.
class RecordingConnectionRows final : public ConnectionRowStore {
public:
    // The arguments are taken by value so that they stay alive in the coroutine while it waits at
    // the gate. An entry "save" marks the start and "saved" the success, so a failed or waiting
    // save leaves only the first.
    QCoro::Task<void> saveConnection(std::string deviceId, std::string endpointId, std::string endpointName) override {
        calls.push_back("save " + endpointId + " " + deviceId + " " + endpointName);
        if (holdSaves) co_await hold();
        if (failSave) throw StateError(*failSave);
        calls.push_back("saved " + endpointId);
    }
    QCoro::Task<void> updateConnection(std::string endpointId, std::string previousDeviceId,
                                       std::string newDeviceId) override {
        // An update leaves one entry, written before it can fail, and cannot be held. Its entry
        // shows that the update was asked for, not that it succeeded.
        calls.push_back("update " + endpointId + " " + previousDeviceId + " " + newDeviceId);
        if (failUpdate) throw StateError(*failUpdate);
        co_return;
    }
    QCoro::Task<void> removeConnection(std::string endpointId) override {
        calls.push_back("remove " + endpointId);
        // The wait comes before the failure check, so a removal can be held first and fail once it
        // is released.
        if (holdRemovals) co_await hold();
        if (failRemove) throw StateError(*failRemove);
        calls.push_back("removed " + endpointId);
    }

    // Lets the operation that has waited longest go on, one for each call. With nothing waiting,
    // the assertion fails the test but returns only from this method, not from the test that
    // called it.
    void release() {
        ASSERT_FALSE(held.empty());
        held.front().complete();
        held.pop_front();
    }

    std::vector<std::string> calls;
    bool holdSaves = false;
    bool holdRemovals = false;
    std::optional<std::string> failSave;
    std::optional<std::string> failUpdate;
    std::optional<std::string> failRemove;
    std::deque<SharedResult<void>> held;

private:
    // Each held operation gets a gate of its own. The copy in held shares its outcome with the
    // local one, so completing the copy resumes the operation.
    QCoro::Task<void> hold() {
        SharedResult<void> gate;
        held.push_back(gate);
        co_await gate;
    }
};

std::string connectionEventText(const ConnectionEvent& event) {
    if (const auto* ready = std::get_if<DeviceReady>(&event)) return "ready " + ready->deviceId;
    // Whatever is not DeviceReady is taken to be DeviceLost; std::get would throw for another kind
    // of event.
    return "lost " + std::get<DeviceLost>(event).deviceId;
}

class ConnectionServiceTest : public test::AsyncTest {
protected:
    // The table tests also call this directly after resetting the services, to get an empty
    // registry for the next case. The rows object is kept across these calls, with its recorded
    // calls and its hold and fail switches, and so is the events list.
    void SetUp() override {
        services.registerService<LoggingService>(logs.service());
        connections = services.registerService(std::make_shared<ConnectionService>(services, rows));
        QObject::connect(connections.get(), &ConnectionService::connectionEvent,
                         [this](const ConnectionEvent& event) { events.push_back(connectionEventText(event)); });
    }
    void TearDown() override {
        // The services close before the base class is torn down, because run needs what the base
        // class provides.
        run(test::awaitResult(services.reset()));
        test::AsyncTest::TearDown();
    }

    std::map<std::string, std::string> endpoints() const {
        std::map<std::string, std::string> mapped;
        // The registry is asked about these endpoints only. A case that uses a new endpoint name
        // must add it here, or its mapping goes unnoticed.
        for (const auto& endpoint : {"E", "E1", "E2", "E3"}) {
            if (auto device = connections->getDeviceId(endpoint)) mapped.emplace(endpoint, *device);
        }
        return mapped;
    }
    std::set<std::string> ready() const {
        std::set<std::string> devices;
        // A fixed list as well: a device that is wrongly ready but not named here would not be
        // seen.
        for (const auto& device : {"A", "B", "D", "D1", "D2", "temp_a1b2c3", "real", "O", "N"}) {
            if (connections->isReady(device)) devices.insert(device);
        }
        return devices;
    }

    test::LogCapture logs;
    AppServices services;
    std::shared_ptr<RecordingConnectionRows> rows = std::make_shared<RecordingConnectionRows>();
    std::shared_ptr<ConnectionService> connections;
    std::vector<std::string> events;
};

TEST_F(ConnectionServiceTest, Mappings) {
    enum class Op { add, drop, cache, update, byEndpoint, byDevice, mark };
    // What a, b and c mean depends on op: for add they are endpoint, device and name, for update
    // the endpoint, the old and the new device, and for drop, byDevice and mark a alone is the
    // device.
    struct Step {
        Step(Op kind, std::string first, std::string second = {}, std::string third = {})
            : op(kind), a(std::move(first)), b(std::move(second)), c(std::move(third)) {}
        Op op;
        std::string a, b, c;
    };
    // The expected events and readiness are separate things. Registering announces "ready D", but
    // isReady stays false until the device is marked, so a case can list the event and still
    // expect an empty ready set.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::map<std::string, std::string> endpoints;
        std::vector<std::string> connected;
        std::set<std::string> ready;
        std::vector<std::string> events;
        std::vector<std::string> rows;
    };
    // Moving D from E1 to E2 drops the old endpoint and D's readiness, announces "ready D" again
    // and sends no "lost D". Repeating the same mapping keeps readiness. Registering A again puts
    // it behind B in the connected list. Replacing an identifier clears readiness, so the new one
    // must be marked afresh. Removing a mapping touches neither events nor rows, whereas
    // unregistering does both, and does nothing for a device without an endpoint. A mark made
    // before registration has no later effect.
    const Case cases[] = {
        {"a device moves to a second endpoint",
         {{Op::add, "E1", "D", "nick"}, {Op::mark, "D"}, {Op::add, "E2", "D", "nick"}},
         {{"E2", "D"}},
         {"D"},
         {},
         {"ready D", "ready D"},
         {"save E1 D nick", "saved E1", "save E2 D nick", "saved E2"}},
        {"an endpoint taken by another device",
         {{Op::add, "E", "D1", "one"}, {Op::mark, "D1"}, {Op::add, "E", "D2", "two"}},
         {{"E", "D2"}},
         {"D2"},
         {},
         {"ready D1", "ready D2"},
         {"save E D1 one", "saved E", "save E D2 two", "saved E"}},
        {"the same mapping again keeps readiness",
         {{Op::add, "E", "D", "nick"}, {Op::mark, "D"}, {Op::cache, "E", "D"}},
         {{"E", "D"}},
         {"D"},
         {"D"},
         {"ready D"},
         {"save E D nick", "saved E"}},
        {"devices in the order of registration",
         {{Op::add, "E1", "A", "a"}, {Op::add, "E2", "B", "b"}, {Op::add, "E3", "A", "a"}},
         {{"E2", "B"}, {"E3", "A"}},
         {"B", "A"},
         {},
         {"ready A", "ready B", "ready A"},
         {"save E1 A a", "saved E1", "save E2 B b", "saved E2", "save E3 A a", "saved E3"}},
        {"a temporary identifier replaced by the real one",
         {{Op::add, "E", "temp_a1b2c3", "nick"}, {Op::mark, "temp_a1b2c3"}, {Op::update, "E", "temp_a1b2c3", "real"}},
         {{"E", "real"}},
         {"real"},
         {},
         {"ready temp_a1b2c3"},
         {"save E temp_a1b2c3 nick", "saved E", "update E temp_a1b2c3 real"}},
        {"a re-mapping of a device known under another endpoint",
         {{Op::cache, "E1", "O"}, {Op::mark, "O"}, {Op::update, "E2", "O", "N"}},
         {{"E1", "O"}, {"E2", "N"}},
         {"N"},
         {"O"},
         {},
         {"update E2 O N"}},
        {"removal by endpoint",
         {{Op::cache, "E1", "A"}, {Op::cache, "E2", "B"}, {Op::mark, "A"}, {Op::mark, "B"}, {Op::byEndpoint, "E1"}},
         {{"E2", "B"}},
         {"B"},
         {"B"},
         {},
         {}},
        {"removal by device",
         {{Op::cache, "E1", "A"}, {Op::cache, "E2", "B"}, {Op::mark, "A"}, {Op::mark, "B"}, {Op::byDevice, "B"}},
         {{"E1", "A"}},
         {"A"},
         {"A"},
         {},
         {}},
        {"unregistering",
         {{Op::add, "E", "D", "nick"}, {Op::mark, "D"}, {Op::drop, "D"}},
         {},
         {},
         {},
         {"ready D", "lost D"},
         {"save E D nick", "saved E", "remove E", "removed E"}},
        {"unregistering a device without an endpoint",
         {{Op::add, "E", "D", "nick"}, {Op::drop, "A"}},
         {{"E", "D"}},
         {"D"},
         {},
         {"ready D"},
         {"save E D nick", "saved E"}},
        {"marking before registering",
         {{Op::mark, "D"}, {Op::add, "E", "D", "nick"}},
         {{"E", "D"}},
         {"D"},
         {},
         {"ready D"},
         {"save E D nick", "saved E"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        for (const auto& step : entry.steps) {
            switch (step.op) {
                // Each registration is awaited before the next step, so its "save" and "saved"
                // entries stand next to each other in the expected rows.
                case Op::add: run(connections->registerConnection(step.a, step.b, step.c)); break;
                case Op::drop: run(connections->unregisterConnection(step.a)); break;
                case Op::cache: connections->cacheMapping(step.a, step.b); break;
                case Op::update: connections->updateMapping(step.a, step.b, step.c); break;
                case Op::byEndpoint: connections->removeMappingByEndpoint(step.a); break;
                case Op::byDevice: connections->removeMappingByDevice(step.a); break;
                case Op::mark: connections->markDeviceAsReadyForHeartbeat(step.a); break;
            }
        }
        // updateMapping hands back nothing to wait for, so its row update gets time here before
        // the recorded calls are compared.
        settle();
        EXPECT_EQ(endpoints(), entry.endpoints);
        EXPECT_EQ(connections->getConnectedDevices(), entry.connected);
        for (const auto& device : entry.connected) {
            // Asserted, not merely expected, because the next line dereferences the result.
            // Together they check that the device and endpoint lookups agree for each connected
            // device.
            ASSERT_TRUE(connections->getEndpointId(device).has_value()) << device;
            EXPECT_EQ(connections->getDeviceId(*connections->getEndpointId(device)), device);
        }
        EXPECT_EQ(ready(), entry.ready);
        EXPECT_EQ(events, entry.events);
        EXPECT_EQ(rows->calls, entry.rows);

        // The old registry is closed before the lists are cleared, so that nothing it does while
        // closing can end up in the next case.
        run(test::awaitResult(services.reset()));
        events.clear();
        rows->calls.clear();
        SetUp();
    }
}

TEST_F(ConnectionServiceTest, MetadataFollowsTheDevice) {
    // The endpoint name is kept whole as metadata, separators included; nothing in it is split off
    // at registration.
    run(connections->registerConnection("E", "temp_a1b2c3", "nick|34|F@real"));
    const ConnectionMetadata expected{"nick|34|F@real", "", false};
    EXPECT_EQ(connections->getConnectionMetadata("temp_a1b2c3"), expected);
    // Metadata moves to the new identifier and leaves nothing under the old one.
    connections->updateMapping("E", "temp_a1b2c3", "real");
    EXPECT_EQ(connections->getConnectionMetadata("real"), expected);
    EXPECT_FALSE(connections->getConnectionMetadata("temp_a1b2c3").has_value());
    // A re-mapped device needs its own mark before it counts as ready, which the next two lines
    // show.
    EXPECT_FALSE(connections->isReady("real"));
    connections->markDeviceAsReadyForHeartbeat("real");
    EXPECT_TRUE(connections->isReady("real"));
    run(connections->unregisterConnection("real"));
    EXPECT_FALSE(connections->getConnectionMetadata("real").has_value());
}

TEST_F(ConnectionServiceTest, AStaleRegistrationAnnouncesNothing) {
    struct Case {
        const char* name;
        std::function<void(ConnectionService&)> meanwhile;
        std::vector<std::string> events;
    };
    // Each change is made while the row of E1 and D is still being saved. The first four break
    // that pair, so the finished registration must not announce D. The last adds another pair and
    // leaves E1 with D, so "ready D" still comes: what counts is this pair, not whether the maps
    // changed at all.
    const Case cases[] = {
        {"the device moved to another endpoint", [](ConnectionService& c) { c.cacheMapping("E2", "D"); }, {}},
        {"the endpoint went to another device", [](ConnectionService& c) { c.cacheMapping("E1", "D2"); }, {}},
        {"the device was re-mapped", [](ConnectionService& c) { c.updateMapping("E1", "D", "real"); }, {}},
        {"the mapping was dropped", [](ConnectionService& c) { c.removeMappingByDevice("D"); }, {}},
        {"another device came meanwhile", [](ConnectionService& c) { c.cacheMapping("E2", "D2"); }, {"ready D"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        rows->holdSaves = true;
        auto registering = SharedResult<void>::fromTask(connections->registerConnection("E1", "D", "nick"));
        // Lets the registration get as far as its gate; release() would otherwise find nothing to
        // let go.
        settle();
        entry.meanwhile(*connections);
        // One release is enough, because none of the changes above saves a row: caching and
        // removing a mapping write nothing, and an update is not held.
        rows->release();
        run(test::awaitResult(registering));
        EXPECT_EQ(events, entry.events);

        run(test::awaitResult(services.reset()));
        events.clear();
        rows->calls.clear();
        SetUp();
    }
}

TEST_F(ConnectionServiceTest, AFailedSaveReachesTheCallerAndAnnouncesNothing) {
    rows->failSave = "Failed to save connection: disk full";
    test::expectTaskError<StateError>(connections->registerConnection("E", "D", "nick"),
                                      "Failed to save connection: disk full");
    EXPECT_TRUE(events.empty());
    // The mapping and the metadata are set before the row is saved and are not taken back when the
    // save fails. A caller that gets the error therefore still finds D at E.
    EXPECT_EQ(connections->getEndpointId("D"), "E");
    EXPECT_TRUE(connections->getConnectionMetadata("D").has_value());
}

TEST_F(ConnectionServiceTest, DeviceLostComesBeforeTheRowIsDeleted) {
    run(connections->registerConnection("E", "D", "nick"));
    // Both switches are set: the removal first waits, which leaves time to look at the event, and
    // then fails when released.
    rows->holdRemovals = true;
    rows->failRemove = "Failed to remove connection: disk full";
    std::vector<std::string> rowsWhenLost;
    QObject::connect(connections.get(), &ConnectionService::connectionEvent, [&](const ConnectionEvent& event) {
        // Copies the row calls at the moment the event is delivered. The copy ends with "remove E"
        // and has no "removed E", so listeners hear of the loss while the deletion is still under
        // way.
        if (std::holds_alternative<DeviceLost>(event)) rowsWhenLost = rows->calls;
    });
    // Drops the records of the registration, since the comparison at the end covers the complete
    // log.
    logs.clear();
    auto unregistering = SharedResult<void>::fromTask(connections->unregisterConnection("D"));
    settle();
    EXPECT_EQ(events, std::vector<std::string>({"ready D", "lost D"}));
    EXPECT_EQ(rowsWhenLost, std::vector<std::string>({"save E D nick", "saved E", "remove E"}));
    EXPECT_FALSE(unregistering.isFinished());
    // The mapping is already gone while the row removal waits, so lookups do not depend on the
    // store.
    EXPECT_FALSE(connections->getEndpointId("D").has_value());

    rows->release();
    // Finishes without an error: a failed removal is logged as a warning, unlike a failed save,
    // which reaches the caller.
    run(test::awaitResult(unregistering));
    EXPECT_EQ(
        logs.records(),
        std::vector<test::LogRecord>(
            {{LogLevel::info, "Unregistering connection for device D (Endpoint: E)"},
             {LogLevel::warning, "Connection removal could not be saved: Failed to remove connection: disk full"}}));
}

TEST_F(ConnectionServiceTest, MarkingAnUnmappedDeviceIsRefusedWithAWarning) {
    run(connections->registerConnection("E1", "A", "a"));
    run(connections->registerConnection("E2", "B", "b"));
    logs.clear();
    // C has no endpoint, so the mark is refused and the warning lists the connected devices in
    // order of registration. A, marked next, is accepted and logged as info.
    connections->markDeviceAsReadyForHeartbeat("C");
    connections->markDeviceAsReadyForHeartbeat("A");
    EXPECT_FALSE(connections->isReady("C"));
    EXPECT_EQ(logs.records(),
              std::vector<test::LogRecord>(
                  {{LogLevel::warning,
                    "Attempted to mark non-connected device C as ready. Current connected devices: [A, B]"},
                   {LogLevel::info, "Device A is now ready for heartbeats (key exchanged)."}}));
}

TEST_F(ConnectionServiceTest, AFailedReMappingUpdateIsNotReported) {
    run(connections->registerConnection("E", "temp_a1b2c3", "nick"));
    rows->failUpdate = "Failed to update connection: gone";
    connections->updateMapping("E", "temp_a1b2c3", "real");
    // Gives the failing update time to end before the check. The caller sees no error, and the
    // mapping in memory stays at the new device although its row was not updated.
    settle();
    EXPECT_EQ(connections->getDeviceId("E"), "real");
}

TEST_F(ConnectionServiceTest, ClosingWaitsForTheRowWritesAndEndsTheEvents) {
    rows->holdSaves = true;
    auto registering = SharedResult<void>::fromTask(connections->registerConnection("E", "D", "nick"));
    settle();
    // Closing begins while the save is held at its gate, and has to stay unfinished until that
    // save ends.
    auto closing = SharedResult<void>::fromTask(connections->onClose());
    settle();
    EXPECT_FALSE(closing.isFinished());
    rows->release();
    run(test::awaitResult(closing));
    // The registration that was under way ends without an error. Its mapping still holds, so it is
    // the closing that keeps "ready D" from being announced.
    run(test::awaitResult(registering));
    EXPECT_TRUE(events.empty()) << "closed before the row was stored";

    // After closing, registering and unregistering finish without doing anything. Saves are still
    // being held here, so one that did start would wait at a gate that nobody opens.
    run(connections->registerConnection("E2", "D2", "late"));
    run(connections->unregisterConnection("D"));
    EXPECT_EQ(connections->getEndpointId("D"), "E") << "the maps stay readable";
    EXPECT_FALSE(connections->getEndpointId("D2").has_value());
    // The list still ends with the save that closing waited for: neither the late registration nor
    // the unregistering reached the store.
    EXPECT_EQ(rows->calls, std::vector<std::string>({"save E D nick", "saved E"}));
}

}  // namespace
}  // namespace ulvox

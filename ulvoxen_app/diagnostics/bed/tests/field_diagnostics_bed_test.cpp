// Two strangers on the in-memory Bluetooth air (no LAN), each recording a
// field test: A can only be a central, so its rows follow one outgoing
// attempt through discovery, connection, hello, Noise and first text, and
// its text to B ends in a delivered row.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ulvoxen_app/diagnostics/field_diagnostics_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"

namespace ulvox {
namespace {

using Row = std::vector<std::string>;

// Every field kept, the empty ones too.
Row splitFields(const std::string& line) {
    // Splits on every comma, with no support for quoting. "a,,b" gives three fields with an empty
    // middle one, "a," gives two, and an empty line gives a single empty field.
    Row fields;
    std::size_t from = 0;
    while (true) {
        const auto comma = line.find(',', from);
        fields.push_back(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) return fields;
        from = comma + 1;
    }
}

// Line breaks are separators, not terminators: "h\r\nr" gives two rows, while "h\r\n" gives a
// second row holding one empty field. The width check in the first test therefore also demands an
// export without a closing line break.
std::vector<Row> parseCsv(const std::string& csv) {
    std::vector<Row> rows;
    std::size_t from = 0;
    while (from <= csv.size()) {
        const auto end = csv.find("\r\n", from);
        rows.push_back(splitFields(csv.substr(from, end == std::string::npos ? std::string::npos : end - from)));
        if (end == std::string::npos) break;
        from = end + 2;
    }
    return rows;
}

class FieldDiagnosticsBedTest : public test::MessagingBedTest {
protected:
    void SetUp() override {
        bed.seedsContacts = false;
        bed.announceHosts = false;
        // The hook must be set before addDevices(), which is what fills recorders; the start loop
        // at the end of SetUp() would otherwise find the map empty.
        bed.extendDevice = [this](TestbedDevice& device, transport::TransportDependencies& dependencies) {
            auto recorder = std::make_shared<FieldDiagnosticsService>(bed.timers());
            // The same recorder is registered under its own type and as DeliveryDiagnostics, and
            // is also handed to the transport. Radio stages and deliveries thus land in one export
            // per device.
            device.services().registerService<DeliveryDiagnostics>(device.services().registerService(recorder));
            dependencies.fieldDiagnostics = recorder;
            recorders[device.name()] = recorder;
        };
        addDevices({"A", "B"});
        ASSERT_NE(bed.device("A").radio(), nullptr);
        // With both capabilities off, the direction of the link is fixed: attempts are A's and
        // incoming rows are B's, which the tests rely on when they look up events by device name.
        bed.device("A").radio()->setCapabilities(BleRadioCapabilities{false, false});
        for (const auto& [name, recorder] : recorders) recorder->start();
    }

    // Each call exports and parses again, so the result is a snapshot of that moment. The header
    // row is removed, leaving data rows only.
    std::vector<Row> rows(const std::string& name) {
        auto parsed = parseCsv(recorders.at(name)->exportCsv());
        parsed.erase(parsed.begin());
        return parsed;
    }
    std::vector<Row> rowsOf(const std::string& name, const std::string& event) {
        std::vector<Row> found;
        for (const Row& row : rows(name)) {
            // Column 1 holds the event name; the size check skips a line too short to have one.
            if (row.size() > 1 && row[1] == event) found.push_back(row);
        }
        return found;
    }
    bool has(const std::string& name, const std::string& event) { return !rowsOf(name, event).empty(); }

    std::map<std::string, std::shared_ptr<FieldDiagnosticsService>> recorders;
};

TEST_F(FieldDiagnosticsBedTest, AnOutgoingAttemptGoesThroughEveryStageAndATextIsTimed) {
    startAll();
    // A fatal assertion inside the helper returns only from the helper, so this wrapper is needed
    // to stop the test as well.
    ASSERT_NO_FATAL_FAILURE(pairOverTheMesh());
    send("A", "B", "over the air");
    send("B", "A", "and back");
    // Both rows are awaited because the code below takes the first ble_first_text row without
    // checking and expects the delivered row to be there.
    ASSERT_TRUE(advanceUntil([&] { return has("A", "delivered") && has("A", "ble_first_text"); }))
        << recorders.at("A")->exportCsv();

    // One sequence, in order, through the stages of the outgoing attempt.
    const std::string sequence = rowsOf("A", "ble_first_text").front()[2];
    std::vector<std::string> stages;
    for (const Row& row : rows("A")) {
        // Column 2 is the sequence that ties the rows of one attempt chain together. Comparing the
        // whole list below checks order and completeness, and also that no stage was written twice
        // under this sequence.
        if (row[1].starts_with("ble_") && row[2] == sequence) stages.push_back(row[1]);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"ble_discovered", "ble_attempt", "ble_hello", "ble_noise",
                                                "ble_first_text"}));
    for (const Row& row : rows("A")) {
        if (row[1] == "ble_attempt" && row[2] == sequence) {
            // Column 19 is "0" on A's outgoing attempt and "1" on B's incoming row further down.
            // Column 20 counts attempts from "1" and stays empty for an incoming connection.
            EXPECT_EQ(row[19], "0");
            EXPECT_EQ(row[20], "1");
        }
    }
    EXPECT_TRUE(rowsOf("A", "ble_incoming").empty()) << "A accepts no connection";
    EXPECT_GT(recorders.at("A")->bleTxBytes(), 0);
    EXPECT_GT(recorders.at("A")->bleRxBytes(), 0);
    const auto delivered = rowsOf("A", "delivered");
    // Two texts were sent, but only A's own produces a delivered row in A's recorder; B's reply
    // must not add one. The check is fatal because front() is used next.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_FALSE(delivered.front()[3].empty()) << "the delivery time";
    EXPECT_EQ(recorders.at("A")->deliveredCount(), 1);

    // B accepted A's connection.
    ASSERT_FALSE(rowsOf("B", "ble_incoming").empty());
    EXPECT_EQ(rowsOf("B", "ble_incoming").front()[19], "1");
    EXPECT_EQ(rowsOf("B", "ble_incoming").front()[20], "");

    // The export parses into the header's columns, every line.
    const auto parsed = parseCsv(recorders.at("A")->exportCsv());
    ASSERT_EQ(parsed.front(), splitFields(kFieldDiagnosticsHeader));
    // The fixed width keeps the numeric column indexes used in these tests, up to 20, within each
    // row.
    ASSERT_EQ(parsed.front().size(), 22u);
    for (const Row& row : parsed) EXPECT_EQ(row.size(), 22u) << row[1];
}

TEST_F(FieldDiagnosticsBedTest, AConnectionAfterAFailedOneIsTheSecondAttempt) {
    const std::string a = bed.device("A").bleAddress();
    const std::string b = bed.device("B").bleAddress();
    // The failure is set before the devices start, so the first attempt cannot succeed. It is
    // lifted only after that attempt has been recorded, leaving the retry to reach hello.
    bed.air().setConnect(a, b, MemoryConnect::fail);
    startAll();
    ASSERT_TRUE(advanceUntil([&] { return has("A", "ble_attempt"); }));
    bed.air().setConnect(a, b, MemoryConnect::succeed);
    ASSERT_TRUE(advanceUntil([&] { return has("A", "ble_hello"); })) << recorders.at("A")->exportCsv();

    const Row hello = rowsOf("A", "ble_hello").front();
    // The failed connection was attempt "1" and the retry is "2"; the hello row carries the number
    // of the attempt that reached it.
    EXPECT_EQ(hello[20], "2");
    const auto attempts = rowsOf("A", "ble_attempt");
    // This is a lower bound because only the first two rows matter here, and it guards the
    // indexing below.
    ASSERT_GE(attempts.size(), 2u);
    EXPECT_EQ(attempts[0][2], hello[2]) << "both attempts carry the discovery's sequence";
    EXPECT_EQ(attempts[0][20], "1");
    EXPECT_EQ(attempts[1][20], "2");
}

TEST_F(FieldDiagnosticsBedTest, OnceTheRadioStopsTheRunsAttemptsWriteNothing) {
    startAll();
    // Time stops advancing once the hello row appears and no text has been sent yet, so the first
    // run is cut off at that stage. That is why the expected list at the end stops at ble_hello.
    ASSERT_TRUE(advanceUntil([&] { return has("A", "ble_hello"); })) << recorders.at("A")->exportCsv();
    const std::string sequence = rowsOf("A", "ble_hello").front()[2];

    // The radio goes off and on again: the run ends with it, and the new
    // link is a new attempt to a new discovery.
    bed.device("A").radio()->setState(BleRadioState::poweredOff);
    bed.advance(std::chrono::seconds(2));
    bed.device("A").radio()->setState(BleRadioState::poweredOn);
    ASSERT_NO_FATAL_FAILURE(pairOverTheMesh());
    send("B", "A", "after the restart");
    // Waiting for a second hello makes sure that back() below is a row of the new link; with only
    // one, it would be the old row compared with its own sequence.
    ASSERT_TRUE(advanceUntil([&] { return rowsOf("A", "ble_hello").size() >= 2; }))
        << recorders.at("A")->exportCsv();

    std::vector<std::string> old;
    for (const Row& row : rows("A")) {
        // The rows are read after the new link is up, so anything the old attempt had written
        // during or after the restart would show in this list.
        if (row[1].starts_with("ble_") && row[2] == sequence) old.push_back(row[1]);
    }
    EXPECT_EQ(old, (std::vector<std::string>{"ble_discovered", "ble_attempt", "ble_hello"}))
        << "the retired attempt reached no later stage";
    EXPECT_NE(rowsOf("A", "ble_hello").back()[2], sequence);
}

}  // namespace
}  // namespace ulvox

// The field test's recorder on virtual time: the rows of a test and their
// columns, the bounded log, delivery timing and its median, the Bluetooth
// attempt stages and their runs, sampling every 15 seconds, and the CSV file
// as Python's csv module reads it.
#include "ulvoxen_app/diagnostics/field_diagnostics_service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"

namespace ulvox {
namespace {

using transport::TransportDiagnosticsSample;

// Empty parts are kept, so "a,,b" split at "," gives "a", "" and "b", and an empty text gives one
// empty part; blank cells therefore keep their column. The separator must not be empty, since the
// search would then find it at `from` each time and never advance.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(separator, from);
        // When nothing more is found, `at` is npos and the count is far larger than what is left;
        // substr cuts it to the end of the text, so the last part is stored before the return.
        parts.push_back(text.substr(from, at - from));
        if (at == std::string::npos) return parts;
        from = at + separator.size();
    }
}

class FieldDiagnosticsTest : public test::AsyncTest {
protected:
    FieldDiagnosticsTest() {
        // The sampler reads the fixture through `this`, so a test changes `figures` or
        // `samplerFails` and the next sample sees it. The call is counted before the throw, so a
        // failing sample counts too.
        service.setSampler([this]() -> QCoro::Task<std::optional<TransportDiagnosticsSample>> {
            samplerCalls += 1;
            if (samplerFails) throw std::runtime_error("radio gone");
            co_return figures;
        });
        figures.batteryLevel = 80;
        figures.charging = true;
        figures.slowLinks = 2;
        figures.fastLinks = 1;
        figures.neighbours = 3;
        figures.relayedPeers = 4;
        figures.meshQueued = 5;
        figures.maxRouteHops = 3;
        figures.meshHandshakeStarts = 10;
        figures.meshNoiseSessions = 2;
    }
    // Closing here, while the fixture's members still live, ends the service before the figures
    // its sampler reads are destroyed. A test may have closed it already, so onClose has to bear a
    // second call.
    ~FieldDiagnosticsTest() override { test::runTask(service.onClose()); }

    std::vector<std::string> lines() const { return split(service.exportCsv(), "\r\n"); }
    // Index 0 is the first recorded row, as the header line is skipped. Each call exports the log
    // afresh, so a row's index shifts once older rows are dropped, and asking for a row that does
    // not exist makes `at` throw.
    std::vector<std::string> row(std::size_t index) const { return split(lines().at(index + 1), ","); }
    std::vector<std::string> events() const {
        std::vector<std::string> names;
        const auto all = lines();
        for (std::size_t i = 1; i < all.size(); ++i) names.push_back(split(all[i], ",").at(1));
        return names;
    }

    FieldDiagnosticsService service{timers};
    TransportDiagnosticsSample figures;
    int samplerCalls = 0;
    bool samplerFails = false;
};

TEST_F(FieldDiagnosticsTest, AStartWritesItsRowAndASampleThenSamplesEveryFifteenSeconds) {
    // Time passes before the start, yet the start row shows 0: elapsed time counts from the start
    // of the test, not from the clock's origin.
    advance(std::chrono::milliseconds(700));
    service.start();
    settle();
    EXPECT_TRUE(service.running());
    EXPECT_EQ(events(), (std::vector<std::string>{"start", "sample"}));
    EXPECT_EQ(row(0), (std::vector<std::string>{"0", "start", "", "", "0", "0", "0", "0", "", "", "", "", "", "", "",
                                                "", "4", "0", "0", "", "", ""}));
    EXPECT_EQ(row(1), (std::vector<std::string>{"0", "sample", "", "", "0", "0", "0", "0", "2", "1", "3", "4", "5",
                                                "80", "1", "3", "4", "0", "2", "", "", ""}))
        << "the first sample sets the handshake baseline";

    // The count goes from the baseline of 10 to 17, so the next row shows 7. The three figures
    // reset to no value must come out as blank cells, not as 0.
    figures.meshHandshakeStarts = 17;
    figures.batteryLevel.reset();
    figures.charging.reset();
    figures.maxRouteHops.reset();
    // Stepping 14 seconds and then 1 pins the interval from both sides: no new row at 14, one at
    // 15, stamped 15000 ms.
    advance(std::chrono::seconds(14));
    EXPECT_EQ(service.rowCount(), 2u);
    advance(std::chrono::seconds(1));
    ASSERT_EQ(service.rowCount(), 3u);
    EXPECT_EQ(row(2), (std::vector<std::string>{"15000", "sample", "", "", "0", "0", "0", "0", "2", "1", "3", "4",
                                                "5", "", "", "", "4", "7", "2", "", "", ""}));

    service.stop();
    EXPECT_FALSE(service.running());
    EXPECT_EQ(events().back(), "stop");
    // Four more samples would fall due in this minute; the count stays at the two taken at the
    // start and at 15 seconds.
    advance(std::chrono::seconds(60));
    EXPECT_EQ(samplerCalls, 2) << "no sampling once stopped";
}

TEST_F(FieldDiagnosticsTest, NothingIsRecordedWhileNoTestRuns) {
    service.blePacket(true, 100);
    service.beginDelivery("m1");
    service.completeDelivery("m1");
    service.bluetoothDiscovered("d1", true);
    EXPECT_EQ(service.bluetoothAttempt("d1", true), std::nullopt);
    EXPECT_EQ(service.bluetoothIncoming(true), std::nullopt);
    test::runTask(service.sampleNow());
    EXPECT_EQ(service.rowCount(), 0u);
    EXPECT_EQ(service.bleTxBytes(), 0);
    EXPECT_EQ(samplerCalls, 0);
    // An empty log exports as the bare header with no line break after it, so `events()` is then
    // empty.
    EXPECT_EQ(service.exportCsv(), kFieldDiagnosticsHeader);
}

TEST_F(FieldDiagnosticsTest, TheTwoThousandAndFirstRowDropsTheFirst) {
    // Without a sampler the start writes just its own row, which makes the count exact: 1 start
    // and 2000 samples are 2001 rows, one over the limit. The 2001 lines checked below are the
    // header and the 2000 rows kept.
    service.setSampler({});
    service.start();
    for (int i = 0; i < 2000; ++i) service.sample(figures);
    EXPECT_EQ(service.rowCount(), 2000u);
    EXPECT_EQ(events().front(), "sample") << "the start row was dropped";
    EXPECT_EQ(lines().size(), 2001u);
}

TEST_F(FieldDiagnosticsTest, DeliveriesAreTimedUntilTheirAcknowledgement) {
    service.beginDelivery("early");
    service.start();
    settle();
    service.completeDelivery("early");
    EXPECT_EQ(service.deliveredCount(), 0) << "a delivery that began before the test writes nothing";
    EXPECT_EQ(service.medianMilliseconds(), std::nullopt);

    // Sequences follow the order of beginning: "a" takes 1 and "b" takes 2, while "early" used
    // none. "a" takes 10 ms and "b" 10 + 11 = 21 ms, so the middle lies at 15.5. The second
    // completion of "b" must not be counted.
    service.beginDelivery("a");
    service.beginDelivery("b");
    advance(std::chrono::milliseconds(10));
    service.completeDelivery("a");
    advance(std::chrono::milliseconds(11));
    service.completeDelivery("b");
    service.completeDelivery("b");
    EXPECT_EQ(service.deliveredCount(), 2);
    EXPECT_EQ(service.medianMilliseconds(), 16) << "the mean of 10 and 21, rounded half away from zero";
    const auto last = row(service.rowCount() - 1);
    EXPECT_EQ(last[1], "delivered");
    EXPECT_EQ(last[2], "2") << "b's sequence";
    EXPECT_EQ(last[3], "21");

    service.beginDelivery("a");
    EXPECT_EQ(service.deliveredCount(), 2);
    service.completeDelivery("a");
    EXPECT_EQ(service.deliveredCount(), 2) << "a completed identifier is not timed again";
}

TEST_F(FieldDiagnosticsTest, TheMedianOfTheLatestTimes) {
    struct Case {
        std::vector<int> times;
        std::int64_t median;
    };
    // The times are given unsorted on purpose of the check: 5, 1, 9, 3 sorts to 1, 3, 5, 9, whose
    // middle pair gives (3 + 5) / 2 = 4. The pair 1, 2 gives 1.5 and rounds up to 2.
    for (const Case& c : {Case{{7}, 7}, Case{{30, 10, 20}, 20}, Case{{10, 20}, 15}, Case{{1, 2}, 2},
                          Case{{5, 1, 9, 3}, 4}}) {
        // A new test for each case drops the earlier times and also lets "m0" be used again, which
        // a completed identifier could not be within one test.
        service.stop();
        service.start();
        int index = 0;
        for (const int time : c.times) {
            const std::string id = "m" + std::to_string(index++);
            service.beginDelivery(id);
            advance(std::chrono::milliseconds(time));
            service.completeDelivery(id);
        }
        EXPECT_EQ(service.medianMilliseconds(), c.median) << c.times.size() << " times";
    }
}

TEST_F(FieldDiagnosticsTest, StopForgetsOpenDeliveriesAndClearKeepsTheTestRunning) {
    service.start();
    service.blePacket(true, 20);
    service.blePacket(false, 7);
    service.blePacket(false, 0);
    EXPECT_EQ(service.bleTxBytes(), 20);
    EXPECT_EQ(service.bleRxBytes(), 7);
    service.beginDelivery("m");
    service.stop();
    service.start();
    // The restart has forgotten "m", so its late completion finds no open delivery to time.
    service.completeDelivery("m");
    EXPECT_EQ(service.deliveredCount(), 0);

    // The count is read just before the clear, so the clear itself has to report a change.
    const int before = service.changeCount();
    service.clear();
    EXPECT_TRUE(service.running());
    EXPECT_EQ(service.rowCount(), 0u);
    EXPECT_EQ(service.bleTxBytes(), 0);
    EXPECT_GT(service.changeCount(), before);
}

TEST_F(FieldDiagnosticsTest, BluetoothAttemptsGoThroughTheirStagesInOrder) {
    service.setSampler({});
    service.start();
    service.bluetoothDiscovered("d1", true);
    // Seeing the same device again within a run adds no row.
    service.bluetoothDiscovered("d1", true);
    auto first = service.bluetoothFieldAttempt(service.bluetoothAttempt("d1", false).value());
    auto second = service.bluetoothFieldAttempt(service.bluetoothAttempt("d1", true).value());
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(service.bluetoothNoise(*second, true)) << "no Noise before the hello";
    // A first text before Noise writes nothing; the event list below has a single ble_first_text,
    // after ble_noise.
    service.bluetoothFirstText(*second, true);
    service.bluetoothHello(*second, "d1", true);
    service.bluetoothHello(*second, "d1", true);
    EXPECT_TRUE(service.bluetoothNoise(*second, true));
    EXPECT_FALSE(service.bluetoothNoise(*second, true));
    // This call names the attempt by its handle instead of the object; its `false` is the "0" in
    // the foreground cell of row 6.
    service.bluetoothFirstText(second->handle, false);
    auto incoming = service.bluetoothFieldAttempt(service.bluetoothIncoming(true).value());
    EXPECT_TRUE(service.bluetoothAttempt("d1", true)) << "a new discovery-less attempt after the hello";

    EXPECT_EQ(events(), (std::vector<std::string>{"start", "ble_discovered", "ble_attempt", "ble_attempt", "ble_hello",
                                                  "ble_noise", "ble_first_text", "ble_incoming", "ble_attempt"}));
    struct Expected {
        std::size_t row;
        const char* sequence;
        const char* role;
        const char* attempts;
        const char* foreground;
    };
    // The two attempts on "d1" share sequence 1 and count up to 2. The incoming connection takes
    // sequence 2, role 1 and no attempt count. The hello ended the first run, so the last attempt
    // opens sequence 3 and counts from 1 again.
    for (const Expected& e : {Expected{1, "1", "0", "0", "1"}, Expected{2, "1", "0", "1", "0"},
                              Expected{3, "1", "0", "2", "1"}, Expected{4, "1", "0", "2", "1"},
                              Expected{6, "1", "0", "2", "0"}, Expected{7, "2", "1", "", "1"},
                              Expected{8, "3", "0", "1", "1"}}) {
        const auto cells = row(e.row);
        EXPECT_EQ(cells[2], e.sequence) << e.row;
        EXPECT_EQ(cells[19], e.role) << e.row;
        EXPECT_EQ(cells[20], e.attempts) << e.row;
        EXPECT_EQ(cells[21], e.foreground) << e.row;
    }

    service.retireBluetoothRun();
    EXPECT_FALSE(service.ownsBluetoothAttempt(*incoming));
    service.bluetoothHello(*incoming, "x", true);
    first->retire();
    EXPECT_FALSE(service.ownsBluetoothAttempt(*first));
    EXPECT_EQ(service.rowCount(), 9u) << "attempts of an old run write nothing";
}

TEST_F(FieldDiagnosticsTest, AFailingSamplerIsIgnored) {
    samplerFails = true;
    service.start();
    settle();
    EXPECT_EQ(samplerCalls, 1);
    EXPECT_EQ(events(), (std::vector<std::string>{"start"}));
    samplerFails = false;
    // The failure has not ended the test: the next sample is written as usual.
    test::runTask(service.sampleNow());
    EXPECT_EQ(events(), (std::vector<std::string>{"start", "sample"}));
}

TEST_F(FieldDiagnosticsTest, PythonsCsvModuleReadsTheExportAsTwentyTwoColumnsWithCrLf) {
    service.start();
    settle();
    service.beginDelivery("m");
    advance(std::chrono::milliseconds(30));
    service.completeDelivery("m");
    service.stop();
    const std::string text = service.exportCsv();
    ASSERT_NE(text.back(), '\n') << "no final line break";
    test::TemporaryFolder folder;
    const std::string path = folder.file("Ulvoxen-test.csv");
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // Python opens it. Binary mode keeps each CR LF as written.
    std::ofstream(path, std::ios::binary) << text;
    const std::string command =
        "/usr/bin/python3 -c \"import csv,sys; raw=open(sys.argv[1],'rb').read(); "
        "rows=list(csv.reader(open(sys.argv[1],newline=''))); "
        "print(len(rows), set(len(r) for r in rows), raw.count(b'\\r\\n'), raw.count(b'\\n'), rows[0][0], "
        "rows[-1][1])\" " +
        path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // The pipe is closed before `read` is asserted, so it is released even when Python printed
    // nothing. A status other than 0 means the command failed.
    EXPECT_EQ(pclose(pipe), 0);
    ASSERT_TRUE(read);
    // The five rows are the header, start, sample, delivered and stop, all 22 cells wide. Four CR
    // LF pairs and four LF in total mean that no line break stands without its CR.
    EXPECT_EQ(std::string(line), "5 {22} 4 4 elapsed_ms stop\n");
}

TEST_F(FieldDiagnosticsTest, CloseStopsAndEmptiesTheLog) {
    service.start();
    settle();
    test::runTask(service.onClose());
    EXPECT_FALSE(service.running());
    EXPECT_EQ(service.rowCount(), 0u);
    service.start();
    EXPECT_FALSE(service.running()) << "a closed service never starts again";
}

}  // namespace
}  // namespace ulvox

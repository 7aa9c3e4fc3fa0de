// The statistics card: the message counts with a missing one as 0, a failed
// read in their place, and the errors of this run with the two newest.
#include "ulvoxen_app/screens/settings_tab/app_statistics_controller.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/errors/app_error.h"

namespace ulvox {
namespace {

// Feeds the statistics controller from fixture members and compares what it shows as plain
// strings. A test first sets counts, readFails or errors, then calls card(), whose ports read
// those members when the controller asks. The checks come after card() has settled, when the
// answer or the failure has arrived.
class AppStatisticsTest : public test::AsyncTest {
protected:
    // Attaches new ports to the same controller on each call, which lets one test go through
    // several error lists in turn.
    AppStatisticsController& card() {
        AppStatisticsPorts ports;
        ports.messageStatistics = [this]() -> QCoro::Task<std::map<std::string, std::int64_t>> {
            // The co_return below makes this lambda a coroutine, so the exception is kept in the
            // task and surfaces where the read is awaited, not where the port is called.
            if (readFails) throw StateError("Database closed");
            // A copy: QCoro's co_return moves out of a non-const lvalue.
            co_return std::map<std::string, std::int64_t>(counts);
        };
        ports.recentErrors = [this] { return errors; };
        ports.totalErrors = [this] { return static_cast<std::int64_t>(errors.size()); };
        controller.attach(std::move(ports), lookupAppLocalizations(LocaleCode::parse(u"en")));
        settle();
        return controller;
    }
    // Joins label and value with a space, "Total" and 12 to "Total 12", so one comparison covers
    // text, number and order.
    static std::vector<std::string> values(const QVariantList& cards) {
        std::vector<std::string> shown;
        for (const QVariant& card : cards) {
            const QVariantMap row = card.toMap();
            shown.push_back((row.value(u"label"_qs).toString() + u' ' + row.value(u"value"_qs).toString()).toStdString());
        }
        return shown;
    }

    std::map<std::string, std::int64_t> counts;
    bool readFails = false;
    std::vector<AppError> errors;
    // Declared last and so destroyed first, while the members its ports read still exist.
    AppStatisticsController controller;
};

TEST_F(AppStatisticsTest, MessageCountsWithAMissingOneAsZero) {
    counts = {{"total", 12}, {"sent", 7}, {"received", 5}};
    AppStatisticsController& stats = card();
    EXPECT_FALSE(stats.failed());
    EXPECT_EQ(values(stats.messageCards()),
              (std::vector<std::string>{"Total 12", "Sent 7", "Received 5", "Failed 0"}));
}

TEST_F(AppStatisticsTest, AFailedReadShowsInPlaceOfTheCounts) {
    readFails = true;
    AppStatisticsController& stats = card();
    EXPECT_TRUE(stats.failed());
    EXPECT_EQ(stats.texts().value(u"couldNotLoad"_qs).toString().toStdString(), "Could not load stats");
    EXPECT_EQ(stats.totalErrorsText().toStdString(), "0");
}

TEST_F(AppStatisticsTest, TheTwoNewestErrorsInTheirSeverityColour) {
    struct Case {
        std::size_t recorded;
        std::vector<std::string> listed;
    };
    const AppError all[] = {
        AppError(ErrorCategory::database, "Newest", ErrorSeverity::high),
        AppError(ErrorCategory::network, "Middle", ErrorSeverity::low),
        AppError(ErrorCategory::ui, "Oldest", ErrorSeverity::medium),
    };
    // With three recorded, the low error is listed and the medium one left out: the place in the
    // list decides, not the severity.
    for (const Case& c : {Case{0, {}}, Case{1, {"Newest storage error"}},
                          Case{3, {"Newest storage error", "Middle wifi_off primary"}}}) {
        SCOPED_TRACE(c.recorded);
        errors.assign(all, all + c.recorded);
        AppStatisticsController& stats = card();
        std::vector<std::string> listed;
        for (const QVariant& issue : stats.recentIssues()) {
            const QVariantMap row = issue.toMap();
            listed.push_back((row.value(u"message"_qs).toString() + u' ' + row.value(u"icon"_qs).toString() + u' ' +
                              row.value(u"tone"_qs).toString())
                                 .toStdString());
        }
        EXPECT_EQ(listed, c.listed);
        // The total goes past the listed rows: 3 recorded errors give two rows and "3".
        EXPECT_EQ(stats.totalErrorsText().toStdString(), std::to_string(c.recorded));
    }
}

}  // namespace
}  // namespace ulvox

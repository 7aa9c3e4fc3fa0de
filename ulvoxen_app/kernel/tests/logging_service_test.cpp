// The logging service's filter and levels.
#include "ulvoxen_app/kernel/logging/logging_service.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "test_support/async_test.h"
#include "ulvox_async/async_log.h"
#include "ulvoxen_app/kernel/platform/app_log.h"

namespace ulvox {
namespace {

constexpr std::array kAllLevels{LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error, LogLevel::fatal};

TEST(LoggingServiceTest, DevelopmentBuildPassesEveryLevelWithItsText) {
    test::LogCapture capture;
    for (const auto level : kAllLevels) {
        EXPECT_TRUE(capture.logger().passes(level)) << logLevelName(level);
        capture.logger().log(level, std::string("record at ") + logLevelName(level));
    }
    const std::vector<test::LogRecord> expected{{LogLevel::debug, "record at debug"},
                                                {LogLevel::info, "record at info"},
                                                {LogLevel::warning, "record at warning"},
                                                {LogLevel::error, "record at error"},
                                                {LogLevel::fatal, "record at fatal"}};
    EXPECT_EQ(capture.records(), expected);
}

TEST(LoggingServiceTest, ReleaseBuildPrintsNothing) {
    std::vector<std::string> printed;
    LoggingService service(LoggingOptions{
        .developmentBuild = false, .output = [&](LogLevel, std::string_view text) { printed.emplace_back(text); }});
    for (const auto level : kAllLevels) {
        EXPECT_FALSE(service.logger().passes(level)) << logLevelName(level);
        service.logger().log(level, "hidden");
    }
    EXPECT_TRUE(printed.empty());
}

TEST(LoggingServiceTest, DefaultServiceFollowsTheBuildKind) {
    LoggingService service;
    EXPECT_EQ(service.logger().passes(LogLevel::debug), kDevelopmentBuild);
    EXPECT_EQ(service.logger().passes(LogLevel::fatal), kDevelopmentBuild);
}

TEST(LoggingServiceTest, TextsWithFormatBracesAreWrittenVerbatim) {
    test::LogCapture capture;
    capture.logger().info("context {operation: insertMessage} {}");
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].text, "context {operation: insertMessage} {}");
}

// The layers below the application log through Qt categories; a service that
// takes Qt's records gives them its filter and output.
TEST(LoggingServiceTest, QtCategoryRecordsPassTheServiceFilter) {
    struct Case {
        bool developmentBuild;
        std::vector<test::LogRecord> expected;
    };
    const std::vector<Case> cases{
        {true, {{LogLevel::warning, "ulvox.async: wait failed"}, {LogLevel::error, "ulvox.storage.files: lock lost"}}},
        {false, {}}};
    for (const auto& row : cases) {
        test::LogCapture capture(row.developmentBuild, /*qtMessages=*/true);
        qCWarning(lcAsync, "wait failed");
        qCCritical(lcFileStorage, "lock lost");
        EXPECT_EQ(capture.records(), row.expected) << "development build: " << row.developmentBuild;
    }
}

TEST(LoggingServiceTest, NewestServiceTakesQtRecordsUntilItEnds) {
    test::LogCapture older(true, /*qtMessages=*/true);
    {
        test::LogCapture newer(true, /*qtMessages=*/true);
        qCWarning(lcAsync, "to the newer");
        EXPECT_EQ(newer.records(), (std::vector<test::LogRecord>{{LogLevel::warning, "ulvox.async: to the newer"}}));
    }
    qCWarning(lcAsync, "to the older");
    EXPECT_EQ(older.records(), (std::vector<test::LogRecord>{{LogLevel::warning, "ulvox.async: to the older"}}));
}

}  // namespace
}  // namespace ulvox

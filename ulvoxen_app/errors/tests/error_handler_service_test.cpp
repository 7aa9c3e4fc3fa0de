// The error handler: logging by severity, the bounded list of recent errors,
// the broadcast, the user message after the frame, the database and
// encryption reports, statistics, the global hooks as a component of the
// registry, and the permission service beside it.
#include "ulvoxen_app/errors/error_handler_service.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "test_support/async_test.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/errors/permission_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"

namespace ulvox {
namespace {

// The defaulted comparison covers both colours as well, so a test can compare the whole list of
// shown messages in one step.
struct ShownMessage {
    std::string title;
    std::string text;
    std::uint32_t background;
    std::uint32_t textColor;
    bool operator==(const ShownMessage&) const = default;
};

// Records what the handler asks to show. The handler reads hasContext twice for one message, when
// the error is reported and again when the queued call runs, so a test can flip mounted between
// the two.
class FakeAppUi : public AppUi {
public:
    bool hasContext() const override { return mounted; }
    // The two colours differ, so a handler that swapped background and text colour would fail the
    // comparison.
    AppUiTheme theme() const override { return AppUiTheme{.error = 0xFF112233, .onError = 0xFFEEDDCC}; }
    // The texts come from the English localization itself, so the sentences expected below are the
    // ones that lookup delivers.
    ErrorTexts errorTexts() const override { return ErrorTexts::of(lookupAppLocalizations(LocaleCode::parse(u"en"))); }
    void message(const std::string& title, const std::string& text, std::optional<std::uint32_t> backgroundColor,
                 std::optional<std::uint32_t> colorText) override {
        // A colour that was not given is recorded as 0, which matches neither theme colour and so
        // shows up as a difference.
        shown.push_back({title, text, backgroundColor.value_or(0), colorText.value_or(0)});
    }

    bool mounted = true;
    std::vector<ShownMessage> shown;
};

ProtocolTime at(std::int64_t wholeSeconds) { return ProtocolTime(std::chrono::seconds(wholeSeconds)); }

// The handler's collaborators sit in a registry, as in the service graph;
// the handler itself is registered only where a test wants its hooks.
class ErrorHandlerServiceTest : public ::testing::Test {
protected:
    // The handler is built before the logger and the UI are registered. That works because it
    // looks both up in the registry at each use and keeps no pointer from construction.
    ErrorHandlerServiceTest() : ui(std::make_shared<FakeAppUi>()), service(services) {
        services.registerService<LoggingService>(logs.service());
        services.registerService<AppUi>(ui);
        QObject::connect(&service, &ErrorHandlerService::errorReported,
                         [this](const AppError& error) { broadcast.push_back(error.message()); });
    }

    // Lets queued calls run. The user message is such a call, so a test sees nothing shown before
    // this and the message after it.
    void endFrame() { VirtualTimerFactory::settle(); }
    void close(ErrorHandlerService& handler) { test::runTask(handler.onClose()); }

    test::LogCapture logs;
    std::shared_ptr<FakeAppUi> ui;
    // Declared before the handler, which keeps a reference to it: members are built in this order
    // and destroyed in reverse, so the registry outlives the handler.
    AppServices services;
    ErrorHandlerService service;
    std::vector<std::string> broadcast;
};

// The messaging category has no user text, so the high and critical rows queue no message and the
// log record is the one effect checked here.
TEST_F(ErrorHandlerServiceTest, LogsAtTheLevelOfTheSeverity) {
    struct Case {
        ErrorSeverity severity;
        LogLevel level;
    };
    for (const auto& row :
         {Case{ErrorSeverity::low, LogLevel::debug}, Case{ErrorSeverity::medium, LogLevel::warning},
          Case{ErrorSeverity::high, LogLevel::error}, Case{ErrorSeverity::critical, LogLevel::fatal}}) {
        logs.clear();
        service.handleError(AppError(ErrorCategory::messaging, "send failed", row.severity));
        ASSERT_EQ(logs.records().size(), 1u) << errorSeverityName(row.severity);
        EXPECT_EQ(logs.records()[0], (test::LogRecord{row.level, "send failed"}));
    }
}

// An empty context is present but has nothing to say, so logError must test for both cases;
// otherwise the second line would end in "| Context: {}". The expected text also shows that
// entries keep the order they were given in: deviceId stands before attempt, which sorting would
// reverse.
TEST_F(ErrorHandlerServiceTest, LogTextCarriesANonEmptyContext) {
    service.handleError(AppError(
        ErrorCategory::network, "Link lost", ErrorSeverity::low,
        {.context = ValueMap{{Value("deviceId"), Value("dev-1")}, {Value("attempt"), Value(std::int64_t{3})}}}));
    service.handleError(AppError(ErrorCategory::network, "No context", ErrorSeverity::low, {.context = ValueMap{}}));
    ASSERT_EQ(logs.records().size(), 2u);
    EXPECT_EQ(logs.records()[0].text, "Link lost | Context: {deviceId: dev-1, attempt: 3}");
    EXPECT_EQ(logs.records()[1].text, "No context");
}

// The 101st push makes the list one too long, and storeError then drops the front, "error 1". The
// limit applies to the stored list alone: listeners still hear of all 101.
TEST_F(ErrorHandlerServiceTest, KeepsTheHundredMostRecentErrors) {
    for (int index = 1; index <= 101; ++index) {
        service.handleError(AppError(ErrorCategory::unknown, "error " + std::to_string(index), ErrorSeverity::low));
    }
    ASSERT_EQ(service.errors().size(), 100u);
    EXPECT_EQ(service.errors().front().message(), "error 2");
    EXPECT_EQ(service.errors().back().message(), "error 101");
    EXPECT_EQ(broadcast.size(), 101u);
}

// The database category does have a user text, so it is the medium severity that keeps this error
// off the screen.
TEST_F(ErrorHandlerServiceTest, MediumDatabaseErrorIsLoggedStoredAndBroadcastButNotShown) {
    service.handleError(AppError(ErrorCategory::database, "slow query", ErrorSeverity::medium));
    endFrame();
    EXPECT_TRUE(logs.contains({LogLevel::warning, "slow query"}));
    EXPECT_EQ(service.errors().size(), 1u);
    EXPECT_EQ(broadcast, std::vector<std::string>{"slow query"});
    EXPECT_TRUE(ui->shown.empty());
}

// Covers the five categories for which feedbackText has an answer. The check before endFrame
// proves that the message is queued and not shown inside handleError; comparing the whole list
// afterwards proves that it appears exactly once.
TEST_F(ErrorHandlerServiceTest, HighErrorsShowTheirCategoryTextAfterTheFrame) {
    struct Case {
        ErrorCategory category;
        const char* text;
    };
    for (const auto& row : {Case{ErrorCategory::network, "Connection failed. Please try again."},
                            Case{ErrorCategory::bluetooth, "Bluetooth is unavailable. Check its settings."},
                            Case{ErrorCategory::permission, "Permission is required to continue."},
                            Case{ErrorCategory::database, "Unable to save data. Please try again."},
                            Case{ErrorCategory::encryption, "Unable to secure the connection. Pair again."}}) {
        ui->shown.clear();
        service.handleError(AppError(row.category, "failure", ErrorSeverity::high));
        EXPECT_TRUE(ui->shown.empty()) << "shown before the end of the frame";
        endFrame();
        EXPECT_EQ(ui->shown, (std::vector<ShownMessage>{{"Error", row.text, 0xFF112233, 0xFFEEDDCC}}))
            << errorCategoryName(row.category);
    }
}

// Critical severity alone is not enough to reach the user: feedbackText has no entry for the
// system category, so showProductionFeedback returns before it queues a call.
TEST_F(ErrorHandlerServiceTest, CriticalSystemErrorIsStoredAndLoggedFatalButNotShown) {
    service.handleError(AppError(ErrorCategory::system, "uncaught", ErrorSeverity::critical));
    endFrame();
    EXPECT_TRUE(logs.contains({LogLevel::fatal, "uncaught"}));
    EXPECT_EQ(service.errors().size(), 1u);
    EXPECT_TRUE(ui->shown.empty());
}

// Two different checks are at work. The first error finds no context when it is reported, so no
// call is queued. The second is queued while the screen is mounted and dropped by the repeated
// check inside the queued call. Both errors are stored all the same.
TEST_F(ErrorHandlerServiceTest, MessageIsDroppedWithoutAScreenOrWhenItWentAway) {
    ui->mounted = false;
    service.handleError(AppError(ErrorCategory::network, "offline", ErrorSeverity::high));
    endFrame();
    ui->mounted = true;
    service.handleError(AppError(ErrorCategory::network, "offline again", ErrorSeverity::high));
    ui->mounted = false;
    endFrame();
    EXPECT_TRUE(ui->shown.empty());
    EXPECT_EQ(service.errors().size(), 2u);
}

// The handler object still exists here, so Qt does deliver the queued call; the isClosed test
// inside that call is what drops the message.
TEST_F(ErrorHandlerServiceTest, MessageScheduledBeforeClosingIsDropped) {
    service.handleError(AppError(ErrorCategory::network, "offline", ErrorSeverity::critical));
    close(service);
    endFrame();
    EXPECT_TRUE(ui->shown.empty());
}

// The merged map starts with the operation and then takes each context entry over it. In the
// second report the context has its own "operation" key, so "override" replaces "deleteMessage".
// The log line at the end shows the order: operation first, then uniqueId.
TEST_F(ErrorHandlerServiceTest, DatabaseErrorPutsTheOperationFirstAndLetsTheContextOverrideIt) {
    service.handleDatabaseError("disk I/O error", "insertMessage", ValueMap{{Value("uniqueId"), Value("u-1")}});
    service.handleDatabaseError("locked", "deleteMessage", ValueMap{{Value("operation"), Value("override")}});
    ASSERT_EQ(service.errors().size(), 2u);
    const auto& first = service.errors()[0];
    EXPECT_EQ(first.category(), ErrorCategory::database);
    EXPECT_EQ(first.severity(), ErrorSeverity::high);
    EXPECT_EQ(first.message(), "Database Error: disk I/O error");
    EXPECT_EQ(*first.context(),
              (ValueMap{{Value("operation"), Value("insertMessage")}, {Value("uniqueId"), Value("u-1")}}));
    EXPECT_EQ(service.errors()[1].context()->get("operation"), Value("override"));
    EXPECT_TRUE(logs.contains(
        {LogLevel::error, "Database Error: disk I/O error | Context: {operation: insertMessage, uniqueId: u-1}"}));
}

// Unlike a database report, this one adds no entry of its own: the context arrives in the error
// and in the log line just as it was given.
TEST_F(ErrorHandlerServiceTest, EncryptionErrorIsCritical) {
    service.handleEncryptionError("bad tag", ValueMap{{Value("fromDeviceId"), Value("peer")}});
    ASSERT_EQ(service.errors().size(), 1u);
    const auto& error = service.errors()[0];
    EXPECT_EQ(error.category(), ErrorCategory::encryption);
    EXPECT_EQ(error.severity(), ErrorSeverity::critical);
    EXPECT_EQ(error.message(), "Encryption Error: bad tag");
    EXPECT_TRUE(logs.contains({LogLevel::fatal, "Encryption Error: bad tag | Context: {fromDeviceId: peer}"}));
}

// The errors arrive with times 20, 10, 40, 30. Sorted newest first that is 40, 30, 20, so "d",
// "c", "b" remain and "a" falls out. Taking the last three arrivals would give "c", "d", "a"
// instead, so the test tells the two orders apart.
TEST_F(ErrorHandlerServiceTest, RecentErrorsAreTheThreeNewestByTimestamp) {
    service.handleError(AppError(ErrorCategory::ui, "b", ErrorSeverity::low, {.timestamp = at(20)}));
    service.handleError(AppError(ErrorCategory::ui, "a", ErrorSeverity::low, {.timestamp = at(10)}));
    service.handleError(AppError(ErrorCategory::ui, "d", ErrorSeverity::low, {.timestamp = at(40)}));
    service.handleError(AppError(ErrorCategory::ui, "c", ErrorSeverity::low, {.timestamp = at(30)}));
    std::vector<std::string> recent;
    for (const auto& error : service.getRecentErrors()) recent.push_back(error.message());
    EXPECT_EQ(recent, (std::vector<std::string>{"d", "c", "b"}));
}

// Categories without errors must appear with a count of 0, and in declaration order, because the
// result is a list of pairs and compares by position.
TEST_F(ErrorHandlerServiceTest, StatisticsListEveryCategoryInOrder) {
    service.handleError(AppError(ErrorCategory::network, "x", ErrorSeverity::low));
    service.handleError(AppError(ErrorCategory::network, "y", ErrorSeverity::low));
    service.handleError(AppError(ErrorCategory::unknown, "z", ErrorSeverity::low));
    const std::vector<std::pair<ErrorCategory, std::size_t>> expected{
        {ErrorCategory::network, 2},  {ErrorCategory::bluetooth, 0},  {ErrorCategory::permission, 0},
        {ErrorCategory::database, 0}, {ErrorCategory::encryption, 0}, {ErrorCategory::ui, 0},
        {ErrorCategory::system, 0},   {ErrorCategory::messaging, 0},  {ErrorCategory::unknown, 1}};
    EXPECT_EQ(service.getErrorStatistics(), expected);
}

// The database report is covered too, since it passes through handleError, where the closed test
// stands before logging, storing and broadcasting.
TEST_F(ErrorHandlerServiceTest, ClosedServiceIgnoresReports) {
    close(service);
    service.handleError(AppError(ErrorCategory::network, "late", ErrorSeverity::critical));
    service.handleDatabaseError("late", "insertMessage");
    endFrame();
    EXPECT_TRUE(service.errors().empty());
    EXPECT_TRUE(broadcast.empty());
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(ErrorHandlerServiceTest, TextFormNamesSeverityCategoryAndLocalTime) {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // The time is given in microseconds. 1,714,566,645 whole seconds are midnight UTC of
    // 2024-05-01 plus 45,045 seconds, which is 12:30:45; the remaining 123,456 microseconds become
    // the fraction. The zone is set to UTC first because the text form uses local time.
    const AppError error(ErrorCategory::database, "broken", ErrorSeverity::high,
                         {.timestamp = ProtocolTime(std::chrono::microseconds(1'714'566'645'123'456))});
    EXPECT_EQ(error.toString(),
              "AppError{message: broken, severity: high, category: database, timestamp: 2024-05-01T12:30:45.123456}");
    ::unsetenv("TZ");
    ::tzset();
}

// What reaches the Qt message handler that was installed before the error
// handler's: the records the error handler passes on.
struct PassedOn {
    // A Qt message handler is a plain function pointer and cannot capture, so the list has to be
    // static. It outlives a single test, and a test that reads it must clear it first.
    static std::vector<std::string>& warnings() {
        static std::vector<std::string> kept;
        return kept;
    }
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& text) {
        // Debug and info lines are left out, so they cannot disturb a comparison of the whole
        // list.
        if (type == QtWarningMsg || type == QtCriticalMsg) warnings().push_back(text.toStdString());
    }
};

TEST_F(ErrorHandlerServiceTest, OwnedFailureAndQmlErrorReachTheHandlerOnceUntilTheGraphCloses) {
    PassedOn::warnings().clear();
    // Installed before the graph's handler, so that the handler saves this hook as the one to pass
    // messages on to and to put back later.
    const auto before = qInstallMessageHandler(&PassedOn::handler);
    AppServices graph;
    graph.registerService<LoggingService>(logs.service());
    graph.registerService<AppUi>(ui);
    // Nothing here calls onInit: registration in the graph does so, and with it the hooks are
    // installed.
    const auto handler = graph.registerService(std::make_shared<ErrorHandlerService>(graph));

    TaskOwner owner;
    SharedResult<void> resumed;
    // The task waits first and throws after it is resumed, so its exception arises when start has
    // long returned and no caller awaits the result.
    owner.start([resumed]() -> QCoro::Task<void> {
        co_await resumed;
        throw std::runtime_error("lost task");
    });
    resumed.complete();
    test::runTask(owner.close());

    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQml\nQtObject {\n    property int broken: missing + 1\n"
                      "    Component.onCompleted: console.warn(\"a log line\")\n}\n",
                      QUrl(QStringLiteral("qrc:/errors/Broken.qml")));
    // Creating the object evaluates the binding and runs onCompleted. A binding that throws does
    // not stop the creation, hence the object is expected to exist.
    const std::unique_ptr<QObject> object(component.create());
    ASSERT_NE(object, nullptr) << component.errorString().toStdString();

    ASSERT_EQ(handler->errors().size(), 2u);
    const auto& uncaught = handler->errors()[0];
    EXPECT_EQ(uncaught.category(), ErrorCategory::system);
    EXPECT_EQ(uncaught.severity(), ErrorSeverity::critical);
    EXPECT_EQ(uncaught.message(), "lost task");
    const auto& toolkit = handler->errors()[1];
    EXPECT_EQ(toolkit.category(), ErrorCategory::ui);
    EXPECT_EQ(toolkit.severity(), ErrorSeverity::high);
    EXPECT_EQ(toolkit.message(), "ReferenceError: missing is not defined");
    // The engine's text begins with the document and line, then a colon and a space. toolkitError
    // cuts it there: the part before becomes the stack trace, the part after the message.
    EXPECT_EQ(toolkit.stackTrace(), std::optional<std::string>("qrc:/errors/Broken.qml:3"));
    EXPECT_EQ(toolkit.context()->get("library"), Value("qml"));
    // The context is null because the message carries no function name, for which toolkitMessage
    // stores an empty Value.
    EXPECT_TRUE(logs.contains({LogLevel::error, "ReferenceError: missing is not defined | Context: {library: qml, "
                                                "context: null} | At: qrc:/errors/Broken.qml:3"}))
        << "the log line names the document and line";
    EXPECT_EQ(PassedOn::warnings(), std::vector<std::string>{"a log line"})
        << "neither error is reported further; the console's line is passed on";

    // Resetting the graph closes its components. The local shared pointer keeps the handler alive,
    // so its state can still be read below.
    test::runTask(test::awaitResult(graph.reset()));
    EXPECT_TRUE(handler->isClosed());
    EXPECT_FALSE(UncaughtErrors::report(std::make_exception_ptr(std::runtime_error("after close"))));
    // This call does two things: it returns the hook now installed, for the check, and it puts
    // back the hook from before the test.
    EXPECT_EQ(qInstallMessageHandler(before), &PassedOn::handler) << "the hook before it is back";
    EXPECT_EQ(handler->errors().size(), 2u);
}

// Both hooks are replaced after onInit, so onClose must leave both alone. For the toolkit hook,
// removeHooks has to swap to find out what is installed and then swaps the stranger's hook back
// in; for uncaught errors it can ask isCurrent first.
TEST_F(ErrorHandlerServiceTest, HooksInstalledByOthersAfterInitStayAfterClose) {
    service.onInit();
    const auto toolkitBefore = qInstallMessageHandler(&PassedOn::handler);
    UncaughtErrors::Handler uncaughtBefore;
    int laterCalls = 0;
    const auto later = UncaughtErrors::install(
        [&](const std::exception_ptr&, const std::string&) {
            ++laterCalls;
            return true;
        },
        &uncaughtBefore);

    close(service);
    EXPECT_TRUE(UncaughtErrors::isCurrent(later));
    EXPECT_TRUE(UncaughtErrors::report(std::make_exception_ptr(std::runtime_error("x"))));
    EXPECT_EQ(laterCalls, 1);
    EXPECT_EQ(qInstallMessageHandler(toolkitBefore), &PassedOn::handler);
    // The handler being removed refers to local variables of this test, so it must go before they
    // do. The handler saved in uncaughtBefore is not put back, because it belongs to the service
    // that has just closed.
    UncaughtErrors::restore(nullptr);
    EXPECT_TRUE(service.errors().empty());
}

TEST_F(ErrorHandlerServiceTest, AHookLeftBehindWithoutItsServiceIsNotPassedOnTo) {
    // Qt offers no way to read the current handler, so it is swapped out and put straight back.
    const auto before = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(before);
    {
        // A service's hook, put back by someone else after that service
        // closed, stays installed without a service behind it.
        AppServices earlier;
        ErrorHandlerService gone(earlier);
        gone.onInit();
        const auto hook = qInstallMessageHandler(&PassedOn::handler);
        // At this point the other hook is installed, so closing leaves that one in place and
        // clears the target. The next line then installs the service's static hook again, now with
        // no target.
        close(gone);
        qInstallMessageHandler(hook);
    }
    // A new service over it handles a warning once instead of handing it
    // back to the same hook for ever.
    service.onInit();
    // This warning comes from no QML document, so it is not turned into an error and takes the
    // passing-on path. onInit found its own hook as the saved one and replaced it with null, so
    // the text goes to standard error.
    qWarning("An ordinary warning");
    close(service);
    qInstallMessageHandler(before);
    // Reaching this line is the result: a hook that passed the warning to itself would never have
    // returned.
    SUCCEED();
}

// A platform's permission statuses, recording every question.
class RecordingPermissionStatuses final : public PermissionStatusSource {
public:
    QCoro::Task<bool> isGranted(std::string permission) override {
        asked.push_back(permission);
        // The map's index operator adds an unlisted name with the value false, so a permission
        // that a test does not mention counts as not granted.
        co_return granted[permission];
    }

    std::map<std::string, bool> granted;
    std::vector<std::string> asked;
};

TEST(PermissionServiceTest, NothingIsRequiredOnLinuxAndNothingIsAsked) {
    const auto statuses = std::make_shared<RecordingPermissionStatuses>();
    PermissionService service(statuses);
    EXPECT_TRUE(test::runTask(service.hasRequiredPermissions()));
    EXPECT_TRUE(statuses->asked.empty());
    // Without a source the constructor accepts only an empty list, which is what the default
    // supplies, so the null pointer is never used.
    EXPECT_TRUE(test::runTask(PermissionService().hasRequiredPermissions()));
}

// In the second row notifications is granted but not asked for, since the refusal of location
// already decides the answer. In the third row no status is set, so the first question ends it.
TEST(PermissionServiceTest, RequiredPermissionsAreAskedInOrderUntilOneIsMissing) {
    struct Case {
        std::map<std::string, bool> granted;
        bool answer;
        std::vector<std::string> asked;
    };
    const std::vector<std::string> required{"bluetooth", "location", "notifications"};
    for (const auto& row : {Case{{{"bluetooth", true}, {"location", true}, {"notifications", true}}, true, required},
                            Case{{{"bluetooth", true}, {"location", false}, {"notifications", true}}, false,
                                 {"bluetooth", "location"}},
                            Case{{}, false, {"bluetooth"}}}) {
        const auto statuses = std::make_shared<RecordingPermissionStatuses>();
        statuses->granted = row.granted;
        PermissionService service(statuses, required);
        EXPECT_EQ(test::runTask(service.hasRequiredPermissions()), row.answer);
        EXPECT_EQ(statuses->asked, row.asked);
    }
    test::expectError<ArgumentError>([&] { PermissionService(nullptr, required); },
                                     "Required permissions need a status source");
}

}  // namespace
}  // namespace ulvox

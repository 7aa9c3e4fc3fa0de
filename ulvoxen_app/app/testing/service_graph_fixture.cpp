/*
 * Puts together a service graph for tests and keeps a record of what it does. `build` takes the
 * record from `platform`, lets the test alter it, moves it into a new builder and runs the
 * initialization while `advanceUntil` turns the event loop and virtual time. During that run the
 * callbacks in the record write into the fixture's own members, so `graph` has to exist before the
 * first row is reported. `TearDown` closes the registry first and then lets go of the graph and
 * the builder.
 */
#include "ulvoxen_app/app/testing/service_graph_fixture.h"

#include <array>
#include <cstddef>
#include <utility>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "ulvoxen_app/links/ble/universal_ble_backend.h"
#include "ulvoxen_app/platform/android_discovery_service.h"

namespace ulvox::test {
namespace {

// A documents folder fixed by its path.
QCoro::Task<std::string> folderAt(std::string path) { co_return path; }

// The row number is part of the type, so each row's probe is a service type of its own in a
// registry that is asked for services by type.
template <int Row>
class GraphRowProbe final : public AppLifecycle {
public:
    explicit GraphRowProbe(std::shared_ptr<std::vector<int>> closed) : m_closed(std::move(closed)) {}
    // Nothing is awaited before the push, so the numbers stand in the list in the order in which
    // the closes are started.
    QCoro::Task<void> onClose() override {
        m_closed->push_back(Row);
        closeLifecycle();
        co_return;
    }

private:
    // Shared with the fixture, so the list lives as long as the last probe that may still write to
    // it.
    std::shared_ptr<std::vector<int>> m_closed;
};

using GraphProbeRegistration = void (*)(AppServices&, std::shared_ptr<std::vector<int>>);

// Turns a row number known at run time into a probe type: the sequence 0, 1, 2 gives three
// functions, and entry 2 registers `GraphRowProbe<2>`.
template <int... Rows>
constexpr auto graphProbeRegistrations(std::integer_sequence<int, Rows...>) {
    // The unary plus turns each captureless lambda into a plain function pointer; without it the
    // lambdas would have unrelated types.
    return std::array<GraphProbeRegistration, sizeof...(Rows)>{
        +[](AppServices& services, std::shared_ptr<std::vector<int>> closed) {
            services.registerService(std::make_shared<GraphRowProbe<Rows>>(std::move(closed)));
        }...};
}

// Index 0 is unused: rows count from 1.
const auto kGraphProbes = graphProbeRegistrations(std::make_integer_sequence<int, ServiceGraph::kRows + 1>{});

class GraphMicrophone final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return false; }
    // The `co_return` after the throw is never reached but makes this a coroutine, so the error is
    // kept in the task and appears when it is awaited, not at the call.
    QCoro::Task<void> start(AudioRecordSettings, std::string) override {
        throw StateError("No microphone");
        co_return;
    }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        throw StateError("No microphone");
        co_return std::shared_ptr<AudioByteStream>();
    }
    QCoro::Task<std::optional<std::string>> stop() override { co_return std::nullopt; }
    QCoro::Task<void> dispose() override { co_return; }
};

class GraphBattery final : public BatteryFacility {
public:
    QCoro::Task<BatteryFacilityState> readState() override {
        // A constant reading keeps the battery of the machine that runs the test out of the
        // result.
        co_return BatteryFacilityState{50, BatteryChargeState::discharging};
    }
};

class GraphOwnerAuthentication final : public SystemLocalAuthentication {
public:
    QCoro::Task<bool> isAvailable() override { co_return false; }
    QCoro::Task<bool> authenticate(QString) override { co_return false; }
    QCoro::Task<void> cancel() override { co_return; }
};

}  // namespace


// Any key counts as missing, in agreement with the empty `list`.
std::optional<QByteArray> GraphAssets::load(const QString&) const { return std::nullopt; }
QStringList GraphAssets::list() const { return {}; }

// An entry is a kind, a space and the id: post "p1" is kept as "area p1", and a change of peer
// from "a" to "b" as "peer a>b".
void GraphNotificationRecorder::showAreaAlert(std::string postId) { calls.push_back("area " + postId); }
void GraphNotificationRecorder::showGroupReceived(std::string groupId, std::string) {
    calls.push_back("group " + groupId);
}
void GraphNotificationRecorder::recognizePeer(std::string previousId, std::string currentId) {
    calls.push_back("peer " + previousId + ">" + currentId);
}
void GraphNotificationRecorder::showUserNearby(std::string deviceId) { calls.push_back("nearby " + deviceId); }
// Answers that the reminder was scheduled but drops the callback, so it never runs, and leaves no
// entry in `calls`.
QCoro::Task<bool> GraphNotificationRecorder::schedulePrivateInternetReminder(std::int64_t, ProtocolTime,
                                                                             std::function<bool()>) {
    co_return true;
}
void GraphNotificationRecorder::cancelPrivateInternetReminder(std::int64_t) {}
void GraphNotificationRecorder::receiveBitchatPrivate(std::string, std::string, std::string, std::string) {}
void GraphNotificationRecorder::refreshBitchatNotifications() {}
QCoro::Task<void> GraphNotificationRecorder::showArrivalReminder(std::optional<ValueMap>) {
    calls.push_back("arrival reminder");
    co_return;
}
QCoro::Task<bool> GraphNotificationRecorder::retirePreviews() { co_return true; }
ValueMap GraphNotificationRecorder::actionLabels() const { return {}; }

// The preferences are filled here and not in `build`, so a test can still change or remove a value
// before the graph reads them.
ServiceGraphFixture::ServiceGraphFixture() {
    preferences->stored[kCommunityTermsKey] = std::int64_t{3};
    preferences->stored["username"] = std::string("Ada");
    preferences->stored["age"] = std::string("30");
    preferences->stored["gender"] = std::string("female");
    preferences->stored["private_birth_date_v1"] = std::string("1990-01-01");
}

ServiceGraphFixture::~ServiceGraphFixture() = default;

void ServiceGraphFixture::TearDown() {
    // A test may never have built a graph, hence the check. Closing can wait for storage and
    // timers, so it is run with time advancing, and before the base class ends its part.
    if (graph) runAdvancing(awaitResult(graph->reset()));
    graph.reset();
    builder.reset();
    AsyncTest::TearDown();
}

// The record points at fixture members and its callbacks capture `this`, so a graph built from it
// must not outlive the fixture.
ServiceGraphPlatform ServiceGraphFixture::platform() {
    ServiceGraphPlatform platform;
    platform.timers = &timers;
    platform.channels = &channels;
    platform.secureStore = store;
    platform.batteryFacility = std::make_shared<GraphBattery>();
    platform.audioRecorder = std::make_shared<GraphMicrophone>();
    platform.audioDirectory = fixedAudioDirectory(folder.file("audio"));
    platform.playbackVideoBase = folder.file("playback");
    // The attachments live in this test's own folder: the application's
    // default is the user's data folder, whose lock every test process
    // building a graph at the same time would contend for.
    platform.attachments.documents = [documents = folder.file("documents")] { return folderAt(documents); };
    platform.localAuthentication = std::make_shared<GraphOwnerAuthentication>();
    platform.assets = std::make_shared<GraphAssets>();
    platform.logging = LoggingOptions{.developmentBuild = true,
                                      .output =
                                          [records = records](LogLevel level, std::string_view text) {
                                              // The text is copied because a `string_view` need
                                              // not stay valid after the call.
                                              records->push_back({level, std::string(text)});
                                          },
                                      .qtMessages = false};
    platform.localClock = [] { return QDateTime(QDate(2026, 12, 16), QTime(12, 0)); };
    platform.mediaOptimization = [](AppServices& services) {
        services.registerService(std::make_shared<MediaOptimizationService>());
    };
    // This clock and `localClock` return constants: advancing `timers` does not move them.
    platform.transport.wallClock = [] { return kGraphTestStart; };
    platform.transport.lanHost.bindAddresses = {"127.0.0.1"};
    // Port 0 asks the system for a free port, so test processes running side by side do not
    // collide.
    platform.transport.lanHost.port = 0;
    platform.transport.bleBackend = [this](TimerFactory& factory,
                                           ProtocolClockFunction now) -> std::unique_ptr<BleBackend> {
        return std::make_unique<UniversalBleBackend>(air.createRadio("02:00:00:00:00:01"), factory, std::move(now));
    };
    platform.screens.registerLoading = [this](AppServices& services) {
        loading = services.registerService(std::make_shared<GraphLoadingFlag>());
    };
    // Relies on `registerLoading` having run, since `loading` is null until then.
    platform.screens.finishLoading = [this](AppServices&) { loading->loading = false; };
    platform.screens.notificationController = [this](AppServices&) { return notifications; };
    platform.screens.datesController = [this](AppServices&) { screenRows.push_back(49); };
    platform.screens.settingsController = [this](AppServices&) { screenRows.push_back(50); };
    platform.screens.messagesController = [this](AppServices&) { screenRows.push_back(51); };
    // The order matters to `onRow`: when the test's hook runs, the row is already in `rows` and
    // its probe is registered.
    platform.rowBuilt = [this](int row) {
        rows.push_back(row);
        // The row is used as the index without a check, so it must lie between 0 and `kRows`.
        kGraphProbes[static_cast<std::size_t>(row)](*graph, closedRows);
        if (onRow) onRow(row);
    };
    return platform;
}

HistoryDatabaseOptions ServiceGraphFixture::history() {
    // Byte i of the key has the value i, 0 to 31, so repeated calls give the same key and can open
    // the same database again.
    Bytes key(32);
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index);
    return encryptedHistoryOptions(folder.file("history.db"), SecretBytes(key));
}

void ServiceGraphFixture::prepareGraph() {
    graph = std::make_shared<AppServices>();
    graph->registerService(std::make_shared<AndroidDiscoveryService>(channels, timers));
    graph->registerService(std::make_shared<AppUi>());
    // Registered under the interface type, because that is the type by which the store is looked
    // up.
    graph->registerService<PreferencesStore>(preferences);
}

// `changed` must run before the record is moved into the builder; later changes to `settings`
// would not reach it. Without `options` the database in the test's folder is used.
void ServiceGraphFixture::build(const std::function<void(ServiceGraphPlatform&)>& changed,
                                std::optional<HistoryDatabaseOptions> options) {
    ServiceGraphPlatform settings = platform();
    if (changed) changed(settings);
    builder = std::make_unique<ServiceGraph>(std::move(settings));
    prepareGraph();
    runAdvancing(builder->initializeServices(
        *graph, nullptr,
        [this](std::shared_ptr<LoginController>) -> QCoro::Task<void> {
            // The background check is only counted, so tests can assert how often the graph asked
            // for it.
            ++backgroundChecks;
            co_return;
        },
        options ? *options : history(), ProfileMigrationMode::ordinary));
}

// One turn gives real events up to 10 ms and then moves virtual time by 10 ms. At the time limit
// it returns without an error of its own.
void ServiceGraphFixture::advanceUntil(const std::function<bool()>& finished) {
    QElapsedTimer elapsed;
    elapsed.start();
    settle();
    while (!finished() && elapsed.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        settle();
        // Skipped once the work is done, so virtual time does not run past the end of the task.
        if (!finished()) advance(10ms);
    }
}

// Level and text must both match exactly; a part of a message does not count.
bool ServiceGraphFixture::logged(LogLevel level, const std::string& text) const {
    for (const auto& record : *records) {
        if (record.level == level && record.text == text) return true;
    }
    return false;
}

}  // namespace ulvox::test

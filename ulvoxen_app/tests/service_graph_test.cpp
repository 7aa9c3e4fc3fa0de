// The service graph built whole, over in-memory platform collaborators on
// virtual time: the order in which the rows register and close, a history
// that does not open, the tolerated readiness failures, the stand-ins under
// the types of the services they stand for, and the notification callbacks
// that wait for the notification controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>

#include "fake_secure_key_store.h"
#include "log_capture.h"
#include "memory_preferences_store.h"
#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/app/app_services.h"
#include "ulvoxen_app/app/app_ui.h"
#include "ulvoxen_app/app/service_graph.h"
#include "ulvoxen_app/app/software_notices.h"
#include "ulvoxen_app/manager/connection_health_manager.h"
#include "ulvoxen_app/manager/payload_manager.h"
#include "ulvoxen_app/platform/android_discovery_service.h"
#include "ulvoxen_app/platform/platform_channels.h"
#include "ulvoxen_app/repository/message_repository.h"
#include "ulvoxen_app/service/age/age_gate_service.h"
#include "ulvoxen_app/service/audio/audio_recorder.h"
#include "ulvoxen_app/service/audio/audio_recording_service.h"
#include "ulvoxen_app/service/battery/battery_mode_service.h"
#include "ulvoxen_app/service/battery/battery_source.h"
#include "ulvoxen_app/service/connections/connection_service.h"
#include "ulvoxen_app/service/contacts/blacklist_service.h"
#include "ulvoxen_app/service/contacts/community_policy_service.h"
#include "ulvoxen_app/service/contacts/contact_access_service.h"
#include "ulvoxen_app/service/contacts/trusted_peers_service.h"
#include "ulvoxen_app/service/devices/devices_controller.h"
#include "ulvoxen_app/service/errors/error_handler_service.h"
#include "ulvoxen_app/service/lock/application_lock.h"
#include "ulvoxen_app/service/lock/system_local_authentication.h"
#include "ulvoxen_app/service/login/login_controller.h"
#include "ulvoxen_app/service/media/media_optimization_service.h"
#include "ulvoxen_app/service/standin/contact_standins.h"
#include "ulvoxen_app/service/standin/diagnostics_standins.h"
#include "ulvoxen_app/service/standin/media_standins.h"
#include "ulvoxen_app/service/standin/messaging_standins.h"
#include "ulvoxen_app/service/standin/safety_standins.h"
#include "ulvoxen_app/service/storage/files/local_file_vault.h"
#include "ulvoxen_app/service/storage/history/encrypted_history.h"
#include "ulvoxen_app/service/storage/identity/device_identity_service.h"
#include "ulvoxen_app/service/transport/transport_service.h"
#include "ulvoxen_app/transport/ble/memory/memory_ble_air.h"
#include "ulvoxen_app/transport/ble/universal_ble_backend.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

const ProtocolTime kGraphTestStart{std::chrono::seconds(1767225600)};

// Registered after each row, so that the order in which the registry closes
// the probes is the order in which it closes the rows.
template <int Row>
class RowProbe final : public AppLifecycle {
public:
    explicit RowProbe(std::shared_ptr<std::vector<int>> closed) : m_closed(std::move(closed)) {}
    QCoro::Task<void> onClose() override {
        m_closed->push_back(Row);
        closeLifecycle();
        co_return;
    }

private:
    std::shared_ptr<std::vector<int>> m_closed;
};

using ProbeRegistration = void (*)(AppServices&, std::shared_ptr<std::vector<int>>);

template <int... Rows>
constexpr auto probeRegistrations(std::integer_sequence<int, Rows...>) {
    return std::array<ProbeRegistration, sizeof...(Rows)>{
        +[](AppServices& services, std::shared_ptr<std::vector<int>> closed) {
            services.registerService(std::make_shared<RowProbe<Rows>>(std::move(closed)));
        }...};
}

// Index 0 is unused: rows count from 1.
const auto kProbes = probeRegistrations(std::make_integer_sequence<int, ServiceGraph::kRows + 1>{});

class AbsentRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return false; }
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

class HalfFullBattery final : public BatteryFacility {
public:
    QCoro::Task<BatteryFacilityState> readState() override {
        co_return BatteryFacilityState{50, BatteryChargeState::discharging};
    }
};

class FolderInTest final : public AudioFolders {
public:
    explicit FolderInTest(std::string path) : m_path(std::move(path)) {}
    QCoro::Task<std::string> audioRecordingDirectory() override {
        std::string path = m_path;
        co_return path;
    }

private:
    std::string m_path;
};

class NoOwnerAuthentication final : public SystemLocalAuthentication {
public:
    QCoro::Task<bool> isAvailable() override { co_return false; }
    QCoro::Task<bool> authenticate(QString) override { co_return false; }
    QCoro::Task<void> cancel() override { co_return; }
};

class NoAssets final : public AssetSource {
public:
    std::optional<QByteArray> load(const QString&) const override { return std::nullopt; }
    QStringList list() const override { return {}; }
};

class RecordingNotifications final : public GraphNotifications {
public:
    void showAreaAlert(std::string postId) override { calls.push_back("area " + postId); }
    void showGroupReceived(std::string groupId, std::string) override { calls.push_back("group " + groupId); }
    void recognizePeer(std::string previousId, std::string currentId) override {
        calls.push_back("peer " + previousId + ">" + currentId);
    }
    void showUserNearby(std::string deviceId) override { calls.push_back("nearby " + deviceId); }
    QCoro::Task<bool> schedulePrivateInternetReminder(std::int64_t, ProtocolTime, std::function<bool()>) override {
        co_return true;
    }
    void cancelPrivateInternetReminder(std::int64_t) override {}
    void receiveBitchatPrivate(std::string, std::string, std::string, std::string) override {}
    void refreshBitchatNotifications() override {}
    void showArrivalReminder(std::string) override {}
    QCoro::Task<bool> retirePreviews() override { co_return true; }
    ValueMap actionLabels() const override { return {}; }

    std::vector<std::string> calls;
};

// The start-up screens' loading flag, as the screens' rows hand it in.
class LoadingFlag final : public AppLifecycle {
public:
    bool loading = true;
};

// A feature runtime whose readiness fails.
template <typename Runtime>
class Failing final : public Runtime {
public:
    using Runtime::Runtime;
    QCoro::Task<void> ready() override {
        throw StateError("Feature storage unreadable");
        co_return;
    }
};

class ServiceGraphTest : public AsyncTest {
protected:
    ServiceGraphTest() {
        preferences->stored[kCommunityTermsKey] = std::int64_t{3};
        preferences->stored["username"] = std::string("Ada");
        preferences->stored["age"] = std::string("30");
        preferences->stored["gender"] = std::string("female");
        preferences->stored["private_birth_date_v1"] = std::string("1990-01-01");
    }

    void TearDown() override {
        if (graph) runAdvancing(awaitResult(graph->reset()));
        graph.reset();
        builder.reset();
        AsyncTest::TearDown();
    }

    ServiceGraphPlatform platform() {
        ServiceGraphPlatform platform;
        platform.timers = &timers;
        platform.channels = &channels;
        platform.secureStore = store;
        platform.batteryFacility = std::make_shared<HalfFullBattery>();
        platform.audioRecorder = std::make_shared<AbsentRecorder>();
        platform.audioFolders = std::make_shared<FolderInTest>(folder.file("audio"));
        platform.localAuthentication = std::make_shared<NoOwnerAuthentication>();
        platform.assets = std::make_shared<NoAssets>();
        platform.logging = LoggingOptions{.developmentBuild = true,
                                          .output =
                                              [records = records](LogLevel level, std::string_view text) {
                                                  records->push_back({level, std::string(text)});
                                              },
                                          .qtMessages = false};
        platform.localClock = [] { return QDateTime(QDate(2026, 12, 16), QTime(12, 0)); };
        platform.mediaOptimization = [](AppServices& services) {
            services.registerService(std::make_shared<MediaOptimizationService>());
        };
        platform.transport.wallClock = [] { return kGraphTestStart; };
        platform.transport.lanHost.bindAddresses = {"127.0.0.1"};
        platform.transport.lanHost.port = 0;
        platform.transport.bleBackend = [this](TimerFactory& factory,
                                               ProtocolClockFunction now) -> std::unique_ptr<BleBackend> {
            return std::make_unique<UniversalBleBackend>(air.createRadio("02:00:00:00:00:01"), factory,
                                                         std::move(now));
        };
        platform.screens.registerLoading = [this](AppServices& services) {
            loading = services.registerService(std::make_shared<LoadingFlag>());
        };
        platform.screens.finishLoading = [this](AppServices&) { loading->loading = false; };
        platform.screens.notificationController = [this](AppServices&) { return notifications; };
        platform.screens.datesController = [this](AppServices&) { screenRows.push_back(49); };
        platform.screens.settingsController = [this](AppServices&) { screenRows.push_back(50); };
        platform.screens.messagesController = [this](AppServices&) { screenRows.push_back(51); };
        platform.rowBuilt = [this](int row) {
            rows.push_back(row);
            kProbes[static_cast<std::size_t>(row)](*graph, closedRows);
            if (onRow) onRow(row);
        };
        return platform;
    }

    HistoryDatabaseOptions history() {
        Bytes key(32);
        for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index);
        return encryptedHistoryOptions(folder.file("history.db"), SecretBytes(key));
    }

    // What the bootstrap registers before the graph builder runs.
    void prepareGraph() {
        graph = std::make_shared<AppServices>();
        graph->registerService(std::make_shared<AndroidDiscoveryService>(channels, timers));
        graph->registerService(std::make_shared<AppUi>());
        graph->registerService<PreferencesStore>(preferences);
    }

    // Builds the graph with `changed` applied to the platform first.
    void build(const std::function<void(ServiceGraphPlatform&)>& changed = {},
               std::optional<HistoryDatabaseOptions> options = std::nullopt) {
        ServiceGraphPlatform settings = platform();
        if (changed) changed(settings);
        builder = std::make_unique<ServiceGraph>(std::move(settings));
        prepareGraph();
        runAdvancing(builder->initializeServices(
            *graph, nullptr,
            [this](std::shared_ptr<LoginController>) -> QCoro::Task<void> {
                ++backgroundChecks;
                co_return;
            },
            options ? *options : history(), ProfileMigrationMode::ordinary));
    }

    // Runs the task to its end: the storage worker answers through the event
    // loop, and virtual time passes in small steps meanwhile. The real-time
    // limit only catches a hang.
    template <typename T>
    T runAdvancing(QCoro::Task<T> task) {
        auto result = SharedResult<T>::fromTask(std::move(task));
        QElapsedTimer elapsed;
        elapsed.start();
        settle();
        while (!result.isFinished() && elapsed.elapsed() < 20000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            settle();
            if (!result.isFinished()) advance(10ms);
        }
        if constexpr (std::is_void_v<T>) {
            result.value();
        } else {
            return result.value();
        }
    }

    bool logged(LogLevel level, const std::string& text) const {
        for (const auto& record : *records) {
            if (record.level == level && record.text == text) return true;
        }
        return false;
    }

    TemporaryFolder folder;
    PlatformChannels channels;
    MemoryBleAir air{timers};
    std::shared_ptr<FakeSecureKeyStore> store = std::make_shared<FakeSecureKeyStore>();
    std::shared_ptr<MemoryPreferencesStore> preferences = std::make_shared<MemoryPreferencesStore>();
    std::shared_ptr<std::vector<LogRecord>> records = std::make_shared<std::vector<LogRecord>>();
    std::shared_ptr<RecordingNotifications> notifications = std::make_shared<RecordingNotifications>();
    std::shared_ptr<LoadingFlag> loading;
    std::shared_ptr<AppServices> graph;
    std::unique_ptr<ServiceGraph> builder;
    std::vector<int> rows;
    std::vector<int> screenRows;
    std::shared_ptr<std::vector<int>> closedRows = std::make_shared<std::vector<int>>();
    std::function<void(int)> onRow;
    int backgroundChecks = 0;
};

// Each type the graph registers, and the row that registers it.
struct Registration {
    const char* name;
    bool (*registered)(const AppServices&);
    int row;
};

template <typename T>
bool has(const AppServices& services) {
    return services.contains<T>();
}

const Registration kRegistrations[] = {
    {"LoadingFlag", has<LoadingFlag>, 1},
    {"LoggingService", has<LoggingService>, 2},
    {"FieldDiagnosticsService", has<FieldDiagnosticsService>, 3},
    {"BatterySource", has<BatterySource>, 4},
    {"LocationSource", has<LocationSource>, 5},
    {"ErrorHandlerService", has<ErrorHandlerService>, 6},
    {"MediaOptimizationService", has<MediaOptimizationService>, 7},
    {"AudioRecordingService", has<AudioRecordingService>, 8},
    {"LocalMediaIndicators", has<LocalMediaIndicators>, 9},
    {"DeviceIdentityService", has<DeviceIdentityService>, 10},
    {"WebCryptoEncryptionService", has<WebCryptoEncryptionService>, 11},
    {"DatabaseService", has<DatabaseService>, 12},
    {"LocalFileVault", has<LocalFileVault>, 13},
    {"AttachmentStore", has<AttachmentStore>, 14},
    {"AttachmentPlaybackSessions", has<AttachmentPlaybackSessions>, 15},
    {"CommunityPolicyService", has<CommunityPolicyService>, 16},
    {"AgeGateService", has<AgeGateService>, 17},
    {"ContactAccessService", has<ContactAccessService>, 18},
    {"LoginController", has<LoginController>, 19},
    {"ContactDetailsProfile", has<ContactDetailsProfile>, 20},
    {"TrustedPeersService", has<TrustedPeersService>, 22},
    {"BlacklistService", has<BlacklistService>, 23},
    {"TransportService", has<transport::TransportService>, 24},
    {"BitchatModeRuntime", has<BitchatModeRuntime>, 25},
    {"BitchatDiscoveryRuntime", has<BitchatDiscoveryRuntime>, 25},
    {"SocialProfileRuntime", has<SocialProfileRuntime>, 26},
    {"RelayModeService", has<RelayModeService>, 28},
    {"BatteryModeService", has<BatteryModeService>, 29},
    {"SafetyStatusService", has<SafetyStatusService>, 30},
    {"ConnectionService", has<ConnectionService>, 31},
    {"ConnectionHealthManager", has<ConnectionHealthManager>, 32},
    {"EncryptionLifecycleService", has<EncryptionLifecycleService>, 33},
    {"AckService", has<AckService>, 34},
    {"MessageRepository", has<MessageRepository>, 35},
    {"SociableRuntime", has<SociableRuntime>, 36},
    {"PublicProfilePhotoRuntime", has<PublicProfilePhotoRuntime>, 36},
    {"ContactMomentRuntime", has<ContactMomentRuntime>, 36},
    {"MonitorRecordingStore", has<MonitorRecordingStore>, 37},
    {"MessageService", has<MessageService>, 38},
    {"GroupMediaService", has<GroupMediaService>, 40},
    {"AreaVoiceService", has<AreaVoiceService>, 41},
    {"FileAccessRevocation", has<FileAccessRevocation>, 42},
    {"SosSenderService", has<SosSenderService>, 43},
    {"ApplicationLock", has<ApplicationLock>, 44},
    {"GraphNotifications", has<GraphNotifications>, 45},
    {"ArrivalInboxService", has<ArrivalInboxService>, 46},
    {"ArrivalIngressService", has<ArrivalIngressService>, 46},
    {"ArrivalSenderService", has<ArrivalSenderService>, 46},
    {"ArrivalRuntime", has<ArrivalRuntime>, 46},
    {"PayloadManager", has<PayloadManager>, 47},
    {"DevicesController", has<DevicesController>, 52},
    {"NotificationActionService", has<NotificationActionService>, 54},
    {"JourneyReminderService", has<JourneyReminderService>, 54},
};

TEST_F(ServiceGraphTest, RowsRegisterInOrderAndCloseInReverse) {
    std::vector<std::string> misplaced;
    std::vector<bool> loadingDuringBuild;
    onRow = [&](int row) {
        for (const auto& registration : kRegistrations) {
            if (registration.registered(*graph) != (registration.row <= row)) {
                misplaced.push_back(std::string(registration.name) + " after row " + std::to_string(row));
            }
        }
        loadingDuringBuild.push_back(loading && loading->loading);
    };
    build();

    std::vector<int> expected;
    for (int row = 1; row <= ServiceGraph::kRows; ++row) expected.push_back(row);
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(misplaced, std::vector<std::string>{});
    EXPECT_EQ(screenRows, (std::vector<int>{49, 50, 51}));
    EXPECT_EQ(backgroundChecks, 1);
    // The spinner shows from row 1 until row 55 clears it.
    EXPECT_EQ(std::count(loadingDuringBuild.begin(), loadingDuringBuild.end(), true), ServiceGraph::kRows - 1);
    EXPECT_FALSE(loading->loading);
    // Without translation assets and without a finding runtime, neither
    // feature registers anything.
    EXPECT_FALSE(graph->contains<TranslationRuntime>());
    EXPECT_FALSE(graph->contains<TranslationPreferences>());
    EXPECT_FALSE(graph->contains<TranslationTransfers>());

    runAdvancing(awaitResult(graph->reset()));
    std::vector<int> reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(*closedRows, reversed);
    graph.reset();
}

TEST_F(ServiceGraphTest, AHistoryThatDoesNotOpenClosesTheRowsBeforeIt) {
    auto options = history();
    options.factory = [](const std::string&) -> std::unique_ptr<SqlDatabase> {
        throw StateError("Disk unavailable");
    };
    std::shared_ptr<LocalMediaIndicators> indicators;
    std::shared_ptr<BatterySource> battery;
    onRow = [&](int row) {
        if (row == 9) indicators = graph->read<LocalMediaIndicators>();
        if (row == 4) battery = graph->read<BatterySource>();
    };
    try {
        build({}, options);
        FAIL() << "the build went on";
    } catch (const std::exception& error) {
        EXPECT_TRUE(logged(LogLevel::fatal, std::string(ServiceGraph::kFailed) + error.what())) << error.what();
    }
    EXPECT_EQ(rows, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_FALSE(graph->contains<DatabaseService>());
    EXPECT_FALSE(indicators->disposed());

    runAdvancing(awaitResult(graph->reset()));
    EXPECT_EQ(*closedRows, (std::vector<int>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_TRUE(indicators->disposed());
    // A disposed battery source reads nothing, although the battery is half
    // full.
    EXPECT_TRUE(run(battery->read()).isEmpty());
    graph.reset();
}

TEST_F(ServiceGraphTest, TheToleratedReadinessFailuresAreLoggedAndTheBuildGoesOn) {
    struct Case {
        int row;
        std::function<void(ServiceGraphFeatures&)> failing;
    };
    const std::vector<Case> cases = {
        {26,
         [](ServiceGraphFeatures& features) {
             features.socialProfile = [](AppServices& services, FailureLogger logger) {
                 return services.registerService<SocialProfileRuntime>(std::make_shared<Failing<SocialProfileRuntime>>(
                     services.read<ContactAccessService>(), services.read<LoginController>(), logger,
                     services.read<MediaOptimizationService>(), services, nullptr,
                     services.read<transport::TransportService>()));
             };
         }},
        {36,
         [](ServiceGraphFeatures& features) {
             features.sociable = [](AppServices& services, FailureLogger logger) {
                 SociableFeatures installed = installSociableFeatures(services, logger);
                 installed.moments = std::make_shared<Failing<ContactMomentRuntime>>(
                     services.read<MessageRepository>(), logger, services, installed.sociable);
                 return installed;
             };
         }},
        {40,
         [](ServiceGraphFeatures& features) {
             features.groupMedia = [](AppServices& services, FailureLogger logger) {
                 return std::make_shared<Failing<GroupMediaService>>([] { return false; },
                                                                     services.read<AttachmentStore>(),
                                                                     services.read<MessageRepository>(), logger);
             };
         }},
        {41,
         [](ServiceGraphFeatures& features) {
             features.areaVoice = [](AppServices& services, std::string owner, FailureLogger logger) {
                 return std::make_shared<Failing<AreaVoiceService>>(owner, services.read<DatabaseService>(),
                                                                    services.read<MessageRepository>(), logger);
             };
         }},
    };
    for (const auto& failing : cases) {
        SCOPED_TRACE(failing.row);
        records->clear();
        rows.clear();
        closedRows->clear();
        build([&](ServiceGraphPlatform& settings) { failing.failing(settings.features); });
        EXPECT_EQ(rows.size(), static_cast<std::size_t>(ServiceGraph::kRows));
        EXPECT_TRUE(logged(LogLevel::warning, "Feature storage unreadable"));
        runAdvancing(awaitResult(graph->reset()));
        graph.reset();
    }
}

TEST_F(ServiceGraphTest, StandInsTakeTheTypesOfTheServicesTheyStandFor) {
    build();
    // Registered under the roles the real services will take, answering as
    // a device without the feature does.
    EXPECT_NE(std::dynamic_pointer_cast<StandinMessageService>(graph->read<MessageService>()), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<StandinAckService>(graph->read<AckService>()), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<StandinSafetyStatusService>(graph->read<SafetyStatusService>()), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<StandinSosSenderService>(graph->read<SosSenderService>()), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<StandinArrivalSenderService>(graph->read<ArrivalSenderService>()), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<StandinArrivalRuntime>(graph->read<ArrivalRuntime>()), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<DeviceLocationSource>(graph->read<LocationSource>()), nullptr);

    auto messages = graph->read<MessageService>();
    EXPECT_EQ(run(messages->sendMessage("Hello", "peer", "Peer", {})), std::nullopt);
    EXPECT_FALSE(graph->read<FieldDiagnosticsService>()->recording());
    EXPECT_EQ(graph->read<RelayModeService>()->state().value(), RelayModeState::unavailable);
    EXPECT_FALSE(graph->read<ArrivalSenderService>()->outgoing().has_value());
    EXPECT_EQ(graph->read<WebCryptoEncryptionService>()->generateMessageHash("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The transport's revocation hook reaches the message service.
    auto hook = graph->read<FileAccessRevocation>()->revocationHook();
    ASSERT_TRUE(hook);
    run(hook("peer"));
}

TEST_F(ServiceGraphTest, NotificationCallbacksWaitForTheNotificationController) {
    std::vector<std::string> before;
    onRow = [&](int row) {
        if (row != 44) return;
        auto notifiers = transportDependencies(*graph).notifiers;
        notifiers.areaAlert("post-1");
        notifiers.userNearby("device-1");
        before = notifications->calls;
    };
    build();
    EXPECT_EQ(before, std::vector<std::string>{});

    auto notifiers = transportDependencies(*graph).notifiers;
    notifiers.areaAlert("post-1");
    notifiers.groupMessage("group-1", "{}");
    notifiers.peerRecognized("old", "new");
    notifiers.userNearby("device-1");
    EXPECT_EQ(notifications->calls,
              (std::vector<std::string>{"area post-1", "group group-1", "peer old>new", "nearby device-1"}));
}

TEST_F(ServiceGraphTest, BundlesNameEveryPlainMemberAndReadAccessorsLate) {
    build();
    const MessageDependencies bundle = messageDependencies(*graph);
    EXPECT_EQ(bundle.database, graph->read<DatabaseService>());
    EXPECT_EQ(bundle.messageRepository, graph->read<MessageRepository>());
    EXPECT_EQ(bundle.transport(), graph->read<transport::TransportService>());
    EXPECT_EQ(bundle.devicesController(), graph->read<DevicesController>());

    AppServices empty;
    EXPECT_THROW(messageDependencies(empty), StateError);
}

}  // namespace
}  // namespace ulvox::test

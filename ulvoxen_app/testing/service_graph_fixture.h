// A whole service graph over in-memory platform collaborators on virtual
// time: the bootstrap's registrations, a platform record with fakes for the
// battery, the microphone, the owner's authentication and the assets, the
// in-memory Bluetooth air, the screens' rows as recorders, and a probe
// registered after every row so that tests see the order in which the
// registry closes the rows.
#pragma once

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

#include "ulvoxen_app/testing/fake_secure_key_store.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/testing/memory_preferences_store.h"
#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/app/service_graph.h"
#include "ulvoxen_app/kernel/software_notices.h"
#include "ulvoxen_app/transport_service/connections/connection_health_manager.h"
#include "ulvoxen_app/manager/payload_manager.h"
#include "ulvoxen_app/platform/android_discovery_service.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/device_state/battery/battery_mode_service.h"
#include "ulvoxen_app/device_state/battery/battery_source.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_details_profile.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/service/devices/devices_controller.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/lock/application_lock.h"
#include "ulvoxen_app/lock/system_local_authentication.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/media/media_optimization_service.h"
#include "ulvoxen_app/service/standin/contact_standins.h"
#include "ulvoxen_app/service/diagnostics/field_diagnostics_service.h"
#include "ulvoxen_app/service/standin/diagnostics_standins.h"
#include "ulvoxen_app/service/standin/media_standins.h"
#include "ulvoxen_app/service/standin/safety_standins.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/identity/device_identity_service.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/links/ble/universal_ble_backend.h"

namespace ulvox::test {

using namespace std::chrono_literals;

// The transport's wall clock returns this on each call, so it stays put while virtual time
// advances.
inline const ProtocolTime kGraphTestStart{std::chrono::seconds(1767225600)};

// Registered after each row, so that the order in which the registry closes
// the probes is the order in which it closes the rows.
template <int Row>
class GraphRowProbe final : public AppLifecycle {
public:
    // The row is a template argument and not a field so that each row has a probe type of its own,
    // and the probes can be registered side by side as separate services. They all append to one
    // shared list.
    explicit GraphRowProbe(std::shared_ptr<std::vector<int>> closed) : m_closed(std::move(closed)) {}
    QCoro::Task<void> onClose() override {
        m_closed->push_back(Row);
        closeLifecycle();
        co_return;
    }

private:
    std::shared_ptr<std::vector<int>> m_closed;
};

using GraphProbeRegistration = void (*)(AppServices&, std::shared_ptr<std::vector<int>>);

// Builds a table that turns a row number known only at run time into a probe type fixed at compile
// time. If kRows were 3, the sequence would be 0, 1, 2, 3, giving four entries, with entry 3
// registering GraphRowProbe<3>.
template <int... Rows>
constexpr auto graphProbeRegistrations(std::integer_sequence<int, Rows...>) {
    // The plus sign turns each lambda, which captures nothing, into a plain function pointer, the
    // array's element type.
    return std::array<GraphProbeRegistration, sizeof...(Rows)>{
        +[](AppServices& services, std::shared_ptr<std::vector<int>> closed) {
            services.registerService(std::make_shared<GraphRowProbe<Rows>>(std::move(closed)));
        }...};
}

// Index 0 is unused: rows count from 1.
inline const auto kGraphProbes = graphProbeRegistrations(std::make_integer_sequence<int, ServiceGraph::kRows + 1>{});

// A device with no microphone: permission is refused, and both ways to start recording fail with a
// StateError.
class GraphMicrophone final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return false; }
    QCoro::Task<void> start(AudioRecordSettings, std::string) override {
        throw StateError("No microphone");
        // Never reached, but it makes the function a coroutine. Without it the exception would
        // leave the call itself instead of being delivered through the returned task.
        co_return;
    }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        throw StateError("No microphone");
        co_return std::shared_ptr<AudioByteStream>();
    }
    QCoro::Task<std::optional<std::string>> stop() override { co_return std::nullopt; }
    QCoro::Task<void> dispose() override { co_return; }
};

// The reading is constant, so the battery state cannot change in the middle of a test unless the
// test supplies another facility.
class GraphBattery final : public BatteryFacility {
public:
    QCoro::Task<BatteryFacilityState> readState() override {
        co_return BatteryFacilityState{50, BatteryChargeState::discharging};
    }
};

class GraphAudioFolder final : public AudioFolders {
public:
    explicit GraphAudioFolder(std::string path) : m_path(std::move(path)) {}
    QCoro::Task<std::string> audioRecordingDirectory() override {
        std::string path = m_path;
        co_return path;
    }

private:
    std::string m_path;
};

// Reports the system check as unavailable and refuses each attempt, so nothing here can unlock by
// the owner's authentication.
class GraphOwnerAuthentication final : public SystemLocalAuthentication {
public:
    QCoro::Task<bool> isAvailable() override { co_return false; }
    QCoro::Task<bool> authenticate(QString) override { co_return false; }
    QCoro::Task<void> cancel() override { co_return; }
};

class GraphAssets final : public AssetSource {
public:
    std::optional<QByteArray> load(const QString&) const override { return std::nullopt; }
    QStringList list() const override { return {}; }
};

// Four of the calls are noted in one list, each under its own prefix, so their order across kinds
// is visible; recognizing a peer reads "peer old>new". The rest are accepted without a trace.
class GraphNotificationRecorder final : public GraphNotifications {
public:
    void showAreaAlert(std::string postId) override { calls.push_back("area " + postId); }
    void showGroupReceived(std::string groupId, std::string) override { calls.push_back("group " + groupId); }
    void recognizePeer(std::string previousId, std::string currentId) override {
        calls.push_back("peer " + previousId + ">" + currentId);
    }
    void showUserNearby(std::string deviceId) override { calls.push_back("nearby " + deviceId); }
    // Answers true without scheduling anything, and drops the callback uncalled.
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
class GraphLoadingFlag final : public AppLifecycle {
public:
    // Starts true and is cleared by the finishLoading hook, so false shows that the graph got as
    // far as calling it.
    bool loading = true;
};

// A feature runtime whose readiness fails.
template <typename Runtime>
class FailingReadiness final : public Runtime {
public:
    using Runtime::Runtime;
    QCoro::Task<void> ready() override {
        throw StateError("Feature storage unreadable");
        // Makes this a coroutine, so the failure reaches whoever awaits the readiness and not the
        // code that merely calls ready().
        co_return;
    }
};

// A test adjusts the stored preferences, `onRow` or the key store, then calls build(), which makes
// the platform record, the builder and the container and runs the registrations to their end.
class ServiceGraphFixture : public AsyncTest {
protected:
    ServiceGraphFixture() {
        // Seeds accepted terms and a finished profile. A test of a new user has to remove or
        // overwrite these before build(). The age is held as text, unlike the integer beside the
        // terms key.
        preferences->stored[kCommunityTermsKey] = std::int64_t{3};
        preferences->stored["username"] = std::string("Ada");
        preferences->stored["age"] = std::string("30");
        preferences->stored["gender"] = std::string("female");
        preferences->stored["private_birth_date_v1"] = std::string("1990-01-01");
    }

    void TearDown() override {
        // Closing may wait on timers as well as on the storage worker, so virtual time has to move
        // while the container resets. The container is null if the test never built a graph.
        if (graph) runAdvancing(awaitResult(graph->reset()));
        graph.reset();
        builder.reset();
        AsyncTest::TearDown();
    }

    // Makes a new record on each call, but its pointers and most of its hooks lead back to the
    // fixture, so the fixture must outlive the builder that receives it.
    ServiceGraphPlatform platform() {
        ServiceGraphPlatform platform;
        platform.timers = &timers;
        platform.channels = &channels;
        platform.secureStore = store;
        platform.batteryFacility = std::make_shared<GraphBattery>();
        platform.audioRecorder = std::make_shared<GraphMicrophone>();
        platform.audioFolders = std::make_shared<GraphAudioFolder>(folder.file("audio"));
        platform.playbackVideoBase = folder.file("playback");
        platform.localAuthentication = std::make_shared<GraphOwnerAuthentication>();
        platform.assets = std::make_shared<GraphAssets>();
        // The sink captures its own pointer to the record list, so it does not depend on the
        // fixture's member to keep the list alive.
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
        // Port 0 lets the system pick a free port, so tests running at the same time do not
        // compete for one.
        platform.transport.lanHost.port = 0;
        // The real backend runs over a radio from the in-memory air; only the radio is faked. A
        // test can create further radios on the same `air` to play other devices.
        platform.transport.bleBackend = [this](TimerFactory& factory,
                                               ProtocolClockFunction now) -> std::unique_ptr<BleBackend> {
            return std::make_unique<UniversalBleBackend>(air.createRadio("02:00:00:00:00:01"), factory, std::move(now));
        };
        platform.screens.registerLoading = [this](AppServices& services) {
            // Kept for finishLoading, which dereferences it; the registration hook must therefore
            // run first.
            loading = services.registerService(std::make_shared<GraphLoadingFlag>());
        };
        platform.screens.finishLoading = [this](AppServices&) { loading->loading = false; };
        platform.screens.notificationController = [this](AppServices&) { return notifications; };
        // This hook and the next two append a fixed number each, so `screenRows` shows which of
        // them were called and in what order.
        platform.screens.datesController = [this](AppServices&) { screenRows.push_back(49); };
        platform.screens.settingsController = [this](AppServices&) { screenRows.push_back(50); };
        platform.screens.messagesController = [this](AppServices&) { screenRows.push_back(51); };
        // For row 3 this appends 3 to `rows` and registers probe 3 directly after the row; when
        // that probe is closed, 3 is appended to `closedRows`. Comparing the two lists shows how
        // the closing order relates to the building order.
        platform.rowBuilt = [this](int row) {
            rows.push_back(row);
            // The table is indexed without a bounds check, so the row must lie between 0 and
            // kRows, and `graph` must already be set.
            kGraphProbes[static_cast<std::size_t>(row)](*graph, closedRows);
            // Runs after the probe is registered, so a callback that throws to interrupt the build
            // still leaves this row's probe in place for the closing order.
            if (onRow) onRow(row);
        };
        return platform;
    }

    // The key bytes count up from 0 to 31 and the path is fixed within the folder, so a second
    // build in one test opens the same history with the same key.
    HistoryDatabaseOptions history() {
        Bytes key(32);
        for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index);
        return encryptedHistoryOptions(folder.file("history.db"), SecretBytes(key));
    }

    // What the bootstrap registers before the graph builder runs.
    void prepareGraph() {
        // Replaces the container of an earlier build; a test that builds twice should close the
        // first graph itself, since TearDown() resets only the current one.
        graph = std::make_shared<AppServices>();
        graph->registerService(std::make_shared<AndroidDiscoveryService>(channels, timers));
        graph->registerService(std::make_shared<AppUi>());
        // Named by its interface, because the deduced type would be the in-memory store and not
        // the one the graph's code asks for.
        graph->registerService<PreferencesStore>(preferences);
    }

    // Builds the graph with `changed` applied to the platform first.
    void build(const std::function<void(ServiceGraphPlatform&)>& changed = {},
               std::optional<HistoryDatabaseOptions> options = std::nullopt) {
        ServiceGraphPlatform settings = platform();
        // The change is applied before the record is moved into the builder; `settings` is not
        // used after that.
        if (changed) changed(settings);
        builder = std::make_unique<ServiceGraph>(std::move(settings));
        // Has to precede initializeServices(), which takes the container by reference, and the
        // rowBuilt hook, which dereferences the same member.
        prepareGraph();
        // Without `options` the fixture's own history is used; passing them lets a test open
        // another file or use another key.
        runAdvancing(builder->initializeServices(
            *graph, nullptr,
            [this](std::shared_ptr<LoginController>) -> QCoro::Task<void> {
                // Only counts the calls, so a test can tell whether and how often the check was
                // requested.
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
        // Wrapped in a shared result so that the loop can poll for completion while it drives the
        // event loop and the timers itself.
        auto result = SharedResult<T>::fromTask(std::move(task));
        QElapsedTimer elapsed;
        elapsed.start();
        // Gives work that is already due a chance to finish first, so a task that needs no waiting
        // leaves virtual time untouched.
        settle();
        // Measured in real milliseconds, so the limit is 20 seconds however far virtual time has
        // advanced.
        while (!result.isFinished() && elapsed.elapsed() < 20000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            settle();
            // Skipped once the task is done, so time runs no further than needed. A task waiting
            // only on a 25 ms timer takes three steps and ends with the clock 30 ms on.
            if (!result.isFinished()) advance(10ms);
        }
        // The result is read for void tasks too, although there is nothing to return.
        if constexpr (std::is_void_v<T>) {
            result.value();
        } else {
            return result.value();
        }
    }

    // Matches the level and the whole text exactly; part of a message is not enough.
    bool logged(LogLevel level, const std::string& text) const {
        for (const auto& record : *records) {
            if (record.level == level && record.text == text) return true;
        }
        return false;
    }

    // Declared first so that it is destroyed last, after the members that may still use files in
    // it.
    TemporaryFolder folder;
    PlatformChannels channels;
    // Can take the timers here because they belong to the base class, which is built before the
    // members.
    MemoryBleAir air{timers};
    // This store, the preferences and the folder belong to the fixture and not to a graph, so a
    // second build() in one test finds what the first one left, much like a restart of the app.
    std::shared_ptr<FakeSecureKeyStore> store = std::make_shared<FakeSecureKeyStore>();
    std::shared_ptr<MemoryPreferencesStore> preferences = std::make_shared<MemoryPreferencesStore>();
    std::shared_ptr<std::vector<LogRecord>> records = std::make_shared<std::vector<LogRecord>>();
    std::shared_ptr<GraphNotificationRecorder> notifications = std::make_shared<GraphNotificationRecorder>();
    std::shared_ptr<GraphLoadingFlag> loading;
    std::shared_ptr<AppServices> graph;
    std::unique_ptr<ServiceGraph> builder;
    // Not cleared by build(), so the rows of a second graph follow those of the first.
    std::vector<int> rows;
    std::vector<int> screenRows;
    std::shared_ptr<std::vector<int>> closedRows = std::make_shared<std::vector<int>>();
    // Looked up at each row, so it may be set or replaced while a build is running.
    std::function<void(int)> onRow;
    int backgroundChecks = 0;
};

}  // namespace ulvox::test

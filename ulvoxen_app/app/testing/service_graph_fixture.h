// A whole service graph over in-memory platform collaborators on virtual
// time: the bootstrap's registrations, a platform record with fakes for the
// battery, the microphone, the owner's authentication and the assets, the
// in-memory Bluetooth air, the screens' rows as recorders, and a probe
// registered after every row so that tests see the order in which the
// registry closes the rows. The fakes and the builder are compiled once in
// service_graph_fixture.cpp.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/app/service_graph.h"
#include "ulvoxen_app/kernel/software_notices.h"
#include "ulvoxen_app/transport_service/connections/connection_health_manager.h"
#include "ulvoxen_app/devices/payload_manager.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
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
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/lock/application_lock.h"
#include "ulvoxen_app/lock/system_local_authentication.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/media/media_optimization_service.h"
#include "ulvoxen_app/device_state/relay/relay_mode_service.h"
#include "ulvoxen_app/diagnostics/field_diagnostics_service.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/identity/device_identity_service.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/platform/device_location_source.h"

namespace ulvox::test {

using namespace std::chrono_literals;

inline const ProtocolTime kGraphTestStart{std::chrono::seconds(1767225600)};


class GraphAssets final : public AssetSource {
public:
    std::optional<QByteArray> load(const QString&) const override;
    QStringList list() const override;
};

class GraphNotificationRecorder final : public GraphNotifications {
public:
    void showAreaAlert(std::string postId) override;
    void showGroupReceived(std::string groupId, std::string) override;
    void recognizePeer(std::string previousId, std::string currentId) override;
    void showUserNearby(std::string deviceId) override;
    QCoro::Task<bool> schedulePrivateInternetReminder(std::int64_t, ProtocolTime, std::function<bool()>) override;
    void cancelPrivateInternetReminder(std::int64_t) override;
    void receiveBitchatPrivate(std::string, std::string, std::string, std::string) override;
    void refreshBitchatNotifications() override;
    QCoro::Task<void> showArrivalReminder(std::optional<ValueMap> reminder) override;
    QCoro::Task<bool> retirePreviews() override;
    ValueMap actionLabels() const override;

    std::vector<std::string> calls;
};

// The start-up screens' loading flag, as the screens' rows hand it in.
class GraphLoadingFlag final : public AppLifecycle {
public:
    bool loading = true;
};

// A feature runtime whose readiness fails.
template <typename Runtime>
class FailingReadiness final : public Runtime {
public:
    using Runtime::Runtime;
    QCoro::Task<void> ready() override {
        throw StateError("Feature storage unreadable");
        co_return;
    }
};

// The graph's platform fakes, its rows' probes (registered after each row,
// so that the order in which the registry closes the probes is the order in
// which it closes the rows) and the builder are compiled once, in the
// testing library.
class ServiceGraphFixture : public AsyncTest {
protected:
    ServiceGraphFixture();
    ~ServiceGraphFixture() override;

    void TearDown() override;

    ServiceGraphPlatform platform();

    HistoryDatabaseOptions history();

    // What the bootstrap registers before the graph builder runs.
    void prepareGraph();

    // Builds the graph with `changed` applied to the platform first.
    void build(const std::function<void(ServiceGraphPlatform&)>& changed = {},
               std::optional<HistoryDatabaseOptions> options = std::nullopt);

    // Runs the task to its end: the storage worker answers through the event
    // loop, and virtual time passes in small steps meanwhile. The real-time
    // limit only catches a hang.
    template <typename T>
    T runAdvancing(QCoro::Task<T> task) {
        auto result = SharedResult<T>::fromTask(std::move(task));
        advanceUntil([&result] { return result.isFinished(); });
        if constexpr (std::is_void_v<T>) {
            result.value();
        } else {
            return result.value();
        }
    }

    bool logged(LogLevel level, const std::string& text) const;

    TemporaryFolder folder;
    PlatformChannels channels;
    MemoryBleAir air{timers};
    std::shared_ptr<FakeSecureKeyStore> store = std::make_shared<FakeSecureKeyStore>();
    std::shared_ptr<MemoryPreferencesStore> preferences = std::make_shared<MemoryPreferencesStore>();
    std::shared_ptr<std::vector<LogRecord>> records = std::make_shared<std::vector<LogRecord>>();
    std::shared_ptr<GraphNotificationRecorder> notifications = std::make_shared<GraphNotificationRecorder>();
    std::shared_ptr<GraphLoadingFlag> loading;
    std::shared_ptr<AppServices> graph;
    std::unique_ptr<ServiceGraph> builder;
    std::vector<int> rows;
    std::vector<int> screenRows;
    std::shared_ptr<std::vector<int>> closedRows = std::make_shared<std::vector<int>>();
    std::function<void(int)> onRow;
    int backgroundChecks = 0;

    // Turns the event loop and virtual time until `finished` holds (20 s of
    // real time at most, which only a hang reaches).
    void advanceUntil(const std::function<bool()>& finished);
};

}  // namespace ulvox::test

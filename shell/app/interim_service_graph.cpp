/*
 * Builds a small graph in one coroutine: the loading state, the opened history, then the services
 * that work from the preferences. The caller must have put a PreferencesStore into the registry
 * beforehand, because it is read from there and not created. The loading flag drops only after the
 * last registration, so it works as the sign that the graph is complete.
 */
#include "shell/app/interim_service_graph.h"

#include <memory>

#include <QCoroTask>

#include "ulvoxen_app/app/app_services.h"
#include "ulvoxen_app/app/loading_controller.h"
#include "ulvoxen_app/service/age/age_gate_service.h"
#include "ulvoxen_app/service/contacts/community_policy_service.h"
#include "ulvoxen_app/service/contacts/contact_access_service.h"
#include "ulvoxen_app/service/login/login_controller.h"
#include "ulvoxen_app/service/storage/history/database_service.h"
#include "ulvoxen_app/service/storage/settings/preferences_store.h"

namespace ulvox {

namespace {

// The registry and the timers are held by reference across the suspension and must outlive the
// task; the history options are moved into it.
QCoro::Task<void> buildInterimGraph(AppServices& graph, TimerFactory& timers, HistoryDatabaseOptions history,
                                    ProfileMigrationMode migrationMode) {
    auto loading = graph.registerService(std::make_shared<LoadingController>(graph));
    auto& preferences = *graph.read<PreferencesStore>();
    auto database = std::make_shared<DatabaseService>(std::move(history));
    // The close callback is registered before the opening starts, so the registry can close the
    // database even when opening throws.
    graph.registerService(database, [](DatabaseService& service) { return service.closeAndWait(); });
    auto opening = database->open();
    co_await opening;
    auto ageGate = graph.registerService(
        std::make_shared<AgeGateService>(std::make_shared<DeviceAgeRecordStore>(preferences), timers));
    graph.registerService(std::make_shared<CommunityPolicyService>(preferences, nullptr));
    graph.registerService(std::make_shared<ContactAccessService>(preferences, ageGate));
    graph.registerService(std::make_shared<LoginController>(graph, preferences, migrationMode));
    // Not reached when opening throws, so a failed build keeps reporting that it is loading.
    loading->loading = false;
}

}  // namespace

Bootstrap::InitializeServices interimServiceGraph(TimerFactory& timers) {
    // The foreground and background launch checks are accepted to fit the signature and ignored.
    return [&timers](AppServices& graph, std::function<bool()>, Bootstrap::BackgroundLaunchCheck,
                     HistoryDatabaseOptions history, ProfileMigrationMode migrationMode) {
        return buildInterimGraph(graph, timers, std::move(history), migrationMode);
    };
}

}  // namespace ulvox

/*
 * Builds the recording store for the signed-in account and registers it with the services. The
 * account id is read once, and the same test of it goes to the catalogue, the files, the inspector
 * and the store, so they agree on whether that account is still the one in use.
 */
#include "ulvoxen_app/monitor/recordings/monitor_recording_storage_installation.h"

#include <QCoroTask>

#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_catalog.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/monitor/recordings/native_monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/recording_backup_policy.h"
#include "ulvoxen_app/monitor/recordings/selected_monitor_recording_inspector.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"

namespace ulvox {

std::shared_ptr<MonitorRecordingStore> installMonitorRecordingStorage(AppServices& services,
                                                                      PlatformChannels& channels,
                                                                      std::string supportDirectory) {
    auto login = services.read<LoginController>();
    const std::string account = login->userId.value().toStdString();
    // The account is fixed for the storage's life: a switch retires it.
    const std::weak_ptr<LoginController> weakLogin = login;
    // Holding the login controller weakly keeps this test from prolonging its life. It answers
    // false once the controller is gone or closed, or when its user id differs from the id read
    // above.
    auto current = [weakLogin, account] {
        auto held = weakLogin.lock();
        return held && !held->isClosed() && held->userId.value().toStdString() == account;
    };
    LocalFileVault* vault = services.contains<LocalFileVault>() ? services.read<LocalFileVault>().get() : nullptr;
    auto database = services.read<DatabaseService>();
    auto catalog = std::make_unique<MonitorRecordingCatalog>(account, current, *database);
    auto backup = std::make_shared<AppleRecordingBackupPolicy>(channels);
    auto files = createMonitorRecordingFiles(account, current, vault, std::move(supportDirectory), backup.get());
    auto inspector = createMonitorRecordingInspector(current, channels);
    MessageHistoryGuards& guards = services.read<MessageRepository>()->historyGuards();
    auto store = std::make_shared<MonitorRecordingStore>(std::move(catalog), current, std::move(files), guards,
                                                         std::move(inspector));
    // The files received only a bare pointer to the policy, so its shared owner is handed to the
    // store that owns those files.
    store->holdForLife(backup);
    auto registered = services.registerService(store);
    // Runs after registration, on the registered store; a null vault skips it.
    if (vault) registered->startProtectingStoredFiles();
    return registered;
}

}  // namespace ulvox

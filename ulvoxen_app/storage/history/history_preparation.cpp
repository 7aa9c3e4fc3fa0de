// Preparing and erasing the encrypted history.
#include "ulvoxen_app/storage/history/history_preparation.h"

#include <filesystem>
#include <memory>

#include <QCoroTask>

#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/native_history_migration.h"
#include "ulvoxen_app/storage/keys/history_key.h"

namespace ulvox {
namespace {

// Preparing and erasing both build their migration here, so they derive the same protected folder
// from a given root.
std::unique_ptr<NativeHistoryMigration> historyMigrationFor(const std::string& root, const CipherVersionProbe& probe) {
    return std::make_unique<NativeHistoryMigration>(
        root, posix::joinPath(root, NativeHistoryMigration::kProtectedFolderName), probe);
}

}  // namespace

HistoryPreparation::HistoryPreparation(MethodChannel nativeUtils, const AppleHistoryKey& key,
                                       DatabaseDirectory databaseDirectory, CipherVersionProbe cipherVersion)
    : m_nativeUtils(std::move(nativeUtils)),
      m_key(&key),
      m_databaseDirectory(std::move(databaseDirectory)),
      m_cipherVersion(std::move(cipherVersion)) {}

QCoro::Task<HistoryDatabaseOptions> HistoryPreparation::prepareHistoryDatabase() const {
    const auto reported = m_databaseDirectory();
    // The folder must exist before the next step, because canonical fails on a missing path.
    posix::createDirectories(reported);
    std::error_code error;
    const auto root = std::filesystem::canonical(reported, error).string();
    if (error) throw FileSystemError("Cannot resolve database directory", reported, error.value());
    auto migration = historyMigrationFor(root, m_cipherVersion);

    // The native protection has to finish before the migration is asked anything or the key is
    // used; a failure here ends the preparation.
    auto protecting = m_nativeUtils.invokeMethod("protectHistoryDatabases");
    co_await protecting;
    auto asking = migration->needsExistingKey();
    const bool needsExistingKey = co_await asking;
    const DeviceHistoryKey deviceKey(*m_key);
    // The callback borrows the migration by reference, which holds because this coroutine keeps it
    // alive until the await below has finished.
    auto preparing = deviceKey.use([&migration](HistoryKeyLoan key) { return migration->prepare(std::move(key)); },
                                   needsExistingKey);
    co_await preparing;

    HistoryDatabaseOptions options;
    options.factory = &SqlDatabase::open;
    options.path = migration->encryptedPath();
    // Each opening protects the folder again and unwraps the key anew; the
    // configure step holds its copy only until that connection is keyed.
    options.unlock = [nativeUtils = m_nativeUtils, key = m_key,
                      probe = m_cipherVersion]() -> QCoro::Task<HistoryDatabaseOptions::Configure> {
        // A lambda coroutine reads its captures from the closure, not from its own frame, so the
        // stored unlock function must outlive the task it returned.
        auto protectingAgain = nativeUtils.invokeMethod("protectHistoryDatabases");
        co_await protectingAgain;
        const DeviceHistoryKey lender(*key);
        // An existing key is always demanded here, whereas the preparation above passes on the
        // migration's answer.
        auto keyed = lender.use(
            [&probe](HistoryKeyLoan loan) -> QCoro::Task<HistoryDatabaseOptions::Configure> {
                // The configure step gets its own copy of the key, so it can still be used after
                // the loan has ended.
                HistoryDatabaseOptions::Configure configure = configureEncryptedHistory(loan->copy(), probe);
                co_return configure;
            },
            true);
        HistoryDatabaseOptions::Configure configure = co_await keyed;
        co_return configure;
    };
    co_return options;
}

QCoro::Task<void> HistoryPreparation::eraseHistoryDatabase() const {
    // No key is used on this path, so erasing does not depend on one being readable.
    auto migration = historyMigrationFor(m_databaseDirectory(), m_cipherVersion);
    auto erasing = migration->erase();
    co_await erasing;
}

}  // namespace ulvox

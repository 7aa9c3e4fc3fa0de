// Shared by the kill tests of the deferred stores: a prekey vault kept in a
// folder (one file per name, written to a temporary file and renamed, so a
// kill leaves either the old secret or the new one), an encrypted history
// whose every statement is a kill point, and a whole copy of bytes the child
// hands back to the test. Compiled once into the
// road tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"

namespace ulvox::test {

// Writes the bytes to `path` so that a kill leaves the whole file or none
// (a temporary file renamed; not synced: a kill is not a power cut).
void writeWhole(const std::filesystem::path& path, ByteView bytes);

std::optional<Bytes> readWhole(const std::filesystem::path& path);

// The vault of a device that can be killed: each name is a file named by the
// SHA-256 of the name, holding the name, a line end and the secret. Before
// and after each write and removal lies a kill point.
class KillVault final : public DeferredPrekeyStorage {
public:
    explicit KillVault(std::filesystem::path folder);

    QCoro::Task<void> storeSecret(std::string name, SecretBytes secret) override;
    QCoro::Task<std::optional<SecretBytes>> readSecret(std::string name) override;
    QCoro::Task<void> remove(std::string name) override;
    QCoro::Task<std::string> verifyAvailability() override;

    // The names of every secret held whole.
    std::set<std::string> names() const;
    bool holds(const std::string& name) const;

private:
    std::filesystem::path pathOf(const std::string& name) const;

    std::filesystem::path m_folder;
};

// The encrypted history of one run, every statement begun a kill point.
HistoryDatabaseOptions killHistoryOptions(const std::filesystem::path& folder);

// The history and the vault of one run, opened.
struct KillStores {
    KillStores(const std::filesystem::path& folder, ProtocolClockFunction clock);
    ~KillStores();

    DatabaseService database;
    FeatureStore store{database};
    KillVault vault;
};

// The history of a run after its child ended: sound and authentic.
void expectHistorySound(const std::filesystem::path& folder);

// Kill points spread over the `points` a whole run passes: `count` of them,
// the first and the last among them.
std::vector<std::int64_t> spreadKillPoints(std::int64_t points, std::int64_t count);

}  // namespace ulvox::test

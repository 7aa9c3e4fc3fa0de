// Shared by the kill tests of the deferred stores: a prekey vault kept in a
// folder (one file per name, written to a temporary file, flushed and
// renamed, so a kill leaves either the old secret or the new one), an
// encrypted history whose every statement is a kill point, and a durable
// copy of bytes the child hands back to the test.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include <QCoroTask>

#include "ulvoxen_app/testing/kill_test_support.h"
#include "ulvoxen_app/testing/storage_test_support.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"

namespace ulvox::test {

// Writes the bytes to `path` so that a kill leaves the whole file or none.
inline void writeDurably(const std::filesystem::path& path, ByteView bytes) {
    const std::string temporary = path.string() + ".partial";
    const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0) throw StateError("Kill test file unavailable");
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto count = ::write(file, bytes.data() + written, bytes.size() - written);
        if (count <= 0) {
            ::close(file);
            throw StateError("Kill test file unwritable");
        }
        written += static_cast<std::size_t>(count);
    }
    ::fsync(file);
    ::close(file);
    std::filesystem::rename(temporary, path);
    const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

inline std::optional<Bytes> readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Bytes(text.begin(), text.end());
}

// The vault of a device that can be killed: each name is a file named by the
// SHA-256 of the name, holding the name, a line end and the secret. Before
// and after each write and removal lies a kill point.
class KillVault final : public DeferredPrekeyStorage {
public:
    explicit KillVault(std::filesystem::path folder) : m_folder(std::move(folder)) {
        std::filesystem::create_directories(m_folder);
    }

    QCoro::Task<void> storeSecret(std::string name, SecretBytes secret) override {
        KillPoints::pass();
        Bytes content(name.begin(), name.end());
        content.push_back('\n');
        const auto view = secret.view();
        content.insert(content.end(), view.begin(), view.end());
        writeDurably(pathOf(name), content);
        KillPoints::pass();
        co_return;
    }
    QCoro::Task<std::optional<SecretBytes>> readSecret(std::string name) override {
        const auto bytes = readWhole(pathOf(name));
        if (!bytes) co_return std::nullopt;
        const auto end = std::find(bytes->begin(), bytes->end(), '\n');
        if (end == bytes->end()) throw StateError("Kill test vault file damaged");
        co_return SecretBytes(ByteView(&*end + 1, static_cast<std::size_t>(bytes->end() - end - 1)));
    }
    QCoro::Task<void> remove(std::string name) override {
        KillPoints::pass();
        std::error_code ignored;
        std::filesystem::remove(pathOf(name), ignored);
        KillPoints::pass();
        co_return;
    }
    QCoro::Task<std::string> verifyAvailability() override { co_return std::string("kill-scope"); }

    // The names of every secret held whole.
    std::set<std::string> names() const {
        std::set<std::string> all;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
            if (entry.path().extension() == ".partial") continue;
            const auto bytes = readWhole(entry.path());
            if (!bytes) continue;
            const auto end = std::find(bytes->begin(), bytes->end(), '\n');
            all.insert(std::string(bytes->begin(), end));
        }
        return all;
    }
    bool holds(const std::string& name) const { return std::filesystem::exists(pathOf(name)); }

private:
    std::filesystem::path pathOf(const std::string& name) const {
        return m_folder / hexEncode(crypto::sha256(asBytes(name)));
    }

    std::filesystem::path m_folder;
};

inline int passStatement(unsigned, void*, void*, void*) {
    KillPoints::pass();
    return 0;
}

// The encrypted history of one run, every statement begun a kill point.
inline HistoryDatabaseOptions killHistoryOptions(const std::filesystem::path& folder) {
    HistoryDatabaseOptions options = encryptedHistoryOptions((folder / "history.db").string(), historyKey());
    options.configure = [keying = options.configure](SqlDatabase& database) {
        keying(database);
        sqlite3_trace_v2(database.handle(), SQLITE_TRACE_STMT, &passStatement, nullptr);
    };
    return options;
}

// The history and the vault of one run, opened.
struct KillStores {
    KillStores(const std::filesystem::path& folder, ProtocolClockFunction clock)
        : database(killHistoryOptions(folder), std::move(clock)), vault(folder / "vault") {
        runTask(database.open());
    }
    ~KillStores() {
        try {
            runTask(database.closeAndWait());
        } catch (...) {
            // A store that does not close still releases its connection.
        }
    }

    DatabaseService database;
    FeatureStore store{database};
    KillVault vault;
};

// The history of a run after its child ended: sound and authentic.
inline void expectHistorySound(const std::filesystem::path& folder) {
    auto database = SqlDatabase::open((folder / "history.db").string());
    database->execute("PRAGMA cipher_log_level = NONE");
    database->applyKey(historyKeyBytes());
    expectSoundAfterKill(*database);
}

// Kill points spread over the `points` a whole run passes: `count` of them,
// the first and the last among them.
inline std::vector<std::int64_t> spreadKillPoints(std::int64_t points, std::int64_t count) {
    std::vector<std::int64_t> chosen;
    if (points <= 0) return chosen;
    if (points <= count) {
        for (std::int64_t point = 1; point <= points; ++point) chosen.push_back(point);
        return chosen;
    }
    for (std::int64_t index = 0; index < count; ++index) chosen.push_back(1 + index * (points - 1) / (count - 1));
    return chosen;
}

}  // namespace ulvox::test

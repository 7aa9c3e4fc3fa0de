#include "road_tests/deferred_kill_test_support.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "ulvoxen_app/storage/history/encrypted_history.h"

namespace ulvox::test {

namespace {

int passStatement(unsigned, void*, void*, void*) {
    KillPoints::pass();
    return 0;
}

}  // namespace

void writeWhole(const std::filesystem::path& path, ByteView bytes) {
    // A kill keeps whatever the process handed the kernel: the temporary
    // file renamed over the old one leaves the whole file or none. A sync
    // guards against a power cut only, which these tests never make, and
    // each run's hundred of them (the vault's secrets, the sealed packets,
    // the stored files) were most of its time on a busy disk.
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
    ::close(file);
    std::filesystem::rename(temporary, path);
}

std::optional<Bytes> readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // One read of the whole file: a stream iterator costs a call per byte,
    // and the checks after every kill read each packet and stored file.
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    Bytes bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

KillVault::KillVault(std::filesystem::path folder) : m_folder(std::move(folder)) {
    std::filesystem::create_directories(m_folder);
}

QCoro::Task<void> KillVault::storeSecret(std::string name, SecretBytes secret) {
    KillPoints::pass();
    Bytes content(name.begin(), name.end());
    content.push_back('\n');
    const auto view = secret.view();
    content.insert(content.end(), view.begin(), view.end());
    writeWhole(pathOf(name), content);
    KillPoints::pass();
    co_return;
}

QCoro::Task<std::optional<SecretBytes>> KillVault::readSecret(std::string name) {
    const auto bytes = readWhole(pathOf(name));
    if (!bytes) co_return std::nullopt;
    const auto end = std::find(bytes->begin(), bytes->end(), '\n');
    if (end == bytes->end()) throw StateError("Kill test vault file damaged");
    co_return SecretBytes(ByteView(&*end + 1, static_cast<std::size_t>(bytes->end() - end - 1)));
}

QCoro::Task<void> KillVault::remove(std::string name) {
    KillPoints::pass();
    std::error_code ignored;
    std::filesystem::remove(pathOf(name), ignored);
    KillPoints::pass();
    co_return;
}

QCoro::Task<std::string> KillVault::verifyAvailability() { co_return std::string("kill-scope"); }

std::set<std::string> KillVault::names() const {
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

bool KillVault::holds(const std::string& name) const { return std::filesystem::exists(pathOf(name)); }

std::filesystem::path KillVault::pathOf(const std::string& name) const {
    return m_folder / hexEncode(crypto::sha256(asBytes(name)));
}

HistoryDatabaseOptions killHistoryOptions(const std::filesystem::path& folder) {
    HistoryDatabaseOptions options = encryptedHistoryOptions((folder / "history.db").string(), historyKey());
    options.configure = [keying = options.configure](SqlDatabase& database) {
        keying(database);
        sqlite3_trace_v2(database.handle(), SQLITE_TRACE_STMT, &passStatement, nullptr);
    };
    return options;
}

KillStores::KillStores(const std::filesystem::path& folder, ProtocolClockFunction clock)
    : database(killHistoryOptions(folder), std::move(clock)), vault(folder / "vault") {
    runTask(database.open());
}

KillStores::~KillStores() {
    try {
        runTask(database.closeAndWait());
    } catch (...) {
        // A store that does not close still releases its connection.
    }
}

void expectHistorySound(const std::filesystem::path& folder) {
    auto database = SqlDatabase::open((folder / "history.db").string());
    database->execute("PRAGMA cipher_log_level = NONE");
    database->applyKey(historyKeyBytes());
    expectSoundAfterKill(*database);
}

std::vector<std::int64_t> spreadKillPoints(std::int64_t points, std::int64_t count) {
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

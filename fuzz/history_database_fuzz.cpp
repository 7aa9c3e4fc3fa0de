// Opens a hostile or damaged history database file through the
// application's own open path (the encrypted history's keying and key proof,
// the schema check and upgrade inside the opening transaction) with a key
// the harness knows, then reads it through the history's readers. Knowing
// the key stands for a file whose content is hostile past the cipher: one
// written by an older or broken build, or edited by someone who holds the
// key; damage without the key is the damaged-file modes.
//
// Input: one byte choosing the mode (taken modulo 4), then:
//   0 the file's bytes as they are
//   1 edits of a fresh history, as rows written through raw SQL, then the
//     file is closed and opened again; each edit is a byte whose value
//     modulo 6 chooses it:
//       0 insert one column: table byte, column byte, a value
//       1 update a column in every row: table byte, column byte, a value
//       2 the schema version: 8 bytes
//       3 drop a table: table byte
//       4 delete every row: table byte
//       5 insert a whole row: table byte, then a value per column
//     a value is a kind byte (modulo 6: null, 8-byte integer, 8-byte real,
//     text and blob of a length byte, a text of a 2-byte length of one
//     repeated byte) and its bytes; tables and columns are taken modulo the
//     fresh history's own
//   2 damage to a fresh history's file: 5 bytes each, a 4-byte offset (modulo
//     the file's size) and the byte it is XORed with
//   3 a history as an older build wrote it: a byte choosing which (modulo
//     their number, oldest first), then edits of its tables as in mode 1
//     but only inserts and updates (kinds 0, 1 and 5 of the edit byte
//     modulo 3), before the file is opened and upgraded
// Promises: opening and reading refuse only with the application's own
// errors, and nothing crashes; the history read back holds no more rows
// than the file could; an older history's upgrade keeps every row of every
// table, or is refused and leaves the file at its version with every row.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/testing/older_histories.h"

namespace {

namespace history_database_fuzz {

namespace fs = std::filesystem;
using ulvox::Bytes;
using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::require;

// Every file of every run lives in one folder of the process, removed at exit.
// It is in memory where the system has a folder there: the history syncs
// every commit, which on a disk made each input wait on it.
class Folder {
public:
    Folder() {
        std::error_code ignored;
        const fs::path base = fs::is_directory("/dev/shm", ignored) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "ulvox-history-fuzz-XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr);
        m_path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

const fs::path& folder() {
    static Folder made;
    return made.path();
}

std::string historyPath() { return (folder() / "history.db").string(); }

void removeHistory() {
    std::error_code ignored;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(historyPath() + suffix, ignored);
}

ulvox::SecretBytes knownKey() {
    Bytes key(ulvox::kHistoryKeySize);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x5a ^ i);
    return ulvox::SecretBytes(key);
}

// The application's own refusals: its errors, a history that will not open
// (the key proof failed), a read stopped because the history closed. Any
// other exception reaches the fuzzer.
void requireOwnFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ulvox::Error&) {
    } catch (const ulvox::EncryptedHistoryUnavailable&) {
    } catch (const ulvox::MessageAdmissionCancelled&) {
    }
}

// Runs a task of the history to its end on the event loop (the storage
// worker answers through it); its error, if any, is the application's own.
template <typename T>
std::optional<T> finish(QCoro::Task<T> task) {
    const auto result = ulvox::SharedResult<T>::fromTask(std::move(task));
    while (!result.isFinished()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (result.isFailed()) {
        requireOwnFailure(result.error());
        return std::nullopt;
    }
    return result.value();
}

bool finishVoid(QCoro::Task<void> task) {
    const auto result = ulvox::SharedResult<void>::fromTask(std::move(task));
    while (!result.isFinished()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (!result.isFailed()) return true;
    requireOwnFailure(result.error());
    return false;
}

std::unique_ptr<ulvox::DatabaseService> openHistory() {
    auto service = std::make_unique<ulvox::DatabaseService>(
        ulvox::encryptedHistoryOptions(historyPath(), knownKey()),
        [] { return ulvox::ProtocolTime(std::chrono::microseconds(1'700'000'000'000'000)); });
    if (!finishVoid(service->open())) {
        finishVoid(service->closeAndWait());
        return nullptr;
    }
    return service;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    require(out.good());
}

// A fresh history made once by the open path, and its tables and columns.
struct FreshHistory {
    Bytes file;
    std::vector<std::pair<std::string, std::vector<std::string>>> tables;
};

const FreshHistory& freshHistory() {
    static const FreshHistory fresh = [] {
        FreshHistory made;
        removeHistory();
        auto service = openHistory();
        require(service != nullptr);
        auto& database = service->database();
        auto names = database.prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
        std::vector<std::string> tables;
        while (names.step()) tables.push_back(names.text(0));
        names.reset();
        for (auto& table : tables) made.tables.emplace_back(table, database.columnNames(table));
        require(finishVoid(service->closeAndWait()));
        service.reset();
        made.file = readFile(historyPath());
        require(!made.file.empty() && !made.tables.empty());
        return made;
    }();
    return fresh;
}

std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

void bindValue(ulvox::SqlStatement& statement, int index, FuzzInput& input) {
    switch (input.byte() % 6) {
    case 0: statement.bindNull(index); break;
    case 1: statement.bind(index, static_cast<std::int64_t>(input.number())); break;
    case 2: {
        const std::uint64_t bits = input.number();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        statement.bind(index, value);
        break;
    }
    case 3: statement.bind(index, input.text(input.byte())); break;
    case 4: statement.bind(index, ulvox::ByteView(input.bytes(input.byte()))); break;
    default: {
        const std::size_t length = static_cast<std::size_t>(input.byte()) << 8 | input.byte();
        statement.bind(index, std::string(length, static_cast<char>(input.byte())));
        break;
    }
    }
}

using Tables = std::vector<std::pair<std::string, std::vector<std::string>>>;

// One edit through raw SQL; the harness's own statements may be refused
// (a constraint, a dropped table), which is no finding.
void edit(ulvox::SqlDatabase& database, FuzzInput& input, const Tables& tables, bool rowsOnly) {
    static constexpr int kRowEdits[] = {0, 1, 5};
    const int kind = rowsOnly ? kRowEdits[input.byte() % 3] : input.byte() % 6;
    if (kind == 2) {
        database.setUserVersion(static_cast<std::int64_t>(input.number()));
        return;
    }
    const auto& [table, columns] = tables[input.byte() % tables.size()];
    if (kind == 3) {
        database.execute("DROP TABLE IF EXISTS " + quoted(table));
        return;
    }
    if (kind == 4) {
        database.execute("DELETE FROM " + quoted(table));
        return;
    }
    if (columns.empty()) return;
    if (kind == 5) {
        std::string names;
        std::string places;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            names += (i == 0 ? "" : ", ") + quoted(columns[i]);
            places += (i == 0 ? "?" : ", ?") + std::to_string(i + 1);
        }
        auto statement = database.prepare("INSERT INTO " + quoted(table) + " (" + names + ") VALUES (" + places + ")");
        for (std::size_t i = 0; i < columns.size(); ++i) bindValue(statement, static_cast<int>(i + 1), input);
        statement.step();
        return;
    }
    const auto& column = columns[input.byte() % columns.size()];
    auto statement = database.prepare(kind == 0 ? "INSERT INTO " + quoted(table) + " (" + quoted(column) + ") VALUES (?1)"
                                                : "UPDATE " + quoted(table) + " SET " + quoted(column) + " = ?1");
    bindValue(statement, 1, input);
    statement.step();
}

// The readers of the history over whatever the file holds.
void readHistory(ulvox::DatabaseService& service) {
    std::string first = "device-a";
    std::string second = "device-b";
    try {
        auto devices = service.database().prepare("SELECT fromDeviceId, toDeviceId FROM messages LIMIT 1");
        if (devices.step()) {
            if (!devices.isNull(0)) first = devices.text(0);
            if (!devices.isNull(1)) second = devices.text(1);
        }
    } catch (const ulvox::Error&) {
    }
    ulvox::MessageHistory history(service);
    const auto page = finish(history.getMessagesForChat(first, second, 64, 0));
    if (page) require(page->size() <= 64);
    finish(history.getMessageStatistics(first));
    finish(history.pendingPrivateMessages(second));
    finish(history.endedIncomingSos(first));
    finish(history.latestReceivedAt(second));
    finish(history.attachmentPaths());
    finish(history.conversationFilePaths(first, second));
    ulvox::ProfileTransferExport exported(service, first, [] { return true; });
    for (int row = 0; row < 256; ++row) {
        const auto next = finish(exported.next());
        if (!next || !next->has_value()) break;
    }
}

void openAndRead() {
    auto service = openHistory();
    if (service == nullptr) return;
    readHistory(*service);
    finishVoid(service->closeAndWait());
}

// A raw keyed connection to the history file, as the open path keys it.
std::unique_ptr<ulvox::SqlDatabase> openRaw() {
    auto database = ulvox::SqlDatabase::open(historyPath());
    database->execute("PRAGMA cipher_log_level = NONE");
    database->applyKey(knownKey().view());
    return database;
}

// Writes an older build's history, edits its rows, and opens it through
// the upgrade: every row stays, or the file stays as it was.
void upgradeOlderHistory(FuzzInput& input) {
    const auto& histories = ulvox::test::olderHistories();
    const auto& history = histories[input.byte() % histories.size()];
    std::map<std::string, std::int64_t> counts;
    {
        auto database = openRaw();
        ulvox::test::writeOlderHistory(*database, history);
        Tables tables;
        for (auto& [table, columns] : ulvox::test::tableColumns(*database)) tables.emplace_back(table, columns);
        while (!input.rest().empty()) {
            try {
                edit(*database, input, tables, true);
            } catch (const ulvox::Error&) {
            }
        }
        counts = ulvox::test::rowCounts(*database);
    }
    auto service = openHistory();
    if (service == nullptr) {
        auto database = openRaw();
        require(database->userVersion() == history.version);
        require(ulvox::test::rowCounts(*database) == counts);
        return;
    }
    const auto upgraded = ulvox::test::rowCounts(service->database());
    for (const auto& [table, count] : counts) {
        const auto found = upgraded.find(table);
        require(found != upgraded.end() && found->second == count);
    }
    readHistory(*service);
    finishVoid(service->closeAndWait());
}

}  // namespace history_database_fuzz

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace history_database_fuzz;
    ulvox::fuzz::quietApplication();
    const auto& fresh = freshHistory();
    FuzzInput input(data, size);
    const int mode = input.byte() % 4;
    removeHistory();
    if (mode == 3) {
        upgradeOlderHistory(input);
        removeHistory();
        return 0;
    }
    if (mode == 0) {
        const auto rest = input.rest();
        writeFile(historyPath(), Bytes(rest.begin(), rest.end()));
    } else if (mode == 1) {
        writeFile(historyPath(), fresh.file);
        auto service = openHistory();
        require(service != nullptr);
        while (!input.rest().empty()) {
            try {
                edit(service->database(), input, fresh.tables, false);
            } catch (const ulvox::Error&) {
            }
        }
        require(finishVoid(service->closeAndWait()));
    } else {
        Bytes file = fresh.file;
        while (input.rest().size() >= 5) {
            std::uint32_t offset = 0;
            for (int i = 0; i < 4; ++i) offset = offset << 8 | input.byte();
            file[offset % file.size()] ^= input.byte();
        }
        writeFile(historyPath(), file);
    }
    openAndRead();
    removeHistory();
    return 0;
}

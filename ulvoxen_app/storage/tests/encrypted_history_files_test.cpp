// Verification and export of history files: the encrypted copy equals its
// plain source by fingerprint (tables without a primary key, blobs,
// incremental auto-vacuum, names with double quotes), an existing target is
// never touched, and another SQLCipher build is refused by every operation.
#include "ulvoxen_app/storage/history/encrypted_history_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox {
namespace {

// Thirty-two bytes of 0x5a. The refusal cases below vary one thing at a time: the byte value
// (0x5b) or the length (31 bytes).
const Bytes kHistoryKey(32, 0x5a);

// Opened in binary mode so that the bytes come back unaltered. A file that cannot be opened yields
// an empty string, the same result as an empty file.
std::string readWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Each test gets its own instance and so its own temporary folder; a test writes the plain
// history, then exports, copies or damages files beside it.
class EncryptedHistoryFilesTest : public ::testing::Test {
protected:
    std::string legacyPath() const { return m_folder.file("ulvoxen.db"); }
    std::string encryptedPath() const { return m_folder.file("ulvoxen-protected.db"); }

    // A plain history with what a fingerprint must see through.
    void writeLegacy() {
        auto database = SqlDatabase::open(legacyPath());
        // SQLite takes this setting on only while the database has no tables, so it must come
        // before the first CREATE TABLE.
        database->execute("PRAGMA auto_vacuum = INCREMENTAL");
        // Both numbers live in the database header, outside the tables, so copying rows alone
        // would lose them. The export test reads them back from the copy.
        database->execute("PRAGMA user_version = 34");
        database->execute("PRAGMA application_id = 1431065176");
        database->execute("CREATE TABLE messages (id INTEGER PRIMARY KEY, text TEXT, payload BLOB)");
        // Neither a key nor column types: equal rows may repeat, and each value keeps the storage
        // class it was inserted with.
        database->execute("CREATE TABLE loose (a, b)");
        // Inside a quoted SQL name a double quote is written twice, so the table is odd"name and
        // its columns are co"l and n".
        database->execute("CREATE TABLE \"odd\"\"name\" (\"co\"\"l\" TEXT PRIMARY KEY, \"n\"\"\" REAL)");
        database->execute("CREATE INDEX loose_b ON loose (b)");
        auto insert = database->prepare("INSERT INTO messages (text, payload) VALUES (?1, ?2)");
        for (int index = 0; index < 50; ++index) {
            // Payload sizes run from 0 bytes (index 0) to 49 * 37 = 1813 bytes.
            insert.bindAll("message " + std::to_string(index), Bytes(static_cast<std::size_t>(index * 37), 0xc3));
            insert.run();
            // Readies the one prepared statement for the next row's values.
            insert.reset();
        }
        // Two identical rows, the integer 1 beside the text '1', a blob that starts with a zero
        // byte, and a NULL: a comparison that drops duplicates or turns values into text would
        // miss differences among these.
        database->execute("INSERT INTO loose VALUES (1, 'x'), (1, 'x'), ('1', x'00ff'), (NULL, 2.5)");
        database->execute("INSERT INTO \"odd\"\"name\" VALUES ('q\"uote', 1.25), ('caf\xc3\xa9', -0.5)");
        database->close();
    }

    // A null key means a plain file. The file is opened read-only, so taking a fingerprint cannot
    // itself change what later comparisons see.
    static std::string fingerprintOf(const std::string& path, const Bytes* key) {
        auto database = SqlDatabase::openExisting(path, SqlDatabase::ExistingMode::readOnly);
        // SQLCipher needs the key before the first access to the database's contents, so it is
        // applied ahead of the fingerprint's queries.
        if (key != nullptr) database->applyKey(*key);
        return historyFingerprint(*database);
    }

    test::TemporaryFolder m_folder;
};

TEST_F(EncryptedHistoryFilesTest, TheExportedCopyEqualsItsSource) {
    writeLegacy();
    // Taken before the export, so that the second check on the plain file can tell whether
    // exporting altered it.
    const auto before = fingerprintOf(legacyPath(), nullptr);
    exportEncryptedHistory(encryptedPath(), kHistoryKey, legacyPath());
    EXPECT_EQ(fingerprintOf(encryptedPath(), &kHistoryKey), before);
    EXPECT_EQ(fingerprintOf(legacyPath(), nullptr), before) << "the source changed";

    auto copy = SqlDatabase::openExisting(encryptedPath(), SqlDatabase::ExistingMode::readOnly);
    copy->applyKey(kHistoryKey);
    auto settings = copy->prepare(
        "SELECT (SELECT user_version FROM pragma_user_version), "
        "(SELECT application_id FROM pragma_application_id), "
        "(SELECT auto_vacuum FROM pragma_auto_vacuum)");
    ASSERT_TRUE(settings.step());
    EXPECT_EQ(settings.integer(0), 34);
    EXPECT_EQ(settings.integer(1), 1431065176);
    // SQLite reports INCREMENTAL as 2.
    EXPECT_EQ(settings.integer(2), 2);
    copy->close();

    EXPECT_NE(readWhole(encryptedPath()).substr(0, 16), "SQLite format 3") << "the copy is not encrypted";
    // Both verifications report a problem by throwing, so returning normally is the passing result
    // here.
    verifyEncryptedHistoryFile(encryptedPath(), kHistoryKey, true);
    verifyLegacyHistoryFile(legacyPath());
}

TEST_F(EncryptedHistoryFilesTest, TheFingerprintSeesEveryDifference) {
    writeLegacy();
    const auto original = fingerprintOf(legacyPath(), nullptr);
    // Every entry changes one aspect. The row with id 10 came from index 9, so its payload has 9 *
    // 37 = 333 bytes, of which the first is replaced. Storing '1' over 1 changes the storage class
    // but not the printed value, the repeated row changes just a count, the index changes just the
    // schema, and 1.2500000000000002 is the next double after 1.25.
    const char* changes[] = {
        "UPDATE messages SET payload = x'00' || substr(payload, 2) WHERE id = 10",
        "UPDATE loose SET a = '1' WHERE rowid = 1",
        "INSERT INTO loose VALUES (1, 'x')",
        "PRAGMA user_version = 35",
        "CREATE INDEX messages_text ON messages (text)",
        "UPDATE \"odd\"\"name\" SET \"n\"\"\" = 1.2500000000000002 WHERE \"n\"\"\" = 1.25",
    };
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        const auto copy = m_folder.file("changed.db");
        // All rounds share one file name, so overwriting is needed from the second round on; it
        // also makes each change start from the unchanged original.
        std::filesystem::copy_file(legacyPath(), copy, std::filesystem::copy_options::overwrite_existing);
        {
            // The inner scope lets go of the writing connection before the fingerprint opens the
            // file again.
            auto database = SqlDatabase::openExisting(copy, SqlDatabase::ExistingMode::readWrite);
            database->execute(change);
        }
        EXPECT_NE(fingerprintOf(copy, nullptr), original);
    }
}

TEST_F(EncryptedHistoryFilesTest, AnExistingTargetIsLeftUntouched) {
    writeLegacy();
    { std::ofstream(encryptedPath()) << "someone else's file"; }
    test::expectError<EncryptedHistoryUnavailable>(
        [&] { exportEncryptedHistory(encryptedPath(), kHistoryKey, legacyPath()); }, "EncryptedHistoryUnavailable");
    // Comparing the contents also catches an export that truncates the file first and refuses
    // afterwards.
    EXPECT_EQ(readWhole(encryptedPath()), "someone else's file");
}

TEST_F(EncryptedHistoryFilesTest, TheWrongKeyOrADamagedFileIsRefused) {
    writeLegacy();
    exportEncryptedHistory(encryptedPath(), kHistoryKey, legacyPath());
    // Of the right length, so this refusal comes from the key's value; the next case covers a key
    // that is one byte short.
    const Bytes wrongKey(32, 0x5b);
    test::expectError<EncryptedHistoryUnavailable>(
        [&] { verifyEncryptedHistoryFile(encryptedPath(), wrongKey, false); }, "EncryptedHistoryUnavailable");
    test::expectError<EncryptedHistoryUnavailable>(
        [&] { verifyEncryptedHistoryFile(encryptedPath(), Bytes(31, 0x5a), false); }, "EncryptedHistoryUnavailable");
    // Having no path at all counts as nothing to verify and passes, whereas a path to a file that
    // does not exist is refused just below.
    verifyEncryptedHistoryFile(std::nullopt, kHistoryKey, false);
    test::expectError<EncryptedHistoryUnavailable>(
        [&] { verifyEncryptedHistoryFile(m_folder.file("absent.db"), kHistoryKey, false); },
        "EncryptedHistoryUnavailable");

    // One changed byte inside a page fails the page's authentication.
    auto bytes = readWhole(encryptedPath());
    // Flipping one bit keeps the file's size. The damage stays on disk, so this case has to come
    // after those that need an intact file.
    bytes[bytes.size() - 100] = static_cast<char>(bytes[bytes.size() - 100] ^ 0x01);
    { std::ofstream(encryptedPath(), std::ios::binary | std::ios::trunc) << bytes; }
    test::expectError<EncryptedHistoryUnavailable>(
        [&] { verifyEncryptedHistoryFile(encryptedPath(), kHistoryKey, true); }, "EncryptedHistoryUnavailable");
}

TEST_F(EncryptedHistoryFilesTest, AnotherCipherBuildIsRefusedByEveryOperation) {
    writeLegacy();
    exportEncryptedHistory(encryptedPath(), kHistoryKey, legacyPath());
    // Another version, a bare version number and an answer with a trailing space are all refused,
    // so the answer is not trimmed or matched loosely.
    const std::string foreignAnswers[] = {"4.18.0 community", "4.14.0", "", "4.14.0 community "};
    for (const auto& answer : foreignAnswers) {
        SCOPED_TRACE("answer \"" + answer + "\"");
        // The probe ignores the database and gives the fixed answer in its place. It holds its own
        // copy of the text.
        const CipherVersionProbe probe = [answer](SqlDatabase&) { return answer; };
        // The file and the key are both right here, which leaves the probe's answer as the sole
        // reason to refuse.
        test::expectError<EncryptedHistoryUnavailable>(
            [&] { verifyEncryptedHistoryFile(encryptedPath(), kHistoryKey, false, probe); },
            "EncryptedHistoryUnavailable");
        test::expectError<EncryptedHistoryUnavailable>([&] { verifyLegacyHistoryFile(legacyPath(), probe); },
                                                       "EncryptedHistoryUnavailable");
        // The same name serves each round. Since an export also refuses an existing target, a file
        // left by one round would hide the reason for the next refusal; the check below rules that
        // out.
        const auto target = m_folder.file("other.db");
        test::expectError<EncryptedHistoryUnavailable>(
            [&] { exportEncryptedHistory(target, kHistoryKey, legacyPath(), probe); }, "EncryptedHistoryUnavailable");
        EXPECT_FALSE(std::filesystem::exists(target)) << "refused before anything was created";
    }
}

TEST(EncryptedHistoryNamesTest, IdentifiersAreQuotedWithInnerQuotesDoubled) {
    EXPECT_EQ(quotedSqlIdentifier("messages"), "\"messages\"");
    EXPECT_EQ(quotedSqlIdentifier("a\"b"), "\"a\"\"b\"");
    // A lone quote becomes four: two for the doubled character and one on either side.
    EXPECT_EQ(quotedSqlIdentifier("\""), "\"\"\"\"");
}

}  // namespace
}  // namespace ulvox

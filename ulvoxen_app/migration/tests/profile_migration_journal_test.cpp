// The transfer journal in a real history database: order, gaps, resends,
// the seal, stored rows read back strictly, and removal.
#include <gtest/gtest.h>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/migration/testing/profile_transfer_test_support.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"

namespace ulvox {
namespace {

using test::expectTaskError;
using Type = ProfileMigrationRecordType;

// Each test starts with an unsealed journal on its own device. The device is itself a fixture used
// as a member, so it is opened and shut by hand.
class ProfileMigrationJournalTest : public test::AsyncTest {
protected:
    void SetUp() override {
        device.open();
        journal = std::make_unique<ProfileMigrationJournal>(device.database(), "transfer-a");
    }
    void TearDown() override {
        // The journal was built on the device's database, so it goes before the device is shut.
        journal.reset();
        device.shut();
        AsyncTest::TearDown();
    }

    void append(std::int64_t index, Type type, Bytes bytes, std::optional<std::string> reference = std::nullopt) {
        run(journal->append(index, type, std::move(bytes), [] { return true; }, std::move(reference)));
    }
    // Writes a row into the journal's namespace past the journal's own checks, so that a test can
    // plant text that append would not store.
    void writeRow(const std::string& id, const std::string& data) {
        device.database()
            .database()
            .prepare("INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, 0)")
            .bindAll(journal->ns(), id, data)
            .run();
    }
    std::int64_t rows() {
        auto statement = device.database().database().prepare("SELECT COUNT(*) FROM feature_records WHERE namespace = ?1");
        statement.bindAll(journal->ns());
        statement.step();
        return statement.integer(0);
    }

    test::TransferDevice device;
    std::unique_ptr<ProfileMigrationJournal> journal;
};

TEST_F(ProfileMigrationJournalTest, AppendsInOrderAndAcceptsAnIdenticalResend) {
    append(0, Type::profile, Bytes{1});
    append(1, Type::contact, Bytes{2});
    append(2, Type::message, Bytes{3}, std::string("/files/a"));
    // Sent again after an interruption: the same text is no write.
    append(1, Type::contact, Bytes{2});
    EXPECT_EQ(run(journal->written([] { return true; })), 3);
    const auto stored = run(journal->record(2, [] { return true; }));
    EXPECT_EQ(stored.bytes, Bytes{3});
    EXPECT_EQ(stored.installedAttachment, "/files/a");
    EXPECT_EQ(stored.type, Type::message);

    struct Case {
        const char* name;
        std::int64_t index;
        Type type;
        Bytes bytes;
        std::optional<std::string> reference;
        const char* message;
    };
    // Three records are stored, so 3 is the next index. The cases at 3 are wrong only in type or
    // content, 5 leaves 3 and 4 unfilled, and 1 meets a stored record with other bytes. The 65536
    // bytes are one past the limit of 65535.
    const std::vector<Case> cases = {
        {"a changed resend", 1, Type::contact, Bytes{9}, std::nullopt, ProfileMigrationJournal::kRecordChanged},
        {"a gap", 5, Type::message, Bytes{1}, std::nullopt, ProfileMigrationJournal::kGap},
        {"a contact after a message", 3, Type::contact, Bytes{1}, std::nullopt, ProfileMigrationJournal::kInvalidOrder},
        {"a second profile", 3, Type::profile, Bytes{1}, std::nullopt, ProfileMigrationJournal::kInvalidOrder},
        {"an empty record", 3, Type::message, Bytes{}, std::nullopt, ProfileMigrationJournal::kInvalidRecord},
        {"a reference on a contact", 3, Type::contact, Bytes{1}, std::string("/x"), ProfileMigrationJournal::kInvalidRecord},
        {"an empty reference", 3, Type::message, Bytes{1}, std::string(), ProfileMigrationJournal::kInvalidRecord},
        {"an oversized record", 3, Type::message, Bytes(65536, 1), std::nullopt, ProfileMigrationJournal::kInvalidRecord},
    };
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.name);
        expectTaskError<FormatError>(
            journal->append(refused.index, refused.type, refused.bytes, [] { return true; }, refused.reference),
            refused.message);
    }
    EXPECT_EQ(run(journal->written([] { return true; })), 3);
}

TEST_F(ProfileMigrationJournalTest, TheFirstRecordIsTheProfile) {
    expectTaskError<FormatError>(journal->append(0, Type::contact, Bytes{1}, [] { return true; }),
                                 ProfileMigrationJournal::kInvalidOrder);
}

TEST_F(ProfileMigrationJournalTest, SealsOnceWithTheManifestDigestAndThenRefusesRecords) {
    append(0, Type::profile, Bytes{1});
    append(1, Type::message, Bytes{2});
    // Two records are stored, so a seal that announces one is refused, and the journal stays open
    // for the right count.
    expectTaskError<FormatError>(journal->seal(1, [] { return true; }), ProfileMigrationJournal::kIncomplete);
    const Bytes digest = run(journal->seal(2, [] { return true; }));
    // Built apart from the journal with the same types and bytes in the same order, which ties the
    // seal's digest to the records' content.
    ProfileMigrationManifest manifest;
    manifest.add(Type::profile, Bytes{1});
    manifest.add(Type::message, Bytes{2});
    EXPECT_EQ(digest, manifest.finish());
    // A repeated seal returns the same digest. Index 2 would be the next one, so the refusal of
    // the append below comes from the seal alone.
    EXPECT_EQ(run(journal->seal(2, [] { return true; })), digest);
    expectTaskError<FormatError>(journal->append(2, Type::message, Bytes{3}, [] { return true; }),
                                 ProfileMigrationJournal::kComplete);
    // Even on a sealed journal the guard counts: false gives a cancellation and not the digest
    // already known.
    expectTaskError<FeatureAdmissionCancelled>(journal->seal(2, [] { return false; }), "FeatureAdmissionCancelled");
}

TEST_F(ProfileMigrationJournalTest, StoredRowsAreReadStrictly) {
    append(0, Type::profile, Bytes{1});
    // One record is stored, so the true text is "1". A leading zero, a zero, a negative number and
    // a non-number are each refused instead of being read leniently.
    const std::vector<std::pair<std::string, std::string>> nexts = {{"07", "07"}, {"0", "0"}, {"-1", "-1"}, {"x", "x"}};
    for (const auto& [name, text] : nexts) {
        SCOPED_TRACE(name);
        writeRow("next", text);
        expectTaskError<FormatError>(journal->written([] { return true; }), ProfileMigrationJournal::kIndexUnavailable);
    }
    // Puts the valid index back, so the failures below come from the record row.
    writeRow("next", "1");
    // A row is an array of type, encoded bytes and reference. The texts break this with type 3,
    // missing padding, no bytes, a reference on type 0, an empty reference, a missing third item,
    // an object, plain text, and a number as reference.
    const std::vector<std::string> records = {"[3,\"AQ==\",null]", "[0,\"AQ\",null]", "[0,\"\",null]",
                                              "[0,\"AQ==\",\"/x\"]", "[2,\"AQ==\",\"\"]",  "[2,\"AQ==\"]",
                                              "{}",                "not json",         "[1,\"AQ==\",4]"};
    for (const std::string& text : records) {
        SCOPED_TRACE(text);
        writeRow("0", text);
        expectTaskError<FormatError>(journal->record(0, [] { return true; }), ProfileMigrationJournal::kRecordUnavailable);
    }
    // An index without a row gives the same error as a damaged row.
    expectTaskError<FormatError>(journal->record(7, [] { return true; }), ProfileMigrationJournal::kRecordUnavailable);
}

TEST_F(ProfileMigrationJournalTest, RemovalLeavesNoRowAndOtherJournalsAlone) {
    append(0, Type::profile, Bytes(64, 7));
    // Both journals share one database and both hold a record at index 0, so only the namespace
    // keeps their rows apart.
    ProfileMigrationJournal other(device.database(), "transfer-b");
    run(other.append(0, Type::profile, Bytes{1}, [] { return true; }));
    EXPECT_EQ(run(ProfileMigrationJournal::keys(device.database())),
              (std::vector<std::string>{"transfer-a", "transfer-b"}));
    run(journal->remove());
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(run(ProfileMigrationJournal::keys(device.database())), (std::vector<std::string>{"transfer-b"}));
}

}  // namespace
}  // namespace ulvox

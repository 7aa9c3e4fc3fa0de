// Sealing a recording file at rest and restoring a verified plain copy: the
// plain file goes only after the sealed copy is proven, and no unverified
// copy is ever moved into place.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/monitor/recordings/recording_file_protection.h"
#include "ulvoxen_app/storage/files/local_file_records.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;
using test::expectTaskError;
using test::runTask;

// Exercises RecordingFileProtection on real files, with a history database and a vault whose keys
// come from a fake store. protect() turns the plain file at m_file into a sealed companion, and
// preparePlayback() restores a plain copy from it; both work through a part file of their own. The
// purpose callback given to them is also the tests' probe: it is asked between steps, so it can
// look at the part files and change the plain file in the middle of an operation. The tests then
// check the error and which files survive.
constexpr const char* kBinding = "b1b2b3b4b5b6b7b8b9b0c1c2c3c4c5c6c7c8c9c0d1d2d3d4d5d6d7d8d9d0e1e2";
// Three records of the sealed file, so every stream has several chunks.
constexpr std::size_t kContentBytes = 40'000;

class RecordingFileProtectionTest : public ::testing::Test {
protected:
    // Each object is built on the one before: the feature store on the database, the vault on the
    // feature store, the protection on the vault.
    void SetUp() override {
        m_database = test::openHistory((m_folder.path() / "history.db").string());
        m_features = std::make_unique<FeatureStore>(*m_database);
        m_vault = std::make_unique<LocalFileVault>(*m_features, m_keys);
        m_file = (m_folder.path() / "audio.m4a").string();
        m_protection = std::make_unique<RecordingFileProtection>(*m_vault, m_file, kBinding);
    }
    // The vault closes first because its feature store works on the database, which must still be
    // open then.
    void TearDown() override {
        runTask(m_vault->onClose());
        runTask(m_database->closeAndWait());
    }

    void writePlain(const Bytes& content) const { test::writeWholeFile(m_file, content); }
    // symlink_status does not follow links, so a link counts as existing even when its target is
    // gone.
    bool exists(const std::string& path) const { return fs::exists(fs::symlink_status(path)); }
    std::string sealPart() const { return m_protection->sealed() + RecordingFileProtection::kPartSuffix; }
    std::string playPart() const { return m_file + RecordingFileProtection::kPlaybackSuffix; }

    // A purpose that is never lost, for calls where only the files matter.
    static RecordingFileProtection::PurposeTest always() {
        return [] { return true; };
    }

    // Declared first and so destroyed last, after the objects that work on files inside it.
    test::TemporaryFolder m_folder;
    std::unique_ptr<DatabaseService> m_database;
    std::unique_ptr<FeatureStore> m_features;
    test::FakeSecureKeyStore m_keys;
    std::unique_ptr<LocalFileVault> m_vault;
    std::string m_file;
    std::unique_ptr<RecordingFileProtection> m_protection;
    // Tests that need other bytes of the same length pass a second argument to patterned(), such
    // as 7 or 9.
    Bytes m_content = test::patterned(kContentBytes);
};

TEST_F(RecordingFileProtectionTest, APlainRecordingEndsSealedAndRestoresToTheSameBytes) {
    writePlain(m_content);
    const auto digest = test::sha256Hex(m_content);
    EXPECT_EQ(runTask(m_protection->protect(always(), kContentBytes, digest)), std::int64_t{kContentBytes});
    EXPECT_FALSE(exists(m_file));
    EXPECT_TRUE(m_protection->isProtected());
    EXPECT_FALSE(exists(sealPart()));
    // The companion is an encrypted local file record, not the plain bytes.
    const auto sealed = test::readWholeFile(m_protection->sealed());
    EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 7), "ULXFILE");
    // Size and digest describe the plain content, not the sealed file on disk.
    EXPECT_EQ(runTask(m_protection->protectedSize()), std::int64_t{kContentBytes});
    EXPECT_EQ(runTask(m_protection->protectedDigest()), digest);
    // Protecting again finds only the companion and checks it.
    EXPECT_EQ(runTask(m_protection->protect(always(), kContentBytes, digest)), std::int64_t{kContentBytes});
    // Expected values are checked against the companion too, now that no plain file is left:
    // 40'001 bytes or a foreign digest is refused.
    expectTaskError<FormatError>(m_protection->protect(always(), kContentBytes + 1, digest),
                                 "Protected recording changed");
    expectTaskError<FormatError>(m_protection->protect(always(), kContentBytes, std::string(64, '0')),
                                 "Protected recording changed");

    runTask(m_protection->preparePlayback(always(), digest, kContentBytes));
    EXPECT_EQ(test::readWholeFile(m_file), m_content);
    EXPECT_FALSE(exists(playPart()));
    struct stat mode{};
    ASSERT_EQ(::stat(m_file.c_str(), &mode), 0);
    // The mask drops the file type bits; what remains must allow reading and writing to the owner
    // alone.
    EXPECT_EQ(mode.st_mode & 0777, 0600u);
    // The plain copy may go here because the companion still holds the content.
    m_protection->retirePlayback();
    EXPECT_FALSE(exists(m_file));
    EXPECT_TRUE(m_protection->isProtected());
}

TEST_F(RecordingFileProtectionTest, APlainCopyLeftAfterPlaybackIsVerifiedAndDeletedWithoutANewSeal) {
    writePlain(m_content);
    const auto digest = test::sha256Hex(m_content);
    // After this call and the next, the companion and a plain copy exist side by side, as they do
    // when playback was never retired.
    runTask(m_protection->protect(always()));
    runTask(m_protection->preparePlayback(always(), digest, kContentBytes));
    // Modification time and inode together reveal a new seal: a part renamed into place would
    // bring another inode, and a rewrite in place another time.
    const auto sealedBefore = fs::last_write_time(m_protection->sealed());
    struct stat before{};
    ASSERT_EQ(::stat(m_protection->sealed().c_str(), &before), 0);
    EXPECT_EQ(runTask(m_protection->protect(always(), kContentBytes, digest)), std::int64_t{kContentBytes});
    struct stat after{};
    ASSERT_EQ(::stat(m_protection->sealed().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(fs::last_write_time(m_protection->sealed()), sealedBefore);
    EXPECT_FALSE(exists(m_file));
}

TEST_F(RecordingFileProtectionTest, AStaleCompanionWithOtherBytesConflictsAndKeepsThePlainFile) {
    // Same length as m_content but other bytes, so a comparison of lengths alone would miss the
    // conflict.
    writePlain(test::patterned(kContentBytes, 7));
    runTask(m_protection->protect(always()));
    writePlain(m_content);
    expectTaskError<FormatError>(m_protection->protect(always()), "Recording copy conflict");
    // The companion does not hold these bytes, so deleting the plain file would lose the only
    // copy.
    EXPECT_EQ(test::readWholeFile(m_file), m_content);
}

TEST_F(RecordingFileProtectionTest, ExpectedValuesThatDifferKeepThePlainFile) {
    writePlain(m_content);
    // 39'999 is expected but the file has 40'000 bytes. Neither this refusal nor the next may
    // leave a companion behind.
    expectTaskError<FormatError>(m_protection->protect(always(), kContentBytes - 1), "Original recording length changed");
    expectTaskError<FormatError>(m_protection->protect(always(), kContentBytes, std::string(64, '0')),
                                 "Original recording digest changed");
    EXPECT_EQ(test::readWholeFile(m_file), m_content);
    EXPECT_FALSE(m_protection->isProtected());
}

TEST_F(RecordingFileProtectionTest, AChangeBetweenTheTwoStatusReadsKeepsBothFiles) {
    writePlain(m_content);
    // Asked before the seal part is renamed into place: the file is touched
    // after it was sealed, before its status is read again.
    const auto complete = LocalFileRecords::physicalBytesFor(kContentBytes);
    bool touched = false;
    auto purpose = [&] {
        // The part reaches its full physical length only when all the content is sealed, so this
        // fires after the last read of the plain file. The flag limits it to one change.
        if (!touched && exists(sealPart()) && test::fileLength(sealPart()) == complete) {
            touched = true;
            auto grown = m_content;
            // One more byte makes 40'001, a difference that the second status read can see.
            grown.push_back(1);
            test::writeWholeFile(m_file, grown);
        }
        return true;
    };
    expectTaskError<FormatError>(m_protection->protect(purpose), "Original recording changed during protection");
    EXPECT_TRUE(touched);
    // The companion is already in place when the change is noticed. Both files stay, because the
    // grown plain file holds a byte that the companion lacks.
    EXPECT_TRUE(exists(m_file));
    EXPECT_TRUE(m_protection->isProtected());
}

TEST_F(RecordingFileProtectionTest, AFileChangedWhileItIsSealedIsRefused) {
    writePlain(m_content);
    bool changed = false;
    auto purpose = [&] {
        // Here the mere existence of the part is enough, so the change comes while sealing is
        // under way, not after it as in the test above.
        if (!changed && exists(sealPart())) {
            changed = true;
            // The length stays at 40'000, so the size alone cannot give the change away.
            writePlain(test::patterned(kContentBytes, 9));
        }
        return true;
    };
    expectTaskError<FormatError>(m_protection->protect(purpose), "Recording changed during protection");
    EXPECT_TRUE(exists(m_file));
    // Unlike a change after sealing, this one is caught before the part becomes the companion.
    EXPECT_FALSE(m_protection->isProtected());
    // The next protection starts over from the part left behind.
    writePlain(m_content);
    // A leftover part does not block a new attempt, and it is gone once that attempt succeeds.
    runTask(m_protection->protect(always()));
    EXPECT_FALSE(exists(sealPart()));
}

TEST_F(RecordingFileProtectionTest, BothFilesMissing) {
    // Nothing to protect counts as zero bytes, with no expectation or with an expected length of
    // 0. Expecting 5 bytes means a recording has been lost, which is an error.
    EXPECT_EQ(runTask(m_protection->protect(always())), 0);
    EXPECT_EQ(runTask(m_protection->protect(always(), 0)), 0);
    expectTaskError<StateError>(m_protection->protect(always(), 5), "Original recording unavailable");
}

TEST_F(RecordingFileProtectionTest, APurposeLostMidRestoreLeavesNeitherPartNorPlainCopy) {
    writePlain(m_content);
    const auto digest = test::sha256Hex(m_content);
    runTask(m_protection->protect(always()));
    // Holds until the playback part appears, so the restore starts normally and loses its purpose
    // with the part already on disk.
    auto purpose = [&] { return !exists(playPart()); };
    expectTaskError<StateError>(m_protection->preparePlayback(purpose, digest, kContentBytes),
                                "Recording file purpose retired");
    EXPECT_FALSE(exists(playPart()));
    EXPECT_FALSE(exists(m_file));
    // A failed restore costs only the copies; the companion remains, as the next call shows by
    // reading its length.
    EXPECT_TRUE(m_protection->isProtected());
    expectTaskError<FormatError>(m_protection->preparePlayback(always(), digest, kContentBytes + 1),
                                 "Protected recording changed");
    // A purpose that is false from the start is refused in the same way by protect().
    expectTaskError<StateError>(m_protection->protect([] { return false; }), "Recording file purpose retired");
}

TEST_F(RecordingFileProtectionTest, RetiringAnUnprotectedRecordingKeepsItsPlainFile) {
    writePlain(m_content);
    test::writeWholeFile(playPart(), m_content);
    // Without a companion the plain file is the only copy of the recording, so only the leftover
    // playback part may be removed.
    m_protection->retirePlayback();
    EXPECT_FALSE(exists(playPart()));
    EXPECT_TRUE(exists(m_file));
    fs::create_directory(playPart() + "x");
    // The link points to a file that exists, so following it would look like a companion.
    // isProtected() must throw instead of answering yes or no.
    fs::create_symlink(m_file, m_protection->sealed());
    test::expectError<StateError>([&] { m_protection->isProtected(); }, "Recording file ownership unavailable");
}

}  // namespace
}  // namespace ulvox

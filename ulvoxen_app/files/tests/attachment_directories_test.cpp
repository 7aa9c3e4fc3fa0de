// The attachment directory's preparation (shared, retried after failures,
// retired with its store) and the attachment file names.
#include "ulvoxen_app/files/attachments/attachment_directories.h"

#include <gtest/gtest.h>

#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

using test::expectTaskError;

// Hex SHA-256 of the key's bytes, worked out here independently so that the expected names do not
// rest on the function under test.
std::string keyHash(const std::string& key) { return test::sha256Hex(asBytes(key)); }

// The expected name is the key's hash, an underscore and the cleaned last segment. Both slashes
// separate segments, and trailing ones are dropped before the last segment is taken, so
// "mixed\slashes/last\" gives "last". A name with nothing left becomes "file".
TEST(AttachmentFileName, KeepsTheCleanedLastSegmentOfTheName) {
    const auto k = keyHash("K");
    struct Case {
        std::string name;
        std::string expected;
    };
    // Mixing one-byte and four-byte characters shows what the limit of 100 counts. The kept prefix
    // has 50 emoji and 50 letters: 100 code points, but 250 UTF-8 bytes and 150 UTF-16 units, so a
    // limit on bytes or units would cut elsewhere.
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, one code point outside the BMP
    std::string long150;
    for (int index = 0; index < 150; ++index) long150 += index % 2 == 0 ? emoji : "e";
    std::string first100;
    for (int index = 0; index < 100; ++index) first100 += index % 2 == 0 ? emoji : "e";
    // Forbidden and control characters are replaced one for one: the six after "q" become six
    // underscores, while the two-byte letter in the accented name stays as it is.
    for (const auto& c : std::vector<Case>{{"..\\dir\\a<b>.txt", "a_b_.txt"},
                                           {"report.pdf", "report.pdf"},
                                           {"dir/sub/x:y.png", "x_y.png"},
                                           {"mixed\\slashes/last\\", "last"},
                                           {"", "file"},
                                           {"///", "file"},
                                           {"\\\\", "file"},
                                           {"q?*|\"\x01\x1f.txt", "q______.txt"},
                                           {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
                                           {long150, first100}}) {
        EXPECT_EQ(attachmentFileName("K", c.name), k + "_" + c.expected) << c.name;
    }
    // The group domain puts "g_" in front of the hash, so the same key and name give different
    // files in the two domains.
    EXPECT_EQ(attachmentFileName("K", "a.txt", AttachmentStorageDomain::group), "g_" + k + "_a.txt");
    EXPECT_EQ(attachmentFileName("K", "a.txt"), attachmentFileName("K", "a.txt"));
    EXPECT_NE(attachmentFileName("K", "a.txt"), attachmentFileName("L", "a.txt"));
}

// The tests steer a preparation through shared members: m_open says whether the store is still
// open, m_gate holds the folder lookup back until the test completes it, and m_resolutions counts
// the lookups.
class AttachmentPreparationTest : public test::AsyncTest {
protected:
    // Both callbacks capture the fixture and read its members when they are called, so a test can
    // change m_open after the preparation is made.
    AttachmentStoragePreparation preparation() {
        return AttachmentStoragePreparation([this] { return m_open; },
                                            [this] { return resolveAttachmentDirectories(documents()); });
    }

    // The gate is copied into the coroutine's own frame before the wait. The captured pointer,
    // however, lives in the lambda object, so the provider must outlive a lookup that is suspended
    // at the gate.
    DocumentsProvider documents() {
        return [this]() -> QCoro::Task<std::string> {
            ++m_resolutions;
            if (m_gate) {
                auto gate = *m_gate;
                co_await gate;
            }
            co_return m_folder.path().string();
        };
    }

    std::string attachments() const { return m_folder.file("UlvoxenFiles"); }

    test::TemporaryFolder m_folder;
    bool m_open = true;
    int m_resolutions = 0;
    std::optional<SharedResult<void>> m_gate;
};

// The second call comes while the first still waits at the gate, so it has to join the running
// preparation. The third comes after completion and must not look the folder up again either.
TEST_F(AttachmentPreparationTest, ConcurrentCallersShareOnePreparation) {
    m_gate = SharedResult<void>();
    auto prepared = preparation();
    auto first = prepared.directory();
    auto second = prepared.directory();
    m_gate->complete();
    EXPECT_EQ(run(std::move(first)), attachments());
    EXPECT_EQ(run(std::move(second)), attachments());
    EXPECT_EQ(run(prepared.directory()), attachments());
    EXPECT_EQ(m_resolutions, 1);
    EXPECT_TRUE(std::filesystem::is_directory(attachments()));
}

// What stands at the path is checked on each call, unlike the folder lookup. A link is refused
// even though it leads to a real directory, so the check does not follow links. Once the path is
// free, the same preparation object creates the directory.
TEST_F(AttachmentPreparationTest, NonDirectoryFailsEveryCallUntilItIsGone) {
    test::writeWholeFile(attachments(), toBytes("not a folder"));
    auto prepared = preparation();
    expectTaskError<StateError>(prepared.directory(), "Attachment directory unavailable");
    expectTaskError<StateError>(prepared.directory(), "Attachment directory unavailable");
    std::filesystem::remove(attachments());
    std::filesystem::create_directory_symlink(m_folder.path(), attachments());
    expectTaskError<StateError>(prepared.directory(), "Attachment directory unavailable");
    std::filesystem::remove(attachments());
    EXPECT_EQ(run(prepared.directory()), attachments());
    // The resolution succeeded once and stayed cached.
    EXPECT_EQ(m_resolutions, 1);
}

// Only a success is kept: the first lookup throws inside the coroutine, the caller gets that error
// unchanged, and the next call runs the lookup again.
TEST_F(AttachmentPreparationTest, FailedResolutionIsTriedAgain) {
    int calls = 0;
    AttachmentStoragePreparation prepared([] { return true; },
                                          [&]() -> QCoro::Task<AttachmentDirectories> {
                                              if (++calls == 1) throw StateError("Documents folder unavailable");
                                              co_return AttachmentDirectories{attachments()};
                                          });
    expectTaskError<StateError>(prepared.directory(), "Documents folder unavailable");
    EXPECT_EQ(run(prepared.directory()), attachments());
    EXPECT_EQ(calls, 2);
}

// The store closes while the lookup is suspended, so openness must be checked again after the
// wait. m_open has to change before the gate completes, or the resumed preparation could still
// find the store open and create the directory.
TEST_F(AttachmentPreparationTest, ClosingTheStoreRetiresThePreparation) {
    m_gate = SharedResult<void>();
    auto prepared = preparation();
    auto waiting = prepared.directory();
    m_open = false;
    m_gate->complete();
    expectTaskError<StateError>(std::move(waiting), "Attachment preparation retired");
    expectTaskError<StateError>(prepared.directory(), "Attachment preparation retired");
    EXPECT_FALSE(std::filesystem::exists(attachments()));
}

// An empty directory afterwards shows that no probe or marker file is left behind, and the
// unchanged mode shows that permissions are not reset.
TEST_F(AttachmentPreparationTest, ExistingDirectoryIsAcceptedUnchanged) {
    std::filesystem::create_directory(attachments());
    std::filesystem::permissions(attachments(), std::filesystem::perms::owner_all);
    auto prepared = preparation();
    EXPECT_EQ(run(prepared.directory()), attachments());
    EXPECT_TRUE(std::filesystem::is_empty(attachments()));
    EXPECT_EQ(std::filesystem::status(attachments()).permissions(), std::filesystem::perms::owner_all);
}

// Neither "deep" nor "deep/er" exists beforehand. The provider is a temporary, so the task is run
// to its end within the same statement.
TEST_F(AttachmentPreparationTest, OwnedDirectoryIsCreatedWithItsParents) {
    const auto nested = m_folder.file("deep/er");
    const auto directory =
        run(ownedAttachmentDirectory([nested]() -> QCoro::Task<std::string> { co_return std::string(nested); }));
    EXPECT_EQ(directory, nested + "/UlvoxenFiles");
    EXPECT_TRUE(std::filesystem::is_directory(directory));
}

}  // namespace
}  // namespace ulvox

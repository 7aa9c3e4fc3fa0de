// The attachment store: naming, writes sealed once, range reads, tracked
// readers and partials, the directory lock, and owned operations that make
// closing wait for work in flight and refuse new work.
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"

#include <gtest/gtest.h>

#include "ulvoxen_app/files/testing/attachment_test_support.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"

namespace ulvox {
namespace {

using test::expectTaskError;
using test::patterned;

class PlatformAttachmentStoreTest : public test::AttachmentTest {
protected:
    // The base set-up comes first, because the store is built on the fixture's vault and its
    // options use the fixture's folder.
    void SetUp() override {
        AttachmentTest::SetUp();
        AttachmentStoreOptions options;
        // Answers at once unless a test has set the gate, and then waits for it. The wait is on a
        // local copy, which shares its result with the member, so the coroutine does not depend on
        // the member while it is suspended.
        options.documents = [this]() -> QCoro::Task<std::string> {
            if (m_documentsGate) {
                auto gate = *m_documentsGate;
                co_await gate;
            }
            co_return m_folder.path().string();
        };
        // Reports 2^40 free bytes and reserves nothing, so no test here fails for want of disk
        // space. The shift starts from a 64-bit 1 because 40 bits would not fit an int.
        options.freeSpace = [](const std::string&) { return std::int64_t{1} << 40; };
        options.reserve = [](const std::string&, std::int64_t) {};
        m_store = std::make_unique<PlatformAttachmentStore>(*m_vault, std::move(options));
    }

    // Several tests close the store themselves as well, so onClose has to bear being called again.
    void closeServices() override { run(m_store->onClose()); }

    // Has to be set before the operation that prepares the directory, since the documents callback
    // looks at it only when it is called.
    std::optional<SharedResult<void>> m_documentsGate;
    std::unique_ptr<PlatformAttachmentStore> m_store;
};

TEST_F(PlatformAttachmentStoreTest, PathsComeFromTheOwnerKeyAndName) {
    const auto hash = test::sha256Hex(asBytes("K"));
    // Only the part after the last backslash counts, so the name cannot lead out of the directory,
    // and "<" and ">" become underscores: "a<b>.txt" ends up as "a_b_.txt". An empty name becomes
    // "file", and the group domain puts "g_" before the hash.
    const auto target = run(m_store->prepare("K", "..\\dir\\a<b>.txt", AttachmentStorageDomain::privateDomain));
    EXPECT_EQ(target.path, directory() + "/" + hash + "_a_b_.txt");
    EXPECT_EQ(run(m_store->prepare("K", "", AttachmentStorageDomain::privateDomain)).path,
              directory() + "/" + hash + "_file");
    EXPECT_EQ(run(m_store->prepare("K", "a.txt", AttachmentStorageDomain::group)).path,
              directory() + "/g_" + hash + "_a.txt");
    // Preparing touches nothing but the directory.
    EXPECT_EQ(filesIn(directory()), 0u);
    run(target.write(toBytes("written through the target")));
    EXPECT_EQ(run(m_store->read(target.path)), toBytes("written through the target"));
}

TEST_F(PlatformAttachmentStoreTest, StoreSealsTheSameContentOnce) {
    const auto content = patterned(30000);
    const auto path = run(m_store->store("message-1", "photo.jpg", content));
    EXPECT_EQ(path, run(m_store->store("message-1", "photo.jpg", content)));
    // The other content has the same length, so the store must notice the collision by the bytes
    // and not by the size. The single sealed file counted below shows that neither the repeat nor
    // the refused attempt left one behind.
    expectTaskError<StateError>(m_store->store("message-1", "photo.jpg", patterned(30000, 2)),
                                "Attachment identity collision");
    EXPECT_EQ(run(m_store->read(path)), content);
    EXPECT_EQ(run(m_store->length(path)), 30000);
    EXPECT_EQ(run(m_store->inspect(path)), (StoredAttachment{path, test::sha256Hex(content), 30000, std::nullopt}));
    EXPECT_EQ(filesIn(sealedDirectory()), 1u);
    run(m_store->remove(path));
    expectTaskError<StateError>(m_store->read(path), "Local file unavailable");
}

TEST_F(PlatformAttachmentStoreTest, RangeReads) {
    const auto content = patterned(40000);
    const auto path = run(m_store->store("message-1", "doc.pdf", content));
    EXPECT_TRUE(run(m_store->readRange(path, 300, 300)).empty());
    // The end is exclusive: 16000 to 16010 gives ten bytes, and equal bounds give none.
    EXPECT_EQ(run(m_store->readRange(path, 16000, 16010)), Bytes(content.begin() + 16000, content.begin() + 16010));
    // One byte more than the 16384 a single read may span. The file has 40000 bytes, so the
    // refusal is about the length asked for and not about the end of the file.
    expectTaskError<FormatError>(m_store->readRange(path, 0, 16385), "Invalid attachment read");
    for (const auto* address : {"attachment:abc", "group-attachment:abc"}) {
        expectTaskError<StateError>(m_store->readRange(address, 0, 1),
                                    "Embedded attachment URI unavailable on this platform");
    }
    // This file was not created either, yet the error is about ownership: the path is judged
    // before the store looks for a file.
    expectTaskError<StateError>(m_store->readRange(m_folder.file("elsewhere.txt"), 0, 1), "Unowned attachment");
}

TEST_F(PlatformAttachmentStoreTest, ReadersAreTrackedUntilClosed) {
    const auto content = patterned(500);
    const auto path = run(m_store->store("message-1", "voice.ogg", content));
    // Two readers of one file count separately. The first is closed by its holder, the second by
    // the store when it closes; the pointer to it stays valid, but its reads are refused.
    auto closedByHolder = run(m_store->openReader(path));
    auto leftOpen = run(m_store->openReader(path));
    EXPECT_EQ(m_store->openReaderCount(), 2u);
    EXPECT_EQ(run(closedByHolder->read(0, 5)), Bytes(content.begin(), content.begin() + 5));
    run(closedByHolder->close());
    EXPECT_EQ(m_store->openReaderCount(), 1u);
    run(m_store->onClose());
    EXPECT_EQ(m_store->openReaderCount(), 0u);
    expectTaskError<StateError>(leftOpen->read(0, 5), "Local file closed");
}

TEST_F(PlatformAttachmentStoreTest, PartialsAreTrackedAndOfferTheirDigest) {
    // The smallest disk transfer: 257 blocks, the last of one byte.
    constexpr std::int64_t kSize = kMaxMemoryTransferBytes + 1;
    const Bytes content = patterned(static_cast<std::size_t>(kSize));
    const auto hash = test::sha256Hex(content);
    const auto blockBytes = FileTransferLayout(kSize).blockSize();
    // The empty offset list says that no block has arrived yet, so the partial starts from
    // nothing.
    const auto inventory = FileChunkInventory::fromOffsets(hash, {}, kSize, {.blockBytes = blockBytes});
    auto partial = run(m_store->openPartial("message-9", "big.bin", inventory));
    // The digest is a second interface of the same object, reached by a cast. The pointer is
    // borrowed and valid only as long as the partial lives.
    auto* digest = dynamic_cast<FileSegmentDigest*>(partial.get());
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(m_store->openPartialCount(), 1u);
    run(partial->write(0, content));
    EXPECT_EQ(run(digest->digest(kSize)), hash);
    std::vector<std::int64_t> everyBlock;
    // Gives 257 offsets; the last is 256 * blockBytes, which is kSize - 1, the start of the
    // one-byte block.
    for (std::int64_t block = 0; block < kSize; block += blockBytes) everyBlock.push_back(block);
    EXPECT_TRUE(run(
        partial->authenticates(FileChunkInventory::fromOffsets(hash, everyBlock, kSize, {.blockBytes = blockBytes}))));
    const auto path = run(partial->finish(kSize, hash));
    EXPECT_EQ(m_store->openPartialCount(), 0u);
    EXPECT_EQ(run(m_store->inspect(path)).fileHash, hash);

    // The inventory still claims no blocks, but the file is already complete, so the partial comes
    // back finalized. Discarding it then removes the finished attachment as well, which is why the
    // read below fails.
    auto again = run(m_store->openPartial("message-9", "big.bin", inventory));
    EXPECT_TRUE(again->finalized());
    run(m_store->discardPartial("message-9", std::string("big.bin")));
    expectTaskError<StateError>(m_store->read(path), "Local file unavailable");
    run(m_store->onClose());
    EXPECT_EQ(m_store->openPartialCount(), 0u);
}

TEST_F(PlatformAttachmentStoreTest, OwnershipLockLiesBesideTheDirectory) {
    auto ownership = run(m_store->acquireOwnership());
    EXPECT_TRUE(std::filesystem::is_regular_file(m_folder.file(".UlvoxenFiles.lock")));
    // The lock also keeps out a second claim from the same store, until the first holder releases
    // it.
    expectTaskError<StorageOwnershipUnavailable>(m_store->acquireOwnership(),
                                                 "Storage ownership could not be established");
    ownership->release();
    EXPECT_TRUE(run(m_store->acquireOwnership())->holdsLock());
    EXPECT_EQ(attachmentOwnershipPath("/a/b/UlvoxenFiles/"), "/a/b/.UlvoxenFiles.lock");
}

TEST_F(PlatformAttachmentStoreTest, ClosingWaitsForWorkInFlightAndRefusesNewWork) {
    // Prepares the directory beforehand, so that the store below is held up by the key read alone
    // and not by the preparation.
    run(m_store->ownedDirectory());
    SharedResult<void> keyGate;
    // The copy shares its result with keyGate, so completing the local one further down releases
    // the key store.
    m_keyStore.readGate = keyGate;
    auto inFlight = m_store->store("message-1", "late.txt", toBytes("late"));
    settle();
    auto closing = m_store->onClose();
    // The store counts as closed from the call on, while the closing task still waits for the
    // write in flight. New work is refused in that time, but the earlier write must finish and
    // leave its record.
    EXPECT_TRUE(m_store->isClosed());
    expectTaskError<StateError>(m_store->read(directory() + "/x"), "Attachment storage is closed");
    expectTaskError<StateError>(m_store->prepareSpace(1), "Attachment storage is closed");
    settle();
    keyGate.complete();
    const auto path = run(std::move(inFlight));
    run(std::move(closing));
    EXPECT_TRUE(std::filesystem::exists(recordOf(path)));
    run(m_store->onClose());
}

TEST_F(PlatformAttachmentStoreTest, ClosingDuringThePreparationRetiresIt) {
    m_documentsGate = SharedResult<void>();
    auto waiting = m_store->read(directory() + "/x");
    settle();
    auto closing = m_store->onClose();
    // The gate opens only after closing has begun, so the preparation resumes in a closed store
    // and gives up before it makes the directory. Without this line, the read would never finish.
    m_documentsGate->complete();
    expectTaskError<StateError>(std::move(waiting), "Attachment preparation retired");
    run(std::move(closing));
    EXPECT_FALSE(std::filesystem::exists(directory()));
}

TEST_F(PlatformAttachmentStoreTest, NonDirectoryAtTheDirectoryPathFailsEachOperation) {
    test::writeWholeFile(directory(), toBytes("in the way"));
    expectTaskError<StateError>(m_store->store("k", "a.txt", toBytes("a")), "Attachment directory unavailable");
    // With the obstacle gone the same call succeeds, so a failed preparation must not be
    // remembered: each operation tries again.
    std::filesystem::remove(directory());
    EXPECT_FALSE(run(m_store->store("k", "a.txt", toBytes("a"))).empty());
}

TEST_F(PlatformAttachmentStoreTest, MaintenanceAndPendingPartialsRunThroughTheStore) {
    const auto plain = directory() + "/" + attachmentFileName("m", "old.txt");
    writePlain(plain, toBytes("old"));
    run(m_store->maintainProtectedAttachments(
        {plain}, [] { return true; }, false));
    // The plain file is gone, yet its old path still reads the same content: maintenance has
    // sealed it, and callers can keep the paths they hold.
    EXPECT_FALSE(std::filesystem::exists(plain));
    EXPECT_EQ(run(m_store->read(plain)), toBytes("old"));
    // The hash only needs the form of a SHA-256 digest, 64 hex characters, as no block is present
    // that could be checked against it.
    const auto noBlocks = FileChunkInventory::fromOffsets(std::string(64, 'a'), {}, 40000000, {.blockBytes = 131072});
    run(m_store->protectPending("m", "big.bin", noBlocks));
    // Zero is a valid request; the refusal begins below it.
    run(m_store->prepareSpace(0));
    expectTaskError<FormatError>(m_store->prepareSpace(-1), "Invalid disk reservation");
}

TEST_F(PlatformAttachmentStoreTest, ImportGoesThroughTheStore) {
    const auto picked = m_folder.file("picked.txt");
    test::writeWholeFile(picked, patterned(1000));
    const auto stored =
        run(m_store->importFile("message-3", "picked.txt", std::make_shared<LocalPickedFile>(picked), false));
    EXPECT_EQ(run(m_store->read(stored.path)), patterned(1000));
    // The key has 129 characters and is refused for that alone, as the same file was imported just
    // before.
    expectTaskError<FormatError>(
        m_store->importFile(std::string(129, 'k'), "picked.txt", std::make_shared<LocalPickedFile>(picked), false),
        "Invalid attachment identity");
}

TEST_F(PlatformAttachmentStoreTest, RegisteredAsTheAttachmentStoreAndClosedByTheRegistry) {
    // The registry owns neither: they stay the fixture's, only registered.
    AppServices services;
    auto vault = services.registerService(std::shared_ptr<LocalFileVault>(m_vault.get(), [](LocalFileVault*) {}));
    const std::shared_ptr<PlatformAttachmentStore> store(m_store.get(), [](PlatformAttachmentStore*) {});
    services.registerService<AttachmentStore>(store);
    // The cast gives the address of the interface part of the store, which is what the registry
    // hands out. The lookup goes by the registered type, so the concrete class is not found
    // although the object is there.
    EXPECT_EQ(services.read<AttachmentStore>().get(), static_cast<AttachmentStore*>(m_store.get()));
    EXPECT_FALSE(services.contains<PlatformAttachmentStore>());
    const auto path = run(m_store->store("message-1", "a.txt", toBytes("a")));
    // Held across the reset on purpose: the registry has to close the store, and the store its
    // reader, while a holder is still around.
    const auto reader = run(m_store->openReader(path));
    EXPECT_EQ(m_store->openReaderCount(), 1u);
    run(test::awaitResult(services.reset()));
    EXPECT_TRUE(m_store->isClosed());
    EXPECT_TRUE(vault->isClosed());
    EXPECT_EQ(m_store->openReaderCount(), 0u);
    expectTaskError<StateError>(m_store->read(path), "Attachment storage is closed");
}

}  // namespace
}  // namespace ulvox

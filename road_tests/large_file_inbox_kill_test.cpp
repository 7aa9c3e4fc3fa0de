// Kill safety of the large-file inbox. A child receives the first blocks of
// an accepted disk transfer segment by segment and tells the test the byte
// count of every receipt that closed a block, as the messaging service would
// acknowledge it; it dies with SIGKILL at a kill point the test chose (each
// statement begun on the history is one). After a restart the inventory the
// sender is given must hold every acknowledged block (and nothing the child
// never wrote), the transfer resumes with only the blocks it lacks, and the
// finished file passes its digest check.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ulvoxen_app/files/testing/attachment_test_support.h"
#include "road_tests/deferred_kill_test_support.h"
#include "ulvox_protocol/disk_file_segment.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"
#include "ulvoxen_app/files/transfer/incoming/large_file_inbox.h"

namespace ulvox {
namespace {

// 257 blocks of 131072 bytes, the last of 16484: the smallest disk transfer
// with a short last segment.
constexpr std::int64_t kKillFileSize = 256 * 131072 + 16384 + 100;
constexpr std::int64_t kKillBlock = 131072;
// The blocks the child receives before it ends on its own.
constexpr std::int64_t kChildBlocks = 8;
constexpr std::int64_t kKillSpread = 4;
constexpr const char* kKillFileName = "movie.mkv";
constexpr ProtocolTime kKillNow{std::chrono::microseconds(1'714'566'645'123'456)};

const Bytes& killContent() {
    static const Bytes content = test::patterned(static_cast<std::size_t>(kKillFileSize), 7);
    return content;
}

Message killFileMessage() {
    Message message;
    message.uniqueId = "killed-transfer";
    message.fromDeviceId = "peer-device";
    message.toDeviceId = "this-device";
    message.messageType = MessageType::file;
    message.status = MessageStatus::downloading;
    message.fileName = kKillFileName;
    message.fileSize = kKillFileSize;
    static const std::string hash = test::sha256Hex(killContent());
    message.fileHash = hash;
    return message;
}

DiskFileSegment killSegment(std::int64_t offset) {
    const auto end = std::min(offset + kDiskSegmentBytes, kKillFileSize);
    return DiskFileSegment::segment(offset, Bytes(killContent().begin() + offset, killContent().begin() + end));
}

// The receiving device of one run: its history (every statement a kill
// point), vault, attachment store and inbox over one folder. The key store is
// the test's: the child inherits every key made before the fork and makes
// none of its own.
struct ReceivingDevice {
    ReceivingDevice(const std::filesystem::path& folder, SecureKeyStore& keys)
        : database(test::killHistoryOptions(folder), [] { return kKillNow; }),
          features(database),
          vault(features, keys),
          store(vault, storeOptions(folder)),
          inbox(database, [] { return kKillNow; }, {}, {}, store) {
        test::runTask(database.open());
    }
    ~ReceivingDevice() {
        try {
            test::runTask(inbox.close());
            test::runTask(store.onClose());
            test::runTask(vault.onClose());
            test::runTask(database.closeAndWait());
        } catch (...) {
            // A device that does not close still releases its files.
        }
    }

    static AttachmentStoreOptions storeOptions(const std::filesystem::path& folder) {
        AttachmentStoreOptions options;
        options.documents = [path = folder.string()]() -> QCoro::Task<std::string> { co_return std::string(path); };
        options.freeSpace = [](const std::string&) { return std::int64_t{1} << 40; };
        options.reserve = [](const std::string&, std::int64_t) {};
        return options;
    }

    DiskSegmentReceipt receive(std::int64_t offset) {
        return test::runTask(inbox.receive(killFileMessage(), killSegment(offset)));
    }

    DatabaseService database;
    FeatureStore features;
    LocalFileVault vault;
    PlatformAttachmentStore store;
    LargeFileInbox inbox;
};

class LargeFileInboxKillTest : public test::AsyncTest {
protected:
    // Offered, accepted and its partial file opened, as before the transfer
    // began; then the device closes, so that no thread runs at the fork.
    void prepare(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        ReceivingDevice device(folder, keys);
        test::runTask(device.inbox.offer(killFileMessage()));
        test::runTask(device.inbox.accept(killFileMessage()));
        ASSERT_FALSE(test::runTask(device.inbox.inventory(killFileMessage())).complete());
    }

    // The child: the first blocks in order, each receipt that closes a block
    // told to the test.
    void receiveFirstBlocks(const std::filesystem::path& folder, int channel) {
        ReceivingDevice device(folder, keys);
        const FileTransferLayout layout(kKillFileSize);
        for (std::int64_t block = 0; block < kChildBlocks * kKillBlock; block += kKillBlock) {
            DiskSegmentReceipt receipt;
            for (const auto offset : layout.segmentsIn(block)) receipt = device.receive(offset);
            test::tellKillReport(channel, receipt.received);
        }
    }

    // The run at `killAt`; the highest byte count acknowledged.
    std::int64_t runChild(const std::filesystem::path& folder, std::int64_t killAt, test::KillPointRun& outcome) {
        std::int64_t acknowledged = 0;
        test::runToKillPoint(
            killAt, [&](int channel) { receiveFirstBlocks(folder, channel); },
            [&](std::int64_t received) { acknowledged = std::max(acknowledged, received); }, outcome);
        return acknowledged;
    }

    // After the restart: every acknowledged block held, nothing held that
    // the child never finished, only the rest sent again, and the file whole.
    void expectResumes(const std::filesystem::path& folder, std::int64_t acknowledged) {
        ASSERT_NO_FATAL_FAILURE(test::expectHistorySound(folder));
        ReceivingDevice device(folder, keys);
        const auto inventory = test::runTask(device.inbox.inventory(killFileMessage()));
        std::set<std::int64_t> held;
        for (const auto block : inventory.heldOffsets()) held.insert(block);
        for (std::int64_t block = 0; block < acknowledged; block += kKillBlock) {
            EXPECT_TRUE(held.contains(block)) << "acknowledged block " << block << " was lost";
        }
        // At most the block whose commit the kill interrupted lies beyond.
        for (const auto block : held) EXPECT_LE(block, acknowledged) << "block " << block << " was never written";

        // The sender is given the blocks the inventory lacks; each lands.
        const FileTransferLayout layout(kKillFileSize);
        std::int64_t committed = 0;
        for (const auto block : held) committed += layout.lengthAt(block);
        for (const auto block : inventory.missingOffsets()) {
            DiskSegmentReceipt receipt;
            for (const auto offset : layout.segmentsIn(block)) receipt = device.receive(offset);
            committed += layout.lengthAt(block);
            ASSERT_EQ(receipt.received, committed) << "block " << block;
        }
        const auto finished =
            test::runTask(device.inbox.receive(killFileMessage(), DiskFileSegment::closing(*killFileMessage().fileHash)));
        ASSERT_TRUE(finished.path.has_value());
        EXPECT_EQ(finished.received, kKillFileSize);
        EXPECT_EQ(storedDigest(device, *finished.path), *killFileMessage().fileHash);
    }

    // The SHA-256 of a stored file, read back through the store.
    static std::string storedDigest(ReceivingDevice& device, const std::string& path) {
        auto reader = test::runTask(device.store.openReader(path));
        crypto::Sha256Stream sha;
        for (std::int64_t start = 0; start < kKillFileSize; start += kDiskSegmentBytes) {
            sha.update(test::runTask(reader->read(start, std::min(start + kDiskSegmentBytes, kKillFileSize))));
        }
        test::runTask(reader->close());
        return hexEncode(sha.finish());
    }

    test::TemporaryFolder folders;
    test::FakeSecureKeyStore keys;
};

TEST_F(LargeFileInboxKillTest, AcknowledgedBlocksSurviveAKillAndTheTransferResumesWithTheRest) {
    if (!test::inFreshKillProcess("LargeFileInboxKillTest.AcknowledgedBlocksSurviveAKillAndTheTransferResumesWithTheRest")) {
        return;
    }
    const auto whole = folders.path() / "whole";
    ASSERT_NO_FATAL_FAILURE(prepare(whole));
    test::KillPointRun outcome;
    std::int64_t acknowledged = 0;
    ASSERT_NO_FATAL_FAILURE(acknowledged = runChild(whole, 0, outcome));
    ASSERT_FALSE(outcome.killed);
    ASSERT_EQ(acknowledged, kChildBlocks * kKillBlock);
    ASSERT_NO_FATAL_FAILURE(expectResumes(whole, acknowledged));

    for (const auto point : test::spreadKillPoints(outcome.points, kKillSpread)) {
        SCOPED_TRACE("kill point " + std::to_string(point) + " of " + std::to_string(outcome.points));
        const auto folder = folders.path() / ("kill-" + std::to_string(point));
        ASSERT_NO_FATAL_FAILURE(prepare(folder));
        test::KillPointRun killed;
        std::int64_t told = 0;
        ASSERT_NO_FATAL_FAILURE(told = runChild(folder, point, killed));
        EXPECT_TRUE(killed.killed);
        ASSERT_NO_FATAL_FAILURE(expectResumes(folder, told));
    }
}

}  // namespace
}  // namespace ulvox

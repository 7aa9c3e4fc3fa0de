// Power loss under the application's own files: durable markers, whole
// attachment records, and the partial file of a large incoming file with
// its progress in the history database. Each store runs a script over a
// copy of a prepared folder while the POSIX file layer and the history
// database (through the power-loss VFS) report to one PowerLossDisk; the
// power goes at one of their mutating calls, the disk keeps what the mode
// allows of the unsynced calls, and fresh objects over the folder (a
// restart) must find every acknowledged marker state, record and block
// whole, refuse or drop whatever was not acknowledged, and carry on.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "road_tests/power_loss_disk.h"
#include "road_tests/power_loss_vfs.h"
#include "ulvox_protocol/disk_file_segment.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvoxen_app/files/attachments/attachment_directories.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/files/local_file_marker.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/files/transfer/incoming/large_file_inbox.h"
#include "ulvoxen_app/files/transfer/incoming/private_incoming_files.h"

namespace ulvox {
namespace {

constexpr int kMarkerCrashPoints = 300;
constexpr int kRecordCrashPoints = 160;
constexpr int kPartialCrashPoints = 160;
constexpr int kChunkGroupCrashPoints = 120;

// The large file: 257 blocks of 131072 bytes; the script receives three.
constexpr std::int64_t kPowerLossFileSize = 256 * 131072 + 16384 + 100;
constexpr std::int64_t kPowerLossBlock = 131072;
constexpr int kPowerLossBlocks = 3;
constexpr const char* kPowerLossFileName = "movie.mkv";
constexpr const char* kPowerLossFileId = "large-1";

// A small file received in groups of three batches of four chunks, each
// group stored in one commit.
constexpr std::int64_t kGroupedChunks = 12;
constexpr int kChunkGroups = 3;
constexpr std::int64_t kGroupedFileSize = kChunkGroups * kGroupedChunks * kFileChunkBytes;
constexpr const char* kGroupedFileId = "small-1";
constexpr const char* kGroupedSender = "peer-device";

const Bytes& groupedFileContent() {
    static const Bytes content = test::patterned(static_cast<std::size_t>(kGroupedFileSize), 11);
    return content;
}

std::vector<std::vector<IncomingFileChunk>> chunkGroup(int group) {
    std::vector<std::vector<IncomingFileChunk>> batches;
    for (std::int64_t chunk = group * kGroupedChunks; chunk < (group + 1) * kGroupedChunks; ++chunk) {
        if (chunk % 4 == 0) batches.emplace_back();
        const auto begin = groupedFileContent().begin() + chunk * kFileChunkBytes;
        batches.back().push_back({Bytes(begin, begin + kFileChunkBytes), chunk * kFileChunkBytes});
    }
    return batches;
}

const Bytes& largeFileHead() {
    static const Bytes head = test::patterned(static_cast<std::size_t>(kPowerLossBlocks * kPowerLossBlock), 7);
    return head;
}

Message largeFileMessage() {
    Message message;
    message.uniqueId = kPowerLossFileId;
    message.fromDeviceId = "peer-device";
    message.toDeviceId = "this-device";
    message.messageType = MessageType::file;
    message.status = MessageStatus::downloading;
    message.fileName = kPowerLossFileName;
    message.fileSize = kPowerLossFileSize;
    // Never checked: the script stops long before the last block.
    message.fileHash = test::sha256Hex(toBytes("the large file"));
    return message;
}

struct RecordCase {
    const char* name;
    std::size_t bytes;
};

// Empty, short, one record exactly, several records, several and a bit.
constexpr RecordCase kRecordCases[] = {
    {"empty.bin", 0}, {"short.txt", 700}, {"one.bin", 16384}, {"three.bin", 40000}, {"five.bin", 70001},
};

const Bytes& recordContent(std::size_t index) {
    static const std::vector<Bytes> contents = [] {
        std::vector<Bytes> made;
        for (std::size_t each = 0; each < std::size(kRecordCases); ++each) {
            made.push_back(test::patterned(kRecordCases[each].bytes, static_cast<std::uint32_t>(100 + each)));
        }
        return made;
    }();
    return contents[index];
}

// What a script left to check after the restart.
struct FileExpectation {
    // How many calls of the script returned, and whether one was in flight.
    int acknowledged = 0;
    bool inFlight = false;
};

// The services of one start over a folder: the history database (through
// the power-loss VFS while the power can go), its feature records, the
// local file vault, the attachment store and the large-file inbox.
struct PowerLossServices {
    std::unique_ptr<DatabaseService> database;
    std::unique_ptr<FeatureStore> features;
    std::unique_ptr<LocalFileVault> vault;
    std::unique_ptr<PlatformAttachmentStore> store;
    std::unique_ptr<LargeFileInbox> inbox;

    PowerLossServices(const std::string& folder, test::FakeSecureKeyStore& keys, bool throughPowerLoss) {
        auto options = encryptedHistoryOptions(folder + "/history.db", SecretBytes(test::fixedKey(200)));
        if (throughPowerLoss) options.factory = &test::openThroughPowerLossVfs;
        database = std::make_unique<DatabaseService>(std::move(options));
        test::runTask(database->open());
        features = std::make_unique<FeatureStore>(*database);
        vault = std::make_unique<LocalFileVault>(*features, keys);
        AttachmentStoreOptions storeOptions;
        storeOptions.documents = [folder]() -> QCoro::Task<std::string> { co_return std::string(folder); };
        storeOptions.freeSpace = [](const std::string&) { return std::int64_t{1} << 40; };
        storeOptions.reserve = [](const std::string&, std::int64_t) {};
        store = std::make_unique<PlatformAttachmentStore>(*vault, std::move(storeOptions));
        inbox = std::make_unique<LargeFileInbox>(
            *database, [] { return ProtocolTime(std::chrono::microseconds(1'714'566'645'123'456)); },
            [](const std::string&, bool) {}, [](const std::string&, bool) {}, *store);
    }

    // Closes everything; after a cut the closes may fail, which is expected.
    void close() {
        const auto quietly = [](QCoro::Task<void> task) {
            try {
                test::runTask(std::move(task));
            } catch (const std::exception&) {
                // Without power a close cannot flush anything.
            }
        };
        quietly(inbox->close());
        quietly(store->onClose());
        quietly(vault->onClose());
        quietly(database->closeAndWait());
    }
};

class FilePowerLossTest : public ::testing::Test {
protected:
    using Script = std::function<FileExpectation(const std::string& folder)>;
    using Verify = std::function<std::vector<std::string>(const std::string& folder, const FileExpectation&)>;
    using CarryOn = Verify;
    struct Store {
        // Runs until the power goes.
        Script script;
        // A restart reads back what was acknowledged, on the ordinary calls.
        Verify verify;
        // The restarted store goes on working; its syncs are journaled by a
        // disk whose power never goes, so they cost no real fsync.
        CarryOn carryOn;
    };

    std::string baseline() const { return m_folder.file("baseline"); }

    // Copies the baseline, runs the script with the power going at `cut`,
    // applies the loss, verifies and carries on; answers what the restart
    // found wrong.
    std::vector<std::string> powerCut(const Store& store, std::optional<std::int64_t> cut, test::PowerLossMode mode,
                                      std::uint32_t seed, std::int64_t* calls = nullptr) {
        const auto folder = m_folder.file("cut");
        std::filesystem::remove_all(folder);
        std::filesystem::copy(baseline(), folder, std::filesystem::copy_options::recursive);
        FileExpectation expectation;
        std::vector<std::string> wrong;
        {
            test::PowerLossDisk disk(folder, cut);
            expectation = store.script(folder);
            if (calls != nullptr) *calls = disk.mutations();
            disk.applyPowerLoss(mode, seed);
            for (const auto& problem : disk.problems()) wrong.push_back("journal: " + problem);
        }
        for (auto& found : store.verify(folder, expectation)) wrong.push_back(std::move(found));
        test::PowerLossDisk spare(folder);
        for (auto& found : store.carryOn(folder, expectation)) wrong.push_back("carrying on: " + found);
        for (const auto& problem : spare.problems()) wrong.push_back("journal: " + problem);
        return wrong;
    }

    // Cuts at points spread over the script's calls and after its end, in
    // every mode; answers the cuts that lost something.
    std::vector<std::string> cutEverywhere(const Store& store, int points) {
        std::int64_t calls = 0;
        const auto clean = powerCut(store, std::nullopt, test::PowerLossMode::loseEverything, 0, &calls);
        EXPECT_TRUE(clean.empty()) << clean.front();
        EXPECT_GT(calls, 10);
        return test::cutAtSpreadPoints(
            calls, points,
            [&](std::int64_t cut, test::PowerLossMode mode, std::uint32_t seed) {
                return powerCut(store, cut, mode, seed);
            },
            2246822519u, 1);
    }

    // The baseline holds the database and the local-files key only: the
    // attachment folders are made by the script.
    void prepareStoresBaseline() {
        std::filesystem::create_directory(baseline());
        PowerLossServices services(baseline(), m_keys, false);
        auto bind = [](const SecretBytes&) -> QCoro::Task<void> { co_return; };
        test::runTask(services.vault->use(std::move(bind), true));
        services.close();
    }

    test::TemporaryFolder m_folder;
    test::FakeSecureKeyStore m_keys;
    // Without power, the stores log every clean-up they cannot do.
    test::LogCapture m_quietLogs{true, true};
};

TEST_F(FilePowerLossTest, MarkersKeepTheirLastAcknowledgedState) {
    std::filesystem::create_directories(baseline() + "/reset");
    // retain, clear, retain, retain, clear, retain: pending after call i.
    static constexpr bool kPendingAfter[] = {true, false, true, true, false, true};
    const Script script = [](const std::string& folder) {
        FileExpectation expectation;
        LocalFileMarker marker(folder + "/reset", "reset.pending");
        try {
            for (const bool pending : kPendingAfter) {
                expectation.inFlight = true;
                if (pending) {
                    marker.retainPending();
                } else {
                    marker.clearPending();
                }
                expectation.inFlight = false;
                ++expectation.acknowledged;
            }
        } catch (const FileSystemError&) {
            // The power went.
        }
        return expectation;
    };
    const Verify verify = [](const std::string& folder, const FileExpectation& expectation) {
        std::vector<std::string> wrong;
        LocalFileMarker marker(folder + "/reset", "reset.pending");
        try {
            const bool pending = marker.readPending();
            const bool before = expectation.acknowledged > 0 && kPendingAfter[expectation.acknowledged - 1];
            const bool during = expectation.inFlight && kPendingAfter[expectation.acknowledged];
            if (pending != before && !(expectation.inFlight && pending == during)) {
                wrong.push_back(std::string("marker ") + (pending ? "pending" : "gone") + " after " +
                                std::to_string(expectation.acknowledged) + " calls");
            }
        } catch (const std::exception& error) {
            wrong.push_back(std::string("marker unreadable: ") + error.what());
        }
        return wrong;
    };
    const CarryOn carryOn = [](const std::string& folder, const FileExpectation&) {
        std::vector<std::string> wrong;
        LocalFileMarker marker(folder + "/reset", "reset.pending");
        try {
            marker.clearPending();
            if (marker.readPending()) wrong.push_back("marker not cleared");
            marker.retainPending();
            if (!marker.readPending()) wrong.push_back("marker not set again");
        } catch (const std::exception& error) {
            wrong.push_back(error.what());
        }
        return wrong;
    };
    const auto points = test::crashPointsFromEnvironment(kMarkerCrashPoints);
    const auto failures = cutEverywhere({script, verify, carryOn}, points);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    RecordProperty("powerCuts", points);
}

TEST_F(FilePowerLossTest, StoredAttachmentsReadBackWholeOrNotAtAll) {
    prepareStoresBaseline();
    const Script script = [this](const std::string& folder) {
        FileExpectation expectation;
        // The opening writes too (the history's log), so the power may go there.
        std::unique_ptr<PowerLossServices> services;
        try {
            services = std::make_unique<PowerLossServices>(folder, m_keys, true);
            for (std::size_t index = 0; index < std::size(kRecordCases); ++index) {
                expectation.inFlight = true;
                test::runTask(services->store->store("owner", kRecordCases[index].name, recordContent(index)));
                expectation.inFlight = false;
                ++expectation.acknowledged;
            }
        } catch (const std::exception&) {
            // The power went.
        }
        if (services) services->close();
        return expectation;
    };
    const Verify verify = [this](const std::string& folder, const FileExpectation& expectation) {
        std::vector<std::string> wrong;
        PowerLossServices services(folder, m_keys, false);
        const auto directory = folder + "/" + kAttachmentDirectoryName;
        for (std::size_t index = 0; index < std::size(kRecordCases); ++index) {
            const auto path = directory + "/" + attachmentFileName("owner", kRecordCases[index].name);
            const auto acknowledged = static_cast<int>(index) < expectation.acknowledged;
            const auto inFlight = expectation.inFlight && static_cast<int>(index) == expectation.acknowledged;
            try {
                const auto read = test::runTask(services.store->read(path));
                if (read != recordContent(index)) wrong.push_back(std::string("torn ") + kRecordCases[index].name);
                if (!acknowledged && !inFlight) wrong.push_back(std::string("appeared ") + kRecordCases[index].name);
            } catch (const StateError& error) {
                // Absent is allowed only for what was never acknowledged.
                if (acknowledged || std::string(error.what()) != "Local file unavailable") {
                    wrong.push_back(std::string("lost ") + kRecordCases[index].name + ": " + error.what());
                }
            } catch (const std::exception& error) {
                wrong.push_back(std::string("refused ") + kRecordCases[index].name + ": " + error.what());
            }
        }
        services.close();
        return wrong;
    };
    // The records the script did not get to can be stored and read now.
    const CarryOn carryOn = [this](const std::string& folder, const FileExpectation& expectation) {
        std::vector<std::string> wrong;
        PowerLossServices services(folder, m_keys, true);
        try {
            for (auto index = static_cast<std::size_t>(expectation.acknowledged); index < std::size(kRecordCases);
                 ++index) {
                const auto path =
                    test::runTask(services.store->store("owner", kRecordCases[index].name, recordContent(index)));
                if (test::runTask(services.store->read(path)) != recordContent(index)) {
                    wrong.push_back(std::string("stored again torn ") + kRecordCases[index].name);
                }
            }
        } catch (const std::exception& error) {
            wrong.push_back(std::string("cannot store again: ") + error.what());
        }
        services.close();
        return wrong;
    };
    const auto points = test::crashPointsFromEnvironment(kRecordCrashPoints);
    const auto failures = cutEverywhere({script, verify, carryOn}, points);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    RecordProperty("powerCuts", points);
}

TEST_F(FilePowerLossTest, AcknowledgedBlocksOfALargeFileSurvive) {
    prepareStoresBaseline();
    {
        PowerLossServices services(baseline(), m_keys, false);
        test::runTask(services.inbox->offer(largeFileMessage()));
        test::runTask(services.inbox->accept(largeFileMessage()));
        services.close();
    }
    const auto sendBlock = [](LargeFileInbox& inbox, std::int64_t block) {
        DiskSegmentReceipt receipt;
        for (const auto offset : FileTransferLayout(kPowerLossFileSize).segmentsIn(block)) {
            const auto begin = largeFileHead().begin() + offset;
            auto segment = DiskFileSegment::segment(offset, Bytes(begin, begin + kDiskSegmentBytes));
            receipt = test::runTask(inbox.receive(largeFileMessage(), std::move(segment)));
        }
        return receipt;
    };
    const Script script = [this, sendBlock](const std::string& folder) {
        FileExpectation expectation;
        // The opening writes too (the history's log), so the power may go there.
        std::unique_ptr<PowerLossServices> services;
        try {
            services = std::make_unique<PowerLossServices>(folder, m_keys, true);
            for (int block = 0; block < kPowerLossBlocks; ++block) {
                expectation.inFlight = true;
                const auto receipt = sendBlock(*services->inbox, block * kPowerLossBlock);
                if (receipt.received != (block + 1) * kPowerLossBlock) throw StateError("block not committed");
                expectation.inFlight = false;
                ++expectation.acknowledged;
            }
        } catch (const std::exception&) {
            // The power went.
        }
        if (services) services->close();
        return expectation;
    };
    const Verify verify = [this](const std::string& folder, const FileExpectation& expectation) {
        std::vector<std::string> wrong;
        PowerLossServices services(folder, m_keys, false);
        try {
            const auto inventory = test::runTask(services.inbox->inventory(largeFileMessage()));
            std::int64_t held = 0;
            for (const auto block : inventory.heldOffsets()) {
                if (block != held * kPowerLossBlock) wrong.push_back("held block " + std::to_string(block));
                ++held;
            }
            if (held < expectation.acknowledged) {
                wrong.push_back("held " + std::to_string(held) + " of " + std::to_string(expectation.acknowledged) +
                                " acknowledged blocks");
            }
            if (held > expectation.acknowledged + (expectation.inFlight ? 1 : 0)) wrong.push_back("blocks appeared");
            test::runTask(services.inbox->close());
            // The held blocks read back as received.
            auto partial = test::runTask(services.store->openPartial(kPowerLossFileId, kPowerLossFileName, inventory));
            auto stream = partial->read();
            const auto records = held * kPowerLossBlock / LocalFileRecords::kRecordBytes;
            for (std::int64_t record = 0; record < records; ++record) {
                const auto chunk = test::runTask(stream->next());
                const auto begin = largeFileHead().begin() + record * LocalFileRecords::kRecordBytes;
                if (!chunk || *chunk != Bytes(begin, begin + LocalFileRecords::kRecordBytes)) {
                    wrong.push_back("torn record " + std::to_string(record));
                    break;
                }
            }
            stream->cancel();
            test::runTask(partial->close());
        } catch (const std::exception& error) {
            wrong.push_back(std::string("restart failed: ") + error.what());
        }
        services.close();
        return wrong;
    };
    // The transfer goes on with the first block not held.
    const CarryOn carryOn = [this, sendBlock](const std::string& folder, const FileExpectation&) {
        std::vector<std::string> wrong;
        PowerLossServices services(folder, m_keys, true);
        try {
            const auto inventory = test::runTask(services.inbox->inventory(largeFileMessage()));
            const auto missing = inventory.missingOffsets();
            const auto next = *missing.begin();
            if (next < kPowerLossBlocks * kPowerLossBlock) {
                const auto receipt = sendBlock(*services.inbox, next);
                if (receipt.received != next + kPowerLossBlock) wrong.push_back("the next block was not committed");
            }
        } catch (const std::exception& error) {
            wrong.push_back(error.what());
        }
        services.close();
        return wrong;
    };
    const auto points = test::crashPointsFromEnvironment(kPartialCrashPoints);
    const auto failures = cutEverywhere({script, verify, carryOn}, points);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    RecordProperty("powerCuts", points);
}

// Batches that share a commit survive a cut together: every group whose
// call returned is held whole, a group in flight is held whole or not at
// all, and the restart takes the next group.
TEST_F(FilePowerLossTest, ChunkBatchesStoredTogetherSurviveTogether) {
    prepareStoresBaseline();
    {
        PowerLossServices services(baseline(), m_keys, false);
        test::runTask(PrivateIncomingFiles(*services.database)
                          .beginIncomingFile(kGroupedFileId, kGroupedSender, kGroupedFileSize));
        services.close();
    }
    const auto storeGroup = [](DatabaseService& database, int group) {
        const auto stored = test::runTask(PrivateIncomingFiles(database).storeIncomingChunkBatches(
            kGroupedFileId, kGroupedSender, chunkGroup(group), true));
        if (!stored.rowFound) throw StateError("row missing");
        for (const auto& outcome : stored.outcomes) {
            if (outcome) std::rethrow_exception(outcome);
        }
    };
    const Script script = [this, storeGroup](const std::string& folder) {
        FileExpectation expectation;
        std::unique_ptr<PowerLossServices> services;
        try {
            services = std::make_unique<PowerLossServices>(folder, m_keys, true);
            for (int group = 0; group < kChunkGroups; ++group) {
                expectation.inFlight = true;
                storeGroup(*services->database, group);
                expectation.inFlight = false;
                ++expectation.acknowledged;
            }
        } catch (const std::exception&) {
            // The power went.
        }
        if (services) services->close();
        return expectation;
    };
    const Verify verify = [this](const std::string& folder, const FileExpectation& expectation) {
        std::vector<std::string> wrong;
        PowerLossServices services(folder, m_keys, false);
        try {
            const auto chunks = test::runTask(PrivateIncomingFiles(*services.database).incomingChunks(kGroupedFileId));
            for (const auto& chunk : chunks) {
                const auto begin = groupedFileContent().begin() + chunk.offset;
                if (chunk.bytes != Bytes(begin, begin + kFileChunkBytes)) {
                    wrong.push_back("torn chunk at " + std::to_string(chunk.offset));
                }
            }
            const auto held = static_cast<std::int64_t>(chunks.size());
            if (held % kGroupedChunks != 0) wrong.push_back("a group held in part: " + std::to_string(held));
            if (held < expectation.acknowledged * kGroupedChunks) {
                wrong.push_back("held " + std::to_string(held) + " chunks of " +
                                std::to_string(expectation.acknowledged) + " acknowledged groups");
            }
            if (held > (expectation.acknowledged + (expectation.inFlight ? 1 : 0)) * kGroupedChunks) {
                wrong.push_back("chunks appeared");
            }
            for (std::int64_t index = 0; index < held; ++index) {
                if (chunks[static_cast<std::size_t>(index)].offset != index * kFileChunkBytes) {
                    wrong.push_back("held chunk " + std::to_string(chunks[static_cast<std::size_t>(index)].offset));
                    break;
                }
            }
        } catch (const std::exception& error) {
            wrong.push_back(std::string("restart failed: ") + error.what());
        }
        services.close();
        return wrong;
    };
    const CarryOn carryOn = [this, storeGroup](const std::string& folder, const FileExpectation&) {
        std::vector<std::string> wrong;
        PowerLossServices services(folder, m_keys, true);
        try {
            const auto held = static_cast<std::int64_t>(
                test::runTask(PrivateIncomingFiles(*services.database).incomingChunks(kGroupedFileId)).size());
            const auto next = static_cast<int>(held / kGroupedChunks);
            if (next < kChunkGroups) {
                storeGroup(*services.database, next);
                const auto after =
                    test::runTask(PrivateIncomingFiles(*services.database).incomingChunks(kGroupedFileId));
                if (static_cast<std::int64_t>(after.size()) != held + kGroupedChunks) {
                    wrong.push_back("the next group was not stored");
                }
            }
        } catch (const std::exception& error) {
            wrong.push_back(error.what());
        }
        services.close();
        return wrong;
    };
    const auto points = test::crashPointsFromEnvironment(kChunkGroupCrashPoints);
    const auto failures = cutEverywhere({script, verify, carryOn}, points);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    RecordProperty("powerCuts", points);
}

}  // namespace
}  // namespace ulvox

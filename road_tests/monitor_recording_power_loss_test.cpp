// A monitor recording sealed at rest under a power cut: at every cut, in
// every mode, the restart finds the plain recording or a sealed copy that
// proves the same bytes (never neither), a protection that returned leaves
// the sealed copy, and protecting again ends with exactly one verified
// copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "road_tests/power_loss_disk.h"
#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/monitor/recordings/native_monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/recording_file_protection.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRecordingBinding = "f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f";

TEST(MonitorRecordingPowerLossTest, ARecordingIsNeverLeftWithoutOneVerifiedCopy) {
    test::TemporaryFolder root;
    // The history with the vault's scope record lies outside the disk.
    auto database = test::openHistory(root.file("history.db"));
    FeatureStore features(*database);
    test::FakeSecureKeyStore keys;
    LocalFileVault vault(features, keys);
    const auto content = test::patterned(40'000, 3);
    const auto size = static_cast<std::int64_t>(content.size());
    const auto digest = test::sha256Hex(content);
    const auto always = [] { return true; };

    const auto run = [&](std::optional<std::int64_t> cut, test::PowerLossMode mode, std::uint32_t seed,
                         std::int64_t* calls) {
        const auto folder = root.file("recording");
        fs::remove_all(folder);
        fs::create_directory(folder);
        const auto plain = folder + "/audio.m4a";
        test::writeWholeFile(plain, content);
        bool finished = false;
        {
            test::PowerLossDisk disk(folder, cut);
            RecordingFileProtection protection(vault, plain, kRecordingBinding);
            try {
                test::runTask(protection.protect(always, size, digest));
                finished = true;
            } catch (const std::exception&) {
                // The power went during the protection.
            }
            if (calls != nullptr) *calls = disk.mutations();
            disk.applyPowerLoss(mode, seed);
            EXPECT_EQ(disk.problems(), std::vector<std::string>{});
        }
        const std::string where = test::powerCutName(cut, mode, seed);
        RecordingFileProtection restarted(vault, plain, kRecordingBinding);
        const bool plainKept = fs::exists(plain) && test::readWholeFile(plain) == content;
        bool sealedKept = false;
        if (fs::exists(restarted.sealed())) {
            try {
                sealedKept = test::runTask(restarted.protectedSize()) == size &&
                             test::runTask(restarted.protectedDigest()) == digest;
            } catch (const std::exception& error) {
                ADD_FAILURE() << where << ": a sealed copy that does not open: " << error.what();
            }
        }
        EXPECT_TRUE(plainKept || sealedKept) << where;
        // The plain file's deletion is not synced: a cut may bring it back
        // beside the sealed copy, which the next protection verifies.
        if (finished) EXPECT_TRUE(sealedKept) << where;
        // The next start protects again and keeps exactly one verified copy.
        EXPECT_EQ(test::runTask(restarted.protect(always, size, digest)), size) << where;
        EXPECT_FALSE(fs::exists(plain)) << where;
        EXPECT_EQ(test::runTask(restarted.protectedDigest()), digest) << where;
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
            << where;
    };
    test::cutAtEveryCall(run, 4, 3);
    test::runTask(vault.onClose());
    test::runTask(database->closeAndWait());
}

// Restoring a plain copy for playback under a power cut: the sealed copy
// is never touched, and the recording's path holds the whole verified copy
// or nothing, never a torn one.
TEST(MonitorRecordingPowerLossTest, ARestoredCopyIsWholeOrAbsent) {
    test::TemporaryFolder root;
    auto database = test::openHistory(root.file("history.db"));
    FeatureStore features(*database);
    test::FakeSecureKeyStore keys;
    LocalFileVault vault(features, keys);
    const auto content = test::patterned(40'000, 4);
    const auto size = static_cast<std::int64_t>(content.size());
    const auto digest = test::sha256Hex(content);
    const auto always = [] { return true; };
    const auto sealedFolder = root.file("sealed");
    fs::create_directory(sealedFolder);
    {
        test::writeWholeFile(sealedFolder + "/audio.m4a", content);
        RecordingFileProtection protection(vault, sealedFolder + "/audio.m4a", kRecordingBinding);
        test::runTask(protection.protect(always, size, digest));
    }

    const auto run = [&](std::optional<std::int64_t> cut, test::PowerLossMode mode, std::uint32_t seed,
                         std::int64_t* calls) {
        const auto folder = root.file("recording");
        fs::remove_all(folder);
        fs::copy(sealedFolder, folder);
        const auto plain = folder + "/audio.m4a";
        bool finished = false;
        {
            test::PowerLossDisk disk(folder, cut);
            RecordingFileProtection protection(vault, plain, kRecordingBinding);
            try {
                test::runTask(protection.preparePlayback(always, digest, size));
                finished = true;
            } catch (const std::exception&) {
                // The power went during the restore.
            }
            if (calls != nullptr) *calls = disk.mutations();
            disk.applyPowerLoss(mode, seed);
            EXPECT_EQ(disk.problems(), std::vector<std::string>{});
        }
        const std::string where = test::powerCutName(cut, mode, seed);
        RecordingFileProtection restarted(vault, plain, kRecordingBinding);
        if (fs::exists(plain)) EXPECT_EQ(test::readWholeFile(plain), content) << where;
        (void)finished;
        EXPECT_EQ(test::runTask(restarted.protectedDigest()), digest) << where;
        // The next start retires the copy and leaves the sealed one alone.
        EXPECT_EQ(test::runTask(restarted.protect(always, size, digest)), size) << where;
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << where;
    };
    test::cutAtEveryCall(run, 2, 3);
    test::runTask(vault.onClose());
    test::runTask(database->closeAndWait());
}

// A checkpoint of an interrupted recording under a power cut, through the
// account's recording folders: the next start adopts the folder, seals it
// and keeps exactly one verified copy beside the marker.
TEST(MonitorRecordingPowerLossTest, TheNextStartAdoptsTheFolderAndKeepsOneVerifiedCopy) {
    test::TemporaryFolder root;
    auto database = test::openHistory(root.file("history.db"));
    FeatureStore features(*database);
    test::FakeSecureKeyStore keys;
    LocalFileVault vault(features, keys);
    const auto content = test::patterned(40'000, 5);
    const auto size = static_cast<std::int64_t>(content.size());
    const auto digest = test::sha256Hex(content);
    const MonitorRecording pending({.id = "RRRRRRRRRRRRRRRRRRRRRRRR",
                                    .account = "me",
                                    .peer = "monitor",
                                    .createdAt = ProtocolTime(std::chrono::microseconds(1'714'557'600'000'000)),
                                    .reservedBytes = 100'000});
    const auto support = fs::canonical(root.path()).string() + "/support";
    const auto filesOver = [&] {
        NativeMonitorRecordingFiles::Options options;
        options.root = [support]() -> QCoro::Task<std::string> { co_return support; };
        options.vault = &vault;
        return std::make_unique<NativeMonitorRecordingFiles>("me", [] { return true; }, std::move(options));
    };
    // What the recorder left when the application stopped: a closed file
    // in its marked folder.
    const auto left = root.file("left");
    {
        auto files = filesOver();
        auto output = test::runTask(files->prepare(pending, [] { return true; }));
        test::writeWholeFile(output->claimNativeOutput(), content);
        output->confirmNativeClosed();
        test::runTask(files->close());
        fs::copy(support, left, fs::copy_options::recursive);
    }
    const auto directory =
        support + "/UlvoxenRecordings/" + NativeMonitorRecordingFiles::accountHash("me") + "/" + pending.id();

    const auto run = [&](std::optional<std::int64_t> cut, test::PowerLossMode mode, std::uint32_t seed,
                         std::int64_t* calls) {
        fs::remove_all(support);
        fs::copy(left, support, fs::copy_options::recursive);
        {
            test::PowerLossDisk disk(support, cut);
            {
                auto files = filesOver();
                try {
                    auto output = test::runTask(files->restore(pending));
                    test::runTask(output->sealClosedLength());
                    test::runTask(files->close());
                } catch (const std::exception&) {
                    // The power went during the checkpoint.
                }
            }
            if (calls != nullptr) *calls = disk.mutations();
            disk.applyPowerLoss(mode, seed);
            EXPECT_EQ(disk.problems(), std::vector<std::string>{});
        }
        const std::string where = test::powerCutName(cut, mode, seed);
        auto files = filesOver();
        auto output = test::runTask(files->restore(pending));
        EXPECT_EQ(test::runTask(output->sealClosedLength()), size) << where;
        EXPECT_EQ(test::runTask(output->length()), size) << where;
        EXPECT_EQ(test::runTask(output->digest()), digest) << where;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".owner", "audio.m4a.ulx-v1"})) << where;
        test::runTask(files->close());
    };
    test::cutAtEveryCall(run, 2, 2);
    test::runTask(vault.onClose());
    test::runTask(database->closeAndWait());
}

}  // namespace
}  // namespace ulvox

// The native key files under a power cut: a store that returned survives
// any cut after it, and a cut in the middle leaves the old key or the new
// one, never a torn or empty file under the key's name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "road_tests/power_loss_disk.h"
#include "shell/native_key_files.h"
#include "test_support/temporary_folder.h"

namespace ulvox {
namespace {

// A killed process leaves what the kernel holds; a power cut keeps only what
// was synced: the new file must be synced before it replaces the old one.
TEST(NativeKeyFilePowerLossTest, AStoreLeavesTheOldOrTheNewKeyAndAFinishedOneTheNew) {
    const Bytes older(1500, 0xa1);
    const Bytes newer(1500, 0xb2);
    test::TemporaryFolder root;
    const auto store = [&](std::optional<std::int64_t> cut, test::PowerLossMode mode, std::uint32_t seed,
                           std::int64_t* calls) {
        const auto folder = root.file("keys");
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        const auto path = folder + "/history.key";
        storeNativeFileDurably(path, older);
        bool finished = false;
        {
            test::PowerLossDisk disk(folder, cut);
            try {
                storeNativeFileDurably(path, newer);
                finished = true;
            } catch (const std::exception&) {
                // The power went during the store.
            }
            if (calls != nullptr) *calls = disk.mutations();
            disk.applyPowerLoss(mode, seed);
            EXPECT_EQ(disk.problems(), std::vector<std::string>{});
        }
        std::ifstream file(path, std::ios::binary);
        const Bytes found{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        const std::string where = test::powerCutName(cut, mode, seed);
        if (finished) {
            EXPECT_EQ(found, newer) << where;
        } else {
            EXPECT_TRUE(found == older || found == newer) << where << ": a file of " << found.size() << " bytes";
        }
    };
    test::cutAtEveryCall(store, 2, 4);
    // And each mode once more after a finished run, with another seed.
    for (const auto mode : test::kEveryPowerLossMode) store(std::nullopt, mode, 7, nullptr);
}

}  // namespace
}  // namespace ulvox

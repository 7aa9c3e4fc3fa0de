// Replays every fuzz target's committed seeds (fuzz/corpus/<target>/) and
// every crashing input found so far (fuzz/regressions/<target>/) through the
// target's own entry point, compiled into this test, so that a reader which
// breaks one of its promises again fails the ordinary test run, in every
// build and not only in the fuzz tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_replay_targets.h"
#include "ulvox_protocol/bytes.h"

namespace ulvox::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> replayFilesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    if (!fs::is_directory(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

void replayFile(const FuzzReplayTarget& target, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A crash ends the process before any assertion could say which input it was.
    std::cerr << "replaying " << file.string() << '\n';
    EXPECT_EQ(target.run(input.data(), input.size()), 0) << file.string();
}

class FuzzReplayTest : public ::testing::TestWithParam<FuzzReplayTarget> {};

TEST_P(FuzzReplayTest, CommittedSeedsAndRegressionsRunClean) {
    const FuzzReplayTarget& target = GetParam();
    const fs::path root(ULVOX_FUZZ_DIR);
    const auto seeds = replayFilesIn(root / "corpus" / target.name);
    EXPECT_FALSE(seeds.empty()) << "every target has committed seeds";
    for (const auto& file : seeds) replayFile(target, file);
    for (const auto& file : replayFilesIn(root / "regressions" / target.name)) replayFile(target, file);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTest, ::testing::ValuesIn(kFuzzReplayTargets),
                         [](const ::testing::TestParamInfo<FuzzReplayTarget>& target) {
                             return std::string(target.param.name);
                         });

}  // namespace
}  // namespace ulvox::fuzz

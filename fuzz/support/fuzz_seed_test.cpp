// Builds the fuzz targets' seeds afresh from the protocol's writers and runs
// them through the targets, so the committed seeds cannot silently go stale:
// what the writers make today still runs clean. The same test rewrites the
// committed seeds after a format change when ULVOX_FUZZ_SEED_OUT names the
// corpus folder: ULVOX_FUZZ_SEED_OUT=$PWD/fuzz/corpus
// build/dev/ulvox_protocol/ulvox_protocol_tests --gtest_filter='Targets/FuzzSeedTest.*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "fuzz/support/fuzz_seeds.h"
#include "fuzz_replay_targets.h"

namespace ulvox::fuzz {
namespace {

class FuzzSeedTest : public ::testing::TestWithParam<FuzzReplayTarget> {};

TEST_P(FuzzSeedTest, FreshSeedsRunClean) {
    const FuzzReplayTarget& target = GetParam();
    const char* out = std::getenv("ULVOX_FUZZ_SEED_OUT");
    for (const auto& seed : fuzzSeeds(target.name)) {
        std::cerr << "running fresh seed " << target.name << '/' << seed.name << '\n';
        EXPECT_EQ(target.run(seed.input.data(), seed.input.size()), 0) << seed.name;
        if (out == nullptr) continue;
        const std::filesystem::path folder = std::filesystem::path(out) / target.name;
        std::filesystem::create_directories(folder);
        std::ofstream file(folder / seed.name, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(seed.input.data()), static_cast<std::streamsize>(seed.input.size()));
        ASSERT_TRUE(file.good()) << (folder / seed.name).string();
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzSeedTest, ::testing::ValuesIn(kFuzzReplayTargets),
                         [](const ::testing::TestParamInfo<FuzzReplayTarget>& target) {
                             return std::string(target.param.name);
                         });

}  // namespace
}  // namespace ulvox::fuzz

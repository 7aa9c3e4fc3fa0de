// The seed inputs of the fuzz targets, built afresh by the protocol's own
// writers with the fixed identities of fuzz_support.h, in the input layout
// each target's header describes. The committed corpus (fuzz/corpus/) is
// what these wrote; the replay programs write them again on request
// (--write-seeds, or ULVOX_FUZZ_SEED_OUT).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/bytes.h"

namespace ulvox::fuzz {

struct FuzzSeed {
    std::string name;
    Bytes input;
};

// Empty for a target whose seeds were made by hand.
std::vector<FuzzSeed> fuzzSeeds(std::string_view target);

}  // namespace ulvox::fuzz

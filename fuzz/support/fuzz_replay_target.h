// A fuzz target as the replay programs see it: its name and its entry points,
// compiled into the program under names of their own. Each replay program's
// generated table lists the targets it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>

namespace ulvox::fuzz {

struct FuzzReplayTarget {
    const char* name;
    int (*run)(const std::uint8_t* data, std::size_t size);
    // LLVMFuzzerInitialize, where the target has one.
    int (*initialize)(int* argc, char*** argv);
};

// Names the target in test output instead of dumping its bytes.
inline void PrintTo(const FuzzReplayTarget& target, std::ostream* out) { *out << target.name; }

// The targets of this program, from its generated table.
std::span<const FuzzReplayTarget> fuzzReplayTargets();

}  // namespace ulvox::fuzz

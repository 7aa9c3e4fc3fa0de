// A fuzz target as the replay and seed tests see it: its name and its entry
// point, compiled into the test under a name of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace ulvox::fuzz {

struct FuzzReplayTarget {
    const char* name;
    int (*run)(const std::uint8_t* data, std::size_t size);
};

// Names the target in test output instead of dumping its bytes.
inline void PrintTo(const FuzzReplayTarget& target, std::ostream* out) { *out << target.name; }

}  // namespace ulvox::fuzz

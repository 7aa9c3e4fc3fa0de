// Cheap mutations of committed seeds for the replay programs: bit flips, byte
// changes, inserts, deletes, truncation, chunk copies and splices of two
// seeds, drawn from one 64-bit seed so that a failing run is replayed exactly
// by giving the same seed again. It is no search: it only reaches a little
// around each seed in every ordinary test run, where the libFuzzer tree
// searches by coverage in long runs by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "ulvox_protocol/bytes.h"

namespace ulvox::fuzz {

class FuzzMutator {
public:
    // maxSize bounds every mutant; it is at least 1.
    FuzzMutator(std::uint64_t seed, std::size_t maxSize);

    // A copy of seeds[index] with one to four mutations applied; the others
    // are the partners of a splice. seeds must not be empty.
    Bytes mutate(std::span<const Bytes> seeds, std::size_t index);

private:
    std::size_t below(std::size_t bound);
    void mutateOnce(Bytes& input, std::span<const Bytes> seeds);

    std::mt19937_64 m_random;
    std::size_t m_maxSize;
};

}  // namespace ulvox::fuzz

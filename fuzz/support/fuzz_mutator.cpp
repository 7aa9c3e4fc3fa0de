/*
 * Derives a mutant from a copy of one seed by running a few randomly chosen edits in a row, each
 * working on the last one's result. Every choice comes from the one generator, so a mutant depends
 * on the constructor's seed, the inputs and all earlier calls. Adding, dropping or reordering a
 * draw changes what a given seed replays.
 */
#include "fuzz/support/fuzz_mutator.h"

#include <algorithm>
#include <array>

namespace ulvox::fuzz {
namespace {

// Values that sit on the edges of lengths, counts and signed fields.
constexpr std::array<std::uint8_t, 8> kEdgeBytes = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff, 0x20, 0x10};

}  // namespace

FuzzMutator::FuzzMutator(std::uint64_t seed, std::size_t maxSize)
    : m_random(seed), m_maxSize(std::max<std::size_t>(maxSize, 1)) {}

std::size_t FuzzMutator::below(std::size_t bound) {
    // A bound of 0 or 1 leaves one answer and uses up no draw, so how many draws an edit takes can
    // depend on the input's size.
    if (bound <= 1) return 0;
    return static_cast<std::size_t>(m_random() % bound);
}

Bytes FuzzMutator::mutate(std::span<const Bytes> seeds, std::size_t index) {
    Bytes input = seeds[index];
    // Every edit relies on the input starting within the limit and keeps it there.
    if (input.size() > m_maxSize) input.resize(m_maxSize);
    const std::size_t steps = 1 + below(4);
    for (std::size_t step = 0; step < steps; ++step) mutateOnce(input, seeds);
    return input;
}

void FuzzMutator::mutateOnce(Bytes& input, std::span<const Bytes> seeds) {
    enum Kind { flipBit, setByte, edgeByte, insertBytes, deleteBytes, truncate, copyChunk, splice, kinds };
    // kinds comes last and so equals the number of edits; it is never drawn itself.
    auto kind = static_cast<Kind>(below(kinds));
    // Changing a byte needs one to change; grow an empty input instead.
    if (input.empty() && kind != splice) kind = insertBytes;
    switch (kind) {
    case flipBit:
        // The right side of an assignment is evaluated first, so the bit is drawn before the
        // position.
        input[below(input.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
    case setByte:
        input[below(input.size())] = static_cast<std::uint8_t>(m_random());
        break;
    case edgeByte:
        input[below(input.size())] = kEdgeBytes[below(kEdgeBytes.size())];
        break;
    case insertBytes: {
        // At the limit there is no room, so count becomes 0 and the input stays as it is.
        const std::size_t room = m_maxSize - std::min(m_maxSize, input.size());
        const std::size_t count = std::min<std::size_t>(1 + below(8), room);
        const auto at = static_cast<std::ptrdiff_t>(below(input.size() + 1));
        Bytes inserted(count);
        for (auto& byte : inserted) byte = static_cast<std::uint8_t>(m_random());
        input.insert(input.begin() + at, inserted.begin(), inserted.end());
        break;
    }
    case deleteBytes: {
        const std::size_t at = below(input.size());
        // With 10 bytes and at 8, no more than 2 can go.
        const std::size_t count = std::min<std::size_t>(1 + below(8), input.size() - at);
        input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                    input.begin() + static_cast<std::ptrdiff_t>(at + count));
        break;
    }
    case truncate:
        // The new length is below the old one, so at least one byte goes and a single byte becomes
        // an empty input.
        input.resize(below(input.size()));
        break;
    case copyChunk: {
        // A field repeated or moved, the way lengths and records repeat.
        const std::size_t from = below(input.size());
        const std::size_t to = below(input.size());
        const std::size_t count = std::min({1 + below(32), input.size() - from, input.size() - to});
        // The chunk goes through a temporary because source and destination may overlap. The
        // length stays the same: with 10 bytes, from 2 and to 7, at most 3 are overwritten.
        std::copy_n(Bytes(input.begin() + static_cast<std::ptrdiff_t>(from),
                          input.begin() + static_cast<std::ptrdiff_t>(from + count))
                        .begin(),
                    count, input.begin() + static_cast<std::ptrdiff_t>(to));
        break;
    }
    case splice: {
        // This input's head on another seed's tail.
        const Bytes& other = seeds[below(seeds.size())];
        const std::size_t head = below(input.size() + 1);
        const std::size_t tailFrom = below(other.size() + 1);
        input.resize(head);
        // head cannot exceed the limit, so the subtraction does not wrap.
        const std::size_t count = std::min(other.size() - tailFrom, m_maxSize - head);
        input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(tailFrom),
                     other.begin() + static_cast<std::ptrdiff_t>(tailFrom + count));
        break;
    }
    case kinds:
        break;
    }
}

}  // namespace ulvox::fuzz

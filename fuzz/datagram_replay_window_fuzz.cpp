// Drives the replay window of session datagrams with a sequence of steps
// taken off the input, as datagrams arriving in any order, repeated or from
// long ago would. Each step is one byte, then what it needs:
//   0  begin at a floor: 8 bytes
//   1  a datagram at an offset from the highest accepted: 2 bytes, signed
//   2  a datagram at any sequence: 8 bytes
//   3  forget what was seen
// A datagram the window admits is accepted, as the session does once its
// authentication passed. Checked after every step: nothing below the floor
// or already accepted since the last forgetting is admitted again, the
// window keeps no more than its size, and the highest only grows.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_transport/session/datagram_replay_window.h"

namespace {

namespace datagram_replay_window_fuzz {

using ulvox::DatagramReplayWindow;
using ulvox::fuzz::require;

std::uint64_t offsetFrom(const DatagramReplayWindow& window, std::int16_t offset) {
    const std::uint64_t base = window.highest().value_or(window.floor());
    if (offset < 0) {
        const auto back = static_cast<std::uint64_t>(-static_cast<std::int32_t>(offset));
        return back > base ? 0 : base - back;
    }
    const auto ahead = static_cast<std::uint64_t>(offset);
    return ahead > std::numeric_limits<std::uint64_t>::max() - base ? std::numeric_limits<std::uint64_t>::max()
                                                                    : base + ahead;
}

}  // namespace datagram_replay_window_fuzz

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace datagram_replay_window_fuzz;
    if (size > 65536) return 0;
    ulvox::fuzz::FuzzInput input(data, size);
    DatagramReplayWindow window;
    // What was accepted since the window last forgot.
    std::set<std::uint64_t> accepted;
    while (!input.rest().empty()) {
        const auto previous = window.highest();
        const auto step = input.byte() % 4;
        if (step == 0) {
            window.begin(input.number());
            accepted.clear();
            require(!window.highest() && window.seenCount() == 0);
            continue;
        }
        if (step == 3) {
            window.clear();
            accepted.clear();
            require(window.seenCount() == 0 && window.highest() == previous);
            continue;
        }
        std::uint64_t sequence = 0;
        if (step == 1) {
            const auto high = input.byte();
            const auto low = input.byte();
            sequence = offsetFrom(window, static_cast<std::int16_t>(static_cast<std::uint16_t>(high << 8 | low)));
        } else {
            sequence = input.number();
        }
        const bool admitted = window.admits(sequence);
        if (sequence < window.floor()) require(!admitted);
        if (accepted.contains(sequence)) require(!admitted);
        if (admitted) {
            window.accept(sequence);
            accepted.insert(sequence);
            require(!window.admits(sequence));
            require(window.highest() && *window.highest() >= sequence);
        }
        require(!previous || (window.highest() && *window.highest() >= *previous));
        require(window.seenCount() <= DatagramReplayWindow::kSize);
    }
    return 0;
}

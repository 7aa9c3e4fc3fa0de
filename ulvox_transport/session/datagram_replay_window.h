// DatagramReplayWindow: which datagram sequences a session in datagram mode
// may still open. Each sequence is accepted at most once, in any order, while
// it lies within the 1024 values that end at the highest one accepted so far;
// older ones, and those from before datagram mode began, are dropped.
//
// admits() only asks; the session opens the datagram and calls accept() only
// after its authentication passed, so a forged datagram never moves the window.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

namespace ulvox {

class DatagramReplayWindow {
public:
    static constexpr std::uint64_t kSize = 1024;

    // Starts the window at `floor` (the receiving counter when datagram mode
    // began); nothing below it is ever admitted.
    void begin(std::uint64_t floor);
    bool admits(std::uint64_t sequence) const;
    // Records an authenticated sequence and forgets those the window left behind.
    void accept(std::uint64_t sequence);
    void clear();

    std::uint64_t floor() const { return m_floor; }
    // The largest accepted sequence; none until the first is accepted (the
    // window then ends just below the floor).
    std::optional<std::uint64_t> highest() const { return m_highest; }
    std::size_t seenCount() const { return m_seen.size(); }

private:
    std::uint64_t m_floor = 0;
    std::optional<std::uint64_t> m_highest;
    std::set<std::uint64_t> m_seen;
};

}  // namespace ulvox

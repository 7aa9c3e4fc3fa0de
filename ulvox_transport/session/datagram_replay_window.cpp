// The replay window of session datagrams.
#include "ulvox_transport/session/datagram_replay_window.h"

namespace ulvox {

void DatagramReplayWindow::begin(std::uint64_t floor) {
    m_floor = floor;
    m_highest.reset();
    m_seen.clear();
}

bool DatagramReplayWindow::admits(std::uint64_t sequence) const {
    if (sequence < m_floor) return false;
    // Before anything was accepted the window ends at floor - 1, so the
    // floor check above already covers its lower edge.
    if (m_highest && *m_highest >= kSize - 1 && sequence < *m_highest - (kSize - 1)) return false;
    return !m_seen.contains(sequence);
}

void DatagramReplayWindow::accept(std::uint64_t sequence) {
    if (!m_highest || sequence > *m_highest) m_highest = sequence;
    m_seen.insert(sequence);
    if (*m_highest >= kSize - 1) m_seen.erase(m_seen.begin(), m_seen.lower_bound(*m_highest - (kSize - 1)));
}

void DatagramReplayWindow::clear() { m_seen.clear(); }

}  // namespace ulvox

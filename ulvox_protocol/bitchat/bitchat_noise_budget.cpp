/*
 * Decides whether one more handshake or message may start by counting the entries still inside a
 * rolling window. Both public calls go through admit() with their own deque and limits, but share
 * the clock, the busy and closed flags and the last time seen, so a fault met on one kind ends the
 * other as well. Asking and recording are one step: a true answer has already been stored, and a
 * refusal adds no entry.
 */
#include "ulvox_protocol/bitchat/bitchat_noise_budget.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {

BitchatNoiseBudget::BitchatNoiseBudget(ProtocolClockFunction clock, std::function<bool()> current, Classifier known)
    : m_clock(std::move(clock)), m_current(std::move(current)), m_known(std::move(known)) {}

bool BitchatNoiseBudget::allowHandshake(ByteView peerId) {
    return admit(peerId, m_handshakes, kHandshakeWindow, kHandshakesInTotal, kHandshakesPerPeer,
                 kHandshakesOfStrangers);
}

bool BitchatNoiseBudget::allowMessage(ByteView peerId) {
    return admit(peerId, m_messages, kMessageWindow, kMessagesInTotal, kMessagesPerPeer, kMessagesOfStrangers);
}

bool BitchatNoiseBudget::stranger(ByteView peerId) {
    if (!m_known) return false;
    try {
        return !m_known(peerId);
    } catch (...) {
        return true;
    }
}

bool BitchatNoiseBudget::current() {
    if (m_closed) return false;
    if (!m_current || !m_current()) {
        close();
        return false;
    }
    // The callback may have closed the budget itself.
    return !m_closed;
}

bool BitchatNoiseBudget::admit(ByteView peerId, std::deque<Entry>& entries, std::chrono::seconds window,
                               std::size_t total, std::size_t perPeer, std::size_t ofStrangers) {
    // Thrown ahead of the try block, so an id of the wrong length reaches the caller as an error
    // and does not close the budget.
    if (peerId.size() != PeerId().size()) throw FormatError("Invalid Bitchat budget peer ID");
    // A call from inside the budget's own callbacks answers false.
    if (m_closed || m_busy) return false;
    m_busy = true;
    bool admitted = false;
    try {
        if (current()) {
            const ProtocolTime now = m_clock();
            // The clock is a callback too and may have closed the budget, so the owner is asked
            // again before the reading is used.
            if (!current()) {
                admitted = false;
            } else if (m_lastSeen && now < *m_lastSeen) {
                close();
            } else {
                m_lastSeen = now;
                // An entry exactly one window old has expired: a handshake admitted at 100 s still
                // counts at 159 s, but no longer at 160 s.
                const ProtocolTime cutoff = now - window;
                // Entries are in time order: the clock never goes back here.
                while (!entries.empty() && entries.front().at <= cutoff) entries.pop_front();
                PeerId peer{};
                std::copy(peerId.begin(), peerId.end(), peer.begin());
                const auto ofPeer = static_cast<std::size_t>(std::count_if(
                    entries.begin(), entries.end(), [&peer](const Entry& entry) { return entry.peer == peer; }));
                // A stranger counts against the strangers' share as well as
                // the totals; the rest of each total is kept for known peers.
                const bool unknown = stranger(peerId);
                const auto ofUnknown = unknown ? static_cast<std::size_t>(std::count_if(
                                                     entries.begin(), entries.end(),
                                                     [](const Entry& entry) { return entry.stranger; }))
                                               : 0;
                if (entries.size() < total && ofPeer < perPeer && (!unknown || ofUnknown < ofStrangers)) {
                    // The classification is stored with the entry, so a peer that becomes known
                    // later still weighs on the strangers' share until its old entries expire.
                    entries.push_back({now, peer, unknown});
                    admitted = true;
                }
            }
        }
    } catch (...) {
        close();
        admitted = false;
    }
    m_busy = false;
    return admitted;
}

void BitchatNoiseBudget::close() {
    m_closed = true;
    m_handshakes.clear();
    m_messages.clear();
    m_lastSeen.reset();
}

}  // namespace ulvox::bitchat

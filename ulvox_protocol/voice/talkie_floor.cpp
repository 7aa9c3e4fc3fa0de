/*
 * Keeps three tables about other people's talking: who speaks now, which (author, intent) pairs
 * were already seen, and which authors must wait after a turn. receive() prunes by the clock, then
 * consults the replay table before it lets a signal change the speakers, so a repeated or late one
 * is stopped first. prune() turns expired speakers into cooldowns, and speakers() and nextExpiry()
 * run it before they answer. close() empties the tables, and receive() refuses from then on.
 */
#include "ulvox_protocol/voice/talkie_floor.h"

#include <algorithm>

#include "ulvox_protocol/errors.h"

namespace ulvox {

TalkieFloor::TalkieFloor(std::size_t observationBound, Clock clock)
    : m_bound(observationBound), m_clock(std::move(clock)) {
    if (observationBound < 1 || observationBound > kMaxObservationBound) throw ArgumentError(kInvalidBounds);
}

std::chrono::microseconds TalkieFloor::prune() {
    const auto now = m_clock();
    // Speakers go before cooldowns, so a turn that ended long ago gets a cooldown that the next
    // step removes at once: one that expired 7 s ago has been over its 6 s wait for 1 s.
    for (auto it = m_speakers.begin(); it != m_speakers.end();) {
        if (it->second.until <= now) {
            // The cooldown counts from the expiry, not from this pruning.
            m_cooldowns[it->first] = it->second.until + kCooldown;
            it = m_speakers.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(m_cooldowns, [now](const auto& entry) { return entry.second <= now; });
    std::erase_if(m_replays, [now](const auto& entry) { return entry.second.until <= now; });
    return now;
}

bool TalkieFloor::receive(const std::string& author, const TalkieFloorSignal& signal) {
    if (m_closed) return false;
    if (author.empty() || author.size() > kMaxAuthorLength) return false;
    const auto now = prune();
    auto key = std::make_pair(author, signal.intent());
    const auto entry = m_replays.find(key);
    if (!signal.state()) {
        if (entry != m_replays.end() && entry->second.ended) return false;
        if (entry == m_replays.end() && m_replays.size() >= kReplayLimit) return false;
        // A release never extends how long the pair is remembered.
        const auto until = entry != m_replays.end() ? entry->second.until : now + kReplayLifetime;
        // Recorded even when no claim was seen, so a claim that arrives after its release finds
        // the pair and is refused.
        m_replays[std::move(key)] = Replay{true, until};
        const auto speaker = m_speakers.find(author);
        if (speaker != m_speakers.end() && speaker->second.token == signal.intent()) {
            m_speakers.erase(speaker);
            m_cooldowns[author] = now + kCooldown;
        }
        return true;
    }
    if (entry != m_replays.end()) return false;
    if (m_replays.size() >= kReplayLimit) return false;
    // Recorded before the floor is checked: a claim refused by a cooldown or a full table stays
    // refused while the pair is remembered, and the author needs a new intent.
    m_replays.emplace(std::move(key), Replay{false, now + kReplayLifetime});
    if (!m_speakers.contains(author) && !m_cooldowns.contains(author) && m_speakers.size() < m_bound) {
        m_speakers.emplace(author, Speaker{signal.intent(), now + kObservationLifetime});
        return true;
    }
    return false;
}

std::vector<std::string> TalkieFloor::speakers() {
    prune();
    std::vector<std::string> authors;
    authors.reserve(m_speakers.size());
    // std::map orders UTF-8 keys by byte, which is code-point order: the
    // same as code-unit order for every id outside the surrogate range.
    for (const auto& entry : m_speakers) authors.push_back(entry.first);
    return authors;
}

std::optional<std::chrono::microseconds> TalkieFloor::nextExpiry() {
    prune();
    std::optional<std::chrono::microseconds> earliest;
    for (const auto& entry : m_speakers) {
        if (!earliest || entry.second.until < *earliest) earliest = entry.second.until;
    }
    return earliest;
}

void TalkieFloor::retainWhere(const std::function<bool(const std::string& author)>& keep) {
    std::erase_if(m_speakers, [&keep](const auto& entry) { return !keep(entry.first); });
}

void TalkieFloor::close() {
    m_closed = true;
    m_speakers.clear();
    m_replays.clear();
    m_cooldowns.clear();
}

}  // namespace ulvox

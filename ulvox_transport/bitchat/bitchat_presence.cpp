/*
 * Keeps a short list of announced people, every change and reading of which hangs on callbacks
 * that may fail or call back in. current() asks the owner and now() wraps the clock in two such
 * checks; either one empties the presence through retire() when the answer is bad. remember()
 * turns one accepted event into a change of m_people, calling prune() and makeRoom() before a new
 * announcer is added. people() and person() both read through showing(), which ages the list first
 * and then requires an attached link.
 */
#include "ulvox_transport/bitchat/bitchat_presence.h"

#include <map>

#include <algorithm>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/social_profile.h"

namespace ulvox::bitchat {

BitchatPresence::BitchatPresence(std::function<bool()> isCurrent, ProtocolClockFunction clock,
                                 std::function<bool()> hideSystemPeers)
    : m_isCurrent(std::move(isCurrent)), m_clock(std::move(clock)), m_hideSystemPeers(std::move(hideSystemPeers)) {}

// A nested call, made from inside m_isCurrent, finds m_checking set and retires the presence. The
// outer call then sees m_retired and answers false too, even if the callback itself returned true.
bool BitchatPresence::current() {
    if (m_retired) return false;
    if (m_checking) {
        // The owner's check asked back into this one.
        retire();
        return false;
    }
    m_checking = true;
    bool answer = false;
    try {
        answer = m_isCurrent && m_isCurrent();
    } catch (...) {
        // An owner that cannot answer is gone.
        answer = false;
    }
    m_checking = false;
    if (!answer || m_retired) {
        retire();
        return false;
    }
    return true;
}

void BitchatPresence::retire() {
    m_retired = true;
    m_people.clear();
    m_links.clear();
}

// The owner is asked again after the clock because the clock callback may itself have ended or
// retired the presence. A time equal to the last one is accepted; only an earlier one retires.
std::optional<ProtocolTime> BitchatPresence::now() {
    if (!current()) return std::nullopt;
    ProtocolTime time;
    try {
        time = m_clock();
    } catch (...) {
        retire();
        return std::nullopt;
    }
    if (!current()) return std::nullopt;
    if (m_lastObserved && time < *m_lastObserved) {
        // A clock that goes back would keep people for ever or drop them at
        // random: nothing it says can be trusted from now on.
        retire();
        return std::nullopt;
    }
    m_lastObserved = time;
    return time;
}

// The bound is strict: someone last heard at second 100 is still held at second 145 and goes at
// the first prune after that.
void BitchatPresence::prune(ProtocolTime time) {
    std::erase_if(m_people, [time](const Presence& held) { return time - held.person.lastSeen > kForgetAfter; });
}

// The iterator is good only until m_people next grows or loses an entry, so callers search again
// after such a step.
std::vector<BitchatPresence::Presence>::iterator BitchatPresence::find(const std::string& peer) {
    return std::find_if(m_people.begin(), m_people.end(),
                        [&peer](const Presence& held) { return held.person.peer == peer; });
}

bool BitchatPresence::eventCurrent(const BitchatPresenceEvent& event) {
    try {
        return event.current && event.current();
    } catch (...) {
        // A scope that cannot answer is over.
        return false;
    }
}

bool BitchatPresence::remember(const BitchatPresenceEvent& event) {
    if (!current() || !eventCurrent(event)) return false;
    const auto time = now();
    // now() has run the owner's check and the clock, either of which may have ended the event's
    // scope, so both currencies are asked again before anything changes.
    if (!time || !current() || !eventCurrent(event)) return false;
    if (event.sender.size() != 8) return false;
    const std::string peer = hexEncode(event.sender);
    switch (event.kind) {
    case BitchatPresenceEvent::Kind::leave: {
        const auto found = find(peer);
        if (found == m_people.end()) return false;
        m_people.erase(found);
        return true;
    }
    // A message only renews someone who has announced: it keeps the nickname and moves lastSeen.
    // From an unknown sender it adds nobody, since there is no nickname to show.
    case BitchatPresenceEvent::Kind::message: {
        const auto found = find(peer);
        if (found == m_people.end()) return false;
        found->person = BitchatPerson{peer, found->person.nickname, *time};
        return true;
    }
    case BitchatPresenceEvent::Kind::announce: {
        if (!event.announcement) return false;
        // Expired people go first, so that they neither count towards the bounds nor cause a live
        // person to be evicted.
        prune(*time);
        if (find(peer) == m_people.end()) makeRoom(event.source);
        std::string nickname = sanitizeNickname(event.announcement->nickname());
        if (!current() || !eventCurrent(event)) return false;
        auto found = find(peer);
        if (found == m_people.end()) {
            m_people.push_back(Presence{});
            found = std::prev(m_people.end());
            // Set on insertion only: a person who announces again over another link still counts
            // towards the link that first brought them.
            found->source = event.source;
        }
        found->person = BitchatPerson{peer, std::move(nickname), *time};
        found->systemPeer = event.announcement->systemPeer();
        return true;
    }
    case BitchatPresenceEvent::Kind::file:
        return false;
    }
    return false;
}

// Removes at most one person. With 256 held, 120 from link A, 100 from B and 36 from C, a newcomer
// over C is under the 128 bound, so the full list decides and A loses its stalest person.
void BitchatPresence::makeRoom(const std::shared_ptr<const void>& source) {
    const auto sameSource = [](const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
        // Compares ownership rather than addresses, which still works after a link has been
        // destroyed. Events without a source all compare equal and so share one bound of 128.
        return !a.owner_before(b) && !b.owner_before(a);
    };
    const std::weak_ptr<const void> from = source;
    std::size_t fromSource = 0;
    for (const auto& held : m_people) fromSource += sameSource(held.source, from) ? 1 : 0;
    std::optional<std::weak_ptr<const void>> whose;
    if (fromSource >= kMaximumPerSource) {
        whose = from;
    } else if (m_people.size() >= kMaximumPeople) {
        // The link that brought most, which a flood of made-up announcers is.
        std::map<std::weak_ptr<const void>, std::size_t, std::owner_less<std::weak_ptr<const void>>> counts;
        std::size_t most = 0;
        for (const auto& held : m_people) {
            const std::size_t count = ++counts[held.source];
            // Strictly greater, so of two links with equal counts the one that reaches that count
            // first in list order is chosen.
            if (count > most) {
                most = count;
                whose = held.source;
            }
        }
    }
    if (!whose) return;
    // Of that link's people, the one heard longest ago (the first to come
    // of those heard at the same moment).
    auto stalest = m_people.end();
    for (auto it = m_people.begin(); it != m_people.end(); ++it) {
        if (!sameSource(it->source, *whose)) continue;
        if (stalest == m_people.end() || it->person.lastSeen < stalest->person.lastSeen) stalest = it;
    }
    if (stalest != m_people.end()) m_people.erase(stalest);
}

bool BitchatPresence::attach(const std::shared_ptr<const void>& link) {
    if (!link || !current()) return false;
    // A set does not replace an equivalent element on insert, so the old pointer is erased first;
    // attaching the same link twice leaves one registration.
    detach(link);
    if (!current()) return false;
    m_links.insert(link);
    return true;
}

void BitchatPresence::detach(const std::shared_ptr<const void>& link) { m_links.erase(link); }

bool BitchatPresence::showing() {
    const auto time = now();
    if (!time) return false;
    // Pruning comes before the link test, so people go on ageing out while no link is attached.
    prune(*time);
    return !m_links.empty() && current();
}

std::vector<BitchatPerson> BitchatPresence::people() {
    std::vector<BitchatPerson> listed;
    if (!showing()) return listed;
    bool hide = false;
    try {
        hide = m_hideSystemPeers && m_hideSystemPeers();
    } catch (...) {
        // Unsure whether the own mesh has links: keep them hidden.
        hide = true;
    }
    // The callback has finished before this loop starts, so if it retired the presence the loop
    // meets an empty list instead of a broken iterator.
    for (const auto& held : m_people) {
        if (hide && held.systemPeer) continue;
        listed.push_back(held.person);
    }
    return listed;
}

// Does not ask m_hideSystemPeers, so a person left out of people() can still be found here by peer
// id.
std::optional<BitchatPerson> BitchatPresence::person(const std::string& peer) {
    if (!showing()) return std::nullopt;
    const auto found = find(peer);
    if (found == m_people.end()) return std::nullopt;
    return found->person;
}

}  // namespace ulvox::bitchat

// BitchatPresence: the Bitchat people near the device as one persona sees
// them: who announced themselves, under which nickname, and when they were
// last heard. A discovery generation owns one, feeds it the announcements,
// messages and leaves its public channel accepted, and attaches and detaches
// its links; the screens read `people` and `person`.
//
// A person is forgotten more than 45 seconds after they were last heard; at
// most 256 people are held, at most 128 of them first heard over one link.
// Past either bound a new announcer takes the place of the person heard
// longest ago of that link, or of the link that brought most, so announcers
// made up by one neighbour cannot keep new people off the list. Without an
// attached link the presence keeps its people but shows none of them.
//
// Nothing raises: a failing currency check, a clock that throws or goes back
// retire the presence, which is empty from then on. All calls are
// synchronous and run on the event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox::bitchat {

struct BitchatPerson {
    // The sender's peer id, 16 lower-case hexadecimal digits.
    std::string peer;
    // The announced nickname after nickname sanitising.
    std::string nickname;
    ProtocolTime lastSeen;

    bool operator==(const BitchatPerson&) const = default;
};

// What the presence takes of one public event its channel accepted.
struct BitchatPresenceEvent {
    enum class Kind { announce, message, leave, file };

    Kind kind = Kind::message;
    // The frame's 8-byte sender id.
    Bytes sender;
    // For `announce`.
    std::optional<BitchatAnnouncement> announcement;
    // The currency of the scope the event was received in; may throw.
    std::function<bool()> current;
    // The link it came over (by identity; none when not known), whose
    // announcers share one bound.
    std::shared_ptr<const void> source;
};

class BitchatPresence {
public:
    static constexpr std::chrono::seconds kForgetAfter{45};
    static constexpr std::size_t kMaximumPeople = 256;
    static constexpr std::size_t kMaximumPerSource = 128;

    // `isCurrent` is the owner's currency and `hideSystemPeers` whether
    // people announcing this application are left out of `people`; both and
    // `clock` may throw.
    BitchatPresence(std::function<bool()> isCurrent, ProtocolClockFunction clock,
                    std::function<bool()> hideSystemPeers);

    bool current();
    // Whether the people list changed.
    bool remember(const BitchatPresenceEvent& event);
    // Registers a link by its identity; false when not current.
    bool attach(const std::shared_ptr<const void>& link);
    void detach(const std::shared_ptr<const void>& link);
    // In the order in which they first announced themselves.
    std::vector<BitchatPerson> people();
    std::optional<BitchatPerson> person(const std::string& peer);
    void retire();

private:
    struct Presence {
        BitchatPerson person;
        bool systemPeer = false;
        std::weak_ptr<const void> source;
    };

    std::optional<ProtocolTime> now();
    void prune(ProtocolTime time);
    bool eventCurrent(const BitchatPresenceEvent& event);
    // Takes the time and prunes; false when nothing may be shown.
    bool showing();
    std::vector<Presence>::iterator find(const std::string& peer);
    // Makes room for a new announcer from `source`, when a bound is reached.
    void makeRoom(const std::shared_ptr<const void>& source);

    std::function<bool()> m_isCurrent;
    ProtocolClockFunction m_clock;
    std::function<bool()> m_hideSystemPeers;
    // In insertion order; at most 256 entries, so a scan is cheap.
    std::vector<Presence> m_people;
    std::set<std::shared_ptr<const void>, std::owner_less<std::shared_ptr<const void>>> m_links;
    std::optional<ProtocolTime> m_lastObserved;
    bool m_retired = false;
    bool m_checking = false;
};

}  // namespace ulvox::bitchat

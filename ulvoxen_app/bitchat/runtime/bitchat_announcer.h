// BitchatAnnouncer: the persona's announcement (type 1) on every usable
// link of one discovery generation, at most once per announcement interval
// per link (30 s, 60 s in the power-saver modes), carrying in turn the
// recognition tag of each contact the transport lends.
//
// The two ends of a link become usable one after the other. The first
// announcement goes out as soon as this end is, and the far end drops
// whatever reaches it while it is still opening; without the neighbour's
// keys it then drops its public posts too, until the interval brings the
// next announcement. So the neighbour's first own announcement over a
// link, which shows that its end is open, is answered once with this
// device's announcement, whatever the interval.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {
class BleBitchatLink;
}

namespace ulvox::bitchat {

class BitchatDiscoveryGeneration;

class BitchatAnnouncer {
public:
    static constexpr std::size_t kTaggedNicknameBytes = 16;

    static QCoro::Task<void> announce(std::shared_ptr<BitchatDiscoveryGeneration> generation);

    void forget(const std::shared_ptr<BleBitchatLink>& link) {
        m_announcedAt.erase(link);
        m_heard.erase(link);
        m_answering.erase(link);
    }
    void clear() {
        m_announcedAt.clear();
        m_heard.clear();
        m_answering.clear();
    }
    // The neighbour announced itself over the link (its own announcement,
    // not a relayed one). True the first time for the link: the next
    // announcement then goes to it too.
    bool heard(const std::shared_ptr<BleBitchatLink>& link) {
        if (!m_heard.insert(link).second) return false;
        m_answering.insert(link);
        return true;
    }
    void forgetRecognized() { m_lastRecognized.reset(); }
    const std::optional<std::string>& lastRecognized() const { return m_lastRecognized; }

private:
    std::map<std::shared_ptr<BleBitchatLink>, ProtocolTime> m_announcedAt;
    // Links whose neighbour announced itself; those still to be answered.
    std::set<std::shared_ptr<BleBitchatLink>> m_heard;
    std::set<std::shared_ptr<BleBitchatLink>> m_answering;
    std::optional<std::string> m_lastRecognized;
    bool m_announcing = false;
};

}  // namespace ulvox::bitchat

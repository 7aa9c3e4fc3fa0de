// BitchatAnnouncer: the persona's announcement (type 1) on every usable
// link of one discovery generation, at most once per announcement interval
// per link (30 s, 60 s in the power-saver modes), carrying in turn the
// recognition tag of each contact the transport lends.
#pragma once

#include <map>
#include <memory>
#include <optional>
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

    void forget(const std::shared_ptr<BleBitchatLink>& link) { m_announcedAt.erase(link); }
    void clear() { m_announcedAt.clear(); }
    void forgetRecognized() { m_lastRecognized.reset(); }
    const std::optional<std::string>& lastRecognized() const { return m_lastRecognized; }

private:
    std::map<std::shared_ptr<BleBitchatLink>, ProtocolTime> m_announcedAt;
    std::optional<std::string> m_lastRecognized;
    bool m_announcing = false;
};

}  // namespace ulvox::bitchat

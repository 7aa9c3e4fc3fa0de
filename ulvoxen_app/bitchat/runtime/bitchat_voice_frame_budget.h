// BitchatVoiceFrameBudget: the largest packet that can go to every usable link
// of one discovery generation at once, by which the public room and the
// private peers size voice frames. One read at a time; a read bound to a
// route token fails once the last usable link went and the token changed.
#pragma once

#include <memory>
#include <optional>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_generation.h"

namespace ulvox::bitchat {

class BitchatVoiceFrameBudget {
public:
    static constexpr const char* kStillOwned = "Original voice budget read still owned";
    static constexpr const char* kUnavailable = "Original voice budget unavailable";
    static constexpr const char* kRetired = "Original voice budget retired";
    static constexpr const char* kAttUnavailable = "Original ATT value unavailable";

    static SharedResult<int> read(std::shared_ptr<BitchatDiscoveryGeneration> generation, BitchatRouteToken token);

private:
    struct InFlight {
        std::shared_ptr<BitchatRoomRadio> binding;
        BitchatRouteToken token;
        SharedResult<int> result;
    };

    static QCoro::Task<int> measure(std::shared_ptr<BitchatDiscoveryGeneration> generation,
                                    std::shared_ptr<BitchatRoom> room, std::shared_ptr<BitchatRoomRadio> binding,
                                    BitchatRouteToken token);

    std::optional<InFlight> m_inFlight;
};

}  // namespace ulvox::bitchat

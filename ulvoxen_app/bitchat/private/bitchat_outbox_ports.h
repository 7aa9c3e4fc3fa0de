// What a private Bitchat outbox takes from its surroundings: the public
// room it shares its history context with and the moderation of its peer
// that the room lends it (the room's own BitchatModerationLoan), and the
// Bitchat mode of the account as captured when the outbox is made. The room
// and the mode are reached only through these narrow ports, so the outbox
// can be made and tested without them; bitchatOutboxRoom binds the real
// room.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ulvox_async/shared_result.h"

namespace ulvox {
class DatabaseService;
}

namespace ulvox::bitchat {

class BitchatHistoryStore;
class BitchatModerationLoan;
class BitchatPublicRoom;

// The room as the outbox sees it.
class BitchatOutboxRoom {
public:
    virtual ~BitchatOutboxRoom() = default;
    virtual bool current() = 0;
    // The room's history store, or null while the room has no history
    // context.
    virtual BitchatHistoryStore* history() = 0;
    // ArgumentError "Invalid foreign Noise fingerprint" unless 64 lower-case
    // hexadecimal digits.
    virtual std::shared_ptr<BitchatModerationLoan> borrowModeration(const std::string& fingerprint) = 0;
};

// The outbox's view of the real public room.
std::shared_ptr<BitchatOutboxRoom> bitchatOutboxRoom(std::shared_ptr<BitchatPublicRoom> room);

// The Bitchat mode of the signed-in account, as BitchatModeRuntime hands
// it out: its account, the id of the mesh identity that owns the consent
// records, the history database and two captures that die with the mode
// choice or the policy inputs they were taken under.
struct BitchatOutboxMode {
    std::string account;
    std::string owner;
    DatabaseService* database = nullptr;
    std::function<bool()> read;
    std::function<bool()> images;
};

}  // namespace ulvox::bitchat

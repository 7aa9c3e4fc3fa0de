// What a private Bitchat outbox takes from its surroundings: the public
// room it shares its history context with and the moderation of its peer
// that the room lends it, and the Bitchat mode of the account as captured
// when the outbox is made. The room and the mode are reached only through
// these narrow ports, so the outbox can be made and tested without them.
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
class BitchatPeerModeration;

// The room's moderation of one peer, lent for as long as the borrower lives.
class BitchatModerationLoan {
public:
    virtual ~BitchatModerationLoan() = default;
    // Latches false: once the room stops being current or the loan is retired.
    virtual bool current() = 0;
    // The peer's moderation once it has loaded its stored choices.
    virtual SharedResult<std::shared_ptr<BitchatPeerModeration>> ready() = 0;
    virtual void retire() = 0;
    // Retires the loan and completes once the room took it back.
    virtual SharedResult<void> close() = 0;
};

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

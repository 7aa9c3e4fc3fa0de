// BitchatRoomReads: the reads the screens make of the public room: a page of
// stored public history, filtered by the authors' choices, and the list of
// the account's blocked and muted peers with the choices not yet saved.
// Both tie what they read to the room's moderation stores and prune them
// afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_types.h"

namespace ulvox::bitchat {

class BitchatHistoryStore;
class BitchatRoomModerations;

class BitchatRoomReads : public std::enable_shared_from_this<BitchatRoomReads> {
public:
    static constexpr std::size_t kPageRows = 256;

    struct Host {
        std::function<SharedResult<void>()> ready;
        std::function<bool()> roomCurrent;
        std::function<void()> roomCheck;
        std::function<std::shared_ptr<BitchatHistoryStore>()> history;
    };

    BitchatRoomReads(Host host, std::shared_ptr<BitchatRoomModerations> moderations);

    QCoro::Task<BitchatRoomHistoryPage> page(std::optional<std::int64_t> beforeSequence);
    QCoro::Task<std::vector<BitchatLocalChoice>> localChoices(std::string after);

private:
    Host m_host;
    std::shared_ptr<BitchatRoomModerations> m_moderations;
};

}  // namespace ulvox::bitchat

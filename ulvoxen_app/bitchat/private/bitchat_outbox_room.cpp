#include "ulvoxen_app/bitchat/private/bitchat_outbox_ports.h"

#include <utility>

#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/room/bitchat_moderation_loan.h"
#include "ulvoxen_app/bitchat/room/bitchat_public_room.h"

namespace ulvox::bitchat {

namespace {

// The room's history store is installed once it is ready; the outbox shares
// it and borrows the peer's moderation from the room's own loans.
class PublicOutboxRoom final : public BitchatOutboxRoom {
public:
    explicit PublicOutboxRoom(std::shared_ptr<BitchatPublicRoom> room) : m_room(std::move(room)) {}

    bool current() override { return m_room->current(); }
    BitchatHistoryStore* history() override { return m_room->history().get(); }
    std::shared_ptr<BitchatModerationLoan> borrowModeration(const std::string& fingerprint) override {
        return m_room->borrowModeration(fingerprint);
    }

private:
    std::shared_ptr<BitchatPublicRoom> m_room;
};

}  // namespace

std::shared_ptr<BitchatOutboxRoom> bitchatOutboxRoom(std::shared_ptr<BitchatPublicRoom> room) {
    return std::make_shared<PublicOutboxRoom>(std::move(room));
}

}  // namespace ulvox::bitchat

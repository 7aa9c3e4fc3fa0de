/*
 * Adapts a BitchatPublicRoom to the BitchatRoom interface and supplies the factory that makes such
 * rooms. Most calls pass straight through to the room, which holds the state. The exceptions are
 * receive, which drops the room's answer, and authorChoice and recovery, which turn a state that
 * is not ready into an empty optional.
 */
#include "ulvoxen_app/bitchat/runtime/bitchat_public_room_binding.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"
#include "ulvoxen_app/bitchat/room/bitchat_public_room.h"

namespace ulvox::bitchat {

// The room must not be null, as the methods use it without a check.
BitchatPublicRoomBinding::BitchatPublicRoomBinding(std::shared_ptr<BitchatPublicRoom> room) : m_room(std::move(room)) {}

bool BitchatPublicRoomBinding::current() { return m_room->current(); }

SharedResult<void> BitchatPublicRoomBinding::ready() { return m_room->ready(); }

std::shared_ptr<BitchatRoomRadio> BitchatPublicRoomBinding::attachRadio(BitchatRoomRadioParts parts) {
    return m_room->attachRadio(std::move(parts));
}

void BitchatPublicRoomBinding::retireRadio(const std::shared_ptr<BitchatRoomRadio>& radio) { m_room->retireRadio(radio); }

SharedResult<void> BitchatPublicRoomBinding::closeRadio(const std::shared_ptr<BitchatRoomRadio>& radio) {
    return m_room->closeRadio(radio);
}

bool BitchatPublicRoomBinding::ownsRadio(const std::shared_ptr<BitchatRoomRadio>& radio) {
    return m_room->ownsRadio(radio);
}

QCoro::Task<void> BitchatPublicRoomBinding::receive(BitchatFrame frame, std::string source, BitchatGate admission,
                                                    std::shared_ptr<BitchatRoomRadio> radio) {
    // The task finishes when the room's shared result does. Its bool is dropped, so a caller
    // learns that handling ended but not whether the frame was stored.
    const SharedResult<bool> stored = m_room->receive(std::move(frame), std::move(source), std::move(admission),
                                                      std::move(radio));
    co_await stored;
}

std::optional<BitchatAuthorChoice> BitchatPublicRoomBinding::authorChoice(const std::string& author) {
    const std::shared_ptr<BitchatPeerModeration> moderation = m_room->authorChoice(author);
    // None means that the choice is not known, which differs from a known choice with nothing set:
    // that gives false for both muted and blocked.
    if (!moderation || !moderation->current() || !moderation->known()) return std::nullopt;
    return BitchatAuthorChoice{moderation->muted(), moderation->blocked()};
}

bool BitchatPublicRoomBinding::publicAuthorAllowed(const std::string& author) {
    return m_room->publicAuthorAllowed(author);
}

void BitchatPublicRoomBinding::retire() { m_room->retire(); }

SharedResult<void> BitchatPublicRoomBinding::close() { return m_room->close(); }

std::optional<BitchatRoomRecovery> BitchatPublicRoomBinding::recovery() {
    // The history check must come first, so the room is not asked for a recovery before it has a
    // store.
    if (!m_room->history()) return std::nullopt;
    return m_room->recovery();
}

BitchatRoomFactory bitchatPublicRoomFactory(std::shared_ptr<BitchatRoomTransport> transport) {
    return [transport](BitchatRoomOptions options) -> std::shared_ptr<BitchatRoom> {
        // The database is checked before options are moved from and before it is dereferenced
        // below. The rooms made by one factory share the captured transport.
        if (!options.database) throw ArgumentError(BitchatPublicRoom::kOriginalAccount);
        auto room = BitchatPublicRoom::create(std::move(options.account), std::move(options.notify),
                                              std::move(options.current), *options.database, std::move(options.images),
                                              std::move(options.publicMessages), std::move(options.nickname),
                                              std::move(options.recovery), transport);
        return std::make_shared<BitchatPublicRoomBinding>(std::move(room));
    };
}

}  // namespace ulvox::bitchat

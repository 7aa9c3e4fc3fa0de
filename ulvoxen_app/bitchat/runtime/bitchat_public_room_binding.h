// The runtime's view of the real public room: BitchatRoom over a
// BitchatPublicRoom, and the room factory the composition root hands the
// discovery runtime. The room reaches the transport service through the
// BitchatRoomTransport it is given.
#pragma once

#include <memory>

#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_ports.h"

namespace ulvox::bitchat {

class BitchatPublicRoom;

class BitchatPublicRoomBinding final : public BitchatRoom {
public:
    explicit BitchatPublicRoomBinding(std::shared_ptr<BitchatPublicRoom> room);

    // The room behind the binding, for the private side and the screens.
    const std::shared_ptr<BitchatPublicRoom>& room() const { return m_room; }

    bool current() override;
    SharedResult<void> ready() override;
    std::shared_ptr<BitchatRoomRadio> attachRadio(BitchatRoomRadioParts parts) override;
    void retireRadio(const std::shared_ptr<BitchatRoomRadio>& radio) override;
    SharedResult<void> closeRadio(const std::shared_ptr<BitchatRoomRadio>& radio) override;
    bool ownsRadio(const std::shared_ptr<BitchatRoomRadio>& radio) override;
    QCoro::Task<void> receive(BitchatFrame frame, std::string source, BitchatGate admission,
                              std::shared_ptr<BitchatRoomRadio> radio) override;
    // None until the author's moderation has been loaded by the room.
    std::optional<BitchatAuthorChoice> authorChoice(const std::string& author) override;
    bool publicAuthorAllowed(const std::string& author) override;
    void retire() override;
    SharedResult<void> close() override;
    // None while the room has no history store (it never became ready).
    std::optional<BitchatRoomRecovery> recovery() override;

private:
    std::shared_ptr<BitchatPublicRoom> m_room;
};

// Makes a BitchatPublicRoom per call over `transport`; the options' database
// must be the transport service's history database.
BitchatRoomFactory bitchatPublicRoomFactory(std::shared_ptr<BitchatRoomTransport> transport);

}  // namespace ulvox::bitchat

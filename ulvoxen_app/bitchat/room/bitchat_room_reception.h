// BitchatRoomReception: the path of one received public frame through the
// room: the binding's claim (one receive at a time), the ingress, and the
// admission of the author the ingress asks for: the transport's external
// ingress windows (per author and per link) and the author's moderation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvoxen_app/bitchat/room/bitchat_public_ingress.h"

namespace ulvox::bitchat {

class BitchatRoomModerations;
class BitchatRoomRadio;
class BitchatRoomTransport;

class BitchatRoomReception : public std::enable_shared_from_this<BitchatRoomReception> {
public:
    struct Host {
        std::function<bool()> roomCurrent;
        std::function<bool(const std::shared_ptr<BitchatRoomRadio>&)> ownsRadio;
        std::function<std::int64_t()> nowMilliseconds;
        std::function<void()> changed;
    };

    BitchatRoomReception(Host host, std::shared_ptr<BitchatRoomTransport> transport,
                         std::shared_ptr<BitchatRoomModerations> moderations);

    // The admission the binding's ingress asks for each event.
    BitchatPublicIngress::Admit admission(std::weak_ptr<BitchatRoomRadio> radio);
    // StateError "Original public ingress busy" while the binding holds a claim.
    QCoro::Task<bool> receive(BitchatFrame frame, std::string source, std::function<bool()> admission,
                              std::shared_ptr<BitchatRoomRadio> radio);

private:
    QCoro::Task<std::optional<BitchatPublicIngress::Admission>> admit(std::shared_ptr<BitchatRoomRadio> radio,
                                                                      BitchatPublicEvent event,
                                                                      std::string fingerprint);

    Host m_host;
    std::shared_ptr<BitchatRoomTransport> m_transport;
    std::shared_ptr<BitchatRoomModerations> m_moderations;
};

}  // namespace ulvox::bitchat

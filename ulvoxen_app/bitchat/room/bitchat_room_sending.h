// BitchatRoomSending: what the public room sends through its current radio:
// the parts of a text, one image, one voice note. Each send prepares its
// signed frames on the radio's public channel, publishes them under the
// mesh's public rate limit while recording them in the radio's history
// store, remembers them as sent in the runtime's public cache (so their
// echoes are dropped) and writes them in order. A live check that fails on
// the way ends the send with the "retired" message of its kind.
//
// Also the checks a screen captures before it prepares or reads a public
// image, and the frame-byte budget of the radio.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QCoroTask>

#include "ulvox_protocol/bitchat/bitchat_text_plan.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"

namespace ulvox::bitchat {

class BitchatPublicCache;
class BitchatRoomRadio;
class BitchatRoomTransport;

// The messages of one kind of send.
struct BitchatSendTexts {
    const char* unavailable;
    const char* retired;
    const char* bytesRetired;
    const char* publicationRetired;
};

class BitchatRoomSending : public std::enable_shared_from_this<BitchatRoomSending> {
public:
    static constexpr std::size_t kMaxTextBytes = 2048;
    static constexpr const char* kPlanRequired = "Original public text plan required";
    static const BitchatSendTexts kText;
    static const BitchatSendTexts kImage;
    static const BitchatSendTexts kVoice;

    struct Host {
        std::function<bool(const std::shared_ptr<BitchatRoomRadio>&)> ownsRadio;
        std::function<bool()> canUseImages;
        std::function<std::int64_t()> nowMilliseconds;
        std::function<std::string()> nickname;
        std::function<void()> changed;
    };

    BitchatRoomSending(Host host, std::shared_ptr<BitchatRoomTransport> transport,
                       std::shared_ptr<BitchatPublicCache> publicMessages);

    QCoro::Task<void> sendText(std::shared_ptr<BitchatRoomRadio> radio, BitchatTextPlan plan,
                               std::shared_ptr<SocialProfileAction> action);
    QCoro::Task<void> sendImage(std::shared_ptr<BitchatRoomRadio> radio, std::shared_ptr<PreparedBitchatImage> image,
                                std::shared_ptr<SocialProfileAction> action);
    QCoro::Task<void> sendVoice(std::shared_ptr<BitchatRoomRadio> radio, std::shared_ptr<PreparedBitchatVoice> voice,
                                std::shared_ptr<SocialProfileAction> action);
    // The budget a picked image or recorded voice note is measured against.
    QCoro::Task<std::int64_t> readFrameBytes(std::shared_ptr<BitchatRoomRadio> radio, bool image);
    // Latched: false for good once false.
    std::function<bool()> captureImagePurpose(std::shared_ptr<BitchatRoomRadio> radio);

private:
    QCoro::Task<void> sendFile(std::shared_ptr<BitchatRoomRadio> radio, std::shared_ptr<PreparedBitchatFile> file,
                               std::shared_ptr<SocialProfileAction> action, const BitchatSendTexts& texts);

    Host m_host;
    std::shared_ptr<BitchatRoomTransport> m_transport;
    std::shared_ptr<BitchatPublicCache> m_publicMessages;
};

}  // namespace ulvox::bitchat

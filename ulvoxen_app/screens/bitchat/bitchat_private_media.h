// The media pages of the private Bitchat page over the runtime: the photo
// page picking and sending into a conversation's outbox, the voice capture
// page recording into it, and the photo page or voice preview of a stored
// message, which mark a received one read once it was displayed or began
// to sound.
//
// sendBitchatPrivateVoice is the capture page's send: a note while a voice
// draft waits must be that same recording (same file name, same length and
// SHA-256 of the content), whose admission is then retried; another note
// is refused with "Resolve original voice draft first". It answers whether
// the outbox admitted a draft, and drops a failure that came after it did.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QQuickItem>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_source.h"

namespace ulvox {

class AppServices;
class BitchatRoomSource;
class SocialProfileAction;

namespace bitchat {
class BitchatPrivateConversation;
class BitchatPrivateOutbox;
class BitchatPrivateServices;
}  // namespace bitchat

inline constexpr const char* kResolveVoiceDraftFirst = "Resolve original voice draft first";

// What the voice send reads and does on one outbox for one prepared note.
class BitchatPrivateVoiceOutbox {
public:
    struct Draft {
        std::optional<std::string> fileName;
        Bytes content;
    };
    virtual ~BitchatPrivateVoiceOutbox() = default;
    virtual std::shared_ptr<const void> admissionMark() = 0;
    // The voice draft waiting for admission; none without one.
    virtual std::optional<Draft> voiceDraft() = 0;
    virtual QCoro::Task<void> retryVoiceAdmission(std::shared_ptr<SocialProfileAction> token) = 0;
    // Sends the prepared note.
    virtual QCoro::Task<void> sendVoice(std::shared_ptr<SocialProfileAction> token) = 0;
    // The runtime's own flush or bind runs; the outbox takes no other
    // operation meanwhile.
    virtual bool busy() = 0;
    // Ends once that has ended, whatever its outcome.
    virtual QCoro::Task<void> idle() = 0;
};

QCoro::Task<bool> sendBitchatPrivateVoice(BitchatPrivateVoiceOutbox& outbox, std::string fileName, Bytes bytes,
                                          std::shared_ptr<SocialProfileAction> token);

// The pages themselves; `runtime` is what they listen to for changes and
// `media` gives the history guards, the picker, the microphone and the
// player.
QCoro::Task<bool> showBitchatPrivateImageSending(AppServices& services, std::shared_ptr<BitchatRoomSource> media,
                                                 std::shared_ptr<bitchat::BitchatPrivateOutbox> outbox,
                                                 BitchatPrivateMediaPage page, std::string fileName,
                                                 QPointer<QQuickItem> view, QObject* runtime);
QCoro::Task<bool> showBitchatPrivateVoiceCapture(AppServices& services, std::shared_ptr<BitchatRoomSource> media,
                                                 std::shared_ptr<bitchat::BitchatPrivateOutbox> outbox,
                                                 BitchatPrivateMediaPage page, std::string fileName, QObject* runtime);
QCoro::Task<void> showBitchatPrivateMedia(AppServices& services, std::shared_ptr<BitchatRoomSource> media,
                                          const bitchat::BitchatPrivateServices& privates,
                                          std::shared_ptr<bitchat::BitchatPrivateConversation> conversation,
                                          BitchatPrivateMediaView view, QPointer<QQuickItem> item, QObject* runtime);

}  // namespace ulvox

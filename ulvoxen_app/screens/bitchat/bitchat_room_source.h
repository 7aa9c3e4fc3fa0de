// BitchatRoomSource: what the public room page reads of the Bitchat runtime
// and the transport service, asked anew at every refresh: the room on offer
// now, whether Bitchat may be read and whether the account may be visible on
// it, the Bluetooth status, whether discovery failed, and the two ways back
// (start Bluetooth, retry the runtime). changed() fires whenever any answer
// may have changed.
//
// bitchatRuntimeRoomSource binds it to the registered discovery runtime and
// the connection screens' transport port.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QQuickItem>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"
#include "ulvoxen_app/links/ble/ble_types.h"
#include "ulvox_transport/bitchat/bitchat_presence.h"

namespace ulvox {

class AppServices;
class AttachmentSource;
class MessageHistoryGuards;

namespace bitchat {
class BitchatPublicRoom;
class BitchatVoiceInput;
class BitchatVoiceOutput;
}  // namespace bitchat

class BitchatRoomSource : public QObject {
    Q_OBJECT
public:
    ~BitchatRoomSource() override = default;

    // The room while the runtime is current, Bitchat may be read and the
    // room is current; none otherwise.
    virtual std::shared_ptr<bitchat::BitchatPublicRoom> room() = 0;
    virtual bool mayRead() = 0;
    // Bitchat may be read and a nickname is chosen.
    virtual bool mayBeVisible() = 0;
    virtual BleStatus bluetoothStatus() = 0;
    virtual bool discoveryFailed() = 0;
    // A start already running is shared.
    virtual SharedResult<void> startBluetooth() = 0;
    // A retry already running is shared.
    virtual SharedResult<void> retryDiscovery() = 0;
    // The message repository's history guards the media pages stand under;
    // none without a repository.
    virtual std::shared_ptr<MessageHistoryGuards> historyGuards() = 0;
    // The media optimisation service's preparation of a picked photo; empty
    // without the service.
    virtual bitchat::BitchatMediaOptimizer imagePreparer() = 0;
    // One photo from the gallery, picked over `view`'s window as a file
    // operation of the registry; none when cancelled.
    virtual QCoro::Task<std::shared_ptr<const AttachmentSource>> pickImage(QPointer<QQuickItem> view) = 0;
    // Whether the audio recording service is registered.
    virtual bool recorderAvailable() = 0;
    // A voice input holding the recording service's lease for `fileName`;
    // none when the microphone is taken.
    virtual std::shared_ptr<bitchat::BitchatVoiceInput> voiceInput(std::string fileName) = 0;
    // The bit rate voice notes are recorded at.
    virtual std::int64_t recordingBitRate() = 0;
    // A new voice output; none without a player.
    virtual std::shared_ptr<bitchat::BitchatVoiceOutput> voiceOutput() = 0;
    // The author as a person present now: the discovery run is current, the
    // room allows the author, who is not muted and is present in the active
    // persona generation. None otherwise.
    virtual std::optional<bitchat::BitchatPerson> presentPerson(const std::string& author) = 0;
    // Opens the private conversation with a person present now.
    virtual void openPrivateConversation(const bitchat::BitchatPerson& person) = 0;

Q_SIGNALS:
    void changed();
};

// None when the registry holds no Bitchat runtime.
std::unique_ptr<BitchatRoomSource> bitchatRuntimeRoomSource(AppServices& services);

}  // namespace ulvox

// Opening a photo or a voice note of the public room: the ports the photo
// page and the voice preview get for one stored row of the room page. Each
// reads the row's media from the room's history store, and everything it
// does is held to the display check: the room page is still attached and
// shows the same room, the room is current, and the row is the user's own
// or its author is allowed and not muted (for photos also the room's image
// read and the account's leave to use Bitchat images).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>
#include <QPointer>
#include <QQuickItem>
#include <QString>

#include "ulvoxen_app/screens/bitchat/bitchat_image_controller.h"
#include "ulvoxen_app/screens/bitchat/bitchat_voice_preview_controller.h"
#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/storage/sql/sql_value.h"

namespace ulvox {

class AppServices;
class MessageHistoryGuards;

namespace bitchat {
class BitchatPublicRoom;
}

inline constexpr const char* kSavedPhotoName = "Ulvoxen-photo.jpg";
inline constexpr const char* kSavedVoiceName = "Ulvoxen-voice.m4a";

// Saves a shown photo's or voice note's bytes through the save dialog as
// `name`, while `current` holds and the application has the focus.
QCoro::Task<bool> saveBitchatMediaBytes(AppServices& services, QPointer<QQuickItem> view, Bytes bytes, std::string name,
                                        QString title, std::function<bool()> current);

// The author test of a row: own, or allowed and not muted.
bool bitchatRowAuthorShown(bitchat::BitchatPublicRoom& room, const SqlRow& row);

std::shared_ptr<BitchatImageViewingOpener> bitchatRoomImageOpener(AppServices& services,
                                                                  std::shared_ptr<bitchat::BitchatPublicRoom> room,
                                                                  SqlRow row, std::function<bool()> display,
                                                                  QString saveTitle, QPointer<QQuickItem> view);
std::shared_ptr<BitchatVoicePreviewOpener> bitchatRoomVoiceOpener(AppServices& services,
                                                                  std::shared_ptr<bitchat::BitchatPublicRoom> room,
                                                                  SqlRow row, std::function<bool()> display,
                                                                  QString saveTitle, QPointer<QQuickItem> view);

}  // namespace ulvox

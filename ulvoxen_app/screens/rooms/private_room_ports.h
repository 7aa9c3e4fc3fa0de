// What the private room screens reach beyond the room service: the still-
// valid check of a user gesture, the selection click, the clipboard, the
// short messages, the removal question, the navigation between the room
// screens, the picture picker with its QR scan, and the nickname. An
// absent member does nothing: no removal is asked, no picture is picked.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QString>

namespace ulvox {

class QrDecodeJob;
struct PrivateRoomRecord;

enum class RoomPictureSource { camera, gallery };

struct PrivateRoomScreenPorts {
    using Check = std::function<bool()>;
    // Captured at the gesture: true while the screen's route is the current
    // one, its registry is the captured one and its content is visible, and,
    // with focus, while the application is resumed and in the foreground.
    // Once false, false for good.
    std::function<Check(bool checkFocus)> capture = [](bool) { return Check([] { return true; }); };
    std::function<void()> haptic = [] {};
    std::function<QCoro::Task<void>(QString text)> copy;
    std::function<void(QString text)> showShort = [](QString) {};
    // The removal question titled with the member's name: true to remove.
    std::function<QCoro::Task<bool>(QString name)> confirmRemoval;
    std::function<void(std::string roomId)> openMembers = [](std::string) {};
    std::function<void(PrivateRoomRecord record)> openInvite;
    // Replaces the entry screen by the room's screen.
    std::function<QCoro::Task<void>(std::string roomId)> replaceWithRoom;
    // One picture as a file operation: its path, or none when the user
    // cancelled (a missing camera answers the same) or file operations
    // were retired.
    std::function<QCoro::Task<std::optional<QString>>(RoomPictureSource source)> pickPicture;
    std::function<std::shared_ptr<QrDecodeJob>(QString path)> scan;
    std::function<std::string()> nickname = [] { return std::string(); };
};

}  // namespace ulvox

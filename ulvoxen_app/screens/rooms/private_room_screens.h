// The private room screens as the rest of the application opens them, bound
// to the service graph: the room service from the transport's room port, the
// navigator of the mounted screens, the clipboard, the short messages and the
// removal question of the ui, and the nickname of the profile.
#pragma once

#include <memory>
#include <string>

#include <QCoroFwd>

namespace ulvox {

class AppServices;
class PrivateRoomService;

// The graph's room service, or none while rooms may not be used (or no
// transport is registered).
std::shared_ptr<PrivateRoomService> graphPrivateRooms(AppServices& services);

// Pushes the entry screen (join: the link form, otherwise the name form)
// and completes when it closes; a created or joined room replaces it by
// the room's screen. Nothing is pushed without a room service.
QCoro::Task<void> showPrivateRoomEntry(AppServices& services, bool join);

// Pushes the screen of one room (its id the base64url room identifier) and
// completes when it closes; the owner's buttons open the members and the
// invitation screens over it.
QCoro::Task<void> showPrivateRoom(AppServices& services, std::string roomId);

}  // namespace ulvox

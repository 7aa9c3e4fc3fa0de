// The talkie room entries: the private conversation's walkie-talkie, opened
// from the conversation's menu. An entry first closes a room of the same
// kind still open elsewhere, refuses while the microphone is taken or a
// recorded voice note waits for review in the conversation screen, and
// otherwise pushes the room's page and waits until it is closed. What a room
// is bound to (its sending, its floor, its clips) comes through
// TalkieRoomEntries, which the composition registers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/talkie/talkie_controller.h"

namespace ulvox {

class AppServices;

class TalkieRoomEntries {
public:
    virtual ~TalkieRoomEntries() = default;
    // The parts of the room of one private conversation; its room port is
    // permitted only while `wanted` holds. The input is none when no
    // microphone lease was free.
    virtual TalkieControllerParts privateRoom(const std::string& contactId, const std::string& contactName,
                                              std::function<bool()> wanted) = 0;
};

// A recorded voice note waits for review in the conversation screen, or the
// microphone is taken.
bool talkieBusy(AppServices& services);

// Completes when the room's page was closed or the entry was refused.
QCoro::Task<void> showPrivateTalkie(AppServices& services, std::string contactName, std::string contactId);
// The same, run by the navigator.
void openPrivateTalkie(AppServices& services, std::string contactName, std::string contactId);

}  // namespace ulvox

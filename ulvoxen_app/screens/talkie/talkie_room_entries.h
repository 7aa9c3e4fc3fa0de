// The talkie room entries: the walkie-talkie of a private conversation and
// of a private group, each opened from its conversation's menu. An entry first closes a room of the same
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
    // The parts of the room of one private group, whose clips are posted
    // with `voiceLabel` as their text. ArgumentError "groupId" for an id the
    // group scope refuses.
    virtual TalkieControllerParts groupRoom(const std::string& groupId, const std::string& voiceLabel,
                                            std::function<bool()> wanted) = 0;
};

// A recorded voice note waits for review in the conversation screen, or the
// microphone is taken.
bool talkieBusy(AppServices& services);

// Completes when the room's page was closed or the entry was refused.
QCoro::Task<void> showPrivateTalkie(AppServices& services, std::string contactName, std::string contactId);
// The same, run by the navigator.
void openPrivateTalkie(AppServices& services, std::string contactName, std::string contactId);

QCoro::Task<void> showGroupTalkie(AppServices& services, std::string groupId, std::string groupName);
void openGroupTalkie(AppServices& services, std::string groupId, std::string groupName);

}  // namespace ulvox

// The talkie room entries' binding to the service graph: what the room of a
// private conversation sends through, hears from and is allowed by (the
// message service, the history, the community policy, the blocked list, the
// login and the transport's floor).
#pragma once

#include <memory>

namespace ulvox {

class AppServices;
class TimerFactory;
class TalkieRoomEntries;

std::shared_ptr<TalkieRoomEntries> bindTalkieRooms(AppServices& graph, TimerFactory& timers);

}  // namespace ulvox

// The public room's and the public voice preview's port over the service
// graph: the transport's public area (posts, flags, gates, the public
// floor), the area voice service (looked up at every call, so that a
// service that failed to start leaves public voice uninstalled), the login,
// the community policy, the history guards and the clip audio.
#pragma once

#include <memory>

namespace ulvox {

class AppServices;
class PublicVoiceArea;
class TimerFactory;

std::shared_ptr<PublicVoiceArea> bindPublicVoiceArea(AppServices& graph, TimerFactory& timers);

}  // namespace ulvox

// The area voice service in the running application: over the transport's
// public area (its posts, gates, links and voice publication), the history
// database and the message history's guards, with the account key of the
// login's device id and the mesh identity, and its upkeep on the graph's
// timers. It registers in the transport's feature registration.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ulvoxen_app/area_voice/area_voice_service.h"

namespace ulvox {

class AppServices;
class TimerFactory;

// The service's inputs over the registered graph; failures are logged as
// warnings. StateError when the transport, the database, the repository or
// the login is not registered.
AreaVoiceServiceInputs areaVoiceServiceInputs(AppServices& services, std::function<void(const std::string&)> warn,
                                              TimerFactory* timers);

// Builds the service over the graph; logs a failure to build it and answers
// none then.
std::shared_ptr<AreaVoiceService> buildAreaVoiceService(AppServices& services,
                                                        std::function<void(const std::string&)> warn,
                                                        TimerFactory* timers);

// Registers the service's feature on the registered transport.
void registerAreaVoiceFeature(AppServices& services, const std::shared_ptr<AreaVoiceService>& service);

}  // namespace ulvox

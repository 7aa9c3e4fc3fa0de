// The monitor-recording storage of the profile signed in when the service
// graph is built: its catalogue, files, inspector and store, bound to that
// account for their whole life. A profile switch or reset retires it: new
// work is refused from then on while clean-up (deletions, checkpoints) still
// runs. Without a local file vault nothing is sealed and no stored-file
// protection runs.
#pragma once

#include <memory>
#include <string>

namespace ulvox {

class AppServices;
class MonitorRecordingStore;
class PlatformChannels;

// Registers the store and, with a vault, starts the protection of what
// earlier runs stored. `supportDirectory` is the application support folder
// the recording folders live in. ArgumentError "Invalid recording account"
// for a signed-in account of 0 or more than 256 characters.
std::shared_ptr<MonitorRecordingStore> installMonitorRecordingStorage(AppServices& services,
                                                                      PlatformChannels& channels,
                                                                      std::string supportDirectory);

}  // namespace ulvox

// The replacement of a temporary device identifier by the real one, once a
// Nearby peer's real identifier is known: its live connection moves over
// and the device mapping store records old -> new.
#pragma once

#include <string>

#include <QCoroFwd>

namespace ulvox {

class ConnectionService;
class DeviceService;

namespace DeviceIdManager {

// Refusals (not a temporary identifier, no endpoint for it) are logged as
// warnings and end normally; the mapping store logs its own failures.
QCoro::Task<void> updateTemporaryId(std::string temporaryId, std::string realId, DeviceService& mappings,
                                    ConnectionService& connections);

}  // namespace DeviceIdManager

}  // namespace ulvox

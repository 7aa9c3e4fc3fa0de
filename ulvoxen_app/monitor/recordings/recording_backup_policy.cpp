/*
 * Sends one request per path and returns normally only when the reply confirms that same path.
 */
#include "ulvoxen_app/monitor/recordings/recording_backup_policy.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

QCoro::Task<void> AppleRecordingBackupPolicy::protect(std::string path) {
    ValueMap arguments;
    arguments.append("version", 1);
    arguments.append("path", path);
    auto asking = m_channel.invokeMethod(kMethod, Value(std::move(arguments)));
    const auto answer = co_await asking;
    const auto* map = answer.map();
    // The null tests come before each dereference, so a reply that is no map or lacks a field ends
    // as false, as does a reply naming another path.
    const auto excluded = map != nullptr && (*map).get("version").integer() != nullptr &&
                          *(*map).get("version").integer() == 1 && (*map).get("path").text() != nullptr &&
                          *(*map).get("path").text() == path && (*map).get("excluded").isTrue();
    if (!excluded) throw StateError("Recording backup exclusion unavailable");
}

}  // namespace ulvox

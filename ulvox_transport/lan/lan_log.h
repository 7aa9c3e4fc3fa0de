// The logging category of the LAN listeners, sessions and announcement.
// Lines name addresses and failures, never keys, frames or content.
#pragma once

#include <QLoggingCategory>

namespace ulvox {

Q_DECLARE_LOGGING_CATEGORY(lcLan)

}  // namespace ulvox

// The logging categories of the transport layer, all under "ulvox.". Lines
// record failures the transport ignores by design (a probe that failed, a late
// outcome); keys, frames and message content never appear in them. The
// application's LoggingService receives every record through the Qt message
// handler it installs.
#pragma once

#include <QLoggingCategory>

namespace ulvox {

Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)
Q_DECLARE_LOGGING_CATEGORY(lcSelfTest)
Q_DECLARE_LOGGING_CATEGORY(lcSecureSession)
Q_DECLARE_LOGGING_CATEGORY(lcCommittedChannel)

}  // namespace ulvox

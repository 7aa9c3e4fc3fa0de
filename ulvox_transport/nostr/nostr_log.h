// The logging category of private internet's relay connections.
#pragma once

#include <QLoggingCategory>

namespace ulvox::transport {

Q_DECLARE_LOGGING_CATEGORY(lcPrivateRelay)

}  // namespace ulvox::transport

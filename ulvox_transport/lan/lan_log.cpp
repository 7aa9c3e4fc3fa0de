/*
 * Defines the lcLan logging category, which Qt logging rules address as ulvox.lan.
 */
#include "ulvox_transport/lan/lan_log.h"

namespace ulvox {

Q_LOGGING_CATEGORY(lcLan, "ulvox.lan")

}  // namespace ulvox

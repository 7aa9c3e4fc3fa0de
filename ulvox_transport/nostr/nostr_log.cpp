/*
 * Defines the category under which relay connections log their failures.
 */
#include "ulvox_transport/nostr/nostr_log.h"

namespace ulvox::transport {

Q_LOGGING_CATEGORY(lcPrivateRelay, "ulvox.privateinternet.relay")

}  // namespace ulvox::transport

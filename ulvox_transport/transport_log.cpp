// The transport layer's logging categories.
#include "ulvox_transport/transport_log.h"

namespace ulvox {

Q_LOGGING_CATEGORY(lcDiscovery, "ulvox.discovery")
Q_LOGGING_CATEGORY(lcSelfTest, "ulvox.mesh.selftest")
Q_LOGGING_CATEGORY(lcSecureSession, "ulvox.session")
Q_LOGGING_CATEGORY(lcCommittedChannel, "ulvox.session.committed")

}  // namespace ulvox

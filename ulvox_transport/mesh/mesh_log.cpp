// The mesh router's logging category.
#include "ulvox_transport/mesh/mesh_log.h"

namespace ulvox {

Q_LOGGING_CATEGORY(lcMesh, "ulvox.mesh")

}  // namespace ulvox

// The mesh router's logging category.
#include "ulvox_transport/mesh/mesh_log.h"

#include <exception>

namespace ulvox {

Q_LOGGING_CATEGORY(lcMesh, "ulvox.mesh")

bool meshCurrencyHolds(const std::function<bool()>& check, const char* what) {
    // An empty check holds here, while meshLinksAnswers in mesh_links.cpp answers false for one,
    // so the two cannot replace each other.
    try {
        return !check || check();
    } catch (const std::exception& error) {
        qCDebug(lcMesh) << what << "currency check failed:" << error.what();
        return false;
    }
}

}  // namespace ulvox

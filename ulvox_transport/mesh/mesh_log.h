// The logging category of the mesh router. Lines record what the router
// drops or ignores by design (a failed tick, a stored entry it could not
// restore); frames, keys and payloads never appear in them.
#pragma once

#include <QLoggingCategory>

namespace ulvox {

Q_DECLARE_LOGGING_CATEGORY(lcMesh)

}  // namespace ulvox

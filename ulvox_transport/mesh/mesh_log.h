// The logging category of the mesh router. Lines record what the router
// drops or ignores by design (a failed tick, a stored entry it could not
// restore); frames, keys and payloads never appear in them.
#pragma once

#include <functional>

#include <QLoggingCategory>

namespace ulvox {

Q_DECLARE_LOGGING_CATEGORY(lcMesh)

// Whether an optional currency check still holds: no check holds, and a check
// that throws counts as lapsed (logged under `what`), since a caller that can
// no longer answer is no longer current.
bool meshCurrencyHolds(const std::function<bool()>& check, const char* what);

}  // namespace ulvox

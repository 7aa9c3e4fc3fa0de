// Admission of message writes: the check a caller passes so that work whose
// owner went away (an erased conversation, a retired link) rolls back
// instead of landing, and the marker thrown when it refuses.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "ulvox_protocol/errors.h"

namespace ulvox {

// Asked at fixed points inside a write's transaction; an empty function
// admits, as does any answer but false.
using AdmissionCheck = std::function<bool()>;

inline bool admits(const AdmissionCheck& check) { return !check || check(); }

}  // namespace ulvox

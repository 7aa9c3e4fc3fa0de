// Admission of message writes: the check a caller passes so that work whose
// owner went away (an erased conversation, a retired link) rolls back
// instead of landing, the marker thrown when it refuses, and the admission
// of a deferred message that completes inside the message's transaction.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "ulvox_protocol/errors.h"

namespace ulvox {

class SqlTransaction;

// Asked at fixed points inside a write's transaction; an empty function
// admits, as does any answer but false.
using AdmissionCheck = std::function<bool()>;

inline bool admits(const AdmissionCheck& check) { return !check || check(); }

struct DeferredApplicationAdmission {
    std::string uniqueId;
    // Whether it admits a file (true) or a text (false).
    bool file = false;
    // Runs inside the message's transaction once the message is admitted.
    std::function<void(SqlTransaction&)> inTransaction;
};

}  // namespace ulvox

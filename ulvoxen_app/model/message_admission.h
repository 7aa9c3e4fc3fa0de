// Admission of message writes: the check a caller passes so that work whose
// owner went away (an erased conversation, a retired link) rolls back
// instead of landing, and the marker thrown when it refuses; and the record
// that ties a message insertion to the deferred (offline) delivery path that
// admitted it.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/errors.h"

namespace ulvox {

// Asked at fixed points inside a write's transaction; an empty function
// admits, as does any answer but false.
using AdmissionCheck = std::function<bool()>;

inline bool admits(const AdmissionCheck& check) { return !check || check(); }

class SqlTransaction;

// Handed with a message to its insertion by the deferred path that admitted
// it. `commit` runs on the storage worker inside the insertion's
// transaction and records there that the deferred item was consumed, so the
// two land or roll back together: it may use the transaction and what it
// captured by value, nothing of the event loop. `afterCommit` runs on the
// event loop once the insertion has committed and retires what was consumed.
struct DeferredApplicationAdmission {
    // The uniqueId of the admitted message or file message.
    std::string uniqueId;
    // Whether the admitted item is a file offer.
    bool file = false;
    std::function<void(SqlTransaction&)> commit;
    std::function<QCoro::Task<void>()> afterCommit;
};

}  // namespace ulvox

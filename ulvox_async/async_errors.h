// The error types of the asynchronous primitives, beside the protocol's in
// ulvox_protocol/errors.h, which this header includes.
#pragma once

#include "ulvox_protocol/errors.h"

namespace ulvox {

// Raised by a wait whose token was cancelled. A StateError, so generic
// handlers treat it as "no longer possible"; code that must tell a
// cancellation from a failure catches this type first.
class OperationCancelled : public StateError {
public:
    OperationCancelled() : StateError(kMessage) {}
    static constexpr const char* kMessage = "Operation cancelled";
};

}  // namespace ulvox

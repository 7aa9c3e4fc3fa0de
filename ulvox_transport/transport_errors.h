// The transport layer's own error types, beside the protocol's in
// ulvox_protocol/errors.h, which this header includes. Each carries its exact
// message; what() returns it bare.
#pragma once

#include <exception>

#include "ulvox_protocol/errors.h"

namespace ulvox {

// The marker of a guarded (ordered) write, or of the wait that belongs to it,
// dropped because its owner is no longer current. It is a withdrawal, not a
// link failure: whoever catches it leaves the link and everything else on it
// alone. It derives from Error only, never from StateError, so handlers of
// closed or failed links do not take it for one.
class OrderedWriteWithdrawn : public Error {
public:
    OrderedWriteWithdrawn() : Error(kMessage) {}
    static constexpr const char* kMessage = "Ordered write withdrawn";
};

// Raised by the store when it refused a write that the caller allowed to go
// on in memory alone; the previous stored record is back in place by then.
class TemporaryContactRecording : public std::exception {
public:
    const char* what() const noexcept override { return "TemporaryContactRecording"; }
};

}  // namespace ulvox

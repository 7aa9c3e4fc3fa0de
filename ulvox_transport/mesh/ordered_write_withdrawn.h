// OrderedWriteWithdrawn: the marker of a guarded (ordered) write, or of the
// wait that belongs to it, dropped because its owner is no longer current.
// It is a withdrawal, not a link failure: whoever catches it leaves the link
// and everything else on it alone. It derives from Error only, never from
// StateError, so handlers of closed or failed links do not take it for one.
#pragma once

#include "ulvox_protocol/errors.h"

namespace ulvox {

class OrderedWriteWithdrawn : public Error {
public:
    OrderedWriteWithdrawn() : Error(kMessage) {}
    static constexpr const char* kMessage = "Ordered write withdrawn";
};

}  // namespace ulvox

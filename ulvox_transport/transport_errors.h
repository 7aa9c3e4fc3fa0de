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

// A write of a pending wave whose writes were retired. The receive loop
// ignores it and the session stays open; a caller of consent learns that the
// conversation request is no longer available.
class RetiredWaveWrite : public StateError {
public:
    RetiredWaveWrite() : StateError(kMessage) {}
    static constexpr const char* kMessage = "Unavailable conversation request";
};

// Every failure of a wave-photo operation: the wave, the photo link or the
// caller's predicate is no longer current, or the operation is out of turn.
// It is no link failure, so it derives from Error only.
class WavePhotoUnavailable : public Error {
public:
    WavePhotoUnavailable() : Error(kMessage) {}
    static constexpr const char* kMessage = "Wave photo unavailable";
};

// Raised by the store when it refused a write that the caller allowed to go
// on in memory alone; the previous stored record is back in place by then.
class TemporaryContactRecording : public std::exception {
public:
    const char* what() const noexcept override { return "TemporaryContactRecording"; }
};

}  // namespace ulvox

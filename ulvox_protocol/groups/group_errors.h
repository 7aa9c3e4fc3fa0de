// The marker a group, group media or gathering operation raises when the
// check it was admitted under fails or turns false. It sits beside the group
// wire objects so that the group engine, which lives in the transport, and
// the application catch the same type.
#pragma once

#include <exception>

namespace ulvox {

// A group delivery that a group route replaced, that may not be stored and
// has no route now, or whose sender could not be told; nothing was admitted.
// Callers treat it as a quiet cancellation.
class GroupAdmissionCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "GroupAdmissionCancelled"; }
};

}  // namespace ulvox

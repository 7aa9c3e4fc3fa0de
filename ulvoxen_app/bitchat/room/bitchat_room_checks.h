// The checks the room and its companions share: asking a currency or
// purpose callback, where an exception counts as a false answer, and a check
// that latches false.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace ulvox::bitchat {

inline bool roomCheckHolds(const std::function<bool()>& check) {
    try {
        return check && check();
    } catch (...) {
        // A check that cannot answer says the work is over.
        return false;
    }
}

// A check that answers false for good once it has answered false or thrown.
inline std::function<bool()> latched(std::function<bool()> check) {
    auto open = std::make_shared<bool>(true);
    return [open, check = std::move(check)] {
        if (!*open) return false;
        if (!roomCheckHolds(check)) *open = false;
        return *open;
    };
}

}  // namespace ulvox::bitchat

// The two checks every social link is made of: a hook that counts a failure
// as false, and a check that answers false for good once it has.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace ulvox::transport::social_link {

inline bool holds(const std::function<bool()>& check) {
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

inline std::function<bool()> latching(std::function<bool()> check) {
    auto latched = std::make_shared<bool>(false);
    return [latched, check = std::move(check)] {
        if (*latched) return false;
        if (holds(check)) return true;
        *latched = true;
        return false;
    };
}

}  // namespace ulvox::transport::social_link

// LocalProfileSource: the two facts of the local profile that the message
// repository needs, its device identifier and its nickname. The login
// controller holds the profile and is registered under this role as well.
#pragma once

#include <string>

namespace ulvox {

class LocalProfileSource {
public:
    virtual ~LocalProfileSource() = default;

    // The local device identifier; empty before a profile exists.
    virtual std::string localDeviceId() const = 0;
    // The nickname other devices see.
    virtual std::string localNickname() const = 0;
};

}  // namespace ulvox

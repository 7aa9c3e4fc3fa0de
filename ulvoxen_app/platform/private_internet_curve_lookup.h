// The private-internet curve over the native functions the shell exports,
// found by name in the application's own process at start-up.
#pragma once

#include <memory>

#include "ulvox_protocol/private_internet/private_internet_curve.h"

namespace ulvox {

// The curve, or nothing when a function is missing from the process or its
// context cannot be opened: private internet then stays unavailable.
std::shared_ptr<private_internet::PrivateInternetCurve> createPrivateInternetCurve();

}  // namespace ulvox

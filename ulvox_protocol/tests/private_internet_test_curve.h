// The real secp256k1 curve for the private-internet tests: the shell's
// native functions, linked into the test executable, behind NativeCurve.
#pragma once

#include <memory>

#include "shell/internet_curve/internet_curve.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"

namespace ulvox::test {

inline private_internet::NativeCurveFunctions internetCurveFunctions() {
    private_internet::NativeCurveFunctions functions;
    functions.open = &ulvox_internet_curve_open;
    functions.close = &ulvox_internet_curve_close;
    functions.publicKey = &ulvox_internet_curve_public;
    functions.sharedX = &ulvox_internet_curve_shared_x;
    functions.sign = &ulvox_internet_curve_sign;
    functions.verify = &ulvox_internet_curve_verify;
    return functions;
}

inline std::shared_ptr<const private_internet::PrivateInternetCurve> internetCurve() {
    static const auto curve = std::make_shared<private_internet::NativeCurve>(internetCurveFunctions());
    return curve;
}

}  // namespace ulvox::test

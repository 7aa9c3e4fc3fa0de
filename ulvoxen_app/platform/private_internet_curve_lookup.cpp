/*
 * Looks up six native functions by name in the running process and builds the curve from them; the
 * first missing name makes the result null, so a partly filled table is never used.
 */
#include "ulvoxen_app/platform/private_internet_curve_lookup.h"

#include <dlfcn.h>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

template <typename Function>
void resolve(Function& slot, const char* name) {
    // The shell exports the functions from the executable itself.
    void* symbol = dlsym(RTLD_DEFAULT, name);
    if (symbol == nullptr) throw ArgumentError(std::string("Missing native function ") + name);
    // Nothing checks the slot's type against the exported function, so the two signatures must
    // change together.
    slot = reinterpret_cast<Function>(symbol);
}

}  // namespace

std::shared_ptr<private_internet::PrivateInternetCurve> createPrivateInternetCurve() {
    private_internet::NativeCurveFunctions functions;
    try {
        resolve(functions.open, "ulvox_internet_curve_open");
        resolve(functions.close, "ulvox_internet_curve_close");
        resolve(functions.publicKey, "ulvox_internet_curve_public");
        resolve(functions.sharedX, "ulvox_internet_curve_shared_x");
        resolve(functions.sign, "ulvox_internet_curve_sign");
        resolve(functions.verify, "ulvox_internet_curve_verify");
    } catch (const ArgumentError&) {
        return nullptr;
    }
    return private_internet::makeNativeCurve(functions);
}

}  // namespace ulvox

/*
 * Names an exception by its dynamic type, demangled and stripped of its qualifiers.
 */
#include "ulvoxen_app/storage/sql/storage_errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace ulvox {

std::string failureTypeName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    // The demangler allocates its result with malloc, so std::free must release it.
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                          &std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // "std::runtime_error" becomes "runtime_error"; a name without "::" stays whole.
    const auto separator = name.rfind("::");
    if (separator != std::string::npos) name.erase(0, separator + 2);
    return name;
}

}  // namespace ulvox

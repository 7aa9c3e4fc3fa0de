/*
 * Rethrows the stored exception to learn its dynamic type, then demangles that type's name and
 * keeps what follows the last scope mark; a null pointer or an exception not derived from
 * std::exception gives "Unknown".
 */
#include "ulvoxen_app/messaging/files/file_error_names.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace ulvox {

namespace {

std::string demangled(const std::type_info& type) {
    int status = 0;
    // The demangler allocates with malloc, hence std::free as deleter. If it fails, the raw type
    // name is used.
    const std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                           &std::free);
    std::string text = status == 0 && name ? std::string(name.get()) : std::string(type.name());
    // "ulvox::StateError" becomes "StateError"; a name without "::" stays whole.
    const auto scope = text.rfind("::");
    return scope == std::string::npos ? text : text.substr(scope + 2);
}

}  // namespace

std::string errorTypeName(const std::exception_ptr& error) {
    if (!error) return "Unknown";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& known) {
        return demangled(typeid(known));
    } catch (...) {
        return "Unknown";
    }
}

}  // namespace ulvox

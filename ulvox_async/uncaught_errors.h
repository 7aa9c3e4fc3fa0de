// UncaughtErrors: the process-wide sink of failures that nobody awaits, the
// counterpart of a platform dispatcher's error hook. Owned fire-and-forget
// work (TaskOwner::start) reports its failures here; the application's error
// handler installs itself as the handler while it lives. Installations are
// numbered so that a handler can tell whether somebody replaced it since.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace ulvox {

class UncaughtErrors {
public:
    // Answers whether it handled the failure; a handled failure is not
    // reported further.
    using Handler = std::function<bool(const std::exception_ptr& error, const std::string& stackTrace)>;

    // Installs a handler and answers the installation's number; the handler
    // it replaced is stored in *previous.
    static std::uint64_t install(Handler handler, Handler* previous);
    // Whether that installation is still the current one.
    static bool isCurrent(std::uint64_t installation);
    // Puts a handler back (a new installation).
    static void restore(Handler handler);
    // False when no handler is installed or it did not handle the failure.
    static bool report(const std::exception_ptr& error, const std::string& stackTrace = {});
};

}  // namespace ulvox

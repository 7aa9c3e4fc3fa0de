// The async logging category and exception descriptions for log lines.
#include "ulvox_async/async_log.h"

#include <typeinfo>

namespace ulvox {

Q_LOGGING_CATEGORY(lcAsync, "ulvox.async")

std::string describeException(const std::exception_ptr& error) {
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace ulvox

// The logging category of the asynchronous primitives, and a readable
// description of a captured exception for the lines that record failures
// nobody awaits ("ignored" failures are logged, never dropped silently).
#pragma once

#include <exception>
#include <string>

#include <QLoggingCategory>

namespace ulvox {

Q_DECLARE_LOGGING_CATEGORY(lcAsync)

// The exception's message (what()), or a placeholder for foreign types.
std::string describeException(const std::exception_ptr& error);

}  // namespace ulvox

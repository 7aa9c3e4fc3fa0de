// Naming of failures in storage messages. The storage marker exceptions live
// with the other application errors in ulvoxen_app/kernel/errors/app_errors.h.
#pragma once

#include <exception>
#include <string>

#include "ulvox_protocol/errors.h"

namespace ulvox {

// The type name of a failure without its namespace ("StateError",
// "DatabaseException"), as the storage layer names wrapped failures.
std::string failureTypeName(const std::exception& error);

}  // namespace ulvox

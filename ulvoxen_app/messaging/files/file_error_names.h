// The type name of an error as the file road's warnings show it: the class
// name without its namespace ("FilePeerUnavailable", "StateError").
#pragma once

#include <exception>
#include <string>

namespace ulvox {

std::string errorTypeName(const std::exception_ptr& error);

}  // namespace ulvox

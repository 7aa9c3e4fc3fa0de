// Logging from a component of a service graph: through the graph's
// LoggingService when one is registered, else through the application
// shell's Qt category (warnings and worse as warnings, the rest as info).
#pragma once

#include <cstdint>
#include <string_view>

namespace ulvox {

class AppServices;
enum class LogLevel : std::uint8_t;

void logInGraph(const AppServices& services, LogLevel level, std::string_view text);

}  // namespace ulvox

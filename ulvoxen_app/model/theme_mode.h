// The appearance a user chose: the system's, light or dark, and its stored
// name. Shared by the appearance service that stores it and the start-up
// screens, which show it before any service exists.
#pragma once

namespace ulvox {

enum class ThemeMode { system, light, dark };

const char* themeModeName(ThemeMode mode);

}  // namespace ulvox

/*
 * Turns a ThemeMode into its lower-case name, and gives "system" for any other value.
 */
#include "ulvoxen_app/model/theme_mode.h"

namespace ulvox {

const char* themeModeName(ThemeMode mode) {
    switch (mode) {
        case ThemeMode::system: return "system";
        case ThemeMode::light: return "light";
        case ThemeMode::dark: return "dark";
    }
    return "system";
}

}  // namespace ulvox

/*
 * Holds the fixed colour tables and assembles a complete theme from two choices, contrast and
 * brightness. appTheme() copies a scheme and a palette out of the constants, so a caller may
 * change its theme freely. Blending works on palettes alone, one colour channel at a time.
 */
#include "ulvoxen_app/screens/kit/app_theme.h"

#include <algorithm>
#include <cmath>

namespace ulvox {

namespace {

// The values are matched by position to the fields of AppColorScheme: brightness, then the sixteen
// colours from primary to onErrorContainer. All are the same type, so a field added or moved in
// the struct shifts colours silently unless the four tables change with it.
constexpr AppColorScheme kThemeLightScheme{ThemeBrightness::light,
                                      0xFF1D4ED8, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFF2F5FA, 0xFFF2F5FA,
                                      0xFFFFFFFF, 0xFFE2E8F0, 0xFF64748B, 0xFFE2E8F0, 0xFF475569, 0xFF1F2937,
                                      0xFF991B1B, 0xFFFFFFFF, 0xFFFEE2E2, 0xFF7F1D1D};
constexpr AppColorScheme kThemeDarkScheme{ThemeBrightness::dark,
                                     0xFF93C5FD, 0xFF10213D, 0xFF192230, 0xFF10151E, 0xFF1E293B, 0xFF202C3C,
                                     0xFF253246, 0xFF2C3B50, 0xFF94A3B8, 0xFF475569, 0xFFCBD5E1, 0xFFF1F5F9,
                                     0xFFFFB4AB, 0xFF690005, 0xFF5A1720, 0xFFFFE4E6};
constexpr AppColorScheme kThemeContrastLightScheme{ThemeBrightness::light,
                                                  0xFF1E3A8A, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                                  0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF000000, 0xFF000000,
                                                  0xFF000000, 0xFF000000, 0xFF7F1D1D, 0xFFFFFFFF, 0xFFFFF1F2,
                                                  0xFF660000};
constexpr AppColorScheme kThemeContrastDarkScheme{ThemeBrightness::dark,
                                                 0xFFBFDBFE, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000,
                                                 0xFF000000, 0xFF000000, 0xFF000000, 0xFFFFFFFF, 0xFFFFFFFF,
                                                 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFC9C4, 0xFF000000, 0xFF390007,
                                                 0xFFFFFFFF};

// Positional too, from success to onEmergency. The two palettes share the bubble and both
// emergency colours; success, warning and onSentBubble differ.
constexpr AppPalette kThemeLightPalette{0xFF065F46, 0xFF92400E, 0xFF1E40AF, 0xFFFFFFFF, 0xFFA31515, 0xFFFFFFFF};
constexpr AppPalette kThemeDarkPalette{0xFF6EE7B7, 0xFFFCD34D, 0xFF1E40AF, 0xFFEFF6FF, 0xFFA31515, 0xFFFFFFFF};

// Blends alpha, red, green and blue separately, as a blend of the whole number would carry between
// channels. Halfway from 0xFF065F46 to 0xFF6EE7B7, red goes from 6 to 110 and gives 58, green
// gives 163, blue 126.5 rounds to 127: 0xFF3AA37F.
std::uint32_t themeLerpColor(std::uint32_t a, std::uint32_t b, double t) {
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const double from = (a >> shift) & 0xFF;
        const double to = (b >> shift) & 0xFF;
        // The clamp keeps a t outside 0 to 1 from spilling into the next channel: from 95 to 231
        // at t = 2 gives 367, held at 255. The bounds are long because lround returns long and
        // std::clamp needs one type.
        const auto channel = static_cast<std::uint32_t>(std::clamp(std::lround(from + (to - from) * t), 0L, 255L));
        out |= channel << shift;
    }
    return out;
}

}  // namespace

const AppPalette& AppPalette::light() { return kThemeLightPalette; }
const AppPalette& AppPalette::dark() { return kThemeDarkPalette; }
const AppPalette& AppPalette::forBrightness(ThemeBrightness brightness) {
    return brightness == ThemeBrightness::dark ? kThemeDarkPalette : kThemeLightPalette;
}

AppPalette AppPalette::lerp(const std::optional<AppPalette>& other, double t) const {
    if (!other) return *this;
    return AppPalette{themeLerpColor(success, other->success, t),           themeLerpColor(warning, other->warning, t),
                      themeLerpColor(sentBubble, other->sentBubble, t),     themeLerpColor(onSentBubble, other->onSentBubble, t),
                      themeLerpColor(emergency, other->emergency, t),       themeLerpColor(onEmergency, other->onEmergency, t)};
}

AppThemeData appTheme(bool highContrast, ThemeBrightness brightness) {
    const bool dark = brightness == ThemeBrightness::dark;
    const AppColorScheme& scheme = highContrast ? (dark ? kThemeContrastDarkScheme : kThemeContrastLightScheme)
                                                : (dark ? kThemeDarkScheme : kThemeLightScheme);
    // The palette follows brightness alone, so high contrast leaves the signal colours as they
    // are. The 0 is a placeholder for pageBackground, set on the next line. The sizes are spelled
    // out to reach the last field by position, so changing only their defaults in the struct has
    // no effect here.
    AppThemeData theme{scheme, AppPalette::forBrightness(brightness), 0, 0x1F000000, 8, 12, 1, 600, dark};
    theme.pageBackground = highContrast ? scheme.surface : (dark ? 0xFF10151EU : 0xFFF8F9FAU);
    return theme;
}

}  // namespace ulvox

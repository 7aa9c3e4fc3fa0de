// The application's colours: the colour roles of its light and dark themes
// (from one blue seed, with fixed roles), their high-contrast variants in
// pure black and white, and AppPalette, the signal colours (success,
// warning, own bubbles, emergency). Colours are 0xAARRGGBB. The QML theme
// singleton and the stock controls' Material colours read these.
#pragma once

#include <cstdint>
#include <optional>

namespace ulvox {

enum class ThemeBrightness { light, dark };

struct AppColorScheme {
    ThemeBrightness brightness = ThemeBrightness::light;
    std::uint32_t primary;
    std::uint32_t onPrimary;
    std::uint32_t surface;
    std::uint32_t surfaceContainerLowest;
    std::uint32_t surfaceContainerLow;
    std::uint32_t surfaceContainer;
    std::uint32_t surfaceContainerHigh;
    std::uint32_t surfaceContainerHighest;
    std::uint32_t outline;
    std::uint32_t outlineVariant;
    std::uint32_t onSurfaceVariant;
    std::uint32_t onSurface;
    std::uint32_t error;
    std::uint32_t onError;
    std::uint32_t errorContainer;
    std::uint32_t onErrorContainer;

    bool operator==(const AppColorScheme&) const = default;
};

struct AppPalette {
    std::uint32_t success;
    std::uint32_t warning;
    std::uint32_t sentBubble;
    std::uint32_t onSentBubble;
    std::uint32_t emergency;
    std::uint32_t onEmergency;

    static const AppPalette& light();
    static const AppPalette& dark();
    static const AppPalette& forBrightness(ThemeBrightness brightness);

    // Each colour blended separately (t from 0 to 1); the palette itself
    // when there is no other.
    AppPalette lerp(const std::optional<AppPalette>& other, double t) const;

    bool operator==(const AppPalette&) const = default;
};

inline constexpr std::uint32_t kAppThemeSeed = 0xFF1D4ED8;

struct AppThemeData {
    AppColorScheme scheme;
    AppPalette palette;
    std::uint32_t pageBackground;
    std::uint32_t cardShadow;  // black at 12 %
    int buttonRadius = 8;
    int cardRadius = 12;
    int cardElevation = 1;
    int labelLargeWeight = 600;
    bool statusBarIconsLight;  // light icons on a dark scheme
};

AppThemeData appTheme(bool highContrast, ThemeBrightness brightness = ThemeBrightness::light);

}  // namespace ulvox

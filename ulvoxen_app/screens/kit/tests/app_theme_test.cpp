// The theme's colour roles, page backgrounds and palettes, light and dark,
// with and without high contrast.
#include <gtest/gtest.h>

#include <optional>

#include "ulvoxen_app/screens/kit/app_theme.h"

namespace ulvox {
namespace {

TEST(AppThemeTest, SchemesPalettesAndBackgrounds) {
    // Leaving the brightness out gives the light theme, here and for the high contrast pair.
    const auto light = appTheme(false);
    const auto dark = appTheme(false, ThemeBrightness::dark);
    const auto contrastLight = appTheme(true);
    const auto contrastDark = appTheme(true, ThemeBrightness::dark);
    EXPECT_EQ(light.scheme.primary, 0xFF1D4ED8u);
    EXPECT_EQ(light.scheme.surface, 0xFFFFFFFFu);
    EXPECT_EQ(light.pageBackground, 0xFFF8F9FAu);
    EXPECT_EQ(dark.scheme.onSurface, 0xFFF1F5F9u);
    EXPECT_EQ(dark.pageBackground, 0xFF10151Eu);
    EXPECT_EQ(contrastLight.scheme.surfaceContainerHighest, 0xFFFFFFFFu);
    // With high contrast the page background equals the surface colour, in light and dark alike;
    // the plain light theme keeps the two apart.
    EXPECT_EQ(contrastLight.pageBackground, 0xFFFFFFFFu);
    EXPECT_EQ(contrastDark.scheme.surface, 0xFF000000u);
    EXPECT_EQ(contrastDark.pageBackground, 0xFF000000u);
    EXPECT_EQ(contrastDark.scheme.onErrorContainer, 0xFFFFFFFFu);
    EXPECT_EQ(contrastDark.palette, AppPalette::dark()) << "the palette follows brightness only";
    EXPECT_EQ(light.palette.onSentBubble, 0xFFFFFFFFu);
    EXPECT_EQ(dark.palette.onSentBubble, 0xFFEFF6FFu);
    EXPECT_TRUE(dark.statusBarIconsLight);
    EXPECT_FALSE(light.statusBarIconsLight);
    // With no palette to blend towards, the blend gives back its own.
    EXPECT_EQ(AppPalette::light().lerp(std::nullopt, 0.5), AppPalette::light());
    // Both ends of the blend must match exactly, in every field the palette's equality compares,
    // so rounding may not shift a colour there.
    EXPECT_EQ(AppPalette::light().lerp(AppPalette::dark(), 1.0), AppPalette::dark());
    EXPECT_EQ(AppPalette::light().lerp(AppPalette::dark(), 0.0), AppPalette::light());
    // The midpoint is pinned to one exact colour, so a change in how the blend rounds can show up
    // here although both ends still match.
    EXPECT_EQ(AppPalette::light().lerp(AppPalette::dark(), 0.5).success, 0xFF3AA37Fu);
}

}  // namespace
}  // namespace ulvox

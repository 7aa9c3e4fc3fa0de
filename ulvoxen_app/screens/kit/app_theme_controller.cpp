/*
 * Derives the current theme from the appearance service or fixed inputs plus the system's scheme,
 * and serves it to QML through a pointer kept as an engine property. Each change of those inputs
 * runs through rebuild(), which refreshes the palette and AppUi before it announces the theme.
 */
#include "ulvoxen_app/screens/kit/app_theme_controller.h"

#include <QQmlEngine>

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/device_state/appearance/appearance_service.h"

namespace ulvox {

namespace {

constexpr const char* kEngineThemeProperty = "ulvoxenAppTheme";

AppThemeController* installedTheme(QQmlEngine* engine) {
    if (engine == nullptr) return nullptr;
    auto* theme = qobject_cast<AppThemeController*>(engine->property(kEngineThemeProperty).value<QObject*>());
    // The first lookup on an engine without a theme settles it: the default is stored like an
    // installed one, so AppTheme and AppPalette share one controller. With no service it runs on
    // mode system and a system scheme that is not dark, hence light.
    if (theme == nullptr) {
        // The engine owns its default, so it goes with the engine.
        theme = new AppThemeController(nullptr, nullptr, engine);
        installAppTheme(*engine, *theme);
    }
    QQmlEngine::setObjectOwnership(theme, QQmlEngine::CppOwnership);
    return theme;
}

}  // namespace

void installAppTheme(QQmlEngine& engine, AppThemeController& theme) {
    engine.setProperty(kEngineThemeProperty, QVariant::fromValue<QObject*>(&theme));
}

AppPaletteObject* AppPaletteObject::create(QQmlEngine* engine, QJSEngine*) {
    auto* theme = installedTheme(engine);
    if (theme == nullptr) return nullptr;
    // The palette is a member of the controller, not an allocation of its own, so the engine must
    // never delete it.
    QQmlEngine::setObjectOwnership(&theme->paletteObject(), QQmlEngine::CppOwnership);
    return &theme->paletteObject();
}

AppThemeController* AppThemeController::create(QQmlEngine* engine, QJSEngine*) { return installedTheme(engine); }

void AppPaletteObject::setPalette(const AppPalette& palette) {
    // Turning on high contrast at the same brightness yields an equal palette, and its bindings
    // are then not re-evaluated.
    if (palette == m_palette) return;
    m_palette = palette;
    Q_EMIT changed();
}

AppThemeController::AppThemeController(AppearanceService* appearance, AppUi* ui, QObject* parent)
    : QObject(parent), m_appearance(appearance), m_ui(ui) {
    if (m_appearance != nullptr) connect(m_appearance, &AppearanceService::changed, this, &AppThemeController::rebuild);
    rebuild();
}

AppThemeController::AppThemeController(ThemeMode mode, bool highContrast, QObject* parent)
    : QObject(parent), m_appearance(nullptr), m_ui(nullptr), m_fixedMode(mode), m_fixedHighContrast(highContrast) {
    rebuild();
}

void AppThemeController::setTextScale(qreal scale) {
    // The scale is no input of the colours, so the signal is enough and no rebuild is needed.
    if (qFuzzyCompare(scale, m_textScale)) return;
    m_textScale = scale;
    Q_EMIT changed();
}

void AppThemeController::setSystemDark(bool dark) {
    if (dark == m_systemDark) return;
    m_systemDark = dark;
    rebuild();
}

void AppThemeController::rebuild() {
    const ThemeMode mode = m_appearance != nullptr ? m_appearance->mode() : m_fixedMode;
    // The system's scheme counts only in system mode: with a dark system, mode light stays light
    // and mode system turns dark.
    const bool isDark = mode == ThemeMode::dark || (mode == ThemeMode::system && m_systemDark);
    m_highContrast = m_appearance != nullptr ? m_appearance->highContrast() : m_fixedHighContrast;
    m_theme = appTheme(m_highContrast, isDark ? ThemeBrightness::dark : ThemeBrightness::light);
    // The new theme is stored before this call, so handlers of the palette's own signal already
    // read the new roles.
    m_palette.setPalette(m_theme.palette);
    if (m_ui != nullptr) m_ui->setTheme(AppUiTheme{m_theme.scheme.error, m_theme.scheme.onError});
    Q_EMIT changed();
}

}  // namespace ulvox

// AppTheme and AppPalette for QML: the colour roles of the current theme
// (light or dark by the appearance mode and the system's scheme, high
// contrast by the user's choice or the system's request), the text scale,
// and the signal colours. The root sets the stock controls' Material colours
// from these; AppUi learns the error colours for its messages. Both are
// singletons of the QML module Ulvoxen.Kit, one per engine: each engine
// serves the theme installed on it, and an engine without one (a tool, a
// test) the light default, so kit controls never read a null theme.
#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/model/theme_mode.h"
#include "ulvoxen_app/screens/kit/app_theme.h"

class QJSEngine;
class QQmlEngine;

namespace ulvox {

class AppearanceService;
class AppUi;

class AppPaletteObject : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AppPalette)
    QML_SINGLETON
    Q_PROPERTY(QColor success READ success NOTIFY changed)
    Q_PROPERTY(QColor warning READ warning NOTIFY changed)
    Q_PROPERTY(QColor sentBubble READ sentBubble NOTIFY changed)
    Q_PROPERTY(QColor onSentBubble READ onSentBubble NOTIFY changed)
    Q_PROPERTY(QColor emergency READ emergency NOTIFY changed)
    Q_PROPERTY(QColor onEmergency READ onEmergency NOTIFY changed)
public:
    // The palette of the theme installed on the engine, or of its default.
    // Qt 6.4 builds a singleton with a public default constructor instead
    // of calling create(), so only the theme constructs a palette.
    static AppPaletteObject* create(QQmlEngine* engine, QJSEngine*);

    void setPalette(const AppPalette& palette);
    QColor success() const { return QColor::fromRgba(m_palette.success); }
    QColor warning() const { return QColor::fromRgba(m_palette.warning); }
    QColor sentBubble() const { return QColor::fromRgba(m_palette.sentBubble); }
    QColor onSentBubble() const { return QColor::fromRgba(m_palette.onSentBubble); }
    QColor emergency() const { return QColor::fromRgba(m_palette.emergency); }
    QColor onEmergency() const { return QColor::fromRgba(m_palette.onEmergency); }

Q_SIGNALS:
    void changed();

private:
    friend class AppThemeController;
    AppPaletteObject() = default;

    AppPalette m_palette = AppPalette::light();
};

#define ULVOX_THEME_ROLE(name) \
    Q_PROPERTY(QColor name READ name NOTIFY changed) \
public: \
    QColor name() const { return QColor::fromRgba(m_theme.scheme.name); } \
\
private:

class AppThemeController : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AppTheme)
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(bool highContrast READ highContrast NOTIFY changed)
    Q_PROPERTY(qreal textScale READ textScale WRITE setTextScale NOTIFY changed)
    Q_PROPERTY(QColor pageBackground READ pageBackground NOTIFY changed)
    Q_PROPERTY(QColor cardShadow READ cardShadow NOTIFY changed)
    Q_PROPERTY(int buttonRadius READ buttonRadius CONSTANT)
    Q_PROPERTY(int cardRadius READ cardRadius CONSTANT)
    // The weight of hints and notices on the social screens: the label-large
    // weight, nothing else of its style.
    Q_PROPERTY(int hintWeight READ hintWeight CONSTANT)
    Q_PROPERTY(QObject* palette READ palette CONSTANT)
    ULVOX_THEME_ROLE(primary)
    ULVOX_THEME_ROLE(onPrimary)
    ULVOX_THEME_ROLE(surface)
    ULVOX_THEME_ROLE(surfaceContainerLowest)
    ULVOX_THEME_ROLE(surfaceContainerLow)
    ULVOX_THEME_ROLE(surfaceContainer)
    ULVOX_THEME_ROLE(surfaceContainerHigh)
    ULVOX_THEME_ROLE(surfaceContainerHighest)
    ULVOX_THEME_ROLE(outline)
    ULVOX_THEME_ROLE(outlineVariant)
    ULVOX_THEME_ROLE(onSurfaceVariant)
    ULVOX_THEME_ROLE(onSurface)
    ULVOX_THEME_ROLE(error)
    ULVOX_THEME_ROLE(onError)
    ULVOX_THEME_ROLE(errorContainer)
    ULVOX_THEME_ROLE(onErrorContainer)
public:
    // Follows the service's changes; tells AppUi the error colours.
    AppThemeController(AppearanceService* appearance, AppUi* ui, QObject* parent = nullptr);
    // A theme on fixed inputs, for screens shown before any service exists
    // (the start-up and failure screens): the mode and contrast the shell
    // read at start-up.
    AppThemeController(ThemeMode mode, bool highContrast, QObject* parent = nullptr);

    // The theme installed on the engine; without one, a light default
    // installed on it and owned by it.
    static AppThemeController* create(QQmlEngine* engine, QJSEngine*);

    bool dark() const { return m_theme.scheme.brightness == ThemeBrightness::dark; }
    bool highContrast() const { return m_highContrast; }
    qreal textScale() const { return m_textScale; }
    void setTextScale(qreal scale);
    QColor pageBackground() const { return QColor::fromRgba(m_theme.pageBackground); }
    QColor cardShadow() const { return QColor::fromRgba(m_theme.cardShadow); }
    int buttonRadius() const { return m_theme.buttonRadius; }
    int cardRadius() const { return m_theme.cardRadius; }
    int hintWeight() const { return m_theme.labelLargeWeight; }
    QObject* palette() { return &m_palette; }
    AppPaletteObject& paletteObject() { return m_palette; }
    const AppThemeData& theme() const { return m_theme; }

    // The platform's own scheme, followed in the "system" mode.
    void setSystemDark(bool dark);

Q_SIGNALS:
    void changed();

private:
    void rebuild();

    AppearanceService* m_appearance;
    AppUi* m_ui;
    // The inputs without an appearance service.
    ThemeMode m_fixedMode = ThemeMode::system;
    bool m_fixedHighContrast = false;
    bool m_systemDark = false;
    bool m_highContrast = false;
    qreal m_textScale = 1.0;
    AppThemeData m_theme = appTheme(false);
    AppPaletteObject m_palette;
};

#undef ULVOX_THEME_ROLE

// The theme the engine's AppTheme and AppPalette singletons serve; install
// it before loading QML that uses them. The theme outlives the engine.
void installAppTheme(QQmlEngine& engine, AppThemeController& theme);

}  // namespace ulvox

// The QML side of the controllers: the types QML creates itself, the
// AppTheme and AppPalette singletons (one per engine: each engine serves the
// theme installed on it), and the URL of the application root, which takes
// its other collaborators (navigator, messenger, lock surface) as required
// properties instead of context properties.
#pragma once

#include <QUrl>

class QQmlEngine;

namespace ulvox {

class AppThemeController;

// Registers the creatable types and the singletons under "Ulvoxen" 1.0,
// once per process.
void registerUlvoxenQmlTypes();

// The theme the engine's AppTheme and AppPalette singletons serve; install
// it before loading QML that uses them. The theme outlives the engine.
void installAppTheme(QQmlEngine& engine, AppThemeController& theme);

inline QUrl appRootUrl() { return QUrl(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Home/AppRoot.qml")); }

}  // namespace ulvox

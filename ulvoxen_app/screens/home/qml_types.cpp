/*
 * Ties each QML engine to one C++ theme through a dynamic property on the engine. installAppTheme
 * stores the pointer there, and the singleton factories read it back when QML first uses AppTheme
 * or AppPalette. The engine keeps what a factory returned, so a theme installed after that first
 * use does not replace it.
 */
#include "ulvoxen_app/screens/home/qml_types.h"

#include <mutex>

#include <QQmlEngine>

#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/notices/software_notices_model.h"

namespace ulvox {

namespace {

constexpr const char* kEngineThemeProperty = "ulvoxenAppTheme";

AppThemeController* installedTheme(QQmlEngine* engine) {
    // Without an installed theme the property is an invalid QVariant, which converts to a null
    // pointer, so the result is null.
    auto* theme = qobject_cast<AppThemeController*>(engine->property(kEngineThemeProperty).value<QObject*>());
    // An engine owns the object a singleton factory returns and would delete it on shutdown;
    // CppOwnership leaves the theme to its C++ owner.
    if (theme != nullptr) QQmlEngine::setObjectOwnership(theme, QQmlEngine::CppOwnership);
    return theme;
}

}  // namespace

void registerUlvoxenQmlTypes() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        qmlRegisterType<SoftwareNoticesModel>("Ulvoxen", 1, 0, "SoftwareNoticesModel");
        qmlRegisterSingletonType<AppThemeController>("Ulvoxen", 1, 0, "AppTheme",
                                                     [](QQmlEngine* engine, QJSEngine*) -> QObject* {
                                                         return installedTheme(engine);
                                                     });
        qmlRegisterSingletonType<AppPaletteObject>("Ulvoxen", 1, 0, "AppPalette",
                                                   [](QQmlEngine* engine, QJSEngine*) -> QObject* {
                                                       auto* theme = installedTheme(engine);
                                                       if (theme == nullptr) return nullptr;
                                                       QQmlEngine::setObjectOwnership(theme->palette(),
                                                                                      QQmlEngine::CppOwnership);
                                                       return theme->palette();
                                                   });
    });
}

void installAppTheme(QQmlEngine& engine, AppThemeController& theme) {
    engine.setProperty(kEngineThemeProperty, QVariant::fromValue<QObject*>(&theme));
}

}  // namespace ulvox

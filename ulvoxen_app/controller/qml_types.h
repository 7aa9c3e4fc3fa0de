// The QML side of the controllers: the types QML creates itself, and the
// URL of the application root, which takes its collaborators (navigator,
// messenger, theme, lock surface) as required properties instead of
// context properties.
#pragma once

#include <QUrl>

namespace ulvox {

// Registers the creatable types under "Ulvoxen" 1.0, once per process.
void registerUlvoxenQmlTypes();

inline QUrl appRootUrl() { return QUrl(QStringLiteral("qrc:/ulvoxen/AppRoot.qml")); }

}  // namespace ulvox

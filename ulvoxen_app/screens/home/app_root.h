// The application root of the QML module Ulvoxen.Home: the root navigator's
// pages in a StackView and its dialogs and sheets in the popup host, under
// the lock surface. It takes its collaborators (navigator, messenger, lock
// surface) as required properties instead of context properties, and reads
// the theme of the engine (see installAppTheme).
#pragma once

#include <QUrl>

namespace ulvox {

inline QUrl appRootUrl() { return QUrl(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Home/AppRoot.qml")); }

}  // namespace ulvox

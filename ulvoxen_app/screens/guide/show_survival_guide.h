// Opening the survival guide: the guide screen over the built-in guide and
// its in-memory index, and from it the article screens, each pushed on the
// application's navigator.
#pragma once

#include <QCoroTask>

namespace ulvox {

class AppServices;

inline constexpr const char* kSurvivalGuidePageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Guide/SurvivalGuidePage.qml";
inline constexpr const char* kSurvivalGuideArticlePageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Guide/SurvivalGuideArticlePage.qml";

// The guide screen's coroutine: completes when the screen has closed.
QCoro::Task<void> showSurvivalGuideScreen(AppServices& services);

// Removes the keyboard focus and starts the guide screen; returns at once.
void showSurvivalGuide(AppServices& services);

}  // namespace ulvox

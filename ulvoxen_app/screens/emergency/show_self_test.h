// Opening the connection self-test screen over the transport service, the
// notification controller and the settings controller.
#pragma once

#include <QCoroTask>

namespace ulvox {

class AppServices;

inline constexpr const char* kSelfTestPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Emergency/SelfTestPage.qml";

// The screen's coroutine: completes when it has closed; opens nothing
// without a transport service or a screen.
QCoro::Task<void> showSelfTestScreen(AppServices& services);

// Starts the screen on the application's navigator; returns at once.
void showSelfTest(AppServices& services);

}  // namespace ulvox

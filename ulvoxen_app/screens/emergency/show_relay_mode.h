// Opening the relay mode screen over the registered relay mode service.
#pragma once

#include <QCoroTask>

namespace ulvox {

class AppServices;

inline constexpr const char* kRelayModePageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Emergency/RelayModePage.qml";

// The screen's coroutine: completes when it has closed; opens nothing
// without a relay mode service.
QCoro::Task<void> showRelayModeScreen(AppServices& services);

// Starts the screen on the application's navigator; returns at once.
void showRelayMode(AppServices& services);

}  // namespace ulvox

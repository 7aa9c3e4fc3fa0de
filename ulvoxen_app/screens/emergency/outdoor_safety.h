// The outdoor-use warning dialog, opened from the settings' "Outdoor use".
#pragma once

namespace ulvox {

class AppServices;

inline constexpr const char* kOutdoorSafetyDialogUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Emergency/OutdoorSafetyDialog.qml";

// Opens the dialog over the current screen; returns at once.
void showOutdoorSafety(AppServices& services);

}  // namespace ulvox

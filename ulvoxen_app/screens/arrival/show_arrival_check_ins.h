// Opening the arrival check-ins page and its creation dialog over the
// registered arrival sender, inbox and runtime.
#pragma once

#include <QCoroTask>

namespace ulvox {

class AppServices;
class AppUi;

inline constexpr const char* kArrivalCheckInsPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Arrival/ArrivalCheckInsPage.qml";
inline constexpr const char* kArrivalCreationDialogUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Arrival/ArrivalCreationDialog.qml";
inline constexpr const char* kArrivalReviewDialogUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Arrival/ArrivalReviewDialog.qml";

// Whether the arrival sender and inbox are installed, so the page can open.
bool arrivalCheckInsAvailable(AppServices& services);

// The page's coroutine: completes when it has closed. `protection`: opened
// from the emergency tab rather than from the attention banner.
QCoro::Task<void> showArrivalCheckInsScreen(AppServices& services, bool protection);

// Starts the page on the application's navigator; returns at once.
void showArrivalCheckIns(AppServices& services, bool protection);

// The creation dialog; completes when it has closed.
QCoro::Task<void> showArrivalCreation(AppServices& services);

}  // namespace ulvox

// The moment audience picker in a graph: a selection over the graph's
// sociable runtime and moment contact directory, shown as a page route;
// completes with the confirmed plan, or none when the page was left.
#pragma once

#include <memory>

#include <QCoroFwd>

namespace ulvox {

class AppServices;
class AppUi;
class MomentAudiencePlan;

inline constexpr const char* kMomentAudiencePickerPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Social/MomentAudiencePickerPage.qml";

// None when the graph has no sociable runtime or moment directory, or no
// screens.
QCoro::Task<std::shared_ptr<MomentAudiencePlan>> showMomentAudiencePicker(AppServices& services, AppUi& ui);

}  // namespace ulvox

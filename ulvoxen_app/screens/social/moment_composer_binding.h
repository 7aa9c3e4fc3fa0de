// The moment composer in a graph: its port over the graph's moment runtime,
// with the audience picker of the same graph, shown as a page route.
#pragma once

#include <QCoroFwd>

namespace ulvox {

class AppServices;
class AppUi;

inline constexpr const char* kMomentComposePageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Social/MomentComposePage.qml";

// True when the page closed itself after a publication; false when it was
// left, or did not open (no moment runtime, no screens).
QCoro::Task<bool> showMomentComposer(AppServices& services, AppUi& ui);

}  // namespace ulvox

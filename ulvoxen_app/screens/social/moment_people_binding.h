// The moment people page in a graph: its port over the graph's moment
// runtime, its audience selection and the composer, shown as a page route.
#pragma once

#include <memory>

#include <QCoroFwd>

namespace ulvox {

class AppServices;
class AppUi;
class ContactMomentRuntime;

inline constexpr const char* kMomentPeoplePageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Social/MomentPeoplePage.qml";

// Ends when the page's route is popped; at once when there are no screens.
// ArgumentError MomentPeoplePort::kForeignRuntime unless `runtime` is the
// graph's registered one.
QCoro::Task<void> showMoments(AppServices& services, AppUi& ui, std::shared_ptr<ContactMomentRuntime> runtime);

}  // namespace ulvox

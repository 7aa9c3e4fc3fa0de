// Opening a person's profile in a graph: the page's two ports bound to the
// graph's social profile runtime, transport service, sociable and public
// photo runtimes, devices controller and community policy, and the page
// pushed as a route that ends when it closes. Nothing opens while
// `socialProfileEntryAvailable` does not hold for the person.
#pragma once

#include <functional>

#include <QCoroFwd>

#include "ulvoxen_app/model/device.h"

namespace ulvox {

class AppServices;
class AppUi;

inline constexpr const char* kSocialPeerProfilePageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Social/SocialPeerProfilePage.qml";

struct SocialPeerProfileOpening {
    Device device;
    // Given: the page offers "Chat", which closes it and then runs this.
    std::function<void()> onChat;
    // Replaces the community's report dialog of the graph (its content
    // reporter), which "Report" opens by default.
    std::function<void()> report;
};

// Completes when the page is closed (at once when it does not open).
QCoro::Task<void> showSocialPeerProfile(AppServices& services, AppUi& ui, SocialPeerProfileOpening opening);
// The same as a screen of the graph's navigator, not awaited.
void openSocialPeerProfile(AppServices& services, SocialPeerProfileOpening opening);

// The community's report of a person's profile (hidden on this device, the
// author muted when chosen), through the graph's content reporter; a graph
// without one reports nothing. Completes when the dialog is closed.
bool socialProfileReportAvailable(AppServices& services);
QCoro::Task<void> reportSocialProfile(AppServices& services, Device device);

}  // namespace ulvox

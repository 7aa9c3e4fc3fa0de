// Incoming hellos in a graph: whether one may be shown (the sociable runtime
// still the account's with an age band, the request an incoming wave still
// pending, its sender neither hidden nor blocked), and its page opened as a
// route over the graph's request, block list and community policy.
#pragma once

#include <memory>

#include <QCoroFwd>

namespace ulvox {

class AppServices;
class AppUi;
class PeerConnectionRequest;
class SociableRuntime;

inline constexpr const char* kSociableIncomingPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Social/SociableIncomingPage.qml";

// The runtime is current and the one its registry holds; a failure while
// asking gives false.
bool sociableOwnsRuntime(const std::shared_ptr<SociableRuntime>& runtime);
bool sociableIncomingAvailable(const std::shared_ptr<SociableRuntime>& runtime, const PeerConnectionRequest& request);

// Completes when the page is closed (at once when it does not open).
QCoro::Task<void> showSociableIncoming(AppServices& services, AppUi& ui,
                                       std::shared_ptr<PeerConnectionRequest> request);
// The same as a screen of the graph's navigator, not awaited.
void openSociableIncoming(AppServices& services, std::shared_ptr<PeerConnectionRequest> request);

}  // namespace ulvox

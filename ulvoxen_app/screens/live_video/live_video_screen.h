// showLiveVideo: opens the one live video screen for a contact, a private
// group or (with neither) the public. It makes the screen's surface through
// the registered LiveVideoScreenPort, registers it for as long as the
// screen is open (another live video screen, or none without the audio
// recording service, means nothing opens), pushes the page and, once it is
// gone, removes the surface, which stops whatever still runs.
#pragma once

#include <optional>
#include <string>

#include <QCoroFwd>

namespace ulvox {

class AppServices;

inline constexpr const char* kLiveVideoPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/LiveVideo/LiveVideoPage.qml";

// Completes when the screen is gone, or at once when it does not open.
QCoro::Task<void> showLiveVideo(AppServices& services, std::optional<std::string> contact = std::nullopt,
                                std::optional<std::string> group = std::nullopt, std::string name = {});
// The same, run by the navigator.
void openLiveVideo(AppServices& services, std::optional<std::string> contact = std::nullopt,
                   std::optional<std::string> group = std::nullopt, std::string name = {});

}  // namespace ulvox

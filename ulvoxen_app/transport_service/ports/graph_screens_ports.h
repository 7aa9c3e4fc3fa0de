// What the service graph takes from the screens' layer above it: the rows
// whose objects are the screens' controllers, and what the graph hands the
// notification controller. The shell fills them from the screens' libraries;
// the composition root builds the graph with them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class AppServices;

// What the graph hands the notification controller, once the screens'
// notification row registered one. Until then the graph's callbacks do
// nothing and reminders answer false.
class GraphNotifications {
public:
    virtual ~GraphNotifications() = default;

    virtual void showAreaAlert(std::string postId) = 0;
    virtual void showGroupReceived(std::string groupId, std::string details) = 0;
    virtual void recognizePeer(std::string previousId, std::string currentId) = 0;
    virtual void showUserNearby(std::string deviceId) = 0;
    virtual QCoro::Task<bool> schedulePrivateInternetReminder(std::int64_t id, ProtocolTime due,
                                                              std::function<bool()> current) = 0;
    virtual void cancelPrivateInternetReminder(std::int64_t id) = 0;
    virtual void receiveBitchatPrivate(std::string owner, std::string persona, std::string noise,
                                       std::string messageId) = 0;
    virtual void refreshBitchatNotifications() = 0;
    // Raises an arrival reminder: an overdue check-in's (none) or the
    // journey reminder's presentation.
    virtual QCoro::Task<void> showArrivalReminder(std::optional<ValueMap> reminder) = 0;
    // Has the native side replace enriched notifications by generic ones.
    virtual QCoro::Task<bool> retirePreviews() = 0;
    // The labels of the notification actions.
    virtual ValueMap actionLabels() const = 0;
};

// The rows whose objects live in the screens' layer, registered by the
// shell's callbacks. Each registers its controller in the graph it is given.
struct ServiceGraphScreens {
    // Row 1, and the end of row 55: the start-up screens' loading controller.
    // FIXME: the start-up screens' loading controller is registered here
    // and its loading flag cleared by the application shell that builds this
    // platform; no shell exists yet, so only tests give these.
    std::function<void(AppServices&)> registerLoading;
    std::function<void(AppServices&)> finishLoading;
    // Row 45: registers the notification controller and answers what the
    // graph hands it (it is registered as GraphNotifications too).
    std::function<std::shared_ptr<GraphNotifications>(AppServices&)> notificationController;
    // Rows 49 to 51.
    std::function<void(AppServices&)> datesController;
    std::function<void(AppServices&)> settingsController;
    std::function<void(AppServices&)> messagesController;
    // Row 51, before the devices controller: registers the screens' loading
    // overlay (LoadingOverlay), shown while a Nearby request asked for
    // without an overlay of its own runs.
    std::function<void(AppServices&)> loadingOverlay;
};

}  // namespace ulvox

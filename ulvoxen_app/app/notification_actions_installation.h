// The last step of a service graph: wiring the answering of notifications.
// It builds the executor of actions taken on notifications, the service that
// fetches and reports them (registered under both of its roles, so history
// deletions find the same object), and the journey reminders of the running
// arrival check-in with the presentation of each reminder.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/model/notification_action.h"
#include "ulvoxen_app/model/private_target.h"
#include "ulvoxen_app/transport_service/ports/notification_action_ports.h"

namespace ulvox {

class AppLocalizations;
class AppServices;
class JourneyReminderService;
class NotificationActionExecutor;
class NotificationActionService;
class PlatformChannels;
class PlatformNotificationActionBridge;
class TimerFactory;

// 64 lower-case hexadecimal digits of SHA-256 over
// "ulvox/journey-reminder/v1:" + owner + ":" + check-in identifier.
std::string journeyKey(const std::string& owner, const std::string& checkInId);

// "Saved on this device" for saved, "Action unavailable. Open Ulvoxen."
// otherwise.
std::string notificationActionOutcomeText(const AppLocalizations& texts, NotificationActionOutcome outcome);

// The reminder of the shared check-in: StateError "Trip changed before
// reminder scheduling" unless an active check-in of that key and revision is
// shared.
ValueMap journeyReminderPresentation(const std::optional<OutgoingArrival>& outgoing, const std::string& owner,
                                     const std::string& key, std::int64_t revision,
                                     std::chrono::milliseconds left, ProtocolTime now,
                                     const AppLocalizations& texts, ValueMap labels);

// The real executor and action service over the graph's services: the
// bridge given, or one of the service's own that offers nothing to a shell;
// the application lock when the graph holds one.
NotificationActionBuilders notificationActionBuilders(AppServices& graph, TimerFactory& timers,
                                                      PlatformChannels& channels,
                                                      PlatformNotificationActionBridge* bridge);

// Builds and registers the services, and wraps the transport's file-access
// revocation hook so that it runs inside the action service's erasure of
// that contact; raises what the registry raises when the arrival sender or
// the revocation hook is missing. Answers the action service.
std::shared_ptr<NotificationActionService> installNotificationActions(AppServices& services,
                                                                      NotificationActionHooks hooks,
                                                                      NotificationActionBuilders builders);

}  // namespace ulvox

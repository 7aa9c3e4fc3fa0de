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

namespace ulvox {

class AppLocalizations;
class AppServices;
class JourneyReminderService;
class NotificationActionExecutor;
class NotificationActionService;

// What the services are handed, each read at the moment of use.
struct NotificationActionHooks {
    // The transport identity's public identifier.
    std::function<std::optional<std::string>()> owner;
    // The transport service's protocol time.
    std::function<ProtocolTime()> clock;
    // canCommunicate of the login controller.
    std::function<bool()> mayAct;
    // The texts of the application's current locale.
    std::function<AppLocalizations()> texts;
    // The notification controller's action labels.
    std::function<ValueMap()> labels;
    // Filled in by the installation.
    std::function<std::string(NotificationActionOutcome)> outcomeText;
    std::function<void(const std::exception&)> actionFailure;
    std::function<void(const std::exception&)> journeyFailure;
    // Given the journey key, the check-in revision and the time left.
    std::function<ValueMap(const std::string& key, std::int64_t revision, std::chrono::milliseconds left)>
        presentation;
};

// How the safety services are made from the hooks.
// FIXME: the graph builds the safety stand-ins until the real notification
// action executor, action service and journey reminders exist.
struct NotificationActionBuilders {
    std::function<std::shared_ptr<NotificationActionExecutor>(const NotificationActionHooks&)> executor;
    std::function<std::shared_ptr<NotificationActionService>(const NotificationActionHooks&,
                                                             std::shared_ptr<NotificationActionExecutor>)>
        service;
    std::function<std::shared_ptr<JourneyReminderService>(const NotificationActionHooks&)> journeyReminders;
};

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

// Builds and registers the services, and wraps the transport's file-access
// revocation hook so that it runs inside the action service's erasure of
// that contact; raises what the registry raises when the arrival sender or
// the revocation hook is missing. Answers the action service.
std::shared_ptr<NotificationActionService> installNotificationActions(AppServices& services,
                                                                      NotificationActionHooks hooks,
                                                                      NotificationActionBuilders builders);

}  // namespace ulvox

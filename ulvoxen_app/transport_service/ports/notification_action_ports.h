// What the composition root hands the services that answer notifications
// (the executor of actions taken on notifications, the service that fetches
// and reports them, and the journey reminders), and how those services are
// made from it; the composition root installs whatever the builders make.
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

namespace ulvox {

class AppLocalizations;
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
struct NotificationActionBuilders {
    std::function<std::shared_ptr<NotificationActionExecutor>(const NotificationActionHooks&)> executor;
    std::function<std::shared_ptr<NotificationActionService>(const NotificationActionHooks&,
                                                             std::shared_ptr<NotificationActionExecutor>)>
        service;
    std::function<std::shared_ptr<JourneyReminderService>(const NotificationActionHooks&)> journeyReminders;
};

}  // namespace ulvox

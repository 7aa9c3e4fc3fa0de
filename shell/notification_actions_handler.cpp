#include "shell/notification_actions_handler.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "shell/freedesktop_notifications.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {

namespace {

// What the application shows when it has no text of its own to send.
constexpr const char* kActionsGenericBody = "Open Ulvoxen to read the notification.";

const std::string& actionsText(const Value& arguments, std::string_view key) {
    const auto* text = arguments[key].text();
    if (text == nullptr) throw PlatformException("invalid-arguments", "Expected " + std::string(key));
    return *text;
}

std::optional<ValueMap> actionsPayloadMap(const std::string& payload) {
    try {
        auto value = parseJson(payload);
        if (auto* map = value.map()) return std::move(*map);
    } catch (const Error&) {
    }
    return std::nullopt;
}

}  // namespace

NotificationActionsHandler::NotificationActionsHandler(PlatformChannels& channels,
                                                       FreedesktopNotifications& notifications)
    : m_channels(channels), m_notifications(notifications) {}

NotificationActionsHandler::~NotificationActionsHandler() {
    if (m_installed) m_channels.setNativeHandler(kNotificationActionsChannel, {});
}

void NotificationActionsHandler::install() {
    if (m_installed) return;
    m_installed = true;
    m_channels.setNativeHandler(kNotificationActionsChannel, [this](std::string method, Value arguments) {
        return handle(std::move(method), std::move(arguments));
    });
    connect(&m_notifications, &FreedesktopNotifications::activated, this, &NotificationActionsHandler::clicked);
}

void NotificationActionsHandler::clicked(std::int32_t id, const QString& payload) {
    static_cast<void>(id);
    // Only the newest click opens something, as a newer tap replaces an older one.
    m_open = payload.toStdString();
    m_tasks.start([this]() -> QCoro::Task<void> {
        try {
            auto call = m_channels.invokeApplication(kNotificationActionsChannel, "pending", Value());
            co_await call;
        } catch (const std::exception& error) {
            // The application listens once it first used the channel; it
            // reads the click with "takeOpen" when it starts listening.
            qCDebug(lcPlatform) << "Notification click not announced:" << error.what();
        }
    });
}

QCoro::Task<Value> NotificationActionsHandler::retireEnrichedPreviews(Value arguments) {
    if (!arguments.isMap()) throw PlatformException("invalid-arguments", "Expected a map");
    const auto sosTitle = actionsText(arguments, "sosTitle");
    const auto sosBody = actionsText(arguments, "sosBody");
    const auto* genericBodyText = arguments["genericBody"].text();
    const std::string genericBody = genericBodyText != nullptr ? *genericBodyText : kActionsGenericBody;
    std::vector<std::string> publicSos;
    if (const auto* list = arguments["publicSos"].list()) {
        for (const auto& id : *list) {
            if (const auto* text = id.text()) publicSos.push_back(*text);
        }
    } else if (!arguments["publicSos"].isNull()) {
        throw PlatformException("invalid-arguments", "Expected publicSos");
    }

    for (auto notification : m_notifications.shown()) {
        // Arrival reminders never carry message content.
        if (!notification.payload || notification.channel == "arrival_check_in") continue;
        auto payload = actionsPayloadMap(*notification.payload);
        if (!payload) {
            // Nothing tells what it shows: it goes rather than stays readable.
            auto closing = m_notifications.cancel(notification.id);
            co_await closing;
            continue;
        }
        if (payload->get(kGenericMarker).isTrue()) continue;
        const auto* action = payload->get("action").text();
        const auto* postId = payload->get("postId").text();
        const bool sos = payload->get(kSosMarker).isTrue() || notification.channel == "sos_received_channel_id" ||
                         (action != nullptr && *action == "OPEN_AREA_ACTIVITY" && postId != nullptr &&
                          std::find(publicSos.begin(), publicSos.end(), *postId) != publicSos.end());
        payload->set(Value(kGenericMarker), Value(true));
        if (sos) payload->set(Value(kSosMarker), Value(true));
        notification.title = sos ? sosTitle : kGenericTitle;
        notification.body = sos ? sosBody : genericBody;
        notification.payload = toJsonText(Value(std::move(*payload)));
        auto showing = m_notifications.show(std::move(notification));
        co_await showing;
    }
    co_return Value(true);
}

QCoro::Task<Value> NotificationActionsHandler::handle(std::string method, Value arguments) {
    if (method == "configure") {
        m_owner = actionsText(arguments, "owner");
        co_return Value();
    }
    if (method == "post") co_return Value(false);
    if (method == "purge") co_return Value();
    if (method == "pending") co_return Value(ValueList{});
    if (method == "takeOpen") {
        auto open = std::exchange(m_open, std::nullopt);
        co_return open ? Value(std::move(*open)) : Value();
    }
    if (method == "retireEnrichedPreviews") {
        auto retiring = retireEnrichedPreviews(std::move(arguments));
        co_return co_await retiring;
    }
    if (method == "resetLocalData") {
        m_open.reset();
        auto closing = m_notifications.cancelAll();
        co_await closing;
        co_return Value();
    }
    throw MissingPluginException(kNotificationActionsChannel, method);
}

}  // namespace ulvox

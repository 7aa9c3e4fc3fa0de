/*
 * Carries notification commands and requests between the application and the platform over one
 * method channel. The platform only signals that something is waiting; the changes signal passes
 * that on, and the receiver then fetches the commands with pending. Each request first checks
 * active() and gives an empty or false result when the bridge is not active, then makes sure the
 * channel handler is installed. The handler is installed once, at the first need, and dispose
 * takes it away again.
 */
#include "ulvoxen_app/platform/notification_action_bridge.h"

#include <utility>

#include <QCoroTask>
#include <QMetaMethod>

namespace ulvox {

PlatformNotificationActionBridge::PlatformNotificationActionBridge(PlatformChannels& channels, bool supported)
    : m_channel(channels, kNotificationActionsChannel), m_supported(supported) {}

// The handler captures this, so it must be off the channel before the object goes.
PlatformNotificationActionBridge::~PlatformNotificationActionBridge() { dispose(); }

// Qt calls this on every new connection. Only one to changes installs the handler; connecting to
// another signal, such as destroyed, does not.
void PlatformNotificationActionBridge::connectNotify(const QMetaMethod& signal) {
    if (signal == QMetaMethod::fromSignal(&PlatformNotificationActionBridge::changes)) listen();
}

void PlatformNotificationActionBridge::listen() {
    if (m_listening || !active()) return;
    m_listening = true;
    // The call's argument is ignored, because "pending" is just a wake-up. Other method names are
    // answered with an empty value too. The disposed check keeps a late call from emitting.
    m_channel.setMethodCallHandler([this](std::string method, Value) -> QCoro::Task<Value> {
        if (method == "pending" && !m_disposed) Q_EMIT changes();
        co_return Value();
    });
}

// May be called more than once: the destructor calls it again after an explicit dispose. The
// channel is left alone if this bridge never set a handler.
void PlatformNotificationActionBridge::dispose() {
    if (m_disposed) return;
    m_disposed = true;
    if (m_listening) m_channel.setMethodCallHandler({});
}

QCoro::Task<void> PlatformNotificationActionBridge::configure(std::string owner) {
    if (!active()) co_return;
    listen();
    auto call = m_channel.invokeIgnoringMissing("configure", ValueMap{{"owner", std::move(owner)}});
    co_await call;
}

QCoro::Task<std::optional<std::string>> PlatformNotificationActionBridge::takeOpen() {
    std::optional<std::string> payload;
    if (!active()) co_return payload;
    listen();
    auto call = m_channel.invokeIgnoringMissing("takeOpen");
    const auto answer = co_await call;
    // An answer that is not text leaves the result empty, the same as an inactive bridge.
    if (const auto* text = answer.text()) payload = *text;
    co_return payload;
}

QCoro::Task<bool> PlatformNotificationActionBridge::post(ValueMap notification) {
    if (!active()) co_return false;
    listen();
    auto call = m_channel.invokeIgnoringMissing("post", Value(std::move(notification)));
    const auto answer = co_await call;
    co_return answeredTrue(answer);
}

QCoro::Task<void> PlatformNotificationActionBridge::purge(NotificationScope scope, std::optional<std::string> target,
                                                          std::optional<std::string> reference) {
    auto purging = purgeNamed(std::string(notificationScopeName(scope)), std::move(target), std::move(reference));
    co_await purging;
}

QCoro::Task<void> PlatformNotificationActionBridge::purge(NotificationPurge scope, std::optional<std::string> target,
                                                          std::optional<std::string> reference) {
    // These names are part of the channel's protocol, so the platform side must know the same
    // spellings. Any value other than the two named ones is sent as "public".
    const char* name = scope == NotificationPurge::endedContact ? "endedContact"
                       : scope == NotificationPurge::endedGroup ? "endedGroup"
                                                                : "public";
    auto purging = purgeNamed(std::string(name), std::move(target), std::move(reference));
    co_await purging;
}

// Sends no scope and no target; only the reference may narrow the purge.
QCoro::Task<void> PlatformNotificationActionBridge::purgeAll(std::optional<std::string> reference) {
    auto purging = purgeNamed(std::nullopt, std::nullopt, std::move(reference));
    co_await purging;
}

QCoro::Task<void> PlatformNotificationActionBridge::purgeNamed(std::optional<std::string> scope, std::optional<std::string> target,
                                                               std::optional<std::string> reference) {
    if (!active()) co_return;
    listen();
    // All three keys are always sent, with an empty value for what was not given, so a purge of
    // everything arrives with an empty scope and not without one.
    ValueMap arguments{{"scope", scope ? Value(std::move(*scope)) : Value()},
                       {"target", target ? Value(*target) : Value()},
                       {"reference", reference ? Value(*reference) : Value()}};
    auto call = m_channel.invokeIgnoringMissing("purge", Value(std::move(arguments)));
    co_await call;
}

QCoro::Task<bool> PlatformNotificationActionBridge::retireEnrichedPreviews(std::string owner,
                                                                           std::vector<std::string> publicSos,
                                                                           std::string sosBody, std::string sosTitle,
                                                                           std::string genericBody) {
    if (!active()) co_return false;
    listen();
    // The ids arrive by value, so they can be moved into the list without touching the caller's
    // vector.
    ValueList sos;
    for (auto& id : publicSos) sos.emplace_back(std::move(id));
    ValueMap arguments{{"owner", Value(std::move(owner))},
                       {"sosTitle", Value(std::move(sosTitle))},
                       {"sosBody", Value(std::move(sosBody))},
                       {"publicSos", Value(std::move(sos))},
                       {"genericBody", Value(std::move(genericBody))}};
    auto call = m_channel.invokeIgnoringMissing("retireEnrichedPreviews", Value(std::move(arguments)));
    const auto answer = co_await call;
    co_return answeredTrue(answer);
}

QCoro::Task<void> PlatformNotificationActionBridge::complete(std::string token, std::string feedback) {
    auto reporting = report("complete", std::move(token), std::move(feedback));
    co_await reporting;
}

QCoro::Task<void> PlatformNotificationActionBridge::deferred(std::string token, std::string feedback) {
    auto reporting = report("deferred", std::move(token), std::move(feedback));
    co_await reporting;
}

// Shared by complete and deferred, which differ only in the method name. It uses invokeMethod
// where the other requests use invokeIgnoringMissing, so a report does not share their tolerance
// of a missing handler.
QCoro::Task<void> PlatformNotificationActionBridge::report(std::string method, std::string token,
                                                           std::string feedback) {
    if (!active()) co_return;
    listen();
    auto call = m_channel.invokeMethod(
        std::move(method), ValueMap{{"token", Value(std::move(token))}, {"feedback", Value(std::move(feedback))}});
    co_await call;
}

// Sends the caller's time along and turns the answer into commands, keeping their order. An answer
// that is not a list gives no commands.
QCoro::Task<std::vector<NotificationCommand>> PlatformNotificationActionBridge::pending(ProtocolTime now) {
    std::vector<NotificationCommand> commands;
    if (!active()) co_return commands;
    listen();
    auto call = m_channel.invokeIgnoringMissing("pending", ValueMap{{"now", notificationMilliseconds(now)}});
    const auto answer = co_await call;
    if (const auto* entries = answer.list()) {
        for (const auto& entry : *entries) {
            // An entry that does not parse is dropped and the rest still count: of three entries
            // with a malformed second, the first and third are returned.
            if (auto command = NotificationCommand::parse(entry)) commands.push_back(std::move(*command));
        }
    }
    co_return commands;
}

}  // namespace ulvox

/*
 * Connects notification actions and journey reminders to the service registry. The installer
 * completes the caller's hooks, has the builders make the executor, the service on top of it and
 * the reminder service, and registers the results. It also wraps the file revocation hook, so that
 * revoking a contact's files runs inside the service's erasure step. The hooks ask for owner, time
 * and texts at each use, so a reminder is checked against the state at that moment. The services
 * that are read must be registered before the installation.
 */
#include "ulvoxen_app/app/notification_actions_installation.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include <QCoroTask>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/transport_service/ports/file_revocation_ports.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/lock/application_lock.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/platform/notification_action_bridge.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/safety/notification_actions/notification_action_binding.h"
#include "ulvoxen_app/safety/notification_actions/notification_action_service.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/transport_service/ports/private_messaging_ports.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

// Gives the exception's dynamic type without its namespaces, or the raw type name when demangling
// fails. The log lines use this in place of what(), so message details stay out of them.
std::string installationErrorType(const std::exception& error) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : typeid(error).name();
    // __cxa_demangle allocates with malloc, so the buffer is freed here, after `name` has copied
    // it; free accepts null after a failure.
    std::free(demangled);
    const auto colon = name.rfind("::");
    // For "a::b::Failure" the last "::" is at 4, so the text from 6 on, "Failure", is returned.
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

// An empty hook means nothing was installed earlier, and the task ends at once. The parameters are
// taken by value so that the coroutine's frame owns them: the lambda that starts it may be gone
// before it finishes.
QCoro::Task<void> installationRunKeptHook(FileAccessRevocation::Hook kept, std::string contactId) {
    if (!kept) co_return;
    auto revoking = kept(std::move(contactId));
    co_await revoking;
}

// No notification action of the contact runs while its files are revoked.
QCoro::Task<void> installationRevokeWithinErasure(std::shared_ptr<NotificationActionService> service,
                                                  FileAccessRevocation::Hook kept, std::string contactId) {
    // The earlier hook runs as the body of the erasure, limited to this contact. Awaiting the
    // erasure makes the revocation finish only after that step, and passes on its failure.
    auto erasing = service->duringHistoryErasure(
        [kept, contactId]() { return installationRunKeptHook(kept, contactId); }, std::nullopt,
        NotificationScope::contact, contactId);
    co_await erasing;
}

}  // namespace

// The same owner and check-in give the same key of 64 hex digits, which lets
// journeyReminderPresentation recompute and compare it. Owner "a" and check-in "b" hash the text
// "ulvox/journey-reminder/v1:a:b". Changing this text changes the keys, so reminders asked for
// under an old key would be refused.
std::string journeyKey(const std::string& owner, const std::string& checkInId) {
    const std::string text = "ulvox/journey-reminder/v1:" + owner + ":" + checkInId;
    return hexEncode(crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// Any outcome other than `saved` reads as unavailable.
std::string notificationActionOutcomeText(const AppLocalizations& texts, NotificationActionOutcome outcome) {
    return (outcome == NotificationActionOutcome::saved ? texts.notificationActionSaved()
                                                        : texts.notificationActionUnavailable())
        .toStdString();
}

ValueMap journeyReminderPresentation(const std::optional<OutgoingArrival>& outgoing, const std::string& owner,
                                     const std::string& key, std::int64_t revision,
                                     std::chrono::milliseconds left, ProtocolTime now,
                                     const AppLocalizations& texts, ValueMap labels) {
    // A reminder asked for a check-in that has since moved on (confirmed,
    // updated or replaced) would offer actions on the wrong trip.
    if (!outgoing || outgoing->watch().update().state() != ArrivalState::active ||
        outgoing->watch().update().revision() != revision ||
        journeyKey(owner, outgoing->watch().update().id()) != key) {
        // Also reached with no outgoing check-in at all. As the owner is part of the hashed key, a
        // reminder asked for under another account fails here too.
        throw StateError("Trip changed before reminder scheduling");
    }
    const auto& checkIn = outgoing->watch().update();
    // `left` counts from `now`: at 10:00 with 20 minutes left, the due time is 10:20. Both the
    // context and the map's "now" entry carry this due time, not the current one.
    const auto due = now + left;
    NotificationActionContext::Extensions extensions;
    // Each choice pairs a label in minutes with a length in seconds: 900, 1800 and 3600.
    for (const std::int64_t minutes : {15, 30, 60}) {
        extensions.emplace_back(texts.arrivalMinutes(minutes).toStdString(), minutes * 60);
    }
    // Owner, key, id and revision are those just matched against the request, so the actions refer
    // to exactly the check-in that was verified.
    const NotificationActionContext context(NotificationScope::journey, owner, key, checkIn.id(), due,
                                            checkIn.revision(), std::nullopt, false, {}, std::move(extensions));
    // The id is 1 for every trip; the tag tells trips apart, and stays the same when one check-in
    // is presented again.
    return ValueMap{{Value("owner"), Value(owner)},
                    {Value("id"), Value(1)},
                    {Value("tag"), Value("ulvox:journey:" + key)},
                    {Value("channel"), Value("arrival_check_in")},
                    {Value("title"), Value(texts.arrivalYourTrip().toStdString())},
                    {Value("body"), Value(texts.arrivalReminderBody().toStdString())},
                    {Value("now"), Value(notificationMilliseconds(due))},
                    {Value("context"), context.toJson()},
                    {Value("labels"), Value(std::move(labels))}};
}

// The builders capture the registry, timers and channels by reference and the bridge as a raw
// pointer, so these must outlive the builders. The timers and a given bridge must also outlive the
// service, which receives them without ownership.
NotificationActionBuilders notificationActionBuilders(AppServices& graph, TimerFactory& timers,
                                                      PlatformChannels& channels,
                                                      PlatformNotificationActionBridge* bridge) {
    NotificationActionBuilders builders;
    // Services are read when the executor is built, not when the builders are made. Messages and
    // the application lock are optional; the others are read without asking whether they are
    // registered.
    builders.executor = [&graph](const NotificationActionHooks& hooks) {
        notification_actions::NotificationActionBindingInputs inputs;
        inputs.transport = graph.read<transport::TransportService>();
        if (graph.contains<MessageService>()) {
            // Null when the registered message service is of another type, which leaves the same
            // input as having none.
            inputs.messages = std::dynamic_pointer_cast<PrivateMessageService>(graph.read<MessageService>());
        }
        inputs.repository = graph.read<MessageRepository>();
        inputs.acks = graph.read<AckService>();
        inputs.database = graph.read<DatabaseService>();
        inputs.community = graph.read<CommunityPolicyService>();
        inputs.sender = graph.read<arrival::ArrivalSenderService>();
        const auto login = graph.read<LoginController>();
        // Reads the cell at each call, so a later change of account is seen; the closure shares
        // ownership of the login controller.
        inputs.localDeviceId = [login] { return login->userId.value().toStdString(); };
        inputs.userName = [login] { return login->username.value().toStdString(); };
        inputs.mayCommunicate = hooks.mayAct;
        inputs.owner = hooks.owner;
        inputs.now = hooks.clock;
        inputs.texts = hooks.texts;
        if (graph.contains<ApplicationLock>()) {
            // If the lock has gone by the time of the call, the check handed out answers false.
            // Without a registered lock the input stays empty instead, so the two cases remain
            // distinct for the executor.
            const std::weak_ptr<ApplicationLock> lock = graph.read<ApplicationLock>();
            inputs.captureExposure = [lock]() -> AdmissionCheck {
                const auto current = lock.lock();
                if (!current) return [] { return false; };
                return current->captureExposure();
            };
        }
        return notification_actions::makeNotificationActionExecutor(std::move(inputs));
    };
    // A given bridge is wrapped by shared_ptr's aliasing constructor over an empty owner: the
    // pointer is usable, but releasing it never deletes the bridge. The lock is held strongly
    // here, unlike in the executor's inputs.
    builders.service = [&graph, &timers, &channels, bridge](const NotificationActionHooks& hooks,
                                                 std::shared_ptr<NotificationActionExecutor> executor) {
        notification_actions::NotificationActionService::Inputs inputs;
        if (graph.contains<ApplicationLock>()) inputs.lock = graph.read<ApplicationLock>();
        inputs.mayCommunicate = hooks.mayAct;
        // The shell's bridge lives as long as the process; without one, a
        // bridge that offers nothing keeps the service's calls quiet.
        inputs.bridge = bridge != nullptr
                            ? std::shared_ptr<PlatformNotificationActionBridge>(std::shared_ptr<void>(), bridge)
                            : std::make_shared<PlatformNotificationActionBridge>(channels, false);
        inputs.feedback = hooks.outcomeText;
        inputs.executor = std::move(executor);
        inputs.now = hooks.clock;
        inputs.failure = hooks.actionFailure;
        inputs.owner = hooks.owner;
        inputs.timers = &timers;
        return std::make_shared<notification_actions::NotificationActionService>(std::move(inputs));
    };
    return builders;
}

std::shared_ptr<NotificationActionService> installNotificationActions(AppServices& services,
                                                                      NotificationActionHooks hooks,
                                                                      NotificationActionBuilders builders) {
    // Both are read before anything is registered, so a missing one leaves the registry and the
    // revocation hook as they were.
    const auto sender = services.read<ArrivalSenderService>();
    const auto revocation = services.read<FileAccessRevocation>();
    const auto texts = hooks.texts;
    hooks.outcomeText = [texts](NotificationActionOutcome outcome) {
        return notificationActionOutcomeText(texts(), outcome);
    };
    hooks.actionFailure = [](const std::exception& error) {
        qCWarning(lcAppShell).noquote() << QString::fromStdString("Notification action deferred (" +
                                                                  installationErrorType(error) + ")");
    };
    hooks.journeyFailure = [](const std::exception& error) {
        qCWarning(lcAppShell).noquote() << QString::fromStdString("Journey reminder deferred (" +
                                                                  installationErrorType(error) + ")");
    };
    // Owner, clock, texts and labels are copied into the closure, which outlives the local
    // `hooks`. The outgoing check-in is fetched at each call, so a trip changed since the request
    // is noticed. Without a labels hook the map is empty.
    hooks.presentation = [sender, owner = hooks.owner, clock = hooks.clock, texts, labels = hooks.labels](
                             const std::string& key, std::int64_t revision, std::chrono::milliseconds left) {
        const auto id = owner();
        // No owner means no key to compare, so this ends with the same error as a changed trip.
        if (!id) throw StateError("Trip changed before reminder scheduling");
        return journeyReminderPresentation(sender->outgoing(), *id, key, revision, left, clock(), texts(),
                                           labels ? labels() : ValueMap{});
    };
    // The hooks must be complete by now: the builders above copy the outcome text and failure
    // report out of them, and a later assignment would not reach the service.
    auto executor = builders.executor(hooks);
    auto service = builders.service(hooks, std::move(executor));
    // One object under two types, so whoever asks for erasure holds back the very service that
    // runs the actions.
    services.registerService<NotificationActionService>(service);
    services.registerService<NotificationActionErasure>(service);
    // `kept` takes the current hook before the new one replaces it, so the earlier revocation
    // still runs. The hook owns the service and keeps it alive while installed. A second
    // installation would wrap this hook in turn, not replace it.
    revocation->setRevocationHook([service, kept = revocation->revocationHook()](std::string contactId) {
        return installationRevokeWithinErasure(service, kept, std::move(contactId));
    });
    // Made last from the same hooks, including the presentation and journey failure set above.
    services.registerService<JourneyReminderService>(builders.journeyReminders(hooks));
    return service;
}

}  // namespace ulvox

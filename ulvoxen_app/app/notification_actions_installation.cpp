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

namespace ulvox {

namespace {

std::string installationErrorType(const std::exception& error) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : typeid(error).name();
    std::free(demangled);
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

QCoro::Task<void> installationRunKeptHook(FileAccessRevocation::Hook kept, std::string contactId) {
    if (!kept) co_return;
    auto revoking = kept(std::move(contactId));
    co_await revoking;
}

// No notification action of the contact runs while its files are revoked.
QCoro::Task<void> installationRevokeWithinErasure(std::shared_ptr<NotificationActionService> service,
                                                  FileAccessRevocation::Hook kept, std::string contactId) {
    auto erasing = service->duringHistoryErasure(
        [kept, contactId]() { return installationRunKeptHook(kept, contactId); }, std::nullopt,
        NotificationScope::contact, contactId);
    co_await erasing;
}

}  // namespace

std::string journeyKey(const std::string& owner, const std::string& checkInId) {
    const std::string text = "ulvox/journey-reminder/v1:" + owner + ":" + checkInId;
    return hexEncode(crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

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
        throw StateError("Trip changed before reminder scheduling");
    }
    const auto& checkIn = outgoing->watch().update();
    const auto due = now + left;
    NotificationActionContext::Extensions extensions;
    for (const std::int64_t minutes : {15, 30, 60}) {
        extensions.emplace_back(texts.arrivalMinutes(minutes).toStdString(), minutes * 60);
    }
    const NotificationActionContext context(NotificationScope::journey, owner, key, checkIn.id(), due,
                                            checkIn.revision(), std::nullopt, false, {}, std::move(extensions));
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

std::shared_ptr<NotificationActionService> installNotificationActions(AppServices& services,
                                                                      NotificationActionHooks hooks,
                                                                      NotificationActionBuilders builders) {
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
    hooks.presentation = [sender, owner = hooks.owner, clock = hooks.clock, texts, labels = hooks.labels](
                             const std::string& key, std::int64_t revision, std::chrono::milliseconds left) {
        const auto id = owner();
        if (!id) throw StateError("Trip changed before reminder scheduling");
        return journeyReminderPresentation(sender->outgoing(), *id, key, revision, left, clock(), texts(),
                                           labels ? labels() : ValueMap{});
    };
    auto executor = builders.executor(hooks);
    auto service = builders.service(hooks, std::move(executor));
    services.registerService<NotificationActionService>(service);
    services.registerService<NotificationActionErasure>(service);
    revocation->setRevocationHook([service, kept = revocation->revocationHook()](std::string contactId) {
        return installationRevokeWithinErasure(service, kept, std::move(contactId));
    });
    services.registerService<JourneyReminderService>(builders.journeyReminders(hooks));
    return service;
}

}  // namespace ulvox

/*
 * Connects the identity-change card to the application's services: it reports a person's current
 * notice, fetches the retry on offer and builds the functions the card calls. The transport is
 * held weakly and locked at each call, and the notice is looked up again by person id, so a
 * transport or notice that has gone becomes an empty or false answer. The accept and cancelPending
 * ports share one slot, lastCheck, through which a cancellation finds the check its acceptance was
 * started with.
 */
#include "ulvoxen_app/screens/people/identity_change_ports.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/people/new_conversation_actions.h"
#include "ulvoxen_app/transport_service/contacts/contact_identity_changes.h"
#include "ulvoxen_app/transport_service/transport_contact_trust.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"

namespace ulvox {

namespace {

transport::IdentityChangeNotice noticeOf(const std::weak_ptr<PeopleScreensTransport>& transport,
                                         const std::string& personId) {
    const auto service = transport.lock();
    if (!service) return nullptr;
    return service->contactTrust().identityChanges().contactIdentityChange(personId);
}

}  // namespace

std::optional<IdentityNoticeState> identityNoticeState(const std::weak_ptr<PeopleScreensTransport>& transport,
                                                       const std::string& personId) {
    const auto service = transport.lock();
    if (!service) return std::nullopt;
    auto& changes = service->contactTrust().identityChanges();
    const transport::IdentityChangeNotice notice = changes.contactIdentityChange(personId);
    if (!notice) return std::nullopt;
    // The address only tells one notice from another. It owns nothing, so compare it and do not
    // read through it.
    return IdentityNoticeState{notice.get(), notice->contactName, changes.isWaitingForContactIdentityChange(notice),
                               changes.isSendingContactIdentityChange(notice)};
}

std::function<QCoro::Task<bool>()> identityChangeRetry(const std::weak_ptr<PeopleScreensTransport>& transport,
                                                       const std::string& personId) {
    const auto service = transport.lock();
    if (!service) return {};
    try {
        auto retry = service->contactTrust().identityChanges().captureContactIdentityChangeRetry(personId);
        if (!retry) return {};
        return *retry;
    } catch (const StateError&) {
        // A StateError counts as no retry on offer and gives the same empty function as a lost
        // transport; other exceptions pass to the caller.
        return {};
    }
}

IdentityChangeCardPorts identityChangeCardPorts(AppServices& services, const std::string& personId,
                                                std::function<ContactRenewalScene::Feedback()> captureFeedback,
                                                std::function<bool()> routeCurrent) {
    std::weak_ptr<PeopleScreensTransport> weakTransport;
    // A service that is not registered leaves its weak pointer empty, so the functions below treat
    // it just like one that has since been destroyed.
    if (services.contains<PeopleScreensTransport>()) weakTransport = services.read<PeopleScreensTransport>();
    std::weak_ptr<ContactAccessService> weakAccess;
    if (services.contains<ContactAccessService>()) weakAccess = services.read<ContactAccessService>();
    std::weak_ptr<AppUi> weakUi;
    if (services.contains<AppUi>()) weakUi = services.read<AppUi>();
    IdentityChangeCardPorts ports;
    ports.restricted = [weakAccess] {
        const auto contactAccess = weakAccess.lock();
        // Without a contact access service the answer is false, and the card takes the ordinary
        // acceptance path.
        return contactAccess && contactAccess->restricted.value();
    };
    // While contacts are restricted to people added in person, the
    // acceptance is the in-person page with this contact's change.
    ports.openInPersonAdding = [graph = &services, personId]() -> QCoro::Task<void> {
        // The entry is looked up at the press, so one registered after the ports were built is
        // still found. The graph is held by bare pointer and must outlive these ports.
        if (!graph->contains<InPersonAddEntry>()) co_return;
        const auto entry = graph->read<InPersonAddEntry>();
        if (!entry->open) co_return;
        auto opening = entry->open(personId);
        co_await opening;
    };
    // The acceptance's check, handed back by identity when it is cancelled.
    auto lastCheck = std::make_shared<transport::IdentityChangeCheck>();
    // The captures are read only before the co_await, because they live in the port function,
    // which can go with its card during the wait. What is needed longer sits in the coroutine's
    // own parameters and locals; the local service keeps the transport alive until the acceptance
    // ends.
    ports.accept = [weakTransport, personId, lastCheck](
                       std::function<bool()> current,
                       std::function<void(ContactRenewalScene::Check)> onCancelled) -> QCoro::Task<bool> {
        const auto service = weakTransport.lock();
        const transport::IdentityChangeNotice notice = noticeOf(weakTransport, personId);
        // False means nothing was sent: the card's run() then shows its cancelled message,
        // provided its route and host are still current.
        if (!service || !notice) co_return false;
        *lastCheck = std::make_shared<const std::function<std::optional<bool>()>>(
            [current]() -> std::optional<bool> { return current(); });
        // Takes its own copy of onCancelled, so it does not depend on this coroutine's frame still
        // existing when it is called.
        transport::IdentityChangeCancelled cancelled = [onCancelled](std::function<bool()> retryAllowed) {
            if (onCancelled) onCancelled(std::move(retryAllowed));
        };
        auto accepting = service->contactTrust().identityChanges().acceptContactIdentityChange(notice, *lastCheck, cancelled);
        co_return co_await accepting;
    };
    ports.sending = [weakTransport, personId] {
        const auto service = weakTransport.lock();
        const transport::IdentityChangeNotice notice = noticeOf(weakTransport, personId);
        return service && notice && service->contactTrust().identityChanges().isSendingContactIdentityChange(notice);
    };
    // The check passed in is ignored. The transport gets the very pointer that accept stored and
    // handed over, whereas wrapping the argument again would make a different object.
    ports.cancelPending = [weakTransport, personId, lastCheck](std::function<bool()>) {
        const auto service = weakTransport.lock();
        const transport::IdentityChangeNotice notice = noticeOf(weakTransport, personId);
        // The slot is null until the first acceptance fills it, so a cancellation before that does
        // nothing.
        if (service && notice && *lastCheck) {
            service->contactTrust().identityChanges().cancelPendingContactIdentityChange(notice, *lastCheck);
        }
    };
    // Either function may be empty; the card tests both before calling them.
    ports.captureFeedback = std::move(captureFeedback);
    ports.routeCurrent = std::move(routeCurrent);
    ports.message = [weakUi](const QString& text) {
        if (const auto current = weakUi.lock()) current->message(std::string(), text.toStdString());
    };
    return ports;
}

}  // namespace ulvox

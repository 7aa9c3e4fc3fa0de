/*
 * Turns a snapshot of contact facts into the rows of the trusted-contacts page and runs the
 * recognition and reset actions on single contacts. openTrustedDevices starts showTrustedDevices
 * on the navigator; that coroutine builds the ports, makes the controller, pushes the page and
 * waits until its route closes. The contact state, the direct sessions and the access restriction
 * are watched meanwhile, and a change in them calls refresh, which replaces the snapshot and emits
 * changed so that the rows are read again. Actions pass through run and runSteps, which keep the
 * contact's id in the busy set for as long as the action takes.
 */
#include "ulvoxen_app/screens/contacts/trusted_devices_controller.h"

#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QPointer>
#include <QPropertyNotifier>
#include <QUrl>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/people/identity_change_card.h"
#include "ulvoxen_app/screens/people/people_views_bindings.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"

namespace ulvox {

// The recorded choice can turn the switch off but not on. Permitted with choice false and
// allowsRecognition still true gives false, so a refusal shows before the identity has caught up;
// choice true with allowsRecognition false also gives false.
bool recognitionSwitchValue(const TrustedContactFacts& facts) {
    if (!facts.permitted) return false;
    if (facts.choice && !*facts.choice) return false;
    return facts.allowsRecognition;
}

TrustedDevicesController::TrustedDevicesController(TrustedDevicesPorts ports, AppLocalizations texts, QObject* parent)
    : QObject(parent), m_ports(std::move(ports)), m_texts(std::move(texts)) {
    // Fills the snapshot before the page can bind to rows, so its first reading already has the
    // contacts.
    refresh();
}

TrustedDevicesController::~TrustedDevicesController() = default;

// Replaces the whole snapshot and emits changed even when nothing differs. Without a read port the
// list becomes empty. The busy set is left alone, so a refresh in the middle of an action keeps
// that row busy.
void TrustedDevicesController::refresh() {
    m_contacts = m_ports.read ? m_ports.read() : std::vector<TrustedContactFacts>();
    Q_EMIT changed();
}

QVariantList TrustedDevicesController::rows() const {
    QVariantList shown;
    for (const TrustedContactFacts& contact : m_contacts) {
        // The verified test is added here because recognitionSwitchValue does not look at it: an
        // unverified contact that is permitted and allowed still gets switchOn false.
        shown.push_back(QVariantMap{
            {QStringLiteral("id"), QString::fromStdString(contact.id)},
            {QStringLiteral("nickname"), QString::fromStdString(contact.nickname)},
            {QStringLiteral("verified"), contact.verified},
            {QStringLiteral("status"), contact.verified ? m_texts.verifiedContact() : m_texts.unverifiedContact()},
            {QStringLiteral("switchOn"), contact.verified && recognitionSwitchValue(contact)},
            {QStringLiteral("busy"), m_busy.contains(contact.id)},
            {QStringLiteral("resetText"), contact.verified ? m_texts.untrust() : m_texts.resetPairing()}});
    }
    return shown;
}

QVariantMap TrustedDevicesController::texts() const {
    return {{QStringLiteral("title"), m_texts.conversationListTitle()},
            {QStringLiteral("lifetimeHint"), m_texts.recognitionLifetimeHint()},
            {QStringLiteral("emptyTitle"), m_texts.contactsEmptyTitle()},
            {QStringLiteral("emptyHint"), m_texts.contactsEmptyHint()},
            {QStringLiteral("recognition"), m_texts.recognitionSetting()},
            {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")}};
}

void TrustedDevicesController::setRecognition(const QString& id, bool allowed) {
    if (!m_ports.setRecognition) return;
    // The action takes its own copy of the port, so it does not reach back into m_ports while it
    // runs.
    auto change = m_ports.setRecognition;
    std::string contactId = id.toStdString();
    run(contactId, [change, contactId, allowed] { return change(contactId, allowed); });
}

void TrustedDevicesController::reset(const QString& id) {
    if (!m_ports.reset) return;
    std::string contactId = id.toStdString();
    // The verified state comes from the snapshot behind the row that was tapped, not from a new
    // read. An id that is no longer in the snapshot counts as unverified and so asks for the
    // pairing reset.
    bool verified = false;
    for (const TrustedContactFacts& contact : m_contacts) {
        if (contact.id == contactId) verified = contact.verified;
    }
    auto resetting = m_ports.reset;
    run(contactId, [resetting, contactId, verified] { return resetting(contactId, verified); });
}

void TrustedDevicesController::run(std::string id, std::function<QCoro::Task<void>()> action) {
    // A second request for the same contact is dropped, not queued; other contacts are not held
    // up.
    if (m_busy.contains(id)) return;
    // The id goes in before the task starts, so the erase in runSteps finds it even when the
    // action finishes without suspending.
    m_busy.insert(id);
    Q_EMIT changed();
    m_tasks.start([this, id, action = std::move(action),
                   alive = std::weak_ptr<const int>(m_alive)] { return runSteps(id, action, alive); },
                  "Contact action");
}

// The action is a by-value parameter and so lives in this coroutine's frame. That keeps the
// captures of the port's lambda alive across its awaits, even if the controller is destroyed in
// the meantime.
QCoro::Task<void> TrustedDevicesController::runSteps(std::string id, std::function<QCoro::Task<void>()> action,
                                                     std::weak_ptr<const int> alive) {
    // The failure is held back so that the row leaves the busy set first; it is then rethrown to
    // the task owner.
    std::exception_ptr failure;
    try {
        auto running = action();
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    // Once the token has expired the controller is gone, and no member may be touched; a failure
    // is still passed on.
    if (alive.expired()) {
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
    m_busy.erase(id);
    Q_EMIT changed();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> showTrustedDevices(AppServices& services) {
    if (!services.contains<AppUi>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const auto graphTransport =
        services.contains<PeopleScreensTransport>() ? services.read<PeopleScreensTransport>() : nullptr;
    const auto access = services.contains<ContactAccessService>() ? services.read<ContactAccessService>() : nullptr;
    // The ports capture weak references, so the stored callables do not keep the transport or the
    // UI alive. Each port locks them when it is called: read then gives an empty list, and the
    // actions end without doing anything, if the lock fails.
    const std::weak_ptr<PeopleScreensTransport> weakTransport = graphTransport;
    const std::weak_ptr<AppUi> weakUi = ui;
    const AppLocalizations texts = graphTexts(services);
    TrustedDevicesPorts ports;
    ports.read = [weakTransport] {
        std::vector<TrustedContactFacts> facts;
        const auto service = weakTransport.lock();
        if (!service || service->closed()) return facts;
        try {
            const ContactBook& book = service->contactBook();
            // One copy of the choices serves the whole loop, so all rows are built from the same
            // set.
            const auto choices = service->contactState().recognitionChoices.value();
            for (const PeerProfile& profile : book.knownContacts()) {
                TrustedContactFacts contact;
                contact.id = profile.id;
                contact.nickname = profile.name;
                contact.verified = book.hasVerifiedIdentity(profile.id);
                contact.permitted = book.contactPermitted(profile.id);
                // A contact without an entry keeps an empty choice, which is not a refusal: its
                // switch then follows allowsRecognition.
                if (const auto chosen = choices.find(profile.id); chosen != choices.end())
                    contact.choice = chosen->second;
                contact.allowsRecognition = service->discoveryIdentity().allowsRecognition(profile.id);
                facts.push_back(std::move(contact));
            }
        } catch (const StateError&) {
            // Not initialized: no contact is known yet.
        }
        return facts;
    };
    // This token lives in the coroutine's frame and expires when showTrustedDevices ends. The
    // actions ask it whether the page is still there.
    const std::shared_ptr<const int> alive = std::make_shared<const int>(0);
    const std::weak_ptr<const int> mounted = alive;
    ports.setRecognition = [weakTransport, weakUi, texts, mounted](std::string id, bool allowed) -> QCoro::Task<void> {
        // The locked pointers stay in the frame until the action is done, so the service and the
        // UI outlast the await.
        const auto service = weakTransport.lock();
        const auto current = weakUi.lock();
        if (!service || !current) co_return;
        auto performing = performContactAction(
            *current, texts, [mounted] { return !mounted.expired(); },
            [service, id, allowed] { return service->setRecognition(id, allowed); });
        co_await performing;
    };
    ports.reset = [weakTransport, weakUi, texts, mounted](std::string id, bool verified) -> QCoro::Task<void> {
        const auto service = weakTransport.lock();
        const auto current = weakUi.lock();
        if (!service || !current) co_return;
        auto resetting = confirmContactReset(*current, texts, contactResetPorts(service), std::move(id), verified,
                                             [mounted] { return !mounted.expired(); });
        co_await resetting;
    };
    auto controller = std::make_unique<TrustedDevicesController>(std::move(ports), texts);
    TrustedDevicesController* raw = controller.get();
    // Property notifiers have no receiver object; they stay registered until they are destroyed.
    // Being declared after the controller, they go before it when the push below is refused.
    std::vector<QPropertyNotifier> notifiers;
    std::vector<QMetaObject::Connection> connections;
    const auto refresh = [raw] { raw->refresh(); };
    if (graphTransport) {
        try {
            ContactState& state = graphTransport->contactState();
            notifiers.push_back(state.knownIdentities.addNotifier(refresh));
            notifiers.push_back(state.verifiedIdentities.addNotifier(refresh));
            // A newly recorded choice refreshes the rows from here, without waiting for the action
            // to end; the changed signal from runSteps rereads only the old snapshot and the busy
            // set.
            notifiers.push_back(state.recognitionChoices.addNotifier(refresh));
            connections.push_back(QObject::connect(&state, &ContactState::pairingRevisionChanged, raw, refresh));
            connections.push_back(QObject::connect(&graphTransport->directSessions(),
                                                   &transport::TransportDirectSessions::contactRevisionChanged, raw,
                                                   refresh));
        } catch (const StateError&) {
            // Not initialized: nothing to follow.
        }
    }
    // The restriction enters the rows through contactPermitted, so a change to it needs a new read
    // as well.
    if (access) notifiers.push_back(access->restricted.addNotifier(refresh));

    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kTrustedDevicesPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    if (!pushed) co_return;
    // The close request names this page's own route, not whichever page is on top at that moment.
    const auto route = pushed->id;
    QObject::connect(raw, &TrustedDevicesController::closeRequested, &navigator, [guarded, route] {
        if (guarded) guarded->popRoute(route);
    });
    // Waiting here keeps the frame, and with it the notifiers and the mounted token, alive for as
    // long as the page is open.
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

// Checks the UI itself because it needs the navigator before showTrustedDevices can run. The task
// holds only the address of services, which must therefore outlive it.
void openTrustedDevices(AppServices& services) {
    if (!services.contains<AppUi>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    screensRootOf(*ui).navigator().startScreen([graph = &services] { return showTrustedDevices(*graph); },
                                               "trusted devices");
}

}  // namespace ulvox

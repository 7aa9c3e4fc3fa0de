/*
 * Runs the contact card exchange, from checking that the contact can be reached to closing the
 * sheet. showContactCardExchange finds a sender, builds the inputs, pushes the sheet and ties the
 * controller to its route. The controller then loads the user's details, tracks the selected
 * fields and sends a card made from them. Its coroutines share the loaded details, the selection,
 * the prepared card and the cancellation source, and after an await they check m_alive before
 * touching any of these.
 */
#include "ulvoxen_app/screens/bubbles/contact_card_sheet_controller.h"

#include <utility>

#include <QCoroTask>
#include <QPointer>
#include <QUrl>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/screens/bubbles/contact_card_fields.h"
#include "ulvoxen_app/screens/bubbles/contact_details_page_controller.h"
#include "ulvoxen_app/transport_service/ports/contact_card_ports.h"

namespace ulvox {
namespace {

QString sheetIsolated(const std::string& name) { return QString::fromStdString(isolatedNickname(name)); }

}  // namespace

// Nothing is loaded here. m_loading starts as true, so state() reads "loading" until load() has
// run.
ContactCardSheetController::ContactCardSheetController(ContactCardSheetInputs inputs, AppLocalizations texts,
                                                       QObject* parent)
    : QObject(parent), m_inputs(std::move(inputs)), m_texts(std::move(texts)),
      m_alive(std::make_shared<const int>(0)) {
    if (m_inputs.lifecycle) {
        m_lifecycleConnection = connect(m_inputs.lifecycle, &AppLifecycleBinding::stateChanged, this,
                                        [this] { lifecycleChanged(); });
    }
}

// The order matters: lifecycle signals stop first, then m_alive expires, and only then is a
// running send cancelled. Code that resumes because of the cancel thus finds alive expired and
// leaves the members alone.
ContactCardSheetController::~ContactCardSheetController() {
    disconnect(m_lifecycleConnection);
    m_alive.reset();
    cancel();
}

// Conditions that were not supplied count as met, and so does a lifecycle that has no state yet.
// With a known state, only resumed passes.
bool ContactCardSheetController::current() const {
    if (!m_alive) return false;
    if (m_inputs.routeCurrent && !m_inputs.routeCurrent()) return false;
    if (m_inputs.lifecycle) {
        const auto state = m_inputs.lifecycle->state();
        if (state && *state != AppLifecycleState::resumed) return false;
    }
    return !m_inputs.scope || m_inputs.scope();
}

// False before a load has succeeded, and once the profile no longer recognises the loaded
// revision, for instance after the details changed.
bool ContactCardSheetController::revisionOwned() const {
    return m_loaded && m_inputs.profile && m_inputs.profile->ownsRevision(m_loaded->revision);
}

void ContactCardSheetController::lifecycleChanged() {
    const auto state = m_inputs.lifecycle ? m_inputs.lifecycle->state() : std::nullopt;
    // Compares an optional with a value, so a missing state also differs from resumed and cancels,
    // although current() accepts it.
    if (state != AppLifecycleState::resumed) cancel();
    Q_EMIT changed();
}

void ContactCardSheetController::setCovered(bool covered) {
    if (m_covered == covered) return;
    m_covered = covered;
    Q_EMIT changed();
}

// Cancels only if the route really is no longer current, so a needless call does no harm.
void ContactCardSheetController::routeChanged() {
    if (m_inputs.routeCurrent && !m_inputs.routeCurrent()) cancel();
}

// The first match wins. A failed load leaves m_loaded empty and therefore shows as "storageError",
// but an unavailable sender is reported ahead of it.
QString ContactCardSheetController::state() const {
    if (m_loading) return QStringLiteral("loading");
    if (!m_inputs.sender.current || !m_inputs.sender.current()) return QStringLiteral("unavailable");
    if (!m_loaded || !revisionOwned()) return QStringLiteral("storageError");
    if (!contactCardFields(m_texts, m_loaded->details).empty()) return QStringLiteral("choosing");
    return QStringLiteral("empty");
}

QVariantList ContactCardSheetController::fields() const {
    if (!m_loaded) return {};
    QVariantList rows = contactCardFieldRows(contactCardFields(m_texts, m_loaded->details));
    for (auto& row : rows) {
        // A QVariant hands out its map by value, so the copy is changed and then stored back into
        // the row. The row's key name is turned back into the enum to look it up in m_selection.
        auto map = row.toMap();
        const auto field = contactDetailFieldOfName(map.value(QStringLiteral("key")).toString());
        map[QStringLiteral("selected")] = field && m_selection.contains(*field);
        row = map;
    }
    return rows;
}

QVariantList ContactCardSheetController::preview() const {
    // With nothing selected there is no preview at all.
    if (!m_loaded || m_selection.empty()) return {};
    return contactCardFieldRows(contactCardFields(m_texts, m_loaded->details), &m_selection);
}

QString ContactCardSheetController::sendLabel() const {
    if (sending()) return m_texts.messageSendingLabel();
    return m_texts.contactCardSendTo(sheetIsolated(m_inputs.contactName));
}

QString ContactCardSheetController::announcement() const {
    // A failure takes precedence over the hint to select fields; select() clears the failure.
    if (m_failed) return m_texts.error_generic();
    if (m_selection.empty()) return m_texts.contactCardSelectFields();
    return {};
}

QVariantMap ContactCardSheetController::texts() const {
    return {{QStringLiteral("title"), m_texts.contactCardExchange()},
            {QStringLiteral("close"), m_texts.close()},
            {QStringLiteral("unavailable"), m_texts.contactUnavailable()},
            {QStringLiteral("storageError"), m_texts.error_database()},
            {QStringLiteral("retry"), m_texts.retryAction()},
            {QStringLiteral("preview"), m_texts.contactCardPreview()},
            {QStringLiteral("hold"), m_texts.contactCardHoldNotice()},
            {QStringLiteral("edit"), m_texts.myContactDetails()}};
}

void ContactCardSheetController::load() {
    if (!current()) return;
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            auto loading = loadSteps();
            co_await loading;
        },
        "contact card sheet load");
}

// Every load starts from scratch: the selection, the prepared card and the failure are dropped
// along with the old details, so none of them can refer to an earlier revision.
QCoro::Task<void> ContactCardSheetController::loadSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    m_loading = true;
    m_loaded.reset();
    m_selection.clear();
    m_prepared.reset();
    m_failed = false;
    Q_EMIT changed();
    std::optional<LoadedContactDetails> loaded;
    try {
        // The local shared pointer keeps the profile alive during the await, even if the
        // controller and its inputs go.
        const auto profile = m_inputs.profile;
        if (profile) {
            auto loading = profile->load();
            loaded = co_await loading;
        }
    } catch (const std::exception& error) {
        qDebug("The contact details could not be loaded: %s", error.what());
    }
    if (alive.expired()) co_return;
    // A result that arrives when the sheet is not current is discarded, but m_loading is still
    // cleared so the sheet does not stay in "loading".
    if (current()) m_loaded = std::move(loaded);
    m_loading = false;
    Q_EMIT changed();
}

void ContactCardSheetController::select(const QString& name, bool selected) {
    const auto field = contactDetailFieldOfName(name);
    // The selection is frozen during a send, and names that match no field are ignored.
    if (!field || sending()) return;
    if (selected) {
        m_selection.insert(*field);
    } else {
        m_selection.erase(*field);
    }
    m_failed = false;
    // The prepared card was made from the previous selection. Selecting a field that is already
    // selected also drops it, so the next send creates a new card.
    m_prepared.reset();
    Q_EMIT changed();
}

void ContactCardSheetController::edit() {
    if (!current() || !m_inputs.editDetails) return;
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            auto editing = editSteps();
            co_await editing;
        },
        "contact card sheet edit");
}

QCoro::Task<void> ContactCardSheetController::editSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    auto editing = m_inputs.editDetails();
    co_await editing;
    // The details may have been edited, so they are loaded again, which also clears the selection.
    // The load is awaited here and stays part of the edit task.
    if (alive.expired() || !current()) co_return;
    auto loading = loadSteps();
    co_await loading;
}

void ContactCardSheetController::send() {
    if (!m_loaded || sending() || m_selection.empty() || !current()) return;
    // Nothing is sent to a sender that is no longer valid; changed makes the screen read state()
    // again, which now gives "unavailable".
    if (!m_inputs.sender.current || !m_inputs.sender.current()) {
        Q_EMIT changed();
        return;
    }
    // The details on screen are out of date, so they are reloaded instead of sent. The user then
    // has to select fields again.
    if (!revisionOwned()) {
        load();
        return;
    }
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            auto sending = sendSteps();
            co_await sending;
        },
        "contact card send");
}

// Setting m_sending makes sending() true, which blocks a second send and changes to the selection
// until this coroutine clears it. send() has already checked that m_loaded has a value.
QCoro::Task<void> ContactCardSheetController::sendSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    auto signal = std::make_shared<CancellationSource>();
    m_sending = signal;
    m_failed = false;
    Q_EMIT changed();
    const auto profile = m_inputs.profile;
    const auto revision = m_loaded->revision;
    const std::weak_ptr<CancellationSource> weakSignal = signal;
    // Given to the sender so it can ask whether the card is still wanted. It holds the
    // cancellation source weakly, so it answers false once the source is gone, and it tests alive
    // before current() uses this. A reload during the send also ends it, since m_loaded is empty
    // at first.
    auto stillWanted = [this, alive, weakSignal, profile, revision] {
        const auto source = weakSignal.lock();
        if (alive.expired() || !source || source->isCancelled() || !current()) return false;
        return m_loaded && m_loaded->revision == revision && profile->ownsRevision(revision);
    };
    try {
        // Created only if no card is left from an earlier attempt with this selection. The local
        // copy stays intact if a load() during the await resets m_prepared.
        if (!m_prepared) m_prepared = ContactCard::create(m_loaded->details, m_selection);
        const ContactCard card = *m_prepared;
        auto sending = m_inputs.sender.send(card, stillWanted, signal->token());
        co_await sending;
        // A send that completes after being cancelled does not close the sheet; it falls through
        // to the cleanup below.
        if (!alive.expired() && stillWanted()) {
            m_sending.reset();
            Q_EMIT closeRequested();
            co_return;
        }
    } catch (const std::exception& error) {
        qDebug("A contact card was not sent: %s", error.what());
        // Cancelling or leaving the sheet is not shown as a failure. m_prepared is kept, so the
        // next send uses the same card.
        if (!alive.expired() && current() && !signal->isCancelled()) m_failed = true;
    }
    if (alive.expired()) co_return;
    // Clears the entry only if it is still this send's own source.
    if (m_sending && *m_sending == signal) m_sending.reset();
    Q_EMIT changed();
}

// Only signals the source. sending() stays true until sendSteps finishes and clears m_sending, and
// repeated calls do nothing.
void ContactCardSheetController::cancel() {
    if (m_sending && !(*m_sending)->isCancelled()) (*m_sending)->cancel();
}

// The ports hold their services weakly, so they do not extend their lifetime. A service that is
// not registered leaves its function empty, which callers must test before calling.
ContactCardExchangePorts contactCardExchangePortsOf(AppServices& services) {
    ContactCardExchangePorts ports;
    if (services.contains<ContactCardsSource>()) {
        const std::weak_ptr<ContactCardsSource> transport = services.read<ContactCardsSource>();
        ports.sender = [transport](const std::string& deviceId) -> std::optional<transport::ContactCardSender> {
            const auto service = transport.lock();
            if (!service) return std::nullopt;
            return service->contactCards().privateContactCardSender(deviceId);
        };
        ports.readiness = [transport](const std::string& deviceId) {
            const auto service = transport.lock();
            // Once the transport is gone this is the answer, so showContactCardExchange shows the
            // general "unavailable" text and not the update notice.
            if (!service) return transport::ContactCardReadiness::nearbyRequired;
            return service->contactCards().privateContactCardReadiness(deviceId);
        };
    }
    if (services.contains<LocalProfileSource>()) {
        const std::weak_ptr<LocalProfileSource> profile = services.read<LocalProfileSource>();
        ports.localDeviceId = [profile] {
            const auto source = profile.lock();
            return source ? source->localDeviceId() : std::string();
        };
    }
    return ports;
}

// Returns without a message if the profile, UI, root or calling route is missing, and with one if
// the contact has no valid sender. Otherwise it completes when the sheet's route closes.
QCoro::Task<void> showContactCardExchange(AppServices& services, ContactCardExchangePorts ports,
                                          std::string contactName, std::string deviceId,
                                          std::optional<transport::ContactCardSender> verifiedSender) {
    if (!services.contains<ContactDetailsProfile>() || !services.contains<AppUi>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const auto texts = graphTexts(services);
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    const auto callerRoute = navigator.currentRoute();
    const auto visible = ui->captureVisibleContent();
    const std::string localId = ports.localDeviceId ? ports.localDeviceId() : std::string();
    const auto localDeviceId = ports.localDeviceId;
    const std::weak_ptr<AppUi> weakUi = ui;
    auto scope = [guarded, callerRoute, visible, localId, localDeviceId, weakUi] {
        // Tests contains and not isCurrent, because the sheet pushed on top means the calling
        // route is no longer the current one.
        if (!guarded || !callerRoute || !guarded->contains(*callerRoute) || weakUi.expired()) return false;
        if (localDeviceId && localDeviceId() != localId) return false;
        return !visible || visible();
    };
    // Before the push the stricter test applies: the caller must still be the current route.
    if (!callerRoute || !navigator.isCurrent(*callerRoute) || !scope()) co_return;
    // A sender passed in by the caller takes precedence; the port is asked only when there is
    // none.
    std::optional<transport::ContactCardSender> sender = verifiedSender;
    if (!sender && ports.sender) sender = ports.sender(deviceId);
    if (!sender || !sender->current || !sender->current()) {
        // The update notice appears only if the sender was looked up here and readiness names that
        // reason; a sender passed in that has lapsed gives the general text.
        if (!verifiedSender && ports.readiness &&
            ports.readiness(deviceId) == transport::ContactCardReadiness::updateRequired) {
            ui->message(std::string(), texts.contactCardUpdateRequired(sheetIsolated(contactName)).toStdString());
        } else {
            ui->message(std::string(), texts.contactUnavailable().toStdString());
        }
        co_return;
    }
    ContactCardSheetInputs inputs;
    inputs.contactName = contactName;
    inputs.profile = services.read<ContactDetailsProfile>();
    inputs.sender = *sender;
    inputs.scope = scope;
    inputs.lifecycle = &ui->lifecycle();
    const std::shared_ptr<ContactDetailsProfile> profile = inputs.profile;
    // The captures become the coroutine's own arguments: the sheet may go
    // while the page is open.
    inputs.editDetails = [weakUi, profile, texts]() {
        return [](std::weak_ptr<AppUi> ui, AppLocalizations catalogue,
                  std::shared_ptr<ContactDetailsProfile> details) -> QCoro::Task<void> {
            const auto shown = ui.lock();
            if (!shown) co_return;
            auto opening = showContactDetailsPage(*shown, std::move(catalogue), std::move(details));
            co_await opening;
        }(weakUi, texts, profile);
    };
    auto controller = std::make_unique<ContactCardSheetController>(std::move(inputs), texts);
    const auto pushed = navigator.push(RouteKind::bottomSheet, QUrl(QString::fromLatin1(kContactCardSheetUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    // When the push fails, the unique pointer still owns the controller and destroys it on return.
    if (!pushed) co_return;
    const auto route = pushed->id;
    // The route id exists only after the push, so the check is added now; until then current()
    // treats the missing function as met.
    controller->setRouteCurrent([guarded, route] { return guarded && guarded->isCurrent(route); });
    // The controller is the context object, so Qt drops this connection when it is destroyed and
    // raw is not used afterwards. The signal reports every route, hence the id comparison.
    QObject::connect(&navigator, &Navigator::coveredChanged, controller.get(),
                     [raw = controller.get(), route](quint64 id, bool covered) {
                         if (id != route) return;
                         raw->setCovered(covered);
                         if (covered) raw->routeChanged();
                     });
    // Popping the sheet cancels a running send at once, without waiting for the controller to be
    // destroyed.
    QObject::connect(&navigator, &Navigator::popped, controller.get(), [raw = controller.get(), route](quint64 id, int) {
        if (id == route) raw->cancel();
    });
    // Ends at once when the navigator goes from under the sheet; the
    // controller goes with the sheet.
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

}  // namespace ulvox

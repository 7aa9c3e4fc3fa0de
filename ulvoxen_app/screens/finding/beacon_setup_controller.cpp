/*
 * Backs the page that turns a phone into a beacon, from its form fields to the activation. The
 * page writes name, code and confirmation and picks an owner and others; each accepted change
 * emits changed(), after which the page reads the lists and canEnable() again. Candidates are not
 * stored but worked out anew from the participation and the contact names, so a chosen peer may
 * stop being one between two calls. save() starts the activate() coroutine, which copies what it
 * needs, waits for the participation and then updates the form or closes the screens above the
 * root. m_busy blocks a second start, and m_closed drops outcomes that arrive after the page has
 * gone.
 */
#include "ulvoxen_app/screens/finding/beacon_setup_controller.h"

#include <algorithm>
#include <exception>

#include <QCoroTask>
#include <QQmlEngine>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/app_localizations_qml.h"
#include "ulvoxen_app/model/beacon_configuration.h"
#include "ulvoxen_app/safety/beacon/beacon_exit_code.h"
#include "ulvoxen_app/safety/beacon/beacon_participation.h"
#include "ulvoxen_app/screens/finding/beacon_exit_controller.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

BeaconSetupController::BeaconSetupController(QObject* parent) : QObject(parent) {}

// The participation is shared and may outlive this controller, so the stored connections are cut
// before any member goes.
BeaconSetupController::~BeaconSetupController() {
    for (const auto& connection : m_connections) QObject::disconnect(connection);
}

// Runs once QML has set the initial properties, since the engine and the app graph are looked up
// from this object. Without a graph m_services stays null: no candidates are listed, canEnable()
// stays false and texts() falls back to English.
void BeaconSetupController::componentComplete() {
    if (QQmlEngine* engine = qmlEngine(this))
        if (AppLocalizationsQml* catalogue = AppLocalizationsQml::forEngine(*engine))
            m_connections.push_back(
                connect(catalogue, &AppLocalizationsQml::catalogueChanged, this, &BeaconSetupController::changed));
    m_services = AppGraph::of(this);
    if (!m_services) return;
    m_navigator = FindingCaller::of(this).navigator;
    // A graph without the participation is accepted; currentCandidates() is then empty, so no
    // owner can be chosen.
    if (m_services->contains<safety::BeaconParticipation>()) {
        m_participation = m_services->read<safety::BeaconParticipation>();
        m_connections.push_back(
            connect(m_participation.get(), &AppLifecycle::changed, this, &BeaconSetupController::changed));
        // The mode is a separate object with its own signal, so it is followed beside the
        // participation itself.
        m_connections.push_back(
            connect(&m_participation->mode(), &AppLifecycle::changed, this, &BeaconSetupController::changed));
    }
    Q_EMIT changed();
}

void BeaconSetupController::setView(QObject* view) {
    if (m_view == view) return;
    m_view = view;
    Q_EMIT changed();
}

// Joins the participation's contacts with the known names by peer. A contact without a name entry
// is left out, and a known name that the participation does not offer never appears. For contacts
// A, B, C and names for C and A the result is A, C.
std::vector<BeaconSetupController::Candidate> BeaconSetupController::currentCandidates() const {
    std::vector<Candidate> made;
    if (!m_participation || !m_services || !m_services->contains<FindingContactNames>()) return made;
    const auto known = m_services->read<FindingContactNames>()->knownContacts();
    for (const BeaconContact& contact : m_participation->availableContacts()) {
        const auto found = std::find_if(known.begin(), known.end(),
                                        [&contact](const auto& entry) { return entry.first == contact.peer; });
        if (found != known.end()) made.push_back({contact.peer, contact.fingerprint, found->second});
    }
    return made;
}

// The check behind the owner and the others: it looks a peer up in a fresh list, so a contact that
// is no longer available gives nullopt even if it was chosen earlier.
std::optional<BeaconSetupController::Candidate> BeaconSetupController::candidate(const std::string& peer) const {
    for (Candidate& made : currentCandidates())
        if (made.peer == peer) return made;
    return std::nullopt;
}

QVariantList BeaconSetupController::candidates() const {
    QVariantList rows;
    for (const Candidate& made : currentCandidates()) {
        rows.push_back(QVariantMap{{QStringLiteral("peer"), QString::fromStdString(made.peer)},
                                   {QStringLiteral("name"), made.name},
                                   {QStringLiteral("owner"), m_owner == made.peer}});
    }
    return rows;
}

// Rows follow the candidates' order, not the order of ticking. With candidates A, B, C, owner B
// and m_others holding C, the rows are A unchecked and C checked. A ticked peer that stopped being
// a candidate gets no row but stays in m_others, and shows as checked again if it returns.
QVariantList BeaconSetupController::others() const {
    QVariantList rows;
    const auto made = currentCandidates();
    if (!m_owner || made.size() < 2) return rows;
    for (const Candidate& one : made) {
        if (one.peer == *m_owner) continue;
        const bool checked = std::find(m_others.begin(), m_others.end(), one.peer) != m_others.end();
        rows.push_back(QVariantMap{{QStringLiteral("peer"), QString::fromStdString(one.peer)},
                                   {QStringLiteral("name"), one.name},
                                   {QStringLiteral("checked"), checked}});
    }
    return rows;
}

// Text past the limit is cut before the comparison, so typing a 41st unit at the end of a full
// name leaves m_name as it was and emits nothing. The units are UTF-16: a character outside the
// basic plane takes two, so 20 of them fill the field.
void BeaconSetupController::setName(const QString& name) {
    // No more than the field lets through: 40 code units.
    const QString bounded = name.left(kNameCodeUnits);
    if (bounded == m_name) return;
    m_name = bounded;
    Q_EMIT changed();
}

// Stores what ownerCodeDigits() makes of the input, not the raw text. The confirmation goes
// through the same function, which lets canEnable() compare the two strings directly.
void BeaconSetupController::setCode(const QString& code) {
    const QString digits = ownerCodeDigits(code);
    if (digits == m_code) return;
    m_code = digits;
    Q_EMIT changed();
}

void BeaconSetupController::setConfirmation(const QString& confirmation) {
    const QString digits = ownerCodeDigits(confirmation);
    if (digits == m_confirmation) return;
    m_confirmation = digits;
    Q_EMIT changed();
}

// An exception from sanitizeNickname() becomes an empty name, which canEnable() and activate()
// both take as no usable name. The property getter canEnable() therefore never throws because of
// the name.
std::string BeaconSetupController::cleanName() const {
    try {
        return sanitizeNickname(m_name.toStdString(), kNameCodeUnits);
    } catch (const std::exception&) {
        return {};
    }
}

// The owner is looked up again here, not just tested for being set, because the contact may have
// gone since it was chosen. The code must pass the rule of BeaconExitCode and equal its
// confirmation; two matching entries of a code that mayChoose() turns down are not enough.
bool BeaconSetupController::canEnable() const {
    if (m_busy || !m_owner || !candidate(*m_owner)) return false;
    if (cleanName().empty()) return false;
    const std::string code = m_code.toStdString();
    return safety::BeaconExitCode::mayChoose(code) && m_confirmation == m_code;
}

// Ignored while an activation runs, and for a peer that is not a candidate now.
void BeaconSetupController::chooseOwner(const QString& peer) {
    if (m_busy) return;
    const std::string chosen = peer.toStdString();
    if (!candidate(chosen)) return;
    m_owner = chosen;
    // The owner may not be among the others too, or activate() would list it twice. With B and C
    // ticked, choosing B as owner leaves only C; an owner replaced this way is not ticked in turn.
    m_others.erase(std::remove(m_others.begin(), m_others.end(), chosen), m_others.end());
    Q_EMIT changed();
}

// A second press takes the peer out again, and ticking it once more puts it at the end, which
// matters because activate() passes the others on in this order.
void BeaconSetupController::toggleOther(const QString& peer) {
    if (m_busy) return;
    const std::string chosen = peer.toStdString();
    if (m_owner == chosen || !candidate(chosen)) return;
    const auto found = std::find(m_others.begin(), m_others.end(), chosen);
    if (found == m_others.end()) {
        m_others.push_back(chosen);
    } else {
        m_others.erase(found);
    }
    Q_EMIT changed();
}

// Climbs from the view through its parents, since the view may sit inside the object that the
// navigator knows as the route's page. The first ancestor with a route decides; without a view, a
// navigator or such an ancestor the answer is false, so nothing is activated.
bool BeaconSetupController::routeCurrent() const {
    if (!m_view || !m_navigator) return false;
    for (QObject* at = m_view; at; at = at->parent())
        if (const auto route = m_navigator->routeOfView(at)) return m_navigator->isCurrent(*route);
    return false;
}

QVariantMap BeaconSetupController::texts() const {
    // The page may read its texts before componentComplete() has found the services; English fills
    // in until then.
    const AppLocalizations t =
        m_services ? graphTexts(*m_services) : AppLocalizations::forLocaleName(u"en");
    return {
        {QStringLiteral("title"), t.beaconSetup()},
        {QStringLiteral("prepare"), t.beaconPrepareContact()},
        {QStringLiteral("access"), t.findingAccessTitle()},
        {QStringLiteral("name"), t.beaconName()},
        {QStringLiteral("ownerPhone"), t.beaconOwnerPhone()},
        {QStringLiteral("otherAdults"), t.beaconOtherAdults()},
        {QStringLiteral("codeHelp"), t.beaconCodeHelp()},
        {QStringLiteral("code"), t.beaconOwnerCode()},
        {QStringLiteral("confirm"), t.beaconConfirmCode()},
        {QStringLiteral("learnMore"), t.learnMore()},
        {QStringLiteral("help"), t.beaconHelp()},
        {QStringLiteral("outdoorSummary"), t.outdoorSafetySummary()},
        {QStringLiteral("unavailable"), t.beaconUnavailable()},
        {QStringLiteral("enable"), t.beaconEnable()},
    };
}

void BeaconSetupController::openAccess() {
    const FindingCaller caller = FindingCaller::of(this);
    // The lambda holds its own copy of caller, so opening the access screen does not depend on
    // this controller living on.
    if (caller.navigator)
        caller.navigator->startScreen([caller] { return showFindingAccess(caller); }, "finding access from set-up");
}

// One way: once set, save() does nothing and a running activation ends without touching the form
// or the navigator.
void BeaconSetupController::closing() { m_closed = true; }

void BeaconSetupController::save() {
    if (m_busy || !canEnable() || m_closed) return;
    // Hands over a QPointer, not this, because the page may be destroyed while the activation
    // waits.
    m_work.start([self = QPointer<BeaconSetupController>(this)] { return activate(self); }, "beacon activation");
}

// Static, with self passed by value, so the coroutine frame owns the pointer. Before the co_await
// self is used unchecked; after it shown() must come first. The shared participation is copied as
// well, which keeps it alive through the wait.
QCoro::Task<void> BeaconSetupController::activate(QPointer<BeaconSetupController> self) {
    const auto participation = self->m_participation;
    const auto owner = self->candidate(*self->m_owner);
    const std::string name = self->cleanName();
    const std::string code = self->m_code.toStdString();
    if (!participation || !owner || name.empty()) co_return;
    // Without an AppUi service the content counts as visible, leaving the route and m_closed to
    // decide.
    AppUi::Guard visible = [] { return true; };
    if (self->m_services->contains<AppUi>()) visible = self->m_services->read<AppUi>()->captureVisibleContent();
    const auto shown = [self] { return self && !self->m_closed; };
    // The participation gets this check too and can ask it during its own steps. shown() comes
    // first, as routeCurrent() may only be called on a living controller.
    const auto current = [self, shown, visible] { return shown() && self->routeCurrent() && visible(); };
    if (!current()) co_return;
    self->m_busy = true;
    self->m_failed = false;
    Q_EMIT self->changed();
    // The owner first, then the others in the order they were chosen.
    std::vector<BeaconContact> contacts{{owner->fingerprint, owner->peer}};
    // Peers that stopped being candidates since they were ticked are dropped here without failing
    // the activation.
    for (const std::string& peer : self->m_others)
        if (const auto other = self->candidate(peer)) contacts.push_back({other->fingerprint, other->peer});
    bool failed = false;
    try {
        auto configuration = std::make_shared<const BeaconConfiguration>(
            std::move(contacts), name, BeaconContact{owner->fingerprint, owner->peer});
        co_await participation->activate(std::move(configuration), code, current);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failed = true;
    }
    // A page that was closed or destroyed gets no error text and closes no screens.
    if (!shown()) co_return;
    // The failure is shown only if the user still has this screen in front, while m_busy is
    // cleared either way so that the form can be used again.
    if (failed && current()) self->m_failed = true;
    self->m_busy = false;
    Q_EMIT self->changed();
    // A mode that left ordinary use, also after a failure that left it to
    // be retried, shows only the beacon home: every screen above the root
    // closes.
    if (!participation->mode().allowsOrdinary() && self->m_navigator) {
        // Popping may take this controller's own page away, so the loop works on a copied pointer
        // and not through self. It stops at the root, or at the first screen that pop() does not
        // close.
        Navigator* navigator = self->m_navigator;
        while (navigator->depth() > 1 && navigator->pop()) {
        }
    }
}

}  // namespace ulvox

/*
 * Lets the user decide which contacts may find this phone and whether precise ranging is on.
 * FindingScreenFront supplies the runtime, services and navigator and tells whether the screen is
 * in front; changes reported by it or by the runtime's stores end in changed(), on which the page
 * reads the computed properties again. setContact(), setPrecise() and retry() each check the
 * state, then start a static coroutine in m_work. Such a coroutine captures the gesture counter at
 * its start, and retireGestures() raises that counter, so a result from before the screen was left
 * is recognised as stale. After each wait the coroutines test self before using it, as the page
 * may be gone.
 */
#include "ulvoxen_app/screens/finding/finding_access_controller.h"

#include <exception>
#include <utility>

#include <QCoroTask>
#include <QQmlEngine>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/finding/finding_permission_repository.h"
#include "ulvoxen_app/finding/finding_remote_permissions.h"
#include "ulvoxen_app/finding/native/finding_native_host.h"
#include "ulvoxen_app/finding/ring/finding_ring_outbox.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/finding/search/finding_uwb_preference.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/app_localizations_qml.h"
#include "ulvoxen_app/screens/finding/beacon_setup_controller.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/screens/finding/finding_screen_front.h"
#include "ulvoxen_app/screens/finding/finding_texts.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/people/new_conversation_actions.h"

namespace ulvox {

using finding::FindingRuntime;

FindingAccessController::FindingAccessController(QObject* parent)
    : QObject(parent), m_front(new FindingScreenFront(this)) {
    // A move of the front can end the screen's turn, so it goes through recheck(); new texts only
    // need the page to read again and leave running gestures valid.
    connect(m_front, &FindingScreenFront::moved, this, [this] { recheck(); });
    connect(m_front, &FindingScreenFront::textsChanged, this, &FindingAccessController::changed);
}

FindingAccessController::~FindingAccessController() {
    for (const auto& connection : m_connections) QObject::disconnect(connection);
}

void FindingAccessController::componentComplete() {
    // If the front cannot attach, nothing is connected and no signal is sent; the getters then
    // answer from the null checks on the runtime and the services.
    if (!m_front->attach(this)) return;
    if (m_front->runtime()) {
        // The local permissions, the ultra-wideband choice and the native
        // revocations, in that order; each rebuilds the screen.
        if (auto* permissions = m_front->runtime()->permissions())
            m_connections.push_back(
                connect(permissions, &finding::FindingPermissionRepository::changed, this, [this] { recheck(); }));
        if (auto* uwb = m_front->runtime()->uwbPreference())
            m_connections.push_back(
                connect(uwb, &finding::FindingUwbPreference::changed, this, [this] { recheck(); }));
        if (auto* host = m_front->runtime()->host())
            m_connections.push_back(
                connect(host, &finding::FindingNativeHost::revocationChanges, this, [this] { recheck(); }));
    }
    Q_EMIT changed();
}

void FindingAccessController::setView(QObject* view) {
    if (m_front->setView(view)) Q_EMIT changed();
}

QObject* FindingAccessController::view() const { return m_front->view(); }

int FindingAccessController::asking() const { return m_front->asking(); }

AppLocalizations FindingAccessController::localizations() const {
    if (m_front->services()) return graphTexts(*m_front->services());
    return AppLocalizations::forLocaleName(u"en");
}

// m_closed outranks the front: after closing() no later move of the front can make the screen
// current again.
bool FindingAccessController::current() const { return !m_closed && m_front->current(); }

// Gestures are retired before the page is told, so whatever runs in answer to changed() already
// finds them stale. While the screen stays current, a changed store only refreshes the page and
// leaves waiting work alone.
void FindingAccessController::recheck() {
    if (!current()) retireGestures();
    Q_EMIT changed();
}

// Raising the counter makes each check that holds an older number fail for good. A change started
// at 4 sees 5 after the screen was left, and stays stale even when the screen comes back to the
// front. The precise gesture is also reported to the preference, which was handed that same
// object; it is not reset here, as changePrecise() does that when its wait ends.
void FindingAccessController::retireGestures() {
    ++m_gestures;
    if (m_preciseGesture && m_front->runtime() && m_front->runtime()->uwbPreference())
        m_front->runtime()->uwbPreference()->retireGesture(m_preciseGesture);
}

// The result holds a QPointer and the number by value, so it can be called after this controller
// is destroyed and then answers false.
std::function<bool()> FindingAccessController::gestureCheck() const {
    const std::uint64_t gestures = m_gestures;
    return [self = QPointer<const FindingAccessController>(this), gestures] {
        return self && self->current() && self->m_gestures == gestures;
    };
}

// Tells whether a permission may be given: the screen is in front, no retry runs, and both the
// runtime and the native revocation journal are available. A store that throws when asked counts
// as unavailable, so the property getters built on this do not throw for that reason.
bool FindingAccessController::editable() const {
    if (!current() || m_retrying) return false;
    try {
        auto* host = m_front->runtime()->host();
        return m_front->runtime()->available() && host && host->revocationJournalAvailable();
    } catch (...) {
        return false;
    }
}

// Built anew on each call, in the order of the known contacts. A peer without a stored permission,
// or with no permission store at all, is listed as not allowed.
std::vector<FindingAccessController::Entry> FindingAccessController::listed() const {
    std::vector<Entry> made;
    if (!m_front->runtime() || !m_front->services() || !m_front->services()->contains<FindingContactNames>()) return made;
    try {
        auto* permissions = m_front->runtime()->permissions();
        for (const auto& [peer, name] : m_front->services()->read<FindingContactNames>()->knownContacts()) {
            // Only contacts whom finding reaches, verified under the
            // fingerprint they still have.
            if (!m_front->runtime()->contact(peer)) continue;
            const auto permission = permissions ? permissions->permissionOf(peer) : nullptr;
            made.push_back({peer, name, permission && permission->grants()});
        }
    } catch (...) {
        // A failure halfway empties the list, so the page never shows only the contacts read
        // before it.
        made.clear();
    }
    return made;
}

QVariantList FindingAccessController::entries() const {
    QVariantList rows;
    // Both answers are taken once before the loop, so all rows rest on the same state. With the
    // journal unavailable canEdit is false and inFront true: an allowed contact can still be
    // switched off, but one not allowed cannot be switched on. During a retry both are false and
    // every row is locked.
    const bool canEdit = editable();
    const bool inFront = current() && !m_retrying;
    for (const Entry& entry : listed()) {
        // A permission can always be taken back while the screen is in
        // front, even with its storage or journal unavailable.
        const bool changeable = canEdit || (inFront && entry.allowed);
        rows.push_back(QVariantMap{{QStringLiteral("peer"), QString::fromStdString(entry.peer)},
                                   {QStringLiteral("name"), entry.name},
                                   {QStringLiteral("allowed"), entry.allowed},
                                   {QStringLiteral("pending"), m_pending.contains(entry.peer)},
                                   {QStringLiteral("changeable"), changeable}});
    }
    return rows;
}

// Needs the native host, usable hardware and the preference; precise() relies on this when it uses
// the preference without a further null check.
bool FindingAccessController::hasPrecise() const {
    if (!m_front->runtime()) return false;
    auto* host = m_front->runtime()->host();
    return host && host->uwbUsable() && m_front->runtime()->uwbPreference();
}

QVariantMap FindingAccessController::precise() const {
    // An empty map reads as false for each key, so setPrecise() and the page need no separate case
    // for a phone without the choice.
    if (!hasPrecise()) return {};
    auto* uwb = m_front->runtime()->uwbPreference();
    // The choice can be changed only with its value loaded for the current account and no
    // permission still held by the preference. runRetry() works on these same three conditions.
    const bool changeable = editable() && uwb->loaded() && uwb->accountCurrent() && !uwb->holdsPermission();
    return {
        {QStringLiteral("enabled"), uwb->enabled()},
        {QStringLiteral("busy"), uwb->inFlight()},
        {QStringLiteral("changeable"), changeable},
        {QStringLiteral("cancellable"), current()},
    };
}

// A message kept from the last action comes first. Without one the text follows from the stores'
// state at this moment, so it disappears by itself once they are available again. An empty string
// means there is nothing to report.
QString FindingAccessController::error() const {
    if (m_error) return *m_error;
    if (!m_front->runtime()) return {};
    bool unavailable = false;
    try {
        auto* uwb = m_front->runtime()->uwbPreference();
        auto* host = m_front->runtime()->host();
        // A missing preference is no error, since not every phone has the hardware; a missing host
        // is one, because revocations depend on it.
        unavailable = (uwb && !uwb->available()) || !m_front->runtime()->available() || !host ||
                      !host->revocationJournalAvailable();
    } catch (...) {
        unavailable = true;
    }
    return unavailable ? localizations().storageUnavailableBody() : QString();
}

QVariantMap FindingAccessController::texts() const {
    const FindingAccessStrings s = findingAccessStrings(localizations());
    return {
        {QStringLiteral("title"), s.title},
        {QStringLiteral("summary"), s.summary},
        {QStringLiteral("noVerified"), s.noVerified},
        {QStringLiteral("addContact"), s.addContact},
        {QStringLiteral("canFind"), s.canFind},
        {QStringLiteral("notAllowed"), s.notAllowed},
        {QStringLiteral("preciseTitle"), s.preciseTitle},
        {QStringLiteral("preciseHint"), s.preciseHint},
        {QStringLiteral("experimental"), s.experimental},
        {QStringLiteral("pending"), s.pending},
        {QStringLiteral("retry"), s.retry},
        {QStringLiteral("cancel"), s.cancel},
        {QStringLiteral("outdoorTitle"), s.outdoorTitle},
        {QStringLiteral("outdoorSummary"), s.outdoorSummary},
        {QStringLiteral("outdoorDetails"), s.outdoorDetails},
    };
}

// Safe to call twice, as the second call returns at once. The gestures are retired before the
// front detaches, because retireGestures() reaches the preference through the front's runtime.
// Clearing the connections leaves the destructor nothing to cut.
void FindingAccessController::closing() {
    if (m_closed) return;
    m_closed = true;
    retireGestures();
    m_front->detach();
    for (const auto& connection : m_connections) QObject::disconnect(connection);
    m_connections.clear();
}

// Decides by the same rows the page shows, so a switch that looks locked cannot be changed by a
// direct call either. A peer that is not listed finds no row and stays unchangeable.
void FindingAccessController::setContact(const QString& peer, bool allowed) {
    const std::string contact = peer.toStdString();
    if (!current() || m_pending.contains(contact)) return;
    bool changeable = false;
    for (const QVariant& row : entries()) {
        const QVariantMap entry = row.toMap();
        if (entry.value(QStringLiteral("peer")).toString() == peer)
            changeable = entry.value(QStringLiteral("changeable")).toBool();
    }
    if (!changeable) return;
    // Marked pending before anything waits: a second press finds it so.
    m_pending.insert(contact);
    m_error.reset();
    Q_EMIT changed();
    // The peer is copied into the task as a std::string, and the controller only as a QPointer,
    // since both are needed after this call has returned.
    m_work.start([self = QPointer<FindingAccessController>(this), contact,
                  allowed] { return changeContact(self, contact, allowed); },
                 "finding access change");
}

// Giving a permission first makes sure that this phone can receive what it permits: notifications,
// then the native host's state, and only then the runtime. Taking one back goes straight to the
// runtime. The check, runtime and texts are copied before the first wait, because self may be null
// after it.
QCoro::Task<void> FindingAccessController::changeContact(QPointer<FindingAccessController> self, std::string peer,
                                                         bool allowed) {
    const auto check = self->gestureCheck();
    const auto runtime = self->m_front->runtime();
    const AppLocalizations texts = self->localizations();
    std::shared_ptr<FindingNotifications> notifications;
    if (self->m_front->services()->contains<FindingNotifications>())
        notifications = self->m_front->services()->read<FindingNotifications>();
    std::optional<QString> message;
    // Lives as long as a system dialog may be open, so that the inactive application does not
    // count as leaving the screen.
    FindingScreenFront::Asking asking;
    try {
        if (allowed) {
            bool granted = false;
            // Waited for before asksUser() is read, as the answer decides whether a dialog is to
            // be expected.
            if (notifications) co_await notifications->ready();
            if (check() && notifications) {
                if (self && notifications->asksUser()) asking = self->m_front->ask();
                granted = co_await notifications->prepare(check);
                // The host is refreshed after the user has answered, so canReceiveRing() and
                // canReceiveSearch() below are asked only once the new state was fetched.
                if (check() && runtime->host()) co_await runtime->host()->refresh();
            }
            if (check()) {
                // All three must hold. Without a notification service granted stays false, so the
                // permission is not given and the user reads the permission message.
                if (granted && runtime->canReceiveRing() && runtime->canReceiveSearch()) {
                    co_await runtime->setAllowed(peer, true, check);
                } else {
                    message = texts.error_permission();
                }
            }
        } else if (check()) {
            co_await runtime->setAllowed(peer, false, check);
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // A failure after the screen was left is dropped, as its message would belong to a gesture
        // that is over.
        if (check()) message = texts.storageUnavailableBody();
    }
    // If the controller is gone, asking ends with the coroutine frame and there is nothing left to
    // update.
    if (!self) co_return;
    asking = {};
    if (self->m_closed) co_return;
    if (message && check()) self->m_error = message;
    // Cleared even when the check fails, or a contact whose change was overtaken by leaving the
    // screen would stay pending and locked after coming back.
    self->m_pending.erase(peer);
    Q_EMIT self->changed();
}

void FindingAccessController::setPrecise(bool enabled) {
    // precise() is read only after hasPrecise(), so the map below holds real values and not the
    // empty one.
    if (!current() || !hasPrecise()) return;
    const QVariantMap choice = precise();
    // Turning off is the Cancel too, which stays possible while busy.
    if (enabled && !choice.value(QStringLiteral("changeable")).toBool()) return;
    if (!enabled && !choice.value(QStringLiteral("changeable")).toBool() &&
        !choice.value(QStringLiteral("cancellable")).toBool())
        return;
    m_work.start([self = QPointer<FindingAccessController>(this), enabled] { return changePrecise(self, enabled); },
                 "finding precise change");
}

// Changes are not queued or refused while another runs; the newest one wins. If turning on is
// change 7 and Cancel becomes change 8, the first one's check turns false and its later result
// shows no message.
QCoro::Task<void> FindingAccessController::changePrecise(QPointer<FindingAccessController> self, bool enabled) {
    const std::uint64_t gestures = self->m_gestures;
    const std::uint64_t change = ++self->m_preciseChanges;
    // A newer precise change (Cancel among them) makes this one give up.
    const auto check = std::make_shared<const std::function<bool()>>([self, gestures, change] {
        return self && self->current() && self->m_gestures == gestures && self->m_preciseChanges == change;
    });
    auto* uwb = self->m_front->runtime()->uwbPreference();
    const AppLocalizations texts = self->localizations();
    FindingScreenFront::Asking asking;
    if (enabled) {
        self->m_preciseGesture = check;
        // The platform's permission dialog makes the application inactive.
        asking = self->m_front->ask();
    }
    self->m_error.reset();
    Q_EMIT self->changed();
    std::optional<QString> message;
    try {
        // Only turning on hands over the gesture; turning off passes an empty one. The call and
        // the wait are separate steps so that changed() can go out between them.
        const SharedResult<bool> setting = uwb->setEnabled(enabled, enabled ? check : finding::FindingGesture{});
        // The preference is busy now: the page shows it with Cancel.
        Q_EMIT self->changed();
        const bool on = co_await setting;
        // The setting stayed off although it was asked for. After a Cancel the check already
        // fails, so the user's own choice is not reported as a refused permission.
        if (enabled && !on && (*check)()) message = texts.error_permission();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        if ((*check)()) message = texts.storageUnavailableBody();
    }
    if (!self) co_return;
    asking = {};
    // A newer turning-on may have stored its own gesture during the wait; comparing the pointers
    // keeps this older change from removing it.
    if (enabled && self->m_preciseGesture == check) self->m_preciseGesture.reset();
    if (self->m_closed) co_return;
    if (message && (*check)()) self->m_error = message;
    Q_EMIT self->changed();
}

void FindingAccessController::retry() {
    // One retry at a time. m_retrying also locks the contact rows and the precise choice through
    // editable(), so no change meets a store under repair.
    if (!current() || m_retrying) return;
    m_retrying = true;
    m_error.reset();
    Q_EMIT changed();
    m_work.start([self = QPointer<FindingAccessController>(this)] { return runRetry(self); }, "finding access retry");
}

// Repairs the stores one after another and refreshes the runtime last, so that the refresh works
// on the repaired state. An exception ends the chain: if the journal fails, the later stores are
// not tried in this run and the user can press retry again.
QCoro::Task<void> FindingAccessController::runRetry(QPointer<FindingAccessController> self) {
    const auto check = self->gestureCheck();
    const auto runtime = self->m_front->runtime();
    const AppLocalizations texts = self->localizations();
    bool failed = false;
    try {
        auto* host = runtime->host();
        // Only the stores that report themselves unavailable are repaired.
        if (check() && host && !host->revocationJournalAvailable()) {
            // Turns a plain false into an exception, so it reaches the same catch as a store that
            // throws and ends in the same message.
            if (!co_await host->retryRevocations()) throw StateError("Revocation journal unavailable");
        }
        if (auto* permissions = runtime->permissions(); permissions && !permissions->available())
            co_await permissions->retry();
        if (auto* remote = runtime->remote(); remote && !remote->available()) co_await remote->retry();
        if (auto* outbox = runtime->outbox(); outbox && !outbox->available()) co_await outbox->retryStorage();
        if (auto* uwb = runtime->uwbPreference()) {
            // A held permission is released before loaded() and accountCurrent() are asked, so
            // these see the state after the release.
            if (uwb->holdsPermission()) co_await uwb->retryRelease();
            if (!uwb->loaded() || !uwb->accountCurrent()) co_await uwb->retry();
        }
        // Skipped once the gesture is retired, while the store repairs above it run on even if the
        // user has left the screen.
        if (check()) co_await runtime->refresh();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failed = true;
    }
    if (!self || self->m_closed) co_return;
    if (failed && check()) self->m_error = texts.storageUnavailableBody();
    // Not tied to the check, unlike the message: a retry overtaken by leaving the screen must
    // still unlock the rows for when it is shown again.
    self->m_retrying = false;
    Q_EMIT self->changed();
}

// Does nothing unless the screen is in front, the service is there, its open function is set and a
// navigator exists. The lambda keeps its own copy of entry, so it does not rely on this
// controller.
void FindingAccessController::addContact() {
    if (!current() || !m_front->services() || !m_front->services()->contains<InPersonAddEntry>()) return;
    const auto entry = m_front->services()->read<InPersonAddEntry>();
    if (!entry->open || !m_front->navigator()) return;
    // A contact added and verified there shows up here by itself; the
    // screen does not wait for it.
    m_front->navigator()->startScreen([entry] { return entry->open(std::string()); }, "in-person add from finding access");
}

}  // namespace ulvox

/*
 * Keeps the people page's state between its port and its view. The page's flags and the port's
 * answers decide what is enabled, and a tap must bring the current generation to pass gesture().
 * Leaving the front raises that generation and retires the running actions, so old buttons and
 * late withdrawal results lose their effect. Waiting work runs as tasks that share ownership of
 * the state, and after a wait they ask about the page again before touching it. people() must have
 * been read before openPerson() can find anyone.
 */
#include "ulvoxen_app/screens/social/moment_people.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/social/moments/moment_audience_selection.h"

namespace ulvox {

MomentPeoplePort::~MomentPeoplePort() = default;

namespace {

// A port call that throws counts as a "no", so a failing runtime disables controls instead of
// breaking the building of the view.
template <typename F>
bool peopleCheck(F&& check) {
    try {
        return check();
    } catch (...) {
        return false;
    }
}

}  // namespace

MomentPeopleState::MomentPeopleState(std::shared_ptr<MomentPeoplePort> port, const AppLocalizations& texts,
                                     std::function<void()> changed)
    : m_port(std::move(port)), m_unavailable(texts.storageUnavailableBody()), m_changed(std::move(changed)) {}

MomentPeopleState::~MomentPeopleState() = default;

void MomentPeopleState::notify() {
    // The callback may point at an owner that is already gone; the owner unmounts the state first,
    // and from then on nothing is called.
    if (m_changed && m_mounted && !m_disposed) m_changed();
}

bool MomentPeopleState::account() {
    return m_mounted && !m_disposed && peopleCheck([this] { return m_port->account(); });
}

bool MomentPeopleState::foreground() {
    return account() && m_routeCurrent && m_resumed && peopleCheck([this] { return m_port->foreground(); });
}

bool MomentPeopleState::available() {
    return account() && peopleCheck([this] { return m_port->band(); });
}

bool MomentPeopleState::runtimeBusy() {
    return peopleCheck([this] { return m_port->runtimeBusy(); });
}

std::vector<MomentPerson> MomentPeopleState::people() {
    // Cleared before the check, so that an unavailable page leaves no choice behind for a later
    // tap to find.
    m_shown.clear();
    if (!available()) return {};
    try {
        m_shown = m_port->candidates();
    } catch (...) {
        m_shown.clear();
    }
    std::vector<MomentPerson> out;
    out.reserve(m_shown.size());
    for (const auto& choice : m_shown) {
        out.push_back({QString::fromStdString(choice->audience().id), QString::fromStdString(choice->name())});
    }
    return out;
}

bool MomentPeopleState::publicationPending() { return m_port->pending() == MomentPendingKind::publication; }

bool MomentPeopleState::withdrawalPending() { return m_port->pending() == MomentPendingKind::withdrawal; }

// A publication still pending turns the compose button into its retry, which is why
// composeEnabled() refuses a pending withdrawal but not a pending publication.
bool MomentPeopleState::composeRetries() { return publicationPending(); }

bool MomentPeopleState::composeEnabled() {
    return available() && foreground() && !m_loading && !runtimeBusy() && !withdrawalPending();
}

bool MomentPeopleState::recoverEnabled() {
    return withdrawalPending() && foreground() && !runtimeBusy() && !m_recovering;
}

void MomentPeopleState::retireActions() {
    // Buttons built with generation 3 are refused once this makes it 4, until the page is built
    // again.
    ++m_generation;
    for (const auto& action : m_actions) action->retire();
}

bool MomentPeopleState::gesture(std::uint64_t generation) {
    // An old generation is dropped silently. A current one from a page not in front goes on below:
    // it retires the actions and asks for a rebuild, so the same button cannot pass later.
    if (generation != m_generation || !account()) return false;
    if (foreground()) return true;
    retireActions();
    notify();
    return false;
}

void MomentPeopleState::setMounted(bool mounted) {
    if (m_mounted == mounted) return;
    m_mounted = mounted;
    if (!mounted) retireActions();
}

void MomentPeopleState::setRouteCurrent(bool current) {
    if (m_routeCurrent == current) return;
    const bool was = m_routeCurrent;
    m_routeCurrent = current;
    if (was && !current) retireActions();
    notify();
}

void MomentPeopleState::setResumed(bool resumed) {
    // Not compared with the old value: two reports in a row that are not resumed raise the
    // generation twice.
    m_resumed = resumed;
    if (!resumed) retireActions();
    notify();
}

void MomentPeopleState::dependenciesChanged() { notify(); }

// A selection that is still current is kept, and with it the choices the rows were built from.
// Renewal also waits until the runtime is the account's own and a band is reported.
void MomentPeopleState::policyChanged() {
    // A policy change retires the selection for good; the people come back
    // only from a new one, made once the mode reports a band again.
    if (!m_disposed && !peopleCheck([this] { return m_port->contactsCurrent(); }) &&
        peopleCheck([this] { return m_port->account(); }) && peopleCheck([this] { return m_port->band(); })) {
        try {
            m_port->renewContacts();
        } catch (...) {
            // The old selection stays closed; the page lists no one.
        }
    }
    notify();
}

void MomentPeopleState::start() {
    m_tasks.start([self = shared_from_this()] { return readySteps(self); }, "moment people ready");
}

// The state comes in by value, so the coroutine's own frame keeps it alive through the wait. The
// steps below take it the same way.
QCoro::Task<void> MomentPeopleState::readySteps(std::shared_ptr<MomentPeopleState> self) {
    try {
        co_await self->m_port->ready();
    } catch (...) {
        if (self->m_mounted && !self->m_disposed) self->m_message = self->m_unavailable;
    }
    if (!self->m_mounted || self->m_disposed) co_return;
    // Loading ends after a failure too; the page then shows the message set above instead of
    // waiting on.
    self->m_loading = false;
    self->notify();
}

void MomentPeopleState::openPerson(std::uint64_t generation, const QString& peerId) {
    if (!gesture(generation)) return;
    for (const auto& choice : m_shown) {
        if (QString::fromStdString(choice->audience().id) != peerId) continue;
        // The row may be older than the selection's last change, so the remembered choice is asked
        // again before the contact opens.
        if (!choice->current()) return;
        m_port->openContact(peerId, QString::fromStdString(choice->name()));
        return;
    }
}

void MomentPeopleState::compose(std::uint64_t generation) {
    // m_composing stops a second tap while the composer is open.
    if (!gesture(generation) || m_composing || withdrawalPending()) return;
    m_composing = true;
    m_tasks.start([self = shared_from_this()] { return composeSteps(self); }, "moment people compose");
}

QCoro::Task<void> MomentPeopleState::composeSteps(std::shared_ptr<MomentPeopleState> self) {
    bool published = false;
    try {
        published = co_await self->m_port->compose();
    } catch (...) {
        published = false;
    }
    self->m_composing = false;
    // The wait may have outlasted the account or the screens, so both are asked again before the
    // saved notice.
    if (published && self->account() && peopleCheck([&] { return self->m_port->messageAreaMounted(); })) {
        self->m_port->showSaved();
    }
    self->notify();
}

void MomentPeopleState::recover(std::uint64_t generation) {
    if (!gesture(generation) || m_recovering || !withdrawalPending()) return;
    m_recovering = true;
    m_tasks.start([self = shared_from_this()] { return recoverSteps(self); }, "moment people recover");
}

QCoro::Task<void> MomentPeopleState::recoverSteps(std::shared_ptr<MomentPeopleState> self) {
    const std::uint64_t generation = self->m_generation;
    // Weak, because the state holds the action in m_actions; a strong pointer in the action's own
    // check would make them keep each other alive.
    const std::weak_ptr<MomentPeopleState> weak = self;
    auto action = std::make_shared<SocialProfileAction>([weak, generation] {
        const auto state = weak.lock();
        return state && state->foreground() && state->m_generation == generation;
    });
    // Kept in the set so that retireActions() can reach it during the wait.
    self->m_actions.insert(action);
    self->notify();
    try {
        co_await self->m_port->reconcileWithdrawal(action);
        // Settled either way: the earlier failure message no longer holds.
        if (action->current()) self->m_message.clear();
    } catch (...) {
        // An action retired meanwhile leaves the message alone, since the page it reports to has
        // moved on.
        if (action->current()) self->m_message = self->m_unavailable;
    }
    action->retire();
    self->m_actions.erase(action);
    self->m_recovering = false;
    self->notify();
}

QCoro::Task<void> MomentPeopleState::dispose() {
    // A second call returns at once and does not wait for the first.
    if (m_disposed) co_return;
    const auto self = shared_from_this();
    retireActions();
    m_disposed = true;
    m_shown.clear();
    co_await m_tasks.close();
}

}  // namespace ulvox

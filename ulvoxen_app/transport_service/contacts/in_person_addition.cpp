/*
 * Runs a timed window for adding people in person and keeps the short-lived confirmations shown
 * for contacts. Opening a window first ends the previous one, and a generation number ties the
 * timer and the caller to the window they belong to. Ending it clears the candidates and finishes
 * the held sessions that never connected, in tasks nobody waits for. Confirmations are independent
 * of the window: each has its own timer and a visibility check, and changes to them are announced
 * through the contact state's pairing revision. Timer callbacks hold m_alive weakly, so they do
 * nothing once this object is gone.
 */
#include "ulvoxen_app/transport_service/contacts/in_person_addition.h"

#include <algorithm>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"

namespace ulvox::transport {

namespace {

// Whether the step ran without failing.
QCoro::Task<bool> ranQuietly(QCoro::Task<void> step) {
    try {
        co_await std::move(step);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

// Closing is the fallback for a failed decline, and `closeInput` runs last in both cases. The
// handle and callback are taken by value so they live as long as the coroutine.
QCoro::Task<void> endInPersonSession(SessionHandle session, std::function<QCoro::Task<void>()> closeInput) {
    // The session is ending either way; failures only choose the next step.
    // Each step's task is named before it is awaited: GCC 12 mishandles a
    // task built inside a co_await of a condition.
    auto declining = ranQuietly(session->decline());
    const bool declined = co_await declining;
    if (!declined) {
        auto closing = ranQuietly(session->close(kInPersonAdditionEnded));
        (void)co_await closing;
    }
    if (closeInput) {
        auto closingInput = ranQuietly(closeInput());
        (void)co_await closingInput;
    }
}

}  // namespace

InPersonAddition::InPersonAddition(ContactState& state, InPersonHooks& hooks, TimerFactory& timers)
    : m_state(state), m_hooks(hooks), m_timers(timers) {}

// Resetting in the body expires the weak references before any member is destroyed, so a callback
// arriving during teardown already sees the object as gone.
InPersonAddition::~InPersonAddition() { m_alive.reset(); }

// --- the window ----------------------------------------------------------------------

std::uint64_t InPersonAddition::beginInPersonAddition(std::shared_ptr<const void> sharingNetwork) {
    // Refusal comes before any change, so a failed begin leaves a running window as it was.
    if (!m_hooks.hasUi() || !m_hooks.uiForeground() || !m_hooks.canCommunicate()) {
        throw StateError(kInPersonAdditionUnavailable);
    }
    m_hooks.retireAppSharingNetwork(sharingNetwork);
    // Ends any earlier window and raises the generation, so the number must be read after this
    // call. From 4 it becomes 5, which is returned; the next begin makes it 6, and a late end for
    // 5 is then ignored.
    endInPersonAddition();
    const std::uint64_t generation = m_generation;
    m_deadline = m_hooks.now() + kWindow;
    inPersonAdditionOpen = true;
    m_timer = m_timers.createSingleShot(kWindow);
    const std::weak_ptr<bool> alive = m_alive;
    QObject::connect(m_timer.get(), &Timer::fired, m_timer.get(), [this, alive, generation] {
        if (!alive.expired()) endInPersonAddition(generation);
    });
    m_timer->start();
    refreshInPersonPeers();
    return generation;
}

// With a generation, ends only the window that number belongs to; without one, ends whatever is
// there. The generation rises even if no window was open.
void InPersonAddition::endInPersonAddition(std::optional<std::uint64_t> generation) {
    if (generation && *generation != m_generation) return;
    m_generation += 1;
    m_hooks.generationChanged(m_generation);
    m_hooks.clearCardSenders();
    m_deadline.reset();
    // This may be running inside the timer's own signal, where deleting the timer at once would
    // destroy the sender mid-call; deleteLater waits for the event loop.
    if (m_timer) m_timer.release()->deleteLater();
    inPersonAdditionOpen = false;
    inPersonCandidates = std::vector<PeerProfile>();
    m_hooks.retireAppInvitation(generation.has_value());
    // Requests whose pairing session is already connected and open outlive the window; the others
    // are removed.
    for (const auto& alias : m_hooks.inPersonPeers()) {
        const SessionHandle session = m_hooks.pairingSession(alias);
        if (!session || !session->connectedAndOpen()) m_hooks.removeRequest(alias, true);
    }
    // Iterates over a copy because the loop erases from m_directSessions.
    const auto sessions = m_directSessions;
    for (const auto& entry : sessions) {
        if (entry.session->connectedAndOpen()) continue;
        // A session kept here stays in m_directSessions and is examined again the next time a
        // window ends.
        if (entry.keepAfterWindow && entry.keepAfterWindow()) continue;
        std::erase_if(m_directSessions, [&](const auto& held) { return held.session == entry.session; });
        finishInPersonSession(entry.session);
        if (entry.removeRequests) entry.removeRequests();
    }
}

// The deadline is tested besides the flag, so a timer that fires late does not prolong the window.
// At exactly the deadline the window is already inactive.
bool InPersonAddition::inPersonAdditionActive() const {
    return inPersonAdditionOpen.value() && m_hooks.uiForeground() && m_hooks.hasUi() && m_hooks.canCommunicate() &&
           m_deadline && *m_deadline > m_hooks.now();
}

// Rebuilds the candidate list from scratch, keeping unblocked mesh peers with a direct addition
// route. Outside an active window it leaves the list untouched.
void InPersonAddition::refreshInPersonPeers() {
    if (!inPersonAdditionActive()) return;
    std::vector<PeerProfile> candidates;
    for (auto& [alias, profile] : m_hooks.meshPeers()) {
        if (m_hooks.hasDirectAdditionRoute(alias) && !m_hooks.blocked(alias)) candidates.push_back(std::move(profile));
    }
    inPersonCandidates = std::move(candidates);
}

void InPersonAddition::addInPersonDirectSession(InPersonDirectSession entry) {
    if (!entry.session) return;
    const bool held = std::any_of(m_directSessions.begin(), m_directSessions.end(),
                                  [&](const auto& other) { return other.session == entry.session; });
    // For a session already held, the first entry stays and the new one's callbacks are discarded.
    if (!held) m_directSessions.push_back(std::move(entry));
}

void InPersonAddition::finishInPersonSession(SessionHandle session, std::function<QCoro::Task<void>()> closeInput) {
    if (!session) return;
    m_endings.start([session, closeInput] { return endInPersonSession(session, closeInput); }, "in-person ending");
}

// --- contact recordings --------------------------------------------------------------

std::function<bool()> InPersonAddition::captureContactRecordingPresentation(bool sessionRecordsContact) {
    // An empty function, not one returning false: callers must test it before calling, as
    // contactConfirmations does.
    if (!sessionRecordsContact) return {};
    const std::uint64_t token = m_state.contactPresentationToken;
    const std::string deviceId = m_hooks.localDeviceId();
    std::function<bool()> visible = m_hooks.captureVisibleContent();
    const bool restricted = m_hooks.contactsRestricted();
    // The latch makes a loss permanent: if the app leaves the foreground once while this is
    // checked, returning does not make the check true again. It is shared so that copies of the
    // function agree, and the check runs once before returning, so a capture made in a bad moment
    // is spent from the start.
    auto latched = std::make_shared<bool>(true);
    std::function<bool()> check = [this, alive = std::weak_ptr<bool>(m_alive), latched, token, deviceId, visible,
                                   restricted] {
        if (!*latched) return false;
        const bool current = !alive.expired() && m_state.contactPresentationToken == token && !m_hooks.closed() &&
                             m_hooks.hasUi() && m_hooks.uiForeground() && visible && visible() &&
                             m_hooks.appHasForegroundFocus().value_or(m_hooks.uiForeground()) &&
                             m_hooks.canCommunicate() && m_hooks.localDeviceId() == deviceId &&
                             m_hooks.contactsRestricted() == restricted;
        if (!current) *latched = false;
        return current;
    };
    (void)check();
    return check;
}

void InPersonAddition::dropConfirmation(std::size_t index) {
    m_confirmations.erase(m_confirmations.begin() + static_cast<std::ptrdiff_t>(index));
}

void InPersonAddition::showContactConfirmation(const std::string& contactId, const std::string& deviceId,
                                               const std::string& connectionId, const std::string& requestName,
                                               std::function<bool()> visible) {
    // A contact has at most one confirmation, so a new one replaces the old. New entries go to the
    // back, which makes index 0 the oldest and the first to go when the list is full.
    std::erase_if(m_confirmations, [&](const auto& entry) { return entry.first == contactId; });
    while (m_confirmations.size() >= kMaximumConfirmations) dropConfirmation(0);
    auto pending = std::make_shared<Pending>();
    pending->record = {deviceId, m_hooks.contactName(contactId).value_or(requestName), contactId};
    pending->connectionId = connectionId;
    pending->visible = std::move(visible);
    pending->timer = m_timers.createSingleShot(kConfirmationLifetime);
    // The entry owns the timer, so a strong reference in the timer's callback would keep both
    // alive in a cycle.
    const std::weak_ptr<Pending> weak = pending;
    const std::weak_ptr<bool> alive = m_alive;
    QObject::connect(pending->timer.get(), &Timer::fired, pending->timer.get(), [this, alive, weak, contactId] {
        const auto locked = weak.lock();
        if (alive.expired() || !locked) return;
        // Looked up by entry, not by contact id, so a timer cannot remove a newer confirmation for
        // the same contact.
        const auto found = std::find_if(m_confirmations.begin(), m_confirmations.end(),
                                        [&](const auto& entry) { return entry.second == locked; });
        if (found == m_confirmations.end()) return;
        // The timer belongs to the entry; it goes after this slot returns.
        locked->timer.release()->deleteLater();
        m_confirmations.erase(found);
        m_state.raisePairingRevision();
    });
    pending->timer->start();
    m_confirmations.emplace_back(contactId, std::move(pending));
    m_state.raisePairingRevision();
}

// Both ids must match: the end of an old connection leaves alone a confirmation that a newer
// connection has since put up for the same contact.
void InPersonAddition::finishContactConfirmation(const std::string& contactId, const std::string& connectionId) {
    const auto found = std::find_if(m_confirmations.begin(), m_confirmations.end(), [&](const auto& entry) {
        return entry.first == contactId && entry.second->connectionId == connectionId;
    });
    if (found == m_confirmations.end()) return;
    m_confirmations.erase(found);
    m_state.raisePairingRevision();
}

// Does not raise the pairing revision, unlike the other removals; the result tells the caller
// whether anything was dropped.
bool InPersonAddition::dropContactConfirmations() {
    if (m_confirmations.empty()) return false;
    m_confirmations.clear();
    return true;
}

std::vector<ShownContactConfirmation> InPersonAddition::contactConfirmations() const {
    (void)m_state.pairingRevision();
    std::vector<ShownContactConfirmation> records;
    for (const auto& [id, pending] : m_confirmations) {
        // Entries without a visibility check are never shown. A hidden entry stays held until its
        // timer, a replacement or a removal takes it.
        if (pending->visible && pending->visible()) records.push_back(pending->record);
    }
    return records;
}

// Two passes, so a match on `person` wins over a match on `alias` even when the alias match comes
// earlier in the list.
std::optional<ShownContactConfirmation> InPersonAddition::contactConfirmationFor(const std::string& deviceId) const {
    const auto records = contactConfirmations();
    for (const auto& record : records) {
        if (record.person == deviceId) return record;
    }
    for (const auto& record : records) {
        if (record.alias == deviceId) return record;
    }
    return std::nullopt;
}

}  // namespace ulvox::transport

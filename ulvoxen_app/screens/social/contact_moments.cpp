/*
 * Keeps the state of one contact's moments page and runs its actions as coroutines over a port. A
 * menu choice goes from the remembered entry through mutate() and, except for hiding, a
 * confirmation, before the port is called. After each wait the steps check again whether their
 * result still counts. Losing the foreground calls retire(), which raises the generation and so
 * invalidates older controls and running actions together. entries() has to run before a menu can
 * open, because openMenu() searches the list it last built. Changes are announced through one
 * callback, which falls silent once the page is unmounted or disposed.
 */
#include "ulvoxen_app/screens/social/contact_moments.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/social/moments/contact_moment_reading.h"

namespace ulvox {

ContactMomentEntry::~ContactMomentEntry() = default;
ContactMomentsPort::~ContactMomentsPort() = default;

namespace {

// An exception counts as "no", so a permission asked through here is refused and the error does
// not reach the page.
template <typename F>
bool momentsCheck(F&& check) {
    try {
        return check();
    } catch (...) {
        return false;
    }
}

bool between(char32_t c, char32_t low, char32_t high) { return c >= low && c <= high; }

// Letters of the left-to-right scripts and the right-to-left ones' blocks:
// anything outside them (digits, punctuation, symbols, emoji) is skipped.
bool directional(char32_t c) {
    // The gaps at 0xD7 and 0xF7 are the multiplication and division signs, which settle no
    // direction. The last three ranges are those of rightToLeft() and have to stay equal to them.
    return between(c, U'A', U'Z') || between(c, U'a', U'z') || between(c, 0xC0, 0xD6) || between(c, 0xD8, 0xF6) ||
           between(c, 0xF8, 0x2B8) || between(c, 0x300, 0x590) || between(c, 0x800, 0x1FFF) ||
           between(c, 0x2C00, 0xFB1C) || between(c, 0xFDFE, 0xFE6F) || between(c, 0xFEFD, 0xFFFF) ||
           between(c, 0x591, 0x7FF) || between(c, 0xFB1D, 0xFDFD) || between(c, 0xFE70, 0xFEFC);
}

bool rightToLeft(char32_t c) {
    return between(c, 0x591, 0x7FF) || between(c, 0xFB1D, 0xFDFD) || between(c, 0xFE70, 0xFEFC);
}

}  // namespace

// The first directional character decides. In "12 שלום" the digits and the space are skipped and
// the Hebrew letter gives true; in "Hi שלום" the H gives false at once. Empty text, or text of
// digits alone, gives false.
bool momentTextRightToLeft(const QString& text) {
    // Works on whole code points. Most emoji are stored as two surrogates, and a surrogate such as
    // 0xD83D would fall into the range 0x2C00 to 0xFB1C and count as a left-to-right letter.
    for (const char32_t c : text.toUcs4()) {
        // Asked first, because directional() is true for right-to-left letters as well.
        if (rightToLeft(c)) return true;
        if (directional(c)) return false;
    }
    return false;
}

// The texts are copied here, so `texts` need not outlive the constructor, and a later language
// change does not reach an existing state.
ContactMomentsState::ContactMomentsState(std::shared_ptr<ContactMomentsPort> port, const AppLocalizations& texts,
                                         std::function<void()> changed)
    : m_port(std::move(port)),
      m_unavailable(texts.storageUnavailableBody()),
      m_reportTitle(texts.communityReport()),
      m_blockTitle(texts.block_user()),
      m_deleteTitle(texts.deleteAction()),
      m_reportNotice(texts.communityReportNotice()),
      m_withdrawalNotice(texts.momentWithdrawalNotice()),
      m_hidden(texts.communityReportQueued()),
      m_changed(std::move(changed)) {}

ContactMomentsState::~ContactMomentsState() = default;

// Coroutines may finish after the page has gone; this check keeps them from calling back into it.
void ContactMomentsState::notify() {
    if (m_changed && m_mounted && !m_disposed) m_changed();
}

// The weakest gate, used to decide whether a late result may still be shown. The flags come first,
// so the port is not asked after unmounting or disposal.
bool ContactMomentsState::account() {
    return m_mounted && !m_disposed && momentsCheck([this] { return m_port->account(); });
}

// The gate for gestures. `m_routeCurrent` starts out false, so nothing is accepted until
// setRouteCurrent(true) has been called.
bool ContactMomentsState::foreground() {
    return account() && m_routeCurrent && m_resumed && momentsCheck([this] { return m_port->foreground(); });
}

// Does not ask for the foreground, so the moments stay visible while another route covers the
// page.
bool ContactMomentsState::readable() {
    return account() && momentsCheck([this] { return m_port->readerCurrent(); });
}

bool ContactMomentsState::runtimeBusy() {
    return momentsCheck([this] { return m_port->runtimeBusy(); });
}

// Rebuilds `m_shown` on each call, and shown() finds entries only there. While the reading is
// loading, has failed or is not current, the list is empty and no menu can open.
std::vector<std::shared_ptr<ContactMomentEntry>> ContactMomentsState::entries() {
    m_shown.clear();
    if (!readable() || momentsCheck([this] { return m_port->readerLoading(); }) ||
        momentsCheck([this] { return m_port->readerFailed(); })) {
        return {};
    }
    try {
        for (auto& entry : m_port->items()) {
            if (entry && entry->current()) m_shown.push_back(std::move(entry));
        }
    } catch (...) {
        // An error part way drops the entries already gathered: the page gets the whole list or
        // none of it.
        m_shown.clear();
    }
    return m_shown;
}

std::shared_ptr<ContactMomentEntry> ContactMomentsState::shown(const QString& id) const {
    for (const auto& entry : m_shown) {
        if (entry->id() == id) return entry;
    }
    return nullptr;
}

bool ContactMomentsState::menuEnabled(const std::shared_ptr<ContactMomentEntry>& entry) {
    return entry && foreground() && !m_busy && !runtimeBusy() && entry->current();
}

// Turning pages is blocked by this page's own action but, unlike the menu, not by a busy runtime.
bool ContactMomentsState::pageEnabled() { return foreground() && !m_busy; }

bool ContactMomentsState::withdrawalPending() {
    return momentsCheck([this] { return m_port->pending() == MomentPendingKind::withdrawal; });
}

bool ContactMomentsState::recoverEnabled() { return withdrawalPending() && foreground() && !m_busy && !runtimeBusy(); }

bool ContactMomentsState::confirmEnabled() {
    return m_confirmation && momentsCheck([this] { return m_confirmation->entry->current(); });
}

// The actions stay in `m_actions` after this; each is removed by release() when its own coroutine
// ends.
void ContactMomentsState::retire() {
    ++m_generation;
    for (const auto& action : m_actions) action->retire();
}

// A gesture from an older generation is dropped without a sign. One with the right generation but
// no foreground also retires and notifies, so the page can rebuild its controls with the new
// number.
bool ContactMomentsState::gesture(std::uint64_t generation) {
    if (generation != m_generation || !account()) return false;
    if (foreground()) return true;
    retire();
    notify();
    return false;
}

std::shared_ptr<SocialProfileAction> ContactMomentsState::action() {
    const std::uint64_t generation = m_generation;
    // A weak pointer, because the state owns the action and the action owns this check; a shared
    // pointer would close a cycle and keep both alive.
    const std::weak_ptr<ContactMomentsState> weak = weak_from_this();
    auto made = std::make_shared<SocialProfileAction>([weak, generation] {
        const auto state = weak.lock();
        // The generation is fixed when the action is made. One made at 3 stops counting when
        // setResumed(false) raises it to 4, and resuming does not revive it.
        return state && state->foreground() && state->m_generation == generation;
    });
    m_actions.insert(made);
    return made;
}

void ContactMomentsState::release(const std::shared_ptr<SocialProfileAction>& action) {
    action->retire();
    m_actions.erase(action);
}

// Closing answers "no", so the coroutine waiting in confirmSteps() ends instead of being left
// suspended.
void ContactMomentsState::closeConfirmation() {
    if (!m_confirmation) return;
    // Cleared before it answers: the waiting step sees no confirmation left.
    const SharedResult<bool> answer = m_confirmation->answer;
    m_confirmation.reset();
    answer.complete(false);
    notify();
}

void ContactMomentsState::setMounted(bool mounted) {
    if (m_mounted == mounted) return;
    // Set before the cleanup, so the notify() inside closeConfirmation() no longer reaches the
    // unmounted page.
    m_mounted = mounted;
    if (!mounted) {
        retire();
        m_menuTarget.reset();
        closeConfirmation();
    }
}

void ContactMomentsState::setRouteCurrent(bool current) {
    if (m_routeCurrent == current) return;
    const bool was = m_routeCurrent;
    m_routeCurrent = current;
    // Retires on leaving, but keeps an open confirmation, which can still be answered once the
    // route is current again. Pausing and unmounting do close it.
    if (was && !current) retire();
    notify();
}

void ContactMomentsState::setResumed(bool resumed) {
    m_resumed = resumed;
    if (!resumed) {
        retire();
        m_menuTarget.reset();
        closeConfirmation();
    }
    notify();
}

void ContactMomentsState::dependenciesChanged() { notify(); }

void ContactMomentsState::readerChanged() {
    if (m_confirmation && !momentsCheck([this] { return m_confirmation->entry->current(); })) closeConfirmation();
    notify();
}

void ContactMomentsState::openMenu(const QString& id) {
    const auto entry = shown(id);
    m_menuTarget = entry && momentsCheck([&] { return entry->current(); }) ? entry : nullptr;
}

// The id is compared so that a late dismissal of one menu does not clear the target of another
// opened since.
void ContactMomentsState::dismissMenu(const QString& id) {
    if (m_menuTarget && m_menuTarget->id() == id) m_menuTarget.reset();
}

void ContactMomentsState::chooseMenu(const QString& id, MomentAction value) {
    if (!m_menuTarget || m_menuTarget->id() != id) return;
    // Takes the target out before acting, so a second choice from the same menu finds nothing and
    // is ignored.
    auto entry = std::exchange(m_menuTarget, nullptr);
    // The present generation is passed, so the number always matches here. Pausing or unmounting
    // protects this path by clearing the target, and gesture() still checks the foreground.
    mutate(std::move(entry), value, m_generation);
}

void ContactMomentsState::mutate(std::shared_ptr<ContactMomentEntry> entry, MomentAction value,
                                 std::uint64_t generation) {
    if (!gesture(generation) || m_busy || !momentsCheck([&] { return entry->current(); })) return;
    // A second choice while the first asks for confirmation waits for none.
    if (m_confirmation) return;
    // The task holds a shared pointer to the state. The steps are static and take it as a
    // parameter, because a coroutine keeps its parameters in its own frame, whereas a lambda's
    // captures live only as long as the lambda.
    m_tasks.start([self = shared_from_this(), entry, value] { return mutateSteps(self, entry, value); },
                  "contact moments mutate");
}

QCoro::Task<bool> ContactMomentsState::confirmSteps(std::shared_ptr<ContactMomentsState> self,
                                                    std::shared_ptr<ContactMomentEntry> entry, QString title,
                                                    QString body) {
    if (!self->foreground() || !momentsCheck([&] { return entry->current(); })) co_return false;
    const SharedResult<bool> answer;
    self->m_confirmation = Confirmation{entry, std::move(title), std::move(body), answer};
    self->notify();
    bool confirmed = false;
    try {
        confirmed = co_await answer;
    } catch (...) {
        confirmed = false;
    }
    // Clears only its own question. By the time this resumes, another confirmation may have been
    // opened, and that one must stay.
    if (self->m_confirmation && self->m_confirmation->answer.sameAs(answer)) {
        self->m_confirmation.reset();
        self->notify();
    }
    // A "yes" is checked once more, since the page or the moment may have changed between the
    // answer and this point.
    co_return confirmed && self->foreground() && momentsCheck([&] { return entry->current(); });
}

void ContactMomentsState::answerConfirmation(bool confirmed) {
    if (!m_confirmation) return;
    // The title button counts only while everything it asks about still holds.
    if (confirmed &&
        !(account() && m_routeCurrent && m_resumed && momentsCheck([this] { return m_port->foreground(); }) &&
          momentsCheck([this] { return m_confirmation->entry->current(); }))) {
        return;
    }
    const SharedResult<bool> answer = m_confirmation->answer;
    m_confirmation.reset();
    answer.complete(confirmed);
    notify();
}

QCoro::Task<void> ContactMomentsState::mutateSteps(std::shared_ptr<ContactMomentsState> self,
                                                   std::shared_ptr<ContactMomentEntry> entry, MomentAction value) {
    const auto port = self->m_port;
    if (value != MomentAction::hide) {
        const QString title = value == MomentAction::report  ? self->m_reportTitle
                              : value == MomentAction::block ? self->m_blockTitle
                                                             : self->m_deleteTitle;
        // Blocking has no notice, so its body stays empty.
        const QString body = value == MomentAction::report     ? self->m_reportNotice
                             : value == MomentAction::withdraw ? self->m_withdrawalNotice
                                                               : QString();
        const bool confirmed = co_await confirmSteps(self, entry, title, body);
        if (!confirmed) co_return;
    }
    // Needed after the wait even with a "yes": `m_busy` is not set while a confirmation is open,
    // so recover() may have started in the meantime.
    if (!self->foreground() || !momentsCheck([&] { return entry->current(); }) || self->m_busy) co_return;
    // Made after the confirmation and not before, so the action carries the generation that holds
    // now.
    const auto made = self->action();
    self->m_busy = true;
    self->m_message.clear();
    self->notify();
    bool failed = false;
    try {
        switch (value) {
            case MomentAction::hide:
            case MomentAction::report: {
                auto undo = co_await port->hide(entry, made, value == MomentAction::report);
                if (undo) {
                    // Asks for account() and not for foreground(), so the undo can still be
                    // offered when the page has been covered. If there is no place to show it, the
                    // undo is closed.
                    if (self->account() && momentsCheck([&] { return port->messageAreaMounted(); })) {
                        port->offerUndo(undo, self->m_hidden);
                    } else {
                        undo->close();
                    }
                }
                break;
            }
            case MomentAction::block: {
                const bool blocked = co_await port->block(entry, made);
                // A false result shows nothing, neither the saved notice nor an error.
                if (blocked && self->account() && momentsCheck([&] { return port->messageAreaMounted(); }))
                    port->showSaved();
                break;
            }
            case MomentAction::withdraw: {
                const bool withdrawn = co_await port->withdraw(entry, made);
                if (withdrawn && self->account() && momentsCheck([&] { return port->messageAreaMounted(); }))
                    port->showSaved();
                break;
            }
        }
    } catch (...) {
        failed = true;
    }
    if (failed && self->account()) self->m_message = self->m_unavailable;
    self->release(made);
    if (self->m_mounted) self->m_busy = false;
    self->notify();
}

void ContactMomentsState::recover(std::uint64_t generation) {
    // Here the generation comes from the control itself, so a tap on a button built before the
    // last retire() does nothing.
    if (!gesture(generation) || m_busy || !withdrawalPending()) return;
    m_tasks.start([self = shared_from_this()] { return recoverSteps(self); }, "contact moments recover");
}

QCoro::Task<void> ContactMomentsState::recoverSteps(std::shared_ptr<ContactMomentsState> self) {
    const auto made = self->action();
    self->m_busy = true;
    self->notify();
    try {
        const auto port = self->m_port;
        co_await port->reconcileWithdrawal(made);
        // A return without an exception also clears a message left by an earlier failed action.
        if (self->account()) self->m_message.clear();
    } catch (...) {
        if (self->account()) self->m_message = self->m_unavailable;
    }
    self->release(made);
    if (self->m_mounted) self->m_busy = false;
    self->notify();
}

void ContactMomentsState::nextPage() {
    if (pageEnabled()) m_port->nextPage();
}

void ContactMomentsState::previousPage() {
    if (pageEnabled()) m_port->previousPage();
}

void ContactMomentsState::refresh() {
    // Allowed while an action is running, unlike turning the page.
    if (foreground()) m_port->refresh();
}

QCoro::Task<void> ContactMomentsState::dispose() {
    if (m_disposed) co_return;
    // Keeps the state alive across the wait for the task owner at the end.
    const auto self = shared_from_this();
    retire();
    m_menuTarget.reset();
    // Done before `m_disposed` is set, so the page still hears that the confirmation closed. It
    // also ends the wait in confirmSteps() before the tasks are closed.
    closeConfirmation();
    m_disposed = true;
    m_shown.clear();
    co_await m_tasks.close();
}

}  // namespace ulvox

/*
 * Decides what the composer page may do and runs its publications. Gestures arrive with the
 * generation the page last read, are checked against the account and foreground, and then start
 * tasks in m_tasks that hold the state alive. Each publication or reconciliation carries an action
 * that stops being current once the generation moves on, so late results can be recorded without
 * acting on a page that has left the front. dispose() must run on a state owned by a shared_ptr,
 * as must the methods that start tasks.
 */
#include "ulvoxen_app/screens/social/moment_composer.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/social/moments/moment_database_store.h"

namespace ulvox {

MomentComposerPlan::~MomentComposerPlan() = default;
MomentComposerPort::~MomentComposerPort() = default;

namespace {

// Reads a port or plan check that throws as false. For runtimeBusy() this means that a throw
// counts as not busy.
template <typename F>
bool holding(F&& check) {
    try {
        return check();
    } catch (...) {
        return false;
    }
}

}  // namespace

// Only FormatError means a refused text; any other exception passes on to the caller.
std::optional<MomentDraftText> prepareMomentDraft(const QString& text) {
    try {
        return MomentDraftText::prepare(text.toStdString());
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

MomentDraftReading readMomentDraft(const QString& text, bool enabled, bool busy, const QString& firstRecipient,
                                   const QString& blockedMessage, const AppLocalizations& texts) {
    MomentDraftReading reading;
    reading.draft = prepareMomentDraft(text);
    // The name is judged after sanitizing, so one that sanitizes to nothing counts as no
    // recipient.
    const bool hasRecipient = !QString::fromStdString(sanitizeNickname(firstRecipient.toStdString())).isEmpty();
    reading.interactive = enabled && !busy;
    // The status names the first obstacle only. With a valid draft and a recipient but busy set,
    // it reads as sharing and shareEnabled is false; once busy clears, the status is empty and
    // shareEnabled is true.
    if (!enabled) {
        reading.status = blockedMessage;
    } else if (busy) {
        reading.status = texts.momentSharing();
    } else if (!reading.draft) {
        reading.status = text.trimmed().isEmpty() ? texts.momentTextRequired() : texts.momentTextInvalid();
    } else if (!hasRecipient) {
        reading.status = texts.momentAudienceRequired();
    }
    reading.shareEnabled = reading.interactive && hasRecipient && reading.draft.has_value();
    return reading;
}

// The messages are copied out of the texts here, so the texts object need not outlive the
// constructor.
MomentComposerState::MomentComposerState(std::shared_ptr<MomentComposerPort> port, const AppLocalizations& texts,
                                         std::function<void()> changed, std::function<void()> finished)
    : m_port(std::move(port)),
      m_unavailable(texts.storageUnavailableBody()),
      m_saved(texts.notificationActionSaved()),
      m_modeRequired(texts.momentModeRequired(texts.sociableModeTitle())),
      m_changed(std::move(changed)),
      m_finished(std::move(finished)) {}

MomentComposerState::~MomentComposerState() = default;

void MomentComposerState::notify() {
    if (m_changed && m_mounted && !m_disposed) m_changed();
}

// The checks nest: foreground() requires account(), and enabled() requires foreground().
// Unmounting or disposing therefore turns off all three.
bool MomentComposerState::account() {
    return m_mounted && !m_disposed && holding([this] { return m_port->account(); });
}

bool MomentComposerState::foreground() {
    return account() && m_routeCurrent && m_resumed && holding([this] { return m_port->foreground(); });
}

bool MomentComposerState::enabled() {
    return foreground() && holding([this] { return m_port->band(); }) && !m_port->pending() && !m_published;
}

bool MomentComposerState::busy() {
    return m_busy || holding([this] { return m_port->runtimeBusy(); });
}

// Meant for when enabled() is false; by itself it does not check that. A finished publication
// comes first, as it also disables the page.
QString MomentComposerState::blockedMessage() {
    if (m_published) return m_saved;
    if (!m_port->pending()) return m_modeRequired;
    return m_unavailable;
}

std::vector<QString> MomentComposerState::recipients() {
    if (!m_plan || !holding([this] { return m_plan->current(); })) return {};
    return m_plan->names();
}

bool MomentComposerState::retryShown() { return !m_published && m_port->pending() == MomentPendingKind::publication; }

bool MomentComposerState::retryEnabled() {
    return retryShown() && foreground() && !m_busy && !holding([this] { return m_port->runtimeBusy(); });
}

// Makes every token handed out so far stale. If the page read generation 4, this moves it to 5 and
// a share carrying 4 is refused. Retired actions stay in the set until their own perform() erases
// them.
void MomentComposerState::retireActions() {
    ++m_generation;
    for (const auto& action : m_actions) action->retire();
}

bool MomentComposerState::gesture(std::uint64_t generation) {
    if (generation != m_generation || !account()) return false;
    if (foreground()) return true;
    // The foreground can be lost without a route or life cycle report. Retiring here stops running
    // actions too, and the notification lets the page read the new generation.
    retireActions();
    notify();
    return false;
}

void MomentComposerState::setMounted(bool mounted) {
    if (m_mounted == mounted) return;
    m_mounted = mounted;
    if (!mounted) {
        retireActions();
        dropPlan();
    }
}

void MomentComposerState::setRouteCurrent(bool current) {
    if (m_routeCurrent == current) return;
    const bool was = m_routeCurrent;
    m_routeCurrent = current;
    // Only leaving the front retires actions; coming back keeps the generation reached by then.
    if (was && !current) retireActions();
    notify();
}

void MomentComposerState::setResumed(bool resumed) {
    m_resumed = resumed;
    // Not guarded against repeats: two reports of false in a row take the generation from 2 to 4.
    if (!resumed) retireActions();
    notify();
}

void MomentComposerState::dependenciesChanged() { notify(); }

void MomentComposerState::dropPlan() {
    // m_plan is emptied before close() runs, so a reader called during the close finds no plan
    // instead of a closing one.
    if (auto plan = std::exchange(m_plan, nullptr)) plan->close();
}

void MomentComposerState::start() {
    m_tasks.start([self = shared_from_this()] { return readySteps(self); }, "moment composer ready");
}

QCoro::Task<void> MomentComposerState::readySteps(std::shared_ptr<MomentComposerState> self) {
    try {
        co_await self->m_port->ready();
    } catch (...) {
        self->m_message = self->m_unavailable;
    }
    // Loading ends on failure as well, with the message set, so the page does not wait forever.
    self->m_loading = false;
    self->notify();
}

void MomentComposerState::chooseAudience(std::uint64_t generation) {
    if (!gesture(generation) || m_busy || m_choosing || m_published) return;
    if (holding([this] { return m_port->runtimeBusy(); }) || m_port->pending()) return;
    // Set before the task starts, so a second tap cannot open another picker while the first is
    // open.
    m_choosing = true;
    m_tasks.start([self = shared_from_this()] { return chooseSteps(self); }, "moment composer audience");
}

QCoro::Task<void> MomentComposerState::chooseSteps(std::shared_ptr<MomentComposerState> self) {
    std::shared_ptr<MomentComposerPlan> plan;
    try {
        plan = co_await self->m_port->chooseAudience();
    } catch (...) {
        plan.reset();
    }
    self->m_choosing = false;
    if (!plan) co_return;
    if (!self->foreground()) {
        // Returned to a page no longer in front: the earlier plan stays.
        plan->close();
        co_return;
    }
    self->dropPlan();
    self->m_plan = plan;
    // The state owns the plan and the plan's watch holds this callback. A strong pointer would
    // close the circle and keep both alive.
    const std::weak_ptr<MomentComposerState> weak = self;
    plan->watch([weak] {
        if (const auto state = weak.lock()) state->notify();
    });
    self->m_message.clear();
    self->notify();
}

void MomentComposerState::share(std::uint64_t generation, const QString& text) {
    const auto plan = m_plan;
    if (!gesture(generation) || m_busy || m_published) return;
    if (!plan || !holding([&] { return plan->current(); })) return;
    auto draft = prepareMomentDraft(text);
    if (!draft) return;
    // The operation holds its own port, plan and draft, so these objects last through the call
    // even if m_plan is replaced meanwhile.
    const auto port = m_port;
    Operation operation = [port, plan, draft = *draft](std::shared_ptr<SocialProfileAction> action) {
        return port->publish(std::move(action), plan, draft);
    };
    m_tasks.start([self = shared_from_this(), operation] { return perform(self, operation, false); },
                  "moment composer share");
}

void MomentComposerState::reconcile(std::uint64_t generation) {
    if (!gesture(generation) || m_busy || m_port->pending() != MomentPendingKind::publication) return;
    const auto port = m_port;
    Operation operation = [port](std::shared_ptr<SocialProfileAction> action) {
        return port->reconcile(std::move(action));
    };
    m_tasks.start([self = shared_from_this(), operation] { return perform(self, operation, true); },
                  "moment composer reconcile");
}

QCoro::Task<void> MomentComposerState::perform(std::shared_ptr<MomentComposerState> self, Operation operation,
                                               bool recovery) {
    const std::uint64_t generation = self->m_generation;
    // Taken before the call, because settling the outcome may change what the port reports as
    // pending.
    const void* remembered = recovery ? self->m_port->pendingItem() : nullptr;
    const std::weak_ptr<MomentComposerState> weak = self;
    // Weak for the same reason as the plan's watch: m_actions owns the action, which owns this
    // check.
    auto action = std::make_shared<SocialProfileAction>([weak, generation] {
        const auto state = weak.lock();
        return state && state->foreground() && state->m_generation == generation;
    });
    self->m_actions.insert(action);
    self->m_busy = true;
    self->m_message.clear();
    self->notify();
    try {
        const bool answered = co_await operation(action);
        if (self->m_mounted && !self->m_disposed) {
            // A direct publish is this page's own. A reconciled one counts only if it is the item
            // this page left uncertain: with m_uncertain null, settling someone else's item does
            // not mark this page published.
            const bool ours = !recovery || (remembered != nullptr && remembered == self->m_uncertain);
            if (self->account() && answered && ours) {
                self->m_published = true;
                self->m_uncertain = nullptr;
                // The publication is recorded even if the page left the front meanwhile. Feedback
                // and closing need a current action, so such a page stays open and shows the saved
                // message.
                if (action->current()) {
                    self->m_port->selectionFeedback();
                    if (self->m_finished) self->m_finished();
                }
            } else if (action->current() && !answered) {
                self->m_message = self->m_unavailable;
            }
        }
    } catch (const MomentPublicationUncertain&) {
        // Remembered without asking for the foreground, so a later retry can still recognise the
        // item as this page's.
        if (self->account() && !recovery) self->m_uncertain = self->m_port->pendingItem();
        if (action->current()) self->m_message = self->m_unavailable;
    } catch (...) {
        if (action->current()) self->m_message = self->m_unavailable;
    }
    action->retire();
    self->m_actions.erase(action);
    if (self->m_mounted) self->m_busy = false;
    self->notify();
}

QCoro::Task<void> MomentComposerState::dispose() {
    if (m_disposed) co_return;
    const auto self = shared_from_this();
    retireActions();
    dropPlan();
    // Set before waiting, so tasks that resume during the close find account() false and notify()
    // silent. The local self keeps the state alive across the wait.
    m_disposed = true;
    co_await m_tasks.close();
}

}  // namespace ulvox

/*
 * Drives the switch for sociable mode by combining the setup service's state with the tile's own
 * standing: active, route on top, application resumed. attach() wires the sources and starts the
 * first read; from then on their changes arrive as changed and the view asks the getters again.
 * change() and retry() start work on the service or pass the request to an owner. retire() ties
 * the rest together: it raises a generation number and retires the running actions, so that
 * outcomes from before it are ignored.
 */
#include "ulvoxen_app/screens/onboarding/sociable_mode_tile_state.h"

#include <algorithm>
#include <exception>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvoxen_app/screens/onboarding/sociable_setup_port.h"

namespace ulvox {

SociableModeTileState::SociableModeTileState(QObject* parent) : QObject(parent) {}

// The service was handed the actions too and may hold them longer than the tile lives, so they are
// retired here.
SociableModeTileState::~SociableModeTileState() {
    retire();
}

void SociableModeTileState::componentComplete() {
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void SociableModeTileState::attach(AppServices& services, HapticFeedback* haptics, AppLifecycleBinding* lifecycle) {
    m_attached = true;
    if (services.contains<SociableSetupPort>()) m_runtime = services.read<SociableSetupPort>();
    if (services.contains<ContactAccessService>()) m_contactAccess = services.read<ContactAccessService>();
    m_texts = graphTexts(services);
    m_haptics = haptics != nullptr ? haptics : &HapticFeedback::shared();
    m_lifecycle = lifecycle != nullptr ? lifecycle : &AppLifecycleBinding::instance();
    // The state is read once here because the signal reports only later changes.
    m_lifecycleState = m_lifecycle->state();
    connect(m_lifecycle, &AppLifecycleBinding::stateChanged, this,
            [this](AppLifecycleState state) { lifecycleChanged(state); });
    if (m_contactAccess) m_restrictedNotifier = m_contactAccess->restricted.addNotifier([this] { Q_EMIT changed(); });
    if (services.contains<AppUi>()) {
        std::shared_ptr<AppUi> ui = services.read<AppUi>();
        if (ui->hasContext()) {
            Navigator& navigator = screensRootOf(*ui).navigator();
            m_navigator = &navigator;
            // Whatever route is on top at this moment is taken as the tile's own, so attach() has
            // to run while that route is showing.
            m_route = navigator.currentRoute();
            connect(&navigator, &Navigator::depthChanged, this, [this] { dependencyChanged(); });
        }
    }
    m_routeCurrent = routeOnTop();
    if (!m_runtime) {
        // m_loading starts out true and no read will follow to clear it, so without this busy()
        // would stay true.
        m_loading = false;
        Q_EMIT changed();
        return;
    }
    // The tile rebuilds on every change of the service.
    m_runtime->listen(this, [this] { Q_EMIT changed(); });
    // Comes last, when the service, its listener and the route are in place.
    load(false);
}

void SociableModeTileState::setActive(bool active) {
    if (active == m_active) return;
    m_active = active;
    // Becoming active again does not revive what was retired here; the user has to flip the switch
    // anew.
    if (!active) retire();
    Q_EMIT changed();
}

void SociableModeTileState::setHolds(bool holds) {
    if (holds == m_holds) return;
    m_holds = holds;
    Q_EMIT changed();
}

// An invalid or null QVariant means "no override" and gives the display back to the service. That
// differs from false: going from unset to false is a change and emits.
void SociableModeTileState::setValue(const QVariant& value) {
    std::optional<bool> next;
    if (value.isValid() && !value.isNull()) next = value.toBool();
    if (next == m_value) return;
    m_value = next;
    Q_EMIT changed();
}

void SociableModeTileState::setOwnChange(bool own) {
    if (own == m_ownChange) return;
    m_ownChange = own;
    Q_EMIT changed();
}

void SociableModeTileState::setOwnRetry(bool own) {
    if (own == m_ownRetry) return;
    m_ownRetry = own;
    Q_EMIT changed();
}

bool SociableModeTileState::routeOnTop() const {
    // With no navigator or route to compare, the tile counts as being on top.
    if (!m_navigator || !m_route) return true;
    return m_navigator->currentRoute() == m_route;
}

bool SociableModeTileState::isCurrent() const {
    if (!m_attached || !m_active || !m_holds || !m_routeCurrent || !m_runtime) return false;
    if (!m_runtime->current()) return false;
    // An unknown life cycle state does not block; only a known state other than resumed does.
    if (m_lifecycleState && *m_lifecycleState != AppLifecycleState::resumed) return false;
    return appHasForegroundFocus({}, true);
}

// An exception from the service counts as not eligible, so the getters built on this can be called
// from bindings without throwing for that reason.
bool SociableModeTileState::eligible() const {
    if (!m_runtime) return false;
    try {
        return m_runtime->current() && m_runtime->eligible();
    } catch (const std::exception&) {
        return false;
    }
}

// A write that failed can still be pending, waiting for a retry. It must not count as busy, or
// retryShown() would hide the button that starts the retry.
bool SociableModeTileState::serviceBusy() const {
    if (!m_runtime) return false;
    return m_runtime->reading() || (m_runtime->writePending() && !m_runtime->writeFailed());
}

bool SociableModeTileState::busy() const { return m_loading || serviceBusy(); }

// The service has read the choice and the account is still its own.
bool SociableModeTileState::ready() const { return m_runtime && m_runtime->loaded() && m_runtime->current(); }

bool SociableModeTileState::failed() const {
    if (!m_runtime) return false;
    // m_failure holds the number of the attempt that failed, not a flag. A failure noted for
    // attempt 4 stops counting by itself once the service is at attempt 5.
    return m_runtime->lastOperationFailed() || (m_failure && *m_failure == m_runtime->attempt());
}

bool SociableModeTileState::shownEnabled() const { return m_runtime && m_runtime->enabled(); }

bool SociableModeTileState::shown() const {
    if (!m_runtime || !m_runtime->current()) return false;
    // A profile moved to another device is finished with here: its sociable
    // mode is the new device's, and "finish setting up" would send the user
    // to a home that has nothing left to set up.
    const LoginController* login = m_runtime->login();
    if (login != nullptr && login->migrationMode() == ProfileMigrationMode::moved) return false;
    return !(m_contactAccess && m_contactAccess->restricted.value());
}

// The owner's value comes first. While the service is busy its choice is shown as it is, so the
// switch does not jump during a save. At rest, a stored "on" shows as off when the profile is not
// eligible.
bool SociableModeTileState::switchValue() const {
    if (m_value) return *m_value;
    if (serviceBusy()) return shownEnabled();
    return eligible() && m_runtime->enabled();
}

bool SociableModeTileState::switchEnabled() const {
    return isCurrent() && ready() && !busy() && eligible();
}

// ready() needs a finished read, so the very first read counts as busy but not as saving.
bool SociableModeTileState::saving() const { return serviceBusy() && ready(); }

// A failure takes precedence, so the card does not show both messages.
bool SociableModeTileState::unavailable() const { return !failed() && ready() && !eligible(); }

// Reads the stored choice, afresh when again is true, and waits in a task. Retiring does not touch
// a read, as it carries no action and no generation.
void SociableModeTileState::load(bool again) {
    m_loading = true;
    Q_EMIT changed();
    const SharedResult<void> reading = again ? m_runtime->retryRead() : m_runtime->ready();
    // The task holds its own reference, so the service is still there when the attempt number is
    // read after the wait.
    std::shared_ptr<SociableSetupPort> runtime = m_runtime;
    m_tasks.start([this, reading, runtime]() -> QCoro::Task<void> {
        bool ok = true;
        try {
            auto waiting = reading.wait(m_tasks.token());
            co_await std::move(waiting);
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            ok = false;
        }
        if (ok) {
            m_failure.reset();
        } else {
            m_failure = runtime->attempt();
        }
        m_loading = false;
        Q_EMIT changed();
    });
}

// Checks the state again instead of relying on the switch being disabled, since retry() comes
// through here too. Turning the mode off needs no eligibility, so retry() can write "off" again
// for a profile that is not eligible.
void SociableModeTileState::change(bool value) {
    if (!isCurrent() || !ready() || serviceBusy()) return;
    if (value && !eligible()) return;
    if (m_ownChange) {
        Q_EMIT changeRequested(value);
        m_haptics->selectionClick();
        return;
    }
    // Remembered to recognise a late outcome. A change begun at generation 0 finds 1 after the
    // route was covered, and then gives neither a haptic click nor a failure.
    const std::uint64_t generation = m_generation;
    // The action may outlive the tile, so its check holds a QPointer, which turns null when the
    // tile is destroyed.
    QPointer<SociableModeTileState> self(this);
    auto action = std::make_shared<SetupAction>(
        [self, generation] { return self && self->m_generation == generation && self->isCurrent(); });
    // Registered before the service is called, so that a retire() during that call already reaches
    // this action.
    m_actions.push_back(action);
    m_failure.reset();
    const SharedResult<void> saving = m_runtime->setEnabled(value, action);
    std::shared_ptr<SociableSetupPort> runtime = m_runtime;
    Q_EMIT changed();
    m_tasks.start([this, saving, action, runtime, generation]() -> QCoro::Task<void> {
        bool ok = true;
        try {
            auto waiting = saving.wait(m_tasks.token());
            co_await std::move(waiting);
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            ok = false;
        }
        if (ok && generation == m_generation && isCurrent()) m_haptics->selectionClick();
        if (!ok && generation == m_generation) m_failure = runtime->attempt();
        action->retire();
        // After a retire() the list no longer holds this action; the erase then removes nothing.
        m_actions.erase(std::remove(m_actions.begin(), m_actions.end(), action), m_actions.end());
        Q_EMIT changed();
    });
}

void SociableModeTileState::retry() {
    if (!isCurrent() || m_loading || serviceBusy()) return;
    if (m_ownRetry) {
        Q_EMIT retryRequested();
        return;
    }
    // The stored choice is known, so it was a write that failed. Otherwise the read failed and is
    // started again below.
    if (ready()) {
        // The pending choice is written again, or the stored one rewritten.
        change(shownEnabled());
        return;
    }
    m_failure.reset();
    load(true);
}

void SociableModeTileState::retire() {
    // Raised even when no action is running, so a generation number is never used again for later
    // changes.
    ++m_generation;
    for (const std::shared_ptr<SetupAction>& action : m_actions) action->retire();
    m_actions.clear();
}

// Retires only on the step from top to covered. Further depth changes while covered find
// m_routeCurrent false already and just emit.
void SociableModeTileState::dependencyChanged() {
    const bool onTop = routeOnTop();
    if (m_routeCurrent && !onTop) retire();
    m_routeCurrent = onTop;
    Q_EMIT changed();
}

void SociableModeTileState::lifecycleChanged(AppLifecycleState state) {
    m_lifecycleState = state;
    // A second state other than resumed finds no new actions, since change() is refused until the
    // application resumes.
    if (state != AppLifecycleState::resumed) retire();
    Q_EMIT changed();
}

// As with the texts below, empty until attach() has supplied the localizations.
QString SociableModeTileState::titleText() const { return m_texts ? m_texts->sociableModeTitle() : QString(); }
QString SociableModeTileState::hintText() const { return m_texts ? m_texts->sociableModeHint() : QString(); }
QString SociableModeTileState::recipientText() const {
    return m_texts ? m_texts->sociableRecipientHint() : QString();
}
QString SociableModeTileState::savingText() const { return m_texts ? m_texts->socialProfileSaving() : QString(); }
QString SociableModeTileState::failureText() const {
    return m_texts ? m_texts->storageUnavailableBody() : QString();
}
QString SociableModeTileState::unavailableText() const {
    return m_texts ? m_texts->sociableModeUnavailable() : QString();
}
QString SociableModeTileState::retryText() const { return m_texts ? m_texts->retryAction() : QString(); }
QString SociableModeTileState::learnMoreText() const { return m_texts ? m_texts->learnMore() : QString(); }
QString SociableModeTileState::photoHintText() const { return m_texts ? m_texts->sociablePhotoHint() : QString(); }

}  // namespace ulvox

/*
 * Drives the two-page setup step that ends onboarding: a page of ticks, then a page whose settings
 * are derived from those ticks and applied in one run. The view reads getters that combine the
 * ticks and proposals held here with values read afresh from the login, age gate, contact access
 * and sociable services, and it reads them again on changed. Until attach has run, isCurrent is
 * false and the user's actions do nothing. Slow saves run as coroutines in m_tasks. The screen,
 * proposal and run tokens are compared by pointer, not by value, which is how a late result finds
 * out that it has been replaced.
 */
#include "ulvoxen_app/screens/onboarding/initial_profile_flow_controller.h"

#include <algorithm>
#include <exception>

#include <QCoreApplication>
#include <QCoroTask>
#include <QVariantMap>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/kernel/profile_migration_port.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvoxen_app/screens/onboarding/sociable_setup_port.h"

namespace ulvox {

namespace {

// The order here is the order of the rows on the uses page, because offered walks this array. A
// use missing from it could be neither offered nor found by name.
constexpr SetupUse kUses[] = {SetupUse::closePeople, SetupUse::around, SetupUse::emergency, SetupUse::quiet};

// These names are the keys the view gets from uses and hands back to toggle and chooseVisibility,
// so a change here must be matched in the view.
const char* useName(SetupUse use) {
    switch (use) {
        case SetupUse::closePeople: return "closePeople";
        case SetupUse::around: return "around";
        case SetupUse::emergency: return "emergency";
        case SetupUse::quiet: return "quiet";
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return "";
}

// Inverse of useName by linear search. An unknown name gives nullopt, which the callers treat as a
// request to ignore.
std::optional<SetupUse> useNamed(const QString& name) {
    for (SetupUse use : kUses) {
        if (name == QLatin1String(useName(use))) return use;
    }
    return std::nullopt;
}

}  // namespace

// What one apply captured when it started.
struct InitialProfileFlowController::ApplyRun {
    // The three tokens are copies of the controller's shared pointers. Holding them also keeps
    // their addresses from being reused, so a newer token cannot compare equal to an old one.
    std::shared_ptr<int> screen;
    std::shared_ptr<int> proposal;
    std::shared_ptr<int> run;
    bool retry = false;
    // The mode and photo wishes are frozen at the start, so the steps of one run work towards the
    // same goal across their waits.
    bool proposedMode = false;
    bool photo = false;
    std::shared_ptr<SociableSetupPort> runtime;
    // Not owned. It is compared with what the port returns at that moment before a photo is
    // approved.
    SetupPublicPhoto* publicPhoto = nullptr;
    // Set once the run turns to sharing the photo; it decides whether a failure is worded as a
    // photo failure or a storage failure.
    bool photoBegun = false;
    std::vector<std::shared_ptr<SetupAction>> actions;
};

InitialProfileFlowController::InitialProfileFlowController(QObject* parent) : QObject(parent) {}

// The actions hold checks that capture this controller, so they are retired before its members go
// away.
InitialProfileFlowController::~InitialProfileFlowController() {
    m_finished = true;
    retireActions();
    // The route's back handler stays: it declines once this controller is
    // gone, and the page after the flow (the home, on the same route) has
    // put its own there already, since the loader deletes this one later.
}

// A caller that attached by hand, perhaps with its own haptics or life cycle, wins over the
// services found through the graph.
void InitialProfileFlowController::componentComplete() {
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void InitialProfileFlowController::attach(AppServices& services, HapticFeedback* haptics,
                                          AppLifecycleBinding* lifecycle) {
    m_attached = true;
    m_login = services.read<LoginController>();
    // The account is pinned here. If another user logs in later, isCurrent turns false and the
    // flow stops acting.
    m_account = m_login->userId.value();
    m_ageGate = m_login->ageGate();
    // Contact access, the sociable port, AppUi and migration are optional. Without them their
    // getters fall back: no contact access means not restricted, and no sociable port means
    // "around" is not offered.
    if (services.contains<ContactAccessService>()) m_contactAccess = services.read<ContactAccessService>();
    if (services.contains<SociableSetupPort>()) m_sociable = services.read<SociableSetupPort>();
    m_texts = graphTexts(services);
    m_haptics = haptics != nullptr ? haptics : &HapticFeedback::shared();
    m_lifecycle = lifecycle != nullptr ? lifecycle : &AppLifecycleBinding::instance();
    m_lifecycleState = m_lifecycle->state();
    connect(m_lifecycle, &AppLifecycleBinding::stateChanged, this,
            [this](AppLifecycleState state) { lifecycleChanged(state); });
    const auto notify = [this] { Q_EMIT changed(); };
    // A QPropertyNotifier stops observing when it is destroyed, so each one is kept in a member
    // for as long as the flow should hear about changes.
    m_communicationNotifier = m_login->communicationAllowed().addNotifier(notify);
    m_discoverableNotifier = m_login->discoverable.addNotifier(notify);
    m_userNotifier = m_login->userId.addNotifier(notify);
    if (m_contactAccess) m_restrictedNotifier = m_contactAccess->restricted.addNotifier(notify);
    if (m_ageGate) m_revisionNotifier = m_ageGate->revision.addNotifier(notify);
    if (m_sociable) m_sociable->listen(this, notify);
    if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
    if (services.contains<ProfileMigrationPort>()) m_migration = services.read<ProfileMigrationPort>();
    if (m_ui && m_ui->hasContext()) {
        Navigator& navigator = screensRootOf(*m_ui).navigator();
        m_navigator = &navigator;
        // The route is remembered once, and onTop compares against it from then on. Attaching
        // while another page is in front would tie the flow to that page.
        m_route = navigator.currentRoute();
        connect(&navigator, &Navigator::depthChanged, this, notify);
        // The setup step cannot be left by the system back: it goes one
        // page back instead. The profile form keeps the route's own back.
        if (m_route) {
            // The handler may outlive this controller, hence the guarded pointer. Returning false
            // declines the back press and leaves it to the route.
            QPointer<InitialProfileFlowController> self(this);
            navigator.setBackHandler(*m_route, [self] {
                if (!self || !self->m_showSetup) return false;
                self->back();
                return true;
            });
        }
    }
    // Bindings evaluated before attach saw empty texts and disabled buttons; this makes them read
    // again.
    Q_EMIT changed();
}

// Hiding the step keeps the ticks, so a user who returns from the profile form finds the same uses
// selected.
void InitialProfileFlowController::setShowSetup(bool show) {
    if (m_showSetup == show) return;
    m_showSetup = show;
    if (!show) {
        // The next setup step starts on its uses page, from the top.
        m_settingsPage = false;
        renewScreen();
    }
    Q_EMIT changed();
}

// ---- currency -------------------------------------------------------------

bool InitialProfileFlowController::isCurrent() const {
    if (!m_attached || m_finished || !m_login) return false;
    if (!m_login->canCommunicate()) return false;
    return m_login->userId.value() == m_account;
}

bool InitialProfileFlowController::onTop() const {
    // Without a navigator or a route there is nothing that could cover the flow, so it counts as
    // being on top.
    if (!m_navigator || !m_route) return true;
    return m_navigator->currentRoute() == m_route;
}

bool InitialProfileFlowController::transferOffered() const {
    // Migration is held weakly, so the offer disappears by itself once the port is gone.
    const auto migration = m_migration.lock();
    return migration && migration->available();
}

void InitialProfileFlowController::openTransfer() {
    if (!transferOffered() || !foreground() || !m_login || m_login->isUserInfoComplete() || !m_ui) return;
    m_ui->open(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Transfer/ProfileMigrationPage.qml")),
               {{QStringLiteral("isReceiver"), true}});
}

bool InitialProfileFlowController::foreground() const {
    if (!isCurrent() || !onTop()) return false;
    // An unknown life cycle state counts as foreground; a known one must be resumed.
    return !m_lifecycleState || *m_lifecycleState == AppLifecycleState::resumed;
}

bool InitialProfileFlowController::restricted() const {
    return m_contactAccess != nullptr && m_contactAccess->restricted.value();
}

bool InitialProfileFlowController::discoverable() const { return m_login && m_login->discoverable.value(); }

bool InitialProfileFlowController::aroundAvailable() const {
    if (!isCurrent() || restricted() || !m_sociable) return false;
    // The port has to belong to the same login object, be current and be eligible. An exception
    // from these queries counts as not available, so getters that call this stay usable from
    // bindings.
    try {
        return m_sociable->login() == m_login.get() && m_sociable->current() && m_sociable->eligible();
    } catch (const std::exception&) {
        return false;
    }
}

// Close people and emergency are offered unconditionally. Quiet disappears for a restricted
// account, and around needs a usable sociable port as well.
bool InitialProfileFlowController::offers(SetupUse use) const {
    switch (use) {
        case SetupUse::closePeople:
        case SetupUse::emergency: return true;
        case SetupUse::around: return aroundAvailable();
        case SetupUse::quiet: return !restricted();
    }
    return false;
}

std::vector<SetupUse> InitialProfileFlowController::offered() const {
    std::vector<SetupUse> uses;
    for (SetupUse use : kUses) {
        if (offers(use)) uses.push_back(use);
    }
    return uses;
}

// The raw tick stays in m_ticked when a use stops being offered. With quiet ticked, a restriction
// makes this false, and lifting the restriction makes it true again without another tap.
bool InitialProfileFlowController::ticked(SetupUse use) const { return m_ticked.count(use) != 0 && offers(use); }

std::optional<SetupUse> InitialProfileFlowController::visibilityChoice() const {
    const bool around = ticked(SetupUse::around);
    const bool quiet = ticked(SetupUse::quiet);
    // With both ticked the answer is the radio choice, which is empty until the user picks one.
    // With one ticked, m_choice is not consulted.
    if (around && quiet) return m_choice;
    if (around) return SetupUse::around;
    if (quiet) return SetupUse::quiet;
    return std::nullopt;
}

// Proposals were made under one age gate revision and hold only while that revision stands.
// Without an age gate this is false, so no mode is proposed and nothing is applied.
bool InitialProfileFlowController::proposalPolicyCurrent() const {
    return m_revision.has_value() && m_ageGate != nullptr && *m_revision == m_ageGate->revision.value();
}

// The stored wish counts only while the account is discoverable and around is available. Switching
// visibility off therefore hides the mode, and switching it on again brings it back without a new
// proposal.
bool InitialProfileFlowController::proposedMode() const {
    return proposalPolicyCurrent() && discoverable() && aroundAvailable() && m_modeProposal;
}

// Turning visibility on is not blocked. Turning it off while a sociable port exists requires that
// the mode is loaded, off and not being read or written; a write that is pending but has failed
// does not block.
bool InitialProfileFlowController::visibilityEditable() const {
    if (!discoverable() || !m_sociable) return true;
    return m_sociable->loaded() && !m_sociable->enabled() && !m_sociable->reading() &&
           !(m_sociable->writePending() && !m_sociable->writeFailed());
}

// ---- tokens and pages -----------------------------------------------------

void InitialProfileFlowController::renewScreen() {
    // A new allocation is the whole point, as the integer inside is not read. Renewing the screen
    // renews the proposal too, so work tied to either one becomes stale.
    m_screenToken = std::make_shared<int>(0);
    renewProposal();
}

void InitialProfileFlowController::renewProposal() {
    m_proposalToken = std::make_shared<int>(0);
    // The visibility row is keyed by the proposal: a new one starts afresh,
    // and a save still running for the old one is forgotten.
    m_rowToken = std::make_shared<int>(0);
    m_rowSaving = false;
    m_rowFailed = false;
    m_rowLastValue.reset();
}

// Replacing the run token makes a running apply fail its next check. m_activeRun is left alone, so
// that run can still recognise itself and clear m_applying when it ends.
void InitialProfileFlowController::retireActions() {
    m_runToken = std::make_shared<int>(0);
    for (const auto& action : m_actions) action->retire();
    m_actions.clear();
}

void InitialProfileFlowController::haptic() {
    if (m_haptics != nullptr) m_haptics->selectionClick();
}

void InitialProfileFlowController::lifecycleChanged(AppLifecycleState state) {
    m_lifecycleState = state;
    // Any state but resumed ends the work in progress, while the page, ticks and proposals stay as
    // they are, so the user can press the button again on return.
    if (state != AppLifecycleState::resumed) {
        retireActions();
        renewScreen();
    }
    Q_EMIT changed();
}

void InitialProfileFlowController::toggle(const QString& name) {
    const auto use = useNamed(name);
    if (!use || !foreground() || m_applying || !offers(*use)) return;
    // erase returns 1 when the use was ticked, which completes the untick; 0 means it was not
    // there, so it is inserted.
    if (!m_ticked.erase(*use)) m_ticked.insert(*use);
    // Any change of ticks, even of emergency, clears the radio choice and both proposals. They are
    // worked out again when the settings page opens.
    m_choice.reset();
    renewProposal();
    m_modeProposal = false;
    m_photoProposal = false;
    m_failed = false;
    Q_EMIT changed();
    haptic();
}

void InitialProfileFlowController::showSettings() {
    if (!foreground() || m_applying) return;
    const auto uses = offered();
    // Ticks are tested against the uses offered now. If the only ticked use has just been
    // withdrawn, there is nothing to configure and the flow ends here.
    if (std::none_of(uses.begin(), uses.end(), [this](SetupUse use) { return m_ticked.count(use) != 0; })) {
        finish();
        return;
    }
    // Tokens are renewed before seeding, so results tied to an earlier visit cannot touch the new
    // proposal.
    renewScreen();
    m_settingsPage = true;
    seedProposal();
    Q_EMIT changed();
}

void InitialProfileFlowController::proceed() {
    if (!m_settingsPage) {
        showSettings();
        return;
    }
    applyChoices(false);
}

// Needs only isCurrent, not the foreground, and works during an apply: retiring the actions and
// renewing the screen make that run stale. From the settings page the ticks survive.
void InitialProfileFlowController::back() {
    if (!isCurrent()) return;
    retireActions();
    if (m_settingsPage) {
        renewScreen();
        m_settingsPage = false;
        Q_EMIT changed();
        return;
    }
    Q_EMIT backRequested();
}

void InitialProfileFlowController::finish() {
    if (!foreground()) return;
    // This makes isCurrent false, so a second call returns at the foreground test and flowFinished
    // is emitted once.
    m_finished = true;
    retireActions();
    renewScreen();
    Q_EMIT changed();
    Q_EMIT flowFinished();
}

// ---- the settings page ----------------------------------------------------

void InitialProfileFlowController::seedProposal() {
    m_failed = false;
    m_revision = m_ageGate != nullptr ? std::optional<AgeGateRevisionToken>(m_ageGate->revision.value()) : std::nullopt;
    m_modeProposal = visibilityChoice() == SetupUse::around && aroundAvailable();
    SetupPublicPhoto* photo = m_sociable ? m_sociable->publicPhoto() : nullptr;
    m_photoProposal = m_modeProposal && photo != nullptr && photo->adultChoicePermitted();
}

void InitialProfileFlowController::chooseVisibility(const QString& name) {
    const auto use = useNamed(name);
    if (!use || (*use != SetupUse::around && *use != SetupUse::quiet)) return;
    // Choosing the selected option again is ignored, since reseeding would undo changes the user
    // made to the proposals.
    if (!foreground() || !m_settingsPage || m_applying || m_choice == use) return;
    renewProposal();
    m_choice = use;
    seedProposal();
    Q_EMIT changed();
}

void InitialProfileFlowController::changeModeProposal(bool value) {
    if (!foreground() || !m_settingsPage || m_applying || !aroundAvailable()) return;
    // This test must come before the revision is pinned again, or it would match every time. If
    // the policy moved since the photo was proposed, that consent is dropped and has to be given
    // anew.
    if (!proposalPolicyCurrent()) m_photoProposal = false;
    if (m_ageGate) m_revision = m_ageGate->revision.value();
    m_modeProposal = value;
    renewProposal();
    m_failed = false;
    Q_EMIT changed();
}

void InitialProfileFlowController::changePhotoProposal(bool value) {
    // The photo depends on the mode, so it can be changed only while the mode is effectively
    // proposed.
    if (!foreground() || !m_settingsPage || m_applying || !proposedMode()) return;
    SetupPublicPhoto* photo = m_sociable ? m_sociable->publicPhoto() : nullptr;
    if (photo == nullptr || !photo->adultChoicePermitted()) return;
    m_photoProposal = value;
    renewProposal();
    m_failed = false;
    Q_EMIT changed();
    haptic();
}

void InitialProfileFlowController::changeSociable(bool value) {
    if (!m_sociable || !sociableEnabled()) return;
    // For around, nothing is written until the apply; in the other cases the switch writes to the
    // service straight away.
    if (visibilityChoice() == SetupUse::around) {
        changeModeProposal(value);
        return;
    }
    if (!foreground() || !m_settingsPage || !proposalPolicyCurrent()) return;
    // The action carries its own validity check, tied to the proposal on screen, and it is also
    // retired by back, finish or leaving the foreground.
    auto action = std::make_shared<SetupAction>([this, proposal = m_proposalToken] {
        return foreground() && m_settingsPage && proposal == m_proposalToken && proposalPolicyCurrent();
    });
    m_actions.push_back(action);
    const SharedResult<void> saving = m_sociable->setEnabled(value, action);
    m_tasks.start([this, saving, action]() -> QCoro::Task<void> {
        try {
            auto waiting = saving.wait(m_tasks.token());
            co_await std::move(waiting);
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            // The service keeps its failure; the row shows what it reports.
        }
        action->retire();
        m_actions.erase(std::remove(m_actions.begin(), m_actions.end(), action), m_actions.end());
        Q_EMIT changed();
    });
}

// Stricter than visibilityEnabled: the row must also be shown, on the settings page in the
// foreground, under the pinned policy and for an unrestricted account.
bool InitialProfileFlowController::rowCurrent() const {
    return visibilityShown() && visibilityEnabled() && foreground() && m_settingsPage && proposalPolicyCurrent() &&
           !restricted();
}

void InitialProfileFlowController::saveVisibility(bool value) {
    if (!rowCurrent() || m_rowSaving) return;
    // The switch means "visible" for around and "quiet" for quiet. Switching it on therefore saves
    // true in the first case and false in the second.
    const bool visible = visibilityChoice() == SetupUse::around ? value : !value;
    m_rowSaving = true;
    m_rowFailed = false;
    // The position of the switch is kept, not the saved value, because a retry goes through the
    // same translation again.
    m_rowLastValue = value;
    Q_EMIT changed();
    const SharedResult<void> saving = m_login->saveDiscoverability(visible);
    m_tasks.start([this, saving, row = m_rowToken]() -> QCoro::Task<void> {
        bool saved = true;
        try {
            auto waiting = saving.wait(m_tasks.token());
            co_await std::move(waiting);
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            saved = false;
        }
        // A row made for another proposal no longer shows.
        if (row != m_rowToken) co_return;
        m_rowSaving = false;
        m_rowFailed = !saved;
        Q_EMIT changed();
    });
}

void InitialProfileFlowController::retryVisibility() {
    // This condition includes that a last value exists, which makes the dereference below valid.
    if (!visibilityRetryEnabled()) return;
    saveVisibility(*m_rowLastValue);
}

void InitialProfileFlowController::applyChoices(bool retry) {
    if (!isCurrent() || !m_settingsPage || m_applying || !foreground()) return;
    // After a failed apply, the main button leaves the flow without trying again; only the retry
    // path runs the steps once more.
    if (m_failed && !retry) {
        finish();
        return;
    }
    // With quiet chosen, an account that is not discoverable or an outdated policy, there is
    // nothing to apply, and finishing at once is the normal way out.
    if (!m_sociable || visibilityChoice() != SetupUse::around || !proposalPolicyCurrent() || !aroundAvailable() ||
        !discoverable()) {
        finish();
        return;
    }
    auto run = std::make_shared<ApplyRun>();
    run->screen = m_screenToken;
    run->proposal = m_proposalToken;
    run->retry = retry;
    run->proposedMode = proposedMode();
    run->photo = m_photoProposal;
    run->runtime = m_sociable;
    run->publicPhoto = m_sociable->publicPhoto();
    run->run = std::make_shared<int>(0);
    // Both members start as the same token. retireActions replaces only m_runToken, which
    // separates "still wanted" from "still running".
    m_activeRun = run->run;
    m_runToken = run->run;
    m_applying = true;
    m_failed = false;
    m_photoFailed = false;
    Q_EMIT changed();
    m_tasks.start([this, run]() -> QCoro::Task<void> { co_await runApply(run); });
}

QCoro::Task<void> InitialProfileFlowController::runApply(std::shared_ptr<ApplyRun> run) {
    // The run's actions hold this check and the run holds its actions: the
    // check sees the run weakly, or the two would keep each other alive
    // for good. An action that outlives its run is no longer live.
    const std::weak_ptr<ApplyRun> weakRun = run;
    // Evaluated afresh at each check and inside the actions, because a wait can let the user, the
    // account, the policy or the port change.
    const auto live = [this, weakRun] {
        const std::shared_ptr<ApplyRun> current = weakRun.lock();
        return current != nullptr && m_settingsPage && foreground() && current->screen == m_screenToken &&
               current->proposal == m_proposalToken && current->run == m_runToken && proposalPolicyCurrent() &&
               m_sociable == current->runtime && current->runtime->current() &&
               visibilityChoice() == SetupUse::around && discoverable() && aroundAvailable();
    };
    // Turns lost currency into an exception, so the remaining steps are skipped and control
    // reaches the clean-up below.
    const auto check = [&live] {
        if (!live()) throw FeatureAdmissionCancelled();
    };
    // The action is listed twice: the controller's list lets back or finish retire it, and the
    // run's list lets the run clean up its own.
    const auto makeAction = [this, run, live] {
        auto action = std::make_shared<SetupAction>(live);
        run->actions.push_back(action);
        m_actions.push_back(action);
        return action;
    };
    SociableSetupPort& runtime = *run->runtime;
    bool failed = false;
    try {
        check();
        // A retry whose state has not been loaded asks for a new read; otherwise the run waits for
        // the port to be ready.
        const SharedResult<void> readying =
            run->retry && !runtime.loaded() ? runtime.retryRead() : runtime.ready();
        auto waitingReady = readying.wait(m_tasks.token());
        co_await std::move(waitingReady);
        check();
        // Another read or write in progress would make enabled unreliable for the comparison
        // below, so the run gives up instead of competing with it.
        if (runtime.reading() || (runtime.writePending() && !runtime.writeFailed())) throw FeatureAdmissionCancelled();
        // Writes only when needed. Mode wanted and already on is left alone, unless the last
        // operation failed, in which case it is written again.
        if (run->proposedMode != runtime.enabled() || runtime.lastOperationFailed()) {
            auto action = makeAction();
            const SharedResult<void> setting = runtime.setEnabled(run->proposedMode, action);
            auto waitingSet = setting.wait(m_tasks.token());
            co_await std::move(waitingSet);
        }
        check();
        SetupPublicPhoto* photo = run->publicPhoto;
        if (run->proposedMode && run->photo) {
            // Set before the conditions are tested, so that failing one of them is also reported
            // as a photo failure.
            run->photoBegun = true;
            if (photo == nullptr || photo != runtime.publicPhoto() || !photo->current() ||
                !photo->adultChoicePermitted()) {
                throw FeatureAdmissionCancelled();
            }
            const SharedResult<void> photoReady = photo->ready();
            auto waitingPhoto = photoReady.wait(m_tasks.token());
            co_await std::move(waitingPhoto);
            check();
            // A photo already approved needs no further step. Otherwise any earlier state is
            // withdrawn first, and the photo is looked up again after that wait before the
            // approval is requested.
            if (!photo->approved()) {
                const SharedResult<void> withdrawing = photo->withdraw();
                auto waitingWithdraw = withdrawing.wait(m_tasks.token());
                co_await std::move(waitingWithdraw);
                check();
                if (photo != runtime.publicPhoto() || !photo->current()) throw FeatureAdmissionCancelled();
                auto action = makeAction();
                const SharedResult<void> approving = photo->approve(action);
                auto waitingApprove = approving.wait(m_tasks.token());
                co_await std::move(waitingApprove);
                check();
            }
        } else if (photo != nullptr && photo->known() && (photo->approved() || photo->lastApprovalFailed())) {
            const SharedResult<void> withdrawing = photo->withdraw();
            auto waitingWithdraw = withdrawing.wait(m_tasks.token());
            co_await std::move(waitingWithdraw);
            check();
        }
        haptic();
        // The clean-up below still uses members after flowFinished has been emitted, so the owner
        // must not delete the controller inside that signal.
        finish();
    } catch (const OperationCancelled&) {
        // The flow itself is going away.
        throw;
    } catch (const std::exception&) {
        failed = true;
    }
    // A failure of a run whose page, proposal or run was replaced (the user
    // went back, changed a choice, left the foreground) shows nothing.
    if (failed && !m_finished && run->run == m_runToken && run->screen == m_screenToken &&
        run->proposal == m_proposalToken) {
        m_failed = true;
        m_photoFailed = run->photoBegun;
    }
    for (const auto& action : run->actions) {
        action->retire();
        // finish or back may have emptied the list already; removing an absent action changes
        // nothing.
        m_actions.erase(std::remove(m_actions.begin(), m_actions.end(), action), m_actions.end());
    }
    // Reached by stale runs too. Until then m_applying stays true, so after going back a second
    // apply cannot start beside the old one.
    if (m_activeRun == run->run) {
        m_activeRun.reset();
        m_applying = false;
    }
    Q_EMIT changed();
}

// ---- texts and rows ------------------------------------------------------

QString InitialProfileFlowController::title() const {
    if (!m_texts) return {};
    return m_settingsPage ? m_texts->setupSettingsTitle() : m_texts->setupUseTitle();
}

QString InitialProfileFlowController::progressText() const { return m_texts ? m_texts->onboardingStep(4, 4) : QString(); }

QString InitialProfileFlowController::backText() const {
    return QCoreApplication::translate("QPlatformTheme", "Back");
}

QVariantList InitialProfileFlowController::uses() const {
    QVariantList rows;
    if (!m_texts) return rows;
    for (SetupUse use : offered()) {
        QVariantMap row;
        row.insert(QStringLiteral("key"), QString::fromLatin1(useName(use)));
        row.insert(QStringLiteral("ticked"), ticked(use));
        switch (use) {
            case SetupUse::closePeople:
                row.insert(QStringLiteral("label"), m_texts->setupClose());
                row.insert(QStringLiteral("hint"), m_texts->setupCloseHint());
                break;
            case SetupUse::around:
                row.insert(QStringLiteral("label"), m_texts->setupAround());
                row.insert(QStringLiteral("hint"), m_texts->setupAroundHint());
                break;
            case SetupUse::emergency:
                row.insert(QStringLiteral("label"), m_texts->setupEmergency());
                // Uses without a hint still get an empty one, so every row has the same keys.
                row.insert(QStringLiteral("hint"), QString());
                break;
            case SetupUse::quiet:
                row.insert(QStringLiteral("label"), m_texts->setupQuiet());
                row.insert(QStringLiteral("hint"), QString());
                break;
        }
        rows.push_back(row);
    }
    return rows;
}

QString InitialProfileFlowController::mainText() const {
    if (!m_texts) return {};
    return m_settingsPage ? m_texts->finishProfile() : m_texts->continueAction();
}

QString InitialProfileFlowController::skipText() const { return m_texts ? m_texts->setupSkip() : QString(); }
QString InitialProfileFlowController::introText() const { return m_texts ? m_texts->setupSettingsIntro() : QString(); }

// Empty unless close people is ticked; then two pieces of advice, or three when the account is not
// restricted.
QStringList InitialProfileFlowController::closeAdvice() const {
    QStringList advice;
    if (!m_texts || !ticked(SetupUse::closePeople)) return advice;
    advice << m_texts->setupVerifyAdvice() << m_texts->setupGroupAdvice();
    // The baby monitor runs on every platform this build supports.
    if (!restricted()) advice << m_texts->setupBabyphoneAdvice(m_texts->babyMonitorTitle());
    return advice;
}

bool InitialProfileFlowController::choiceShown() const {
    return ticked(SetupUse::around) && ticked(SetupUse::quiet);
}

QString InitialProfileFlowController::conflictText() const {
    return m_texts ? m_texts->setupVisibilityConflict() : QString();
}
QString InitialProfileFlowController::aroundText() const { return m_texts ? m_texts->setupAround() : QString(); }
QString InitialProfileFlowController::quietText() const { return m_texts ? m_texts->setupQuiet() : QString(); }

// An empty name means no choice yet, as when both uses are ticked and no radio button has been
// picked.
QString InitialProfileFlowController::visibilityChoiceName() const {
    const auto choice = visibilityChoice();
    return choice ? QString::fromLatin1(useName(*choice)) : QString();
}

// The account's current state opposes the choice: around while not discoverable, or quiet while
// sociable mode is still on.
bool InitialProfileFlowController::contradictionShown() const {
    const auto choice = visibilityChoice();
    if (choice == SetupUse::around) return !discoverable();
    if (choice == SetupUse::quiet) return m_sociable != nullptr && m_sociable->enabled();
    return false;
}

QString InitialProfileFlowController::visibilityLabel() const {
    if (!m_texts) return {};
    return visibilityChoice() == SetupUse::around ? m_texts->areaVisible() : m_texts->setupQuiet();
}

// Must mirror the translation in saveVisibility. A discoverable account shows the switch on for
// around and off for quiet.
bool InitialProfileFlowController::visibilityValue() const {
    return visibilityChoice() == SetupUse::around ? discoverable() : !discoverable();
}

bool InitialProfileFlowController::visibilityEnabled() const { return !m_applying && visibilityEditable(); }

bool InitialProfileFlowController::sociableShown() const {
    if (!m_sociable) return false;
    const auto choice = visibilityChoice();
    // For quiet the row appears only while the mode is on, which gives the user a way to switch it
    // off; once it is off the row goes away.
    return choice == SetupUse::around || (choice.has_value() && m_sociable->enabled());
}

QString InitialProfileFlowController::sociableText() const { return m_texts ? m_texts->sociableModeTitle() : QString(); }
QString InitialProfileFlowController::sociableHint() const { return m_texts ? m_texts->sociableModeHint() : QString(); }

bool InitialProfileFlowController::sociableValue() const {
    if (!m_sociable) return false;
    // For around this is the proposal, which can differ from the service until the apply has run.
    return visibilityChoice() == SetupUse::around ? proposedMode() : m_sociable->enabled();
}

bool InitialProfileFlowController::sociableEnabled() const {
    if (!m_sociable || m_applying) return false;
    // For around the switch needs a discoverable account, but it stays usable while the mode is
    // already on.
    if (visibilityChoice() == SetupUse::around) return discoverable() || m_sociable->enabled();
    return true;
}

bool InitialProfileFlowController::photoChoiceShown() const {
    if (visibilityChoice() != SetupUse::around || !proposedMode() || !m_sociable) return false;
    SetupPublicPhoto* photo = m_sociable->publicPhoto();
    return photo != nullptr && photo->adultChoicePermitted();
}

QString InitialProfileFlowController::photoChoiceText() const {
    return m_texts ? m_texts->setupPublicPhotoChoice() : QString();
}
QString InitialProfileFlowController::photoNoticeText() const {
    return m_texts ? m_texts->socialPublicPhotoNotice() : QString();
}
QString InitialProfileFlowController::savingText() const { return m_texts ? m_texts->socialProfileSaving() : QString(); }

QString InitialProfileFlowController::failureText() const {
    if (!m_failed || !m_texts) return {};
    // The sociable mode row shows a failure of its own, with its own retry.
    if (m_sociable && m_sociable->lastOperationFailed()) return {};
    return m_photoFailed ? m_texts->socialPublicPhotoFailure() : m_texts->storageUnavailableBody();
}

QString InitialProfileFlowController::retryText() const { return m_texts ? m_texts->retryAction() : QString(); }
QString InitialProfileFlowController::storageText() const {
    return m_texts ? m_texts->storageUnavailableBody() : QString();
}
QString InitialProfileFlowController::sosAdvice() const { return m_texts ? m_texts->setupSosAdvice() : QString(); }

}  // namespace ulvox

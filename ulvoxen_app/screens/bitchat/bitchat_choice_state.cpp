/*
 * Turns the state of the bitchat mode service into what a screen can show, and runs the user's
 * choices against that service as coroutines. A choice passes a gate, gets an action that vouches
 * for it, waits for the service's result and then ends with a click or a failure mark. All of this
 * rests on current(): attached, active, on the top route, resumed and with an eligible runtime.
 * When the screen is deactivated, covered or no longer resumed, retire() raises m_generation, so a
 * result that arrives later no longer clicks, closes the editor or marks a failure. attach() has
 * to come first; until then current() is false and nothing starts.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_choice_state.h"

#include <exception>
#include <utility>

#include <QCoroTask>
#include <QVariantMap>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/bitchat/mode/bitchat_mode_runtime.h"
#include "ulvoxen_app/bitchat/mode/bitchat_mode_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"

namespace ulvox {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

}  // namespace

BitchatChoiceState::BitchatChoiceState(QObject* parent) : QObject(parent) {}

// Actions are shared with the service and may outlive this object, so they are retired here.
BitchatChoiceState::~BitchatChoiceState() { retire(); }

// Attaches by itself when the object sits in a QML tree with an app graph. An earlier direct call
// to attach(), with its own haptics or lifecycle, takes precedence.
void BitchatChoiceState::componentComplete() {
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

// Each service is optional. Without a runtime the state stays hidden, without a login the profile
// is not taken for invisible, and without a navigator the route counts as on top. Null haptics or
// lifecycle fall back to the shared instances.
void BitchatChoiceState::attach(AppServices& services, HapticFeedback* haptics, AppLifecycleBinding* lifecycle) {
    m_attached = true;
    if (services.contains<bitchat::BitchatModeRuntime>()) m_runtime = services.read<bitchat::BitchatModeRuntime>();
    if (services.contains<LoginController>()) m_login = services.read<LoginController>();
    m_texts = graphTexts(services);
    m_haptics = haptics != nullptr ? haptics : &HapticFeedback::shared();
    m_lifecycle = lifecycle != nullptr ? lifecycle : &AppLifecycleBinding::instance();
    // Read once here, since the signal reports only later changes.
    m_lifecycleState = m_lifecycle->state();
    connect(m_lifecycle, &AppLifecycleBinding::stateChanged, this,
            [this](AppLifecycleState state) { lifecycleChanged(state); });
    // The notifier is kept in a member because its destruction ends the subscription.
    if (m_login) m_discoverableNotifier = m_login->discoverable.addNotifier([this] { Q_EMIT changed(); });
    if (services.contains<AppUi>()) {
        std::shared_ptr<AppUi> ui = services.read<AppUi>();
        if (ui->hasContext()) {
            Navigator& navigator = screensRootOf(*ui).navigator();
            m_navigator = &navigator;
            // The route on top at this moment is taken for the one this object belongs to;
            // routeOnTop() compares with it from now on.
            m_route = navigator.currentRoute();
            connect(&navigator, &Navigator::depthChanged, this, [this] { dependencyChanged(); });
        }
    }
    m_routeCurrent = routeOnTop();
    if (!m_runtime) {
        // Only load() clears m_loading otherwise, and without a runtime it never runs, so busy()
        // would stay true.
        m_loading = false;
        Q_EMIT changed();
        return;
    }
    // The runtime passes on every change of its mode service.
    connect(m_runtime.get(), &AppLifecycle::changed, this, [this] { Q_EMIT changed(); });
    m_tasks.start([this]() { return load(false); });
}

void BitchatChoiceState::setInformation(bool information) {
    if (information == m_information) return;
    m_information = information;
    Q_EMIT changed();
}

void BitchatChoiceState::setActive(bool active) {
    if (active == m_active) return;
    m_active = active;
    // Actions under way lose their standing at once. Activating again does not bring them back,
    // since the generation has moved on.
    if (!active) retire();
    Q_EMIT changed();
}

void BitchatChoiceState::setNameText(const QString& text) {
    if (text == m_nameText) return;
    m_nameText = text;
    Q_EMIT changed();
}

// A borrowed pointer, null without a runtime. Callers check it themselves or rely on current(),
// known() or runtimeShown(), which are false without a runtime.
bitchat::BitchatModeService* BitchatChoiceState::service() const { return m_runtime ? m_runtime->mode().get() : nullptr; }

bool BitchatChoiceState::serviceReading() const { return service() != nullptr && service()->reading(); }

// A pending choice whose save has not failed: the service is at work.
bool BitchatChoiceState::pendingOpen() const {
    bitchat::BitchatModeService* mode = service();
    return mode != nullptr && mode->pendingChoice() != nullptr && !mode->pendingFailed();
}

// Reading counts as well, since the value is not settled until the read is done.
bool BitchatChoiceState::serviceSaving() const { return serviceReading() || pendingOpen(); }

// The choice the user made last, saved or not: with "on" stored and a pending "off", this is false
// even after the save of "off" has failed.
bool BitchatChoiceState::inForceEnabled() const {
    bitchat::BitchatModeService* mode = service();
    if (mode == nullptr) return false;
    if (const auto pending = mode->pendingChoice()) return pending->enabled;
    return mode->choice().enabled;
}

// An exception from the runtime counts as not shown, so the getters built on this one do not throw
// it into a binding.
bool BitchatChoiceState::runtimeShown() const {
    if (!m_runtime) return false;
    try {
        return m_runtime->current() && m_runtime->eligible();
    } catch (const std::exception&) {
        return false;
    }
}

bool BitchatChoiceState::routeOnTop() const {
    if (!m_navigator || !m_route) return true;
    return m_navigator->currentRoute() == m_route;
}

// The gate for every change and for the validity of every action. A lifecycle state that is not
// known yet counts as resumed.
bool BitchatChoiceState::current() const {
    if (!m_attached || !m_active || !m_routeCurrent || !runtimeShown()) return false;
    return !m_lifecycleState || *m_lifecycleState == AppLifecycleState::resumed;
}

bool BitchatChoiceState::known() const { return service() != nullptr && service()->known(); }

bool BitchatChoiceState::busy() const { return m_loading || serviceSaving(); }

// The mark holds the access generation at which a save or read failed and counts only while the
// service is still there. A mark of 4 lapses by itself once the service reaches 5.
bool BitchatChoiceState::failed() const {
    bitchat::BitchatModeService* mode = service();
    if (mode == nullptr) return false;
    return mode->lastError() != nullptr || (m_failureMark && *m_failureMark == mode->accessGeneration());
}

// Off is what the user wants but it is not certain yet: the save still runs or has failed. The
// information view stays up for this, and failureText() picks its own text.
bool BitchatChoiceState::offUnsettled() const {
    if (!known() || inForceEnabled()) return false;
    return serviceSaving() || failed();
}

bool BitchatChoiceState::interactive() const { return current() && known() && !busy(); }

// Outside the information view the runtime alone decides. Inside it, there has to be something to
// acknowledge, to settle or to read again.
bool BitchatChoiceState::shown() const {
    if (!runtimeShown()) return false;
    if (!m_information) return true;
    return service()->informationPending() || offUnsettled() || readFailure();
}

// While a save runs or after it failed, the switch shows what was asked for: turned on from off,
// it reads on at once and does not jump back. Once settled, it shows what the service has enabled.
bool BitchatChoiceState::switchValue() const {
    if (!known()) return false;
    if (serviceSaving() || failed()) return inForceEnabled();
    return service()->enabled();
}

// The notice of invisibility needs all three: a login that says not discoverable, a known choice
// and the mode enabled.
QString BitchatChoiceState::switchSubtitle() const {
    if (!m_texts) return {};
    const bool hidden = m_login && !m_login->discoverable.value();
    return hidden && known() && service()->enabled() ? m_texts->bitchatInvisibleNotice() : m_texts->bitchatTextNotice();
}

QString BitchatChoiceState::nameSubtitle() const {
    if (!m_runtime) return {};
    return text(isolatedNickname(m_runtime->nickname()));
}

std::string BitchatChoiceState::cleanedName() const {
    return sanitizeNickname(m_nameText.toStdString(), std::nullopt);
}

// The limit is in UTF-8 bytes, not characters: an "é" uses up two. The cleaned name is measured,
// not the typed text.
bool BitchatChoiceState::nameValid() const {
    const std::string name = cleanedName();
    return !name.empty() && name.size() <= kBitchatNameMaxBytes;
}

QString BitchatChoiceState::nameError() const {
    if (!m_texts || nameValid()) return {};
    return cleanedName().empty() ? m_texts->nickname_cannot_be_empty() : m_texts->bitchatNameShorter();
}

QString BitchatChoiceState::visibilityText() const {
    if (!m_texts) return {};
    return m_runtime && m_runtime->canBeVisible() ? m_texts->bitchatVisibleNotice() : m_texts->bitchatInvisibleNotice();
}

// The first load alone does not count as saving; the service itself must be at work on a choice
// that is already known.
bool BitchatChoiceState::savingShown() const { return busy() && known() && serviceSaving(); }

QString BitchatChoiceState::failureText() const {
    if (!m_texts || !failed()) return {};
    return offUnsettled() ? m_texts->bitchatOffFailure() : m_texts->storageUnavailableBody();
}

bool BitchatChoiceState::learnVisibilityShown() const { return !m_information && known() && service()->enabled(); }

QVariantMap BitchatChoiceState::texts() const {
    if (!m_texts) return {};
    const AppLocalizations& t = *m_texts;
    return {
        {QStringLiteral("roomTitle"), t.bitchatRoomTitle()},
        {QStringLiteral("modeTitle"), t.bitchatModeTitle()},
        {QStringLiteral("nameTitle"), t.bitchatNameTitle()},
        {QStringLiteral("nameHint"), t.bitchatNameHint()},
        {QStringLiteral("apply"), t.apply_button()},
        {QStringLiteral("cancel"), t.cancel()},
        {QStringLiteral("external"), t.bitchatExternalNotice()},
        {QStringLiteral("textNotice"), t.bitchatTextNotice()},
        {QStringLiteral("saving"), t.socialProfileSaving()},
        {QStringLiteral("retry"), t.retryAction()},
        {QStringLiteral("okay"), t.bitchatOkay()},
        {QStringLiteral("disable"), t.bitchatDisable()},
        {QStringLiteral("learnMore"), t.learnMore()},
        {QStringLiteral("details"), t.bitchatDetails()},
    };
}

// The callers check before they start a task, and the task checks again here, as things may have
// changed in between. A pending choice blocks only until it has failed, so a retry gets through.
bool BitchatChoiceState::mayStart() const {
    if (!current() || m_loading || !known() || serviceReading()) return false;
    return service()->pendingChoice() == nullptr || service()->pendingFailed();
}

// The action is valid only in the generation it was made in. Made at 3, it turns invalid when
// retire() moves to 4 and stays so even if the screen is current again. The QPointer makes it
// invalid too once this object is gone.
std::shared_ptr<SocialProfileAction> BitchatChoiceState::startAction() {
    const std::uint64_t generation = m_generation;
    QPointer<BitchatChoiceState> self(this);
    auto action = std::make_shared<SocialProfileAction>(
        [self, generation] { return self && self->current() && self->m_generation == generation; });
    m_actions.insert(action);
    // A new attempt takes back the mark of the last one.
    m_failureMark.reset();
    Q_EMIT changed();
    return action;
}

void BitchatChoiceState::endAction(const std::shared_ptr<SocialProfileAction>& action) {
    action->retire();
    // After a retire() the set is already empty and this erases nothing.
    m_actions.erase(action);
    Q_EMIT changed();
}

void BitchatChoiceState::failAt(std::uint64_t generation) {
    // A failure from before a retire() is not marked.
    if (generation != m_generation || service() == nullptr) return;
    m_failureMark = service()->accessGeneration();
    Q_EMIT changed();
}

QCoro::Task<void> BitchatChoiceState::load(bool again) {
    // The runtime keeps its service: the wait holds both.
    const std::shared_ptr<bitchat::BitchatModeRuntime> runtime = m_runtime;
    const SharedResult<void> reading = again ? runtime->mode()->retryRead() : runtime->mode()->ready();
    bool ok = true;
    try {
        auto waiting = reading.wait(m_tasks.token());
        co_await std::move(waiting);
    } catch (const OperationCancelled&) {
        // Cancellation is not a failed read: it leaves at once, without a mark and without
        // touching m_loading.
        throw;
    } catch (const std::exception&) {
        ok = false;
    }
    if (ok) {
        m_failureMark.reset();
    } else {
        m_failureMark = runtime->mode()->accessGeneration();
    }
    m_loading = false;
    Q_EMIT changed();
}

// With a value it switches the mode, with none it acknowledges the information. Failures other
// than cancellation end here as a mark, so a caller that awaits this goes on after them.
QCoro::Task<void> BitchatChoiceState::save(std::optional<bool> enabled) {
    if (!mayStart()) co_return;
    const std::uint64_t generation = m_generation;
    // This copy keeps the runtime alive across the wait.
    const std::shared_ptr<bitchat::BitchatModeRuntime> runtime = m_runtime;
    const std::shared_ptr<SocialProfileAction> action = startAction();
    const SharedResult<bool> saving = enabled ? runtime->mode()->setEnabled(*enabled, action)
                                              : runtime->mode()->acknowledgeInformation(action);
    bool ok = true;
    try {
        auto waiting = saving.wait(m_tasks.token());
        co_await std::move(waiting);
    } catch (const OperationCancelled&) {
        // Only retired, not ended: endAction() would also emit changed() in the middle of a
        // cancellation.
        action->retire();
        throw;
    } catch (const std::exception&) {
        ok = false;
    }
    // The click confirms the save to a user who is still looking; after a retire() there is none,
    // though the save itself may have gone through.
    if (ok && current() && generation == m_generation) m_haptics->selectionClick();
    if (!ok) failAt(generation);
    endAction(action);
}

// A retry brings its own name, as the text field may hold another by now. The limits are checked
// for both.
QCoro::Task<void> BitchatChoiceState::saveName(std::optional<std::string> retryValue) {
    const std::string name = retryValue ? *retryValue : cleanedName();
    if (!mayStart() || name.empty() || name.size() > kBitchatNameMaxBytes) co_return;
    const std::uint64_t generation = m_generation;
    const std::shared_ptr<bitchat::BitchatModeRuntime> runtime = m_runtime;
    const std::shared_ptr<SocialProfileAction> action = startAction();
    const SharedResult<bool> saving = runtime->mode()->setNickname(name, action);
    bool ok = true;
    try {
        auto waiting = saving.wait(m_tasks.token());
        co_await std::move(waiting);
    } catch (const OperationCancelled&) {
        action->retire();
        throw;
    } catch (const std::exception&) {
        ok = false;
    }
    // A completed save is a stored name, whatever the mode it keeps.
    if (ok && current() && generation == m_generation) {
        // The editor closes only on success; after a failure it stays open with the typed name.
        m_editing = false;
        m_haptics->selectionClick();
    }
    if (!ok) failAt(generation);
    endAction(action);
}

void BitchatChoiceState::toggle(bool enabled) {
    if (!interactive()) return;
    m_tasks.start([this, enabled]() { return save(enabled); });
}

void BitchatChoiceState::acknowledge() {
    if (!interactive()) return;
    m_tasks.start([this]() { return save(std::nullopt); });
}

void BitchatChoiceState::turnOff() {
    if (!interactive()) return;
    m_tasks.start([this]() { return save(false); });
}

void BitchatChoiceState::editName() {
    if (!interactive()) return;
    // interactive() rules out a save under way, so a pending rename found here has failed. Its
    // name goes back into the field instead of the stored one.
    const auto pending = service()->pendingChoice();
    if (pending && pending->setsNickname && pending->nickname) {
        m_nameText = text(*pending->nickname);
    } else {
        m_nameText = text(m_runtime->nickname());
    }
    m_editing = true;
    Q_EMIT changed();
}

void BitchatChoiceState::applyName() {
    if (!interactive() || !nameValid()) return;
    m_tasks.start([this]() { return saveName(std::nullopt); });
}

QCoro::Task<void> BitchatChoiceState::leaveEditing() {
    const auto pending = service()->pendingChoice();
    // A failed rename gives way to the choice with the stored name.
    if (pending && pending->setsNickname) co_await save(pending->enabled);
    // Reached after a failed save too, so cancelling always closes the editor unless the task
    // itself is cancelled.
    m_editing = false;
    Q_EMIT changed();
}

// Asks for current() only, so the editor can be closed while a save runs. The save in
// leaveEditing() then stops at mayStart() and leaves the running one alone.
void BitchatChoiceState::cancelName() {
    if (!current()) return;
    m_tasks.start([this]() { return leaveEditing(); });
}

void BitchatChoiceState::retry() {
    if (!current() || m_loading || serviceReading()) return;
    bitchat::BitchatModeService* mode = service();
    const auto pending = mode->pendingChoice();
    if (pending && !mode->pendingFailed()) return;
    // With a known choice it was a save that failed, so the same one is repeated: the pending
    // name, else the acknowledgement, else the switch. A failed "off" is sent as "off" again,
    // since inForceEnabled() reads the pending choice.
    if (mode->known()) {
        if (pending && pending->setsNickname && pending->nickname) {
            m_tasks.start([this, name = *pending->nickname]() { return saveName(name); });
        } else if (mode->informationPending()) {
            m_tasks.start([this]() { return save(std::nullopt); });
        } else {
            m_tasks.start([this, enabled = inForceEnabled()]() { return save(enabled); });
        }
        return;
    }
    // Set before the task starts, so that a second tap already finds m_loading true and returns.
    m_loading = true;
    m_failureMark.reset();
    Q_EMIT changed();
    m_tasks.start([this]() { return load(true); });
}

// Running saves are not stopped; they only lose their validity and their effect on this object.
// The counter goes up first, so a result from before no longer matches.
void BitchatChoiceState::retire() {
    ++m_generation;
    for (const std::shared_ptr<SocialProfileAction>& action : m_actions) action->retire();
    m_actions.clear();
}

void BitchatChoiceState::dependencyChanged() {
    const bool onTop = routeOnTop();
    // Only the step from top to covered retires. Coming back just emits, and the user can act
    // again.
    if (m_routeCurrent && !onTop) retire();
    m_routeCurrent = onTop;
    Q_EMIT changed();
}

void BitchatChoiceState::lifecycleChanged(AppLifecycleState state) {
    m_lifecycleState = state;
    // Any state but resumed retires, so going inactive and then paused raises the generation
    // twice. That does no harm, as generations are only compared for equality.
    if (state != AppLifecycleState::resumed) retire();
    Q_EMIT changed();
}

}  // namespace ulvox

/*
 * Turns the composer's page state into one map for QML and passes the page's calls back to that
 * state. The typed text is kept here and not in the state: view() reads the draft anew from it,
 * and share() hands it over. The generation put in the map comes back as the argument of the
 * button calls. The state's two callbacks come out as the signals changed and finished.
 */
#include "ulvoxen_app/screens/social/moment_composer_controller.h"

#include <utility>

#include <QCoreApplication>
#include <QCoroTask>

#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

namespace ulvox {

MomentComposerController::MomentComposerController(std::shared_ptr<MomentComposerPort> port, AppLocalizations texts,
                                                   QObject* parent)
    : QObject(parent), m_port(std::move(port)), m_texts(std::move(texts)) {
    m_state = std::make_shared<MomentComposerState>(
        m_port, m_texts, [this] { Q_EMIT changed(); }, [this] { Q_EMIT finished(); });
    AppLifecycleBinding& binding = AppLifecycleBinding::instance();
    // A change signal tells nothing about the present, so the life cycle state already known is
    // applied before listening for later ones.
    if (const auto state = binding.state()) m_state->setResumed(*state == AppLifecycleState::resumed);
    m_lifecycle = connect(&binding, &AppLifecycleBinding::stateChanged, this, [this](AppLifecycleState state) {
        m_state->setResumed(state == AppLifecycleState::resumed);
    });
}

MomentComposerController::~MomentComposerController() {
    // Left to the QObject base, the connection would last until after m_state is destroyed, and
    // its lambda uses m_state.
    disconnect(m_lifecycle);
    // The state is shared and its callbacks hold this controller as a bare pointer, so it is told
    // that the page is gone.
    m_state->setMounted(false);
}

QVariantMap MomentComposerController::view() {
    MomentComposerState& state = *m_state;
    const std::vector<QString> names = state.recipients();
    // front() on an empty list is undefined, so a draft without recipients is read with an empty
    // name.
    const MomentDraftReading reading =
        readMomentDraft(m_text, state.enabled(), state.busy(), names.empty() ? QString() : names.front(),
                        state.blockedMessage(), m_texts);
    QStringList recipients;
    for (const QString& name : names) recipients.append(name);
    return {{QStringLiteral("title"), m_texts.momentComposeTitle()},
            {QStringLiteral("backText"), QCoreApplication::translate("QPlatformTheme", "Back")},
            {QStringLiteral("unavailable"), !state.account()},
            {QStringLiteral("unavailableText"), m_texts.sociableModeUnavailable()},
            {QStringLiteral("loading"), state.loading()},
            {QStringLiteral("status"), reading.status},
            {QStringLiteral("interactive"), reading.interactive},
            {QStringLiteral("shareEnabled"), reading.shareEnabled},
            {QStringLiteral("recipients"), recipients},
            {QStringLiteral("message"), state.message()},
            {QStringLiteral("retryShown"), state.retryShown()},
            {QStringLiteral("retryEnabled"), state.retryEnabled()},
            {QStringLiteral("generation"), static_cast<int>(state.generation())},
            {QStringLiteral("labelText"), m_texts.momentTextLabel()},
            {QStringLiteral("chooseText"), m_texts.momentChooseAudience()},
            {QStringLiteral("lifetimeText"), m_texts.momentLifetimeNotice()},
            {QStringLiteral("shareText"), m_texts.momentShareAction()},
            {QStringLiteral("retryText"), m_texts.retryAction()}};
}

void MomentComposerController::pageShown() { m_state->start(); }

void MomentComposerController::setRouteCurrent(bool current) { m_state->setRouteCurrent(current); }

void MomentComposerController::setText(const QString& text) {
    // Text that did not change emits nothing, so a page that reports its text again on a rebuild
    // does not start another one.
    if (m_text == text) return;
    m_text = text;
    Q_EMIT changed();
}

void MomentComposerController::chooseAudience(int generation) {
    // Without the check, -1 would become 18446744073709551615 in the cast.
    if (generation >= 0) m_state->chooseAudience(static_cast<std::uint64_t>(generation));
}

void MomentComposerController::share(int generation) {
    if (generation >= 0) m_state->share(static_cast<std::uint64_t>(generation), m_text);
}

void MomentComposerController::reconcile(int generation) {
    if (generation >= 0) m_state->reconcile(static_cast<std::uint64_t>(generation));
}

QCoro::Task<void> MomentComposerController::dispose() {
    // Disconnected before the wait, so that no life cycle change reaches the state while it is
    // being disposed of.
    disconnect(m_lifecycle);
    co_await m_state->dispose();
}

}  // namespace ulvox

/*
 * Stands between the QML page and the hello's state: the page reads one flat map from view(), and
 * its actions come back as calls that carry the generation shown in that map. The app's lifecycle
 * is fed into the state from construction until disposal or destruction. The state's change and
 * close callbacks are re-emitted as signals, which the page's opener and the page can connect to.
 */
#include "ulvoxen_app/screens/social/sociable_incoming_controller.h"

#include <utility>

#include <QCoreApplication>
#include <QCoroTask>

#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

namespace ulvox {

SociableIncomingController::SociableIncomingController(std::shared_ptr<SociableIncomingPort> port,
                                                       AppLocalizations texts, QObject* parent)
    : QObject(parent), m_port(std::move(port)), m_texts(std::move(texts)) {
    m_state = std::make_shared<SociableIncomingState>(
        m_port, m_texts, [this] { Q_EMIT changed(); }, [this] { Q_EMIT closeRequested(); });
    AppLifecycleBinding& binding = AppLifecycleBinding::instance();
    // The signal reports later changes, so the current value is read first. With no known value
    // the state keeps its default, which is resumed.
    if (const auto state = binding.state()) m_state->setResumed(*state == AppLifecycleState::resumed);
    m_lifecycle = connect(&binding, &AppLifecycleBinding::stateChanged, this, [this](AppLifecycleState state) {
        m_state->setResumed(state == AppLifecycleState::resumed);
    });
}

SociableIncomingController::~SociableIncomingController() {
    disconnect(m_lifecycle);
    // The state is shared and can outlive this object, while its callbacks capture this; it is
    // therefore told that the page is gone.
    m_state->setMounted(false);
}

QVariantMap SociableIncomingController::view() {
    SociableIncomingState& state = *m_state;
    // The state withholds the photo outside the foreground, so it is asked anew for each view. An
    // invalid QVariant stands for no photo.
    const std::optional<QByteArray> photo = state.photo();
    return {{QStringLiteral("title"), m_texts.sociableWaveReceived()},
            {QStringLiteral("backText"), QCoreApplication::translate("QPlatformTheme", "Back")},
            {QStringLiteral("name"), m_port->name()},
            {QStringLiteral("blockText"), m_texts.sociableBlockReport()},
            {QStringLiteral("photoAvailable"), state.photoAvailable()},
            {QStringLiteral("photoLoading"), state.photoLoading()},
            {QStringLiteral("busy"), state.busy()},
            {QStringLiteral("actionable"), state.actionable()},
            {QStringLiteral("foreground"), state.foreground()},
            {QStringLiteral("photo"), photo ? QVariant(*photo) : QVariant()},
            {QStringLiteral("message"), state.message()},
            {QStringLiteral("retryShown"), state.retryOffered()},
            {QStringLiteral("generation"), static_cast<int>(state.generation())},
            {QStringLiteral("showPhotoText"), m_texts.socialProfileShowPhoto()},
            {QStringLiteral("waitingText"), m_texts.pairingWaiting()},
            {QStringLiteral("acceptText"), m_texts.accept()},
            {QStringLiteral("ignoreText"), m_texts.ignoreConversation()},
            {QStringLiteral("retryText"), m_texts.retryAction()}};
}

void SociableIncomingController::setRouteCurrent(bool current) { m_state->setRouteCurrent(current); }

void SociableIncomingController::showPhoto(int generation) {
    // Negative values are dropped before the cast, since -1 would turn into 18446744073709551615.
    // A click made on a view of generation 3 still carries 3 after a retirement has raised the
    // state to 4, which lets the state tell it is stale.
    if (generation >= 0) m_state->showPhoto(static_cast<std::uint64_t>(generation));
}

void SociableIncomingController::accept(int generation) {
    if (generation >= 0) m_state->decide(static_cast<std::uint64_t>(generation), true);
}

void SociableIncomingController::ignore(int generation) {
    if (generation >= 0) m_state->decide(static_cast<std::uint64_t>(generation), false);
}

void SociableIncomingController::blockAndReport(int generation) {
    if (generation >= 0) m_state->confirmBlock(static_cast<std::uint64_t>(generation));
}

void SociableIncomingController::retryReport(int generation) {
    if (generation >= 0) m_state->retryReport(static_cast<std::uint64_t>(generation));
}

QCoro::Task<void> SociableIncomingController::dispose() {
    // Disconnected before the wait so that lifecycle changes arriving meanwhile no longer reach
    // the state. The destructor's second disconnect is then a harmless no-op.
    disconnect(m_lifecycle);
    co_await m_state->dispose();
}

}  // namespace ulvox

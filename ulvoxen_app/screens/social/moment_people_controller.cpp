/*
 * Gives QML the people page as one map and carries its taps back to the page state. A change in
 * the state emits changed, QML reads view() again, and the rows and buttons get the generation of
 * that reading. A tap returns that number, and the state decides whether it still counts. Life
 * cycle reports are passed on from construction until disposal or destruction.
 */
#include "ulvoxen_app/screens/social/moment_people_controller.h"

#include <utility>

#include <QCoreApplication>
#include <QCoroTask>

#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

namespace ulvox {

MomentPeopleController::MomentPeopleController(std::shared_ptr<MomentPeoplePort> port, AppLocalizations texts,
                                               QObject* parent)
    : QObject(parent), m_port(std::move(port)), m_texts(std::move(texts)) {
    // The callback holds this controller as a bare pointer, while a running task can keep the
    // state alive longer; the destructor therefore unmounts the state, which silences it.
    m_state = std::make_shared<MomentPeopleState>(m_port, m_texts, [this] { Q_EMIT changed(); });
    AppLifecycleBinding& binding = AppLifecycleBinding::instance();
    // The state starts out as resumed, so a page opened while the application is not would
    // otherwise count as in front until the next change.
    if (const auto state = binding.state()) m_state->setResumed(*state == AppLifecycleState::resumed);
    m_lifecycle = connect(&binding, &AppLifecycleBinding::stateChanged, this, [this](AppLifecycleState state) {
        m_state->setResumed(state == AppLifecycleState::resumed);
    });
}

MomentPeopleController::~MomentPeopleController() {
    // Disconnected by hand because the lambda uses m_state, which is destroyed before the QObject
    // base would drop the connection.
    disconnect(m_lifecycle);
    m_state->setMounted(false);
}

QVariantMap MomentPeopleController::view() {
    MomentPeopleState& state = *m_state;
    // Read once per build: the rows and their tap follow the same reading.
    const bool foreground = state.foreground();
    QVariantList rows;
    // Reading the people also replaces the choices that openPerson() searches, so a tap is checked
    // against the last view built.
    for (const MomentPerson& person : state.people()) {
        rows.append(QVariantMap{{QStringLiteral("id"), person.peerId}, {QStringLiteral("name"), person.name}});
    }
    // One reading decides both the text and the icon, so the button cannot pair "Retry" with the
    // add icon.
    const bool retries = state.composeRetries();
    return {{QStringLiteral("title"), m_texts.momentsTitle()},
            {QStringLiteral("backText"), QCoreApplication::translate("QPlatformTheme", "Back")},
            {QStringLiteral("contactsText"), m_texts.socialProfileContacts()},
            {QStringLiteral("lifetimeText"), m_texts.momentLifetimeNotice()},
            {QStringLiteral("composeText"), retries ? m_texts.retryAction() : m_texts.momentComposeTitle()},
            {QStringLiteral("composeIcon"), retries ? QStringLiteral("refresh") : QStringLiteral("add")},
            {QStringLiteral("composeEnabled"), state.composeEnabled()},
            {QStringLiteral("available"), state.available()},
            {QStringLiteral("modeRequiredText"), m_texts.momentModeRequired(m_texts.sociableModeTitle())},
            {QStringLiteral("message"), state.message()},
            {QStringLiteral("publicationPending"), state.publicationPending()},
            {QStringLiteral("withdrawalPending"), state.withdrawalPending()},
            {QStringLiteral("unavailableText"), m_texts.storageUnavailableBody()},
            {QStringLiteral("retryText"), m_texts.retryAction()},
            {QStringLiteral("retryEnabled"), state.recoverEnabled()},
            {QStringLiteral("loading"), state.loading()},
            {QStringLiteral("emptyText"), m_texts.contactsEmptyTitle()},
            {QStringLiteral("rows"), rows},
            {QStringLiteral("tappable"), foreground},
            {QStringLiteral("generation"), static_cast<int>(state.generation())}};
}

void MomentPeopleController::pageShown() { m_state->start(); }

void MomentPeopleController::setRouteCurrent(bool current) { m_state->setRouteCurrent(current); }

void MomentPeopleController::compose(int generation) {
    // A negative number is dropped before the cast, which would turn -1 into the largest 64-bit
    // value.
    if (generation >= 0) m_state->compose(static_cast<std::uint64_t>(generation));
}

void MomentPeopleController::recover(int generation) {
    if (generation >= 0) m_state->recover(static_cast<std::uint64_t>(generation));
}

void MomentPeopleController::openPerson(int generation, const QString& peerId) {
    if (generation >= 0) m_state->openPerson(static_cast<std::uint64_t>(generation), peerId);
}

QCoro::Task<void> MomentPeopleController::dispose() {
    // Later life cycle reports would still raise the generation of a state being closed, so they
    // are cut off first.
    disconnect(m_lifecycle);
    co_await m_state->dispose();
}

}  // namespace ulvox

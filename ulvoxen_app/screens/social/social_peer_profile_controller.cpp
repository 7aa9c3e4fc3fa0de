/*
 * Builds the profile page's single map for QML out of the page state and the two ports, and hands
 * the page's actions on to them. The state reports each change through a callback that becomes
 * `changed`, and `view` is then computed afresh, as nothing of the map is kept here. Blocking
 * waits for an answer, so it runs as a task of `m_tasks`. `dispose` waits for the state and the
 * tasks, while the destructor only unmounts the state.
 */
#include "ulvoxen_app/screens/social/social_peer_profile_controller.h"

#include <utility>

#include <QByteArray>
#include <QCoreApplication>
#include <QCoroTask>
#include <QPointer>

#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

namespace ulvox {

namespace {

QVariantList interestList(const std::vector<ProfileInterest>& interests) {
    QVariantList list;
    for (const ProfileInterest interest : interests) list.append(static_cast<int>(interest));
    return list;
}

}  // namespace

SocialPeerProfileController::SocialPeerProfileController(std::shared_ptr<SocialPeerProfilePort> profilePort,
                                                         std::shared_ptr<SocialPeerPagePort> pagePort,
                                                         AppLocalizations texts, std::shared_ptr<TimerFactory> timers,
                                                         QObject* parent)
    : QObject(parent),
      m_profilePort(std::move(profilePort)),
      m_pagePort(std::move(pagePort)),
      m_texts(std::move(texts)) {
    // Built from the members, since the parameters have been moved from by now. The callback holds
    // a bare `this`, so the state must not call it once the controller is gone.
    m_state = std::make_shared<SocialPeerProfileState>(m_profilePort, m_texts, std::move(timers),
                                                       [this] { Q_EMIT changed(); });
    AppLifecycleBinding& binding = AppLifecycleBinding::instance();
    // `stateChanged` tells only of later changes, so a state already known is applied by hand.
    // Every value other than `resumed` counts as not resumed.
    if (const auto state = binding.state()) m_state->setResumed(*state == AppLifecycleState::resumed);
    m_lifecycle = connect(&binding, &AppLifecycleBinding::stateChanged, this, [this](AppLifecycleState state) {
        m_state->setResumed(state == AppLifecycleState::resumed);
    });
}

SocialPeerProfileController::~SocialPeerProfileController() {
    // QObject would cut this connection itself, but only in its own destructor, when `m_state` is
    // already destroyed and the lambda would still use it. After `dispose` the handle is dead and
    // this does nothing.
    disconnect(m_lifecycle);
    // The page went: everything it started retires with it.
    m_state->setMounted(false);
}

QVariantMap SocialPeerProfileController::view() {
    SocialPeerProfileState& state = *m_state;
    const bool details = state.detailsShown();
    // Empty while the details are hidden, so everything read from `held` below drops out together,
    // and only the announcement's values remain.
    const std::optional<ReceivedSocialProfile> held = details ? state.profile() : std::nullopt;
    const std::optional<ReceivedSocialProfile> announced = m_pagePort->announcement();
    // The avatar: the profile's (which may have none), else the
    // announcement's, else the default one.
    std::optional<ComposedProfileAvatar> avatar = ComposedProfileAvatar::defaultAvatar();
    if (held)
        avatar = held->avatar;
    else if (announced)
        avatar = announced->avatar;
    const QString nickname = m_pagePort->nickname();
    // The fetched age wins, else the announced one, which may be missing too. Held without an age
    // and announced 30 gives 30; held 25 and announced 30 gives 25; neither gives -1 in the map.
    std::optional<std::int64_t> age = held && held->age ? held->age : announced ? announced->age : std::nullopt;
    // An empty held list does not hide the announced one: held {} with announced {music} shows
    // music.
    std::vector<ProfileInterest> interests = held && !held->interests.empty() ? held->interests
                                             : announced                      ? announced->interests
                                                                              : std::vector<ProfileInterest>{};
    // Availability never falls back to the announcement, and a held one that is no longer valid
    // shows as none.
    const ProfileAvailability availability =
        held && state.availabilityValid() ? held->availability : ProfileAvailability::none;
    const bool permitted = state.photoPermitted();
    const bool photoOffered = details && held && held->photo && permitted;
    QVariant photo;
    // Without a thumbnail, or without permission, `photo` stays an invalid QVariant, which QML
    // sees as undefined. The bytes are copied into the QByteArray, so the map does not depend on
    // the thumbnail's storage.
    if (details && permitted && state.thumbnail()) {
        const Bytes& bytes = state.thumbnail()->bytes();
        photo = QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    }
    const bool current = state.current();
    const bool canView = state.canView();
    return {{QStringLiteral("title"), m_texts.socialProfileShowProfile()},
            // The toolkit's own localised "Back", as the conversation's.
            {QStringLiteral("backText"), QCoreApplication::translate("QPlatformTheme", "Back")},
            {QStringLiteral("nickname"), nickname},
            {QStringLiteral("about"), held ? QString::fromStdString(held->about) : QString()},
            {QStringLiteral("age"), age ? static_cast<int>(*age) : -1},
            {QStringLiteral("hasAvatar"), avatar.has_value()},
            {QStringLiteral("avatarSymbol"),
             avatar ? QString::fromStdString(avatar->displaySymbol(nickname.toStdString())) : QString()},
            {QStringLiteral("avatarColour"), avatar ? static_cast<int>(avatar->color()) : 0},
            {QStringLiteral("availability"), static_cast<int>(availability)},
            {QStringLiteral("interests"), interestList(interests)},
            {QStringLiteral("photoOffered"), photoOffered},
            {QStringLiteral("detailsVisible"), m_profilePort->runtimeCurrent() && m_profilePort->canView()},
            {QStringLiteral("photoLoading"), state.photoLoading()},
            {QStringLiteral("photo"), photo},
            {QStringLiteral("generation"), static_cast<int>(state.generation())},
            {QStringLiteral("loading"), state.loading()},
            {QStringLiteral("message"), state.message()},
            {QStringLiteral("retryShown"), m_profilePort->supportsSocialProfile()},
            {QStringLiteral("retryEnabled"), canView && !state.loading()},
            {QStringLiteral("chatShown"), m_pagePort->hasChat()},
            {QStringLiteral("chatEnabled"), current},
            {QStringLiteral("chatText"), m_texts.startConversation()},
            {QStringLiteral("waveShown"), state.waveAvailable()},
            {QStringLiteral("wavePending"), m_profilePort->wavePending()},
            {QStringLiteral("waveReachable"), m_profilePort->canRequestPeer()},
            {QStringLiteral("canWave"), canView && !state.sending() && m_profilePort->canSendWave()},
            {QStringLiteral("actionsEnabled"), current && !m_blocking},
            {QStringLiteral("retryText"), m_texts.retryAction()},
            {QStringLiteral("blockText"), m_texts.block_user()},
            {QStringLiteral("reportText"), m_texts.communityReport()}};
}

void SocialPeerProfileController::pageShown() { m_state->start(); }

void SocialPeerProfileController::setRouteCurrent(bool current) { m_state->setRouteCurrent(current); }

void SocialPeerProfileController::refresh() { m_state->refresh(); }

void SocialPeerProfileController::showPhoto(int generation) {
    // A negative number would turn into a huge one in the unsigned cast (-1 becomes
    // 18446744073709551615), so it is dropped first.
    if (generation >= 0) m_state->showPhoto(static_cast<std::uint64_t>(generation));
}

void SocialPeerProfileController::sendWave() { m_state->sendWave(); }

void SocialPeerProfileController::chat() {
    if (!m_pagePort->hasChat()) return;
    // The order matters: the port's `chat` closes the profile, so it runs only after both checks
    // hold. If any of the three is false, the page stays and shows the error.
    if (m_state->current() && m_pagePort->runtimeCurrent() && m_pagePort->chat()) return;
    // The conversation it was opened from is gone.
    m_state->showMessage(m_state->genericError());
}

void SocialPeerProfileController::block() {
    if (!m_state->current() || m_blocking) return;
    // Set before the task starts, so a second press returns above, and `changed` lets the page
    // disable its actions while the question is open.
    m_blocking = true;
    Q_EMIT changed();
    // Read before the wait, so the question's wording and the block itself concern the same
    // person.
    const std::string peer = m_pagePort->peerId();
    const bool known = m_pagePort->hasKnownIdentity(peer);
    m_tasks.start(
        [this, known, peer]() -> QCoro::Task<void> {
            // The controller may be destroyed while the question is open. The guard is taken
            // before the wait and tested after it, before any member is touched; the same test
            // serves as `mounted` for the block.
            const QPointer<SocialPeerProfileController> self(this);
            const SocialBlockOutcome outcome = co_await socialProfileBlock(
                m_pagePort, socialBlockQuestion(m_texts, known), peer, [self] { return !self.isNull(); });
            if (self.isNull()) co_return;
            // Cleared whatever the outcome. A declined question therefore just enables the actions
            // again, with no message.
            m_blocking = false;
            // Closed only once the block was saved; otherwise the page stays.
            if (outcome == SocialBlockOutcome::blocked) Q_EMIT closeRequested();
            if (outcome == SocialBlockOutcome::failed) m_state->showMessage(m_state->genericError());
            Q_EMIT changed();
        },
        "peer profile block");
}

void SocialPeerProfileController::report() {
    if (m_state->current()) m_pagePort->report();
}

// The life cycle is cut first, so that no change reaches the state while it retires. The
// controller must stay alive until this completes, as the coroutine uses its members after each
// wait.
QCoro::Task<void> SocialPeerProfileController::dispose() {
    disconnect(m_lifecycle);
    co_await m_state->dispose();
    co_await m_tasks.close();
}

}  // namespace ulvox

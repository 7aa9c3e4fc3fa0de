#include "ulvoxen_app/screens/social/social_profile_preview_controller.h"

#include <chrono>
#include <utility>

#include <QByteArray>
#include <QCoreApplication>

#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/screens/social/social_profile_preview.h"

namespace ulvox {

SocialProfilePreviewController::SocialProfilePreviewController(
    std::shared_ptr<SocialOwnProfilePort> port, AppLocalizations texts, std::shared_ptr<TimerFactory> timers,
    SocialProfile profile, bool publicChoice, std::optional<ProfileThumbnail> photo,
    std::optional<ProfileAvailabilityDeadline> deadline, QObject* parent)
    : QObject(parent),
      m_port(std::move(port)),
      m_texts(std::move(texts)),
      m_profile(std::move(profile)),
      m_publicChoice(publicChoice),
      m_photo(std::move(photo)),
      m_deadline(deadline) {
    m_hadPublic = m_port->publicCurrent();
    m_scope = m_hadPublic ? m_port->choiceScope() : nullptr;
    if (const auto remaining = socialPreviewExpiry(m_deadline, m_port->now()); remaining && timers) {
        // Rounded up: the rebuild comes once the deadline has passed.
        m_expiry = timers->createSingleShot(std::chrono::ceil<std::chrono::milliseconds>(*remaining));
        connect(m_expiry.get(), &Timer::fired, this, [this] { Q_EMIT changed(); });
        m_expiry->start();
    }
}

SocialProfilePreviewController::~SocialProfilePreviewController() {
    if (m_expiry) m_expiry->stop();
}

bool SocialProfilePreviewController::publicApproved() {
    return m_publicChoice && m_hadPublic && m_port->publicCurrent() && m_scope && m_scope == m_port->choiceScope() &&
           m_port->ownerEligible();
}

SocialProfileProjection SocialProfilePreviewController::projection() {
    SocialPreviewInput input{.profile = m_profile, .age = m_port->profileAge()};
    input.contactsView = m_contacts;
    input.restricted = m_port->restricted();
    input.deadline = m_deadline;
    input.now = m_port->now();
    input.hasPhoto = m_photo.has_value();
    input.hidden = m_port->hidden();
    input.adultPublicPhotoApproved = publicApproved();
    return socialPreviewProjection(input);
}

QVariantMap SocialProfilePreviewController::view() {
    const SocialProfileProjection shown = projection();
    const QString nickname = m_port->nickname();
    QVariantList interests;
    for (const ProfileInterest interest : shown.interests) interests.append(static_cast<int>(interest));
    QVariant photo;
    if (m_revealed && shown.photo && m_photo) {
        const Bytes& bytes = m_photo->bytes();
        photo = QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    }
    return {{QStringLiteral("title"), m_texts.socialProfilePreview()},
            {QStringLiteral("backText"), QCoreApplication::translate("QPlatformTheme", "Back")},
            {QStringLiteral("everyoneText"), m_texts.socialProfileEveryone()},
            {QStringLiteral("contactsText"), m_texts.socialProfileContacts()},
            {QStringLiteral("contactsView"), m_contacts},
            {QStringLiteral("nickname"), nickname},
            {QStringLiteral("hasAvatar"), shown.avatar.has_value()},
            {QStringLiteral("avatarSymbol"),
             shown.avatar ? QString::fromStdString(shown.avatar->displaySymbol(nickname.toStdString())) : QString()},
            {QStringLiteral("avatarColour"), shown.avatar ? static_cast<int>(shown.avatar->color()) : 0},
            {QStringLiteral("about"), QString::fromStdString(shown.about)},
            {QStringLiteral("age"), shown.age ? static_cast<int>(*shown.age) : -1},
            {QStringLiteral("availability"), static_cast<int>(shown.availability)},
            {QStringLiteral("interests"), interests},
            {QStringLiteral("detailsVisible"), m_port->runtimeCurrent() && shown.visible},
            {QStringLiteral("photoOffered"), shown.photo},
            {QStringLiteral("photo"), photo}};
}

void SocialProfilePreviewController::showContacts(bool contacts) {
    if (contacts == m_contacts) return;
    m_contacts = contacts;
    // Another audience: a revealed photo hides again.
    m_revealed = false;
    Q_EMIT changed();
}

void SocialProfilePreviewController::revealPhoto() {
    m_revealed = true;
    Q_EMIT changed();
}

}  // namespace ulvox

// SocialProfilePreviewController: "What others see", the own draft as
// everyone nearby or as a contact would see it. It reads the public photo
// owner's choice scope once at the opening: the photo counts as approved
// for everyone only while that same choice is still the owner's. An
// availability with a deadline disappears from the preview when the
// deadline passes on the protocol clock. It never writes anything.
#pragma once

#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariant>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/social/social_own_profile.h"

namespace ulvox {

class Timer;

class SocialProfilePreviewController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the own profile page")
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
public:
    SocialProfilePreviewController(std::shared_ptr<SocialOwnProfilePort> port, AppLocalizations texts,
                                   std::shared_ptr<TimerFactory> timers, SocialProfile profile, bool publicChoice,
                                   std::optional<ProfileThumbnail> photo,
                                   std::optional<ProfileAvailabilityDeadline> deadline, QObject* parent = nullptr);
    ~SocialProfilePreviewController() override;

    // {title, backText, everyoneText, contactsText, contactsView, nickname,
    // hasAvatar, avatarSymbol, avatarColour, about, age, availability,
    // interests, detailsVisible, photoOffered, photo}
    QVariantMap view();
    SocialProfileProjection projection();

    Q_INVOKABLE void showContacts(bool contacts);
    Q_INVOKABLE void revealPhoto();
    bool photoRevealed() const { return m_revealed; }

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    bool publicApproved();

    std::shared_ptr<SocialOwnProfilePort> m_port;
    AppLocalizations m_texts;
    SocialProfile m_profile;
    bool m_publicChoice = false;
    std::optional<ProfileThumbnail> m_photo;
    std::optional<ProfileAvailabilityDeadline> m_deadline;
    bool m_hadPublic = false;
    SocialPageToken m_scope;
    bool m_contacts = false;
    bool m_revealed = false;
    std::unique_ptr<Timer> m_expiry;
};

}  // namespace ulvox

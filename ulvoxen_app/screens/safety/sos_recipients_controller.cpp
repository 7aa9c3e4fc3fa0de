/*
 * Presents the recipient picker's state to the view and takes its edits. The list of offered
 * targets is fetched through a callback on each use, while SosPickerSelection keeps what was
 * chosen, so a target that goes away or changes epoch stops counting without any clean-up here.
 * Every edit emits changed, which makes the view read rows and canContinue again.
 */
#include "ulvoxen_app/screens/safety/sos_recipients_controller.h"

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

SosRecipientsController::SosRecipientsController(bool nearby, const std::vector<PrivateTarget>& targets,
                                                 std::function<std::vector<PrivateTarget>()> available,
                                                 const AppLocalizations& texts, QObject* parent)
    : QObject(parent), m_nearby(nearby), m_selection(targets), m_available(std::move(available)) {
    // Replaced by an empty list so that the other methods can call it untested; calling an empty
    // std::function would throw.
    if (!m_available) m_available = [] { return std::vector<PrivateTarget>{}; };
    m_texts = {{QStringLiteral("title"), texts.sosRecipients()},
               {QStringLiteral("nearby"), texts.sosNearby()},
               {QStringLiteral("publicNotice"), texts.sosPublicNotice()},
               {QStringLiteral("contacts"), texts.sosContacts()},
               {QStringLiteral("privateNotice"), texts.sosPrivateNotice()},
               {QStringLiteral("cancel"), texts.cancel()},
               {QStringLiteral("continue"), texts.continueAction()}};
}

QVariantList SosRecipientsController::rows() const {
    QVariantList rows;
    for (const PrivateTarget& target : m_available()) {
        // A target whose epoch moved on since it was chosen comes out unticked here, though the
        // selection still holds its old entry.
        rows << QVariantMap{{QStringLiteral("key"), QString::fromStdString(target.key())},
                            {QStringLiteral("title"), QString::fromStdString(sanitizeNickname(target.name(), 80))},
                            {QStringLiteral("group"), target.isGroup()},
                            {QStringLiteral("checked"), m_selection.checked(target)}};
    }
    return rows;
}

void SosRecipientsController::setNearby(bool nearby) {
    m_nearby = nearby;
    Q_EMIT changed();
}

void SosRecipientsController::toggle(const QString& key) {
    // The key is resolved against the current offer, so the selection takes the target with its
    // present epoch. A key no longer offered changes nothing.
    for (const PrivateTarget& target : m_available()) {
        if (QString::fromStdString(target.key()) == key) m_selection.toggle(target);
    }
    Q_EMIT changed();
}

}  // namespace ulvox

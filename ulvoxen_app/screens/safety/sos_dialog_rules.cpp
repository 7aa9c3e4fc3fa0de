/*
 * Applies the SOS rules as plain functions over a SosAudience, with no screen or service involved.
 * firstSosAudience builds the audience a dialog opens with, sosCanSend decides from that same
 * value whether it may go, and sosRecipientsLine puts it into words. SosPickerSelection holds the
 * private targets while the user edits them; a target is found by key, but counts as ticked or
 * still offered only when its epoch matches too.
 */
#include "ulvoxen_app/screens/safety/sos_dialog_rules.h"

#include <algorithm>

#include <QStringList>

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/safety/location_message_controller.h"

namespace ulvox {

SosAudience firstSosAudience(bool contactsRestricted, bool selectionUnreadable, std::optional<bool> rememberedNearby,
                             std::vector<PrivateTarget> initialTargets) {
    SosAudience audience;
    // A remembered false turns this off, and no remembered value counts as true, but either
    // restriction overrides both.
    audience.nearby = !contactsRestricted && !selectionUnreadable && rememberedNearby.value_or(true);
    // An unreadable choice leaves nearby false and targets empty, so sosCanSend refuses until the
    // audience is changed.
    if (!selectionUnreadable) audience.targets = std::move(initialTargets);
    return audience;
}

bool sosCanSend(bool canCommunicate, bool contactsRestricted, const SosAudience& audience) {
    if (!canCommunicate) return false;
    // Nearby is decided before the targets: with contacts restricted and nearby unconfirmed, the
    // answer is false even if private targets are chosen.
    if (audience.nearby) return !contactsRestricted || audience.nearbyConfirmed;
    return !audience.targets.empty();
}

QString sosRecipientsLine(const SosAudience& audience, const AppLocalizations& texts) {
    QStringList labels;
    if (audience.nearby) labels << texts.sosNearby();
    for (const PrivateTarget& target : audience.targets) {
        // The isolate marks keep a right-to-left name from reordering the separators and names
        // around it.
        labels << QStringLiteral("\u2068") + QString::fromStdString(sanitizeNickname(target.name(), 80)) +
                      QStringLiteral("\u2069");
    }
    return texts.sosRecipientsList(labels.join(texts.recipientListSeparator()));
}

std::string sosText(const MeetingPointDraft& draft) { return "SOS\n" + draft.wireText(); }

SosPickerSelection::SosPickerSelection(const std::vector<PrivateTarget>& targets) {
    for (const PrivateTarget& target : targets) {
        // Compared by key alone, so of two entries with one key the first stays, whatever epoch
        // the second has.
        const bool known = std::any_of(m_chosen.begin(), m_chosen.end(),
                                       [&](const PrivateTarget& chosen) { return chosen.key() == target.key(); });
        if (!known) m_chosen.push_back(target);
    }
}

bool SosPickerSelection::checked(const PrivateTarget& target) const {
    return std::any_of(m_chosen.begin(), m_chosen.end(), [&](const PrivateTarget& chosen) {
        return chosen.key() == target.key() && chosen.epoch() == target.epoch();
    });
}

void SosPickerSelection::toggle(const PrivateTarget& target) {
    // Looks up by key alone so that one key never holds two entries. Chosen at epoch 3 and toggled
    // at epoch 4, the entry is replaced and becomes ticked; toggled again at 4, it is removed.
    const auto found = std::find_if(m_chosen.begin(), m_chosen.end(),
                                    [&](const PrivateTarget& chosen) { return chosen.key() == target.key(); });
    if (found == m_chosen.end()) {
        m_chosen.push_back(target);
    } else if (found->epoch() == target.epoch()) {
        m_chosen.erase(found);
    } else {
        // Shown unchecked (another epoch): checking takes the current one.
        *found = target;
    }
}

std::vector<PrivateTarget> SosPickerSelection::stillAvailable(const std::vector<PrivateTarget>& available) const {
    std::vector<PrivateTarget> kept;
    for (const PrivateTarget& chosen : m_chosen) {
        const bool offered = std::any_of(available.begin(), available.end(), [&](const PrivateTarget& target) {
            return target.key() == chosen.key() && target.epoch() == chosen.epoch();
        });
        if (offered) kept.push_back(chosen);
    }
    return kept;
}

}  // namespace ulvox

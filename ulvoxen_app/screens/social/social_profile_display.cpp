/*
 * Turns a person's profile values into the texts of the display view, and the hello button's flags
 * into its label and status; both functions only compute from their arguments.
 */
#include "ulvoxen_app/screens/social/social_profile_display.h"

#include <string>

#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

SocialDisplaySections socialDisplaySections(const SocialProfileLabels& labels, const SocialDisplayInput& input) {
    SocialDisplaySections sections;
    if (input.age) sections.age = labels.age(*input.age);
    sections.about = QString::fromStdString(sanitizeProfileAbout(input.about.toStdString()));
    if (input.availability != ProfileAvailability::none)
        sections.availability = labels.availability(input.availability);
    for (const ProfileInterest interest : input.interests) sections.interests.append(labels.interest(interest));
    // Tested on the sanitised about text, so one that is reduced to nothing counts as not shared.
    sections.empty = !input.age && sections.about.isEmpty() && sections.availability.isEmpty() &&
                     sections.interests.isEmpty() && !input.photoOffered;
    return sections;
}

SocialWaveState socialWaveState(const AppLocalizations& texts, bool pending, bool reachable, bool canWave) {
    SocialWaveState state;
    state.text = pending ? texts.sociableWaveSent() : texts.sociableWaveAction();
    state.enabled = !pending && canWave;
    // Pending wins over unreachable. Not pending and without `canWave`, a reachable person gives
    // the waiting text and an unreachable one the unavailable text.
    if (pending || !canWave) state.status = pending || reachable ? texts.pairingWaiting() : texts.contactUnavailable();
    return state;
}

}  // namespace ulvox

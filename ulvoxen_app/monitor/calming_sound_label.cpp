/*
 * Picks the localized on-screen name for a calming sound by asking the given texts for the
 * matching string.
 */
#include "ulvoxen_app/monitor/calming_sound_label.h"

#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

QString calmingSoundLabel(const AppLocalizations& texts, BabyMonitorCalmingSound sound) {
    switch (sound) {
    case BabyMonitorCalmingSound::whiteNoise:
        return texts.babyMonitorSoundWhite();
    case BabyMonitorCalmingSound::pinkNoise:
        return texts.babyMonitorSoundPink();
    case BabyMonitorCalmingSound::brownNoise:
        return texts.babyMonitorSoundBrown();
    case BabyMonitorCalmingSound::heartbeat:
        return texts.babyMonitorSoundHeartbeat();
    }
    // Reached only by a value outside the four cases, which then shows the white noise name.
    return texts.babyMonitorSoundWhite();
}

}  // namespace ulvox

// The SOS dialog's rules, apart from its screens: the first audience of an
// opening from what the SOS sender remembers, whether the SOS may go now,
// the recipients line, the SOS text, and the recipient picker's selection
// (insertion-ordered, each target with the epoch it had when chosen).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "ulvoxen_app/model/private_target.h"

namespace ulvox {

class AppLocalizations;
struct MeetingPointDraft;

// The audience of one opening.
struct SosAudience {
    bool nearby = false;
    // The user checked the people nearby in the picker during this opening.
    bool nearbyConfirmed = false;
    std::vector<PrivateTarget> targets;

    bool operator==(const SosAudience&) const = default;
};

// The people nearby unless contacts are restricted or the remembered choice
// does not read (then the remembered public choice, true when none), and
// the initial targets.
SosAudience firstSosAudience(bool contactsRestricted, bool selectionUnreadable, std::optional<bool> rememberedNearby,
                             std::vector<PrivateTarget> initialTargets);

// False without the right to communicate; with the people nearby, only once
// confirmed while contacts are restricted; otherwise only with a target.
bool sosCanSend(bool canCommunicate, bool contactsRestricted, const SosAudience& audience);

// "Recipients: " and the labels: the people nearby first, then each target's
// name cleaned to 80 code units and isolated for bidirectional text.
QString sosRecipientsLine(const SosAudience& audience, const AppLocalizations& texts);

// "SOS", a newline and the draft's wire text.
std::string sosText(const MeetingPointDraft& draft);

// The picker's choice of targets.
class SosPickerSelection {
public:
    explicit SosPickerSelection(const std::vector<PrivateTarget>& targets);

    // Chosen with the same epoch (none equals none).
    bool checked(const PrivateTarget& target) const;
    void toggle(const PrivateTarget& target);
    // The chosen targets still offered (same key and epoch), in the order
    // they were chosen.
    std::vector<PrivateTarget> stillAvailable(const std::vector<PrivateTarget>& available) const;
    bool canContinue(bool nearby, const std::vector<PrivateTarget>& available) const {
        return nearby || !stillAvailable(available).empty();
    }

private:
    std::vector<PrivateTarget> m_chosen;
};

}  // namespace ulvox

// What the profile display view shows of a person's profile: the age line,
// the about text (sanitised once more, whatever its source), the
// availability and interest labels, and "No other details shared." when
// nothing is left; and the hello button's state and status line.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/screens/social/social_profile_labels.h"

namespace ulvox {

struct SocialDisplayInput {
    QString about;
    std::optional<std::int64_t> age;
    ProfileAvailability availability = ProfileAvailability::none;
    std::vector<ProfileInterest> interests;
    bool photoOffered = false;
};

struct SocialDisplaySections {
    QString age;
    QString about;
    QString availability;
    QStringList interests;
    // Nothing above and no photo: "No other details shared.".
    bool empty = false;
};

SocialDisplaySections socialDisplaySections(const SocialProfileLabels& labels, const SocialDisplayInput& input);

struct SocialWaveState {
    QString text;
    bool enabled = false;
    // The live line under the button; empty when none.
    QString status;
};

// `canWave`: an on-wave action is given.
SocialWaveState socialWaveState(const AppLocalizations& texts, bool pending, bool reachable, bool canWave);

}  // namespace ulvox

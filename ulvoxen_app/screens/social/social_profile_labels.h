// The label set of the social profile screens, read from the catalogue of
// the current locale: the page's fixed texts and the label of every field,
// visibility, availability, interest and avatar colour.
#pragma once

#include <cstdint>

#include <QString>

#include "ulvox_protocol/social_profile.h"

namespace ulvox {

class AppLocalizations;

// The fields the own profile page edits, in screen order.
enum class SocialProfileField : std::uint8_t { avatar, photo, about, availability, interests, age };
inline constexpr SocialProfileField kSocialProfileFields[] = {
    SocialProfileField::avatar,       SocialProfileField::photo,     SocialProfileField::about,
    SocialProfileField::availability, SocialProfileField::interests, SocialProfileField::age};

// The name a field goes by in QML and in object names ("avatar", "photo", ...).
const char* socialProfileFieldName(SocialProfileField field);

struct SocialProfileLabels {
    QString optional;
    QString save;
    QString saving;
    QString preview;
    QString unspecified;
    QString field(SocialProfileField value) const;
    QString visibility(ProfileVisibility value) const;
    QString availability(ProfileAvailability value) const;
    QString interest(ProfileInterest value) const;
    QString colour(ProfileAvatarColor value) const;
    QString age(std::int64_t years) const;

    const AppLocalizations* texts = nullptr;
};

// The labels of `texts`' locale; `texts` must outlive them.
SocialProfileLabels socialProfileLabels(const AppLocalizations& texts);

}  // namespace ulvox

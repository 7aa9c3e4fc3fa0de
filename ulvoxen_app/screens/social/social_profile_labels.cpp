/*
 * Maps the enum values of the social profile to texts of the catalogue. The fixed texts are copied
 * when the set is made, whereas the label methods look theirs up through `texts` at each call. A
 * value outside its enum gives an empty label.
 */
#include "ulvoxen_app/screens/social/social_profile_labels.h"

#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

// These are fixed identifiers and not translated, unlike the labels below. They are string
// literals, so the pointer stays valid for the whole run.
const char* socialProfileFieldName(SocialProfileField field) {
    switch (field) {
        case SocialProfileField::avatar: return "avatar";
        case SocialProfileField::photo: return "photo";
        case SocialProfileField::about: return "about";
        case SocialProfileField::availability: return "availability";
        case SocialProfileField::interests: return "interests";
        case SocialProfileField::age: return "age";
    }
    return "avatar";
}

SocialProfileLabels socialProfileLabels(const AppLocalizations& texts) {
    SocialProfileLabels labels;
    // Only the address is kept. Every label method reads through it, so a set made by hand without
    // it can offer nothing but its plain string members.
    labels.texts = &texts;
    labels.optional = texts.profileOptional();
    labels.save = texts.socialProfileSave();
    labels.saving = texts.socialProfileSaving();
    labels.preview = texts.socialProfilePreview();
    labels.unspecified = texts.profileUnspecified();
    return labels;
}

QString SocialProfileLabels::field(SocialProfileField value) const {
    switch (value) {
        case SocialProfileField::avatar: return texts->socialProfileAvatar();
        case SocialProfileField::photo: return texts->socialProfilePhoto();
        case SocialProfileField::about: return texts->socialProfileAbout();
        case SocialProfileField::availability: return texts->socialProfileAvailability();
        case SocialProfileField::interests: return texts->socialProfileInterests();
        // Borrows the text of the sort option, so rewording that entry in the catalogue also
        // renames this field.
        case SocialProfileField::age: return texts->sort_by_age();
    }
    return {};
}

QString SocialProfileLabels::visibility(ProfileVisibility value) const {
    switch (value) {
        case ProfileVisibility::nobody: return texts->socialProfileNobody();
        case ProfileVisibility::contacts: return texts->socialProfileContacts();
        case ProfileVisibility::everyone: return texts->socialProfileEveryone();
    }
    return {};
}

// `none` has a text too, the same entry as `unspecified`. The editor shows it, while
// `socialDisplaySections` leaves `none` out before asking for a label.
QString SocialProfileLabels::availability(ProfileAvailability value) const {
    switch (value) {
        case ProfileAvailability::none: return texts->profileUnspecified();
        case ProfileAvailability::available: return texts->socialProfileAvailable();
        case ProfileAvailability::busy: return texts->socialProfileBusy();
        case ProfileAvailability::doNotDisturb: return texts->socialProfileDoNotDisturb();
    }
    // `socialDisplaySections` takes an empty label as no availability, so a new value without a
    // case here would not count as a shared detail.
    return {};
}

// Callers append the result without testing it, so an interest that lacks a case here would appear
// as an empty entry in the lists.
QString SocialProfileLabels::interest(ProfileInterest value) const {
    switch (value) {
        case ProfileInterest::conversation: return texts->socialProfileInterestConversation();
        case ProfileInterest::music: return texts->socialProfileInterestMusic();
        case ProfileInterest::sport: return texts->socialProfileInterestSport();
        case ProfileInterest::hiking: return texts->socialProfileInterestHiking();
        case ProfileInterest::carpooling: return texts->socialProfileInterestCarpooling();
        case ProfileInterest::games: return texts->socialProfileInterestGames();
        case ProfileInterest::cooking: return texts->socialProfileInterestCooking();
        case ProfileInterest::photography: return texts->socialProfileInterestPhotography();
        case ProfileInterest::studies: return texts->socialProfileInterestStudies();
        case ProfileInterest::travel: return texts->socialProfileInterestTravel();
        case ProfileInterest::volunteering: return texts->socialProfileInterestVolunteering();
    }
    return {};
}

// The colour's name in words, which the editor puts after the avatar's symbol.
QString SocialProfileLabels::colour(ProfileAvatarColor value) const {
    switch (value) {
        case ProfileAvatarColor::blue: return texts->socialProfileColorBlue();
        case ProfileAvatarColor::teal: return texts->socialProfileColorTeal();
        case ProfileAvatarColor::green: return texts->socialProfileColorGreen();
        case ProfileAvatarColor::violet: return texts->socialProfileColorViolet();
        case ProfileAvatarColor::grey: return texts->socialProfileColorGrey();
    }
    return {};
}

// The number is passed on unchecked; the editor and the display ask only when an age is known.
QString SocialProfileLabels::age(std::int64_t years) const { return texts->peerAge(years); }

}  // namespace ulvox

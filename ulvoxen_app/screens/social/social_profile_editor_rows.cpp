/*
 * Builds the rows of the own profile's editor from one input: the fields are chosen first, then
 * each gets its title, summary and visibility, and the last function turns the rows into maps for
 * QML. Nothing is written back, so a visibility shown narrower here leaves the stored one as it
 * is.
 */
#include "ulvoxen_app/screens/social/social_profile_editor_rows.h"

#include <string>

#include <QStringList>

namespace ulvox {

namespace {

const QString kSeparator = QStringLiteral(" \u00B7 ");

// The setting as the profile holds it, before `socialVisibilityShown` narrows it for display.
ProfileVisibility stored(SocialProfileField field, const SocialProfile& profile) {
    switch (field) {
        case SocialProfileField::avatar: return profile.avatarVisibility();
        case SocialProfileField::photo: return profile.photoVisibility();
        case SocialProfileField::about: return profile.aboutVisibility();
        case SocialProfileField::availability: return profile.availabilityVisibility();
        case SocialProfileField::interests: return profile.interestsVisibility();
        case SocialProfileField::age: return profile.ageVisibility();
    }
    // Reached only by a value outside the enum, which then reads as the narrowest visibility. With
    // no default in the switch, compilers can warn when a new field lacks its case.
    return ProfileVisibility::nobody;
}

const char* iconOf(SocialProfileField field) {
    switch (field) {
        case SocialProfileField::avatar: return "face";
        case SocialProfileField::photo: return "image";
        case SocialProfileField::about: return "short_text";
        case SocialProfileField::availability: return "chat_bubble_outline";
        case SocialProfileField::interests: return "interests";
        case SocialProfileField::age: return "person_outline";
    }
    return "person_outline";
}

}  // namespace

std::vector<SocialProfileField> socialEditorFields(bool restricted, std::optional<std::int64_t> age) {
    std::vector<SocialProfileField> fields;
    for (const SocialProfileField field : kSocialProfileFields) {
        // A missing age is tested before it is read. Unrestricted at 16 gives six fields; at 15,
        // with no age, or restricted at 40, the age is left out and five remain.
        if (field == SocialProfileField::age && (restricted || !age || *age < 16)) continue;
        fields.push_back(field);
    }
    return fields;
}

// A case with nothing to show breaks out to the shared "unspecified" text at the end. Availability
// returns directly, because its label for `none` is that same catalogue text.
QString socialFieldSummary(const SocialProfileLabels& labels, SocialProfileField field,
                           const SocialEditorInput& input) {
    const SocialProfile& profile = input.profile;
    switch (field) {
        case SocialProfileField::avatar:
            // The symbol is asked for with the nickname, so this summary can change with the
            // nickname while the profile stays the same.
            return QString::fromStdString(profile.avatar().displaySymbol(input.nickname.toStdString())) + kSeparator +
                   labels.colour(profile.avatar().color());
        case SocialProfileField::photo:
            if (input.hasPhoto) return labels.field(SocialProfileField::photo);
            break;
        case SocialProfileField::about:
            if (!profile.about().empty()) return QString::fromStdString(profile.about());
            break;
        case SocialProfileField::availability: return labels.availability(profile.availability());
        case SocialProfileField::interests:
            if (!profile.interests().empty()) {
                QStringList names;
                for (const ProfileInterest interest : profile.interests()) names.append(labels.interest(interest));
                return names.join(kSeparator);
            }
            break;
        case SocialProfileField::age:
            if (input.age) return labels.age(*input.age);
            break;
    }
    return labels.unspecified;
}

// Only a stored `everyone` is ever narrowed, and then to `contacts`; the other two pass unchanged.
// For an unrestricted user of 17 the age stored as everyone shows contacts, while the about text
// still shows everyone; at 18 both show everyone.
ProfileVisibility socialVisibilityShown(SocialProfileField field, const SocialEditorInput& input) {
    const ProfileVisibility visibility = stored(field, input.profile);
    if (visibility != ProfileVisibility::everyone) return visibility;
    // An unknown age counts as not adult.
    const bool adult = input.age && *input.age >= 18;
    if (input.restricted || (field == SocialProfileField::photo && !input.photoEveryoneAllowed) ||
        (field == SocialProfileField::age && !adult))
        return ProfileVisibility::contacts;
    return visibility;
}

std::vector<SocialEditorRow> socialEditorRows(const SocialProfileLabels& labels, const SocialEditorInput& input) {
    std::vector<SocialEditorRow> rows;
    // Rows keep the order of `kSocialProfileFields`, with no gap where the age is left out.
    for (const SocialProfileField field : socialEditorFields(input.restricted, input.age)) {
        SocialEditorRow row;
        row.field = field;
        row.title = labels.field(field);
        row.summary = socialFieldSummary(labels, field, input);
        row.visibility = socialVisibilityShown(field, input);
        row.visibilityLabel = labels.visibility(row.visibility);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Enums go to QML as integers, so reordering their values changes what the view receives; `name`
// gives it a key that does not depend on the position.
QVariantList socialEditorRowsForView(const SocialProfileLabels& labels, const SocialEditorInput& input) {
    QVariantList list;
    for (const SocialEditorRow& row : socialEditorRows(labels, input))
        list.append(QVariantMap{{QStringLiteral("field"), static_cast<int>(row.field)},
                                {QStringLiteral("name"), QString::fromLatin1(socialProfileFieldName(row.field))},
                                {QStringLiteral("icon"), QString::fromLatin1(iconOf(row.field))},
                                {QStringLiteral("title"), row.title},
                                {QStringLiteral("summary"), row.summary},
                                {QStringLiteral("visibility"), static_cast<int>(row.visibility)},
                                {QStringLiteral("visibilityLabel"), row.visibilityLabel}});
    return list;
}

}  // namespace ulvox

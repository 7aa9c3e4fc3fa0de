// The rows of the own profile's editor: one per field in screen order (the
// age only for an unrestricted user of known age 16 or more), each with its
// one-line summary and its visibility as shown, which never reads
// "Everyone" where that cannot apply (restricted contacts, a public photo
// not allowed now, an age unknown or under 18).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>
#include <QVariant>

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/screens/social/social_profile_labels.h"

namespace ulvox {

struct SocialEditorInput {
    QString nickname;
    SocialProfile profile;
    std::optional<std::int64_t> age;
    bool hasPhoto = false;
    bool restricted = false;
    bool photoEveryoneAllowed = false;
};

struct SocialEditorRow {
    SocialProfileField field = SocialProfileField::avatar;
    QString title;
    QString summary;
    ProfileVisibility visibility = ProfileVisibility::nobody;
    QString visibilityLabel;
};

// The fields the editor lists.
std::vector<SocialProfileField> socialEditorFields(bool restricted, std::optional<std::int64_t> age);
QString socialFieldSummary(const SocialProfileLabels& labels, SocialProfileField field, const SocialEditorInput& input);
ProfileVisibility socialVisibilityShown(SocialProfileField field, const SocialEditorInput& input);
std::vector<SocialEditorRow> socialEditorRows(const SocialProfileLabels& labels, const SocialEditorInput& input);
// The rows for the editor view: [{field, name, icon, title, summary,
// visibility, visibilityLabel}], `field` and `visibility` as positions.
QVariantList socialEditorRowsForView(const SocialProfileLabels& labels, const SocialEditorInput& input);

}  // namespace ulvox

/*
 * Keeps the choice as two collections: m_working says which groups are checked, m_order in what
 * order they were remembered or added. toggle() updates both, rows() reads the first to draw the
 * check marks, and chosen() joins them into the ordered list that the caller saves.
 */
#include "ulvoxen_app/screens/safety/safety_groups_controller.h"

#include <algorithm>

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/kit/nickname_format.h"
#include "ulvoxen_app/screens/safety/safety_status_screens.h"

namespace ulvox {

SafetyGroupsController::SafetyGroupsController(std::vector<safety::SafetyGroupView> groups,
                                               std::vector<std::string> selection, bool configureOnly,
                                               const AppLocalizations& texts, QObject* parent)
    : QObject(parent), m_groups(std::move(groups)), m_order(std::move(selection)) {
    // Filled from m_order, because selection has already been moved into it.
    m_working.insert(m_order.begin(), m_order.end());
    // Built once, so the reference to the localizations is not needed after construction.
    m_texts = {{QStringLiteral("title"), texts.safetyConfigure()},
               {QStringLiteral("hint"), texts.safetyChooseHint()},
               {QStringLiteral("cancel"), texts.cancel()},
               {QStringLiteral("submit"), configureOnly ? texts.save_changes() : texts.safetySend()}};
}

QVariantList SafetyGroupsController::rows() const {
    QVariantList rows;
    for (const safety::SafetyGroupView& group : m_groups) {
        const QString title = QString::fromStdString(sanitizeNickname(group.name, 80));
        rows << QVariantMap{{QStringLiteral("id"), QString::fromStdString(group.id)},
                            {QStringLiteral("title"), title},
                            {QStringLiteral("subtitle"), safetyMembersLine(group.memberNames)},
                            {QStringLiteral("rightToLeft"), nicknameIsRightToLeft(title)},
                            {QStringLiteral("checked"), m_working.contains(group.id)}};
    }
    return rows;
}

// Repeats in the remembered list are dropped: with a, a, b remembered and all checked, the result
// is a, b. A remembered identifier without a row stays in the result, since m_working holds it
// too.
std::vector<std::string> SafetyGroupsController::chosen() const {
    std::vector<std::string> ids;
    for (const std::string& id : m_order) {
        if (m_working.contains(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    for (const safety::SafetyGroupView& group : m_groups) {
        if (m_working.contains(group.id) && std::find(ids.begin(), ids.end(), group.id) == ids.end()) {
            ids.push_back(group.id);
        }
    }
    return ids;
}

// Unchecking leaves the identifier in m_order, so checking it again restores its old place: from
// a, b, unchecking a gives b, and checking it again gives a, b and not b, a.
void SafetyGroupsController::toggle(const QString& groupId) {
    const std::string id = groupId.toStdString();
    if (!m_working.erase(id)) {
        m_working.insert(id);
        if (std::find(m_order.begin(), m_order.end(), id) == m_order.end()) m_order.push_back(id);
    }
    Q_EMIT changed();
}

}  // namespace ulvox

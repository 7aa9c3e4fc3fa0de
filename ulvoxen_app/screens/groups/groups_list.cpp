/*
 * Turns a snapshot of private groups into sorted, localized display rows and feeds them to a list
 * model with small change signals. groupListRows walks the messages of each group once, gathering
 * the unread count and the last shown message, and then sorts on values that are not part of a
 * row. GroupsListModel::setRows compares such a result with the rows it holds, by group id, and
 * announces each difference to the views. The helpers at the top read loosely typed message maps,
 * so a field that is absent or of the wrong type becomes an empty text or no time instead of an
 * error.
 */
#include "ulvoxen_app/screens/groups/groups_list.h"

#include <algorithm>
#include <optional>

#include <QDateTime>
#include <QStringList>

#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/l10n/fallback_formatting.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/utils/express_labels.h"

namespace ulvox {
namespace {

// The reference points into the message or to one static empty string, so it stays valid only as
// long as the message map does.
const std::string& textOf(const ValueMap& message, const char* key) {
    static const std::string empty;
    const Value* value = message.find(key);
    return value != nullptr && value->isText() ? value->asText() : empty;
}

// No value means that "time" is absent or not an integer, which the callers tell apart from a time
// of 0.
std::optional<std::int64_t> timeOf(const ValueMap& message) {
    const Value* value = message.find("time");
    if (value == nullptr || !value->isInteger()) return std::nullopt;
    return value->asInteger();
}

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Pairs a row with the time it sorts by, because the row itself carries only the written label.
struct Sorted {
    GroupRow row;
    std::int64_t lastShown = 0;
};

}  // namespace

// Both instants are taken to the same zone before their dates are compared, so the calendar day
// decides and not the distance: a message of 23:50 read at 00:10 is twenty minutes old and still
// gets the date. The ISO form is used when the locale formatting gives nothing.
QString groupTimeLabel(std::int64_t messageMs, std::int64_t nowMs, const QTimeZone& zone, const LocaleCode& locale) {
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(messageMs, zone);
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(nowMs, zone);
    const auto written = formatDateSkeleton(locale, at.date() == now.date() ? u"jm" : u"yMd", at);
    return written ? *written : at.toString(Qt::ISODate);
}

// Null groups and null messages are skipped. Every remaining group gives exactly one row, declined
// ones included.
std::vector<GroupRow> groupListRows(const GroupListInputs& inputs, const AppLocalizations& texts) {
    const LocaleCode locale = LocaleCode::parse(texts.localeName());
    std::vector<Sorted> sorted;
    sorted.reserve(inputs.groups.size());
    for (const auto& shared : inputs.groups) {
        if (!shared) continue;
        const PrivateGroup& group = *shared;
        Sorted entry;
        GroupRow& row = entry.row;
        row.id = group.id();
        row.name = fromUtf8(group.name());
        row.invitation = !group.accepted && !group.declined;
        row.declined = group.declined;
        row.gathering = group.gathering().has_value();
        const ValueMap* lastShown = nullptr;
        for (const GroupEntryMap& message : group.messages) {
            if (!message) continue;
            // A hidden message is left out before it can become the preview, the sort time or an
            // unread count. Without a `shows` callback every message counts as shown.
            if (inputs.shows && !inputs.shows(textOf(*message, "id"), textOf(*message, "author"))) continue;
            lastShown = message.get();
            const Value* read = message->find("read");
            const bool isRead = read != nullptr && read->isBool() && read->asBool();
            // A "read" that is absent or not a boolean counts as unread. Messages whose author is
            // the local id are never counted, whatever their flag says.
            if (!isRead && textOf(*message, "author") != inputs.localId) ++row.unread;
        }
        if (lastShown != nullptr) {
            // A last shown message without a time sorts as 0, the same as a group with no shown
            // message.
            entry.lastShown = timeOf(*lastShown).value_or(0);
            const Value* express = lastShown->find("express");
            const Value* text = lastShown->find("text");
            const QString fallback = text != nullptr && text->isText() ? fromUtf8(text->asText()) : QString();
            row.preview = express != nullptr ? expressText(texts, *express, fallback) : fallback;
        }
        if (row.unread > 0) row.unreadLabel = texts.groupUnreadCount(row.unread);
        row.detail = group.declined ? texts.groupInactive()
                                    : texts.groupMembersCount(static_cast<qint64>(group.joined.size()));
        // The label shows when the group holds any message, hidden or not.
        for (auto it = group.messages.rbegin(); it != group.messages.rend(); ++it) {
            // The search goes from the newest entry backwards and stops at the first one that is
            // not null, even when it has no time; the label then stays empty instead of taking an
            // older message's time.
            if (!*it) continue;
            if (const auto time = timeOf(**it)) row.timeText = groupTimeLabel(*time, inputs.nowMs, inputs.zone, locale);
            break;
        }
        if (row.invitation) {
            QStringList names;
            if (const PeerProfile* owner = group.member(group.owner())) names << fromUtf8(isolatedNickname(owner->name));
            for (const std::string& name : group.invitationNames) names << fromUtf8(isolatedNickname(name));
            row.invitees = names.join(QStringLiteral(" · "));
            // Only invitations are checked; other rows keep the default of true. An unset callback
            // permits.
            row.permitted = !inputs.permitted || inputs.permitted(group);
            if (!row.permitted) {
                row.permissionNote =
                    group.rosterCommitments() ? texts.groupInPersonRequired() : texts.groupRosterUnavailable();
            }
        }
        sorted.push_back(std::move(entry));
    }
    // Example: an invitation without messages comes before a group last shown at 9000, which comes
    // before one at 5000. At equal times the names decide by character code, so "Zoo" comes before
    // "apple". Rows equal in all three keep the order of the snapshot.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
        if (a.row.invitation != b.row.invitation) return a.row.invitation;
        if (a.lastShown != b.lastShown) return a.lastShown > b.lastShown;
        return QString::compare(a.row.name, b.row.name, Qt::CaseSensitive) < 0;
    });
    std::vector<GroupRow> rows;
    rows.reserve(sorted.size());
    for (Sorted& entry : sorted) rows.push_back(std::move(entry.row));
    return rows;
}

int GroupsListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent has no children, as a flat list model must answer.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant GroupsListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const GroupRow& row = m_rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case IdRole: return fromUtf8(row.id);
    case InvitationRole: return row.invitation;
    case DeclinedRole: return row.declined;
    case GatheringRole: return row.gathering;
    case PermittedRole: return row.permitted;
    case NameRole: return row.name;
    case PreviewRole: return row.preview;
    case UnreadRole: return row.unread;
    case UnreadLabelRole: return row.unreadLabel;
    case DetailRole: return row.detail;
    case TimeRole: return row.timeText;
    case InviteesRole: return row.invitees;
    case PermissionNoteRole: return row.permissionNote;
    default: return {};
    }
}

QHash<int, QByteArray> GroupsListModel::roleNames() const {
    return {{IdRole, "groupId"},           {InvitationRole, "invitation"}, {DeclinedRole, "declined"},
            {GatheringRole, "gathering"},  {PermittedRole, "permitted"},   {NameRole, "name"},
            {PreviewRole, "preview"},      {UnreadRole, "unread"},         {UnreadLabelRole, "unreadLabel"},
            {DetailRole, "detail"},        {TimeRole, "timeText"},         {InviteesRole, "invitees"},
            {PermissionNoteRole, "permissionNote"}};
}

// Example: with A, B, C held and C, A, D wanted, B is removed first, C is then moved from 1 to 0,
// A is already in place, and D is inserted at 2.
void GroupsListModel::setRows(std::vector<GroupRow> rows) {
    const auto wanted = [&rows](const std::string& id) {
        return std::any_of(rows.begin(), rows.end(), [&id](const GroupRow& row) { return row.id == id; });
    };
    // Going from the end keeps the indexes of the rows still to be checked unchanged after a
    // removal.
    for (int i = static_cast<int>(m_rows.size()) - 1; i >= 0; --i) {
        if (wanted(m_rows[static_cast<std::size_t>(i)].id)) continue;
        beginRemoveRows({}, i, i);
        m_rows.erase(m_rows.begin() + i);
        endRemoveRows();
    }
    for (std::size_t target = 0; target < rows.size(); ++target) {
        // The rows before `target` are already final, so the search starts there, and a row found
        // elsewhere lies further down. A move therefore goes only upwards, where the destination
        // given to beginMoveRows equals the final index.
        const auto found = std::find_if(m_rows.begin() + static_cast<std::ptrdiff_t>(target), m_rows.end(),
                                        [&](const GroupRow& row) { return row.id == rows[target].id; });
        const int at = static_cast<int>(target);
        if (found == m_rows.end()) {
            beginInsertRows({}, at, at);
            m_rows.insert(m_rows.begin() + at, rows[target]);
            endInsertRows();
            continue;
        }
        const int from = static_cast<int>(found - m_rows.begin());
        if (from != at) {
            beginMoveRows({}, from, from, {}, at);
            // The row is taken out before the erase, which invalidates `found`.
            GroupRow moved = std::move(*found);
            m_rows.erase(found);
            m_rows.insert(m_rows.begin() + at, std::move(moved));
            endMoveRows();
        }
        GroupRow& held = m_rows[target];
        // Unchanged rows emit nothing, so their delegates are not updated.
        if (!(held == rows[target])) {
            held = rows[target];
            const QModelIndex changed = index(at);
            Q_EMIT dataChanged(changed, changed);
        }
    }
}

}  // namespace ulvox

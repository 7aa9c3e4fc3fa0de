// The rows of the private groups list, worked out from one snapshot of the
// group engine's records: pending invitations first, then by the last
// message the community policy lets through (latest first), then by name;
// unread counts and previews count only shown messages, while the time
// label is that of the last stored message. GroupsListModel holds the rows
// keyed by group id and changes them row by row, so that an invitation
// card's busy state follows its group when the order changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QTimeZone>

#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class PrivateGroup;
struct LocaleCode;

struct GroupListInputs {
    std::vector<std::shared_ptr<const PrivateGroup>> groups;
    // The identifier that this device's own group messages carry as author.
    std::string localId;
    // The community policy's verdict on a message id and its author.
    std::function<bool(const std::string& messageId, const std::string& author)> shows;
    std::function<bool(const PrivateGroup& group)> permitted;
    std::int64_t nowMs = 0;
    QTimeZone zone = QTimeZone::systemTimeZone();
};

struct GroupRow {
    std::string id;
    bool invitation = false;
    bool declined = false;
    bool gathering = false;
    bool permitted = true;
    QString name;
    QString preview;
    int unread = 0;
    QString unreadLabel;
    // "Inactive group" or the member count.
    QString detail;
    QString timeText;
    // Invitation only: the owner and the invited names, and why joining is
    // not permitted (empty when it is).
    QString invitees;
    QString permissionNote;

    bool operator==(const GroupRow&) const = default;
};

std::vector<GroupRow> groupListRows(const GroupListInputs& inputs, const AppLocalizations& texts);

// The time of day when the message is from the current local day, else the
// short date.
// The time of day for a message of the current day, else the short date, in
// the formats every other list and bubble of the application writes.
QString groupTimeLabel(std::int64_t messageMs, std::int64_t nowMs, const QTimeZone& zone, const LocaleCode& locale);

class GroupsListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        InvitationRole,
        DeclinedRole,
        GatheringRole,
        PermittedRole,
        NameRole,
        PreviewRole,
        UnreadRole,
        UnreadLabelRole,
        DetailRole,
        TimeRole,
        InviteesRole,
        PermissionNoteRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Moves, inserts, removes and changes rows until the model holds `rows`;
    // a row that stays is never removed and inserted again.
    void setRows(std::vector<GroupRow> rows);
    const std::vector<GroupRow>& rows() const { return m_rows; }

private:
    std::vector<GroupRow> m_rows;
};

}  // namespace ulvox

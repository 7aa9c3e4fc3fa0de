// The conversation list as a list model: one row per person or joined
// group, keyed by "contact-" or "group-card-" and the identifier. A new
// build of the rows reaches the view as removals, moves and inserts of
// single rows and a dataChanged for rows whose content changed, never as a
// reset, so a delegate (and what the user expanded in it) follows its row
// when the order changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QVariantList>

#include "ulvoxen_app/screens/people/conversation_entries.h"

namespace ulvox {

// What a row shows beside its entry, in final texts.
struct ConversationRow {
    ConversationEntry entry;
    QString preview;
    QString timeText;
    QString statusText;
    int unreadCount = 0;
    // "{n} unread messages", what a screen reader hears of the badge.
    QString unreadLabel;
    bool online = false;
    bool nearby = false;
    // The person's identity is verified: the verified-user icon beside the
    // name; in people mode otherwise the verification badge.
    bool verified = false;
    // "Verified device", the icon's tooltip and label, while verified.
    QString verifiedLabel;
    // People mode: the gender's name ("male", "female", "other"; empty
    // when unspecified), "{age} years old" or empty, and the person menu's
    // entries as [{value, label}] in their order.
    QString gender;
    QString ageText;
    QVariantList menu;
    // When timeText's wording goes stale (the list's monotonic clock);
    // none while it stays. Not content: the view never shows it.
    std::optional<std::chrono::milliseconds> timeStaleAt;

    bool sameContent(const ConversationRow& other) const;
};

class ConversationListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        KeyRole = Qt::UserRole + 1,
        IdRole,
        IsGroupRole,
        NameRole,
        PreviewRole,
        TimeTextRole,
        StatusTextRole,
        UnreadCountRole,
        OnlineRole,
        NearbyRole,
        ExpandedRole,
        UnreadLabelRole,
        GenderRole,
        AgeTextRole,
        MenuRole,
        VerifiedRole,
        VerifiedLabelRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    std::size_t size() const { return m_rows.size(); }
    const ConversationRow& at(std::size_t row) const { return m_rows.at(row); }
    std::optional<std::size_t> indexOf(const std::string& key) const;

    // Brings the rows to `rows` (keys unique) one change at a time.
    void update(std::vector<ConversationRow> rows);
    // The rows' order, as `before` says of two rows.
    using Order = std::function<bool(const ConversationRow&, const ConversationRow&)>;
    // Puts the listed row of `row`'s key where `before` places it among the
    // others, already in that order: one move at most, and a change when
    // its content differs. False, changing nothing, when no row has the key.
    bool place(ConversationRow row, const Order& before);
    // A new wording of the row's time, and when it goes stale.
    void retime(std::size_t row, QString timeText, std::optional<std::chrono::milliseconds> staleAt);

    // Whether the row of `key` is expanded; kept by key, so it survives
    // moves and lasts until the row leaves the list.
    Q_INVOKABLE void setExpanded(const QString& key, bool expanded);
    bool isExpanded(const std::string& key) const { return m_expanded.count(key) != 0; }

private:
    std::vector<ConversationRow> m_rows;
    std::set<std::string> m_expanded;
};

}  // namespace ulvox

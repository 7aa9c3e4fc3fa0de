// ChatListModel: what the conversation screen lists over the messages
// controller's MessageListModel, newest first. It leaves out what the
// community policy hides, folds the author updates of an SOS into the SOS
// they belong to while that SOS is listed, and adds the roles the screen
// draws from: the entry's kind, the day header above the oldest message of
// each local day, the retained text that carries the renewal prompt, the
// reaction being sent, and a revision that changes whenever what a row's
// bubble shows changed.
//
// It follows the source one step at a time: a page is one insert, a status
// or reaction change one dataChanged, and the row whose day header moves
// gets one dataChanged of its own. It is reset only when the source is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QSortFilterProxyModel>
#include <QString>
#include <QTimeZone>

#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

class MessageListModel;

class ChatListModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    enum Role {
        KindRole = Qt::UserRole + 100,
        DayHeaderRole,
        DayKeyRole,
        RetainedRole,
        ReactionPendingRole,
        RevisionRole,
    };

    // The pending reaction of a message: a choice, or none for a removal.
    using PendingReaction = std::optional<PrivateReactionChoice>;
    // The day header's text for a local date.
    using DayFormat = std::function<QString(const QDate& day)>;

    explicit ChatListModel(QObject* parent = nullptr);
    ~ChatListModel() override;

    // The source stays owned by its controller.
    void setMessages(MessageListModel* messages);
    MessageListModel* messages() const { return m_messages; }
    // What the community policy shows; everything without one.
    void setShows(std::function<bool(const Message&)> shows);
    void setDayFormat(DayFormat format) { m_dayFormat = std::move(format); }
    void setTimeZone(QTimeZone zone) { m_zone = std::move(zone); }

    QHash<int, QByteArray> roleNames() const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // The listed message of a row.
    const Message& messageAt(int row) const;
    std::optional<int> rowOf(const std::string& uniqueId) const;
    // The listed author updates of the SOS (an empty list for any other
    // message): the updates whose SOS is listed, in list order.
    std::vector<Message> sosUpdatesOf(const Message& sos) const;
    bool hasDayHeader(int row) const;
    QDate localDay(const Message& message) const;

    // The retained text's row gets the renewal prompt; one dataChanged for
    // the row that loses it and one for the row that gains it.
    void setRetained(std::optional<std::string> uniqueId);
    const std::optional<std::string>& retained() const { return m_retained; }
    void setPending(const std::string& uniqueId, PendingReaction choice);
    void clearPending(const std::string& uniqueId);
    const std::map<std::string, PendingReaction>& pending() const { return m_pending; }
    // What the bubbles are given changed for every row (consent, the
    // reaction channel): one dataChanged over all rows.
    void touchAll();
    // The community policy changed: rows come and go one step at a time.
    void refilter();

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    // (unique id, sender, addressee) of every SOS in the source.
    bool sosListed(const Message& update) const;
    void rebuildSosIndex();
    std::optional<std::string> sosKey(const Message& message) const;
    // Counts the source rows' SOS in (delta 1) or out (-1).
    void countSos(int first, int last, int delta);
    void sosChanged(int first, int last);
    void touchRow(const std::string& uniqueId, const QList<int>& roles);
    void dayNeighbourChanged(int row);

    MessageListModel* m_messages = nullptr;
    std::function<bool(const Message&)> m_shows;
    DayFormat m_dayFormat;
    QTimeZone m_zone = QTimeZone::systemTimeZone();
    std::optional<std::string> m_retained;
    std::map<std::string, PendingReaction> m_pending;
    std::uint32_t m_epoch = 0;
    // SOS triples listed in the source, counted (a triple may repeat).
    std::map<std::string, int> m_sos;
    // The index the filter last folded by.
    std::map<std::string, int> m_foldedSos;
    std::vector<QMetaObject::Connection> m_connections;
};

// The key of an SOS or of the SOS an author update refers to.
std::string chatSosKey(const std::string& uniqueId, const std::string& sender, const std::string& addressee);

}  // namespace ulvox

// The cards of the private Bitchat page and what their actions sheet offers.
//
// BitchatPrivateRowsModel holds the page's visible rows (at most a page of
// 256) for the QML list; update() changes it row by row, so that a receipt
// turning one row "Read" rebuilds that card alone and the others keep their
// items (and the read pass its line keys). bitchatPrivateActions is the
// table of the actions a row's sheet offers.
#pragma once

#include <cstdint>
#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QVariantMap>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/storage/sql/sql_value.h"

namespace ulvox {

// The status text of an own message in stored state `state` (queued 0,
// sent 1, delivered 2, read 3, failed 4, sent without retry 5); empty for a
// state this version does not know.
QString bitchatPrivateStatus(const AppLocalizations& texts, std::int64_t state);

// One action of the sheet: its key ("copy", "retry", "hide", "report",
// "unblock", "block"), its label and its icon.
struct BitchatPrivateAction {
    QString key;
    QString label;
    QString icon;
    bool operator==(const BitchatPrivateAction&) const = default;
};

// What decides the offered actions besides the row.
struct BitchatPrivateActionContext {
    // A live conversation whose consent is accepted.
    bool acceptedConversation = false;
    // The peer's Noise key is known.
    bool noiseKnown = false;
    bool blocked = false;
};

// The actions a row's sheet offers, in their order.
std::vector<BitchatPrivateAction> bitchatPrivateActions(const AppLocalizations& texts, const SqlRow& row,
                                                        const BitchatPrivateActionContext& context);

class BitchatPrivateRowsModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role {
        KeyRole = Qt::UserRole + 1,
        SequenceRole,
        OutgoingRole,
        KindRole,
        StateRole,
        StatusRole,
        LinesRole,
        LabelRole,
    };

    explicit BitchatPrivateRowsModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return static_cast<int>(m_rows.size()); }

    // Replaces the rows with `rows` (each a card's map with at least
    // "sequence"), in ascending sequence: rows gone are removed, new ones
    // inserted and changed ones reported, each on its own; rows that stayed
    // the same are not touched.
    void update(const QVariantList& rows);
    // The card's map at `index`; empty outside.
    QVariantMap at(int index) const;
    // Counts of the changes the last update reported, for the tests.
    struct Changes {
        int inserted = 0;
        int removed = 0;
        int changed = 0;
    };
    Changes lastChanges() const { return m_last; }

Q_SIGNALS:
    void countChanged();

private:
    std::vector<QVariantMap> m_rows;
    Changes m_last;
};

}  // namespace ulvox

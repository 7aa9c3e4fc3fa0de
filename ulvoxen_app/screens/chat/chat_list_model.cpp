/*
 * Filters the conversation's messages for the screen and adds per-row facts such as day headers
 * and a revision number. Rows run from newest to oldest, so row + 1 is the older neighbour.
 * Updates to an SOS are left out of the list while their SOS is shown, and are handed out through
 * the SOS instead. That depends on a counted index of shown SOS messages, which has to be current
 * before the proxy filters a row. State kept beside the messages, such as pending reactions,
 * reaches the bubbles by altering the revision.
 */
#include "ulvoxen_app/screens/chat/chat_list_model.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <QDateTime>

#include "ulvoxen_app/screens/messages/message_list_model.h"

namespace ulvox {

std::string chatSosKey(const std::string& uniqueId, const std::string& sender, const std::string& addressee) {
    // Unit separators cannot occur in device ids or message ids.
    return uniqueId + '\x1f' + sender + '\x1f' + addressee;
}

ChatListModel::ChatListModel(QObject* parent) : QSortFilterProxyModel(parent) {
    setDynamicSortFilter(true);
    // A row whose older neighbour changed may gain or lose its day header.
    connect(this, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int) { dayNeighbourChanged(first - 1); });
    connect(this, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int) { dayNeighbourChanged(first - 1); });
}

ChatListModel::~ChatListModel() {
    for (const auto& connection : m_connections) disconnect(connection);
}

void ChatListModel::setMessages(MessageListModel* messages) {
    for (const auto& connection : m_connections) disconnect(connection);
    m_connections.clear();
    // Set before setSourceModel, because the filter reads messages through this pointer.
    m_messages = messages;
    if (messages) {
        // Before the proxy's own handlers: the SOS index must be current
        // when the proxy asks about the rows that arrive. It follows the
        // rows that change, so an arrival costs the same however many rows
        // are loaded.
        m_connections.push_back(connect(messages, &QAbstractItemModel::rowsInserted, this,
                                        [this](const QModelIndex&, int first, int last) { countSos(first, last, 1); }));
        m_connections.push_back(connect(messages, &QAbstractItemModel::rowsAboutToBeRemoved, this,
                                        [this](const QModelIndex&, int first, int last) { countSos(first, last, -1); }));
        m_connections.push_back(connect(messages, &QAbstractItemModel::modelReset, this, [this] { rebuildSosIndex(); }));
        m_connections.push_back(connect(messages, &QAbstractItemModel::dataChanged, this,
                                        [this](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
                                            sosChanged(topLeft.row(), bottomRight.row());
                                        }));
    }
    rebuildSosIndex();
    // Qt runs slots in the order they were connected, and the proxy connects its own here.
    // Connections made above therefore run before its filtering, those made below after it.
    setSourceModel(messages);
    if (messages) {
        // After them: updates listed before their SOS arrived fold into it.
        const auto folds = [this] {
            // Example: an update is listed, then its SOS arrives. The index gains a key that
            // m_foldedSos lacks, so the rows are filtered again and the update leaves the list.
            // Removing the SOS brings it back the same way.
            if (m_foldedSos != m_sos) refilter();
        };
        m_connections.push_back(connect(messages, &QAbstractItemModel::rowsInserted, this, folds));
        m_connections.push_back(connect(messages, &QAbstractItemModel::rowsRemoved, this, folds));
        m_connections.push_back(connect(messages, &QAbstractItemModel::dataChanged, this, folds));
    }
    m_foldedSos = m_sos;
}

void ChatListModel::setShows(std::function<bool(const Message&)> shows) {
    m_shows = std::move(shows);
    // The index counts shown SOS messages only, so a new predicate changes it, and it must be
    // rebuilt before the rows are filtered by it.
    rebuildSosIndex();
    refilter();
}

void ChatListModel::refilter() {
    // Remembers the index the rows are filtered by; a later difference from m_sos tells that
    // filtering is due again.
    m_foldedSos = m_sos;
    invalidateRowsFilter();
}

void ChatListModel::rebuildSosIndex() {
    m_sos.clear();
    if (!m_messages) return;
    for (const Message& message : m_messages->rows()) {
        if (const auto key = sosKey(message)) ++m_sos[*key];
    }
}

// Gives no key for a hidden SOS, so its updates stay listed as rows of their own rather than
// vanishing with it.
std::optional<std::string> ChatListModel::sosKey(const Message& message) const {
    if (!message.sos || (m_shows && !m_shows(message))) return std::nullopt;
    return chatSosKey(message.uniqueId, message.fromDeviceId, message.toDeviceId);
}

// Removal is counted while the rows are still there to be read. Two rows with one key count 2, and
// removing one leaves 1, so updates stay folded. A key at zero is erased, since both the lookups
// and the comparison with m_foldedSos go by the keys present.
void ChatListModel::countSos(int first, int last, int delta) {
    if (!m_messages) return;
    for (int row = std::max(first, 0); row <= last && static_cast<std::size_t>(row) < m_messages->size(); ++row) {
        const auto key = sosKey(m_messages->at(static_cast<std::size_t>(row)));
        if (!key) continue;
        const int count = (m_sos[*key] += delta);
        if (count <= 0) m_sos.erase(*key);
    }
}

void ChatListModel::sosChanged(int first, int last) {
    if (!m_messages) return;
    // A row that became or stopped being an SOS: the index is read again.
    for (int row = std::max(first, 0); row <= last && static_cast<std::size_t>(row) < m_messages->size(); ++row) {
        const Message& message = m_messages->at(static_cast<std::size_t>(row));
        // The row already holds its new values here. If its sos was just cleared, only the key
        // still in the index tells that it used to be one.
        if (message.sos || m_sos.count(chatSosKey(message.uniqueId, message.fromDeviceId, message.toDeviceId)) != 0) {
            rebuildSosIndex();
            return;
        }
    }
}

// An update matches by the SOS's id and by the same sender and addressee, so one from another
// device is not folded. Without a storedAt it also keeps its own row.
bool ChatListModel::sosListed(const Message& update) const {
    if (!update.sosUpdate || !update.storedAt) return false;
    return m_sos.count(chatSosKey(update.sosUpdate->reference, update.fromDeviceId, update.toDeviceId)) != 0;
}

bool ChatListModel::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
    if (!m_messages || sourceRow < 0 || static_cast<std::size_t>(sourceRow) >= m_messages->size()) return false;
    const Message& message = m_messages->at(static_cast<std::size_t>(sourceRow));
    if (m_shows && !m_shows(message)) return false;
    return !sosListed(message);
}

// Needs a source and a valid row of this model; neither is checked.
const Message& ChatListModel::messageAt(int row) const {
    const QModelIndex source = mapToSource(index(row, 0));
    return m_messages->at(static_cast<std::size_t>(source.row()));
}

std::optional<int> ChatListModel::rowOf(const std::string& uniqueId) const {
    if (!m_messages) return std::nullopt;
    const auto sourceRow = m_messages->indexOf(uniqueId);
    if (!sourceRow) return std::nullopt;
    // A message that is loaded but filtered out has no row here, so it gives nothing, just like an
    // unknown id.
    const QModelIndex mapped = mapFromSource(m_messages->index(static_cast<int>(*sourceRow), 0));
    if (!mapped.isValid()) return std::nullopt;
    return mapped.row();
}

std::vector<Message> ChatListModel::sosUpdatesOf(const Message& sos) const {
    std::vector<Message> updates;
    if (!sos.sos || !m_messages) return updates;
    for (const Message& message : m_messages->rows()) {
        // These conditions must stay in step with sosListed: an update hidden there but not
        // collected here would be shown nowhere.
        if (!message.sosUpdate || !message.storedAt) continue;
        if (m_shows && !m_shows(message)) continue;
        if (message.sosUpdate->reference == sos.uniqueId && message.fromDeviceId == sos.fromDeviceId &&
            message.toDeviceId == sos.toDeviceId) {
            updates.push_back(message);
        }
    }
    return updates;
}

QDate ChatListModel::localDay(const Message& message) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(message.dateTime.time_since_epoch()).count();
    // The zone decides the day: 23:30 UTC already belongs to the next day at UTC+2.
    return QDateTime::fromMSecsSinceEpoch(ms, m_zone).date();
}

// The oldest row of each day carries the header. With rows Tuesday, Tuesday, Monday, row 0 has
// none, row 1 has Tuesday's, and row 2, being last, has Monday's.
bool ChatListModel::hasDayHeader(int row) const {
    if (row < 0 || row >= rowCount()) return false;
    if (row == rowCount() - 1) return true;
    return localDay(messageAt(row)) != localDay(messageAt(row + 1));
}

QHash<int, QByteArray> ChatListModel::roleNames() const {
    QHash<int, QByteArray> names = QSortFilterProxyModel::roleNames();
    names.insert(KindRole, "kind");
    names.insert(DayHeaderRole, "dayHeader");
    names.insert(DayKeyRole, "dayKey");
    names.insert(RetainedRole, "retained");
    names.insert(ReactionPendingRole, "reactionPending");
    names.insert(RevisionRole, "revision");
    return names;
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const {
    // Roles below KindRole go to the base class; from KindRole up they are answered here, unknown
    // ones with an empty value.
    if (role < KindRole || !index.isValid() || !m_messages) return QSortFilterProxyModel::data(index, role);
    const Message& message = messageAt(index.row());
    switch (role) {
    case KindRole:
        return message.messageType == MessageType::contactCard ? QStringLiteral("card") : QStringLiteral("bubble");
    case DayHeaderRole: {
        if (!hasDayHeader(index.row())) return QString();
        const QDate day = localDay(message);
        return m_dayFormat ? m_dayFormat(day) : day.toString(Qt::ISODate);
    }
    case DayKeyRole:
        return QStringLiteral("day-") + localDay(message).toString(Qt::ISODate);
    case RetainedRole:
        return m_retained && *m_retained == message.uniqueId;
    case ReactionPendingRole:
        return m_pending.count(message.uniqueId) != 0;
    // ChatEntry refills only when this number differs, so whatever alters a bubble has to be mixed
    // in.
    case RevisionRole: {
        std::size_t seed = std::hash<Message>{}(message);
        const auto pending = m_pending.find(message.uniqueId);
        if (pending != m_pending.end()) {
            // A pending entry with no choice adds 0 and a choice of value 0 adds 1, so the two
            // give different seeds.
            seed ^= 0x9e3779b97f4a7c15ULL + (pending->second ? static_cast<std::size_t>(*pending->second) + 1 : 0);
        }
        seed ^= static_cast<std::size_t>(m_epoch) * 0x100000001b3ULL;
        if (m_retained && *m_retained == message.uniqueId) seed = ~seed;
        // Keeps 31 bits, so the int is never negative.
        return static_cast<int>(seed & 0x7fffffff);
    }
    default:
        return {};
    }
}

void ChatListModel::touchRow(const std::string& uniqueId, const QList<int>& roles) {
    const auto row = rowOf(uniqueId);
    if (!row) return;
    const QModelIndex changed = index(*row, 0);
    Q_EMIT dataChanged(changed, changed, roles);
}

// When 20 older messages follow 50 loaded rows, first is 50 and row 49 is announced: it had a
// header as the last row and may now lose it. An insertion at the top passes -1, which is ignored.
void ChatListModel::dayNeighbourChanged(int row) {
    if (row < 0 || row >= rowCount()) return;
    const QModelIndex changed = index(row, 0);
    Q_EMIT dataChanged(changed, changed, {DayHeaderRole});
}

void ChatListModel::setRetained(std::optional<std::string> uniqueId) {
    if (uniqueId == m_retained) return;
    // The new value is in place before either row is announced, so views that read back at once
    // see the old row unmarked and the new one marked.
    const auto before = std::exchange(m_retained, std::move(uniqueId));
    if (before) touchRow(*before, {RetainedRole, RevisionRole});
    if (m_retained) touchRow(*m_retained, {RetainedRole, RevisionRole});
}

void ChatListModel::setPending(const std::string& uniqueId, PendingReaction choice) {
    m_pending[uniqueId] = choice;
    touchRow(uniqueId, {ReactionPendingRole, RevisionRole});
}

void ChatListModel::clearPending(const std::string& uniqueId) {
    if (m_pending.erase(uniqueId) == 0) return;
    touchRow(uniqueId, {ReactionPendingRole, RevisionRole});
}

void ChatListModel::touchAll() {
    // Raised first, so that every row's revision has changed when the signal makes views read it.
    // This refills bubbles whose message itself stayed the same.
    ++m_epoch;
    if (rowCount() == 0) return;
    Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, 0), {RevisionRole});
}

}  // namespace ulvox

/*
 * Keeps private rooms in two layers: a map in key order of what has been read, and the filtered
 * vector that the view's rows mirror. Page reads and change reads run as coroutines that update
 * the map and then call rebuild, which edits the rows to match; a new search text goes straight to
 * rebuild. Each read carries a check on a token that dies with the model, and after a wait that
 * check comes before any member is touched. The port holds the room service weakly, and once the
 * service is gone the next rebuild empties the rows.
 */
#include "ulvoxen_app/screens/people/private_room_list.h"

#include <exception>

#include <QCoroTask>
#include <QDebug>

#include "ulvoxen_app/transport_service/feature/private_room_service.h"

namespace ulvox {

namespace {

PrivateRoomRow rowOf(const PrivateRoomRecord& record) {
    return PrivateRoomRow{record.invitation.roomId, QString::fromStdString(record.invitation.roomName)};
}

class ServicePrivateRooms final : public PrivateRoomPort {
public:
    explicit ServicePrivateRooms(std::shared_ptr<PrivateRoomService> service) : m_service(std::move(service)) {}

    bool available() const override {
        const auto service = m_service.lock();
        return service && service->available();
    }
    QCoro::Task<std::vector<PrivateRoomRow>> rooms(std::optional<std::string> after,
                                                   std::function<bool()> current) override {
        // The lock lasts as long as the coroutine frame, so the service cannot be destroyed while
        // its read is awaited.
        const auto service = m_service.lock();
        if (!service) co_return std::vector<PrivateRoomRow>{};
        auto reading = service->rooms(std::move(after), std::move(current));
        const std::vector<PrivateRoomRecord> records = co_await reading;
        std::vector<PrivateRoomRow> rows;
        rows.reserve(records.size());
        for (const auto& record : records) rows.push_back(rowOf(record));
        co_return rows;
    }
    QCoro::Task<std::optional<PrivateRoomRow>> roomForList(std::string key, std::function<bool()> current) override {
        const auto service = m_service.lock();
        if (!service) co_return std::nullopt;
        auto reading = service->roomForList(std::move(key), std::move(current));
        const std::optional<PrivateRoomRecord> record = co_await reading;
        if (!record) co_return std::nullopt;
        co_return rowOf(*record);
    }

private:
    // The list does not keep a service alive that its owner replaced.
    std::weak_ptr<PrivateRoomService> m_service;
};

}  // namespace

std::shared_ptr<PrivateRoomPort> privateRoomPortOf(std::shared_ptr<PrivateRoomService> service) {
    return std::make_shared<ServicePrivateRooms>(std::move(service));
}

PrivateRoomListModel::PrivateRoomListModel(std::shared_ptr<PrivateRoomPort> port, QObject* parent)
    : QAbstractListModel(parent), m_port(std::move(port)), m_alive(std::make_shared<const int>(0)) {
    // m_alive has to be set before the first load starts, since a check made from an empty pointer
    // counts as expired at once.
    m_tasks.start([this]() { return loadPage(std::nullopt); }, "Private room page");
}

// The token goes before any member is destroyed, so a read that resumes during the teardown finds
// its check false and leaves the model alone.
PrivateRoomListModel::~PrivateRoomListModel() { m_alive.reset(); }

int PrivateRoomListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_shown.size());
}

QVariant PrivateRoomListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || static_cast<std::size_t>(index.row()) >= m_shown.size()) return {};
    const PrivateRoomRow& row = m_shown[static_cast<std::size_t>(index.row())];
    if (role == KeyRole) return QString::fromStdString(row.key);
    if (role == NameRole || role == Qt::DisplayRole) return row.name;
    return {};
}

QHash<int, QByteArray> PrivateRoomListModel::roleNames() const { return {{KeyRole, "key"}, {NameRole, "name"}}; }

bool PrivateRoomListModel::showsEmptyState() const {
    if (!m_port->available()) return true;
    // A search that matches none of the loaded rooms is not yet empty while more pages may exist:
    // with 24 rooms read, no match and m_more true, this is false, because a later page may hold a
    // match.
    return m_shown.empty() && !m_more && !m_loading;
}

std::function<bool()> PrivateRoomListModel::currentCheck() const {
    const std::weak_ptr<const int> alive = m_alive;
    // Captures the token and not the model, so the check can still be called after the model has
    // gone.
    return [alive]() { return !alive.expired(); };
}

void PrivateRoomListModel::setQuery(const QString& query) {
    if (query == m_query) return;
    m_query = query;
    rebuild();
}

void PrivateRoomListModel::showMore() {
    if (m_loading || !m_more) return;
    m_tasks.start([this, after = m_cursor]() { return loadPage(after); }, "Private room page");
}

void PrivateRoomListModel::roomChanged(const std::string& key) {
    m_tasks.start([this, key]() { return readChanged(key); }, "Private room change");
}

QCoro::Task<void> PrivateRoomListModel::loadPage(std::optional<std::string> after) {
    if (m_loading) co_return;
    if (!m_port->available()) {
        rebuild();
        co_return;
    }
    // Set before the first wait, so a second page read returns early instead of asking for the
    // same page again.
    m_loading = true;
    Q_EMIT stateChanged();
    const auto current = currentCheck();
    try {
        auto reading = m_port->rooms(after, current);
        std::vector<PrivateRoomRow> page = co_await reading;
        if (current() && m_port->available()) {
            for (auto& room : page) {
                // A record a change brought in is newer than the page's.
                m_loaded.emplace(room.key, room);
            }
            // The cursor and m_more come from the page as read, whether or not emplace added its
            // rooms. With 48 rooms the pages hold 24, 24 and 0: the empty third page leaves the
            // cursor alone and turns m_more off. A failed read changes neither.
            if (!page.empty()) m_cursor = page.back().key;
            m_more = page.size() == PrivateRoomPort::kPageSize;
        }
    } catch (const std::exception& error) {
        // The rooms already shown stay.
        if (current()) qWarning() << "Private rooms could not be read:" << error.what();
    }
    if (!current()) co_return;
    // Reached after a failed read too, so loading ends either way. It is cleared before rebuild,
    // whose stateChanged makes listeners read it.
    m_loading = false;
    rebuild();
}

QCoro::Task<void> PrivateRoomListModel::readChanged(std::string key) {
    const auto current = currentCheck();
    std::optional<PrivateRoomRow> room;
    try {
        auto reading = m_port->roomForList(key, current);
        room = co_await reading;
    } catch (const std::exception& error) {
        if (current()) qWarning() << "Private room could not be read:" << error.what();
        co_return;
    }
    // The port also answers nothing when the service has gone, so availability is tested before a
    // missing room is taken as deleted.
    if (!current() || !m_port->available()) co_return;
    if (room) {
        m_loaded[key] = *room;
    } else {
        // Gone from the service: its row goes too.
        m_loaded.erase(key);
    }
    rebuild();
}

void PrivateRoomListModel::rebuild() {
    std::vector<PrivateRoomRow> wanted;
    if (m_port->available()) {
        const QString query = m_query.trimmed().toLower();
        for (const auto& [key, room] : m_loaded) {
            if (query.isEmpty() || room.name.toLower().contains(query)) wanted.push_back(room);
        }
    }
    // Both lists are in key order and keys never change: one merge pass
    // of removals, inserts and content changes.
    std::size_t row = 0;
    std::size_t next = 0;
    while (row < m_shown.size() || next < wanted.size()) {
        // With a, c, d shown and b, c wanted: a is removed, b is inserted before c, c is kept, and
        // d is removed because wanted has run out. Testing next first keeps wanted[next] within
        // range.
        const bool removeHere = next >= wanted.size() || (row < m_shown.size() && m_shown[row].key < wanted[next].key);
        if (row < m_shown.size() && removeHere) {
            const int at = static_cast<int>(row);
            beginRemoveRows({}, at, at);
            m_shown.erase(m_shown.begin() + static_cast<std::ptrdiff_t>(row));
            endRemoveRows();
            // The following row has moved into this position, so neither index advances.
            continue;
        }
        if (row >= m_shown.size() || wanted[next].key < m_shown[row].key) {
            const int at = static_cast<int>(row);
            beginInsertRows({}, at, at);
            m_shown.insert(m_shown.begin() + static_cast<std::ptrdiff_t>(row), wanted[next]);
            endInsertRows();
        } else if (m_shown[row].name != wanted[next].name) {
            // Same key, new name: the row is updated in place, so views keep their selection and
            // position.
            m_shown[row] = wanted[next];
            const QModelIndex changed = index(static_cast<int>(row));
            Q_EMIT dataChanged(changed, changed);
        }
        ++row;
        ++next;
    }
    // Sent even when no row changed, because loadPage relies on it to announce the end of loading
    // and the new m_more.
    Q_EMIT stateChanged();
}

}  // namespace ulvox

// The private rooms of the conversation list, read page by page from the
// room service and kept up to date from its change stream, shown in room-key
// order and filtered by the list's search text. "Show more" reads the page
// after the last page read (not after the last room held: a room that a
// change brought in from beyond the pages must not hide the rooms between),
// and a change whose read finds no room any more drops that room's row.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QCoroFwd>
#include <QString>

#include "ulvox_async/task_owner.h"

namespace ulvox {

struct PrivateRoomRow {
    // The base64url room identifier of the invitation.
    std::string key;
    QString name;
};

// What the list needs of the private room service.
class PrivateRoomPort {
public:
    static constexpr std::size_t kPageSize = 24;

    virtual ~PrivateRoomPort() = default;
    virtual bool available() const = 0;
    // At most kPageSize rooms whose keys come after `after`, ascending.
    virtual QCoro::Task<std::vector<PrivateRoomRow>> rooms(std::optional<std::string> after,
                                                           std::function<bool()> current) = 0;
    virtual QCoro::Task<std::optional<PrivateRoomRow>> roomForList(std::string key, std::function<bool()> current) = 0;
};

class PrivateRoomService;

// The list's port over the room service: a room's key is its invitation's
// room identifier, its name the invitation's. Unavailable once the service
// is gone.
std::shared_ptr<PrivateRoomPort> privateRoomPortOf(std::shared_ptr<PrivateRoomService> service);

class PrivateRoomListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(bool moreMayExist READ moreMayExist NOTIFY stateChanged)
    Q_PROPERTY(bool showsEmptyState READ showsEmptyState NOTIFY stateChanged)
    Q_PROPERTY(int count READ count NOTIFY stateChanged)
public:
    enum Role { KeyRole = Qt::UserRole + 1, NameRole };

    // Starts the first page.
    explicit PrivateRoomListModel(std::shared_ptr<PrivateRoomPort> port, QObject* parent = nullptr);
    ~PrivateRoomListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool loading() const { return m_loading; }
    bool moreMayExist() const { return m_more; }
    // The service unavailable, or nothing to show and nothing more to load
    // once the loading is over.
    bool showsEmptyState() const;
    std::size_t loadedCount() const { return m_loaded.size(); }
    int count() const { return static_cast<int>(m_shown.size()); }
    const std::vector<PrivateRoomRow>& shown() const { return m_shown; }

    // The search text as typed.
    void setQuery(const QString& query);
    // "Show more".
    Q_INVOKABLE void showMore();
    // A key on the service's change stream.
    void roomChanged(const std::string& key);

Q_SIGNALS:
    void stateChanged();

private:
    QCoro::Task<void> loadPage(std::optional<std::string> after);
    QCoro::Task<void> readChanged(std::string key);
    std::function<bool()> currentCheck() const;
    void rebuild();

    std::shared_ptr<PrivateRoomPort> m_port;
    std::map<std::string, PrivateRoomRow> m_loaded;
    std::vector<PrivateRoomRow> m_shown;
    // The last key of the last page read: where the next page starts.
    std::optional<std::string> m_cursor;
    QString m_query;
    bool m_more = false;
    bool m_loading = false;
    std::shared_ptr<const int> m_alive;
    TaskOwner m_tasks;
};

}  // namespace ulvox

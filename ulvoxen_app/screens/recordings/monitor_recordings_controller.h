// MonitorRecordingsController: the signed-in profile's baby-monitor
// recordings, newest first, page by page from the recording store, kept
// current: every change of the store refreshes the list (rereading as many
// pages as it shows), an erasure of a contact's history drops that
// contact's recordings at once, and a lost permission empties it. Loads are
// single flight; a refresh during a load makes it start over from the first
// page, and a permission loss or a close makes it stop without applying
// anything. A registry service: the recordings screen installs it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QMetaObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"

namespace ulvox {

class MonitorRecordingStore;

class MonitorRecordingsController : public AppLifecycle {
    Q_OBJECT
public:
    using Predicate = std::function<bool()>;

    MonitorRecordingsController(std::shared_ptr<MonitorRecordingStore> store, Predicate permitted);
    ~MonitorRecordingsController() override;

    // Reloads from the first page as many pages as are loaded (at least
    // one); never fails. Nothing once closing.
    SharedResult<void> refresh();
    // The next page, when there is one.
    SharedResult<void> loadMore();
    // Evaluates `permitted` again: true refreshes, false empties the list.
    // The installation calls it whenever what the predicate reads changes.
    void checkPermission();

    const std::shared_ptr<MonitorRecordingStore>& store() const { return m_store; }
    // Newest first.
    const std::vector<MonitorRecording>& entries() const { return m_entries; }
    bool hasMore() const { return m_hasMore; }
    bool loading() const { return m_loadFuture.has_value(); }
    std::exception_ptr lastError() const { return m_lastError; }
    std::int64_t unreadable() const { return m_unreadable; }
    int pagesLoaded() const { return m_pagesLoaded; }

    void onInit() override;
    QCoro::Task<void> onClose() override;

Q_SIGNALS:
    // Row changes of `entries` for the list model, each told before and
    // after it happens: `count` rows inserted or removed at `row`, or one
    // row changed (told after).
    void rowsInserting(int row, int count);
    void rowsInserted();
    void rowsRemoving(int row, int count);
    void rowsRemoved();
    void rowChanged(int row);

private:
    bool ended() const;
    SharedResult<void> load();
    QCoro::Task<void> pump();
    // Puts `fresh` in place of the entries (a reload) or after them, row by
    // row: what stays keeps its row, what went is removed, what came is
    // inserted.
    void apply(std::vector<MonitorRecording> fresh, bool reload);
    void removeAt(std::size_t index);
    void clearEntries();
    void onGuardsChanged();

    std::shared_ptr<MonitorRecordingStore> m_store;
    Predicate m_permitted;
    std::vector<MonitorRecording> m_entries;
    std::optional<std::string> m_nextCursor;
    bool m_hasMore = true;
    bool m_reloadRequested = false;
    bool m_closing = false;
    std::optional<SharedResult<void>> m_loadFuture;
    std::exception_ptr m_lastError;
    std::int64_t m_unreadable = 0;
    std::uint64_t m_generation = 0;
    int m_pagesLoaded = 0;
    bool m_watching = false;
    QMetaObject::Connection m_storeSubscription;
    QMetaObject::Connection m_erasureSubscription;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox

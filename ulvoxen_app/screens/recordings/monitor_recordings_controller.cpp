/*
 * Reads recordings page by page from a store into one list and tells the row changes as they
 * happen. Reads go through load, which runs one pump at a time; a refresh during a load only
 * raises m_generation and sets m_reloadRequested, so the pump drops its batch and begins again at
 * the first page. The batch reaches apply only after its last page was read. Losing the permission
 * or closing also raises m_generation, and what was being read is then not applied.
 */
#include "ulvoxen_app/screens/recordings/monitor_recordings_controller.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"

namespace ulvox {
namespace {

std::ptrdiff_t indexOf(const std::vector<MonitorRecording>& entries, const std::string& id, std::size_t from = 0) {
    for (std::size_t i = from; i < entries.size(); ++i) {
        if (entries[i].id() == id) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

}  // namespace

// An empty predicate is replaced by one that permits everything, since calling an empty
// std::function throws. The store is tested through the member because the parameter has been
// moved from by then.
MonitorRecordingsController::MonitorRecordingsController(std::shared_ptr<MonitorRecordingStore> store,
                                                         Predicate permitted)
    : m_store(std::move(store)), m_permitted(std::move(permitted)) {
    if (!m_store) throw ArgumentError("Recordings need their store");
    if (!m_permitted) m_permitted = [] { return true; };
}

// The slots use members that are destroyed before the QObject base would drop the connections, so
// both are cut first.
MonitorRecordingsController::~MonitorRecordingsController() {
    disconnect(m_storeSubscription);
    disconnect(m_erasureSubscription);
}

bool MonitorRecordingsController::ended() const { return m_closing || isClosed(); }

SharedResult<void> MonitorRecordingsController::refresh() {
    if (ended()) return SharedResult<void>::completed();
    ++m_generation;
    m_reloadRequested = true;
    return load();
}

SharedResult<void> MonitorRecordingsController::loadMore() {
    if (!m_hasMore || ended()) return SharedResult<void>::completed();
    return load();
}

SharedResult<void> MonitorRecordingsController::load() {
    if (m_loadFuture) return *m_loadFuture;
    SharedResult<void> done;
    // Set before the task starts, because a task that ends inside start must already find its own
    // result here to clear it.
    m_loadFuture = done;
    m_tasks.start(
        [this, done]() -> QCoro::Task<void> {
            try {
                auto pumping = pump();
                co_await pumping;
            } catch (...) {
                // Rows, cursor and counts stay as they were, since pump changes them only after
                // its last read. The result still completes, without an error.
                if (!ended() && m_permitted()) m_lastError = std::current_exception();
            }
            // Cleared before the update, so a listener that asks for another load gets a new one
            // and not this ended one.
            if (m_loadFuture && m_loadFuture->sameAs(done)) m_loadFuture.reset();
            update();
            done.complete();
        },
        "recordings load");
    // Still set means the load is waiting, so its beginning is told; a load that ended inside
    // start has sent its update already.
    if (m_loadFuture && m_loadFuture->sameAs(done)) update();
    return done;
}

QCoro::Task<void> MonitorRecordingsController::pump() {
    while (!ended() && m_permitted()) {
        const std::uint64_t generation = m_generation;
        const bool reload = std::exchange(m_reloadRequested, false);
        // With three pages loaded a reload reads three from the start, and with none loaded it
        // reads one. A plain load reads one page from m_nextCursor.
        const int wanted = reload ? std::max(m_pagesLoaded, 1) : 1;
        std::optional<std::string> cursor = reload ? std::nullopt : m_nextCursor;
        std::vector<MonitorRecording> batch;
        std::unordered_map<std::string, std::size_t> batchRows;
        std::int64_t unreadable = 0;
        int pages = 0;
        bool abandoned = false;
        while (true) {
            auto reading = m_store->recentPage(cursor);
            MonitorRecordingPage page = co_await reading;
            if (ended() || !m_permitted()) co_return;
            if (m_generation != generation) {
                // The outer loop now rereads the pages loaded so far. A next page that was on its
                // way is not among them: with two loaded and the third being read, only two are
                // read again.
                abandoned = true;
                break;
            }
            for (MonitorRecording& recording : page.recordings) {
                // If an id comes on two pages, the later copy takes the place of the earlier one,
                // so apply gets each id once.
                const auto [at, added] = batchRows.emplace(recording.id(), batch.size());
                if (added) {
                    batch.push_back(std::move(recording));
                } else {
                    batch[at->second] = std::move(recording);
                }
            }
            unreadable += page.unreadable;
            ++pages;
            cursor = std::move(page.cursor);
            if (!cursor || pages >= wanted) break;
        }
        if (!abandoned && m_generation == generation) {
            apply(std::move(batch), reload);
            m_unreadable = unreadable + (reload ? 0 : m_unreadable);
            m_pagesLoaded = pages + (reload ? 0 : m_pagesLoaded);
            m_nextCursor = cursor;
            m_hasMore = cursor.has_value();
            m_lastError = nullptr;
            update();
        }
        if (!m_reloadRequested) break;
    }
}

// Example of a reload from A B C to A D C: B is removed, A stays, D is inserted at row 1 before C,
// and C stays. Rows that did not change send no signal, and `fresh` must hold each id once.
void MonitorRecordingsController::apply(std::vector<MonitorRecording> fresh, bool reload) {
    if (!reload) {
        std::unordered_map<std::string, std::size_t> rows;
        rows.reserve(m_entries.size());
        for (std::size_t i = 0; i < m_entries.size(); ++i) rows.emplace(m_entries[i].id(), i);
        std::vector<MonitorRecording> added;
        for (MonitorRecording& recording : fresh) {
            const auto found = rows.find(recording.id());
            if (found == rows.end()) {
                added.push_back(std::move(recording));
            } else if (!(m_entries[found->second] == recording)) {
                m_entries[found->second] = std::move(recording);
                Q_EMIT rowChanged(static_cast<int>(found->second));
            }
        }
        if (added.empty()) return;
        const int row = static_cast<int>(m_entries.size());
        Q_EMIT rowsInserting(row, static_cast<int>(added.size()));
        for (MonitorRecording& recording : added) m_entries.push_back(std::move(recording));
        Q_EMIT rowsInserted();
        return;
    }
    std::unordered_set<std::string> kept;
    kept.reserve(fresh.size());
    for (const MonitorRecording& recording : fresh) kept.insert(recording.id());
    // What went, from the end so the rows before keep their numbers.
    for (std::size_t i = m_entries.size(); i-- > 0;) {
        if (!kept.contains(m_entries[i].id())) removeAt(i);
    }
    // Before each step the rows below i already match `fresh`, and the ids of the rows from i on
    // still come later in it.
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (i == m_entries.size()) {
            // The rest is new and comes after every row: one insert.
            Q_EMIT rowsInserting(static_cast<int>(i), static_cast<int>(fresh.size() - i));
            for (std::size_t rest = i; rest < fresh.size(); ++rest) m_entries.push_back(std::move(fresh[rest]));
            Q_EMIT rowsInserted();
            return;
        }
        if (m_entries[i].id() == fresh[i].id()) {
            if (!(m_entries[i] == fresh[i])) {
                m_entries[i] = fresh[i];
                Q_EMIT rowChanged(static_cast<int>(i));
            }
            continue;
        }
        // A row that moved (rare: the catalogue's order is fixed) goes to
        // its new place.
        if (const auto later = indexOf(m_entries, fresh[i].id(), i); later >= 0) {
            removeAt(static_cast<std::size_t>(later));
        }
        Q_EMIT rowsInserting(static_cast<int>(i), 1);
        m_entries.insert(m_entries.begin() + static_cast<std::ptrdiff_t>(i), fresh[i]);
        Q_EMIT rowsInserted();
    }
}

void MonitorRecordingsController::removeAt(std::size_t index) {
    Q_EMIT rowsRemoving(static_cast<int>(index), 1);
    m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(index));
    Q_EMIT rowsRemoved();
}

void MonitorRecordingsController::clearEntries() {
    // Removing zero rows would give the model a range whose last row lies before its first.
    if (m_entries.empty()) return;
    Q_EMIT rowsRemoving(0, static_cast<int>(m_entries.size()));
    m_entries.clear();
    Q_EMIT rowsRemoved();
}

void MonitorRecordingsController::onInit() {
    if (m_watching || ended()) return;
    m_watching = true;
    m_storeSubscription = connect(m_store.get(), &AppLifecycle::changed, this, [this] { (void)refresh(); });
    m_erasureSubscription =
        connect(&m_store->historyGuards(), &MessageHistoryGuards::changed, this, [this] { onGuardsChanged(); });
    checkPermission();
}

void MonitorRecordingsController::onGuardsChanged() {
    if (ended()) return;
    const MessageHistoryGuards& guards = m_store->historyGuards();
    bool dropped = false;
    for (std::size_t i = m_entries.size(); i-- > 0;) {
        const std::string account = m_entries[i].account();
        const std::string peer = m_entries[i].peer();
        // Only scopes without a message id count, so erasing a single message drops no rows. The
        // walk goes from the end because removeAt shifts the rows behind the removed one.
        const bool covered = guards.erasingWhere(
            [&](const MessageHistoryScope& scope) { return !scope.messageId && scope.affectsPrivate(account, peer); });
        if (covered) {
            removeAt(i);
            dropped = true;
        }
    }
    if (dropped) update();
    (void)refresh();
}

void MonitorRecordingsController::checkPermission() {
    if (!m_watching || ended()) return;
    if (m_permitted()) {
        (void)refresh();
        return;
    }
    // A load that waits for a page now drops it even if the permission is back when the page
    // comes. With no pages counted, the next refresh reads one.
    ++m_generation;
    clearEntries();
    m_nextCursor.reset();
    m_unreadable = 0;
    m_pagesLoaded = 0;
    m_lastError = nullptr;
    m_hasMore = false;
    update();
}

QCoro::Task<void> MonitorRecordingsController::onClose() {
    if (m_closing) co_return;
    m_closing = true;
    ++m_generation;
    disconnect(m_storeSubscription);
    disconnect(m_erasureSubscription);
    m_watching = false;
    if (m_loadFuture) {
        // A copy, because the load clears m_loadFuture before it completes. The entries are
        // emptied only after the tasks are closed, so that no load adds rows afterwards, and the
        // base closes last.
        const SharedResult<void> running = *m_loadFuture;
        co_await running;
    }
    auto draining = m_tasks.close();
    co_await draining;
    clearEntries();
    co_await AppLifecycle::onClose();
}

}  // namespace ulvox

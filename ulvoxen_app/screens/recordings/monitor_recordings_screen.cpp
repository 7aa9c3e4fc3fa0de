/*
 * Shows the recordings as a list model and runs the screen's work: installing the controller,
 * deleting, previewing and leaving. Row signals go from the controller to the model, which turns
 * them into Qt model changes, while the screen tells its own state through changed. The steps are
 * coroutines in m_tasks that test m_closing or m_disposed after a wait, because the screen may be
 * going by then. Leaving releases the controller and pops the route only if that succeeded;
 * dispose makes the same release, ignores its failure and then closes m_tasks.
 */
#include "ulvoxen_app/screens/recordings/monitor_recordings_screen.h"

#include <utility>

#include <QCoreApplication>
#include <QCoroTask>

#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/screens/recordings/monitor_recordings_controller.h"
#include "ulvoxen_app/screens/recordings/recording_screens_port.h"
#include "ulvoxen_app/screens/recordings/recording_summary.h"
#include "ulvoxen_app/screens/recordings/recording_waits.h"

namespace ulvox {
// ---- the rows ---------------------------------------------------------------

MonitorRecordingsModel::MonitorRecordingsModel(MonitorRecordingsScreen& screen) : m_screen(screen) {}

int MonitorRecordingsModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() || !m_controller) return 0;
    return static_cast<int>(m_controller->entries().size());
}

QVariant MonitorRecordingsModel::data(const QModelIndex& index, int role) const {
    if (!m_controller || !index.isValid() || index.row() < 0 ||
        index.row() >= static_cast<int>(m_controller->entries().size())) {
        return {};
    }
    const MonitorRecording& recording = m_controller->entries()[static_cast<std::size_t>(index.row())];
    switch (role) {
        case IdRole: return QString::fromStdString(recording.id());
        case SummaryRole: return m_screen.summaryOf(recording);
        case PlayableRole:
            return recording.state() == MonitorRecordingState::ready ||
                   recording.state() == MonitorRecordingState::retained;
        case DeletingRole: return m_screen.deleting(recording.id());
        default: return {};
    }
}

QHash<int, QByteArray> MonitorRecordingsModel::roleNames() const {
    return {{IdRole, "recordingId"},
            {SummaryRole, "recordingSummary"},
            {PlayableRole, "playable"},
            {DeletingRole, "deleting"}};
}

// Moves the model to another controller, or to none with null. The old connections go first and
// the pointer changes inside a model reset, so views read all rows anew. The pointer is not owned:
// it has to be replaced by null before the controller is destroyed.
void MonitorRecordingsModel::follow(MonitorRecordingsController* controller) {
    for (const auto& connection : m_connections) disconnect(connection);
    m_connections.clear();
    beginResetModel();
    m_controller = controller;
    endResetModel();
    if (!controller) return;
    // Qt wants the last row itself, not the one after it: three rows inserted at row 5 are
    // announced as 5 to 7.
    m_connections.push_back(connect(controller, &MonitorRecordingsController::rowsInserting, this,
                                    [this](int row, int count) { beginInsertRows({}, row, row + count - 1); }));
    m_connections.push_back(
        connect(controller, &MonitorRecordingsController::rowsInserted, this, [this] { endInsertRows(); }));
    m_connections.push_back(connect(controller, &MonitorRecordingsController::rowsRemoving, this,
                                    [this](int row, int count) { beginRemoveRows({}, row, row + count - 1); }));
    m_connections.push_back(
        connect(controller, &MonitorRecordingsController::rowsRemoved, this, [this] { endRemoveRows(); }));
    m_connections.push_back(
        connect(controller, &MonitorRecordingsController::rowChanged, this, [this](int row) { changedRow(row); }));
}

void MonitorRecordingsModel::changedRow(int row) {
    if (row < 0 || row >= rowCount()) return;
    // No roles are named, which tells views that all of them may have changed.
    Q_EMIT dataChanged(index(row), index(row));
}

// ---- the screen -------------------------------------------------------------

MonitorRecordingsScreen::MonitorRecordingsScreen(AppServices& services, RecordingScreensPort& port,
                                                 RecordingScreenHost& host,
                                                 std::shared_ptr<MonitorRecordingStore> store, AppLocalizations texts,
                                                 QObject* parent)
    : QObject(parent),
      m_services(services),
      m_port(port),
      m_host(host),
      m_store(std::move(store)),
      m_texts(std::move(texts)),
      m_model(*this) {}

// Cut before the members go, so that no controller signal reaches a screen or model that is half
// destroyed.
MonitorRecordingsScreen::~MonitorRecordingsScreen() {
    disconnect(m_listening);
    m_model.follow(nullptr);
}

QVariantMap MonitorRecordingsScreen::texts() const {
    return {{QStringLiteral("title"), m_texts.babyMonitorRecordings()},
            {QStringLiteral("error"), m_texts.babyMonitorRecordError()},
            {QStringLiteral("retry"), m_texts.retryAction()},
            {QStringLiteral("empty"), m_texts.babyMonitorNoRecordings()},
            {QStringLiteral("unreadable"), m_texts.babyMonitorRecordUnreadable()},
            {QStringLiteral("more"), m_texts.babyMonitorMore()},
            {QStringLiteral("play"), m_texts.playMediaAction()},
            {QStringLiteral("delete"), m_texts.deleteAction()},
            {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")}};
}

bool MonitorRecordingsScreen::busy() const { return m_prepareFuture || (m_controller && m_controller->loading()); }

// m_failed holds the failures of the screen's own steps; a failed read of the list is kept by the
// controller.
bool MonitorRecordingsScreen::showsError() const { return m_failed || (m_controller && m_controller->lastError()); }

bool MonitorRecordingsScreen::showsEmpty() const {
    return !busy() && !showsError() && (!m_controller || m_controller->entries().empty());
}

bool MonitorRecordingsScreen::showsUnreadable() const { return m_controller && m_controller->unreadable() > 0; }

bool MonitorRecordingsScreen::showsMore() const { return m_controller && m_controller->hasMore(); }

// Discovered devices come before known ones, so a name seen there wins when a peer is in both
// lists. Without the devices service, or for an unknown peer, there is no name.
std::optional<QString> MonitorRecordingsScreen::peerName(const std::string& peer) const {
    if (!m_services.contains<DevicesController>()) return std::nullopt;
    const auto devices = m_services.read<DevicesController>();
    for (const Device& device : devices->discoveredDevices()) {
        if (device.id == peer) return QString::fromStdString(device.username);
    }
    for (const Device& device : devices->knownDevices.value()) {
        if (device.id == peer) return QString::fromStdString(device.username);
    }
    return std::nullopt;
}

QVariantMap MonitorRecordingsScreen::summaryOf(const MonitorRecording& recording) const {
    return recordingSummary(recording, peerName(recording.peer()), m_texts);
}

// Gives a copy, because a refresh can replace or remove the entry while a deletion or preview of
// it is still waiting.
std::optional<MonitorRecording> MonitorRecordingsScreen::entry(const QString& id) const {
    if (!m_controller) return std::nullopt;
    const std::string wanted = id.toStdString();
    for (const MonitorRecording& recording : m_controller->entries()) {
        if (recording.id() == wanted) return recording;
    }
    return std::nullopt;
}

void MonitorRecordingsScreen::start() {
    if (m_prepared || m_closing || m_disposed) return;
    m_prepared = true;
    SharedResult<void> preparing = m_tasks.run([this]() { return prepareSteps(); }, "recordings screen prepare");
    // A preparation that ended inside run has already reset m_prepareFuture; storing its result
    // now would leave the screen busy for good.
    if (!preparing.isFinished()) m_prepareFuture = preparing;
    Q_EMIT changed();
}

QCoro::Task<void> MonitorRecordingsScreen::prepareSteps() {
    try {
        auto installing = m_port.installMonitorRecordings(m_services, m_store);
        std::shared_ptr<MonitorRecordingsController> controller = co_await installing;
        // Closing may have begun during the installation. The controller is then closed here and
        // not taken over, because closeOwnedSteps releases only what m_controller holds.
        if (m_closing || m_disposed) {
            co_await controller->onClose();
        } else {
            m_controller = controller;
            m_model.follow(controller.get());
            m_listening = connect(controller.get(), &AppLifecycle::changed, this, &MonitorRecordingsScreen::changed);
            // The first read belongs to the preparation, so m_prepareFuture stays set until it
            // ends and a release waits for it. A failed read does not throw here; it shows through
            // lastError.
            co_await controller->refresh();
        }
    } catch (...) {
        if (!m_disposed) m_failed = true;
    }
    m_prepareFuture.reset();
    Q_EMIT changed();
}

void MonitorRecordingsScreen::retry() {
    if (busy()) return;
    // Without a controller the installation has to be repeated, and start would return at once if
    // m_prepared stayed set.
    if (!m_controller) {
        m_failed = false;
        m_prepared = false;
        start();
        return;
    }
    (void)m_controller->refresh();
}

void MonitorRecordingsScreen::loadMore() {
    if (busy() || !m_controller) return;
    (void)m_controller->loadMore();
}

// The row is looked up by id at each call, since a refresh during the deletion may have moved or
// removed it. The id is kept in the set even when no row shows it.
void MonitorRecordingsScreen::setDeleting(const std::string& id, bool deleting) {
    if (deleting) {
        m_deletingIds.insert(id);
    } else {
        m_deletingIds.erase(id);
    }
    if (!m_controller) return;
    const auto& entries = m_controller->entries();
    for (std::size_t row = 0; row < entries.size(); ++row) {
        if (entries[row].id() == id) m_model.changedRow(static_cast<int>(row));
    }
}

void MonitorRecordingsScreen::remove(const QString& id) {
    const auto recording = entry(id);
    if (!recording || m_closing || m_deletingIds.contains(recording->id())) return;
    m_tasks.start([this, recording = *recording]() { return deleteSteps(recording); }, "recordings screen delete");
}

QCoro::Task<void> MonitorRecordingsScreen::deleteSteps(MonitorRecording recording) {
    auto asking = m_host.confirmDeletion();
    const bool confirmed = co_await asking;
    // The id enters the set only after the confirmation, so it is tested again here: of two
    // questions confirmed for one recording, the second ends while the first is still deleting.
    if (!confirmed || m_disposed || m_closing || m_deletingIds.contains(recording.id())) co_return;
    setDeleting(recording.id(), true);
    m_failed = false;
    Q_EMIT changed();
    try {
        // No row is removed here. The controller rereads the list when the store tells a change,
        // and a failure leaves the row to become usable again below.
        auto removing = m_store->remove(recording);
        co_await removing;
    } catch (...) {
        if (!m_disposed) m_failed = true;
    }
    if (m_disposed) co_return;
    setDeleting(recording.id(), false);
    Q_EMIT changed();
}

void MonitorRecordingsScreen::preview(const QString& id) {
    const auto recording = entry(id);
    // One preview at a time, and none while any deletion runs, even of another recording.
    // m_previewing is set before the task starts, so a second tap is already refused.
    if (!recording || m_closing || m_previewing || !m_deletingIds.empty() || !m_host.routeCurrent()) return;
    m_previewing = true;
    Q_EMIT changed();
    m_tasks.start([this, recording = *recording]() { return previewSteps(recording); }, "recordings screen preview");
}

QCoro::Task<void> MonitorRecordingsScreen::previewSteps(MonitorRecording recording) {
    try {
        auto showing = m_host.openPreview(recording, peerName(recording.peer()));
        co_await showing;
        // The preview can keep or delete the recording, so the list is read again when it ends.
        if (!m_closing && m_controller) co_await m_controller->refresh();
    } catch (...) {
        if (!m_disposed) m_failed = true;
    }
    if (m_disposed) co_return;
    m_previewing = false;
    Q_EMIT changed();
}

void MonitorRecordingsScreen::leave() {
    if (m_closeFuture || m_disposed) return;
    m_tasks.start([this]() { return leaveSteps(); }, "recordings screen leave");
}

// A failed release leaves the route in place and shows the error, and leave can be called again.
// m_closing stays set, so no deletion or preview starts in the meantime.
QCoro::Task<void> MonitorRecordingsScreen::leaveSteps() {
    try {
        auto releasing = closeOwned();
        co_await releasing;
    } catch (...) {
        if (!m_disposed) {
            m_failed = true;
            Q_EMIT changed();
        }
        co_return;
    }
    if (m_disposed) co_return;
    // Set and told before the pop, so the page already allows it when popRoute is called.
    m_canPop = true;
    Q_EMIT changed();
    m_host.popRoute(std::nullopt);
}

// Callers during a running release share its result, as when dispose follows leave. m_closing is
// set before anything else, so a preparation that is still waiting does not take over its
// controller.
SharedResult<void> MonitorRecordingsScreen::closeOwned() {
    m_closing = true;
    if (m_closeFuture) return *m_closeFuture;
    SharedResult<void> closing = m_tasks.run([this]() { return closeOwnedSteps(); }, "recordings screen release");
    // A release that ended at once is not stored, because leave does nothing while m_closeFuture
    // is set.
    if (closing.isFinished()) return closing;
    m_closeFuture = closing;
    Q_EMIT changed();
    // Empties m_closeFuture once the release has ended, which lets a failed one be tried again and
    // tells the page so.
    m_tasks.start(
        [this, closing]() -> QCoro::Task<void> {
            co_await settleRecordingWork(closing);
            if (m_closeFuture && m_closeFuture->sameAs(closing)) m_closeFuture.reset();
            Q_EMIT changed();
        },
        "recordings screen release end");
    return closing;
}

QCoro::Task<void> MonitorRecordingsScreen::closeOwnedSteps() {
    // The preparation may still be about to set m_controller, so it has to end before the
    // controller is looked at.
    if (m_prepareFuture) co_await settleRecordingWork(*m_prepareFuture);
    disconnect(m_listening);
    const auto owned = m_controller;
    if (owned) {
        // The registry removes the controller only if it still holds this very one. If another has
        // taken its place, that one is left alone and the own one is closed directly, unless it is
        // closed already.
        if (m_services.contains<MonitorRecordingsController>() &&
            m_services.read<MonitorRecordingsController>() == owned) {
            co_await m_services.remove<MonitorRecordingsController>();
        } else if (!owned->isClosed()) {
            co_await owned->onClose();
        }
    }
}

QCoro::Task<void> MonitorRecordingsScreen::dispose() {
    if (m_disposed) co_return;
    try {
        auto releasing = closeOwned();
        co_await releasing;
    } catch (...) {
    }
    // Set after the release and before the tasks are closed, so steps that resume from now on end
    // without changing the screen's state. The model lets go of the controller before the last
    // wait.
    m_disposed = true;
    m_model.follow(nullptr);
    auto draining = m_tasks.close();
    co_await draining;
}

}  // namespace ulvox

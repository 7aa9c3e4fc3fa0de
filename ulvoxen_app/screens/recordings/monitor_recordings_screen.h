// The recordings screen's state (MonitorRecordingsPage.qml shows it): it
// installs and owns the MonitorRecordingsController while shown, lists its
// entries as one model whose rows change one by one, opens the preview of a
// recording and refreshes on return, deletes after a confirmation (every
// Play waits while a deletion runs), loads the next page on "Show more",
// and on leaving releases the controller before the route pops.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QCoroFwd>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"

namespace ulvox {

class AppServices;
class MonitorRecordingStore;
class MonitorRecordingsController;
class MonitorRecordingsScreen;
class RecordingScreenHost;
class RecordingScreensPort;

inline constexpr const char* kMonitorRecordingsPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Recordings/MonitorRecordingsPage.qml";

// The entries of the screen's controller: one row per recording.
class MonitorRecordingsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the rows of a recordings screen")
public:
    enum Role { IdRole = Qt::UserRole + 1, SummaryRole, PlayableRole, DeletingRole };

    explicit MonitorRecordingsModel(MonitorRecordingsScreen& screen);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Follows the controller's row changes from now on.
    void follow(MonitorRecordingsController* controller);
    void changedRow(int row);

private:
    MonitorRecordingsScreen& m_screen;
    MonitorRecordingsController* m_controller = nullptr;
    std::vector<QMetaObject::Connection> m_connections;
};

class MonitorRecordingsScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ with its store")
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(QObject* model READ model CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool showsError READ showsError NOTIFY changed)
    Q_PROPERTY(bool showsEmpty READ showsEmpty NOTIFY changed)
    Q_PROPERTY(bool showsUnreadable READ showsUnreadable NOTIFY changed)
    Q_PROPERTY(bool showsMore READ showsMore NOTIFY changed)
    Q_PROPERTY(bool showsLeaveRetry READ showsLeaveRetry NOTIFY changed)
    Q_PROPERTY(bool playEnabled READ playEnabled NOTIFY changed)
    Q_PROPERTY(bool deleteOpen READ deleteOpen NOTIFY changed)
public:
    MonitorRecordingsScreen(AppServices& services, RecordingScreensPort& port, RecordingScreenHost& host,
                            std::shared_ptr<MonitorRecordingStore> store, AppLocalizations texts,
                            QObject* parent = nullptr);
    ~MonitorRecordingsScreen() override;

    QVariantMap texts() const;
    QObject* model() { return &m_model; }
    bool busy() const;
    bool showsError() const;
    bool showsEmpty() const;
    bool showsUnreadable() const;
    bool showsMore() const;
    bool showsLeaveRetry() const { return m_closing && m_failed; }
    // No deletion at all in flight, not closing, not previewing.
    bool playEnabled() const { return m_deletingIds.empty() && !m_closing && !m_previewing; }
    // Deletes open for the recordings not being deleted.
    bool deleteOpen() const { return !m_closing && !m_previewing; }
    bool failed() const { return m_failed; }
    bool closing() const { return m_closing; }
    bool canPop() const { return m_canPop; }
    bool previewing() const { return m_previewing; }
    bool deleting(const std::string& id) const { return m_deletingIds.contains(id); }
    const std::shared_ptr<MonitorRecordingsController>& controller() const { return m_controller; }
    const AppLocalizations& localizations() const { return m_texts; }

    // The contact's name from the devices discovered, then the known ones.
    std::optional<QString> peerName(const std::string& peer) const;
    QVariantMap summaryOf(const MonitorRecording& recording) const;

    Q_INVOKABLE void start();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void loadMore();
    Q_INVOKABLE void preview(const QString& id);
    Q_INVOKABLE void remove(const QString& id);
    Q_INVOKABLE void leave();

    std::optional<SharedResult<void>> preparing() const { return m_prepareFuture; }
    QCoro::Task<void> dispose();

Q_SIGNALS:
    void changed();

private:
    std::optional<MonitorRecording> entry(const QString& id) const;
    QCoro::Task<void> prepareSteps();
    QCoro::Task<void> deleteSteps(MonitorRecording recording);
    QCoro::Task<void> previewSteps(MonitorRecording recording);
    QCoro::Task<void> leaveSteps();
    SharedResult<void> closeOwned();
    QCoro::Task<void> closeOwnedSteps();
    void setDeleting(const std::string& id, bool deleting);

    AppServices& m_services;
    RecordingScreensPort& m_port;
    RecordingScreenHost& m_host;
    std::shared_ptr<MonitorRecordingStore> m_store;
    AppLocalizations m_texts;
    MonitorRecordingsModel m_model;
    std::shared_ptr<MonitorRecordingsController> m_controller;
    QMetaObject::Connection m_listening;
    std::optional<SharedResult<void>> m_prepareFuture;
    std::optional<SharedResult<void>> m_closeFuture;
    std::set<std::string> m_deletingIds;
    bool m_failed = false;
    bool m_closing = false;
    bool m_canPop = false;
    bool m_prepared = false;
    bool m_previewing = false;
    bool m_disposed = false;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox

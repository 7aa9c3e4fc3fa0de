// DiagnosticsController: the "Connection health" page. It reads the link
// counts, the mesh router's figures and the battery anew at every build,
// rebuilds every 3 seconds while the application is resumed (at once when
// it resumes, never in the background), and runs the field test through
// FieldDiagnosticsService: start and stop, clear, and the export that takes
// a sample, encodes the log as UTF-8 and saves it as "Ulvoxen-test.csv".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;
class FieldDiagnosticsService;
class Timer;
class TimerFactory;

inline constexpr const char* kFieldTestFileName = "Ulvoxen-test.csv";
inline constexpr std::chrono::seconds kDiagnosticsRefresh{3};
inline constexpr double kDiagnosticsPairWidth = 700;

struct DiagnosticsFigures {
    std::int64_t bluetoothLinks = 0;
    std::int64_t localLinks = 0;
    std::int64_t neighbours = 0;
    std::int64_t relayed = 0;
    std::int64_t queued = 0;
    std::optional<int> battery;
};

// The card width at an available width: two a row from 700.
double diagnosticsCardWidth(double available);

struct DiagnosticsPorts {
    std::function<DiagnosticsFigures()> figures;
    std::shared_ptr<FieldDiagnosticsService> field;
    // Saves the bytes under the name; false when the user cancelled.
    std::function<QCoro::Task<bool>(Bytes, QQuickItem*)> save;
    std::function<void(QString title, QString text)> message;
};

class DiagnosticsController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(bool exporting READ exporting NOTIFY changed)
    Q_PROPERTY(bool hasRows READ hasRows NOTIFY changed)
    Q_PROPERTY(QString toggleLabel READ toggleLabel NOTIFY changed)
    Q_PROPERTY(QString bytesText READ bytesText NOTIFY changed)
    Q_PROPERTY(QString deliveryText READ deliveryText NOTIFY changed)
    Q_PROPERTY(QString batteryText READ batteryText NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
public:
    explicit DiagnosticsController(QObject* parent = nullptr);
    ~DiagnosticsController() override;

    void classBegin() override {}
    void componentComplete() override;
    void attach(AppServices& services);
    // Tests: the ports, the timers of the refresh and the life cycle.
    void attach(DiagnosticsPorts ports, TimerFactory& timers, AppLocalizations texts,
                AppLifecycleBinding& lifecycle);

    QVariantList cards() const;
    bool running() const;
    bool exporting() const { return m_exporting; }
    bool hasRows() const;
    QString toggleLabel() const;
    QString bytesText() const;
    QString deliveryText() const;
    QString batteryText() const;
    QVariantMap texts() const;
    // How many builds ran; a build reads every figure anew.
    int builds() const { return m_builds; }

    Q_INVOKABLE double cardWidth(double available) const { return diagnosticsCardWidth(available); }
    Q_INVOKABLE void toggle();
    Q_INVOKABLE void clear();
    // `item`: the page, over whose window the save dialog opens.
    Q_INVOKABLE void exportCsv(QQuickItem* item);
    // Leaves the page (its back button).
    Q_INVOKABLE void leave();

Q_SIGNALS:
    void changed();

private:
    void rebuild();
    QString number(std::int64_t value) const;
    QCoro::Task<void> runExport(QPointer<QQuickItem> item);

    DiagnosticsPorts m_ports;
    std::function<void()> m_leave;
    std::optional<AppLocalizations> m_texts;
    std::unique_ptr<TimerFactory> m_ownTimers;
    std::unique_ptr<Timer> m_refresh;
    QPointer<AppLifecycleBinding> m_lifecycle;
    QMetaObject::Connection m_lifecycleConnection;
    QMetaObject::Connection m_runningConnection;
    QMetaObject::Connection m_rowsConnection;
    bool m_attached = false;
    bool m_exporting = false;
    bool m_resumed = true;
    int m_builds = 0;
    TaskOwner m_tasks;
};

}  // namespace ulvox

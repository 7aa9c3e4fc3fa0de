/*
 * Feeds a QML page with link, mesh, battery and field test figures. The attach that takes
 * AppServices wraps the services in ports and passes them to the other attach, which ties the life
 * cycle, the field service and a periodic timer to rebuild. A rebuild stores no figures: it emits
 * changed, the bindings read their properties again, and the getters ask the ports anew. The
 * export runs as a coroutine started through m_tasks, and m_exporting keeps toggle, clear and a
 * second export out until it has ended.
 */
#include "ulvoxen_app/screens/people/diagnostics_controller.h"

#include <QCoroTask>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_transport/mesh/mesh_diagnostics.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/files/export/export_saver.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/number_format.h"
#include "ulvoxen_app/platform/android_discovery_service.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/quick_save_file_dialog.h"
#include "ulvoxen_app/diagnostics/field_diagnostics_service.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"

namespace ulvox {

double diagnosticsCardWidth(double available) {
    // The 12 is the gap between the two cards of a row: at 700 each gets (700 - 12) / 2 = 344, and
    // 344 + 12 + 344 fills the row. At 699 one card takes the full width.
    return available >= kDiagnosticsPairWidth ? (available - 12) / 2 : available;
}

DiagnosticsController::DiagnosticsController(QObject* parent) : QObject(parent) {}

DiagnosticsController::~DiagnosticsController() {
    // QObject's own destructor would also drop these connections, but only after the members are
    // destroyed. Cutting them here keeps a late signal from calling rebuild on a half-destroyed
    // controller.
    QObject::disconnect(m_lifecycleConnection);
    QObject::disconnect(m_runningConnection);
    QObject::disconnect(m_rowsConnection);
}

void DiagnosticsController::componentComplete() {
    // An attach made before the component completes stays in force; without this check the graph's
    // ports would replace it.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void DiagnosticsController::attach(AppServices& services) {
    std::shared_ptr<ConnectionScreensTransport> transport =
        services.contains<ConnectionScreensTransport>() ? services.read<ConnectionScreensTransport>() : nullptr;
    std::shared_ptr<AndroidDiscoveryService> radios =
        services.contains<AndroidDiscoveryService>() ? services.read<AndroidDiscoveryService>() : nullptr;
    DiagnosticsPorts ports;
    // The lambda shares ownership of both services, so they stay valid for as long as a copy of
    // the port exists. A service that is not registered is null here and leaves its figures at
    // their defaults.
    ports.figures = [transport, radios] {
        DiagnosticsFigures figures;
        if (transport) {
            // The link counts are read outside the try, so they survive a failing diagnostics()
            // call; only the three mesh figures then stay at 0.
            figures.bluetoothLinks = transport->directLinks().bleLinkCount();
            figures.localLinks = transport->lanPeers().lanLinkCount();
            try {
                const MeshDiagnostics mesh = transport->diagnostics();
                figures.neighbours = static_cast<std::int64_t>(mesh.neighbours);
                figures.relayed = static_cast<std::int64_t>(mesh.relayedPeers);
                figures.queued = static_cast<std::int64_t>(mesh.pending);
            } catch (const std::exception& error) {
                // Before the transport has its router: no mesh figures yet.
                qCDebug(lcAsync, "Mesh figures unavailable: %s", error.what());
            }
        }
        // Without the discovery service the battery stays empty, which batteryText turns into the
        // "unavailable" text instead of a number.
        if (radios) figures.battery = radios->batteryPercent().value();
        return figures;
    };
    if (services.contains<FieldDiagnosticsService>()) ports.field = services.read<FieldDiagnosticsService>();
    std::shared_ptr<AppUi> ui = services.contains<AppUi>() ? services.read<AppUi>() : nullptr;
    // The save port keeps this plain pointer, so the registry must outlive the saves started
    // through it.
    AppServices* registry = &services;
    const QString title = graphTexts(services).fieldTestExport();
    ports.save = [registry, title](Bytes bytes, QQuickItem* item) -> QCoro::Task<bool> {
        QQmlEngine* engine = item ? qmlEngine(item) : nullptr;
        // The exception surfaces at the co_await in runExport, whose catch turns it into the error
        // message.
        if (!engine || !item->window()) throw StateError("Save dialog unavailable");
        // The dialog is a local of this coroutine, so it lives until the save below has been
        // awaited. Returning the task without awaiting it would destroy the dialog too early.
        QuickSaveFileDialog dialog(*engine, *item->window());
        const QPointer<QQuickItem> guarded(item);
        auto saving = saveExport(std::move(bytes), dialog, kFieldTestFileName, *registry, title.toStdString(),
                                 [guarded] { return !guarded.isNull(); });
        co_return co_await saving;
    };
    ports.message = [ui](QString heading, QString text) {
        if (ui) ui->message(heading.toStdString(), text.toStdString());
    };
    if (ui && ui->root()) {
        // The route is taken at attach time, so leave() pops this page's route even if another one
        // is current by then. The guarded pointer turns a late call into nothing once the
        // navigator is gone.
        Navigator& navigator = screensRootOf(*ui).navigator();
        const auto route = navigator.currentRoute();
        m_leave = [guarded = QPointer<Navigator>(&navigator), route] {
            if (guarded && route) guarded->popRoute(*route);
        };
    }
    // The other attach takes the factory by reference, so it needs an owner here. m_ownTimers is
    // declared before m_refresh, so on destruction the timer goes before its factory.
    m_ownTimers = std::make_unique<SystemTimerFactory>();
    attach(std::move(ports), *m_ownTimers, graphTexts(services), AppLifecycleBinding::instance());
}

void DiagnosticsController::attach(DiagnosticsPorts ports, TimerFactory& timers, AppLocalizations texts,
                                   AppLifecycleBinding& lifecycle) {
    // A later attachment replaces the earlier one's bindings.
    QObject::disconnect(m_lifecycleConnection);
    QObject::disconnect(m_runningConnection);
    QObject::disconnect(m_rowsConnection);
    // Destroying the old timer also ends its connection to the lambda below; otherwise two timers
    // would drive rebuild after a second attach.
    m_refresh.reset();
    m_attached = true;
    m_ports = std::move(ports);
    m_texts = std::move(texts);
    m_lifecycle = &lifecycle;
    // A life cycle that has no state yet counts as resumed; otherwise ticks would be ignored until
    // the first stateChanged.
    m_resumed = !lifecycle.state() || lifecycle.isResumed();
    m_lifecycleConnection = connect(&lifecycle, &AppLifecycleBinding::stateChanged, this,
                                    [this](AppLifecycleState state) {
                                        m_resumed = state == AppLifecycleState::resumed;
                                        if (m_resumed) rebuild();
                                    });
    if (m_ports.field) {
        m_runningConnection = connect(m_ports.field.get(), &FieldDiagnosticsService::runningChanged, this,
                                      &DiagnosticsController::rebuild);
        m_rowsConnection = connect(m_ports.field.get(), &FieldDiagnosticsService::changeCountChanged, this,
                                   &DiagnosticsController::rebuild);
    }
    m_refresh = timers.createPeriodic(kDiagnosticsRefresh);
    // The timer is not stopped while the application is away; its ticks are just ignored, and the
    // life cycle handler above catches up with a rebuild on resuming.
    connect(m_refresh.get(), &Timer::fired, this, [this] {
        if (m_resumed) rebuild();
    });
    m_refresh->start();
    // Bindings evaluated before the attachment got empty values; this first rebuild makes them
    // read again now that the texts and ports are set.
    rebuild();
}

void DiagnosticsController::rebuild() {
    m_builds += 1;
    Q_EMIT changed();
}

QString DiagnosticsController::number(std::int64_t value) const {
    // Without texts there is no locale to format for, so the plain digits are used.
    return m_texts ? formatDecimal(m_texts->localeName().toStdString(), value) : QString::number(value);
}

QVariantList DiagnosticsController::cards() const {
    if (!m_texts || !m_ports.figures) return {};
    // One call serves the five cards, so their numbers come from the same reading.
    const DiagnosticsFigures figures = m_ports.figures();
    auto card = [this](const char* key, const char* icon, const QString& label, std::int64_t value) {
        return QVariantMap{{QStringLiteral("key"), QString::fromLatin1(key)},
                           {QStringLiteral("icon"), QString::fromLatin1(icon)},
                           {QStringLiteral("label"), label},
                           {QStringLiteral("number"), number(value)}};
    };
    return {card("bluetooth", "bluetooth", m_texts->bluetoothLabel(), figures.bluetoothLinks),
            card("wifi", "wifi", m_texts->localWifiLabel(), figures.localLinks),
            card("neighbours", "people", m_texts->diagnosticNeighbours(), figures.neighbours),
            card("relayed", "hub", m_texts->diagnosticRelayed(), figures.relayed),
            card("queue", "schedule", m_texts->diagnosticQueue(), figures.queued)};
}

bool DiagnosticsController::running() const { return m_ports.field && m_ports.field->running(); }

bool DiagnosticsController::hasRows() const { return m_ports.field && m_ports.field->rowCount() > 0; }

QString DiagnosticsController::toggleLabel() const {
    if (!m_texts) return {};
    return running() ? m_texts->fieldTestStop() : m_texts->fieldTestStart();
}

QString DiagnosticsController::bytesText() const {
    if (!m_texts) return {};
    const auto& field = m_ports.field;
    return m_texts->fieldTestBytes(number(field ? field->bleTxBytes() : 0), number(field ? field->bleRxBytes() : 0));
}

QString DiagnosticsController::deliveryText() const {
    if (!m_texts) return {};
    const auto& field = m_ports.field;
    const std::optional<std::int64_t> median = field ? field->medianMilliseconds() : std::nullopt;
    // A count without a median, or the reverse, is shown as empty too, which also makes the
    // dereference of median below valid.
    if (!field || field->deliveredCount() == 0 || !median) return m_texts->fieldTestEmpty();
    return m_texts->fieldTestDelivery(number(field->deliveredCount()), number(*median));
}

QString DiagnosticsController::batteryText() const {
    if (!m_texts) return {};
    // This is a reading of its own, separate from the one in cards(), and it queries the link and
    // mesh figures as well.
    const std::optional<int> battery = m_ports.figures ? m_ports.figures().battery : std::nullopt;
    if (!battery) return m_texts->fieldTestUnavailable();
    return m_texts->fieldTestBattery(number(*battery));
}

QVariantMap DiagnosticsController::texts() const {
    if (!m_texts) return {};
    return {{QStringLiteral("title"), m_texts->diagnosticsTitle()},
            {QStringLiteral("hint"), m_texts->diagnosticsHint()},
            {QStringLiteral("fieldTest"), m_texts->fieldTestTitle()},
            {QStringLiteral("privacy"), m_texts->fieldTestPrivacy()},
            {QStringLiteral("export"), m_texts->fieldTestExport()},
            {QStringLiteral("reset"), m_texts->reset_button()}};
}

void DiagnosticsController::toggle() {
    if (!m_ports.field || m_exporting) return;
    if (m_ports.field->running()) {
        m_ports.field->stop();
    } else {
        m_ports.field->start();
    }
    rebuild();
}

void DiagnosticsController::leave() {
    if (m_leave) m_leave();
}

void DiagnosticsController::clear() {
    if (!m_ports.field || m_exporting || !hasRows()) return;
    m_ports.field->clear();
    rebuild();
}

void DiagnosticsController::exportCsv(QQuickItem* item) {
    if (m_exporting || !m_ports.field || !hasRows()) return;
    // Set before the task starts, so that a second press returns at the guard above; the rebuild
    // publishes the new exporting value to the page.
    m_exporting = true;
    rebuild();
    // The page item may be destroyed while the export waits, so it travels as a QPointer that
    // turns null instead of dangling.
    m_tasks.start([this, guarded = QPointer<QQuickItem>(item)]() -> QCoro::Task<void> { co_await runExport(guarded); },
                  "field test export");
}

QCoro::Task<void> DiagnosticsController::runExport(QPointer<QQuickItem> item) {
    const QPointer<DiagnosticsController> self(this);
    // From here to the end the coroutine works on copies, because the controller may be destroyed
    // or attached anew during a wait. The copy of save matters most: the port is itself a
    // coroutine lambda, and its captures live in the closure, which has to outlast the awaited
    // save.
    const std::shared_ptr<FieldDiagnosticsService> field = m_ports.field;
    const auto save = m_ports.save;
    const auto message = m_ports.message;
    const std::optional<AppLocalizations> texts = m_texts;
    bool failed = false;
    try {
        auto sampling = field->sampleNow();
        // The sample has to be finished before exportCsv reads the log, or the saved text could
        // lack it.
        co_await sampling;
        const std::string text = field->exportCsv();
        Bytes bytes(text.begin(), text.end());
        if (self && save) {
            // If the page item went away during sampling, this passes null; the port made from
            // AppServices then throws, and the export ends with the error message.
            auto saving = save(std::move(bytes), item.data());
            // The returned bool is dropped on purpose of the flow below: a cancelled dialog is no
            // failure and shows no message.
            co_await saving;
        }
    } catch (...) {
        // Catching everything lets the code reach the reset of m_exporting below; an escaping
        // exception would leave the field test controls blocked.
        qCWarning(lcAsync, "Field test export failed: %s", describeException(std::current_exception()).c_str());
        failed = true;
    }
    // With the controller gone there is no member left to touch, and a failure is only logged.
    if (!self) co_return;
    if (failed && message && texts) message(texts->error(), texts->error_generic());
    m_exporting = false;
    rebuild();
}

}  // namespace ulvox

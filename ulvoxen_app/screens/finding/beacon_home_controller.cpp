#include "ulvoxen_app/screens/finding/beacon_home_controller.h"

#include <utility>

#include <QCoroTask>
#include <QQmlEngine>
#include <QPointer>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/app_localizations_qml.h"
#include "ulvoxen_app/safety/beacon/beacon_participation.h"
#include "ulvoxen_app/screens/finding/beacon_exit_controller.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

namespace {

// The texts of the graph's locale, the one its screens show.
AppLocalizations textsOf(const QObject* object) {
    if (AppServices* services = AppGraph::of(object)) return graphTexts(*services);
    return AppLocalizations::forLocaleName(u"en");
}

}  // namespace

BeaconHomeController::BeaconHomeController(QObject* parent) : QObject(parent) {}

BeaconHomeController::~BeaconHomeController() {
    for (const auto& connection : m_connections) QObject::disconnect(connection);
}

void BeaconHomeController::componentComplete() {
    // The texts follow the catalogue the engine shows, which the root
    // installs as it mounts and replaces when the language changes.
    if (QQmlEngine* engine = qmlEngine(this))
        if (AppLocalizationsQml* catalogue = AppLocalizationsQml::forEngine(*engine))
            connect(catalogue, &AppLocalizationsQml::catalogueChanged, this, &BeaconHomeController::changed);
    AppServices* services = AppGraph::of(this);
    if (!services || !services->contains<safety::BeaconParticipation>()) return;
    m_participation = services->read<safety::BeaconParticipation>();
    m_connections.push_back(
        connect(m_participation.get(), &AppLifecycle::changed, this, &BeaconHomeController::changed));
    m_connections.push_back(
        connect(&m_participation->mode(), &AppLifecycle::changed, this, &BeaconHomeController::changed));
    Q_EMIT changed();
}

QString BeaconHomeController::view() const {
    if (!m_participation) return QStringLiteral("missing");
    const auto& mode = m_participation->mode();
    if (mode.configuration() && m_participation->active()) return QStringLiteral("beacon");
    if (m_retrying || mode.state() == safety::BeaconState::restoring) return QStringLiteral("waiting");
    return QStringLiteral("unavailable");
}

QString BeaconHomeController::title() const {
    const AppLocalizations t = textsOf(this);
    if (m_participation && m_participation->mode().configuration()) return t.beaconIntro();
    return t.beaconMode();
}

QString BeaconHomeController::body() const {
    const AppLocalizations t = textsOf(this);
    if (m_participation && m_participation->mode().state() == safety::BeaconState::needsRetry)
        return t.storageUnavailableBody();
    return t.beaconUnavailable();
}

bool BeaconHomeController::canLeave() const {
    return m_participation && m_participation->mode().configuration();
}

QVariantMap BeaconHomeController::texts() const {
    const AppLocalizations t = textsOf(this);
    return {
        {QStringLiteral("retry"), t.retryAction()},
        {QStringLiteral("leave"), t.beaconExit()},
        {QStringLiteral("intro"), t.beaconIntro()},
        {QStringLiteral("outdoorSummary"), t.outdoorSafetySummary()},
    };
}

void BeaconHomeController::retry() {
    if (m_retrying || !m_participation) return;
    m_retrying = true;
    Q_EMIT changed();
    m_work.start([self = QPointer<BeaconHomeController>(this), participation = m_participation] {
        return runRetry(self, participation);
    }, "beacon home retry");
}

void BeaconHomeController::openExit() {
    if (!canLeave()) return;
    const FindingCaller caller = FindingCaller::of(this);
    if (!caller.navigator) return;
    caller.navigator->push(RouteKind::page, QUrl(QString::fromLatin1(kBeaconExitPageUrl)));
}

QCoro::Task<void> BeaconHomeController::runRetry(QPointer<BeaconHomeController> self,
                                                 std::shared_ptr<safety::BeaconParticipation> participation) {
    try {
        co_await participation->retry();
    } catch (...) {
        // The mode's state tells what went wrong; the screen shows it.
    }
    if (!self) co_return;
    self->m_retrying = false;
    Q_EMIT self->changed();
}

}  // namespace ulvox

/*
 * Drives the beacon home from three sources: changes of the participation, changes of its mode,
 * and pushes on the navigator. The first two end in follow(), which replaces the lost alert's
 * inputs when the configuration differs, sweeps foreign pages off the frame and announces the
 * properties; a push queues the sweep alone. The view name and its texts are computed from the
 * mode and the retry flag at each read, so one changed() refreshes them. The wiring is done in
 * componentComplete(); with no participation registered by then, the view stays "missing".
 */
#include "ulvoxen_app/screens/finding/beacon_home_controller.h"

#include <utility>

#include <QCoroTask>
#include <QQmlEngine>
#include <QPointer>
#include <QQuickItem>

#include "ulvoxen_app/finding/finding_permission_repository.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/model/beacon_configuration.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/app_localizations_qml.h"
#include "ulvoxen_app/safety/beacon/beacon_participation.h"
#include "ulvoxen_app/screens/finding/beacon_exit_controller.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/navigator.h"

namespace ulvox {

namespace {

// The texts of the graph's locale, the one its screens show.
AppLocalizations textsOf(const QObject* object) {
    // An object outside a graph gets the English texts, so the getters have something to return
    // before or without one.
    if (AppServices* services = AppGraph::of(object)) return graphTexts(*services);
    return AppLocalizations::forLocaleName(u"en");
}

}  // namespace

BeaconLostInputs::BeaconLostInputs(BeaconHomeController* home,
                                   std::shared_ptr<safety::BeaconParticipation> participation,
                                   std::shared_ptr<const BeaconConfiguration> configuration, AppServices* services)
    : QObject(home),
      m_home(home),
      m_participation(std::move(participation)),
      m_configuration(std::move(configuration)),
      m_services(services) {}

BeaconLostInputs::~BeaconLostInputs() = default;

// A missing configuration, runtime or permission repository gives an empty set, and so does an
// exception midway: with contact A allowed and the check of B throwing, the result is empty, not
// {A}.
std::set<std::string> BeaconLostInputs::recipients() {
    std::set<std::string> made;
    if (!m_configuration || !m_services || !m_services->contains<finding::FindingRuntime>()) return made;
    try {
        auto* permissions = m_services->read<finding::FindingRuntime>()->permissions();
        if (!permissions) return made;
        for (const BeaconContact& contact : m_configuration->contacts())
            if (permissions->allows(contact.peer, contact.fingerprint)) made.insert(contact.peer);
    } catch (...) {
        made.clear();
    }
    return made;
}

std::optional<std::string> BeaconLostInputs::activeId() { return m_participation->mode().activeId(); }

// Compares the pointers, not the contents: another configuration object ends the validity even if
// it names the same contacts.
bool BeaconLostInputs::valid() {
    return m_participation->active() && m_participation->mode().sharedConfiguration() == m_configuration;
}

// The home is held weakly, so a press that comes after it has gone does nothing.
void BeaconLostInputs::ownerExit() {
    if (m_home) m_home->openExit();
}

// The three connections share one callable through the shared_ptr instead of each copying what it
// captured. With this as their context they also end when the inputs are deleted, even if the
// returned function is never called.
std::function<void()> BeaconLostInputs::watch(std::function<void()> changed) {
    const auto shared = std::make_shared<std::function<void()>>(std::move(changed));
    const auto call = [shared] { (*shared)(); };
    const QMetaObject::Connection one = connect(m_participation.get(), &AppLifecycle::changed, this, call);
    const QMetaObject::Connection two = connect(&m_participation->mode(), &AppLifecycle::changed, this, call);
    QMetaObject::Connection three;
    if (m_services && m_services->contains<finding::FindingRuntime>())
        if (auto* permissions = m_services->read<finding::FindingRuntime>()->permissions())
            three = connect(permissions, &finding::FindingPermissionRepository::changed, this, call);
    // The third connection stays default-constructed when there is no permission repository;
    // disconnecting such a one does nothing.
    return [one, two, three] {
        QObject::disconnect(one);
        QObject::disconnect(two);
        QObject::disconnect(three);
    };
}

BeaconHomeController::BeaconHomeController(QObject* parent) : QObject(parent) {}

// The slots reach m_exitRoutes and m_participation through this. QObject's own destructor would
// cut them only after those members are destroyed, so they are cut here first.
BeaconHomeController::~BeaconHomeController() {
    for (const auto& connection : m_connections) QObject::disconnect(connection);
}

// The graph, the navigator and the engine are looked up from the object itself, which works only
// once QML has placed it, not in the constructor. The catalogue is connected before the early
// return, so a language change reaches the "missing" view too.
void BeaconHomeController::componentComplete() {
    // The texts follow the catalogue the engine shows, which the root
    // installs as it mounts and replaces when the language changes.
    if (QQmlEngine* engine = qmlEngine(this))
        if (AppLocalizationsQml* catalogue = AppLocalizationsQml::forEngine(*engine))
            connect(catalogue, &AppLocalizationsQml::catalogueChanged, this, &BeaconHomeController::changed);
    AppServices* services = AppGraph::of(this);
    if (!services || !services->contains<safety::BeaconParticipation>()) return;
    m_participation = services->read<safety::BeaconParticipation>();
    m_navigator = FindingCaller::of(this).navigator;
    if (m_navigator) {
        const QUrl exitUrl(QString::fromLatin1(kBeaconExitPageUrl));
        m_connections.push_back(connect(m_navigator, &Navigator::pushed, this,
                                        [this, exitUrl](quint64 id, int kind, const QUrl& source) {
                                            // The exit screen is known by kind and URL here and by
                                            // route id from then on. The id must be in the set
                                            // before the queued sweep runs, or the sweep would
                                            // take the exit screen off like any other page.
                                            if (kind == static_cast<int>(RouteKind::page) && source == exitUrl)
                                                m_exitRoutes.insert(id);
                                            // After the push has ended, not within it.
                                            QMetaObject::invokeMethod(this, [this] { keepOnlyBeacon(); },
                                                                      Qt::QueuedConnection);
                                        }));
        m_connections.push_back(
            connect(m_navigator, &Navigator::popped, this, [this](quint64 id) { m_exitRoutes.erase(id); }));
    }
    m_connections.push_back(connect(m_participation.get(), &AppLifecycle::changed, this, [this] { follow(); }));
    m_connections.push_back(connect(&m_participation->mode(), &AppLifecycle::changed, this, [this] { follow(); }));
    // The signals tell only of later changes; the state that already holds is taken over by this
    // call.
    follow();
}

void BeaconHomeController::follow() {
    // The alert's inputs belong to one configuration: a new one (or none)
    // makes them anew.
    const auto configuration = m_participation ? m_participation->mode().sharedConfiguration() : nullptr;
    const bool up = view() == QStringLiteral("beacon");
    const bool same = m_lostInputs && m_lostInputs->configuration() == configuration;
    // Up with the same configuration keeps the inputs, and so does down with none. Up with another
    // configuration swaps them, and going down drops them, each with one lostInputsChanged().
    if (!(up && same) && (m_lostInputs || up)) {
        // This may run within a signal the old inputs are connected to as well, so they are
        // deleted only back in the event loop.
        if (m_lostInputs) m_lostInputs->deleteLater();
        m_lostInputs = up ? new BeaconLostInputs(this, m_participation, configuration, AppGraph::of(this)) : nullptr;
        Q_EMIT lostInputsChanged();
    }
    keepOnlyBeacon();
    Q_EMIT changed();
}

void BeaconHomeController::keepOnlyBeacon() {
    if (!m_navigator || !m_participation || !m_participation->mode().holdsMarker()) return;
    std::optional<Navigator::RouteId> home;
    // Climbs from the controller to the first ancestor that the navigator knows as a route's view.
    // An item without a QObject parent may still have a visual one, so the climb goes on through
    // parentItem().
    for (QObject* at = parent(); at && !home;) {
        home = m_navigator->routeOfView(at);
        QObject* up = at->parent();
        if (!up)
            if (auto* item = qobject_cast<QQuickItem*>(at)) up = item->parentItem();
        at = up;
    }
    // Without the home's route the loop below would have no floor and could take the home off as
    // well.
    if (!home) return;
    // From the top down to the first route the beacon may keep: a dialog
    // stays with what it belongs to.
    while (const auto top = m_navigator->currentRoute()) {
        // With home, chat and settings stacked, settings and then chat go and the loop ends at
        // home. With home, exit and chat, only chat goes. A dialog on top ends the loop at once,
        // whatever lies under it.
        if (*top == *home || m_exitRoutes.contains(*top)) break;
        if (m_navigator->kindOf(*top) != RouteKind::page) break;
        // A refused removal leaves the same route on top, so going on would loop forever.
        if (!m_navigator->removeRoute(*top)) break;
    }
}

// The order decides: a beacon that is up shows as "beacon" even while a retry is still running,
// and "unavailable" is what remains.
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

// A configuration is enough, the participation need not be up: the way out stays open while the
// beacon is down.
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

// The flag is set before the task starts, so a second press is dropped. The task takes its own
// share of the participation and a weak pointer to the controller, and so can outlive the screen.
void BeaconHomeController::retry() {
    if (m_retrying || !m_participation) return;
    m_retrying = true;
    Q_EMIT changed();
    m_work.start([self = QPointer<BeaconHomeController>(this), participation = m_participation] {
        return runRetry(self, participation);
    }, "beacon home retry");
}

// Reached from the home's button and from the lost alert through ownerExit(). The push comes back
// through Navigator::pushed, where the route is noted as one the sweep keeps.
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
    // The controller may have gone during the wait. The flag falls after failure as after success,
    // so Retry can be pressed again.
    if (!self) co_return;
    self->m_retrying = false;
    Q_EMIT self->changed();
}

}  // namespace ulvox

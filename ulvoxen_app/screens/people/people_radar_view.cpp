/*
 * Connects a PeopleRadarController to the application and turns its entries into rows for the
 * view. Attaching to the services builds the port and timers, creates the controller through the
 * second attach(), then feeds it the route, the lifecycle state, the content's visibility and the
 * transport's changes; the people come from the list controller. A tap is checked against the
 * controller, then runs as a task that can repeat the check. Detaching undoes the bindings before
 * the controller goes, and the controller goes before the port and timers it refers to.
 */
#include "ulvoxen_app/screens/people/people_radar_view.h"

#include <utility>

#include <QCoroTask>
#include <QPointer>
#include <QVariantMap>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/people/conversation_list_controller.h"
#include "ulvoxen_app/screens/people/people_views_bindings.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"

namespace ulvox {

namespace {

const char* bandName(SignalBand band) {
    switch (band) {
    case SignalBand::hot:
        return "hot";
    case SignalBand::warm:
        return "warm";
    case SignalBand::cold:
        break;
    }
    return "cold";
}

}  // namespace

PeopleRadarView::PeopleRadarView(QObject* parent) : QObject(parent) {}

PeopleRadarView::~PeopleRadarView() {
    unbind();
    // The lease closes here, while the port and timers are still there.
    m_radar.reset();
}

void PeopleRadarView::unbind() {
    // The member is emptied before the stop function runs, so it is called once per attachment
    // even if unbind() is entered again.
    if (m_stopChanges) std::exchange(m_stopChanges, nullptr)();
    for (const auto& connection : m_connections) QObject::disconnect(connection);
    m_connections.clear();
    QObject::disconnect(m_listConnection);
}

void PeopleRadarView::setList(ConversationListController* list) {
    if (list == m_list) return;
    m_list = list;
    followList();
    Q_EMIT listChanged();
}

// Called when either the list or the radar is replaced, whichever comes first; without a radar
// there is nothing to feed yet. The radar is the context of the connection, so its raw pointer in
// the lambda is not used after it is destroyed.
void PeopleRadarView::followList() {
    QObject::disconnect(m_listConnection);
    if (!m_radar) return;
    PeopleRadarController* radar = m_radar.get();
    if (!m_list) {
        radar->setPeople({});
        return;
    }
    const QPointer<ConversationListController> list(m_list);
    m_listConnection = connect(m_list, &ConversationListController::radarPeopleChanged, radar, [radar, list] {
        if (list) radar->setPeople(list->radarPeople());
    });
    // The signal reports later changes only, so the present people are handed over here.
    radar->setPeople(m_list->radarPeople());
}

void PeopleRadarView::componentComplete() {
    // A view attached by hand before completion keeps that attachment.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void PeopleRadarView::attach(AppServices& services) {
    const std::shared_ptr<PeopleScreensTransport> transport =
        services.contains<PeopleScreensTransport>() ? services.read<PeopleScreensTransport>() : nullptr;
    const std::shared_ptr<AppUi> ui = services.contains<AppUi>() ? services.read<AppUi>() : nullptr;
    const std::shared_ptr<DevicesController> devices =
        services.contains<DevicesController>() ? services.read<DevicesController>() : nullptr;
    auto port = std::make_unique<TransportPeopleRadarPort>(transport);
    auto timers = std::make_unique<SystemTimerFactory>();
    // This call destroys an earlier controller, so it must come before the members below are
    // replaced: the old controller still refers to the old port and timers. Moving the pointers
    // afterwards leaves the new objects at the same address, and the new controller's references
    // stay valid.
    attach(*port, *timers, graphTexts(services));
    m_ownPort = std::move(port);
    m_ownTimers = std::move(timers);
    PeopleRadarController* radar = m_radar.get();

    Opening opening;
    opening.ports = graphPersonOpeningPorts(services, m_tasks);
    const std::weak_ptr<DevicesController> weakDevices = devices;
    // Held weakly, so the radar does not prolong the life of the devices controller; once that is
    // gone, everybody counts as offline.
    opening.status = [weakDevices](const std::string& id) {
        const auto held = weakDevices.lock();
        return held ? held->getDeviceStatus(id) : DeviceStatus::offline;
    };
    setOpening(std::move(opening));

    // The route current at attaching is the radar's route; without a
    // mounted navigator (a view on its own) there is none to lose.
    if (ui && ui->root()) {
        Navigator& navigator = screensRootOf(*ui).navigator();
        if (const auto route = navigator.currentRoute()) {
            const QPointer<Navigator> guarded(&navigator);
            const Navigator::RouteId id = *route;
            // A destroyed navigator counts as a lost route. Being covered, popped or unmounted all
            // lead to the same question, so one lambda serves the three signals.
            auto follow = [radar, guarded, id] { radar->setRouteCurrent(guarded && guarded->isCurrent(id)); };
            m_connections.push_back(connect(&navigator, &Navigator::coveredChanged, radar, follow));
            m_connections.push_back(connect(&navigator, &Navigator::popped, radar, follow));
            m_connections.push_back(connect(&navigator, &Navigator::mountedChanged, radar, follow));
            follow();
        }
    }
    AppLifecycleBinding& lifecycle = AppLifecycleBinding::instance();
    // Before any lifecycle state is known the application counts as resumed, so the radar is not
    // held back at the start.
    auto resumed = [radar, &lifecycle] { radar->setResumed(!lifecycle.state() || lifecycle.isResumed()); };
    m_connections.push_back(connect(&lifecycle, &AppLifecycleBinding::stateChanged, radar, resumed));
    resumed();
    if (ui) {
        AppUi* on = ui.get();
        auto visible = [radar, on] { radar->setContentVisible(on->hasVisibleContent()); };
        m_connections.push_back(connect(on, &AppUi::contentVisibleChanged, radar, visible));
        visible();
    } else {
        // Without an AppUi nothing can tell that the content is visible, so the radar stays
        // without a lease.
        radar->setContentVisible(false);
    }
    const QPointer<PeopleRadarController> guardedRadar(radar);
    m_stopChanges = m_ownPort->changes([guardedRadar] {
        if (guardedRadar) guardedRadar->signalsChanged();
    });
    // The controller starts with all its conditions true, and its setters return early on an equal
    // value. When everything is in front already, none of the calls above asks for a refresh, so
    // this one opens the first lease.
    radar->signalsChanged();
}

void PeopleRadarView::attach(PeopleRadarPort& port, TimerFactory& timers, AppLocalizations texts) {
    // A later attachment replaces the earlier one and its bindings.
    unbind();
    m_radar.reset();
    m_attached = true;
    m_texts = std::move(texts);
    // One salt for the view's life: positions are chosen again by the same
    // rule after the radar was hidden.
    const auto salt = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(this));
    m_radar = std::make_unique<PeopleRadarController>(port, timers, salt);
    connect(m_radar.get(), &PeopleRadarController::changed, this, &PeopleRadarView::changed);
    // The new controller starts without people, so the list must be connected and read again.
    followList();
    Q_EMIT changed();
}

void PeopleRadarView::openPerson(const QString& id) {
    if (!m_radar) return;
    const std::string wanted = id.toStdString();
    const std::optional<PeopleRadarController::Person> person = m_radar->personForTap(wanted);
    if (!person) return;
    // Offline, also the fallback without a status function, passes both the nearby and the online
    // flag below as false.
    const DeviceStatus status = m_opening.status ? m_opening.status(wanted) : DeviceStatus::offline;
    // The same three checks again once the history was looked up, so that a
    // conversation does not open after the person or the radar has gone.
    const QPointer<PeopleRadarController> radar(m_radar.get());
    // The endpoint is compared as well, because personForTap() only checks an entry against the
    // present list: another device that has taken over the same id would pass there. The radar is
    // guarded, since it may be replaced while the task is running.
    auto current = [radar, wanted, endpoint = person->device.endpointId] {
        if (!radar) return false;
        const std::optional<PeopleRadarController::Person> still = radar->personForTap(wanted);
        return still && still->device.endpointId == endpoint;
    };
    m_tasks.start(
        [ports = m_opening.ports, device = person->device, nearby = status == DeviceStatus::nearby,
         online = status == DeviceStatus::online, current = std::move(current)]() -> QCoro::Task<void> {
            auto opening = openPersonConversation(ports, device, nearby, online, current);
            co_await opening;
        },
        "Radar person opening");
}

void PeopleRadarView::setAvailableWidth(qreal width) {
    // qFuzzyCompare is relative and does not work against 0, so both sides are shifted by 1; the
    // width can then start at or return to 0.
    if (qFuzzyCompare(width + 1, m_width + 1)) return;
    m_width = width;
    Q_EMIT changed();
}

bool PeopleRadarView::empty() const { return !m_radar || m_radar->entries().empty(); }

bool PeopleRadarView::compact() const { return !radarChartSide(m_width).has_value(); }

qreal PeopleRadarView::side() const { return radarChartSide(m_width).value_or(0); }

QString PeopleRadarView::bandLabel(SignalBand band) const {
    // Before an attachment there are no texts, and the labels stay empty.
    if (!m_texts) return {};
    switch (band) {
    case SignalBand::hot:
        return m_texts->peopleRadarStrong();
    case SignalBand::warm:
        return m_texts->peopleRadarMedium();
    case SignalBand::cold:
        break;
    }
    return m_texts->peopleRadarWeak();
}

QVariantList PeopleRadarView::people() const {
    QVariantList list;
    if (!m_radar) return list;
    const qreal chart = side();
    // For a compact chart the side is 0 and these radii mean nothing; they are read only below,
    // where the side is above 0.
    const RadarRings rings = radarRings(chart);
    for (const auto& person : m_radar->entries()) {
        const SignalBand band = person.signal.reading.band;
        const QString name = QString::fromStdString(sanitizeNickname(person.device.username));
        const QString isolated = QString::fromStdString(isolatedNickname(person.device.username));
        // The label joins the isolated name and the strength in one text, while the name alone is
        // the sanitized form.
        QVariantMap row{{QStringLiteral("id"), QString::fromStdString(person.device.id)},
                        {QStringLiteral("name"), name},
                        {QStringLiteral("label"), isolated + QStringLiteral(", ") + bandLabel(band)},
                        {QStringLiteral("bandText"), bandLabel(band)},
                        {QStringLiteral("contact"), person.contact},
                        {QStringLiteral("band"), QString::fromLatin1(bandName(band))}};
        // In the compact list the rows carry no x and y, so a reader must not rely on them there.
        if (chart > 0) {
            const QPointF origin = radarButtonOrigin(chart, rings.radius(band), person.position, person.contact);
            row.insert(QStringLiteral("x"), origin.x());
            row.insert(QStringLiteral("y"), origin.y());
        }
        list.append(row);
    }
    return list;
}

QVariantList PeopleRadarView::legend() const {
    QVariantList list;
    // Strongest first, with the same band names as the rows of people(), so both can be matched by
    // that key.
    for (SignalBand band : {SignalBand::hot, SignalBand::warm, SignalBand::cold}) {
        list.append(QVariantMap{{QStringLiteral("band"), QString::fromLatin1(bandName(band))},
                                {QStringLiteral("label"), bandLabel(band)}});
    }
    return list;
}

}  // namespace ulvox

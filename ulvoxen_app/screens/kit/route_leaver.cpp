/*
 * Ties an item to the route that is on top when the item is completed, follows whether that route
 * is covered, and pops exactly that route on leave(). Without services, a UI context or a current
 * route it stays unbound, and leave() does nothing.
 */
#include "ulvoxen_app/screens/kit/route_leaver.h"

#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

RouteLeaver::RouteLeaver(QObject* parent) : QObject(parent) {}

RouteLeaver::~RouteLeaver() { QObject::disconnect(m_connection); }

void RouteLeaver::componentComplete() {
    AppServices* services = AppGraph::of(this);
    if (!services || !services->contains<AppUi>()) return;
    const auto ui = services->read<AppUi>();
    if (ui->hasContext()) bind(screensRootOf(*ui).navigator());
}

void RouteLeaver::bind(Navigator& navigator) {
    QObject::disconnect(m_connection);
    m_navigator = &navigator;
    m_route = navigator.currentRoute();
    if (!m_route) return;
    const quint64 own = *m_route;
    m_connection = connect(&navigator, &Navigator::coveredChanged, this, [this, own](quint64 id, bool) {
        if (id != own || !m_navigator) return;
        // The navigator is asked for the present state, and the signal is passed on only when it
        // differs from the last one kept.
        const bool covered = m_navigator->isCovered(own);
        if (covered == m_covered) return;
        m_covered = covered;
        Q_EMIT coveredChanged();
    });
}

void RouteLeaver::leave() {
    // The route may already have been closed another way, so its presence is checked first.
    if (m_navigator && m_route && m_navigator->contains(*m_route)) m_navigator->popRoute(*m_route);
}

}  // namespace ulvox

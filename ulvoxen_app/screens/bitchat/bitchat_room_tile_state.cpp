/*
 * Decides whether the home list's room line is shown and whether a tap on it may open the room
 * page. attach() gathers the source, the lifecycle and, when the UI has a context, the navigator
 * with the route on top at that moment; their signals all lead to changed(), on which QML reads
 * the properties again. shown() and mayOpen() compute their answers from those objects at each
 * call, and open() asks mayOpen() once more at the tap.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_room_tile_state.h"

#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/screens/bitchat/bitchat_room_page_screen.h"
#include "ulvoxen_app/screens/bitchat/bitchat_room_source.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"

namespace ulvox {

BitchatRoomTileState::BitchatRoomTileState(QObject* parent) : QObject(parent) {}

BitchatRoomTileState::~BitchatRoomTileState() = default;

void BitchatRoomTileState::componentComplete() {
    // An attach() made earlier, for instance with a given source, stays in force; a second one
    // would replace the source and connect the signals twice.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void BitchatRoomTileState::attach(AppServices& services, std::unique_ptr<BitchatRoomSource> source,
                                  AppLifecycleBinding* lifecycle) {
    m_attached = true;
    m_services = &services;
    m_source = source ? std::move(source) : bitchatRuntimeRoomSource(services);
    m_title = graphTexts(services).bitchatRoomTitle();
    m_lifecycle = lifecycle != nullptr ? lifecycle : &AppLifecycleBinding::instance();
    connect(m_lifecycle, &AppLifecycleBinding::stateChanged, this, &BitchatRoomTileState::changed);
    if (services.contains<AppUi>()) {
        std::shared_ptr<AppUi> ui = services.read<AppUi>();
        if (ui->hasContext()) {
            Navigator& navigator = screensRootOf(*ui).navigator();
            m_navigator = &navigator;
            // The route on top now is taken as the tile's own, so attach() has to run while the
            // tile's page is on top.
            m_route = navigator.currentRoute();
            connect(&navigator, &Navigator::depthChanged, this, &BitchatRoomTileState::changed);
        }
    }
    if (m_source) connect(m_source.get(), &BitchatRoomSource::changed, this, &BitchatRoomTileState::changed);
    Q_EMIT changed();
}

void BitchatRoomTileState::setActive(bool active) {
    if (active == m_active) return;
    m_active = active;
    Q_EMIT changed();
}

bool BitchatRoomTileState::shown() const { return m_source && m_source->mayRead(); }

bool BitchatRoomTileState::mayOpen() const {
    if (!m_attached || !m_active || !shown()) return false;
    // With route 7 remembered and route 8 on top, the tap is refused. It is also refused when the
    // navigator is gone, while a tile with no remembered route skips this test.
    if (m_route && (!m_navigator || m_navigator->currentRoute() != m_route)) return false;
    const std::optional<AppLifecycleState> state = m_lifecycle ? m_lifecycle->state() : std::nullopt;
    if (state && *state != AppLifecycleState::resumed) return false;
    return appHasForegroundFocus({}, true);
}

void BitchatRoomTileState::open() {
    // mayOpen() can be true without a navigator when no route was remembered, so the navigator is
    // tested here as well.
    if (!mayOpen() || m_services == nullptr || !m_navigator) return;
    AppServices* services = m_services;
    // The page outlives the tile: the navigator owns its wait.
    m_navigator->startScreen([services]() { return showBitchatRoomPage(*services); }, "Bitchat room page");
}

}  // namespace ulvox

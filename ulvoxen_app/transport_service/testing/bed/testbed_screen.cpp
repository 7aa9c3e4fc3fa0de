/*
 * Hands one shared screen object to a transport's dependencies, then passes later foreground and
 * visibility switches straight on.
 */
#include "ulvoxen_app/transport_service/testing/bed/testbed_screen.h"

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

TestbedScreen::TestbedScreen() : m_ui(std::make_shared<AppUi>()) {}

TestbedScreen::~TestbedScreen() = default;

void TestbedScreen::install(transport::TransportDependencies& dependencies) {
    // The screen must already be owned by a shared_ptr, or this throws.
    dependencies.discovery = shared_from_this();
    dependencies.appUi = m_ui;
    // Reads the focus afresh on each call; once the screen is gone it answers none.
    dependencies.nativeFocus = [weak = weak_from_this()]() -> std::optional<bool> {
        const auto screen = weak.lock();
        return screen ? screen->m_focused : std::nullopt;
    };
}

void TestbedScreen::setForeground(transport::TransportService& transport, bool foreground) {
    transport.setUiForeground(foreground);
}

void TestbedScreen::setVisible(bool visible) { m_ui->setContentVisibility(visible); }

}  // namespace ulvox

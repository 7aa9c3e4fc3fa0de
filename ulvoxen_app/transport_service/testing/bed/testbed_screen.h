// TestbedScreen: the screen of one bed device, with a switch for each thing
// the transport asks of it: whether a user interface is attached, whether
// it is in the foreground, whether its content is visible, and whether the
// application has the native focus. Install it from the bed's
// `extendDevice`; the foreground switch needs the running transport.
#pragma once

#include <memory>
#include <optional>

#include "ulvoxen_app/transport_service/core/transport_collaborators.h"

namespace ulvox {

class AppUi;

namespace transport {
class TransportService;
}

class TestbedScreen final : public transport::TransportDiscoveryService,
                            public std::enable_shared_from_this<TestbedScreen> {
public:
    TestbedScreen();
    ~TestbedScreen() override;

    // Makes the device's transport see this screen.
    void install(transport::TransportDependencies& dependencies);

    bool userInterfaceAttached() const override { return m_attached; }
    void setAttached(bool attached) { m_attached = attached; }
    // Tells the transport, as the shell does when the window comes and goes.
    void setForeground(transport::TransportService& transport, bool foreground);
    void setVisible(bool visible);
    // None: the shell cannot tell, and the foreground answers.
    void setFocus(std::optional<bool> focused) { m_focused = focused; }

    AppUi& ui() const { return *m_ui; }

private:
    bool m_attached = true;
    std::optional<bool> m_focused = true;
    std::shared_ptr<AppUi> m_ui;
};

}  // namespace ulvox

// Whether a conversation renewal finds the screen it needs: the user
// renews on a screen in the foreground. Only a discovery service that says
// no screen is attached takes the screen away; a service without any
// discovery service can renew while in the foreground.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "transport_service_fixture.h"
#include "ulvoxen_app/service/transport/contacts/pairing_ports.h"
#include "ulvoxen_app/service/transport/contacts/transport_pairing.h"
#include "ulvoxen_app/service/transport/transport_subsystem_ports.h"

namespace ulvox::test {
namespace {

class ScreenState final : public transport::TransportDiscoveryService {
public:
    explicit ScreenState(bool attached) : m_attached(attached) {}
    bool userInterfaceAttached() const override { return m_attached; }

private:
    bool m_attached;
};

struct ScreenCase {
    const char* name;
    // None: the service has no discovery service at all.
    std::optional<bool> attached;
    bool foreground;
    bool renewable;
};

class TransportPairingScreenTest : public TransportServiceFixture {};

TEST_F(TransportPairingScreenTest, ARenewalNeedsAForegroundScreenThatNothingSaysIsGone) {
    const ScreenCase cases[] = {
        {"no discovery service, in the foreground", std::nullopt, true, true},
        {"no discovery service, in the background", std::nullopt, false, false},
        {"a screen attached, in the foreground", true, true, true},
        {"a screen attached, in the background", true, false, false},
        {"no screen attached", false, true, false},
    };
    for (const ScreenCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        tuneDependencies = [&testCase](transport::TransportDependencies& dependencies) {
            if (testCase.attached) dependencies.discovery = std::make_shared<ScreenState>(*testCase.attached);
        };
        build();
        service->setUiForeground(testCase.foreground);
        EXPECT_EQ(service->pairing().hooks().uiForeground(), testCase.renewable);
        closeService();
    }
}

}  // namespace
}  // namespace ulvox::test

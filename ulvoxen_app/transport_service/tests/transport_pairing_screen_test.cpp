// Whether the pairing checks that need the user at the screen find it: a
// conversation renewal, the in-person window, and the in-person allowance
// of a direct session all ask for a screen in the foreground. Only a
// discovery service that says no screen is attached takes the screen away;
// a service without any discovery service counts it as there.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/transport_service/contacts/pairing_ports.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"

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
    // A renewal may run, an in-person window opens, and a direct session's
    // in-person addition is still allowed by the screen.
    bool shown;
};

class TransportPairingScreenTest : public TransportServiceFixture {};

TEST_F(TransportPairingScreenTest, EveryScreenCheckNeedsAForegroundScreenThatNothingSaysIsGone) {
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
        initialize();
        service->setUiForeground(testCase.foreground);
        EXPECT_EQ(service->pairing().hooks().uiForeground(), testCase.shown) << "renewal";
        EXPECT_EQ(service->directSessions().environment().uiForeground(), testCase.shown) << "direct in person";
        bool opened = false;
        try {
            service->beginInPersonAddition();
            opened = true;
        } catch (const StateError& error) {
            EXPECT_STREQ(error.what(), "In-person addition unavailable");
        }
        EXPECT_EQ(opened, testCase.shown) << "in-person window";
        EXPECT_EQ(service->inPersonAdditionActive(), testCase.shown) << "in-person window";
        closeService();
    }
}

}  // namespace
}  // namespace ulvox::test

// Two transport services whose mesh routers are joined by one link, each on
// virtual time of its own: "Alice" is the fixture's service, "Bob" the
// second device. The pairing tests between two devices build on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"

namespace ulvox::test {

class TwoDevicePairingFixture : public TransportServiceFixture {
protected:
    void SetUp() override {
        connections = std::make_shared<ConnectionService>(*services);
        build();
        initialize();
        login->username = QStringLiteral("Alice");
        other.start();
        other.login->username = QStringLiteral("Bob");
        joinRouters(*other.service, links, refusals, guardedLinks);
    }
    void TearDown() override {
        links.cancel();
        other.stop();
        TransportServiceFixture::TearDown();
    }

    // Set before SetUp: the link takes scoped direct writes.
    bool guardedLinks = false;
    SecondTransportDevice other;
    TaskOwner links;
    std::vector<std::string> refusals;
};

}  // namespace ulvox::test

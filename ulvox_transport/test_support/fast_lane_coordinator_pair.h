// Two devices that share a private session, each with a fast-lane
// coordinator over a backend of the test's choice: the coordinators talk over
// the in-memory transfer control, open authenticated lanes with the devices'
// identities, and record what they install, uninstall and deliver.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/fast_lane/fast_lane_coordinator.h"
#include "ulvox_transport/test_support/in_memory_private_transfer_control.h"
#include "ulvox_transport/test_support/test_device.h"

namespace ulvox::test {

class ScriptedFastLaneBackend;

struct CoordinatorDevice {
    explicit CoordinatorDevice(const std::string& name);

    std::string id() const;
    std::string key() const;

    TestDevice identity;
    std::shared_ptr<FastLaneBackend> backend;
    ScriptedFastLaneBackend* scripted = nullptr;
    std::unique_ptr<InMemoryPrivateTransferControl> control;
    std::unique_ptr<FastLaneCoordinator> coordinator;
    std::map<std::string, FastLanePeerAccess> access;
    bool fileWanted = true;
    std::vector<std::string> installs;
    std::vector<std::shared_ptr<AuthenticatedFastLane>> installedLanes;
    std::vector<std::string> uninstalls;
    std::vector<std::string> approvals;
    std::vector<Bytes> delivered;
};

// Joins the two devices by a transfer-control pair and gives each a
// coordinator over its backend that trusts the other as a direct contact.
void pairCoordinators(CoordinatorDevice& alice, std::shared_ptr<FastLaneBackend> aliceBackend, CoordinatorDevice& bob,
                      std::shared_ptr<FastLaneBackend> bobBackend, TimerFactory& timers, ProtocolClockFunction clock);

// The transfer-control requests the device sent with that method, in order.
std::vector<ValueMap> coordinatorRequestsSent(const CoordinatorDevice& device, const std::string& method);

}  // namespace ulvox::test

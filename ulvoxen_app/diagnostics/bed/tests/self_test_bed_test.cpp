// The self-test run on the transport bed, driven through the controller as
// the screen drives it: two devices over loopback LAN pass directly and stop
// their rounds; with their direct link cut, a third device relays.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/mesh_self_test_policy.h"
#include "ulvox_transport/mesh/mesh_self_test_session.h"
#include "ulvoxen_app/diagnostics/self_test_controller.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

class SelfTestBedTest : public ::testing::Test {
protected:
    // Disposing a controller closes its self-test run, so this comes before the bed shuts the
    // devices down. Clearing the map destroys the sessions, and the raw pointers in runs dangle
    // from then on.
    void TearDown() override {
        for (auto& [name, controller] : controllers) controller->dispose();
        controllers.clear();
        bed.shutdownAll();
    }

    // Devices on the LAN only: every pair is out of Bluetooth range.
    void addDevices(const std::vector<std::string>& names) {
        bed.addDevices(names);
        for (const auto& a : names) {
            for (const auto& b : names) {
                // Comparing the names takes each unordered pair once: A, B and C give A-B, A-C and
                // B-C. The ranges are set before the start loop below, so no device starts while a
                // pair is still in range.
                if (a < b) bed.setInRange(a, b, false);
            }
        }
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
    }

    // The screen opens the self-test on the device: checks, then the run.
    void open(const std::string& name) {
        auto run = bed.device(name).transport().openSelfTest([] { return true; });
        // The pointer is taken before the session moves into the controller, which owns it from
        // then on. It stays valid until TearDown() clears the controllers.
        runs[name] = run.get();
        const auto none = []() -> QCoro::Task<void> { co_return; };
        const auto checks = [](CancellationToken) -> QCoro::Task<SelfTestLocalChecks> {
            SelfTestLocalChecks local;
            local.lanVisible = true;
            local.lanLinksPresent = true;
            co_return local;
        };
        auto& controller = controllers[name] = std::make_unique<SelfTestController>(none, none, checks, std::move(run));
        // The refresh has to finish first: start() completes without doing anything while the
        // controller holds no checks.
        auto refreshing = controller->refresh();
        ASSERT_TRUE(bed.runUntil([&] { return refreshing.isFinished(); }));
        auto starting = controller->start();
        ASSERT_TRUE(bed.runUntil([&] { return starting.isFinished(); }));
    }

    // Presence of a result for the medium is enough here; whether it was relayed is asserted
    // separately. A name that was never opened makes at() throw.
    bool passedOverLan(const std::string& name) {
        const auto results = runs.at(name)->directResults();
        return results.contains(SelfTestMedium::localNetwork);
    }

    TransportTestbed bed;
    std::map<std::string, std::unique_ptr<SelfTestController>> controllers;
    std::map<std::string, MeshSelfTestSession*> runs;
};

TEST_F(SelfTestBedTest, TwoDevicesOverTheLocalNetworkPassDirectlyAndStop) {
    addDevices({"A", "B"});
    open("A");
    open("B");
    ASSERT_TRUE(bed.pumpUntil([&] { return passedOverLan("A") && passedOverLan("B"); }, 5min))
        << "the direct test did not pass";
    for (const char* name : {"A", "B"}) {
        const MeshSelfTestSession& run = controllers.at(name)->run();
        EXPECT_TRUE(run.roundsStopped()) << name;
        EXPECT_FALSE(run.directResults().at(SelfTestMedium::localNetwork).relayed) << name;
        EXPECT_TRUE(run.peer().has_value()) << name;
    }
    // The round number is read after the pass, so an equal number after two more minutes shows
    // that the stop lasts.
    const auto round = runs.at("A")->round();
    bed.advance(2min, 1s);
    EXPECT_EQ(runs.at("A")->round(), round) << "no round after the pass";
}

TEST_F(SelfTestBedTest, WithTheDirectLinkCutAThirdDeviceRelays) {
    addDevices({"A", "B", "C"});
    open("A");
    open("B");
    // The direct pass comes first, so that stillDirect() turning false later can be put down to
    // the cut.
    ASSERT_TRUE(bed.pumpUntil([&] { return passedOverLan("A") && passedOverLan("B"); }, 5min));

    // Only the A-B link is cut. C keeps its links to both and opens no self-test of its own, so it
    // takes part purely as the relay.
    bed.setLanCut("A", "B", true);
    for (const char* name : {"A", "B"}) {
        // The shared result lets the loop poll for completion while the bed keeps running. Both
        // ends ask for a relay before either reply is awaited.
        auto relaying = SharedResult<void>::fromTask(runs.at(name)->tryRelay());
        ASSERT_TRUE(bed.runUntil([&] { return relaying.isFinished(); }));
    }
    ASSERT_TRUE(bed.pumpUntil([&] { return runs.at("A")->relayResult() && runs.at("B")->relayResult(); }, 10min))
        << "no relayed reply came back";
    EXPECT_TRUE(runs.at("A")->relayResult()->relayed);
    EXPECT_FALSE(runs.at("A")->stillDirect());
    EXPECT_TRUE(runs.at("A")->roundsStopped());
}

}  // namespace
}  // namespace ulvox

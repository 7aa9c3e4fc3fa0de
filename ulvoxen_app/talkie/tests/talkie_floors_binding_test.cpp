// The talkie floors as the composition attaches them to a transport
// service over the real group engine: the feature registration holds them,
// and a group's floor port hands its claim to the engine's transient
// controls, which end quietly for a group nobody else joined.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QCoroTask>

#include "test_support/expect_error.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/voice/talkie_floor_signal.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/talkie/talkie_floors_transport_binding.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using test::GroupEngineBed;

class TalkieFloorsBindingTest : public test::TransportServiceFixture {
protected:
    TalkieFloorsBindingTest() {
        tuneDependencies = [this](transport::TransportDependencies& dependencies) { dependencies.logging = logging; };
    }

    PrivateGroupEngine& engine() { return service->groupEngine(); }

    // A change that installs a new group of Alice's.
    QCoro::Task<void> addGroup(const std::string& id) {
        std::function<QCoro::Task<void>()> mutation = [this, id]() -> QCoro::Task<void> {
            engine().state().installGroup(std::make_shared<PrivateGroup>(GroupEngineBed::group(id)));
            co_return;
        };
        co_await engine().change(std::move(mutation));
    }

    std::vector<std::string> warnings;
    std::shared_ptr<LoggingService> logging =
        std::make_shared<LoggingService>(LoggingOptions{.developmentBuild = true,
                                                        .output =
                                                            [this](LogLevel level, std::string_view text) {
                                                                if (level == LogLevel::warning)
                                                                    warnings.emplace_back(text);
                                                            },
                                                        .qtMessages = false});
};

TEST_F(TalkieFloorsBindingTest, GroupFloorSignalsGoThroughTheEnginesTransientControls) {
    build();
    EXPECT_EQ(transport::talkieFloorsOf(*service), nullptr) << "nothing registered yet";
    test::expectError<StateError>([&] { transport::registeredTalkieFloors(*service); },
                            transport::kTalkieFloorsNotRegistered);
    transport::TransportTalkieFloors& floors = transport::attachTalkieFloors(*service);
    EXPECT_EQ(transport::talkieFloorsOf(*service), &floors);
    initialize();
    runAdvancing(addGroup("g1"));
    const TalkieFloorSignal claim(std::string(24, 'i'), true);
    // The group's floor port hands the claim to the engine, which finds no
    // member to address in a group nobody else joined: nothing is sent and
    // nothing is refused.
    const transport::TalkieFloorPort port = floors.groupTalkieFloor("g1");
    runAdvancing(port.send(claim, [] { return true; }));
    // A transient control for a peer the transport does not admit ends
    // quietly on the transient path.
    const auto& inputs = engine().inputs();
    runAdvancing(inputs.sendTransient("nobody", toBytes("{}"), [] { return true; }));
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

}  // namespace
}  // namespace ulvox

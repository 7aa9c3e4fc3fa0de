// Public area voice between two whole devices over the bed's Bluetooth mesh:
// a control one device's area voice service sends over its area voice link
// reaches the other's transfer together with the link back to its sender,
// and the answer sent over that link reaches the first device's transfer.
// While a device's area voice is off, a control sent to it is never taken.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QProperty>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/area/area_voice_control.h"
#include "ulvox_transport/area/area_voice_descriptor.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_router_options.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/area/transport_public_area.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

const std::string kNonce(24, 'n');
const std::string kPost = "post_id-0123456789abcdef";

// The transfer of an area voice service that keeps every control it is
// handed, with the link it came with.
class RecordingTransfer final : public transport::AreaVoiceTransfer {
public:
    QCoro::Task<void> receive(AreaVoiceLink link, AreaVoiceControl control) override {
        received.emplace_back(std::move(link), std::move(control));
        co_return;
    }
    QCoro::Task<void> close() override { co_return; }

    std::vector<std::pair<AreaVoiceLink, AreaVoiceControl>> received;
};

// An area voice service's endpoint whose switch the test flips.
struct VoiceEndpoint {
    explicit VoiceEndpoint(bool on) : active(on) {}

    void attach(transport::TransportService& service) {
        transport::AreaVoiceEndpoint endpoint;
        endpoint.active = [this] { return active.value(); };
        endpoint.transfer = [this]() -> std::shared_ptr<transport::AreaVoiceTransfer> { return transfer; };
        endpoint.guardErase = [](std::function<QCoro::Task<void>()> erase) { return erase(); };
        detach = transport::publicAreaIn(service).attachAreaVoice(std::move(endpoint));
    }

    QProperty<bool> active;
    std::shared_ptr<RecordingTransfer> transfer = std::make_shared<RecordingTransfer>();
    std::function<void()> detach;
};

FileChunkInventory heldBlocks() {
    InventoryOffsetOptions options;
    options.blockBytes = AreaVoiceDescriptor::kBlockSize;
    const std::vector<std::int64_t> offsets{0};
    return FileChunkInventory::fromOffsets(std::string(64, 'a'), offsets, 10000, options);
}

std::string aliasOf(TestbedDevice& device) {
    return device.transport().discoveryIdentity().keyring().current()->id();
}

TEST(AreaVoiceMeshBedTest, AControlReachesThePeersTransferAndTheAnswerReturnsOverItsIngressLink) {
    TransportTestbed bed;
    // The public area takes part on each device, as the composition attaches it.
    bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
        transport::attachPublicArea(service);
    };
    bed.addDevices({"A", "B"});
    // Bluetooth only: one link between the two.
    bed.setLanCut("A", "B", true);
    TestbedDevice& a = bed.device("A");
    TestbedDevice& b = bed.device("B");
    for (TestbedDevice* device : bed.devices()) bed.start(*device);
    VoiceEndpoint atA(true);
    VoiceEndpoint atB(false);
    atA.attach(a.transport());
    atB.attach(b.transport());
    const std::string bAlias = aliasOf(b);
    ASSERT_TRUE(bed.advanceUntil([&] { return a.transport().mesh().directEgress(bAlias).has_value(); }))
        << "A never got a direct link to B";

    // B's area voice is off: it offers no link, and a control written to it
    // all the same is not taken.
    EXPECT_TRUE(transport::publicAreaIn(b.transport()).areaVoiceLinks().empty());
    MeshDirectOptions options;
    options.priority = TransmissionPriority::control;
    options.publicVoice = true;
    auto unwanted = SharedResult<void>::fromTask(
        a.transport().mesh().sendDirect(bAlias, AreaVoiceControl(AreaVoiceAction::query, kNonce, kPost).encode(),
                                        20s, std::nullopt, nullptr, std::move(options)));
    ASSERT_TRUE(bed.advanceUntil([&] { return unwanted.isFinished(); }));
    EXPECT_FALSE(unwanted.isFailed()) << "the control never left A";
    bed.advance(5s);
    EXPECT_TRUE(atB.transfer->received.empty()) << "B took a control while its area voice was off";

    atB.active = true;
    const auto firstLink = [](TestbedDevice& device) -> std::optional<AreaVoiceLink> {
        const std::vector<AreaVoiceLink> links = transport::publicAreaIn(device.transport()).areaVoiceLinks();
        if (links.empty()) return std::nullopt;
        return links.front();
    };
    ASSERT_TRUE(bed.advanceUntil([&] { return firstLink(a) && firstLink(b); }))
        << "the devices never learnt that the other takes part in area voice";
    const AreaVoiceLink aToB = *firstLink(a);
    const AreaVoiceLink bToA = *firstLink(b);
    EXPECT_EQ(aToB.peer, bAlias);

    const AreaVoiceControl query(AreaVoiceAction::query, kNonce, kPost);
    auto querying = SharedResult<void>::fromTask(aToB.send(query));
    ASSERT_TRUE(bed.advanceUntil([&] { return !atB.transfer->received.empty(); })) << "B's transfer never got it";
    ASSERT_TRUE(querying.isFinished());
    EXPECT_FALSE(querying.isFailed());
    ASSERT_EQ(atB.transfer->received.size(), 1u);
    const AreaVoiceLink back = atB.transfer->received.front().first;
    EXPECT_TRUE(atB.transfer->received.front().second.sameContent(query));
    EXPECT_EQ(back.peer, aliasOf(a));
    EXPECT_TRUE(back.sameRoute(bToA)) << "the link back is not B's area voice link to A";
    ASSERT_TRUE(back.current && back.current());

    const AreaVoiceControl offer = AreaVoiceControl::offer(kNonce, kPost, heldBlocks());
    auto answering = SharedResult<void>::fromTask(back.send(offer));
    ASSERT_TRUE(bed.advanceUntil([&] { return !atA.transfer->received.empty(); })) << "A's transfer never got it";
    EXPECT_FALSE(answering.isFailed());
    ASSERT_EQ(atA.transfer->received.size(), 1u);
    EXPECT_TRUE(atA.transfer->received.front().second.sameContent(offer));
    EXPECT_EQ(atA.transfer->received.front().first.peer, bAlias);
    EXPECT_TRUE(atA.transfer->received.front().first.sameRoute(aToB));
    EXPECT_EQ(atB.transfer->received.size(), 1u);

    atA.detach();
    atB.detach();
    bed.shutdownAll();
}

}  // namespace
}  // namespace ulvox

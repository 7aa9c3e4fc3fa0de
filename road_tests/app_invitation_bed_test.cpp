// An app invitation between two whole devices on the bed, over the LAN
// only: A hosts an invitation, B joins the link A's QR code carries, both
// compare the code, and each ends with the other as a verified contact over
// the session they met in. The bed's LAN is loopback aliases (127.0.0.N),
// which the devices list as their addresses, as a loopback-only network
// names them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/lan/app_invitation_qr.h"
#include "ulvox_transport/lan/lan_invitation_host.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/feature/app_sharing_content.h"
#include "ulvoxen_app/transport_service/feature/transport_app_invitations.h"
#include "ulvoxen_app/transport_service/testing/testbed_screen.h"
#include "ulvoxen_app/transport_service/testing/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/testing/bed_texts.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using transport::AppInvitationResult;
using transport::AppInvitationRun;

QCoro::Task<AppInvitationResult> awaitStart(SharedResult<AppInvitationResult> result) { co_return co_await result; }

class AppInvitationBedTest : public ::testing::Test {
protected:
    void SetUp() override {
        bed.seedsContacts = false;
        bed.extendDevice = [this](TestbedDevice& device, transport::TransportDependencies& dependencies) {
            auto& screen = screens[device.name()];
            if (!screen) screen = std::make_shared<TestbedScreen>();
            screen->install(dependencies);
            dependencies.lanHost.listLoopbackAliases = true;
        };
        bed.addDevices({"A", "B"});
        bed.setInRange("A", "B", false);
        recordBedTexts(b(), atB);
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
    }
    void TearDown() override { bed.shutdownAll(); }

    TestbedDevice& a() { return bed.device("A"); }
    TestbedDevice& b() { return bed.device("B"); }

    static std::vector<std::shared_ptr<PeerConnectionRequest>> shown(TestbedDevice& device) {
        std::vector<std::shared_ptr<PeerConnectionRequest>> requests;
        for (const auto& [endpoint, request] : device.transport().directSessions().connectionRequests()) {
            requests.push_back(request);
        }
        return requests;
    }

    TransportTestbed bed;
    std::map<std::string, std::shared_ptr<TestbedScreen>> screens;
    std::vector<std::string> atB;
};

TEST_F(AppInvitationBedTest, BJoinsTheLinkOfAsQrCodeAndBothEndVerifiedContactsOverThatSession) {
    const std::string aId = a().identity().id();
    const std::string bId = b().identity().id();
    auto hosted = bed.run(a().transport().appInvitations().openAppInvitation(
        std::make_shared<NoAppSharingContent>(), std::nullopt, nullptr, {}, {}));
    ASSERT_NE(hosted, nullptr);
    const auto started = bed.run(awaitStart(hosted->start()));
    const auto host = std::get<std::shared_ptr<LanInvitationHost>>(started);
    ASSERT_NE(host, nullptr);
    // The QR code carries the device's own LAN address, and only it.
    const auto links = bed.run(host->addresses());
    ASSERT_EQ(links.size(), 1u);
    EXPECT_NE(links.front().find("http://" + a().lanAddress() + ":"), std::string::npos) << links.front();

    auto joining = SharedResult<std::shared_ptr<AppInvitationRun>>::fromTask(
        b().transport().appInvitations().joinAppInvitation(AppInvitationQr::parse(links.front()), {}, {}));
    ASSERT_TRUE(bed.advanceUntil([&] { return !shown(a()).empty() && !shown(b()).empty(); }))
        << "the invitation's code never showed on both";
    const auto onA = shown(a()).front();
    const auto onB = shown(b()).front();
    EXPECT_EQ(onA->code(), onB->code());
    EXPECT_EQ(onA->code().size(), 6u);
    auto verifyingA = SharedResult<void>::fromTask(onA->verify());
    auto verifyingB = SharedResult<void>::fromTask(onB->verify());
    ASSERT_TRUE(bed.advanceUntil([&] {
        return verifyingA.isFinished() && verifyingB.isFinished() && joining.isFinished() &&
               a().transport().contactBook().isAuthorizedContact(bId) &&
               b().transport().contactBook().isAuthorizedContact(aId);
    })) << "the invitation never ended in two contacts";
    const auto joined = joining.value();
    ASSERT_NE(joined, nullptr);
    for (auto [self, other] : {std::pair{&a(), bId}, std::pair{&b(), aId}}) {
        EXPECT_TRUE(self->transport().contactBook().hasVerifiedIdentity(other)) << self->name();
    }

    sendBedText(bed, a(), bId, "hello from the invitation");
    ASSERT_TRUE(bed.advanceUntil([&] { return !atB.empty(); }));
    EXPECT_EQ(atB, std::vector<std::string>{aId + ":hello from the invitation"});
}

}  // namespace
}  // namespace ulvox

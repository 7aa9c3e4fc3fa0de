// The app invitation entries of a real transport service on the bed: an
// opened invitation runs inside an in-person window of its own and hosts on
// the device's LAN transport; closing it ends both; without a hotspot the
// sharing network is unavailable.
#include <gtest/gtest.h>

#include <memory>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/lan_invitation_host.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/app_invitations/app_sharing_content.h"
#include "ulvoxen_app/app_invitations/app_invitation_transport_binding.h"
#include "ulvoxen_app/app_invitations/transport_app_invitations.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {
namespace {

// The result is taken by value, so the coroutine holds its own copy while it waits and the caller
// may pass a temporary. It turns a shared result into a task that bed.run can drive.
QCoro::Task<void> awaitBedClose(SharedResult<void> result) { co_await result; }

QCoro::Task<AppInvitationResult> awaitBedStart(SharedResult<AppInvitationResult> result) {
    co_return co_await result;
}

class AppInvitationsBedTest : public test::AsyncTest {
protected:
    // The hook is set before the device is added. Without the attached feature, invitations()
    // would find nothing and throw.
    void SetUp() override {
        // As the composition attaches them.
        bed.attachFeatures = [](TestbedDevice&, TransportService& service) { attachAppInvitations(service); };
        bed.addDevices({"Ana"});
    }
    void TearDown() override {
        bed.shutdownAll();
        AsyncTest::TearDown();
    }

    TransportService& ana() { return bed.device("Ana").transport(); }
    TransportAppInvitations& invitations() {
        TransportAppInvitations* registered = appInvitationsOf(ana());
        // A missing feature ends the case with a readable error instead of a null dereference.
        if (registered == nullptr) throw StateError("Ana has no app invitations");
        return *registered;
    }

    TransportTestbed bed;
};

TEST_F(AppInvitationsBedTest, AnOpenedInvitationHostsInsideItsOwnWindowUntilItCloses) {
    auto operation = bed.run(invitations().openAppInvitation(std::make_shared<NoAppSharingContent>(),
                                                                      std::nullopt, nullptr, {}, {}));
    ASSERT_NE(operation, nullptr);
    EXPECT_TRUE(operation->current());
    // Checked before start(): opening alone already begins the in-person window, and hosting comes
    // later.
    EXPECT_TRUE(ana().inPersonAdditionActive());
    const auto result = bed.run(awaitBedStart(operation->start()));
    // std::get throws if the start gave any other kind of result, so a refused start fails the
    // case here.
    const auto host = std::get<std::shared_ptr<LanInvitationHost>>(result);
    ASSERT_NE(host, nullptr);
    // Compares the pointers: the LAN transport must hold the very host that the operation
    // returned, not another one.
    EXPECT_EQ(ana().lanPeers().lanTransport()->invitationHost(), host);

    bed.run(awaitBedClose(operation->close()));
    EXPECT_TRUE(operation->isClosed());
    EXPECT_FALSE(ana().inPersonAdditionActive());
    // The host is gone from the transport although the test still holds its own pointer to it, so
    // closing has detached it and did not wait for the last owner.
    EXPECT_EQ(ana().lanPeers().lanTransport()->invitationHost(), nullptr);
    EXPECT_FALSE(invitations().connectionProblem.value());
}

TEST_F(AppInvitationsBedTest, ThisPlatformHasNoSharingNetwork) {
    // Approval is always given, so the error cannot come from a refusal by the user.
    const auto approve = [](std::function<bool()>, SharedResult<void>) -> QCoro::Task<bool> { co_return true; };
    test::expectError<StateError>(
        [&] { bed.run(invitations().openAppSharingNetwork(approve, {}, {}, {})); },
        kSharingNetworkPlatformUnavailable);
    // The failed attempt must leave nothing taken: neither the sharing network nor the fast lane
    // stays occupied.
    EXPECT_FALSE(invitations().sharingNetworkOwned());
    EXPECT_FALSE(ana().fastLaneBusy());
}

}  // namespace
}  // namespace ulvox::transport

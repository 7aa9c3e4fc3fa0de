// The private room entries of a real transport service on the bed: the
// nickname rule read from the login, the account's service with its store,
// the erasure hold through the core binding, and a room packet queued
// before the contact policy changed, which the router then drops.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"
#include "ulvoxen_app/transport_service/feature/transport_private_rooms.h"
#include "ulvoxen_app/transport_service/testing/memory_private_room_service.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_core_binding.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {
namespace {

// The fixture runs one device, Ana, and swaps in its own factories for the private room store and
// service, recording the account and the service each time the transport builds one. The tests
// then work from both ends: through the transport's own entries, and through the hooks it handed
// to the recorded service. This store has no presence to offer, so its read completes at once
// without calling the callback.
class AccountStore final : public TransportPrivateRoomStore {
public:
    QCoro::Task<void> readInitialPresence(std::function<bool()>) override { co_return; }
};

class PrivateRoomsBedTest : public test::AsyncTest {
protected:
    void SetUp() override {
        // Set before `addDevices`, so the factories are in place when Ana's dependencies are put
        // together.
        bed.extendDevice = [this](TestbedDevice&, TransportDependencies& dependencies) {
            dependencies.privateRoomStore = [this](DatabaseService*, std::string account, ProtocolClockFunction) {
                storeAccounts.push_back(account);
                return std::make_shared<AccountStore>();
            };
            dependencies.privateRoomService = [this](std::string account, std::shared_ptr<TransportPrivateRoomStore>,
                                                     PrivateRoomHooks hooks) -> std::shared_ptr<PrivateRoomService> {
                auto service = std::make_shared<test::MemoryPrivateRoomService>(std::move(account), std::move(hooks));
                services.push_back(service);
                return service;
            };
        };
        bed.addDevices({"Ana"});
    }
    void TearDown() override {
        bed.shutdownAll();
        AsyncTest::TearDown();
    }

    TransportService& ana() { return bed.device("Ana").transport(); }

    TransportTestbed bed;
    std::vector<std::string> storeAccounts;
    // Shared with the transport and kept under the concrete type, so a test can read `hooks` and
    // `erasureHolds`.
    std::vector<std::shared_ptr<test::MemoryPrivateRoomService>> services;
};

TEST_F(PrivateRoomsBedTest, TheNicknameDecidesAndTheServiceBelongsToTheAccount) {
    struct Case {
        const char* nickname;
        bool available;
    };
    // "Ana" passes with three characters and "An" fails with two. "  A  " is five characters long
    // and still fails, so padding does not count towards the length, while the inner space of "Ana
    // Lee" is accepted.
    for (const Case row : {Case{"Ana", true}, Case{"An", false}, Case{"  A  ", false}, Case{"Ana Lee", true}}) {
        SCOPED_TRACE(row.nickname);
        bed.device("Ana").login().username = QString::fromLatin1(row.nickname);
        EXPECT_EQ(ana().privateRoomsAvailable(), row.available);
        EXPECT_EQ(ana().privateRooms() != nullptr, row.available);
    }
    // Availability went on, off and on again over the four rows, yet the factory ran once.
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services.front()->account(), bed.device("Ana").deviceId());
    EXPECT_TRUE(services.front()->available());
    EXPECT_EQ(storeAccounts, std::vector<std::string>{bed.device("Ana").deviceId()})
        << "the store start-up opened is taken over, no second one is built";
}

TEST_F(PrivateRoomsBedTest, TheCoreBindingsErasureHoldsRoomsBack) {
    ASSERT_NE(ana().privateRooms(), nullptr);
    // The bed owns the transport, so the deleter does nothing; a default one would destroy it when
    // the binding lets go.
    TransportCoreBinding binding(std::shared_ptr<TransportService>(&ana(), [](TransportService*) {}));
    // Starts as true, so the false expected below also proves that the body ran.
    bool seen = true;
    run(binding.duringPrivateRoomHistoryErasure([&]() -> QCoro::Task<void> {
        seen = ana().privateRoomsAvailable();
        co_return;
    }));
    EXPECT_FALSE(seen);
    EXPECT_EQ(services.front()->erasureHolds, 1);
    EXPECT_TRUE(ana().privateRoomsAvailable());
}

TEST_F(PrivateRoomsBedTest, APacketQueuedBeforeAContactPolicyChangeIsNotFlooded) {
    ASSERT_NE(ana().privateRooms(), nullptr);
    const PrivateRoomHooks hooks = services.front()->hooks;
    EXPECT_EQ(hooks.generation(), ana().lifecycle().contactPolicyRevision);
    // The router asks the send's check before anything else, then refuses
    // an empty packet: the refusal shows that the packet reached it.
    std::int64_t& revision = ana().lifecycle().contactPolicyRevision;
    test::expectTaskError<FormatError>(
        hooks.send(PrivateRoomMeshKind::message, Bytes{}, std::chrono::seconds(60), [] { return true; }),
        "Invalid private room packet");
    // The policy changes between queueing and writing: nothing is flooded.
    bool asked = false;
    // The same empty packet threw above once it reached the router. Here the check returns true as
    // well, so ending without an error comes from the raised revision alone.
    run(hooks.send(PrivateRoomMeshKind::message, Bytes{}, std::chrono::seconds(60), [&] {
        asked = true;
        ++revision;
        return true;
    }));
    // Shows that the check ran and the revision did move, so the packet was not dropped earlier
    // for another reason.
    EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace ulvox::transport

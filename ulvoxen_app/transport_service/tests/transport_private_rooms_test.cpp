// The private room entries and the self-test entries of the transport: when
// rooms may be used, which service is handed out, the send check of a queued
// packet, the erasure hold, and the two local self-test checks.
#include "ulvoxen_app/transport_service/feature/transport_private_rooms.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_self_test_session.h"
#include "ulvoxen_app/links/ble/ble_backend.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"
#include "ulvoxen_app/transport_service/testing/memory_private_room_service.h"

namespace ulvox::transport {
namespace {

using test::MemoryPrivateRoomService;

// Carries the account it was made for, so a test can tell which store reached the service. Reading
// the presence ends at once and never asks its callback.
class NamedStore final : public TransportPrivateRoomStore {
public:
    explicit NamedStore(std::string owner) : account(std::move(owner)) {}
    QCoro::Task<void> readInitialPresence(std::function<bool()>) override { co_return; }
    std::string account;
};

// A Bluetooth backend that answers only the two questions of the check.
class AvailabilityBackend final : public BleBackend {
public:
    BleEventStream& events() override { return m_events; }
    BleCapabilities capabilities() override {
        // Counted before the failure is thrown, so a question that fails is counted as well; the
        // Bluetooth table expects one question in its failing row too.
        ++capabilityQuestions;
        if (failure) throw StateError(*failure);
        return {};
    }
    BleAvailability availability() override { return answer; }
    QCoro::Task<void> startScan() override { co_return; }
    QCoro::Task<void> stopScan() override { co_return; }
    QCoro::Task<void> startPeripheral() override { co_return; }
    QCoro::Task<void> stopPeripheral() override { co_return; }
    QCoro::Task<void> connect(std::string) override { co_return; }
    QCoro::Task<void> disconnect(std::string, BleRole) override { co_return; }
    QCoro::Task<void> send(std::string, BleRole, Bytes) override { co_return; }
    QCoro::Task<int> maximumPacketLength(std::string, BleRole) override { co_return 20; }
    bool hasPeripheralSubscription(const std::string&) override { return false; }
    SharedResult<void> dispose() override {
        // Completed before it is returned, so whoever waits for the disposal goes on at once.
        SharedResult<void> done;
        done.complete();
        return done;
    }
    BleScanPower scanPower() const override { return BleScanPower::balanced; }
    void setScanPower(BleScanPower) override {}
    bool bitchatDiscovery() const override { return false; }
    void setBitchatDiscovery(bool) override {}

    BleAvailability answer = BleAvailability::ready;
    std::optional<std::string> failure;
    int capabilityQuestions = 0;

private:
    BleEventStream m_events;
};

// Accepts every probe and keeps only its capabilities, in order of sending. The first entry tells
// which media a run was opened for.
class ProbeRouter final : public MeshSelfTestRouter {
public:
    QCoro::Task<bool> sendSelfTest(int capabilities, SelfTestMedium, bool, std::uint32_t, std::string,
                                   std::optional<MeshSelfTestEvent>) override {
        sent.push_back(capabilities);
        co_return true;
    }
    QCoro::Task<bool> replyToSelfTest(MeshSelfTestEvent, int) override { co_return true; }
    std::vector<std::string> directLinkIds(const std::string&) const override { return {}; }
    ProtocolTime now() const override { return ProtocolTime{}; }
    std::string identityId() const override { return "self"; }
    std::vector<int> sent;
};

// Keeps the check and the identity a packet was queued with. A test can then change the state and
// ask the check later, as a delayed write would.
struct QueuedPacket {
    MeshCurrency current;
    std::shared_ptr<const MeshIdentity> identity;
};

class TransportPrivateRoomsTest : public test::AsyncTest {
protected:
    // The members below already have their default values when this body runs, so the first set of
    // ports sees a state in which rooms are available.
    TransportPrivateRoomsTest() { rebuild(); }

    // Makes a new object that has no service yet. The ports read the fixture when they are called,
    // so a test changes a member and needs no rebuild. The records, such as the created services,
    // are kept; a test that counts afresh clears them itself.
    void rebuild() {
        TransportPrivateRooms::Ports ports;
        ports.disposing = [this] { return disposing; };
        ports.closed = [this] { return closed; };
        ports.groupsReady = [this] { return groupsReady; };
        // Three characters are the least that count as complete: Ana has size 3 and passes, An has
        // size 2 and does not.
        ports.userInfoComplete = [this] { return nickname.size() > 2; };
        ports.canCommunicate = [this] { return canCommunicate; };
        ports.contactsRestricted = [this] { return restricted; };
        ports.account = [this] { return account; };
        ports.contactPolicyRevision = [this] { return revision; };
        ports.meshHasLinks = [this] { return links; };
        ports.warn = [this](const std::string& text) { warnings.push_back(text); };
        ports.meshRouter = [this] { return router; };
        ports.discoveryIdentity = [this] { return discovery; };
        // Nothing is sent here. The packet's check and identity are put aside, and the bytes and
        // the duration are dropped because no test looks at them.
        ports.meshSend = [this](PrivateRoomMeshKind, Bytes, MeshCurrency current, std::chrono::microseconds,
                                std::shared_ptr<const MeshIdentity> identity) -> QCoro::Task<void> {
            queued.push_back({std::move(current), std::move(identity)});
            co_return;
        };
        ports.takeInitialStore = [this] {
            // The store is copied into the pair before the member is reset, so it can be taken
            // once; a second call would get the account name with a null store.
            auto taken = std::make_pair(initialAccount, initialStore);
            initialStore.reset();
            return std::pair<std::string, std::shared_ptr<TransportPrivateRoomStore>>(taken);
        };
        ports.newStore = [this](const std::string& owner) -> std::shared_ptr<TransportPrivateRoomStore> {
            // Noting the owner shows whether a new store was asked for at all, or the one from
            // start-up was used.
            newStores.push_back(owner);
            return std::make_shared<NamedStore>(owner);
        };
        ports.createService = [this](std::string owner, std::shared_ptr<TransportPrivateRoomStore> store,
                                     PrivateRoomHooks hooks) -> std::shared_ptr<PrivateRoomService> {
            // The cast holds because every store in this fixture is a NamedStore. Another store
            // type, or a null store, must not reach this line.
            stores.push_back(static_cast<NamedStore*>(store.get())->account);
            auto service = std::make_shared<MemoryPrivateRoomService>(std::move(owner), std::move(hooks));
            // The fixture shares ownership, so a test can still look at the service's counters and
            // hooks on its own.
            created.push_back(service);
            return service;
        };
        ports.serviceCreated = [this] { ++serviceNotices; };
        ports.selfTestRouter = [this]() -> MeshSelfTestRouter* { return &probes; };
        ports.timers = [this]() -> TimerFactory* { return &timers; };
        // Null while no backend is set, which is how the tables express a device without an
        // adapter.
        ports.bleBackend = [this]() -> BleBackend* { return backend.get(); };
        ports.bleUnavailable = [this] { return bleUnavailable; };
        ports.lanServicesFound = [this] { return lanServices; };
        rooms = std::make_unique<TransportPrivateRooms>(std::move(ports));
    }

    // Call this only after something has created a service, since it returns the first entry. The
    // check is an EXPECT because ASSERT cannot be used in a function that returns a value.
    MemoryPrivateRoomService& onlyService() {
        EXPECT_EQ(created.size(), 1u);
        return *created.front();
    }

public:
    // The state the ports read; the tables' rows change it.
    bool disposing = false;
    bool closed = false;
    bool groupsReady = true;
    std::string nickname = "Ana";
    bool canCommunicate = true;
    bool restricted = false;
    std::string account = "account-a";
    // The hooks report this number as their generation, and raising it makes packets queued
    // earlier out of date.
    std::int64_t revision = 3;
    bool links = true;
    int routerObject = 0;
    // Only the address matters: the router is compared as a pointer and never used as an object,
    // so any other address stands for another router.
    const void* router = &routerObject;
    std::shared_ptr<const MeshIdentity> discovery = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    std::string initialAccount;
    // Null by default, so a service is given a newly made store unless a test sets this one.
    std::shared_ptr<TransportPrivateRoomStore> initialStore;
    bool bleUnavailable = false;
    bool lanServices = false;
    std::unique_ptr<AvailabilityBackend> backend;
    ProbeRouter probes;

    std::vector<std::string> warnings;
    std::vector<QueuedPacket> queued;
    std::vector<std::string> newStores;
    std::vector<std::string> stores;
    std::vector<std::shared_ptr<MemoryPrivateRoomService>> created;
    int serviceNotices = 0;
    // Declared last and therefore destroyed first, while the state, probes and backend its ports
    // point to still exist.
    std::unique_ptr<TransportPrivateRooms> rooms;
};

TEST_F(TransportPrivateRoomsTest, RoomsAreAvailableOnlyWhenEveryConditionHolds) {
    struct Case {
        const char* name;
        std::function<void(TransportPrivateRoomsTest&)> change;
        bool available;
    };
    const std::vector<Case> cases = {
        {"every condition holds", [](TransportPrivateRoomsTest&) {}, true},
        {"a nickname of three characters", [](TransportPrivateRoomsTest& t) { t.nickname = "Ana"; }, true},
        {"a nickname of two characters", [](TransportPrivateRoomsTest& t) { t.nickname = "An"; }, false},
        {"contacts restricted", [](TransportPrivateRoomsTest& t) { t.restricted = true; }, false},
        {"the user may not communicate", [](TransportPrivateRoomsTest& t) { t.canCommunicate = false; }, false},
        {"private groups did not start", [](TransportPrivateRoomsTest& t) { t.groupsReady = false; }, false},
        {"the transport is closed", [](TransportPrivateRoomsTest& t) { t.closed = true; }, false},
        {"the transport is being disposed", [](TransportPrivateRoomsTest& t) { t.disposing = true; }, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TransportPrivateRoomsTest& self = *this;
        // The rows share one fixture, so every condition is set back to good before the next is
        // spoiled. Without this, one false condition would hide whether the later rows work.
        disposing = closed = restricted = false;
        groupsReady = canCommunicate = true;
        nickname = "Ana Lee";
        row.change(self);
        EXPECT_EQ(rooms->privateRoomsAvailable(), row.available);
        // The first row creates the service, so the refusing rows also show that an existing
        // service is withheld, not merely that none is created.
        EXPECT_EQ(rooms->privateRooms() != nullptr, row.available);
    }
}

TEST_F(TransportPrivateRoomsTest, AnErasureHoldsRoomsBackAndReleasesThemWhenItFails) {
    struct Case {
        const char* name;
        bool withService;
        bool fails;
    };
    // All four pairings are run, because the hold has to work before any service exists and has to
    // end whether the erasure returns or throws.
    for (const Case row : {Case{"no service, succeeds", false, false}, Case{"no service, fails", false, true},
                           Case{"service, succeeds", true, false}, Case{"service, fails", true, true}}) {
        SCOPED_TRACE(row.name);
        // Cleared along with the rebuild, so that onlyService sees just the service of this row.
        created.clear();
        rebuild();
        if (row.withService) ASSERT_NE(rooms->privateRooms(), nullptr);
        // Starts as true, the wrong answer, so an action that never ran could not pass as one that
        // found rooms held back.
        bool seenAvailable = true;
        bool ran = false;
        // The action is a named local because a coroutine lambda reads its captures from the
        // lambda object, which must live until the task has ended.
        auto action = [&, fails = row.fails]() -> QCoro::Task<void> {
            ran = true;
            // Asks both entries during the hold. In the rows without a service this also shows
            // that the hold keeps one from being created.
            seenAvailable = rooms->privateRoomsAvailable() || rooms->privateRooms() != nullptr;
            if (fails) throw StateError("History busy");
            co_return;
        };
        if (row.fails) {
            test::expectTaskError<StateError>(rooms->duringPrivateRoomHistoryErasure(action), "History busy");
        } else {
            run(rooms->duringPrivateRoomHistoryErasure(action));
        }
        EXPECT_TRUE(ran);
        EXPECT_FALSE(seenAvailable);
        // Checked after the failing rows too: a count left above zero would keep rooms unavailable
        // for good.
        EXPECT_EQ(rooms->erasuresInProgress(), 0);
        EXPECT_TRUE(rooms->privateRoomsAvailable());
        if (row.withService) EXPECT_EQ(onlyService().erasureHolds, 1);
    }
}

// Follows one service through a change of account and back. Asking twice creates it once and gives
// one notice; under account-b the answer is null, and on return to account-a the very same object
// is handed out.
TEST_F(TransportPrivateRoomsTest, TheServiceIsCreatedOnceAndNeverHandedToAnotherAccount) {
    initialAccount = "account-a";
    initialStore = std::make_shared<NamedStore>("account-a");
    const auto first = rooms->privateRooms();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(rooms->privateRooms(), first);
    EXPECT_EQ(stores, std::vector<std::string>{"account-a"});
    EXPECT_TRUE(newStores.empty()) << "start-up's store of the same account is taken over";
    EXPECT_EQ(serviceNotices, 1);

    account = "account-b";
    EXPECT_EQ(rooms->privateRooms(), nullptr);
    EXPECT_FALSE(onlyService().available()) << "its own eligibility fails for another account";
    EXPECT_EQ(created.size(), 1u) << "not replaced either";
    account = "account-a";
    EXPECT_EQ(rooms->privateRooms(), first);
}

// The store belongs to account-old while the current account is account-a, so a new store is
// requested for account-a, and that one reaches the service.
TEST_F(TransportPrivateRoomsTest, AStartUpStoreOfAnotherAccountIsNotUsed) {
    initialAccount = "account-old";
    initialStore = std::make_shared<NamedStore>("account-old");
    ASSERT_NE(rooms->privateRooms(), nullptr);
    EXPECT_EQ(newStores, std::vector<std::string>{"account-a"});
    EXPECT_EQ(stores, std::vector<std::string>{"account-a"});
}

// A caller may still hold the service from before the restriction, so withholding it at the entry
// is not enough. The service's own answer must follow the setting both ways, without being created
// anew.
TEST_F(TransportPrivateRoomsTest, RestrictingContactsStopsTheServicesOwnAdmissionsAtOnce) {
    auto service = rooms->privateRooms();
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(service->available());
    restricted = true;
    EXPECT_EQ(rooms->privateRooms(), nullptr);
    EXPECT_FALSE(service->available());
    restricted = false;
    EXPECT_TRUE(service->available());
}

TEST_F(TransportPrivateRoomsTest, AQueuedPacketIsWrittenOnlyUnderWhatItWasQueuedUnder) {
    ASSERT_NE(rooms->privateRooms(), nullptr);
    // A copy of the hooks given to the service, so the test can queue packets just as the service
    // would.
    const PrivateRoomHooks hooks = onlyService().hooks;
    EXPECT_EQ(hooks.generation(), 3);
    EXPECT_TRUE(hooks.hasLinks());
    // The check given to the send refers to this variable, so a row can withdraw the packet after
    // it was queued.
    bool live = true;

    struct Case {
        const char* name;
        std::function<void(TransportPrivateRoomsTest&, bool& live)> change;
        bool written;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](TransportPrivateRoomsTest&, bool&) {}, true},
        {"the contact policy changed", [](TransportPrivateRoomsTest& t, bool&) { ++t.revision; }, false},
        {"the discovery identity rotated",
         [](TransportPrivateRoomsTest& t, bool&) {
             // A newly created identity in a new object replaces the one the packet was queued
             // with.
             t.discovery = std::make_shared<const MeshIdentity>(MeshIdentity::create());
         },
         false},
        {"another router", [](TransportPrivateRoomsTest& t, bool&) { t.router = &t.revision; }, false},
        {"the service no longer wants it", [](TransportPrivateRoomsTest&, bool& l) { l = false; }, false},
        {"rooms became unavailable", [](TransportPrivateRoomsTest& t, bool&) { t.canCommunicate = false; }, false},
        {"the account changed", [](TransportPrivateRoomsTest& t, bool&) { t.account = "account-b"; }, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Puts the state back before the next packet is queued. The packet must record good values
        // first, or a false answer would prove nothing about the change that follows.
        revision = 3;
        router = &routerObject;
        canCommunicate = true;
        account = "account-a";
        live = true;
        queued.clear();
        run(hooks.send(PrivateRoomMeshKind::message, Bytes{1, 2, 3}, std::chrono::seconds(60),
                       [&live] { return live; }));
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued.front().identity, discovery) << "signed with the discovery identity";
        TransportPrivateRoomsTest& self = *this;
        // The change comes after queuing and before the check. With revision 3 at queuing and 4 at
        // the check, for instance, the packet is no longer current.
        row.change(self, live);
        EXPECT_EQ(queued.front().current(), row.written);
        // Undoes the row that rotates the identity, using the one kept with the packet.
        discovery = queued.front().identity;
    }
}

TEST_F(TransportPrivateRoomsTest, BackgroundFailuresAreOnlyLogged) {
    ASSERT_NE(rooms->privateRooms(), nullptr);
    // The hook gets the failure as an exception pointer and must return normally; an exception
    // leaving it would fail the test.
    onlyService().hooks.reportFailure(std::make_exception_ptr(StateError("Relay gone")));
    ASSERT_EQ(warnings.size(), 1u);
    // Looks for the text of the error only, so the wording around it may change.
    EXPECT_NE(warnings.front().find("Relay gone"), std::string::npos);
}

TEST_F(TransportPrivateRoomsTest, APacketOrAFlushIsAFirstUseAndTheCloseCreatesNothing) {
    // Closing before first use has to complete without a service and must not make one just to
    // close it.
    run(rooms->closeService());
    run(rooms->receive(PrivateRoomMeshKind::keyUpdate, Bytes{1}, ProtocolTime{}, [] { return false; }));
    EXPECT_TRUE(created.empty()) << "neither the close nor a packet its caller no longer admits";
    // The callback now admits the packet, and this is what creates the service, which then
    // receives the same packet.
    run(rooms->receive(PrivateRoomMeshKind::message, Bytes{1}, ProtocolTime{}, [] { return true; }));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(onlyService().receives, 1);
    run(rooms->flush());
    EXPECT_EQ(onlyService().flushes, 1);
    // The service exists from here on, so counts that stay at one show that packets and flushes
    // are held back by the condition itself.
    restricted = true;
    run(rooms->receive(PrivateRoomMeshKind::message, Bytes{1}, ProtocolTime{}, [] { return true; }));
    run(rooms->flush());
    EXPECT_EQ(onlyService().receives, 1) << "not while rooms are unavailable";
    EXPECT_EQ(onlyService().flushes, 1);
    // The restriction is still on at this point, so the close cannot be going through the same
    // availability check.
    run(rooms->closeService());
    EXPECT_EQ(onlyService().closes, 1) << "the disposal closes it whatever the conditions";
}

TEST_F(TransportPrivateRoomsTest, WithoutAFactoryNoRoomsAreOffered) {
    // Only six ports are set. The disposing port is left empty and counts as not disposing, and
    // without a createService port the answer is null instead of a call to an empty function.
    TransportPrivateRooms::Ports ports;
    ports.closed = [] { return false; };
    ports.groupsReady = [] { return true; };
    ports.userInfoComplete = [] { return true; };
    ports.canCommunicate = [] { return true; };
    ports.contactsRestricted = [] { return false; };
    ports.account = [] { return std::string("account-a"); };
    TransportPrivateRooms bare(std::move(ports));
    EXPECT_TRUE(bare.privateRoomsAvailable());
    EXPECT_EQ(bare.privateRooms(), nullptr);
}

TEST_F(TransportPrivateRoomsTest, TheBluetoothCheckDecidesTheMediaOfTheNextRuns) {
    struct Case {
        const char* name;
        bool hasBackend;
        BleAvailability answer;
        std::optional<std::string> failure;
        bool stackUnavailable;
        SelfTestBluetoothCheck expected;
        int capabilities;
    };
    // Capabilities are 2 without Bluetooth and 3 with it. An adapter that is switched off still
    // gives 3, while an unsupported one gives 2. In the last row the question throws, but as the
    // stack is also reported unavailable the result is the same as with no adapter.
    const std::vector<Case> cases = {
        {"no adapter", false, BleAvailability::ready, std::nullopt, false, {std::nullopt, false}, 2},
        {"ready", true, BleAvailability::ready, std::nullopt, false, {BleAvailability::ready, true}, 3},
        {"switched off", true, BleAvailability::off, std::nullopt, false, {BleAvailability::off, true}, 3},
        {"unsupported",
         true,
         BleAvailability::unsupported,
         std::nullopt,
         false,
         {BleAvailability::unsupported, false},
         2},
        {"the stack failed and says unavailable",
         true,
         BleAvailability::ready,
         "No stack",
         true,
         {std::nullopt, false},
         2},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        backend.reset();
        if (row.hasBackend) {
            backend = std::make_unique<AvailabilityBackend>();
            backend->answer = row.answer;
            backend->failure = row.failure;
        }
        bleUnavailable = row.stackUnavailable;
        // The check must come before the session is opened, because the session takes its media
        // from the latest result. The rooms object is kept across the rows, so going from 3 back
        // to 2 shows that a new result replaces the old one.
        EXPECT_EQ(run(rooms->selfTestBluetoothCheck()), row.expected);
        if (backend) EXPECT_EQ(backend->capabilityQuestions, 1);
        probes.sent.clear();
        auto session = rooms->openSelfTest([] { return true; });
        run(session->start());
        ASSERT_FALSE(probes.sent.empty());
        // The first probe is enough, since it already carries the media the run was opened with.
        EXPECT_EQ(probes.sent.front(), row.capabilities);
        session->close();
    }
}

// Unlike the last row of the table above, the stack is not reported unavailable here, so the error
// reaches the caller unchanged instead of becoming a result without Bluetooth.
TEST_F(TransportPrivateRoomsTest, ABluetoothFailureOfAWorkingStackPassesOn) {
    backend = std::make_unique<AvailabilityBackend>();
    backend->failure = "Adapter busy";
    test::expectTaskError<StateError>(rooms->selfTestBluetoothCheck(), "Adapter busy");
}

// No check has run on this fresh object, so Bluetooth is left out until one has confirmed it. The
// empty callback is accepted as well.
TEST_F(TransportPrivateRoomsTest, ASelfTestOpenedBeforeAnyCheckTestsTheLocalNetworkOnly) {
    auto session = rooms->openSelfTest({});
    run(session->start());
    ASSERT_FALSE(probes.sent.empty());
    EXPECT_EQ(probes.sent.front(), kSelfTestLocalNetworkCapability);
    session->close();
}

TEST_F(TransportPrivateRoomsTest, LanVisibilityFollowsTheDiscoveredServices) {
    // Returning to false at the end shows that the answer is read anew each time and an earlier
    // true is not remembered.
    for (const bool found : {false, true, false}) {
        lanServices = found;
        EXPECT_EQ(rooms->selfTestLanVisible(), found);
    }
}

}  // namespace
}  // namespace ulvox::transport

// The Bitchat border of the transport service: the owner binding, who may
// use the private tunnel, the contact checks lent to the Bitchat side, the
// tunnel send through a recording egress (read back as the contact would),
// the tunnel receipt with its lost-session notices, and the relay allowance
// over power schedules.
#include <gtest/gtest.h>

#include "test_support/expect_error.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/bitchat/bitchat_private_tunnel_packet.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/power_schedule.h"
#include "ulvox_protocol/transfer_control_message.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat_tunnel.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_transfer_control.h"
#include "ulvoxen_app/transport_service/testing/private_internet_fakes.h"
#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"

namespace ulvox::test {
namespace {

using bitchat::BitchatFrame;
using bitchat::BitchatPrivateTunnelPacket;
using transport::BitchatTunnelOwner;
using transport::BitchatTunnelEgress;

const Bytes kOwnBitchat{1, 1, 1, 1, 1, 1, 1, 1};
const Bytes kBobBitchat{2, 2, 2, 2, 2, 2, 2, 2};

// Carries no state: an owner is told apart by which object it is, so a second instance counts as a
// different owner.
class TestRuntime final : public BitchatTunnelOwner {};

// The Bitchat side's private egress to Bob: checks, builds and keeps what
// it would write. A test may retire the route or run something at each
// stage.
class RecordingEgress final : public BitchatTunnelEgress {
public:
    // Asks live twice, before building and again once the frame is ready, because the build
    // suspends and the route may end meanwhile. A frame is recorded only after the second check,
    // so a failed or overtaken write leaves both lists untouched.
    QCoro::Task<void> write(TransmissionPriority priority, std::function<bool()> live, Build build) override {
        if (beforeCheck) beforeCheck();
        if (retired || !live()) throw StateError(transport::kPrivateTunnelRouteRetired);
        if (beforeBuild) beforeBuild();
        // The sequence number is spent as soon as the build is asked for, even if that build then
        // fails, so a later frame does not reuse it.
        auto building = build(kOwnBitchat, kBobBitchat, now(), sequence++);
        Bytes frame = co_await building;
        if (!live()) throw StateError(transport::kPrivateTunnelRouteRetired);
        written.push_back(std::move(frame));
        priorities.push_back(priority);
    }

    // Must be set before the first write, since calling an empty std::function throws; the
    // fixture's SetUp does it.
    std::function<std::int64_t()> now;
    std::int64_t sequence = 0;
    bool retired = false;
    std::function<void()> beforeCheck;
    std::function<void()> beforeBuild;
    // written and priorities grow together, so the same index in both describes one frame. Neither
    // is cleared between sends, which lets a test count over its whole run.
    std::vector<Bytes> written;
    std::vector<TransmissionPriority> priorities;
};

// Joins a real service to a recording egress. Outgoing bytes pass through the service's tunnel
// into the egress and are read back with Bob's keys; incoming bytes are sealed with Bob's keys and
// handed to the service under a freshly borrowed contact check.
class TransportBitchatTunnelTest : public PrivateEnvelopeFixture {
protected:
    void SetUp() override {
        PrivateEnvelopeFixture::SetUp();
        // Frames are stamped with the service's own clock, the same one used to read them back, so
        // the time checks in decoding see matching times.
        egress->now = [this] { return nowMilliseconds(); };
    }

    transport::TransportBitchatTunnel& tunnel() { return service->bitchatTunnel(); }

    std::int64_t nowMilliseconds() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(service->now().time_since_epoch()).count();
    }

    // The callbacks count closes and maintenance passes in the fixture and offer an egress for Bob
    // alone; for another peer the lookup gives null. They capture the fixture, so it has to
    // outlive the binding.
    void bindOwner(std::shared_ptr<BitchatTunnelOwner> owner) {
        service->bindBitchatOwner(
            std::move(owner),
            [this]() -> QCoro::Task<void> {
                ++closes;
                co_return;
            },
            [this](const std::string& peer) -> std::shared_ptr<BitchatTunnelEgress> {
                return peer == bobId() ? egress : nullptr;
            },
            {},
            [this]() -> QCoro::Task<void> {
                ++maintenances;
                co_return;
            },
            {});
    }

    // Hands the egress over directly instead of going through the lookup given to bindOwner. A
    // thrown error comes back as an Outcome to compare, with Outcome{} standing for success; an
    // empty current leaves out the caller's own condition.
    Outcome sendToBob(Bytes bytes, std::function<bool()> current = {}) {
        return runAdvancing(captureOutcome(tunnel().sendBitchatTunnel(
            bobId(), std::move(bytes), TransmissionPriority::message, egress, std::move(current), std::nullopt)));
    }

    // What Bob reads from a written frame.
    std::optional<Bytes> openAsBob(const Bytes& written) {
        // Reads in three stages: the frame, the packet addressed to Bob's id, then the sealed
        // content. A failure at each stage gives nullopt, so comparing the result with the inner
        // bytes proves all three.
        const auto frame = BitchatFrame::tryDecode(written);
        if (!frame) return std::nullopt;
        const auto packet = BitchatPrivateTunnelPacket::tryDecode(*frame, kBobBitchat, nowMilliseconds());
        if (!packet) return std::nullopt;
        // The roles are those of the receiving side: Bob's device opens, and this device's profile
        // is the sender.
        return packet->open([] { return true; }, bob.peer.device, service->localProfile(), bobId());
    }

    // A tunnel packet Bob sealed for this device.
    BitchatPrivateTunnelPacket fromBob(const Bytes& inner) {
        // Each call takes a new sequence number, so the same inner bytes passed twice arrive as
        // two distinct packets rather than as a repeat of one.
        const BitchatFrame frame = BitchatPrivateTunnelPacket::seal(
            ++bobSequence, kOwnBitchat, bob.peer.device, inner, service->localProfile(), bob.peer.profile(),
            kBobBitchat, nowMilliseconds(), std::string(64, 'b'));
        // The result is dereferenced at once, so the packet has to decode for the id it was sealed
        // towards, at the current service time.
        return *BitchatPrivateTunnelPacket::tryDecode(frame, kOwnBitchat, nowMilliseconds());
    }

    // False has two sources: no check was lent for Bob, or the service refused the packet. A test
    // that needs to reach the second while borrowing is refused must build the contact itself.
    bool receiveFromBob(const Bytes& inner) {
        const auto check = tunnel().borrowBitchatTunnelContact(runtime, bobId());
        if (!check) return false;
        transport::BitchatTunnelContact contact{*check, bob.peer.profile()};
        // The last argument keeps the caller's side live throughout, so a refusal comes from the
        // contact, the service or the packet.
        return runAdvancing(
            tunnel().receiveBitchatPrivateTunnel(runtime, fromBob(inner), std::move(contact), [] { return true; }));
    }

    // The disposal, with the service kept for what a closed one answers.
    void closeServiceKeepingIt() { runAdvancing(service->onClose()); }

    // The owner most tests bind. The tunnel calls take it as an argument, and it must be the bound
    // object itself to be served.
    std::shared_ptr<BitchatTunnelOwner> runtime = std::make_shared<TestRuntime>();
    std::shared_ptr<RecordingEgress> egress = std::make_shared<RecordingEgress>();
    std::int64_t bobSequence = 0;
    int closes = 0;
    int maintenances = 0;
};

// Walks one binding through its life: bind, refuse a second owner, release, bind another, close.
TEST_F(TransportBitchatTunnelTest, OneOwnerBindsAndOnlyItReleases) {
    bindOwner(runtime);
    EXPECT_TRUE(service->bitchat().bound());
    const auto other = std::make_shared<TestRuntime>();
    expectError<StateError>([&] { bindOwner(other); }, transport::kOriginalBitchatOwnerUnavailable);
    // A release by an object that is not the owner is ignored without an error, and the binding
    // with its callbacks stays whole.
    service->releaseBitchatOwner(other);
    EXPECT_EQ(service->bitchat().owner, runtime);
    EXPECT_TRUE(service->bitchat().privateEgress);
    service->releaseBitchatOwner(runtime);
    EXPECT_FALSE(service->bitchat().bound());
    // Releasing also drops the callbacks, which would otherwise keep pointing at the former
    // owner's side.
    EXPECT_FALSE(service->bitchat().privateEgress);
    EXPECT_FALSE(service->bitchat().ownerClose);
    bindOwner(other);
    EXPECT_EQ(service->bitchat().owner, other);
    // The owner's maintenance follows each connection maintenance pass.
    runAdvancing(awaitResult(service->maintainConnections()));
    EXPECT_EQ(maintenances, 1);
    // The disposal closes the owner, and a closed service takes no new one.
    closeServiceKeepingIt();
    // The counter covers the whole test, so the earlier release cannot have run the close callback
    // as well: that would make it 2.
    EXPECT_EQ(closes, 1);
    expectError<StateError>([&] { bindOwner(runtime); }, transport::kOriginalBitchatOwnerUnavailable);
}

// Each row breaks one condition and leaves the other three in place, so each is shown to be enough
// alone to shut the tunnel for owning, borrowing, sending and receiving.
TEST_F(TransportBitchatTunnelTest, OnlyAnOrdinaryDiscoverableDeviceUsesTheTunnel) {
    struct Row {
        std::string name;
        std::function<void()> arrange;
    };
    const std::vector<Row> rows{
        {"contacts restricted", [this] { access->restricted = true; }},
        {"not discoverable", [this] { login->discoverable = false; }},
        {"identity not persisted", [this] { identityState().setIdentityPersisted(false); }},
        {"may not communicate", [this] { login->communicationAllowed().setValue(false); }},
    };
    bindOwner(runtime);
    // With nothing broken, owning, borrowing and receiving all work. Without this baseline the
    // refusals below could have some other cause.
    ASSERT_TRUE(tunnel().ownsBitchatPrivateTunnel(runtime));
    ASSERT_TRUE(tunnel().borrowBitchatTunnelContact(runtime, bobId()));
    ASSERT_TRUE(receiveFromBob(encodeApplicationEnvelope(kTextEnvelope)));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Borrowed before the condition is broken, to show that a check already handed out turns
        // false too, not just that new ones are refused. It also proves that the previous row was
        // fully undone.
        const auto lent = tunnel().borrowBitchatTunnelContact(runtime, bobId());
        ASSERT_TRUE(lent);
        row.arrange();
        EXPECT_FALSE(tunnel().ownsBitchatPrivateTunnel(runtime));
        EXPECT_FALSE(tunnel().borrowBitchatTunnelContact(runtime, bobId()));
        EXPECT_FALSE((*lent)());
        EXPECT_EQ(sendToBob(toBytes("x")), errorOutcome<StateError>(transport::kPrivateTunnelRetired));
        // Built from the earlier check because receiveFromBob would already stop at borrowing and
        // never reach the receive call under test.
        transport::BitchatTunnelContact contact{*lent, bob.peer.profile()};
        EXPECT_FALSE(runAdvancing(tunnel().receiveBitchatPrivateTunnel(runtime, fromBob(toBytes("x")),
                                                                       std::move(contact), [] { return true; })));
        EXPECT_TRUE(egress->written.empty());
        // Back to ordinary for the next row.
        access->restricted = false;
        login->discoverable = true;
        identityState().setIdentityPersisted(true);
        login->communicationAllowed().setValue(true);
    }
}

// A check is a one-way latch: once it has answered false it does not recover, even when the cause
// is gone. The caller has to borrow a new one.
TEST_F(TransportBitchatTunnelTest, AContactCheckThatTurnedFalseStaysFalse) {
    bindOwner(runtime);
    const auto check = tunnel().borrowBitchatTunnelContact(runtime, bobId());
    ASSERT_TRUE(check);
    EXPECT_TRUE((*check)());
    run(awaitResult(blacklist->add(bobId())));
    EXPECT_FALSE((*check)());
    run(awaitResult(blacklist->remove(bobId())));
    // Taking Bob off the blacklist makes a new borrow succeed, while the old check, asked during
    // the ban, still says no.
    EXPECT_TRUE(tunnel().borrowBitchatTunnelContact(runtime, bobId()));
    EXPECT_FALSE((*check)());
    const auto revised = tunnel().borrowBitchatTunnelContact(runtime, bobId());
    // Raising the contact's generation ends the checks lent under the earlier one, although Bob is
    // still an allowed contact.
    service->contactState().raiseContactGeneration(bobId());
    EXPECT_FALSE((*revised)());
    // A check lent to another runtime is none at all.
    EXPECT_FALSE(tunnel().borrowBitchatTunnelContact(std::make_shared<TestRuntime>(), bobId()));
}

// One side derives a short tag for a contact from an announced key, and the other finds the
// contact again from the key and tag together. Both directions need a bound owner and a
// discoverable device.
TEST_F(TransportBitchatTunnelTest, AnnouncementsCarryAContactTagThatIsRecognizedBack) {
    const Bytes key(32, 9);
    EXPECT_FALSE(tunnel().borrowBitchatTunnelAnnouncement(runtime, key, std::nullopt));
    bindOwner(runtime);
    const auto announced = tunnel().borrowBitchatTunnelAnnouncement(runtime, key, std::nullopt);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->contactId, bobId());
    EXPECT_EQ(announced->tag.size(), 8u);
    EXPECT_TRUE(announced->check());
    const auto recognized = tunnel().recognizeBitchatTunnelContact(runtime, key, announced->tag);
    ASSERT_TRUE(recognized);
    EXPECT_EQ(recognized->profile.id, bobId());
    // The tag is tied to its key: the same eight bytes presented with another key match no
    // contact.
    EXPECT_FALSE(tunnel().recognizeBitchatTunnelContact(runtime, Bytes(32, 8), announced->tag));
    login->discoverable = false;
    EXPECT_FALSE(tunnel().borrowBitchatTunnelAnnouncement(runtime, key, std::nullopt));
    EXPECT_FALSE(tunnel().recognizeBitchatTunnelContact(runtime, key, announced->tag));
}

TEST_F(TransportBitchatTunnelTest, SendsASealedFrameBobOpens) {
    bindOwner(runtime);
    const Bytes inner = encodeApplicationEnvelope(kTextEnvelope);
    // Taken as a baseline, so the test checks the growth by one and does not depend on what was
    // sealed during setup.
    const std::int64_t sealed = service->meshSealedPacketCount();
    EXPECT_EQ(sendToBob(inner), Outcome{});
    ASSERT_EQ(egress->written.size(), 1u);
    EXPECT_EQ(openAsBob(egress->written[0]), inner);
    EXPECT_EQ(service->meshSealedPacketCount(), sealed + 1);
    // A deferred file part never takes the tunnel.
    const Bytes filePart =
        BinaryCodec::frame(BinaryFrameType::applicationFrame,
                           BinaryCodec::encodeMap(ValueMap{{"type", "deferred"}, {"deferredPrekeys", Bytes{}}}));
    // Asks only that the send fails, not with which error; the unchanged frame count shows that
    // nothing was written before the failure.
    EXPECT_NE(sendToBob(filePart), Outcome{});
    EXPECT_EQ(egress->written.size(), 1u);
}

// A condition lost during a send is reported by whichever stage asks next, so the error tells how
// far the send got.
TEST_F(TransportBitchatTunnelTest, ASendFailsWithTheStageThatNoticedTheChange) {
    bindOwner(runtime);
    // Held by shared pointer because the row actions, the egress hooks and the send condition each
    // keep a copy and must all see the same flag.
    auto current = std::make_shared<bool>(true);
    struct Row {
        std::string name;
        std::function<void()> arrange;
        Outcome expected;
    };
    // The same flag falls at three points. Before the send, the tunnel itself refuses with
    // retired. In beforeCheck, the egress's first live() fails with route retired. In beforeBuild,
    // live() has already passed, so the build notices and reports superseded.
    const std::vector<Row> rows{
        {"known at the start", [current] { *current = false; },
         errorOutcome<StateError>(transport::kPrivateTunnelRetired)},
        {"noticed by the egress", [this, current] { egress->beforeCheck = [current] { *current = false; }; },
         errorOutcome<StateError>(transport::kPrivateTunnelRouteRetired)},
        {"noticed while building", [this, current] { egress->beforeBuild = [current] { *current = false; }; },
         errorOutcome<StateError>(transport::kPrivateTunnelSuperseded)},
        {"route gone", [this] { egress->retired = true; },
         errorOutcome<StateError>(transport::kPrivateTunnelRouteRetired)},
        // Receivers would drop it: the sender refuses it and reports no send.
        {"payload receivers drop", [] {}, errorOutcome<FormatError>("Private tunnel frame too large")},
    };
    const std::int64_t sealed = service->meshSealedPacketCount();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        *current = true;
        // The hooks stay on the shared egress, so those of the previous row are cleared before the
        // new row arranges its own; otherwise two causes would mix.
        egress->beforeCheck = {};
        egress->beforeBuild = {};
        egress->retired = false;
        row.arrange();
        // The payload is picked by the row's name, so the two strings have to stay equal. 16500
        // bytes is over what a tunnel frame may hold, while the single byte of the other rows is
        // not.
        const Bytes bytes = row.name == "payload receivers drop" ? Bytes(16500, 7) : toBytes("x");
        EXPECT_EQ(sendToBob(bytes, [current] { return *current; }), row.expected);
        EXPECT_TRUE(egress->written.empty());
        // The counter stands for frames really sent: a failed send must not leave it raised, at
        // whatever stage it stopped.
        EXPECT_EQ(service->meshSealedPacketCount(), sealed);
    }
}

TEST_F(TransportBitchatTunnelTest, AnEnvelopeReceiversWouldDropIsNeverReportedSent) {
    bindOwner(runtime);
    // With Bob's connection mapping gone, the ordinary send takes the tunnel through the egress
    // lookup given to bindOwner, as the small envelope below shows.
    connections->removeMappingByDevice(bobId());
    const std::string large = R"({"type":"text","payload":{"messageType":"text","text":")" + std::string(17000, 'a') +
                              R"(","uniqueId":"m-2"}})";
    // The size error has to reach the caller of the ordinary send as well; swallowing it on the
    // way would show the message as sent.
    EXPECT_EQ(send(large), errorOutcome<FormatError>("Private tunnel frame too large"));
    EXPECT_TRUE(egress->written.empty());
    // The counterpart: the same route with a short text succeeds, so the failure above is due to
    // size alone.
    const std::string small = R"({"type":"text","payload":{"messageType":"text","text":"hi","uniqueId":"m-3"}})";
    EXPECT_EQ(send(small), Outcome{});
    ASSERT_EQ(egress->written.size(), 1u);
    EXPECT_EQ(openAsBob(egress->written[0]), encodeApplicationEnvelope(small));
}

TEST_F(TransportBitchatTunnelTest, ReceivedMessagesReachTheMessageService) {
    bindOwner(runtime);
    std::vector<std::pair<std::string, ValueMap>> received;
    // Replaces the message service's entry point and records into a local of this test by
    // reference, so no message may arrive after the test body ends.
    features().receiveMessage = [&](std::string peer, ValueMap map, std::function<void()>) -> QCoro::Task<void> {
        received.emplace_back(std::move(peer), std::move(map));
        co_return;
    };
    const std::string text = R"({"type":"text","payload":{"messageType":"text","text":"hi","uniqueId":"m-9"}})";
    EXPECT_TRUE(receiveFromBob(encodeApplicationEnvelope(text)));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, bobId());
    // A file message is not for the tunnel: taken and dropped.
    const std::string file = R"({"type":"text","payload":{"messageType":"text","fileName":"a","uniqueId":"m-8"}})";
    // True means the packet was taken, not that a message was delivered; the unchanged count of
    // received messages shows the drop.
    EXPECT_TRUE(receiveFromBob(encodeApplicationEnvelope(file)));
    EXPECT_EQ(received.size(), 1u);
    // Bytes sealed for another route do not open.
    const auto check = tunnel().borrowBitchatTunnelContact(runtime, bobId());
    // The check is a valid one for Bob, but the profile is this device's own. The packet was
    // sealed by Bob, so opening it as if from that profile fails.
    transport::BitchatTunnelContact stranger{*check, service->localProfile()};
    EXPECT_FALSE(runAdvancing(tunnel().receiveBitchatPrivateTunnel(runtime, fromBob(encodeApplicationEnvelope(text)),
                                                                   std::move(stranger), [] { return true; })));
}

TEST_F(TransportBitchatTunnelTest, OneLostSessionNoticePerPeerAndSessionAMinute) {
    bindOwner(runtime);
    DatagramSessionPair pair(timers, clockFunction());
    const std::string lost(32, 'l');
    // Sealed under a session id this device does not hold, which is what makes it answer with a
    // notice.
    const Bytes datagram = run(pair.remote->sealDatagram(toBytes("stale"), lost));
    EXPECT_TRUE(receiveFromBob(datagram));
    EXPECT_TRUE(receiveFromBob(datagram));
    // The notice goes out apart from the receive call, so pending work has to finish before the
    // frames are counted. Two datagrams of one session give one notice.
    settle();
    ASSERT_EQ(egress->written.size(), 1u);
    EXPECT_EQ(egress->priorities[0], TransmissionPriority::control);
    const auto notice = openAsBob(egress->written[0]);
    ASSERT_TRUE(notice);
    // The notice names the very session of the datagram, so that the peer knows which one to give
    // up.
    EXPECT_EQ(NoiseSessionLostNotice::read(decodeApplicationFrame(*notice)).session, lost);
    // A 24-character session id gets none.
    const Bytes shortId = run(pair.remote->sealDatagram(toBytes("stale"), std::string(24, 's')));
    EXPECT_TRUE(receiveFromBob(shortId));
    settle();
    EXPECT_EQ(egress->written.size(), 1u);
    // After the minute the same session may be answered again.
    advance(std::chrono::seconds(61));
    // 61 seconds have passed since the first notice, just over the limit, so the identical
    // datagram is answered again and the total becomes 2.
    EXPECT_TRUE(receiveFromBob(datagram));
    settle();
    EXPECT_EQ(egress->written.size(), 2u);
}

TEST_F(TransportBitchatTunnelTest, ALostSessionNoticeClosesOnlyTheNamedSession) {
    bindOwner(runtime);
    DatagramSessionPair pair(timers, clockFunction());
    holdMeshSession(pair);
    // A notice naming some other session is still taken as a valid packet, but the held session
    // stays. Closing on any notice would let a late one end a newer session.
    EXPECT_TRUE(receiveFromBob(transport::TransportBitchatTunnel::noiseLossNotice(std::string(32, 'o'))));
    EXPECT_NE(service->meshPrivacy().meshNoise(bobId()), nullptr);
    // pair.token is the id of the held session, so this notice does close it.
    EXPECT_TRUE(receiveFromBob(transport::TransportBitchatTunnel::noiseLossNotice(pair.token)));
    EXPECT_EQ(service->meshPrivacy().meshNoise(bobId()), nullptr);
}

TEST_F(TransportBitchatTunnelTest, RelayAllowanceFollowsThePowerSchedule) {
    using std::chrono::milliseconds;
    // Only the battery band and the power mode vary; the remaining values are fixed. The final
    // 45000 ms is the one read back below as the announcement interval.
    const auto schedule = [](BatteryBand band, RuntimePowerMode mode) {
        return PowerSchedule(band, mode, BleScanPower::balanced, milliseconds(1000), milliseconds(1000), false,
                             milliseconds(45000));
    };
    struct Row {
        std::string name;
        std::optional<PowerSchedule> schedule;
        bool allowed;
    };
    // Relaying needs both a mode that does not save power and a battery that is not low.
    // Performance mode at critical battery is refused, so the mode cannot outweigh the battery; an
    // unknown band does not block. The row without a schedule must stay first, because a schedule
    // once set remains for the later rows.
    const std::vector<Row> rows{
        {"no schedule", std::nullopt, true},
        {"balanced", schedule(BatteryBand::normal, RuntimePowerMode::balanced), true},
        {"performance", schedule(BatteryBand::unknown, RuntimePowerMode::performance), true},
        {"power saver", schedule(BatteryBand::normal, RuntimePowerMode::powerSaver), false},
        {"ultra-low power", schedule(BatteryBand::normal, RuntimePowerMode::ultraLowPower), false},
        {"low battery", schedule(BatteryBand::low, RuntimePowerMode::balanced), false},
        {"critical battery", schedule(BatteryBand::critical, RuntimePowerMode::performance), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.schedule) service->setPowerSchedule(*row.schedule);
        EXPECT_EQ(service->bitchatRelayAllowed(), row.allowed);
        if (row.schedule) {
            EXPECT_EQ(service->bitchatAnnouncementInterval(), milliseconds(45000));
        }
    }
    EXPECT_EQ(service->bitchatDiscoveryGeneration(), service->discoveryIdentity().keyring().generation());
    closeServiceKeepingIt();
    EXPECT_FALSE(service->bitchatRelayAllowed());
}

}  // namespace
}  // namespace ulvox::test

namespace ulvox::test {
namespace {

// The deferred file inbox as the tunnel asks it: who sends the incoming
// file bound to an id.
class BoundFiles final : public transport::DeferredFileInbox {
public:
    QCoro::Task<std::vector<transport::DeferredRecoverableFile>> recoverable() override { co_return {}; }
    QCoro::Task<void> finish(std::string) override { co_return; }
    QCoro::Task<void> stop(std::string) override { co_return; }
    QCoro::Task<void> close() override { co_return; }
    QCoro::Task<std::optional<std::string>> boundSender(std::string uniqueId) override {
        // An id with no entry gives nullopt, which the service has to treat as a file nobody
        // sends.
        const auto found = senders.find(uniqueId);
        if (found == senders.end()) co_return std::nullopt;
        // A copy: the task's promise moves from what it is given.
        co_return std::optional<std::string>(found->second);
    }
    std::map<std::string, std::string> senders;
};

// An outbox that holds protected files for some contacts.
class HoldingOutbox final : public InternetOutbox {
public:
    using InternetOutbox::InternetOutbox;
    // Matches the id and the contact together, so a file held for one contact is not owned when
    // asked about with another's key.
    QCoro::Task<bool> ownsProtectedFile(std::string uniqueId, std::string contactPublicId) override {
        co_return held.contains({uniqueId, contactPublicId});
    }
    std::set<std::pair<std::string, std::string>> held;
};

// The message service's file side, recording what transfer control asked.
class RecordingFileSide final : public transport::TransportFileSide {
public:
    // Permits every peer, so a request missing from the record was stopped before the file side
    // and not by it.
    bool filePeerPermitted(const std::string&) const override { return true; }
    QCoro::Task<void> stopFileFromPeer(std::string, std::string uniqueId, Current) override {
        asked.push_back("fileCancel:" + uniqueId);
        co_return;
    }
    QCoro::Task<void> largeFileReadyFromPeer(std::string, std::string uniqueId, Current) override {
        asked.push_back("fileReady:" + uniqueId);
        co_return;
    }
    QCoro::Task<FileChunkInventory> incomingFileInventory(std::string, std::string uniqueId, std::string, std::string,
                                                          std::int64_t) override {
        asked.push_back("fileInventory:" + uniqueId);
        // Thrown after recording, so the request still counts as served. The co_return behind it
        // is not reached but makes this function a coroutine, so the error arrives through the
        // task when awaited.
        throw IncomingFileCapacityReached();
        co_return FileChunkInventory::fromOffsets(std::string(64, 'a'), {}, 0);
    }
    std::vector<std::string> asked;
};

class TunnelTransferControlTest : public TransportBitchatTunnelTest {
protected:
    // The dependencies are replaced before the base SetUp, which needs the finished service; set
    // later, the fakes would not be used. Binding the owner comes last because it calls that
    // service.
    void SetUp() override {
        deferredVault = std::make_shared<MemoryVault>();
        tuneDependencies = [this](transport::TransportDependencies& dependencies) {
            dependencies.fileSide = fileSide;
            dependencies.deferredStores.fileInbox = [this](auto&, auto, auto) { return files; };
            // The outbox needs the service's clock, so it is made when the service asks for its
            // store and kept here for the test to fill. Until then the pointer is null.
            dependencies.deferredStores.textOutbox = [this](ProtocolClockFunction now, auto, auto) {
                outbox = std::make_shared<HoldingOutbox>(std::move(now));
                return outbox;
            };
        };
        TransportBitchatTunnelTest::SetUp();
        bindOwner(runtime);
    }

    std::shared_ptr<BoundFiles> files = std::make_shared<BoundFiles>();
    std::shared_ptr<HoldingOutbox> outbox;
    std::shared_ptr<RecordingFileSide> fileSide = std::make_shared<RecordingFileSide>();
};

TEST_F(TunnelTransferControlTest, AContactAsksOnlyAboutFilesItSendsOrThatAreHeldForIt) {
    ASSERT_TRUE(outbox);
    // Both stores know a contact by the public id of its identity, so the entries use this key and
    // not bobId().
    const std::string bobKey = MeshIdentity::publicId(*bob.peer.profile().identity);
    files->senders = {{"from-bob", bobKey}, {"from-carol", "carol-key"}};
    outbox->held = {{"held-for-bob", bobKey}, {"held-for-carol", "carol-key"}};
    struct Row {
        std::string method;
        std::string uniqueId;
        bool served;
    };
    // Cancel is served from either store, ready only from the outbox and inventory only from the
    // inbox. For example, "held-for-bob" can be cancelled and readied, yet asking its inventory
    // reaches nothing.
    const std::vector<Row> rows = {
        {"fileCancel", "from-bob", true},
        {"fileCancel", "held-for-bob", true},
        {"fileCancel", "from-carol", false},
        {"fileCancel", "held-for-carol", false},
        {"fileCancel", "unknown", false},
        // Only a file held for the contact can be readied by it.
        {"fileReady", "held-for-bob", true},
        {"fileReady", "from-bob", false},
        // An inventory is only of a file the contact sends.
        {"fileInventory", "from-bob", true},
        {"fileInventory", "held-for-bob", false},
        {"fileCancel", std::string(129, 'x'), false},
    };
    char tag = 'a';
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method + " " + row.uniqueId.substr(0, 16));
        fileSide->asked.clear();
        ValueMap body{{"uniqueId", row.uniqueId}};
        // An inventory request also has to state the file's size and hash; the other methods carry
        // the id alone.
        if (row.method == "fileInventory") {
            body.append("fileSize", std::int64_t{10});
            body.append("fileHash", std::string(64, 'a'));
        }
        // 22 + 1 + 1 characters make a 24-character request id. The last letter moves on with each
        // row, so no request looks like a repeat of an earlier one.
        const std::string id = std::string(22, 'A') + "B" + std::string(1, tag++);
        // A refused request is still taken by the tunnel and returns true here; whether it was
        // served shows only in what the file side recorded.
        ASSERT_TRUE(receiveFromBob(encodeApplicationEnvelope(transferControlRequest(id, row.method, body))));
        settle();
        // Each request on a fresh budget of the channel.
        advance(std::chrono::minutes(2));
        // Compared as a whole list, so a served request must cause exactly one call, with the
        // right method and id, and a refused one none.
        const std::vector<std::string> expected =
            row.served ? std::vector<std::string>{row.method + ":" + row.uniqueId} : std::vector<std::string>{};
        EXPECT_EQ(fileSide->asked, expected);
    }
}

}  // namespace
}  // namespace ulvox::test

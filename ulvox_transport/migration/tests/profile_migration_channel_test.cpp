// The receipted channel of a profile move between two confirmed peers over
// loopback on virtual time: frames handled in order before their receipt
// and delivered after it, a refused or undecodable frame never receipted,
// the bounds of 24 queued packets and 24 outstanding receipts, one failure
// at most and none after close; what the source sends before the receiver's
// channel is open waits for that channel.
#include "ulvox_transport/migration/profile_migration_channel.h"

#include <string>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/session/committed_message.h"
#include "ulvox_transport/migration/testing/profile_migration_bed.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::awaitVoid;

const Bytes kChannelTransferId(18, 0x07);

ProfileMigrationFrame offerFrame() { return ProfileMigrationOffer::create(kChannelTransferId, Bytes(32, 0x08)); }

ProfileMigrationFrame filePart(std::int64_t block) {
    return ProfileMigrationFilePart::create(kChannelTransferId, 1, block * 16384,
                                            Bytes(16384, static_cast<std::uint8_t>(block)));
}

// What one side's channel told its owner.
struct ChannelLog {
    std::vector<int> handled;
    std::vector<int> delivered;
    std::vector<std::exception_ptr> failures;
    // Frames wait here while it is not finished.
    SharedResult<void> gate = SharedResult<void>::completed();
    // The handler refuses frames of this kind.
    std::optional<int> refuse;

    std::shared_ptr<ProfileMigrationChannel> open(std::shared_ptr<ProfileMigrationPeer> peer) {
        return ProfileMigrationChannel::create(
            std::move(peer), [this](const ProfileMigrationFrame& frame) { delivered.push_back(frame.kind()); },
            [this](std::exception_ptr error) { failures.push_back(std::move(error)); },
            [this](ProfileMigrationFrame frame) -> QCoro::Task<void> {
                const SharedResult<void> waiting = gate;
                co_await waiting;
                if (refuse && frame.kind() == *refuse) throw StateError("Refused frame");
                handled.push_back(frame.kind());
            });
    }
    std::string failure(std::size_t at = 0) const {
        try {
            std::rethrow_exception(failures.at(at));
        } catch (const std::exception& error) {
            return error.what();
        }
    }
};

class ProfileMigrationChannelTest : public test::MigrationBed {
protected:
    void SetUp() override {
        MigrationBed::SetUp();
        const auto paired = pairUp();
        sourcePeer = paired.first;
        receiverPeer = paired.second;
        confirm(sourcePeer, receiverPeer);
        sender = sourceLog.open(sourcePeer);
        taker = receiverLog.open(receiverPeer);
    }

    void TearDown() override {
        receiverLog.gate.complete();
        sourceLog.gate.complete();
        for (const auto& channel : {sender, taker}) {
            if (!channel) continue;
            try {
                run(awaitVoid(channel->close()));
            } catch (const std::exception&) {
                // A failed channel's peer may have closed already.
            }
        }
        sender.reset();
        taker.reset();
        sourcePeer.reset();
        receiverPeer.reset();
        MigrationBed::TearDown();
    }

    std::shared_ptr<ProfileMigrationPeer> sourcePeer;
    std::shared_ptr<ProfileMigrationPeer> receiverPeer;
    ChannelLog sourceLog;
    ChannelLog receiverLog;
    std::shared_ptr<ProfileMigrationChannel> sender;
    std::shared_ptr<ProfileMigrationChannel> taker;
};

TEST_F(ProfileMigrationChannelTest, FramesAreHandledInOrderBeforeTheirReceipt) {
    receiverLog.gate = SharedResult<void>();
    auto first = SharedResult<void>::fromTask(sender->send(offerFrame()));
    ASSERT_TRUE(waitFor([&] { return taker->queuedPackets() == 1; }));
    settle();
    // Held by the handler: no receipt yet, nothing delivered.
    EXPECT_FALSE(first.isFinished());
    EXPECT_TRUE(receiverLog.delivered.empty());
    receiverLog.gate.complete();
    run(awaitVoid(first));
    for (std::int64_t block = 0; block < 3; ++block) run(sender->send(filePart(block)));
    run(sender->send(ProfileMigrationPrepared::create(kChannelTransferId, 1, Bytes(32, 1))));
    ASSERT_TRUE(waitFor([&] { return receiverLog.delivered.size() == 5; }));
    EXPECT_EQ(receiverLog.handled, (std::vector<int>{0, 2, 2, 2, 3}));
    EXPECT_EQ(receiverLog.delivered, receiverLog.handled);
    EXPECT_TRUE(receiverLog.failures.empty());
    EXPECT_TRUE(sourceLog.failures.empty());
    EXPECT_EQ(taker->queuedPackets(), 0u);

    // A channel for a peer that is not confirmed cannot be made.
    test::MigrationSide other;
    open(other, {"127.0.0.6"});
    const auto unconfirmed = std::make_shared<ProfileMigrationPeer>(other.link, nullptr);
    ChannelLog otherLog;
    test::expectError<StateError>([&] { otherLog.open(unconfirmed); }, ProfileMigrationChannel::kNotConfirmed);
    run(awaitVoid(other.link->close()));
}

TEST_F(ProfileMigrationChannelTest, ARefusedFrameIsNeverDeliveredAndFailsTheChannelOnce) {
    receiverLog.refuse = 3;
    run(sender->send(offerFrame()));
    auto refused = SharedResult<void>::fromTask(sender->send(ProfileMigrationPrepared::create(kChannelTransferId, 1, Bytes(32, 1))));
    ASSERT_TRUE(waitFor([&] { return !receiverLog.failures.empty() && refused.isFinished(); }));
    EXPECT_TRUE(refused.isFailed());
    EXPECT_EQ(receiverLog.failures.size(), 1u);
    EXPECT_EQ(receiverLog.failure(), "Refused frame");
    EXPECT_EQ(receiverLog.delivered, (std::vector<int>{0}));
    EXPECT_FALSE(taker->current());
    // The failed channel closed its link and transport.
    EXPECT_FALSE(receiver.link->current());
    run(awaitVoid(taker->close()));
    EXPECT_TRUE(receiver.link->transport().isDisposed());
    EXPECT_EQ(receiverLog.failures.size(), 1u);
}

TEST_F(ProfileMigrationChannelTest, AnUndecodableFrameGetsNoReceiptAndItsSendTimesOut) {
    // A committed channel of the test's own over the source peer, so that
    // nothing on the source side hears the session close.
    CommittedChannel raw(
        timers, [](Bytes) -> QCoro::Task<void> { co_return; },
        [peer = sourcePeer](Bytes bytes) -> QCoro::Task<void> { co_await peer->send(std::move(bytes)); });
    QObject::disconnect(sourcePeer.get(), nullptr, nullptr, nullptr);
    auto sent = SharedResult<void>::fromTask(raw.send(toBytes("\x82\x01\x02"), true));
    ASSERT_TRUE(waitFor([&] { return !receiverLog.failures.empty(); }));
    EXPECT_EQ(receiverLog.failure(), kInvalidProfileTransferFrame);
    EXPECT_TRUE(receiverLog.delivered.empty());
    advance(89'999ms);
    settle();
    EXPECT_FALSE(sent.isFinished());
    advance(1ms);
    settle();
    ASSERT_TRUE(sent.isFinished());
    test::expectTaskError<TimeoutError>(awaitVoid(sent), kCommittedDeliveryTimedOut);
    raw.close();
}

TEST_F(ProfileMigrationChannelTest, TwentyFourSlowPacketsQueueAndTheNextFailsTheChannel) {
    receiverLog.gate = SharedResult<void>();
    for (int i = 0; i < 24; ++i) {
        run(sourcePeer->send(CommittedChannel::encodeCommitted("queued-packet-token-" + std::to_string(1000 + i),
                                                               filePart(i).encode())));
    }
    ASSERT_TRUE(waitFor([&] { return taker->queuedPackets() == 24; }));
    EXPECT_TRUE(receiverLog.failures.empty());
    run(sourcePeer->send(CommittedChannel::encodeCommitted("queued-packet-token-9999", filePart(30).encode())));
    ASSERT_TRUE(waitFor([&] { return !receiverLog.failures.empty(); }));
    settle();
    ASSERT_EQ(receiverLog.failures.size(), 1u);
    EXPECT_EQ(receiverLog.failure(), ProfileMigrationChannel::kQueueFull);
    EXPECT_FALSE(taker->current());
    receiverLog.gate.complete();
    run(awaitVoid(taker->close()));
    EXPECT_EQ(receiverLog.failures.size(), 1u);
    EXPECT_TRUE(receiverLog.delivered.empty());
}

TEST_F(ProfileMigrationChannelTest, TwentyFourReceiptsOutstandingAtMost) {
    receiverLog.gate = SharedResult<void>();
    std::vector<SharedResult<void>> sends;
    for (int i = 0; i < 24; ++i) sends.push_back(SharedResult<void>::fromTask(sender->send(filePart(i))));
    EXPECT_EQ(sender->pendingReceipts(), 24u);
    test::expectTaskError<StateError>(sender->send(filePart(24)), kDirectReceiptWindowFull);
    receiverLog.gate.complete();
    for (const auto& send : sends) run(awaitVoid(send));
    EXPECT_EQ(receiverLog.handled.size(), 24u);
    EXPECT_TRUE(receiverLog.failures.empty());
    EXPECT_TRUE(sourceLog.failures.empty());
}

TEST_F(ProfileMigrationChannelTest, CloseTwiceAnswersOnceAndReportsNoFailure) {
    const auto first = taker->close();
    const auto second = taker->close();
    EXPECT_TRUE(first.sameAs(second));
    run(awaitVoid(first));
    EXPECT_FALSE(taker->current());
    test::expectTaskError<StateError>(taker->send(offerFrame()), kProfileMigrationWithdrawn);
    // The source hears its session end and closes too, without a failure
    // for the receiver's owner.
    ASSERT_TRUE(waitFor([&] { return !sender->current(); }));
    test::expectTaskError<StateError>(sender->send(offerFrame()), kProfileMigrationWithdrawn);
    settle();
    EXPECT_TRUE(receiverLog.failures.empty());
}

// The receiver's owner opens its channel only once it has seen the
// confirmation, while the source may send right after its own: the
// receiver's channel is opened here after packets already came.
class ProfileMigrationLateChannelTest : public ProfileMigrationChannelTest {
protected:
    void SetUp() override {
        MigrationBed::SetUp();
        const auto paired = pairUp();
        sourcePeer = paired.first;
        receiverPeer = paired.second;
        confirm(sourcePeer, receiverPeer);
        sender = sourceLog.open(sourcePeer);
        QObject::connect(receiverPeer->session(), &SecureSession::packetReceived, [this] { ++arrived; });
    }

    int arrived = 0;
};

TEST_F(ProfileMigrationLateChannelTest, FramesSentBeforeTheChannelOpenedAreHandledAndReceipted) {
    auto first = SharedResult<void>::fromTask(sender->send(offerFrame()));
    auto second = SharedResult<void>::fromTask(sender->send(filePart(0)));
    ASSERT_TRUE(waitFor([&] { return arrived == 2; }));
    settle();
    taker = receiverLog.open(receiverPeer);
    ASSERT_TRUE(waitFor([&] { return first.isFinished() && second.isFinished(); }));
    run(awaitVoid(first));
    run(awaitVoid(second));
    EXPECT_EQ(receiverLog.handled, (std::vector<int>{0, 2}));
    EXPECT_EQ(receiverLog.delivered, receiverLog.handled);
    EXPECT_TRUE(receiverLog.failures.empty());
    EXPECT_TRUE(sourceLog.failures.empty());
    // Later frames go straight to the channel.
    run(sender->send(filePart(1)));
    EXPECT_EQ(receiverLog.handled, (std::vector<int>{0, 2, 2}));
}

// 24 packets held wait for the channel; with a 25th the channel fails at once.
class ProfileMigrationHeldPacketsTest : public ProfileMigrationLateChannelTest,
                                        public ::testing::WithParamInterface<int> {};

TEST_P(ProfileMigrationHeldPacketsTest, HeldPacketsAreBounded) {
    const int sent = GetParam();
    for (int i = 0; i < sent; ++i) {
        run(sourcePeer->send(CommittedChannel::encodeCommitted("held-packets-tokens-" + std::to_string(1000 + i),
                                                               filePart(i).encode())));
    }
    ASSERT_TRUE(waitFor([&] { return arrived == sent; }));
    settle();
    taker = receiverLog.open(receiverPeer);
    if (sent > static_cast<int>(ProfileMigrationPeer::kMaxHeldPackets)) {
        ASSERT_EQ(receiverLog.failures.size(), 1u);
        EXPECT_EQ(receiverLog.failure(), ProfileMigrationChannel::kQueueFull);
        EXPECT_FALSE(taker->current());
        settle();
        EXPECT_TRUE(receiverLog.handled.empty());
    } else {
        ASSERT_TRUE(waitFor([&] { return receiverLog.delivered.size() == static_cast<std::size_t>(sent); }));
        EXPECT_TRUE(receiverLog.failures.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(HeldCounts, ProfileMigrationHeldPacketsTest, ::testing::Values(24, 25));

}  // namespace
}  // namespace ulvox

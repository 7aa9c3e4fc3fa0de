// The live playback of a peer's packets on virtual time, through the PCM
// output and a scripted native player.
#include "ulvoxen_app/media/talkie/talkie_opus_live_playback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/voice/talkie_opus_reception.h"
#include "ulvoxen_app/media/talkie/talkie_pcm_output.h"
#include "ulvoxen_app/media/talkie/tests/talkie_pcm_bed.h"

namespace ulvox {
namespace {

using std::chrono::milliseconds;

// Everything here runs on the virtual timers of AsyncTest, and the callbacks only count or record
// into the fields below. Member order matters: the player and the output are built from channels,
// so channels is declared first and destroyed last. A playback is a local of its test and is gone
// before any of them.
class TalkieOpusLivePlaybackTest : public test::AsyncTest {
protected:
    std::unique_ptr<TalkieOpusLivePlayback> makePlayback() {
        TalkieOpusLivePlayback::Collaborators collaborators;
        // The clock reads the same virtual timers that fire the playback's steps, so deadlines and
        // timer callbacks move together under advance().
        collaborators.clock = [this] { return std::chrono::microseconds(timers.now()); };
        collaborators.failed = [this](std::exception_ptr failure) { failures.push_back(failure); };
        collaborators.audible = [this] { ++audible; };
        collaborators.drained = [this] { ++drained; };
        collaborators.allowed = [this] { return allowed; };
        // A coroutine that finishes without suspending: preparing adds no virtual time and only
        // its count is checked.
        collaborators.prepare = [this]() -> QCoro::Task<void> {
            ++prepared;
            co_return;
        };
        return std::make_unique<TalkieOpusLivePlayback>(std::move(collaborators), timers, output, reception,
                                                        ULVOX_OPUS_LIBRARY);
    }

    void announce(const std::vector<Bytes>& packets) {
        // The end a speaker announces for these packets: no lookahead, the
        // last frame full.
        const auto count = static_cast<std::int64_t>(packets.size());
        // Every packet holds 320 samples, so 10 packets announce an end at 3200. The digest is
        // that of a single byte, unrelated to the packets, so no case here depends on matching
        // contents. A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(reception->markEnd(count, 0, crypto::sha256(Bytes{1}), count * 320));
    }

    PlatformChannels channels;
    test::ScriptedPcmPlayer player{channels, timers};
    int tokens = 0;
    // Owner tokens are numbered and padded to 24 characters, so the first is "owner1" followed by
    // 18 underscores.
    TalkiePcmOutput output{channels, true, [this] {
                               std::string token = "owner" + std::to_string(++tokens);
                               token.resize(24, '_');
                               return token;
                           }};
    // Shared between the playback and the test, which lets a case mark the end or look up stored
    // packets without going through the playback.
    std::shared_ptr<TalkieOpusReception> reception = std::make_shared<TalkieOpusReception>(1276, 529, 160000);
    std::vector<std::exception_ptr> failures;
    int audible = 0;
    int drained = 0;
    int prepared = 0;
    // Read afresh whenever the playback asks, so a case withdraws the allowance in mid-play just
    // by clearing it.
    bool allowed = true;
};

TEST_F(TalkieOpusLivePlaybackTest, PlaysFromFirstPacketPlus140MsThenEvery20MsAndFinishesOnce) {
    const auto packets = test::tonePackets(10);
    auto playback = makePlayback();
    advance(milliseconds(1000));
    const auto start = timers.now();
    // Four packets cover the steps at 140, 160, 180 and 200 ms. The other six arrive at 140 ms,
    // right after the first write, so no frame has to be concealed.
    playback->acceptPackets(0, std::span(packets).first(4));
    advance(milliseconds(139));
    EXPECT_TRUE(player.calls.empty());
    advance(milliseconds(1));
    ASSERT_EQ(player.callsOf("open").size(), 1U);
    ASSERT_EQ(player.callsOf("write").size(), 1U);
    EXPECT_EQ(player.callsOf("write")[0].at, start + milliseconds(140));
    EXPECT_EQ(audible, 1);
    playback->acceptPackets(4, std::span(packets).subspan(4));
    announce(packets);
    // The tenth write is due at 140 + 20 * 9 = 320 ms after the start; this runs to 540 ms and
    // leaves time for the finish and the close.
    advance(milliseconds(400));
    const auto writes = player.callsOf("write");
    ASSERT_EQ(writes.size(), 10U);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].at, start + milliseconds(140 + 20 * static_cast<int>(i)));
        EXPECT_EQ(writes[i].pcm.size(), 320U);
    }
    EXPECT_EQ(player.callsOf("finish").size(), 1U);
    EXPECT_EQ(player.callsOf("close").size(), 1U);
    // The finish must reach the player before the close, so the close has to be the very last
    // call.
    EXPECT_EQ(player.calls.back().method, "close");
    EXPECT_EQ(drained, 1);
    // Still one after ten writes: becoming audible is reported for the playback, not for each
    // packet.
    EXPECT_EQ(audible, 1);
    EXPECT_EQ(prepared, 1);
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(output.active());
    // Closing afterwards releases nothing more.
    run(test::awaitResult(playback->close()));
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(player.callsOf("close").size(), 1U);
}

TEST_F(TalkieOpusLivePlaybackTest, APartialWriteIsOfferedAgainBeforeTheNextPacket) {
    const auto packets = test::tonePackets(3);
    bool first = true;
    // std::exchange gives true once and leaves false behind, so the first write of 320 samples is
    // taken only up to 160 and later writes are taken whole.
    player.accept = [&first](int given) { return std::exchange(first, false) ? given / 2 : given; };
    auto playback = makePlayback();
    playback->acceptPackets(0, packets);
    announce(packets);
    advance(milliseconds(300));
    const auto writes = player.callsOf("write");
    // Three packets make four writes: 320 samples, the 160 left over from them, then two more
    // packets.
    ASSERT_EQ(writes.size(), 4U);
    EXPECT_EQ(writes[0].pcm.size(), 320U);
    // The size has to hold before the comparison below, which reads that many samples from offset
    // 160 of a 320-sample write.
    ASSERT_EQ(writes[1].pcm.size(), 160U);
    EXPECT_TRUE(std::equal(writes[1].pcm.begin(), writes[1].pcm.end(), writes[0].pcm.begin() + 160));
    // The remainder waits for the next 20 ms step instead of being retried at once.
    EXPECT_EQ(writes[1].at, writes[0].at + milliseconds(20));
    EXPECT_EQ(player.callsOf("finish").size(), 1U);
}

TEST_F(TalkieOpusLivePlaybackTest, ALatePacketIsStoredButNotPlayedAndGapsAreConcealed) {
    const auto packets = test::tonePackets(6);
    auto playback = makePlayback();
    playback->acceptPackets(0, std::span(packets).first(2));
    // Runs to 200 ms, which covers the steps at 140, 160, 180 and 200, while only packets 0 and 1
    // have arrived.
    advance(milliseconds(140 + 20 * 3));
    // Frames 0 to 3 went out; 2 and 3 were concealed.
    EXPECT_EQ(player.callsOf("write").size(), 4U);
    // The position moves past concealed frames too, which is what makes packets 2 and 3 late from
    // here on.
    EXPECT_EQ(playback->nextPacketIndex(), 4);
    // Packets 2 and 3 come too late to be heard, 4 and 5 are still in time: the four writes so far
    // grow to six, not eight.
    playback->acceptPackets(2, std::span(packets).subspan(2));
    announce(packets);
    EXPECT_TRUE(reception->packet(2));
    advance(milliseconds(200));
    EXPECT_EQ(player.callsOf("write").size(), 6U);
    EXPECT_EQ(player.callsOf("finish").size(), 1U);
    EXPECT_EQ(drained, 1);
}

TEST_F(TalkieOpusLivePlaybackTest, AStreamWithoutItsEndStopsAtItsLifetime) {
    const auto packets = test::tonePackets(2);
    auto playback = makePlayback();
    playback->acceptPackets(0, packets);
    // Without an announced end the playback goes on concealing; at 10,540 ms it has not yet given
    // up.
    advance(milliseconds(10'540));
    EXPECT_EQ(drained, 0);
    // Moves to 10,580 ms, past the lifetime. The last step before 10,564 is 140 + 20 * 521 =
    // 10,560 ms, which makes 522 writes counting the first.
    advance(milliseconds(40));
    EXPECT_EQ(drained, 1);
    // Steps at 140, 160, ... while before 10.564 s.
    EXPECT_EQ(player.callsOf("write").size(), static_cast<std::size_t>((10'564 - 140 - 1) / 20 + 1));
    // A stream cut off by its lifetime is closed without a finish, unlike one that played to its
    // announced end.
    EXPECT_TRUE(player.callsOf("finish").empty());
    EXPECT_EQ(player.callsOf("close").size(), 1U);
    EXPECT_FALSE(output.active());
    EXPECT_TRUE(failures.empty());
}

TEST_F(TalkieOpusLivePlaybackTest, ClosingOrLosingTheAllowanceReleasesTheOutputOnce) {
    const auto packets = test::tonePackets(20);
    auto playback = makePlayback();
    playback->acceptPackets(0, packets);
    advance(milliseconds(200));
    // Nothing tells the playback about this; it finds out when it next asks, within one 20 ms
    // step.
    allowed = false;
    advance(milliseconds(20));
    EXPECT_EQ(drained, 1);
    EXPECT_FALSE(output.active());
    // Counted after the release, so any write made later by a leftover timer would show up as a
    // difference.
    const auto writes = player.callsOf("write").size();
    run(test::awaitResult(playback->close()));
    advance(milliseconds(200));
    EXPECT_EQ(player.callsOf("write").size(), writes);
    EXPECT_EQ(drained, 1);
    // Packets for a playback no longer allowed are not even stored.
    const auto received = reception->receivedEnd();
    // Packet 20 would directly follow the twenty already stored and move the received end, so an
    // unchanged end shows that it was turned away.
    playback->acceptPackets(20, test::tonePackets(1));
    EXPECT_EQ(reception->receivedEnd(), received);
}

TEST_F(TalkieOpusLivePlaybackTest, ARefusedCloseKeepsThePlaybackActiveUntilASecondClose) {
    const auto packets = test::tonePackets(20);
    auto playback = makePlayback();
    playback->acceptPackets(0, packets);
    // Late enough for the steps at 140 and 160 ms, so the output is open when the close is
    // refused.
    advance(milliseconds(160));
    const auto active = output.active();
    ASSERT_TRUE(active);
    // The player now answers false to "close". The playback reports this as an error and stays the
    // active one, so the second close still has something to release.
    player.closeAnswer = false;
    test::expectTaskError<StateError>(test::awaitResult(playback->close()), "Talkie PCM closure unavailable");
    EXPECT_EQ(output.active(), active);
    // Drained is reported only once the output has really been released, so a refused close must
    // not count.
    EXPECT_EQ(drained, 0);
    player.closeAnswer = true;
    run(test::awaitResult(playback->close()));
    EXPECT_FALSE(output.active());
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(player.callsOf("close").size(), 2U);
}

}  // namespace
}  // namespace ulvox

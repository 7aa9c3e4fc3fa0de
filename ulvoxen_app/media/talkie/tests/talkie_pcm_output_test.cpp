// The PCM output's one playback at a time and the channel answers it checks.
#include "ulvoxen_app/media/talkie/talkie_pcm_output.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/media/talkie/tests/talkie_pcm_bed.h"

namespace ulvox {
namespace {

class TalkiePcmOutputTest : public test::AsyncTest {
protected:
    // The purpose holds a reference to the caller's flag, so the flag must outlive it, and
    // clearing the flag makes the purpose lapse. Each call makes a separate purpose, even for the
    // same flag.
    TalkiePcmPurpose purpose(bool& answer) {
        return std::make_shared<const std::function<bool()>>([&answer] { return answer; });
    }
    std::unique_ptr<TalkiePcmOutput> makeOutput(bool supported = true) {
        // The counter belongs to the fixture, so a second output in the same test continues the
        // numbering.
        return std::make_unique<TalkiePcmOutput>(channels, supported, [this] {
            std::string token = "token" + std::to_string(++tokens);
            token.resize(24, '-');
            return token;
        });
    }

    PlatformChannels channels;
    test::ScriptedPcmPlayer player{channels, timers};
    int tokens = 0;
    bool holds = true;
};

TEST_F(TalkiePcmOutputTest, OnePlaybackAtATimeEachUnderItsOwnOwner) {
    auto output = makeOutput();
    const auto mine = purpose(holds);
    const auto first = run(output->open(mine));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->owner(), "token1------------------");
    bool otherHolds = true;
    const auto other = purpose(otherHolds);
    // Both purposes answer true, so the refusal comes from the playback already active, not from
    // the purpose.
    EXPECT_FALSE(run(output->open(other)));
    // stopFor another purpose leaves the active playback alone.
    run(output->stopFor(other));
    EXPECT_EQ(output->active(), first);
    run(output->stopFor(mine));
    EXPECT_FALSE(output->active());
    const auto second = run(output->open(other));
    ASSERT_TRUE(second);
    // The refused attempt used up no token, so the next playback is the second owner and not the
    // third.
    EXPECT_EQ(second->owner(), "token2------------------");
    const auto opens = player.callsOf("open");
    // Two opens for three attempts: the refused one never reached the player.
    ASSERT_EQ(opens.size(), 2U);
    EXPECT_EQ(opens[0].owner, first->owner());
    EXPECT_EQ(opens[1].owner, second->owner());
    EXPECT_EQ(player.callsOf("close").at(0).owner, first->owner());
    run(output->close());
    EXPECT_FALSE(output->active());
    // Closing the output is final: the purpose still holds and nothing is active, yet nothing
    // opens again.
    EXPECT_FALSE(run(output->open(other)));
}

TEST_F(TalkiePcmOutputTest, NothingOpensWhereThePlayerCannotServe) {
    {
        SCOPED_TRACE("unsupported system");
        auto output = makeOutput(false);
        EXPECT_FALSE(run(output->open(purpose(holds))));
        EXPECT_TRUE(player.calls.empty());
    }
    {
        SCOPED_TRACE("a purpose that no longer holds");
        auto output = makeOutput();
        bool lapsed = false;
        EXPECT_FALSE(run(output->open(purpose(lapsed))));
        // The list is shared by all three blocks, so this check relies on the first block having
        // made no call either.
        EXPECT_TRUE(player.calls.empty());
    }
    {
        SCOPED_TRACE("the player refuses to open: closed again");
        auto output = makeOutput();
        player.openAnswer = false;
        EXPECT_FALSE(run(output->open(purpose(holds))));
        // Even a refused open is followed by a close, so the player is not left with a half-opened
        // owner.
        EXPECT_EQ(player.calls.back().method, "close");
        EXPECT_FALSE(output->active());
    }
}

TEST_F(TalkiePcmOutputTest, WritesAreBoundedCheckedAndStopWithThePurpose) {
    auto output = makeOutput();
    const auto playback = run(output->open(purpose(holds)));
    ASSERT_TRUE(playback);
    // The two lengths just outside the accepted range; 320 samples, one 20 ms frame, is the
    // largest write.
    for (const std::size_t length : {std::size_t{0}, std::size_t{321}}) {
        test::expectTaskError<ArgumentError>(playback->write(std::vector<std::int16_t>(length)),
                                             "Invalid argument (pcm.length): " + std::to_string(length));
    }
    EXPECT_EQ(run(playback->write(std::vector<std::int16_t>{1, -2, 3})), 3);
    EXPECT_EQ(player.callsOf("write").back().pcm, (std::vector<std::int16_t>{1, -2, 3}));
    // For three samples given, the player may report 0 to 3 taken. These are the nearest values on
    // either side.
    for (const int answer : {-1, 4}) {
        player.accept = [answer](int) { return answer; };
        test::expectTaskError<StateError>(playback->write(std::vector<std::int16_t>{1, 2, 3}),
                                          "Invalid PCM write result");
    }
    // Emptying the function makes the player take whole writes again, so the 0 below comes from
    // the lapsed purpose.
    player.accept = {};
    holds = false;
    EXPECT_EQ(run(playback->write(std::vector<std::int16_t>{1})), 0);
    // The playback counts as closed as soon as the write finds the purpose lapsed; its release is
    // checked after settle(), once the close has passed through the channel.
    EXPECT_TRUE(playback->closed());
    settle();
    EXPECT_TRUE(playback->released());
    EXPECT_FALSE(output->active());
    EXPECT_FALSE(run(playback->finish()));
}

}  // namespace
}  // namespace ulvox
